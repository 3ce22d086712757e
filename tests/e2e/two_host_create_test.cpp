// Two hosts creating LUNs on the same appliance at the same moment, and what
// a creation cut off half-way leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "two_host_lun_support.h"
#include "two_host_support.h"

namespace {

using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;

// Host A's creation is held at one of its steps while host B creates: both
// read the same free number, and B finds A's volume there. Each ends with a
// LUN of its own, online and mapped to its own host alone; nothing of the
// other's is taken offline or destroyed.
TEST_F(TwoHostTest, TwoCreatesAtOnceEachMakeALunOfTheirOwn) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        const e2e::Appliance* appliance;
        std::string a, b;  // each host's initiator
        const char* held;  // A's step held while B creates
    };
    const Case cases[] = {
        {"fc", &fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator, "qtree-create"},
        {"fc", &fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator, "lun-create-by-size"},
        {"iscsi", &iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator, "qtree-create"},
        {"iscsi", &iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator, "lun-create-by-size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", A held at " + c.held);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        ASSERT_EQ(0, A(provider + "refresh").status);
        ASSERT_EQ(0, B(provider + "refresh").status);
        c.appliance->control("POST", "/sim/log/clear");
        c.appliance->fault(std::string(R"({"kind": "delay", "delay": 6, "request": ")") + c.held + "\"}");
        Outcome createdA;
        std::thread hostA([&] { createdA = A("--json " + provider + "create-lun --size 8M --mask " + c.a, "a"); });
        const bool held = two_host_e2e::Received(*c.appliance, c.held);
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        hostA.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(0, createdA.status) << createdA.err;
        EXPECT_EQ(0, createdB.status) << createdB.err;
        const auto lunA = CreatedLun(createdA), lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunA.is_null()) << createdA.out;
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        EXPECT_NE(lunA["identification"], lunB["identification"]);
        // On the appliance: both LUNs, online, each mapped to its own host's group alone.
        for (const auto& [lun, initiator] : {std::pair{lunA, c.a}, std::pair{lunB, c.b}}) {
            const auto held = two_host_e2e::ApplianceLun(*c.appliance, lun.value("identification", ""));
            ASSERT_FALSE(held.is_null()) << lun;
            EXPECT_TRUE(held.value("online", false)) << held;
            ASSERT_EQ(1u, held.value("maps", nlohmann::json::object()).size()) << held;
            EXPECT_NE(std::string::npos, held["maps"].begin().key().find(initiator)) << held;
        }
        // And each host lists its own LUN with its own mask.
        const auto maskOf = [](const Outcome& luns, const nlohmann::json& lun) {
            return Row(luns, lun["name"]).value("mask", nlohmann::json());
        };
        EXPECT_EQ(nlohmann::json({c.a}), maskOf(A("--json " + provider + "luns"), lunA));
        EXPECT_EQ(nlohmann::json({c.b}), maskOf(B("--json " + provider + "luns"), lunB));
        c.appliance->control("POST", "/sim/faults/clear");
    }
}

// Host A's creation is cut off (its service killed) after its volume was made
// and before its LUN: the empty volume is A's to remove, and A's next reading
// removes it; host B's readings, also while A's creation is held, leave it
// alone, and nothing of B's is touched.
TEST_F(TwoHostTest, AnInterruptedCreationsVolumeIsRemovedByItsOwnHostOnly) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        const e2e::Appliance* appliance;
        std::string b;     // host B's initiator
        const char* held;  // A's step at which its service is killed
    };
    const Case cases[] = {
        {"fc", &fc, SecondHost::kFcInitiator, "qtree-create"},
        {"fc", &fc, SecondHost::kFcInitiator, "lun-create-by-size"},
        {"iscsi", &iscsi, SecondHost::kIscsiInitiator, "qtree-create"},
    };
    const auto record = m_root / "model" / "started-creates";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", A killed at " + c.held);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        ASSERT_EQ(0, createdB.status) << createdB.err;
        const auto lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        ASSERT_EQ(0, A(provider + "refresh").status);
        const std::vector<std::string> before = two_host_e2e::VolumeNames(*c.appliance);
        c.appliance->control("POST", "/sim/log/clear");
        c.appliance->fault(std::string(R"({"kind": "drop", "delay": 6, "execute": false, "request": ")") + c.held +
                           "\"}");
        auto creating = StartA(provider + "create-lun --size 8M", "create.out");
        ASSERT_TRUE(two_host_e2e::Received(*c.appliance, c.held));
        std::vector<std::string> made = two_host_e2e::VolumeNames(*c.appliance);
        std::erase_if(made, [&](const std::string& name) {
            return std::find(before.begin(), before.end(), name) != before.end();
        });
        ASSERT_EQ(1u, made.size());
        const std::string& volume = made.front();
        EXPECT_NE(std::string::npos, vdsctl_e2e::ReadFile(record).find(volume)) << "recorded before it was made";

        ASSERT_EQ(0, B(provider + "refresh").status);
        EXPECT_EQ("online", two_host_e2e::VolumeState(*c.appliance, volume)) << "B's reading leaves A's creation";
        KillServiceOfA();
        creating->Wait();
        c.appliance->control("POST", "/sim/faults/clear");
        ASSERT_EQ(0, B(provider + "refresh").status);
        EXPECT_EQ("online", two_host_e2e::VolumeState(*c.appliance, volume)) << "not B's to remove";

        ASSERT_EQ(0, A(provider + "refresh").status);
        EXPECT_EQ("gone", two_host_e2e::VolumeState(*c.appliance, volume));
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find(volume)) << "its entry goes";
        // B's LUN stays as it was, on the appliance and in B's listing.
        const auto held = two_host_e2e::ApplianceLun(*c.appliance, lunB.value("identification", ""));
        ASSERT_FALSE(held.is_null());
        EXPECT_TRUE(held.value("online", false)) << held;
        ASSERT_EQ(0, B(provider + "refresh").status);
        const auto rowB = Row(B("--json " + provider + "luns"), lunB["name"]);
        EXPECT_EQ(nlohmann::json({c.b}), rowB.value("mask", nlohmann::json())) << rowB;
        ASSERT_EQ(0, B(provider + "delete-lun " + lunB["name"].get<std::string>()).status);
    }
}

