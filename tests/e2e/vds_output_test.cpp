// What a script parses and what an administrator reads of vdsctl: every
// listing's JSON holds fields of one meaning and one type each, and a command
// prints the notifications of what it changed, not other clients' changes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Background;
using vdsctl_e2e::CreatedLun;
using vdsctl_e2e::Documents;
using vdsctl_e2e::OperationRecords;
using vdsctl_e2e::Outcome;
using nlohmann::json;

class VdsOutputTest : public vdsctl_e2e::VdsctlFixture {
protected:
    // The simulated host, following the appliances: its HBA ports are logged in to them.
    void FollowWithHost(std::initializer_list<const e2e::Appliance*> appliances) {
        std::vector<std::string> addresses;
        for (const e2e::Appliance* a : appliances) addresses.push_back(a->address() + ":" + std::to_string(a->port()));
        m_host = std::make_unique<e2e::SimulatedHost>(addresses, vdsctl_e2e::kIscsiInitiator);
        m_host->Export();
    }
};

// What a field holds, by kind of value.
enum class Kind { Id, IdOrNull, Text, TextOrNull, Count, Flag, Texts };

bool IsKind(const json& value, Kind kind) {
    static const std::regex kId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const auto id = [](const json& v) { return v.is_string() && std::regex_match(v.get<std::string>(), kId); };
    switch (kind) {
    case Kind::Id: return id(value);
    case Kind::IdOrNull: return value.is_null() || id(value);
    case Kind::Text: return value.is_string();
    case Kind::TextOrNull: return value.is_null() || value.is_string();
    case Kind::Count: return value.is_number_unsigned();
    case Kind::Flag: return value.is_boolean();
    case Kind::Texts:
        return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
    }
    return false;
}

// One meaning per field name across every listing: a name holds the same kind
// of value wherever it appears ("lun" a LUN's name, "lun_id" its id).
const std::map<std::string, Kind>& FieldKinds() {
    static const std::map<std::string, Kind> kinds = {
        {"id", Kind::Id},           {"clsid", Kind::Id},          {"lun_id", Kind::IdOrNull},
        {"drive", Kind::Id},        {"name", Kind::Text},         {"type", Kind::Text},
        {"version", Kind::Text},    {"loaded", Kind::Flag},       {"failure", Kind::TextOrNull},
        {"identification", Kind::Text}, {"status", Kind::Text},   {"health", Kind::Text},
        {"provider", Kind::Text},   {"controllers", Kind::Count}, {"max_controllers", Kind::Count},
        {"flags", Kind::Texts},     {"subsystem", Kind::Text},    {"size", Kind::Count},
        {"mask", Kind::Texts},      {"bus", Kind::Count},         {"slot", Kind::Count},
        {"controller", Kind::Text}, {"ports", Kind::Count},       {"owner", Kind::Text},
        {"lun", Kind::TextOrNull},  {"used", Kind::Flag},         {"alias", Kind::Text},
        {"chap", Kind::Flag},       {"tag", Kind::Count},         {"portals", Kind::Texts},
        {"address", Kind::Text},    {"port", Kind::Count},        {"registered", Kind::Flag},
    };
    return kinds;
}

// The fields of each listing's rows.
const std::map<std::string, std::set<std::string>>& ListingFields() {
    static const std::map<std::string, std::set<std::string>> fields = {
        {"providers", {"name", "id", "clsid", "version", "type", "loaded", "failure"}},
        {"subsystems",
         {"provider", "id", "name", "identification", "status", "health", "controllers", "max_controllers", "flags"}},
        {"controllers", {"id", "name", "identification", "status", "ports", "subsystem"}},
        {"ports", {"id", "name", "identification", "status", "controller", "subsystem"}},
        {"drives", {"id", "name", "size", "status", "health", "bus", "slot", "subsystem"}},
        {"luns", {"id", "name", "size", "status", "type", "mask", "identification", "subsystem"}},
        {"plexes", {"id", "lun", "lun_id", "size", "status", "type", "subsystem"}},
        {"extents", {"owner", "drive", "lun", "lun_id", "size", "used", "subsystem"}},
        {"targets", {"id", "name", "alias", "chap", "subsystem"}},
        {"portal-groups", {"id", "tag", "portals", "subsystem"}},
        {"portals", {"id", "address", "port", "status", "subsystem"}},
    };
    return fields;
}

