// vdsctl against sanprovd: a LUN command that fails on the appliance leaves
// the listing and the appliance as they were and prints the appliance's
// reason for the step that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Outcome;

class LunFaultCli : public vdsctl_e2e::ServiceTest {
protected:
    LunFaultCli()
        : ServiceTest({.rootPrefix = "vdsctl-fault", .initiator = "iqn.1994-05.com.example:fault", .stopLimit = 60s}) {}
    // The listed row of the LUN of that name (null when none is listed).
    nlohmann::json LunRow(const std::string& name) {
        const auto rows = nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false);
        if (rows.is_array())
            for (const auto& row : rows)
                if (row.value("name", "") == name) return row;
        return nullptr;
    }
    std::vector<std::string> LunNames() {
        std::vector<std::string> names;
        const auto rows = nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false);
        if (rows.is_array())
            for (const auto& row : rows) names.push_back(row.value("name", ""));
        return names;
    }
};

TEST_F(LunFaultCli, AFailedCommandPrintsTheAppliancesReasonAndLeavesNothing) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const std::vector<std::string> before = LunNames();
    ASSERT_FALSE(before.empty());

    fc.fault(R"({"kind": "errno", "request": "igroup-add", "errno": 9007, "reason": "initiator refused"})");
    const Outcome created = Vdsctl("--provider fc create-lun --size 64M --mask 20000000C9ABCDEF");
    EXPECT_EQ(1, created.status);
    EXPECT_NE(std::string::npos, created.err.find("initiator refused")) << created.err;
    EXPECT_EQ(before, LunNames()) << "no LUN is left behind";
    fc.control("POST", "/sim/faults/clear");

    fc.fault(R"({"kind": "errno", "request": "lun-resize", "errno": 9035, "reason": "beyond the geometry limit"})");
    const Outcome extended = Vdsctl("extend-lun lun0 --size 4M");
    EXPECT_EQ(1, extended.status);
    EXPECT_NE(std::string::npos, extended.err.find("beyond the geometry limit")) << extended.err;
    fc.control("POST", "/sim/faults/clear");

    const Outcome renamed = Vdsctl("rename-lun lun0 bad/name");
    EXPECT_EQ(1, renamed.status) << renamed.out;
    EXPECT_NE(std::string::npos, renamed.err.find("bad/name")) << renamed.err;
    EXPECT_EQ(before, LunNames());

    // A path the service cannot hold is refused before the appliance is asked,
    // with the room the name has.
    const Outcome tooLong = Vdsctl("rename-lun lun0 " + std::string(300, 'n'));
    EXPECT_EQ(1, tooLong.status) << tooLong.out;
    EXPECT_NE(std::string::npos, tooLong.err.find("a name of 300 characters")) << tooLong.err;
    EXPECT_NE(std::string::npos, tooLong.err.find("at most 255 characters")) << tooLong.err;
    EXPECT_EQ(before, LunNames());
}

// What the appliance holds decides what a command says and what the listing
// shows: a change whose reply was lost after the appliance did it is done, and
// after the appliance went down mid-command and answers again, the listing
// equals it and a second delete finishes what the first left.
TEST_F(LunFaultCli, TheListingIsWhatTheApplianceHoldsAfterAnUnknownOutcome) {
    e2e::Appliance fc;
    // The LUNs are mapped to a port of this host that is not logged in to the
    // appliance: this host may delete them, and no deletion waits for a disk.
    m_host = std::make_unique<e2e::SimulatedHost>(
        std::vector<std::string>{fc.address() + ":" + std::to_string(fc.port())}, "iqn.1994-05.com.example:fault",
        LUN_HOST_HBA_FIXTURE);
    m_host->Export();
    Store(fc.address(), 2);
    ASSERT_EQ(0, Vdsctl("--json luns").status);
    struct Case {
        const char* mask;        // of the LUN made for the row
        const char* command;     // run on it: "mask-lun" or "delete-lun"
        const char* fault;
        int status;              // the command's exit status
        const char* listed;      // the LUN's listed status afterwards ("" : not listed)
    };
    const Case cases[] = {
        {"20000000C9ABCDEF", "mask-lun", R"({"kind": "drop", "execute": true, "request": "lun-unmap"})", 0, "online"},
        {"", "delete-lun", R"({"kind": "truncate", "request": "volume-destroy"})", 0, ""},
        {"20000000C9ABCDEF", "delete-lun", R"({"kind": "malformed", "execute": true, "request": "volume-destroy"})", 0, ""},
        {"", "delete-lun", R"({"kind": "drop", "down": true, "request": "volume-destroy"})", 1, "offline"},
        {"20000000C9ABCDEF", "delete-lun", R"({"kind": "drop", "down": true, "request": "lun-offline"})", 1, "online"},
        {"20000000C9ABCDEF", "delete-lun", R"({"kind": "drop", "down": true, "request": "volume-destroy"})", 1,
         "offline"},
    };
    // On an appliance that hides everything of an offline volume's LUNs, and on one that lists their maps.
    for (const bool mapsListed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.fault + (mapsListed ? ", offline maps listed" : ""));
        fc.set(std::string(R"({"quirks/offline-lun-maps-listed": )") + (mapsListed ? "true" : "false") + "}");
        const std::string mask = *c.mask ? std::string(" --mask ") + c.mask : "";
        const Outcome created = Vdsctl("--provider fc create-lun --size 64M" + mask);
        ASSERT_EQ(0, created.status) << created.err;
        const std::string name = "ZarvoLun0";
        fc.fault(c.fault);
        const Outcome outcome =
            Vdsctl(std::string(c.command) + " " + name + (std::string(c.command) == "mask-lun" ? " ''" : ""));
        EXPECT_EQ(c.status, outcome.status) << outcome.err;
        fc.control("POST", "/sim/faults/clear");
        const nlohmann::json row = LunRow(name);
        EXPECT_EQ(std::string(c.listed), row.is_null() ? "" : row.value("status", "")) << row;
        if (!row.is_null() && std::string(c.command) == "mask-lun") {
            EXPECT_TRUE(row["mask"].empty()) << row;
        }
        if (row.is_null()) continue;
        const Outcome again = Vdsctl("delete-lun " + name);
        EXPECT_EQ(0, again.status) << again.err;
        EXPECT_TRUE(LunRow(name).is_null());
    }

    // A creation cut off at its last step leaves the LUN listed, named after the step's reason.
    fc.fault(R"({"kind": "drop", "down": true, "request": "lun-get-serial-number"})");
    const Outcome cut = Vdsctl("--provider fc create-lun --size 64M");
    EXPECT_EQ(1, cut.status);
    const size_t reason = cut.err.find("serial number");
    const size_t left = cut.err.find("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0' is left on the appliance");
    ASSERT_NE(std::string::npos, reason) << cut.err;
    ASSERT_NE(std::string::npos, left) << cut.err;
    EXPECT_LT(reason, left) << cut.err;
    // The appliance by the subsystem's name and address; the drop as a drop, not as the appliance's error.
    EXPECT_NE(std::string::npos, cut.err.find("on the filer zarvo-a (" + fc.address() + ")")) << cut.err;
    EXPECT_NE(std::string::npos, cut.err.find("Server unexpectedly dropped the connection for this request"))
        << cut.err;
    EXPECT_EQ(std::string::npos, cut.err.find("Internal error")) << cut.err;
    fc.control("POST", "/sim/faults/clear");
    EXPECT_FALSE(LunRow("ZarvoLun0").is_null());
    EXPECT_EQ(0, Vdsctl("delete-lun ZarvoLun0").status);
    EXPECT_TRUE(LunRow("ZarvoLun0").is_null());
}

}  // namespace

