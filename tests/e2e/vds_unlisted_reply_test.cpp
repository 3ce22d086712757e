// The appliance says "no such LUN" only by its error number and "no LUNs"
// only by an empty list. A listing reply without its list, or a look at one
// path that lists not that LUN, tells nothing: no LUN leaves the listing for
// it, nothing is moved, and the answer names the appliance. A LUN another
// host renamed under a change is named where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using vdsctl_e2e::Background;
using vdsctl_e2e::Outcome;

namespace {

constexpr const char* kGone = "is no longer on the appliance";
constexpr const char* kOtherHost = "being deleted by another host";

// Passed, but no list at all; and an empty list where one path was asked for.
constexpr const char* kNoList = "<korvex version='1.1'><results status='passed'/></korvex>";
constexpr const char* kEmptyList = "<korvex version='1.1'><results status='passed'><luns/></results></korvex>";

class UnlistedReplyCli : public vdsctl_e2e::ServiceTest {
protected:
    UnlistedReplyCli()
        : ServiceTest({.rootPrefix = "vdsctl-unlisted", .initiator = "iqn.1994-05.com.example:unlisted", .stopLimit = 60s}) {}

    static json State(const e2e::Appliance& appliance) { return json::parse(appliance.control("GET", "/sim/state").body); }
    // Paths of the appliance's LUNs that begin with `prefix`.
    static std::vector<std::string> PathsFrom(const e2e::Appliance& appliance, const std::string& prefix) {
        std::vector<std::string> paths;
        const json state = State(appliance);
        for (const auto& lun : state["luns"])
            if (lun.value("path", "").starts_with(prefix)) paths.push_back(lun["path"]);
        return paths;
    }
    static bool OnAppliance(const e2e::Appliance& appliance, const std::string& path) {
        const std::vector<std::string> paths = PathsFrom(appliance, path);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
    // `lun-list-info` of `path` (null: the whole listing) answered with `body`.
    static void AnswerLook(const e2e::Appliance& appliance, const json& path, const std::string& body, int skip = 0) {
        const json fault = {{"kind", "body"}, {"request", "lun-list-info"}, {"count", -1}, {"skip", skip},
                            {"where", {{"path", path}}}, {"body", body}};
        appliance.fault(fault.dump());
    }
    static void ClearFaults(const e2e::Appliance& appliance) { appliance.control("POST", "/sim/faults/clear"); }
    std::string IdAt(const std::string& path) { return vdsctl_e2e::IdListedAt(Vdsctl("--json luns").out, path); }
    // A LUN of its own volume: its id and path.
    std::pair<std::string, std::string> MakeLun() {
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M");
        const json made = vdsctl_e2e::CreatedLun(created);
        if (!made.is_object()) {
            ADD_FAILURE() << created.out << created.err;
            return {};
        }
        return {made["id"], made["identification"]};
    }
    // The LUN is deleted once the appliance answers again.
    void DeletedAfterAll(const std::string& id, const e2e::Appliance& appliance, const std::string& path) {
        const Outcome deleted = Vdsctl("delete-lun " + id);
        EXPECT_EQ(0, deleted.status) << deleted.out << deleted.err;
        EXPECT_FALSE(OnAppliance(appliance, path));
    }
};

// A refresh whose LUN listing comes back without its list keeps the last
// listing: no LUN departs, each keeps its id, and the answer names the appliance.
TEST_F(UnlistedReplyCli, ARefreshAnsweredWithoutAListKeepsTheLastListing) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const auto [id, path] = MakeLun();
    ASSERT_FALSE(id.empty());
    AnswerLook(fc, nullptr, kNoList);
    const Outcome refreshed = Vdsctl("refresh");
    const std::string told = refreshed.out + refreshed.err;
    EXPECT_EQ(std::string::npos, told.find("lun depart")) << told;
    EXPECT_EQ(std::string::npos, told.find("refresh: done")) << told;
    EXPECT_NE(std::string::npos, told.find(fc.address())) << told;
    EXPECT_EQ(id, IdAt(path));
    ClearFaults(fc);
    ASSERT_EQ(0, Vdsctl("refresh").status);
    EXPECT_EQ(id, IdAt(path)) << "the LUN keeps its id";
    DeletedAfterAll(id, fc, path);
}

// The first read of each command at the LUN's path answered without the LUN:
// the command fails naming the LUN and the appliance, the LUN stays listed
// under its id and on the appliance, and nothing says it left.
TEST_F(UnlistedReplyCli, AFirstReadAnsweredWithoutTheLunTellsNothing) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const auto [id, path] = MakeLun();
    ASSERT_FALSE(id.empty());
    for (const char* body : {kNoList, kEmptyList}) {
        for (const std::string& command : {"extend-lun " + id + " --size 16M", "rename-lun " + id + " other",
                                          "mask-lun " + id + " ''", "delete-lun " + id}) {
            SCOPED_TRACE(command + " / " + body);
            AnswerLook(fc, path, body);
            const Outcome run = Vdsctl(command);
            ClearFaults(fc);
            EXPECT_NE(0, run.status) << run.out << run.err;
            EXPECT_EQ(std::string::npos, run.err.find(kGone)) << run.err;
            EXPECT_NE(std::string::npos, run.err.find(fc.address())) << run.err;
            EXPECT_NE(std::string::npos, run.err.find(path)) << run.err;
            EXPECT_TRUE(OnAppliance(fc, path));
            EXPECT_EQ(id, IdAt(path));
        }
    }
    DeletedAfterAll(id, fc, path);
}

