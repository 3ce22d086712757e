// vdsctl's listings against sanprovd while LUN work runs: they answer from
// the service's picture of the objects at once, the picture follows every
// change a command makes, and a long wait says what it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using vdsctl_e2e::Background;
using vdsctl_e2e::Documents;
using vdsctl_e2e::Outcome;

// This file's waits look again every 50 ms (the shared default is 100 ms).
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return vdsctl_e2e::WaitUntil(done, limit, 50ms);
}

class VdsPictureTest : public vdsctl_e2e::ServiceTest {
protected:
    VdsPictureTest()
        : ServiceTest({.rootPrefix = "vds-picture",
                       .initiator = "iqn.1994-05.com.example:vds-picture",
                       .stopLimit = 120s,
                       .stopPoll = 50ms}) {}


    // A Fibre Channel appliance, stored, and the simulated host; a host that
    // does not follow the appliance never shows a disk of it.
    void StartFibreChannel(bool followed = true) {
        m_fc = std::make_unique<e2e::Appliance>();
        std::vector<std::string> appliances;
        if (followed) appliances.push_back(m_fc->address() + ":" + std::to_string(m_fc->port()));
        m_host = std::make_unique<e2e::SimulatedHost>(appliances, "iqn.1994-05.com.example:vds-picture");
        m_host->Export();
        Store(m_fc->address(), 2);
        const Outcome subsystems = Vdsctl("--json --provider fc subsystems");
        ASSERT_EQ(0, subsystems.status) << subsystems.err;
        ASSERT_EQ(1u, subsystems.Json().size()) << subsystems.out;
    }

    // The LUN rows of `luns` (in order), by a --json listing.
    std::vector<nlohmann::json> Luns(const std::string& options = "") {
        const Outcome listed = Vdsctl("--json " + options + " luns");
        EXPECT_EQ(0, listed.status) << listed.err;
        const auto rows = listed.Json();
        return rows.is_array() ? std::vector<nlohmann::json>(rows.begin(), rows.end()) : std::vector<nlohmann::json>{};
    }
    nlohmann::json LunWithId(const std::string& id) {
        for (const auto& row : Luns())
            if (row["id"] == id) return row;
        return nullptr;
    }

    // Whether the appliance holds a request named `request` at a gate.
    bool HeldAt(const std::string& request) const {
        const nlohmann::json log = nlohmann::json::parse(m_fc->control("GET", "/sim/log").body);
        return std::any_of(log.begin(), log.end(), [&](const nlohmann::json& entry) {
            return entry.value("request", nlohmann::json()) == nlohmann::json(request) && !entry["fault"].is_null();
        });
    }
    void OpenGate(const std::string& gate) const {
        m_fc->control("POST", "/sim/gates/open", R"({"gate": ")" + gate + "\"}");
    }
    // The id of the one LUN a --json create-lun made.
    std::string CreatedId(const std::string& options) {
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 32M" + options);
        EXPECT_EQ(0, created.status) << created.err;
        for (const auto& document : Documents(created.out))
            if (document.is_array() && document.size() == 1) return document[0]["id"];
        return "";
    }

    std::unique_ptr<e2e::Appliance> m_fc;
};

// The progress records of a --json output that name a pass of the host rescan.
std::vector<nlohmann::json> RescanRecords(const std::string& out) {
    std::vector<nlohmann::json> records;
    for (const auto& document : Documents(out))
        if (document.is_object() && document.contains("stage") &&
            document["stage"].get<std::string>().find("host rescan pass") != std::string::npos)
            records.push_back(document);
    return records;
}

}  // namespace