std::string DownAt(const std::string& request) {
    return R"({"kind": "drop", "down": true, "request": ")" + request + "\"}";
}
std::string HeldAt(const std::string& request) {
    return R"({"kind": "delay", "delay": 6, "request": ")" + request + "\"}";
}

// Removes the appliance's volume of that name behind every host's back.
void RemoveByHand(const e2e::Appliance& appliance, const std::string& volume) {
    auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body);
    auto& volumes = state["volumes"];
    for (auto at = volumes.begin(); at != volumes.end();) at = (*at)["name"] == volume ? volumes.erase(at) : at + 1;
    ASSERT_EQ(200, appliance.control("POST", "/sim/state", state.dump()).status);
}

// Host A's creation is cut off with its volume made, and the record of A's
// started creations holds the volume. The volume goes (A deletes the LUN it
// left, or someone removes the volume by hand while A's service is down), and
// host B makes a volume of the same name, held empty before its LUN: A's next
// reading leaves B's volume alone, and A's entry ends, its volume being gone.
TEST_F(TwoHostTest, ARecordedVolumeThatWentIsNeverTakenForAnotherHostsOfItsName) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* cut;  // A's request at which the appliance goes down
        bool byHand;      // the volume removed by hand while A's service is down, else by A's delete-lun
    };
    const auto record = m_root / "model" / "started-creates";
    for (const Case& c : {Case{"lun-get-serial-number", false}, Case{"qtree-create", true}}) {
        SCOPED_TRACE(c.cut);
        ASSERT_EQ(0, A("--provider fc refresh").status);
        fc.fault(DownAt(c.cut));
        const Outcome cut = A("--provider fc create-lun --size 8M");
        fc.control("POST", "/sim/faults/clear");
        EXPECT_EQ(1, cut.status);
        ASSERT_NE(std::string::npos, cut.err.find("ZarvoVolume0")) << cut.err;
        ASSERT_NE(std::string::npos, vdsctl_e2e::ReadFile(record).find("ZarvoVolume0"));
        if (c.byHand) {
            KillServiceOfA();
            RemoveByHand(fc, "ZarvoVolume0");
        } else {
            ASSERT_EQ(0, A("--provider fc delete-lun ZarvoLun0").status);
        }
        ASSERT_EQ("gone", two_host_e2e::VolumeState(fc, "ZarvoVolume0"));

        ASSERT_EQ(0, B("--provider fc refresh").status);
        fc.control("POST", "/sim/log/clear");
        fc.fault(HeldAt("qtree-create"));
        Outcome createdB;
        std::thread hostB([&] {
            createdB = B(std::string("--json --provider fc create-lun --size 8M --mask ") + SecondHost::kFcInitiator, "b");
        });
        const bool held = two_host_e2e::Received(fc, "qtree-create");
        const std::string whileHeld = two_host_e2e::VolumeState(fc, "ZarvoVolume0");
        const Outcome refreshed = A("--provider fc refresh");
        hostB.join();
        fc.control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held);
        EXPECT_EQ("online", whileHeld) << "B's volume of the recorded name, empty";
        EXPECT_EQ(0, refreshed.status) << refreshed.err;
        EXPECT_EQ(0, createdB.status) << createdB.err;
        const auto lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        EXPECT_EQ(0u, lunB.value("identification", "").find("/vol/ZarvoVolume0/")) << lunB;
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find("ZarvoVolume0")) << "A's entry ended";
        ASSERT_EQ(0, B("--provider fc delete-lun " + lunB["name"].get<std::string>()).status);
    }
}