// The rows' fields against the listing's, each value against its name's kind.
void ExpectSchema(const std::string& listing, const json& rows) {
    ASSERT_TRUE(rows.is_array()) << listing << ": " << rows.dump();
    EXPECT_FALSE(rows.empty()) << listing << ": the fixture gives every listing a row";
    const std::set<std::string>& expected = ListingFields().at(listing);
    for (const json& row : rows) {
        std::set<std::string> names;
        for (const auto& [name, value] : row.items()) {
            names.insert(name);
            const auto kind = FieldKinds().find(name);
            ASSERT_NE(FieldKinds().end(), kind) << listing << ": a field of no known meaning: " << name;
            EXPECT_TRUE(IsKind(value, kind->second)) << listing << "." << name << " = " << value.dump();
        }
        EXPECT_EQ(expected, names) << listing << ": " << row.dump();
    }
}

}  // namespace

// Every listing, over a Fibre Channel and an iSCSI subsystem with a LUN each.
// Counts are counts (a subsystem's controllers are its rows of `controllers`;
// the most it may have is named so), flags and lists are lists, yes/no is a
// boolean, free space belongs to no LUN, and --version speaks JSON too.
TEST_F(VdsOutputTest, EveryListingsJsonNamesEachFieldForWhatItHolds) {
    e2e::Appliance fc;
    e2e::Appliance iscsi;
    MakeDistinct(iscsi, "zarvo-i", "3003520");
    FollowWithHost({&fc, &iscsi});
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    ASSERT_EQ(0, Vdsctl("--provider iscsi create-portal-group").status);

    std::map<std::string, json> listed;
    for (const auto& [listing, fields] : ListingFields()) {
        const Outcome out = Vdsctl("--json " + listing);
        ASSERT_EQ(0, out.status) << listing << ": " << out.err;
        listed[listing] = out.Json();
        ExpectSchema(listing, listed[listing]);
    }

    for (const json& s : listed["subsystems"]) {
        const auto rows = listed["controllers"];
        const size_t count = std::count_if(rows.begin(), rows.end(), [&](const json& c) { return c["subsystem"] == s["name"]; });
        EXPECT_EQ(count, s["controllers"].get<size_t>()) << s.dump();
        EXPECT_GE(s["max_controllers"].get<size_t>(), count) << s.dump();
        EXPECT_TRUE(std::find(s["flags"].begin(), s["flags"].end(), "lun-masking-capable") != s["flags"].end())
            << s.dump();
    }
    for (const json& p : listed["providers"]) EXPECT_EQ(p["loaded"].get<bool>(), p["failure"].is_null()) << p.dump();
    std::map<std::string, std::string> lunNames;  // by id
    for (const json& lun : listed["luns"]) lunNames[lun["id"]] = lun["name"];
    for (const json& e : listed["extents"]) {
        EXPECT_EQ(e["lun"].is_null(), e["lun_id"].is_null()) << e.dump();  // free space: neither
        if (!e["lun_id"].is_null()) {
            EXPECT_EQ(lunNames[e["lun_id"]], e["lun"]) << e.dump();
        }
    }
    for (const json& plex : listed["plexes"]) EXPECT_EQ(lunNames[plex["lun_id"]], plex["lun"]) << plex.dump();

    const Outcome version = Vdsctl("--json --version");
    ASSERT_EQ(0, version.status) << version.err;
    const json versions = version.Json();
    ASSERT_TRUE(versions.is_array() && !versions.empty()) << version.out;
    for (const json& v : versions) {
        EXPECT_EQ((std::set<std::string>{"name", "version", "registered"}), [&] {
            std::set<std::string> names;
            for (const auto& [name, value] : v.items()) names.insert(name);
            return names;
        }()) << v.dump();
        EXPECT_TRUE(v["registered"].is_boolean()) << v.dump();
    }
    // The table keeps its form.
    const Outcome table = Vdsctl("--provider iscsi portal-groups");
    EXPECT_EQ(std::string::npos, table.out.find('[')) << table.out;
}