// While a masked create-lun waits for the host (its subsystem held for the
// whole of the rescan: 15 s where this host's port is in the mask but no disk
// appears, as here), listings of that subsystem answer, and the create says
// which pass it is in and how long it may still wait; `watch` shows the same.
// Once it is done, the next listing holds the new LUN.
TEST_F(VdsPictureTest, ListingsAnswerWhileAMaskedCreateWaitsForTheHostWhichSaysWhatItWaitsFor) {
    StartFibreChannel(false);
    if (HasFatalFailure()) return;
    const size_t before = Luns().size();
    Background watch("--json watch 60", m_root / "watch", Background::Errors::apart);
    Background create(std::string("--json --provider fc create-lun --size 64M --mask ") +
                          e2e::SimulatedHost::kFcInitiator,
                      m_root / "create", Background::Errors::apart);
    ASSERT_TRUE(WaitUntil([&] { return !RescanRecords(create.Err()).empty(); }, 30s)) << create.Output() << create.Err();

    for (const char* listing : {"luns", "subsystems", "plexes", "drives"}) {
        const Outcome listed = Vdsctl(std::string("--json --provider fc ") + listing);
        EXPECT_EQ(0, listed.status) << listing << ": " << listed.err;
        EXPECT_LT(listed.seconds, 5.0) << listing;  // a program start, not a wait for the subsystem
    }
    EXPECT_EQ(before, Luns().size());  // the LUN arrives with the work's completion
    EXPECT_TRUE(create.Running());

    ASSERT_EQ(0, create.Wait()) << create.Err();
    const auto records = RescanRecords(create.Err());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("host rescan pass 1 of 3, next pass within 5 s", records.front()["stage"]) << create.Err();
    // The last pass sleeps no more, yet has its record; the bar moves with the
    // passes. A slow host may show a disk before the third pass, which then
    // ends the rescan at the pass that found it.
    if (records.size() >= 3) {
        EXPECT_EQ("host rescan pass 3 of 3", records.back()["stage"]) << create.Err();
    }
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_LE(records[i - 1]["progress"].get<int>(), records[i]["progress"].get<int>()) << create.Err();
    EXPECT_LT(records.front()["progress"].get<int>(), records.back()["progress"].get<int>()) << create.Err();
    // Standard output holds the command's documents only: the new LUN first.
    const auto documents = Documents(create.Output());
    ASSERT_FALSE(documents.empty());
    ASSERT_TRUE(documents[0].is_array() && documents[0].size() == 1) << create.Output();
    const auto row = LunWithId(documents[0][0]["id"]);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(nlohmann::json({e2e::SimulatedHost::kFcInitiator}), row["mask"]) << row;

    // Another client's watch saw the same progress, the subsystem by its
    // name, and its last record of the create says it finished.
    EXPECT_NE(std::string::npos, watch.Output().find("host rescan pass 2 of 3")) << watch.Output();
    const std::string subsystem = Vdsctl("--json --provider fc subsystems").Json()[0]["name"];
    std::vector<nlohmann::json> watched;
    ASSERT_TRUE(WaitUntil(
        [&] {
            watched.clear();
            for (const auto& d : Documents(watch.Output()))
                if (d.is_object() && d.value("operation", "") == "create-lun") watched.push_back(d);
            return !watched.empty() && watched.back().value("finished", false);
        },
        30s))
        << watch.Output();
    for (const auto& d : watched) EXPECT_EQ(subsystem, d.value("subsystem", "")) << d.dump();
    EXPECT_EQ(100, watched.back()["progress"]) << watched.back().dump();
    EXPECT_EQ("", watched.back()["stage"]) << watched.back().dump();
}