// A deletion cut at volume-destroy, its volume not brought back online,
// leaves the volume offline and the LUN at its aside name. The retried deletion's look there, after the volume is
// online again, answered without the LUN: nothing is moved, the record stays,
// and the answer says where the LUN may be; the next refresh moves it back.
TEST_F(UnlistedReplyCli, ARetriedDeletionsLookAtTheAsideNameAnsweredWithoutTheLunMovesNothing) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    for (const char* body : {kNoList, kEmptyList}) {
        SCOPED_TRACE(body);
        const auto [id, path] = MakeLun();
        ASSERT_FALSE(id.empty());
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        fc.fault(R"({"kind": "drop", "request": "volume-destroy"})");
        fc.fault(R"({"kind": "errno", "request": "volume-online", "errno": 13001, "reason": "cut", "count": -1})");
        const Outcome cut = Vdsctl("delete-lun " + id);
        ClearFaults(fc);
        ASSERT_EQ(1, cut.status) << cut.out << cut.err;
        const std::vector<std::string> aside = PathsFrom(fc, folder + "_deleting.");
        ASSERT_EQ(1u, aside.size()) << cut.err;
        AnswerLook(fc, aside.front(), body);
        const Outcome retried = Vdsctl("delete-lun " + id);
        ClearFaults(fc);
        EXPECT_EQ(1, retried.status) << retried.out << retried.err;
        EXPECT_NE(std::string::npos, retried.err.find("it is at its path or at '" + aside.front() + "'")) << retried.err;
        EXPECT_EQ(std::string::npos, retried.err.find(kOtherHost)) << retried.err;
        EXPECT_EQ(std::string::npos, retried.err.find(kGone)) << retried.err;
        // A reading after the failure may already have moved it back.
        EXPECT_TRUE(OnAppliance(fc, aside.front()) || OnAppliance(fc, path)) << "not destroyed";
        ASSERT_EQ(0, Vdsctl("refresh").status);
        EXPECT_TRUE(OnAppliance(fc, path)) << "the refresh moves it back";
        const std::string listed = IdAt(path);
        ASSERT_FALSE(listed.empty());
        DeletedAfterAll(listed, fc, path);
    }
}