// Two clients create a LUN on one subsystem at once: each prints its own LUN's
// arrival only, while a watch shows both.
TEST_F(VdsOutputTest, ACommandPrintsTheNotificationsOfWhatItChangedAndWatchEveryClients) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));
    Background first("--json --provider iscsi create-lun --size 32M", m_root / "first", Background::Errors::apart);
    Background second("--json --provider iscsi create-lun --size 32M", m_root / "second", Background::Errors::apart);
    ASSERT_EQ(0, first.Wait()) << first.Err();
    ASSERT_EQ(0, second.Wait()) << second.Err();

    std::set<std::string> made;
    for (const Background* command : {&first, &second}) {
        const auto documents = Documents(command->Output());
        ASSERT_FALSE(documents.empty()) << command->Output();
        ASSERT_TRUE(documents[0].is_array() && documents[0].size() == 1) << command->Output();
        const std::string id = documents[0][0]["id"];
        made.insert(id);
        std::vector<std::string> arrived;
        for (const json& d : documents)
            if (d.is_object() && d.value("object", "") == "lun" && d.value("event", "") == "arrive")
                arrived.push_back(d["id"]);
        EXPECT_EQ(std::vector<std::string>{id}, arrived) << command->Output();
    }
    ASSERT_EQ(2u, made.size());
    EXPECT_TRUE(vdsctl_e2e::WaitUntil(
        [&] {
            std::set<std::string> seen;
            for (const json& d : Documents(watch.Output()))
                if (d.is_object() && d.value("object", "") == "lun" && d.value("event", "") == "arrive")
                    seen.insert(d["id"].get<std::string>());
            return std::includes(seen.begin(), seen.end(), made.begin(), made.end());
        },
        30s))
        << watch.Output();
}

// Watch says how each operation ended, finished or failed with its reason,
// names it by its number (two creates on one subsystem are two) and its LUN
// by name and id, in text and in JSON alike; operations that fail at once,
// and refused ones, are among them.
TEST_F(VdsOutputTest, WatchShowsHowEachOperationEndedByItsNumberAndItsLunsNameAndId) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    Background text("watch 120", m_root / "watch-text", Background::Errors::merged);
    Background records("--json watch 120", m_root / "watch-json", Background::Errors::apart);
    ASSERT_TRUE(text.WaitFor("watching")) << text.Output();
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return records.Err().find("watching") != std::string::npos; }, 30s));

    const json first = CreatedLun(Vdsctl("--json --provider iscsi create-lun --size 32M"));
    const json second = CreatedLun(Vdsctl("--json --provider iscsi create-lun --size 32M"));
    ASSERT_FALSE(first.is_null() || second.is_null());
    const std::string id = first["id"], name = first["name"], subsystem = first["subsystem"];
    iscsi.fault(R"({"kind": "errno", "request": "lun-resize", "errno": 9017, "reason": "No such LUN exists."})");
    const Outcome extended = Vdsctl("extend-lun " + id + " --size 16M");
    EXPECT_EQ(1, extended.status) << extended.err;
    const Outcome refused = Vdsctl("rename-lun " + id + " " + second["name"].get<std::string>());
    EXPECT_EQ(1, refused.status) << refused.err;

    const auto ended = [&](const std::string& operation) {
        json last;
        for (const json& r : OperationRecords(records.Output(), operation))
            if (r.value("finished", false)) last = r;
        return last;
    };
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return !ended("extend-lun").is_null() && !ended("rename-lun").is_null(); },
                                      30s))
        << records.Output();
    for (const char* operation : {"extend-lun", "rename-lun"}) {
        const json end = ended(operation);
        EXPECT_EQ(name, end["lun"]) << end;
        EXPECT_EQ(id, end["lun_id"]) << end;
        EXPECT_EQ(subsystem, end["subsystem"]) << end;
        EXPECT_TRUE(end["failure"].is_string()) << end;
    }
    EXPECT_NE(std::string::npos, ended("extend-lun").value("failure", "").find("No such LUN exists.")) << records.Output();
    EXPECT_NE(std::string::npos, ended("rename-lun").value("failure", "").find("answers to")) << records.Output();
    std::set<uint64_t> creates;
    for (const json& r : OperationRecords(records.Output(), "create-lun")) {
        creates.insert(r["operation_number"].get<uint64_t>());
        if (r.value("finished", false)) {
            EXPECT_TRUE(r["failure"].is_null() && r["progress"] == 100) << r;
        }
    }
    EXPECT_EQ(2u, creates.size()) << records.Output();

    // The text says the same: the failed one failed, and nothing of it finished.
    const std::string number = std::to_string(ended("extend-lun")["operation_number"].get<uint64_t>());
    const std::string lead = "progress: extend-lun #" + number + " LUN " + name + " (" + id + ") of subsystem " + subsystem;
    ASSERT_TRUE(text.WaitFor(lead + " failed: ")) << text.Output();
    EXPECT_NE(std::string::npos, text.Output().find("No such LUN exists.", text.Output().find(lead + " failed: ")))
        << text.Output();
    EXPECT_EQ(std::string::npos, text.Output().find(lead + " 100% finished")) << text.Output();
}

