// Two hosts, each with its own sanprovd, on the same appliances.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "two_host_support.h"

namespace {

using namespace std::chrono_literals;
using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;

// The LUN at `path` as the appliance holds it (null when none).
nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path) {
    const auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body, nullptr, false);
    for (const auto& lun : state.value("luns", nlohmann::json::array()))
        if (lun.value("path", "") == path) return lun;
    return nullptr;
}

// The initiator groups the appliance maps the LUN at `path` to.
std::set<std::string> Maps(const e2e::Appliance& appliance, const std::string& path) {
    std::set<std::string> groups;
    const auto lun = ApplianceLun(appliance, path);
    if (lun.is_object() && lun.contains("maps") && lun["maps"].is_object())
        for (auto entry = lun["maps"].begin(); entry != lun["maps"].end(); ++entry) groups.insert(entry.key());
    return groups;
}

// The names of the requests the appliance logged since its log was cleared, in order.
std::vector<std::string> RequestNames(const e2e::Appliance& appliance) {
    std::vector<std::string> names;
    const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
    if (log.is_array())
        for (const auto& entry : log) names.push_back(entry.value("request", ""));
    return names;
}

// The requests that change the appliance's state.
bool AnyWrite(const std::vector<std::string>& names) {
    static const std::set<std::string> reads = {"lun-list-info", "lun-map-list-info", "lun-get-serial-number",
                                                "igroup-list-info", "volume-list-info", "qtree-list",
                                                "fcp-adapter-initiators-list-info", "system-get-info",
                                                "system-get-version", "aggr-list-info"};
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return !reads.count(name); });
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// Waits until the appliance has taken every pending fault (a held request has arrived).
bool FaultsTaken(const e2e::Appliance& appliance, std::chrono::seconds limit = 10s) {
    return vdsctl_e2e::WaitUntil(
        [&] { return nlohmann::json::parse(appliance.control("GET", "/sim/faults").body, nullptr, false).empty(); },
        limit, 20ms);
}

// The path of a LUN of the provider's naming ("ZarvoLun<N>").
std::string OwnPath(const std::string& name) {
    const std::string n = name.substr(std::string("ZarvoLun").size());
    return "/vol/ZarvoVolume" + n + "/ZarvoQtree" + n + "/" + name;
}

