// A deletion trusts no reply it cannot read: it stops, the LUN stays where
// it was, and the failure is told with the appliance and the LUN it was about.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using vdsctl_e2e::Outcome;

namespace {

class DeleteReplyCli : public vdsctl_e2e::ServiceTest {
protected:
    DeleteReplyCli()
        : ServiceTest({.rootPrefix = "vdsctl-delreply", .initiator = "iqn.1994-05.com.example:delreply", .stopLimit = 60s}) {}

    static bool LunOnAppliance(const e2e::Appliance& appliance, const std::string& path) {
        const json state = json::parse(appliance.control("GET", "/sim/state").body);
        for (const auto& lun : state["luns"])
            if (lun.value("path", "") == path) return true;
        return false;
    }
};

constexpr const char* kEmptyOnline =
    R"(<?xml version=\"1.0\"?><korvex version=\"1.1\"><results status=\"passed\"><luns><lun-info>)"
    R"(<path>/vol/x/y</path><online></online></lun-info></luns></results></korvex>)";

// Well-formed, but the group's type is of no known form.
constexpr const char* kOddGroupType =
    R"(<korvex version='1.1'><results status='passed'><initiator-groups><initiator-group-info>)"
    R"(<initiator-group-name>g</initiator-group-name><initiator-group-type>odd</initiator-group-type>)"
    R"(<initiator-group-os-type>linux</initiator-group-os-type><lun-id>0</lun-id>)"
    R"(</initiator-group-info></initiator-groups></results></korvex>)";
constexpr const char* kNoResults = "<korvex version='1.1'><status/></korvex>";

struct ReplyCase {
    const char* request;
    std::string body;
    int count;
};

// A passed volume-list-info reply whose volume list holds `inside`.
std::string VolumesHolding(const std::string& inside) {
    return "<korvex version='1.1'><results status='passed'><volumes>" + inside + "</volumes></results></korvex>";
}
std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}
// delete-lun of a LUN this host made (its own volume), each request answered
// unreadably (no XML, XML without the envelope, a value of no known form):
// the deletion fails in the service's words, naming the appliance and the
// LUN, and the LUN stays at its path.
TEST_F(DeleteReplyCli, AnUnreadableReplyStopsTheDeletionNamingTheApplianceAndTheLun) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const std::vector<ReplyCase> cases = {
        {"lun-map-list-info", "<other/>", 10},
        {"volume-offline", "<other/>", 10},
        {"lun-list-info", kEmptyOnline, 3},
        {"lun-map-list-info", "<korvex version='1.1'><results status='passed'>", 10},
        {"lun-map-list-info", kOddGroupType, 10},
        {"volume-list-info", kNoResults, 10},
        {"lun-move", kNoResults, 10},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.body);
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M");
        json made = vdsctl_e2e::CreatedLun(created);
        ASSERT_TRUE(made.is_object()) << created.out << created.err;
        const std::string id = made["id"], path = made["identification"];
        fc.control("POST", "/sim/log/clear");
        // The bodies are written as JSON string contents.
        const json body = json::parse("\"" + c.body + "\"");
        fc.fault(json{{"kind", "body"}, {"request", c.request}, {"count", c.count}, {"body", body}}.dump());
        const Outcome deleted = Vdsctl("delete-lun " + id);
        fc.control("POST", "/sim/faults/clear");
        EXPECT_EQ(1, deleted.status) << deleted.out << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(fc.address())) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(path)) << deleted.err;
        EXPECT_NE(std::string::npos,
                  deleted.err.find("sent a reply that cannot be read, so the LUN '" + path + "' is not deleted."))
            << deleted.err;
        for (const char* unsaid : {"Parsing error", "filer", "No korvex", "No results", "Unrecognized", "Error code"})
            EXPECT_EQ(std::string::npos, deleted.err.find(unsaid)) << deleted.err;
        EXPECT_TRUE(LunOnAppliance(fc, path));
        ASSERT_EQ(0, Vdsctl("refresh").status);
        const Outcome finished = Vdsctl("delete-lun " + path.substr(path.rfind('/') + 1));
        EXPECT_EQ(0, finished.status) << finished.err;
    }
}

// The listing of every LUN, read last before the volume goes offline, fails
// (refused, or passed without a list): the refusal names the LUN and the
// appliance, never "the lun ''", and the LUN is back at its path.
TEST_F(DeleteReplyCli, AFailedLastListingNamesTheLunAndTheAppliance) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    // The deletion's first listing is of its own path; the last is of every LUN.
    const std::vector<std::string> faults = {
        R"({"kind": "errno", "request": "lun-list-info", "skip": 1, "errno": 13001, "reason": "busy"})",
        R"({"kind": "body", "request": "lun-list-info", "skip": 1, "body": "<korvex version='1.1'><results status='passed'/></korvex>"})",
    };
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault);
        const json made = vdsctl_e2e::CreatedLun(Vdsctl("--json --provider fc create-lun --size 8M"));
        ASSERT_TRUE(made.is_object());
        const std::string id = made["id"], path = made["identification"];
        fc.fault(fault);
        const Outcome deleted = Vdsctl("delete-lun " + id);
        fc.control("POST", "/sim/faults/clear");
        EXPECT_EQ(1, deleted.status) << deleted.out << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(fc.address())) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(path)) << deleted.err;
        EXPECT_EQ(std::string::npos, deleted.err.find("the lun ''")) << deleted.err;
        EXPECT_TRUE(LunOnAppliance(fc, path));
    }
}