// A command queued behind another client's operation on its subsystem says
// what it waits for, into a file and with --json (and watch shows the same),
// and prints the notifications of its own change only, none of the other's
// on the same LUN.
TEST_F(VdsOutputTest, ACommandQueuedBehindAnotherSaysWhatItWaitsForAndPrintsOnlyItsOwnNotifications) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));
    const json lun = CreatedLun(Vdsctl("--json --provider iscsi create-lun --size 32M"));
    ASSERT_FALSE(lun.is_null());
    const std::string id = lun["id"], name = lun["name"], subsystem = lun["subsystem"];
    const std::string waiting = "waiting for mask-lun of " + name + " on " + subsystem;

    // A mask holds the subsystem for as long as its mapping takes; a rename
    // queued behind it says so, then is done.
    const auto masking = [&](const std::string& tag, const std::string& initiator, const std::string& request) {
        iscsi.fault(R"({"kind": "delay", "request": ")" + request + R"(", "delay": 5})");
        auto mask = std::make_unique<Background>("mask-lun " + id + " " + initiator,
                                                 m_root / ("mask" + tag), Background::Errors::merged);
        const size_t before = OperationRecords(watch.Output(), "mask-lun").size();
        EXPECT_TRUE(vdsctl_e2e::WaitUntil(
            [&] { return OperationRecords(watch.Output(), "mask-lun").size() > before; }, 30s))
            << watch.Output();
        return mask;
    };
    auto mask = masking("1", vdsctl_e2e::kIscsiInitiator, "lun-map");
    Background rename("rename-lun " + id + " queued-name", m_root / "rename", Background::Errors::merged);
    EXPECT_EQ(0, rename.Wait()) << rename.Output();
    EXPECT_EQ(0, mask->Wait()) << mask->Output();
    EXPECT_NE(std::string::npos, rename.Output().find("progress: 0% " + waiting + "\nprogress: 100%\n")) << rename.Output();
    EXPECT_TRUE(rename.Output().ends_with("rename-lun: done\n")) << rename.Output();
    // It ran after waiting, and still prints what it changed.
    EXPECT_NE(std::string::npos, rename.Output().find("notification: lun modify " + id + "\n")) << rename.Output();
    bool watched = false;
    for (const json& r : OperationRecords(watch.Output(), "rename-lun")) watched = watched || r.value("stage", "") == waiting;
    EXPECT_TRUE(watched) << watch.Output();  // the stage the command showed

    // A deletion queued behind the next mask says the same with --json, and
    // prints its LUN's departure only, not the mask's change of it.
    // (an unmask: a LUN mapped to another host's initiator is not deleted)
    mask = masking("2", "''", "lun-unmap");
    Background deletion("--json delete-lun " + id, m_root / "delete", Background::Errors::apart);
    EXPECT_EQ(0, mask->Wait()) << mask->Output();
    ASSERT_EQ(0, deletion.Wait()) << deletion.Err();
    const std::string renamedWaiting = "waiting for mask-lun of queued-name on " + subsystem;
    bool said = false;
    for (const json& d : Documents(deletion.Err())) said = said || (d.is_object() && d.value("stage", "") == renamedWaiting);
    EXPECT_TRUE(said) << deletion.Err();
    std::vector<std::string> own;
    for (const json& d : Documents(deletion.Output()))
        if (d.is_object() && d.contains("event")) own.push_back(d["object"].get<std::string>() + " " + d["event"].get<std::string>());
    EXPECT_EQ(std::vector<std::string>{"lun depart"}, own) << deletion.Output();
}