// Each host's LUN, made for its own initiator, is listed by the other host
// after a refresh, with the mask the appliance holds.
TEST_F(TwoHostTest, EachHostListsTheOthersLunAfterARefresh) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        std::string a, b;  // each host's initiator
    };
    const Case cases[] = {{"fc", e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
                          {"iscsi", vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const Outcome createdA = A("--json " + provider + "create-lun --size 8M --mask " + c.a);
        ASSERT_EQ(0, createdA.status) << createdA.err;
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        ASSERT_EQ(0, createdB.status) << createdB.err;
        const std::string nameA = CreatedLun(createdA).value("name", "");
        const std::string nameB = CreatedLun(createdB).value("name", "");
        ASSERT_NE(nameA, nameB);

        ASSERT_EQ(0, A(provider + "refresh").status);
        ASSERT_EQ(0, B(provider + "refresh").status);
        const auto seenByA = Row(A("--json " + provider + "luns"), nameB);
        const auto seenByB = Row(B("--json " + provider + "luns"), nameA);
        EXPECT_EQ(nlohmann::json({c.b}), seenByA.value("mask", nlohmann::json())) << seenByA;
        EXPECT_EQ(nlohmann::json({c.a}), seenByB.value("mask", nlohmann::json())) << seenByB;
    }
    EXPECT_EQ(1u, m_host->Disks().size()) << "host A's disk of its FC LUN";
    EXPECT_EQ(1u, m_b->host().Disks().size()) << "host B's disk of its FC LUN";
}

// The two protocols' appliances and each host's initiator on them.
struct Protocol {
    const char* provider;
    const e2e::Appliance& appliance;
    std::string a, b;
};

std::vector<Protocol> BothProtocols(const e2e::Appliance& fc, const e2e::Appliance& iscsi) {
    return {{"fc", fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
            {"iscsi", iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator}};
}

class TwoHostWrites : public TwoHostTest {
protected:
    // The listed row, or an empty object: its fields read as missing.
    static nlohmann::json RowOf(const Outcome& luns, const std::string& name) {
        const auto row = Row(luns, name);
        return row.is_null() ? nlohmann::json::object() : row;
    }
    // A LUN host A makes with `options`, and its id in host B's listing after a refresh.
    std::pair<std::string, std::string> MadeByA(const std::string& provider, const std::string& options) {
        const Outcome created = A("--json " + provider + "create-lun --size 8M" + options);
        const auto row = CreatedLun(created);
        const std::string name = row.is_object() ? row.value("name", "") : "";
        EXPECT_FALSE(name.empty()) << created.out << created.err;
        EXPECT_EQ(0, B(provider + "refresh").status);
        return {name, RowOf(B("--json " + provider + "luns"), name).value("id", "")};
    }
};

// Host A deletes its LUN and makes another, which takes the same path; host B,
// which read the first one, acts on it by its id: nothing is written, the
// command says the LUN has changed, and B lists the LUN the appliance holds.
TEST_F(TwoHostWrites, ACommandOnALunThatChangedOnTheApplianceWritesNothing) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const std::string mask = std::string(" --mask ") + e2e::SimulatedHost::kFcInitiator;
    const auto [name, id] = MadeByA("--provider fc ", mask);
    ASSERT_FALSE(id.empty()) << "host B read the LUN";
    const std::string path = OwnPath(name);
    ASSERT_TRUE(ApplianceLun(fc, path).is_object()) << name;

    for (const std::string& command : {"delete-lun " + id, "extend-lun " + id + " --size 4M",
                                      "rename-lun " + id + " renamed", std::string("mask-lun ") + id + " " +
                                      SecondHost::kFcInitiator}) {
        SCOPED_TRACE(command);
        // A's new LUN at the same path, online and mapped to A's host.
        ASSERT_EQ(0, A("delete-lun " + name).status);
        const auto again = CreatedLun(A("--json --provider fc create-lun --size 16M" + mask));
        ASSERT_TRUE(again.is_object());
        ASSERT_EQ(name, again.value("name", ""));
        const auto before = ApplianceLun(fc, path);
        ASSERT_TRUE(before.is_object());
        fc.control("POST", "/sim/log/clear");

        const Outcome run = B(command);
        const auto requests = RequestNames(fc);
        std::cout << "host B, " << command.substr(0, command.find(' ')) << " of a changed LUN: " << Joined(requests)
                  << "\n";
        EXPECT_EQ(1, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("has changed on the appliance")) << run.err;
        EXPECT_FALSE(AnyWrite(requests)) << Joined(requests);
        EXPECT_EQ(before, ApplianceLun(fc, path));
        EXPECT_FALSE(m_host->DiskWithSerial(before["serial-number"]).name.empty()) << "host A keeps its disk";
        const auto row = RowOf(B("--json --provider fc luns"), name);
        EXPECT_EQ(16u << 20, row.value("size", 0ull)) << row;
        EXPECT_EQ(nlohmann::json({e2e::SimulatedHost::kFcInitiator}), row.value("mask", nlohmann::json())) << row;
        // B's picture now holds A's LUN, which the next round replaces again.
    }
}

// Host B grows a LUN by 4M while its reading of the LUN is held, and host A
// grows it by 4M meanwhile: the LUN holds both growths.
TEST_F(TwoHostWrites, AnExtendAddsToTheSizeTheApplianceHoldsWhenItRuns) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const auto [name, id] = MadeByA("--provider fc ", "");
    ASSERT_FALSE(id.empty());

    fc.control("POST", "/sim/log/clear");
    fc.fault(R"({"kind": "delay", "request": "lun-list-info", "delay": 3})");
    auto extend = m_b->Start("extend-lun " + id + " --size 4M", "extend.out");
    // B's reading of the LUN is held (a change that reads nothing first is not).
    FaultsTaken(fc, 5s);
    const Outcome byA = A("extend-lun " + name + " --size 4M");
    EXPECT_EQ(0, byA.status) << byA.err;
    EXPECT_EQ(0, extend->Wait()) << extend->Err();
    std::cout << "hosts A and B, extend-lun at once: " << Joined(RequestNames(fc)) << "\n";

    const std::string path = OwnPath(name);
    EXPECT_EQ(16u << 20, ApplianceLun(fc, path).value("size", 0ull));
    EXPECT_EQ(16u << 20, RowOf(B("--json --provider fc luns"), name).value("size", 0ull));
}