// Each change a command makes is in the very next listing: the LUN commands,
// the subsystem's name, and a deletion that waits for the host's rescan
// passes, during which listings answer at once.
TEST_F(VdsPictureTest, TheNextListingShowsWhatEachChangeDid) {
    StartFibreChannel();
    if (HasFatalFailure()) return;
    const Outcome created = Vdsctl(std::string("--json --provider fc create-lun --size 32M --mask ") +
                                   e2e::SimulatedHost::kFcInitiator);
    ASSERT_EQ(0, created.status) << created.err;
    std::string id;
    for (const auto& document : Documents(created.out))
        if (document.is_array() && document.size() == 1) id = document[0]["id"];
    ASSERT_FALSE(id.empty()) << created.out;

    ASSERT_EQ(0, Vdsctl("rename-lun " + id + " renamed").status);
    EXPECT_EQ("renamed", LunWithId(id)["name"]);
    ASSERT_EQ(0, Vdsctl("extend-lun " + id + " --size 16M").status);
    EXPECT_EQ(48u << 20, LunWithId(id)["size"].get<uint64_t>());
    const std::string twoPorts = std::string(e2e::SimulatedHost::kFcInitiator) + ";" +
                                 e2e::SimulatedHost::kOtherFcInitiator;
    ASSERT_EQ(0, Vdsctl("mask-lun " + id + " \"" + twoPorts + "\"").status);
    const nlohmann::json mask = LunWithId(id)["mask"];
    ASSERT_EQ(2u, mask.size()) << mask;  // each initiator once
    EXPECT_NE(mask.end(), std::find(mask.begin(), mask.end(), e2e::SimulatedHost::kOtherFcInitiator)) << mask;
    // The table shows the first entry and how many more; --json the whole list.
    const Outcome table = Vdsctl("luns renamed");
    ASSERT_EQ(0, table.status) << table.err;
    EXPECT_NE(std::string::npos, table.out.find("(+1 more)")) << table.out;
    EXPECT_EQ(std::string::npos, table.out.find(mask[1].get<std::string>())) << table.out;

    ASSERT_EQ(0, Vdsctl("--provider fc rename-subsystem picture-sub").status);
    EXPECT_EQ("picture-sub", Vdsctl("--json --provider fc subsystems").Json()[0]["name"]);
    EXPECT_EQ("picture-sub", LunWithId(id)["subsystem"]);

    // Another host's port is unmasked first: this host deletes only what no other host uses.
    ASSERT_EQ(0, Vdsctl(std::string("mask-lun ") + id + " " + e2e::SimulatedHost::kFcInitiator).status);
    // A mapped FC LUN's deletion waits out rescan passes with its subsystem
    // held; another client's watch shows it, by its LUN, meanwhile.
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s)) << watch.Err();
    Background deletion("--json delete-lun " + id, m_root / "delete", Background::Errors::apart);
    ASSERT_TRUE(WaitUntil([&] { return !RescanRecords(deletion.Err()).empty(); }, 30s)) << deletion.Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto watched = Documents(watch.Output());
            return std::any_of(watched.begin(), watched.end(), [&](const nlohmann::json& d) {
                return d.is_object() && d.value("operation", "") == "delete-lun" && d.value("lun_id", "") == id &&
                       d.value("stage", "").find("host rescan pass") != std::string::npos;
            });
        },
        30s))
        << watch.Output();
    const Outcome during = Vdsctl("--json luns " + id);
    EXPECT_EQ(0, during.status) << during.err;
    EXPECT_LT(during.seconds, 5.0);
    ASSERT_EQ(0, deletion.Wait()) << deletion.Err();
    // The host follows the appliance: the disk is gone at the second pass,
    // and the first said no more than that wait.
    const auto passes = RescanRecords(deletion.Err());
    ASSERT_FALSE(passes.empty()) << deletion.Err();
    EXPECT_EQ("host rescan pass 1 of 8, next pass within 5 s", passes.front()["stage"]) << deletion.Err();
    // The stages after the second pass say what the deletion waits on next,
    // so that pass may pass unseen; none after it is ever shown.
    for (const auto& pass : passes)
        EXPECT_TRUE(pass["stage"] == "host rescan pass 1 of 8, next pass within 5 s" ||
                    pass["stage"] == "host rescan pass 2 of 8, next pass within 10 s")
            << deletion.Err();
    // Watch's last record of it says it finished, still naming the LUN it deleted.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto watched = Documents(watch.Output());
            return std::any_of(watched.begin(), watched.end(), [&](const nlohmann::json& d) {
                return d.is_object() && d.value("operation", "") == "delete-lun" && d.value("lun_id", "") == id &&
                       d.value("lun", "") == "renamed" && d.value("finished", false) && d.value("progress", 0) == 100;
            });
        },
        30s))
        << watch.Output();
    EXPECT_TRUE(LunWithId(id).is_null());
    const Outcome gone = Vdsctl("luns " + id);
    EXPECT_EQ(1, gone.status);
    EXPECT_NE(std::string::npos, gone.err.find(id)) << gone.err;
}