// A refresh of a slow appliance says which subsystem it reads as it goes; a
// command queued behind it says it waits for that refresh and prints its own
// change when it runs; the refresh prints what its reading found changed, not
// the queued command's change; watch shows the refresh's operation. The
// service (started by watch) holds the refresh, once its reading has let the
// subsystem go, until the queued change has been notified: that change is
// never the refresh's, however late the refreshing thread looks.
TEST_F(VdsOutputTest, ARefreshSaysWhatItReadsAndACommandQueuedBehindItSaysWhatItWaitsFor) {
    e2e::Appliance iscsi({"--standalone", "--name", "zarvo-i", "--serial", "3003520", "--system-id", "0118045801"});
    Store(iscsi.address(), 3);
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart,
                     "SANPROV_TEST_HOLD_READING_TOLD_MS=60000");
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 60s));
    RequireSubsystems();
    if (IsSkipped()) return;

    iscsi.fault(R"({"kind": "delay", "request": "lun-list-info", "delay": 4})");
    Background refresh("refresh", m_root / "refresh", Background::Errors::merged);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return !OperationRecords(watch.Output(), "refresh").empty(); }, 30s))
        << watch.Output();
    Background alias("--provider iscsi set-alias behind-refresh", m_root / "alias", Background::Errors::merged);
    EXPECT_EQ(0, refresh.Wait()) << refresh.Output();
    EXPECT_EQ(0, alias.Wait()) << alias.Output();

    EXPECT_NE(std::string::npos, refresh.Output().find("progress: 0% reading zarvo-i (1 of 1)\n")) << refresh.Output();
    EXPECT_TRUE(refresh.Output().ends_with("progress: 100%\nrefresh: done\n")) << refresh.Output();
    EXPECT_EQ(std::string::npos, refresh.Output().find("target modify")) << refresh.Output();
    EXPECT_NE(std::string::npos, alias.Output().find("progress: 0% waiting for refresh of zarvo-i\n")) << alias.Output();
    EXPECT_NE(std::string::npos, alias.Output().find("notification: target modify ")) << alias.Output();
    EXPECT_TRUE(alias.Output().ends_with("set-alias: done\n")) << alias.Output();

    ASSERT_TRUE(vdsctl_e2e::WaitUntil(
        [&] {
            const auto records = OperationRecords(watch.Output(), "refresh");
            return !records.empty() && records.back().value("finished", false);
        },
        30s))
        << watch.Output();
    EXPECT_EQ("zarvo-i", OperationRecords(watch.Output(), "refresh").front()["subsystem"]) << watch.Output();
}

// A failure is a command's last word: its progress, into a file, does not
// end at 100% just before it.
TEST_F(VdsOutputTest, AFailedOperationsProgressDoesNotEndAt100PercentBeforeTheFailure) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    iscsi.fault(R"({"kind": "errno", "request": "lun-create-by-size", "errno": 13002, "reason": "volume is full", )"
                R"("delay": 3})");
    Background create("--provider iscsi create-lun --size 32M", m_root / "create", Background::Errors::merged);
    EXPECT_EQ(1, create.Wait()) << create.Output();
    EXPECT_TRUE(create.Output().starts_with("progress: ")) << create.Output();
    EXPECT_EQ(std::string::npos, create.Output().find("progress: 100%")) << create.Output();
    EXPECT_NE(std::string::npos, create.Output().find("vdsctl: create-lun failed: ")) << create.Output();
}

// A creation's records on watch name the LUN it made once it is made, and a
// notification never comes before the start record of its operation.
TEST_F(VdsOutputTest, WatchNamesACreatedLunAndShowsEachOperationsStartBeforeItsNotifications) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));
    const json lun = CreatedLun(Vdsctl("--json --provider iscsi create-lun --size 32M"));
    ASSERT_FALSE(lun.is_null());
    ASSERT_EQ(0, Vdsctl("rename-lun " + lun["id"].get<std::string>() + " watched-name").status);

    ASSERT_TRUE(vdsctl_e2e::WaitUntil(
        [&] {
            const auto renames = OperationRecords(watch.Output(), "rename-lun");
            return !renames.empty() && renames.back().value("finished", false);
        },
        30s))
        << watch.Output();
    const json created = OperationRecords(watch.Output(), "create-lun").back();
    EXPECT_TRUE(created.value("finished", false)) << created;
    EXPECT_EQ(lun["name"], created["lun"]) << created;
    EXPECT_EQ(lun["id"], created["lun_id"]) << created;
    // The arrival follows the creation's start; a change after the creation
    // ended follows the rename's start.
    bool createStarted = false, createEnded = false, renameStarted = false;
    for (const json& d : Documents(watch.Output())) {
        if (!d.is_object()) continue;
        const std::string operation = d.value("operation", "");
        createStarted = createStarted || operation == "create-lun";
        createEnded = createEnded || (operation == "create-lun" && d.value("finished", false));
        renameStarted = renameStarted || operation == "rename-lun";
        if (d.value("object", "") != "lun" || d.value("id", "") != lun["id"]) continue;
        EXPECT_TRUE(createStarted) << d << " before the creation's start:\n" << watch.Output();
        EXPECT_TRUE(!createEnded || renameStarted) << d << " before the rename's start:\n" << watch.Output();
    }
}