// A deletion's move aside answered "no such LUN", and its read-back of the
// LUN's own path answered without the LUN: where the LUN is cannot be told,
// so it is not taken as gone.
TEST_F(UnlistedReplyCli, AMovesReadBackAnsweredWithoutTheLunIsNotGone) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const char* refusedMove = R"({"kind": "errno", "request": "lun-move", "errno": 9017, "reason": "No such LUN exists"})";
    // How many looks at its path a deletion makes before its move: the read-back is the next one.
    const auto [probeId, probePath] = MakeLun();
    ASSERT_FALSE(probeId.empty());
    fc.control("POST", "/sim/log/clear");
    fc.fault(refusedMove);
    EXPECT_EQ(1, Vdsctl("delete-lun " + probeId).status);
    ClearFaults(fc);
    int before = 0;
    const json log = json::parse(fc.control("GET", "/sim/log").body);
    for (const auto& entry : log) {
        if (entry.value("request", json()) == json("lun-move")) break;
        if (entry.value("request", json()) == json("lun-list-info") &&
            entry.value("body", "").find("<path>" + probePath + "</path>") != std::string::npos)
            ++before;
    }
    ASSERT_GT(before, 0);
    DeletedAfterAll(probeId, fc, probePath);

    const auto [id, path] = MakeLun();
    ASSERT_FALSE(id.empty());
    fc.fault(refusedMove);
    AnswerLook(fc, path, kNoList, before);
    const Outcome deleted = Vdsctl("delete-lun " + id);
    ClearFaults(fc);
    EXPECT_EQ(1, deleted.status) << deleted.out << deleted.err;
    EXPECT_EQ(std::string::npos, deleted.err.find(kGone)) << deleted.err;
    EXPECT_EQ(std::string::npos, deleted.err.find(kOtherHost)) << deleted.err;
    EXPECT_NE(std::string::npos, deleted.err.find("it is at its path or at '" + path.substr(0, path.rfind('/') + 1) +
                                                  "_deleting."))
        << deleted.err;
    EXPECT_TRUE(OnAppliance(fc, path));
    ASSERT_EQ(0, Vdsctl("refresh").status);
    EXPECT_EQ(id, IdAt(path));
    DeletedAfterAll(id, fc, path);
}

// Another host renames the LUN while this host's rename or extend is on its
// way: the appliance answers that the old path does not exist, and the
// answer names the LUN's new path.
TEST_F(UnlistedReplyCli, AChangeThatMeetsAnotherHostsRenameNamesTheNewPath) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    struct Case {
        std::string command, request;
    };
    int round = 0;
    for (const Case& c : std::vector<Case>{{"extend-lun %s --size 16M", "lun-resize"}, {"rename-lun %s mine", "lun-move"}}) {
        SCOPED_TRACE(c.command);
        const auto [id, path] = MakeLun();
        ASSERT_FALSE(id.empty());
        const std::string renamed = path.substr(0, path.rfind('/') + 1) + "theirs" + std::to_string(++round);
        const std::string gate = "held-" + c.request;
        fc.fault(json({{"kind", "delay"}, {"gate", gate}, {"request", c.request}}).dump());
        std::string command = c.command;
        command.replace(command.find("%s"), 2, id);
        Background run(command, m_root / ("run" + std::to_string(round)), Background::Errors::apart);
        ASSERT_TRUE(vdsctl_e2e::WaitUntil(
            [&] {
                const json log = json::parse(fc.control("GET", "/sim/log").body);
                for (const auto& entry : log)
                    if (entry.value("request", json()) == json(c.request)) return true;
                return false;
            },
            120s));
        json state = State(fc);
        for (auto& lun : state["luns"])
            if (lun.value("path", "") == path) lun["path"] = renamed;
        ASSERT_EQ(200, fc.control("POST", "/sim/state", state.dump()).status);
        fc.control("POST", "/sim/gates/open", json({{"gate", gate}}).dump());
        EXPECT_EQ(1, run.Wait());
        ClearFaults(fc);
        const std::string err = run.Err();
        EXPECT_EQ(std::string::npos, err.find(kGone)) << err;
        EXPECT_NE(std::string::npos, err.find("was renamed to '" + renamed + "'")) << err;
        ASSERT_EQ(0, Vdsctl("refresh").status);
        EXPECT_EQ(id, IdAt(renamed)) << "listed under its id at its new path";
        DeletedAfterAll(id, fc, renamed);
    }
}

}  // namespace