// A mask change starts from the maps the appliance holds: host B, which read
// the LUN unmasked, takes host A off it; and when both hosts mask at once,
// the one whose change another host's overtook says what the LUN is mapped to.
TEST_F(TwoHostWrites, AMaskEndsAsAskedOrSaysWhatIsLeft) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const Protocol& c : BothProtocols(fc, iscsi)) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const std::string groupA = "viaVDS." + c.a, groupB = "viaVDS." + c.b;
        const auto [name, id] = MadeByA(provider, "");
        ASSERT_FALSE(id.empty());
        const std::string path = OwnPath(name);
        ASSERT_EQ(0, A(provider + "mask-lun " + name + " " + c.a).status);

        c.appliance.control("POST", "/sim/log/clear");
        const Outcome toB = B("mask-lun " + id + " " + c.b);
        std::cout << "host B, mask-lun of a LUN host A masked (" << c.provider << "): " << Joined(RequestNames(c.appliance))
                  << "\n";
        EXPECT_EQ(0, toB.status) << toB.err;
        EXPECT_EQ(std::set<std::string>{groupB}, Maps(c.appliance, path));

        ASSERT_EQ(0, A(provider + "mask-lun " + name + " " + c.a).status);
        c.appliance.control("POST", "/sim/log/clear");
        const Outcome none = B("mask-lun " + id + " ''");
        std::cout << "host B, mask-lun '' of a LUN host A masked (" << c.provider << "): "
                  << Joined(RequestNames(c.appliance)) << "\n";
        EXPECT_EQ(0, none.status) << none.err;
        EXPECT_EQ(std::set<std::string>{}, Maps(c.appliance, path));
        EXPECT_EQ(nlohmann::json::array(), RowOf(B("--json " + provider + "luns"), name).value("mask", nlohmann::json()));

        // At once: A's map is held until B's whole change is done.
        c.appliance.fault(R"({"kind": "delay", "request": "lun-map", "delay": 3})");
        auto byA = StartA(provider + "mask-lun " + name + " " + c.a, "mask-a.out");
        ASSERT_TRUE(FaultsTaken(c.appliance));
        const Outcome byB = B("mask-lun " + id + " " + c.b);
        EXPECT_EQ(0, byB.status) << byB.err;
        EXPECT_EQ(1, byA->Wait()) << byA->Err();
        EXPECT_NE(std::string::npos, byA->Err().find("not mapped as asked")) << byA->Err();
        EXPECT_NE(std::string::npos, byA->Err().find(groupB)) << byA->Err();
        EXPECT_EQ((std::set<std::string>{groupA, groupB}), Maps(c.appliance, path));
        const auto row = RowOf(A("--json " + provider + "luns"), name);
        EXPECT_EQ(2u, row.value("mask", nlohmann::json::array()).size()) << row;
    }
}

// A LUN that another host's initiators are mapped to is not deleted: the
// refusal names them and nothing changes on the appliance.
TEST_F(TwoHostWrites, ADeleteOfALunMappedToAnotherHostIsRefused) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const Protocol& c : BothProtocols(fc, iscsi)) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const auto [name, id] = MadeByA(provider, " --mask " + c.a);
        ASSERT_FALSE(id.empty());
        const std::string path = OwnPath(name);
        const auto before = ApplianceLun(c.appliance, path);

        c.appliance.control("POST", "/sim/log/clear");
        const Outcome deleted = B("delete-lun " + id);
        const auto requests = RequestNames(c.appliance);
        std::cout << "host B, delete-lun of a LUN mapped to host A (" << c.provider << "): " << Joined(requests)
                  << "\n";
        EXPECT_EQ(1, deleted.status) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(c.a)) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find("Unmask it first")) << deleted.err;
        EXPECT_FALSE(AnyWrite(requests)) << Joined(requests);
        EXPECT_EQ(before, ApplianceLun(c.appliance, path));
        EXPECT_FALSE(RowOf(B("--json " + provider + "luns"), name).empty());
    }
}

}  // namespace