// Host B's creation has made its volume and is held at a later step when
// host A, which read the same free number, asks for a volume of that name and
// loses the reply. The volume A then finds listed is B's: A's creation fails
// and names it as maybe left, and neither makes a LUN in it nor destroys it;
// B's creation ends with its LUN, and A's next reading drops its entry.
TEST_F(TwoHostTest, ALostReplyNeverClaimsAnotherHostsVolumeOfItsName) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const auto record = m_root / "model" / "started-creates";
    for (const char* step : {"qtree-create", "lun-create-by-size"}) {
        SCOPED_TRACE(std::string("B held at ") + step);
        ASSERT_EQ(0, A("--provider fc refresh").status);
        ASSERT_EQ(0, B("--provider fc refresh").status);
        fc.control("POST", "/sim/log/clear");
        fc.fault(HeldAt(step));
        Outcome createdB;
        std::thread hostB([&] {
            createdB = B(std::string("--json --provider fc create-lun --size 8M --mask ") + SecondHost::kFcInitiator, "b");
        });
        const bool held = two_host_e2e::Received(fc, step);
        fc.fault(R"({"kind": "drop", "execute": true, "request": "volume-create"})");
        const Outcome createdA = A("--provider fc create-lun --size 8M");
        hostB.join();
        fc.control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held);
        EXPECT_NE(0, createdA.status) << createdA.out;
        EXPECT_NE(std::string::npos, createdA.err.find("The volume 'ZarvoVolume0' may be left")) << createdA.err;
        EXPECT_EQ(0, createdB.status) << createdB.err;
        const auto lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        EXPECT_EQ("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0", lunB.value("identification", ""));
        const auto heldB = two_host_e2e::ApplianceLun(fc, lunB.value("identification", ""));
        ASSERT_FALSE(heldB.is_null());
        EXPECT_TRUE(heldB.value("online", false)) << heldB;
        EXPECT_EQ(1u, heldB.value("maps", nlohmann::json::object()).size()) << heldB;
        // B's LUN listed in the volume ends A's entry of it.
        ASSERT_EQ(0, A("--provider fc refresh").status);
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find("ZarvoVolume0")) << "A's entry ended";
        EXPECT_EQ("online", two_host_e2e::VolumeState(fc, "ZarvoVolume0"));
        ASSERT_EQ(0, B("--provider fc delete-lun " + lunB["name"].get<std::string>()).status);
    }
}

// While host A's creation holds a volume name, host B's creation takes the
// next free number, also where B's id table still holds that number's path
// from an earlier listing of a LUN gone since.
TEST_F(TwoHostTest, AVolumeNameInUseTakesTheNextFreeNumber) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const char* step : {"qtree-create", "lun-create-by-size"}) {
        SCOPED_TRACE(std::string("A held at ") + step);
        // LUNs 0 and 1 of A, listed by B, then deleted.
        std::vector<std::string> made;
        for (int n = 0; n < 2; ++n) {
            const Outcome created = A("--json --provider fc create-lun --size 8M");
            ASSERT_EQ(0, created.status) << created.err;
            made.push_back(CreatedLun(created).value("name", ""));
        }
        ASSERT_EQ(0, B("--provider fc refresh").status);
        for (const std::string& name : made) {
            const Outcome deleted = A("--provider fc delete-lun " + name);
            ASSERT_EQ(0, deleted.status) << name << ": " << deleted.err;
        }
        ASSERT_EQ(0, B("--provider fc refresh").status);

        fc.control("POST", "/sim/log/clear");
        fc.fault(HeldAt(step));
        Outcome createdA;
        std::thread hostA([&] { createdA = A("--json --provider fc create-lun --size 8M", "a"); });
        const bool held = two_host_e2e::Received(fc, step);
        const Outcome createdB = B("--json --provider fc create-lun --size 8M");
        hostA.join();
        fc.control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held);
        EXPECT_EQ(0, createdA.status) << createdA.err;
        EXPECT_EQ(0, createdB.status) << createdB.err;
        const auto lunA = CreatedLun(createdA), lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunA.is_null()) << createdA.out;
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        EXPECT_EQ("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0", lunA.value("identification", ""));
        EXPECT_NE(0u, lunB.value("identification", "").find("/vol/ZarvoVolume0/")) << lunB;
        ASSERT_EQ(0, A("--provider fc delete-lun " + lunA["name"].get<std::string>()).status);
        ASSERT_EQ(0, B("--provider fc delete-lun " + lunB["name"].get<std::string>()).status);
        ASSERT_EQ(0, A("--provider fc refresh").status);
    }
}