// volume-offline answered passed while the appliance keeps the volume
// online: its destruction is refused, and the undo reads the volume's state
// instead of trusting either reply: the LUN is moved back to its path before
// it is brought online, and nothing says the volume is left offline.
TEST_F(DeleteReplyCli, AnOfflineThatLeftTheVolumeOnlineIsUndoneInOrder) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    m_host = std::make_unique<e2e::SimulatedHost>(
        std::vector<std::string>{fc.address() + ":" + std::to_string(fc.port())}, "iqn.1994-05.com.example:delreply");
    m_host->Export();
    const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M --mask " +
                                   std::string(e2e::SimulatedHost::kFcInitiator));
    const json made = vdsctl_e2e::CreatedLun(created);
    ASSERT_TRUE(made.is_object()) << created.out << created.err;
    const std::string id = made["id"], path = made["identification"];
    fc.control("POST", "/sim/log/clear");
    fc.fault(R"({"kind": "body", "request": "volume-offline", "delay": 2, "body": "<korvex version='1.1'><results status='passed'/></korvex>"})");
    vdsctl_e2e::Background deletion("--json delete-lun " + id, m_root / "delete",
                                    vdsctl_e2e::Background::Errors::apart);
    const int status = deletion.Wait();
    fc.control("POST", "/sim/faults/clear");
    EXPECT_EQ(1, status) << deletion.Err();
    EXPECT_EQ(std::string::npos, deletion.Err().find("left offline")) << deletion.Err();
    // Once the work waits on the volume-offline, the host's rescan before it is over: its
    // passes are never shown again (the undo's own rescan has passes of its own).
    std::vector<std::string> stages;
    for (const json& d : vdsctl_e2e::Documents(deletion.Err()))
        if (d.is_object() && d.contains("stage") && d["stage"].is_string()) stages.push_back(d["stage"]);
    const auto waiting = std::find(stages.begin(), stages.end(), "waiting for the appliance's volume-offline");
    ASSERT_NE(stages.end(), waiting) << deletion.Err();
    for (auto it = waiting; it != stages.end(); ++it)
        EXPECT_EQ(std::string::npos, it->find(" of 8")) << deletion.Err();
    const std::vector<std::string> writes = vdsctl_e2e::LoggedAmong(
        fc, {"lun-offline", "lun-move", "volume-offline", "volume-destroy", "volume-online", "lun-online"});
    const std::vector<std::string> expected = {"lun-offline", "lun-move", "volume-offline", "volume-destroy",
                                               "volume-online", "lun-move", "lun-online"};
    EXPECT_EQ(expected, writes);
    const json state = json::parse(fc.control("GET", "/sim/state").body);
    bool online = false;
    for (const auto& lun : state["luns"])
        if (lun.value("path", "") == path) online = lun.value("online", false);
    EXPECT_TRUE(online) << "the LUN is online at its path";
}

// The deletion's read of its LUN's volume (asked for by name) answered as
// passed but not with that volume alone: thousands of entries, another
// volume's, or none. Nothing is taken, and the refusal names the appliance
// and the LUN.
TEST_F(DeleteReplyCli, AVolumeReadNotAnsweringForTheVolumeNamesTheApplianceAndTheLun) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const std::vector<std::string> lists = {Repeated("<volume-info><name>{VOLUME}</name></volume-info>", 30000),
                                            "<volume-info><name>other</name><uuid>u</uuid></volume-info>", ""};
    for (const std::string& list : lists) {
        SCOPED_TRACE(list.substr(0, 80));
        const json made = vdsctl_e2e::CreatedLun(Vdsctl("--json --provider fc create-lun --size 8M"));
        ASSERT_TRUE(made.is_object());
        const std::string id = made["id"], path = made["identification"];
        std::string text = VolumesHolding(list);
        const std::string volume = path.substr(5, path.find('/', 5) - 5);
        for (size_t at = 0; (at = text.find("{VOLUME}", at)) != std::string::npos; at += volume.size())
            text.replace(at, 8, volume);
        fc.control("POST", "/sim/log/clear");
        fc.fault(json{{"kind", "body"}, {"request", "volume-list-info"}, {"count", 10}, {"body", text}}.dump());
        const Outcome deleted = Vdsctl("delete-lun " + id);
        fc.control("POST", "/sim/faults/clear");
        EXPECT_EQ(1, deleted.status) << deleted.out << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(fc.address())) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(path)) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find("its reply cannot be read")) << deleted.err;
        EXPECT_TRUE(vdsctl_e2e::LoggedAmong(fc, {"lun-move", "lun-offline", "volume-offline"}).empty());
        EXPECT_TRUE(LunOnAppliance(fc, path));
    }
}

}  // namespace