// Unregistering lets the providers go: their subsystems depart (watch says
// so), a command says that no provider is registered rather than list
// nothing, and registering again brings the subsystems back, arriving.
TEST_F(VdsOutputTest, UnregisteredProvidersAreSaidAndTheirSubsystemsDepartAndArriveAgain) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto subsystems = [&] { return Vdsctl("--json --provider iscsi subsystems").Json(); };
    ASSERT_EQ(1u, subsystems().size());
    const std::string before = subsystems()[0]["id"];
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));

    ASSERT_EQ(0, Vdsctl("unregister").status);
    const Outcome none = Vdsctl("subsystems");
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.err.find("no provider is registered ('vdsctl register' registers them)"))
        << none.err;
    ASSERT_EQ(0, Vdsctl("register").status);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return subsystems().size() == 1; }, 60s));
    const std::string after = subsystems()[0]["id"];

    const auto announced = [&](const std::string& event, const std::string& id) {
        for (const json& d : Documents(watch.Output()))
            if (d.is_object() && d.value("object", "") == "subsystem" && d.value("event", "") == event &&
                d.value("id", "") == id)
                return true;
        return false;
    };
    EXPECT_TRUE(vdsctl_e2e::WaitUntil([&] { return announced("depart", before) && announced("arrive", after); }, 30s))
        << watch.Output();
}

// A failure's text as a reader needs it: lines that end in a line feed alone
// (the message table's texts end in Windows line ends), a name as the text it
// is, and a query of a disk the host lacks that says so.
TEST_F(VdsOutputTest, FailuresNameTheirCauseInPlainLines) {
    e2e::Appliance fc;
    FollowWithHost({&fc});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;

    fc.fault(R"({"kind": "errno", "request": "file-write-file", "errno": 13002, "reason": "volume is full"})");
    const Outcome renamed = Vdsctl("--provider fc rename-subsystem zarvo-renamed");
    EXPECT_EQ(1, renamed.status) << renamed.err;
    EXPECT_NE(std::string::npos, renamed.err.find("write data 'zarvo-renamed' to file")) << renamed.err;
    EXPECT_NE(std::string::npos, renamed.err.find("volume is full")) << renamed.err;
    EXPECT_EQ(std::string::npos, renamed.err.find('\r')) << renamed.err;

    const Outcome missing = Vdsctl("query-lun /dev/sdz");
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("/dev/sdz: no such disk on this host")) << missing.err;
    EXPECT_EQ(std::string::npos, missing.err.find("is not a LUN")) << missing.err;
}

// set-chap without INITIATOR needs the host's own name: with no file to read
// it from, the user is told where it was looked for and what to do, and the
// appliance is asked nothing.
TEST_F(VdsOutputTest, SetChapWithoutTheHostsInitiatorNameSaysWhereItLookedAndWhatToDo) {
    e2e::Appliance iscsi;
    const fs::path absent = m_root / "no-initiatorname.iscsi";
    ::setenv("SANPROV_ISCSI_INITIATOR_NAME_FILE", absent.c_str(), 1);  // read by the service
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    const Outcome chap = Vdsctl("--provider iscsi set-chap", "chap-secret-12\n");
    EXPECT_EQ(1, chap.status) << chap.err;
    EXPECT_NE(std::string::npos, chap.err.find("initiator name could not be read from " + absent.string() +
                                               " (No such file or directory); give INITIATOR, or set "
                                               "SANPROV_ISCSI_INITIATOR_NAME_FILE"))
        << chap.err;
    const std::string log = iscsi.control("GET", "/sim/log").body;
    EXPECT_EQ(std::string::npos, log.find("iscsi-initiator-add-auth")) << log;
}