// The appliance's initiator group of that name in fixture form (null when none).
nlohmann::json GroupOn(const e2e::Appliance& appliance, const std::string& name) {
    const auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body);
    for (const auto& group : state["igroups"])
        if (group.value("name", "") == name) return group;
    return nullptr;
}

void RemoveGroupByHand(const e2e::Appliance& appliance, const std::string& name) {
    auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body);
    auto& groups = state["igroups"];
    for (auto at = groups.begin(); at != groups.end();) at = (*at)["name"] == name ? groups.erase(at) : at + 1;
    ASSERT_EQ(200, appliance.control("POST", "/sim/state", state.dump()).status);
}

// Host A's mask to an initiator is cut off (its service killed) after it made
// the initiator's group and before it added the initiator. Host B masks a LUN
// of its own to the same initiator: it finds A's empty group of that name, or
// makes one as the name is the initiator's (A's gone by hand), and is held
// before its initiator is added. A's reading after its restart takes that
// empty group for what it may be, another host's in the middle of its mask,
// and leaves it: B's mask is done, and A's entry ends once the group holds
// the initiator.
TEST_F(TwoHostTest, AnEmptyGroupOfARecordedNameIsLeftToAnotherHostsMask) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const std::string initiator = "10:00:00:00:c9:2b:5e:40", group = "viaVDS." + initiator;
    const auto record = m_root / "model" / "started-igroups";
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "A's group removed by hand, B makes its own" : "B finds A's group");
        const Outcome createdA = A("--json --provider fc create-lun --size 8M");
        const Outcome createdB = B("--json --provider fc create-lun --size 8M");
        ASSERT_EQ(0, createdA.status) << createdA.err;
        ASSERT_EQ(0, createdB.status) << createdB.err;
        const std::string lunA = CreatedLun(createdA).value("name", ""), lunB = CreatedLun(createdB).value("name", "");

        fc.control("POST", "/sim/log/clear");
        fc.fault(R"({"kind": "drop", "delay": 6, "execute": false, "request": "igroup-add"})");
        auto masking = StartA("--provider fc mask-lun " + lunA + " " + initiator, "mask.out");
        ASSERT_TRUE(two_host_e2e::Received(fc, "igroup-add"));
        ASSERT_FALSE(GroupOn(fc, group).is_null());
        EXPECT_NE(std::string::npos, vdsctl_e2e::ReadFile(record).find(group)) << "recorded before it was made";
        KillServiceOfA();
        masking->Wait();
        fc.control("POST", "/sim/faults/clear");
        if (byHand) RemoveGroupByHand(fc, group);  // while A's service is down

        // B's initiator is added late: A's reading runs while B's group is empty.
        fc.control("POST", "/sim/log/clear");
        fc.fault(R"({"kind": "delay", "delay": 15, "request": "igroup-add"})");
        Outcome maskedB;
        std::thread hostB([&] { maskedB = B("--provider fc mask-lun " + lunB + " " + initiator, "b"); });
        const bool held = two_host_e2e::Received(fc, "igroup-add");
        const Outcome refreshed = A("--provider fc refresh");
        const nlohmann::json whileHeld = GroupOn(fc, group);
        hostB.join();
        fc.control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held);
        EXPECT_EQ(0, refreshed.status) << refreshed.err;
        ASSERT_FALSE(whileHeld.is_null()) << "A's reading removed B's group";
        EXPECT_TRUE(whileHeld.value("initiators", nlohmann::json::array()).empty()) << whileHeld;
        EXPECT_EQ(0, maskedB.status) << maskedB.err;
        const auto filled = GroupOn(fc, group);
        ASSERT_FALSE(filled.is_null());
        EXPECT_EQ(nlohmann::json({initiator}), filled.value("initiators", nlohmann::json())) << filled;

        ASSERT_EQ(0, A("--provider fc refresh").status);
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find(group)) << "A's entry ended";
        EXPECT_FALSE(GroupOn(fc, group).is_null());
        ASSERT_EQ(0, B("--provider fc mask-lun " + lunB + " ''").status);
        ASSERT_EQ(0, B("--provider fc delete-lun " + lunB).status);
        ASSERT_EQ(0, A("--provider fc delete-lun " + lunA).status);
        RemoveGroupByHand(fc, group);
    }
}

}  // namespace
