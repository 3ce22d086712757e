// A deletion trusts no reply it cannot read: it stops, the LUN stays where
// it was, and the failure is told with the appliance and the LUN it was about.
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
using vdsctl_e2e::Outcome;

namespace {

class DeleteReplyCli : public vdsctl_e2e::ServiceTest {
protected:
    DeleteReplyCli()
        : ServiceTest({.rootPrefix = "vdsctl-delreply", .initiator = "iqn.1994-05.com.example:delreply", .stopLimit = 60s}) {}
    Outcome Vdsctl(const std::string& arguments) { return vdsctl_e2e::Vdsctl(arguments, m_root / "stderr"); }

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
    const char* body;
    int count;
};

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
        SCOPED_TRACE(c.request);
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M");
        json made = vdsctl_e2e::CreatedLun(created);
        ASSERT_TRUE(made.is_object()) << created.out << created.err;
        const std::string id = made["id"], path = made["identification"];
        fc.control("POST", "/sim/log/clear");
        fc.fault(std::string(R"({"kind": "body", "request": ")") + c.request + R"(", "count": )" +
                 std::to_string(c.count) + R"(, "body": ")" + c.body + "\"}");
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

}  // namespace