// The appliance maps the LUN before the host is rescanned, and the mask's
// work holds its subsystem through the rescan (15 s where this host's port is
// masked and no disk appears, as here): a listing meanwhile shows the LUN
// with the mask under way, never with none, and so does the one after it.
TEST_F(VdsPictureTest, AListingDuringAMasksHostRescanShowsTheMaskUnderWay) {
    StartFibreChannel(false);
    if (HasFatalFailure()) return;
    const Outcome created = Vdsctl("--json --provider fc create-lun --size 32M");
    ASSERT_EQ(0, created.status) << created.err;
    std::string id;
    for (const auto& document : Documents(created.out))
        if (document.is_array() && document.size() == 1) id = document[0]["id"];
    ASSERT_FALSE(id.empty()) << created.out;
    ASSERT_EQ(nlohmann::json::array(), LunWithId(id)["mask"]);
    const nlohmann::json masked = {e2e::SimulatedHost::kFcInitiator};

    // Given as VDS takes a port name (16 digits), listed as the appliance holds it.
    std::string digits = e2e::SimulatedHost::kFcInitiator;
    std::erase(digits, ':');
    Background mask("--json mask-lun " + id + " " + digits, m_root / "mask", Background::Errors::apart);
    ASSERT_TRUE(WaitUntil([&] { return !RescanRecords(mask.Err()).empty(); }, 30s)) << mask.Output() << mask.Err();
    const nlohmann::json during = LunWithId(id);
    EXPECT_TRUE(mask.Running());
    EXPECT_EQ(masked, during["mask"]) << during;
    // The appliance maps it already.
    const nlohmann::json held = nlohmann::json::parse(m_fc->control("GET", "/sim/state").body);
    for (const auto& lun : held["luns"])
        if (lun["path"] == during["identification"]) {
            EXPECT_FALSE(lun.value("maps", nlohmann::json::object()).empty()) << lun;
        }

    ASSERT_EQ(0, mask.Wait()) << mask.Err();
    EXPECT_EQ(masked, LunWithId(id)["mask"]);
}

// A mask shows in the listing once the appliance has accepted its maps, never
// while they are only asked for: held at the appliance's lun-map, the LUN
// keeps the maps it has; refused, it never shows the mask; accepted, it shows
// it from the host's rescan on.
TEST_F(VdsPictureTest, AMaskShowsOnceTheApplianceHasAcceptedItsMaps) {
    StartFibreChannel(false);
    if (HasFatalFailure()) return;
    const nlohmann::json masked = {e2e::SimulatedHost::kFcInitiator};
    std::string digits = e2e::SimulatedHost::kFcInitiator;
    std::erase(digits, ':');
    const struct {
        const char* name;
        const char* fault;
        int status;
        nlohmann::json after;
    } cases[] = {
        {"refused", R"("kind": "errno", "errno": 9016, "reason": "map refused")", 1, nlohmann::json::array()},
        {"accepted", R"("kind": "delay")", 0, masked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = CreatedId("");
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(nlohmann::json::array(), LunWithId(id)["mask"]);
        m_fc->fault(std::string("{") + c.fault + R"(, "request": "lun-map", "gate": ")" + c.name + "\"}");
        Background mask("--json mask-lun " + id + " " + digits, m_root / (std::string("mask-") + c.name),
                        Background::Errors::apart);
        ASSERT_TRUE(WaitUntil([&] { return HeldAt("lun-map"); }, 60s)) << mask.Err();
        const nlohmann::json held = LunWithId(id);
        EXPECT_EQ(nlohmann::json::array(), held["mask"]) << held;
        EXPECT_TRUE(mask.Running());
        OpenGate(c.name);
        if (c.status == 0) {
            // The host's rescan after the maps: the listing shows them meanwhile.
            EXPECT_TRUE(WaitUntil([&] { return !RescanRecords(mask.Err()).empty() || !mask.Running(); }, 60s));
            if (mask.Running()) {
                EXPECT_EQ(masked, LunWithId(id)["mask"]);
            }
        }
        EXPECT_EQ(c.status, mask.Wait()) << mask.Err();
        EXPECT_EQ(c.after, LunWithId(id)["mask"]);
        m_fc->control("POST", "/sim/faults/clear");
        m_fc->control("POST", "/sim/log/clear");
    }
}