// A LUN removed behind the service: a command on it fails as the appliance
// says, the message tells that the LUN is gone, and the LUN leaves the
// listing (without a refresh), as it has left the appliance: every listing
// at once, the drives' extents it used among them, and no row names a LUN "".
TEST_F(LunFaultCli, ALunTheApplianceSaysIsGoneLeavesTheListingAndTheMessageSaysSo) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    // The rows of a listing that name the LUN of that id.
    const auto rowsOf = [&](const char* listing, const std::string& id) {
        std::vector<nlohmann::json> rows;
        const auto all = nlohmann::json::parse(Vdsctl(std::string("--json ") + listing).out, nullptr, false);
        for (const auto& row : all.is_array() ? all : nlohmann::json::array())
            if (row.value(listing == std::string("luns") ? "id" : "lun_id", nlohmann::json()) == id ||
                row.value("lun", nlohmann::json()) == "")
                rows.push_back(row);
        return rows;
    };
    // A LUN this host made goes with its volume, as another host's deletion takes it.
    ASSERT_EQ(0, Vdsctl("--provider fc create-lun --size 64M").status);
    const struct {
        const char* lun;
        const char* command;
        bool volumeToo;
    } cases[] = {{"lun0", "extend-lun lun0 --size 4M", false},
                 {"lun1", "rename-lun lun1 renamed", false},
                 {"ZarvoLun0", "extend-lun ZarvoLun0 --size 4M", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_FALSE(LunRow(c.lun).is_null());
        const std::string id = LunRow(c.lun)["id"];
        const std::string path = LunRow(c.lun)["identification"];
        for (const char* listing : {"luns", "plexes", "extents"})
            ASSERT_FALSE(rowsOf(listing, id).empty()) << listing << " lists nothing of " << c.lun;
        auto state = nlohmann::json::parse(fc.control("GET", "/sim/state").body);
        const auto drop = [](nlohmann::json& entries, const char* field, const std::string& value) {
            for (auto at = entries.begin(); at != entries.end();)
                at = at->value(field, "") == value ? entries.erase(at) : at + 1;
        };
        drop(state["luns"], "path", path);
        if (c.volumeToo) drop(state["volumes"], "name", path.substr(5, path.find('/', 5) - 5));
        ASSERT_EQ(200, fc.control("POST", "/sim/state", state.dump()).status);

        const Outcome failed = Vdsctl(c.command);
        EXPECT_EQ(1, failed.status);
        EXPECT_NE(std::string::npos, failed.err.find("No such LUN exists")) << failed.err;
        EXPECT_NE(std::string::npos, failed.err.find("is no longer on the appliance")) << failed.err;
        EXPECT_TRUE(LunRow(c.lun).is_null()) << "the LUN the appliance no longer has is still listed";
        for (const char* listing : {"luns", "plexes", "extents"})
            for (const auto& row : rowsOf(listing, id)) ADD_FAILURE() << listing << " still lists " << row;
    }
}