namespace {

// The README's vdsctl examples, in order: the lines of its sh blocks that run vdsctl.
std::vector<std::string> ReadmeVdsctlLines() {
    std::ifstream in(README_FILE);
    std::vector<std::string> lines;
    bool inShell = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            inShell = line == "```sh";
            continue;
        }
        if (inShell && !line.starts_with("#") && line.find("tools/vdsctl/vdsctl") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// The set-up lines of the README's section on the simulated appliance and
// host, as a newcomer pastes them: the blocks that start something in the
// background or export the environment, continued lines joined.
std::vector<std::string> ReadmeSetupLines() {
    std::ifstream in(README_FILE);
    std::vector<std::string> lines, block;
    bool inSection = false, inShell = false, setup = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("### ")) inSection = line == "### The simulated appliance and host";
        if (!inSection) continue;
        if (line.starts_with("```")) {
            if (inShell && setup) lines.insert(lines.end(), block.begin(), block.end());
            inShell = line == "```sh";
            block.clear();
            setup = false;
            continue;
        }
        if (!inShell || line.empty() || line.starts_with("#")) continue;
        if (!block.empty() && block.back().ends_with("\\"))
            block.back() = block.back().substr(0, block.back().size() - 1) + line;
        else
            block.push_back(line);
        setup = setup || line.ends_with("&") || line.starts_with("export ");
    }
    return lines;
}

// Whether something takes connections on address:80.
bool Listening(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

// The README's set-up run by a shell of its own from the top of the tree,
// its temporary files in a fresh directory. Only the appliances' addresses
// are this test's (a run beside another would find them taken); the shell
// and what it started go with the object.
class ReadmeSetup {
public:
    explicit ReadmeSetup(const fs::path& temporary) : m_temporary(temporary) {
        fs::create_directories(temporary);
        const int pid = ::getpid();
        const std::string tail = "." + std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
        // Second octets no other test program or benchmark takes.
        m_addresses = {{"127.0.0.2", "127.42" + tail}, {"127.0.0.3", "127.41" + tail}, {"127.0.0.4", "127.40" + tail}};
        std::string script = "cd " + fs::path(README_FILE).parent_path().string() + " || exit 1\n";
        for (std::string line : ReadmeSetupLines()) {
            for (const auto& [written, ours] : m_addresses)
                line = std::regex_replace(line, std::regex(std::regex_replace(written, std::regex("\\."), "\\.") + "\\b"),
                                          ours);
            m_lines.push_back(line);
            script += line + "\n";
        }
        script += "env >" + (temporary / "env").string() + "\nwait\n";
        m_output = temporary / "setup.out";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::setenv("TMPDIR", temporary.c_str(), 1);
            const int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid > 0) ::setpgid(m_pid, m_pid);
    }
    ~ReadmeSetup() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        // The shell's children end in their own time: give them theirs.
        for (int i = 0; i < 100 && ::kill(-m_pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(-m_pid, SIGKILL);
    }
    ReadmeSetup(const ReadmeSetup&) = delete;
    ReadmeSetup& operator=(const ReadmeSetup&) = delete;

    const std::vector<std::string>& Lines() const { return m_lines; }
    std::string Address(const std::string& written) const { return m_addresses.at(written); }
    std::string Output() const { return vdsctl_e2e::ReadFile(m_output); }
    // Once the appliances answer and the host's first scan is done: the
    // variables the set-up exported (empty when it never got so far).
    std::map<std::string, std::string> Ready() const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        const auto ready = [&] {
            return fs::exists(m_temporary / "env") && Output().find("host-sim: sysfs root") != std::string::npos &&
                   Listening(Address("127.0.0.2")) && Listening(Address("127.0.0.4"));
        };
        while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        std::map<std::string, std::string> variables;
        if (!ready()) return variables;
        // Those its export lines name, as the shell left them.
        std::set<std::string> exported;
        for (const std::string& line : m_lines) {
            if (!line.starts_with("export ")) continue;
            std::istringstream words(line.substr(7));
            for (std::string word; words >> word;)
                if (word.find('=') != std::string::npos) exported.insert(word.substr(0, word.find('=')));
        }
        std::ifstream in(m_temporary / "env");
        for (std::string line; std::getline(in, line);)
            if (const size_t equals = line.find('='); equals != std::string::npos && exported.count(line.substr(0, equals)))
                variables[line.substr(0, equals)] = line.substr(equals + 1);
        return variables;
    }

private:
    fs::path m_temporary;
    fs::path m_output;
    std::map<std::string, std::string> m_addresses;
    std::vector<std::string> m_lines;
    pid_t m_pid = -1;
};

