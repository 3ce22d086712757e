// vdsctl against sanprovd: a LUN command that fails on the appliance leaves
// the listing and the appliance as they were and prints the appliance's
// reason for the step that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Outcome;

class LunFaultCli : public vdsctl_e2e::ServiceTest {
protected:
    LunFaultCli()
        : ServiceTest({.rootPrefix = "vdsctl-fault", .initiator = "iqn.1994-05.com.example:fault", .stopLimit = 60s}) {}
    Outcome Vdsctl(const std::string& arguments) { return vdsctl_e2e::Vdsctl(arguments, m_root / "stderr"); }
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
}

}  // namespace