// From the moment this host's own deletion takes anything of the LUN (the
// record, then the offline of a mapped LUN or the move aside) until it ends,
// this host lists the LUN as being deleted by this host; before that (its
// volume still being read) the LUN is listed as it is.
TEST_F(VdsPictureTest, ThisHostsDeletionListsItsLunBeingDeletedByThisHost) {
    StartFibreChannel();
    if (HasFatalFailure()) return;
    const std::string kDeleting = "being deleted by this host";
    const struct {
        const char* name;
        std::string mask;
        const char* taken;  // the request held once the deletion took the LUN
    } cases[] = {
        {"unmapped", "", "volume-offline"},
        {"mapped", std::string(" --mask ") + e2e::SimulatedHost::kFcInitiator, "lun-offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = CreatedId(c.mask);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ("online", LunWithId(id)["status"]);
        m_fc->fault(R"({"kind": "delay", "request": "volume-list-info", "gate": "before"})");
        m_fc->fault(std::string(R"({"kind": "delay", "request": ")") + c.taken + R"(", "gate": "taken"})");
        Background deletion("--json delete-lun " + id, m_root / (std::string("delete-") + c.name),
                            Background::Errors::apart);
        ASSERT_TRUE(WaitUntil([&] { return HeldAt("volume-list-info") || HeldAt(c.taken); }, 60s))
            << deletion.Err();
        if (!HeldAt(c.taken)) {
            EXPECT_EQ("online", LunWithId(id)["status"]);
            OpenGate("before");
            ASSERT_TRUE(WaitUntil([&] { return HeldAt(c.taken); }, 60s)) << deletion.Err();
        }
        EXPECT_EQ(kDeleting, LunWithId(id)["status"]);
        const Outcome table = Vdsctl("luns " + id);
        EXPECT_NE(std::string::npos, table.out.find(kDeleting)) << table.out;
        EXPECT_TRUE(deletion.Running());
        OpenGate("taken");
        OpenGate("before");
        ASSERT_EQ(0, deletion.Wait()) << deletion.Err();
        EXPECT_TRUE(LunWithId(id).is_null());
        m_fc->control("POST", "/sim/faults/clear");
        m_fc->control("POST", "/sim/log/clear");
    }
}

// Filters name what matched nothing; rows come sorted by subsystem, then name.
TEST_F(VdsPictureTest, FiltersThatMatchNothingFailNamingItAndRowsAreSorted) {
    StartFibreChannel();
    if (HasFatalFailure()) return;
    struct Case {
        const char* arguments;
        int status;
        const char* named;
    };
    const Case cases[] = {
        {"--subsystem nosuch luns", 1, "nosuch"},
        {"--subsystem nosuch plexes", 1, "nosuch"},
        {"luns nosuch-lun", 1, "nosuch-lun"},
        {"targets nosuch-target", 1, "nosuch-target"},
        {"luns one two", 2, "two"},
    };
    for (const Case& c : cases) {
        const Outcome run = Vdsctl(c.arguments);
        EXPECT_EQ(c.status, run.status) << c.arguments;
        EXPECT_NE(std::string::npos, run.err.find(c.named)) << c.arguments << ": " << run.err;
    }

    const auto luns = Luns();
    ASSERT_GE(luns.size(), 2u);
    for (size_t i = 1; i < luns.size(); ++i)
        EXPECT_LE(luns[i - 1]["name"].get<std::string>(), luns[i]["name"].get<std::string>());
    const std::string first = luns.front()["name"];
    const Outcome one = Vdsctl("--json luns " + first);
    ASSERT_EQ(0, one.status) << one.err;
    ASSERT_EQ(1u, one.Json().size());
    EXPECT_EQ(first, one.Json()[0]["name"]);
    // Plexes tell their subsystem and their type by name.
    const Outcome plexes = Vdsctl("--json plexes");
    ASSERT_EQ(0, plexes.status);
    ASSERT_FALSE(plexes.Json().empty()) << plexes.out;
    for (const auto& plex : plexes.Json()) {
        EXPECT_TRUE(plex["type"].is_string()) << plex;
        EXPECT_FALSE(plex["subsystem"].get<std::string>().empty()) << plex;
    }
}

// A change the appliance refused, or whose connection dropped before the
// appliance took it, leaves the listing as the appliance has it.
TEST_F(VdsPictureTest, AFailedAliasLeavesTheAliasTheApplianceHas) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    const auto alias = [&] {
        const auto targets = Vdsctl("--json --provider iscsi targets").Json();
        return targets.size() == 1 ? targets[0]["alias"].get<std::string>() : "(" + targets.dump() + ")";
    };
    const std::string before = alias();
    ASSERT_NE('(', before.front()) << before;
    const char* faults[] = {
        R"({"kind": "errno", "request": "iscsi-target-alias-set-alias", "errno": 13115, "reason": "alias refused"})",
        R"({"kind": "drop", "request": "iscsi-target-alias-set-alias", "count": -1})",
    };
    for (const char* fault : faults) {
        iscsi.fault(fault);
        const Outcome refused = Vdsctl("--provider iscsi set-alias refused-alias");
        iscsi.control("POST", "/sim/faults/clear");
        EXPECT_EQ(1, refused.status) << fault << ": " << refused.out;
        EXPECT_EQ(before, alias()) << fault;
    }
}