// The service and vdsctl see the README's environment only: what the
// fixture set of the stand-ins goes (the state root stays: a test keeps the
// machine's own).
void UseReadmeEnvironment(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> ours;
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).starts_with("SANPROV_")) ours.emplace_back(*entry, std::strchr(*entry, '=') - *entry);
    for (const std::string& name : ours)
        if (name != "SANPROV_ROOT") ::unsetenv(name.c_str());
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
}

class ReadmeExamples : public VdsOutputTest {
protected:
    void TearDown() override {
        for (const auto& [name, value] : m_readme) ::unsetenv(name.c_str());
        VdsOutputTest::TearDown();
    }
    std::map<std::string, std::string> m_readme;
};

}  // namespace

// The set-up the README describes, run from its own lines in a fresh
// temporary directory: a Fibre Channel appliance with its cluster partner, a
// standalone one made subsystem zarvo-i and added as iSCSI, the simulated
// host following them with its MPIO, the environment exported; nothing of
// the test's own reaches the service or vdsctl but the state root, so an
// example fails here where it fails a newcomer.
TEST_F(ReadmeExamples, RunAsWrittenAgainstTheSetupTheyDescribe) {
    if (::geteuid() != 0) GTEST_SKIP() << "the README's appliances listen on port 80";
    const ReadmeSetup setup(m_root / "readme-tmp");
    ASSERT_GE(setup.Lines().size(), 4u) << "the README's set-up lines were not found";
    m_readme = setup.Ready();
    // Without these the service would rescan this machine's own buses.
    for (const char* needed : {"SANPROV_SYSFS_ROOT", "SANPROV_ISCSI_INITIATOR_NAME_FILE", "SANPROV_LIB_HBAAPI"}) {
        ASSERT_TRUE(m_readme.count(needed)) << "the README's set-up leaves out " << needed << ":\n" << setup.Output();
        ASSERT_TRUE(fs::exists(m_readme[needed])) << "the README's set-up does not make " << needed << "="
                                                   << m_readme[needed] << ":\n" << setup.Output();
    }
    UseReadmeEnvironment(m_readme);
    Store(setup.Address("127.0.0.2"), 2);
    Store(setup.Address("127.0.0.4"), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    const std::vector<std::string> examples = ReadmeVdsctlLines();
    ASSERT_GE(examples.size(), 10u) << "the README's vdsctl examples were not found";
    const std::string program = "tools/vdsctl/vdsctl";
    for (std::string line : examples) {
        const std::string shown = line;
        for (size_t at = line.find(program); at != std::string::npos; at = line.find(program, at + std::strlen(VDSCTL)))
            line.replace(at, program.size(), VDSCTL);
        const fs::path out = m_root / "example.out", err = m_root / "example.err";
        const int status = std::system(("cd " + m_root.string() + " && { " + line + "\n} >" + out.string() + " 2>" +
                                        err.string() + " </dev/null")
                                           .c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << shown << "\n" << vdsctl_e2e::ReadFile(out) << vdsctl_e2e::ReadFile(err);
    }
}

// A deletion that waits on the appliance's volume-offline says so while it
// waits, not a step it is past (the host's rescan before it).
TEST_F(VdsOutputTest, ADeletionWaitingOnTheAppliancesVolumeOfflineSaysSo) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const json lun = CreatedLun(Vdsctl("--json --provider iscsi create-lun --size 32M"));
    ASSERT_FALSE(lun.is_null());
    iscsi.fault(R"({"kind": "delay", "request": "volume-offline", "delay": 3})");
    Background deletion("--json delete-lun " + lun["id"].get<std::string>(), m_root / "delete",
                        Background::Errors::apart);
    ASSERT_EQ(0, deletion.Wait()) << deletion.Err();
    std::vector<std::string> stages;
    for (const json& d : Documents(deletion.Err()))
        if (d.is_object() && d.contains("stage")) stages.push_back(d["stage"].get<std::string>());
    EXPECT_NE(stages.end(), std::find(stages.begin(), stages.end(), "waiting for the appliance's volume-offline"))
        << deletion.Err();
}
