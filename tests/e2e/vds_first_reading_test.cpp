// The first reading of an appliance after the service starts, as the command
// that started the service waits for it: it says what it reads, and a slow
// appliance ends it with the words a refresh of a running service says, not
// with an unspecified error.
#include <gtest/gtest.h>

#include <string>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace {

class VdsFirstReadingTest : public vdsctl_e2e::VdsctlFixture {};

}  // namespace

// The bound of a reading is shortened for the service this test starts (8 s
// for a minute) and every reply comes 12 s late, so the first reading runs out
// of its time while the refresh that started the service waits for it.
TEST_F(VdsFirstReadingTest, ARefreshThatStartsTheServiceShowsTheFirstReadingAndEndsSayingTheApplianceWasSlow) {
    e2e::Appliance iscsi({"--standalone", "--name", "zarvo-i", "--serial", "3003520", "--system-id", "0118045801"});
    Store(iscsi.address(), 3);
    ASSERT_EQ(std::string::npos, vdsctl_e2e::ServiceState().find("RUNNING")) << "the refresh is to start the service";
    iscsi.fault(R"({"kind": "delay", "delay": 12, "count": -1})");
    const vdsctl_e2e::Outcome refresh = vdsctl_e2e::Vdsctl("refresh", m_root / "refresh.err", std::nullopt, {},
                                                           "SANPROV_TEST_READING_BOUND_MS=8000");
    iscsi.control("POST", "/sim/faults/clear");

    EXPECT_EQ(1, refresh.status) << refresh.err;
    EXPECT_NE(std::string::npos, refresh.err.find("progress: 0% reading " + iscsi.address() + "\n")) << refresh.err;
    const std::string said = "Subsystem \"" + iscsi.address() + "\" did not answer within ";
    EXPECT_NE(std::string::npos, refresh.err.find(said)) << refresh.err;
    EXPECT_NE(std::string::npos, refresh.err.find(" seconds; its objects are as last read.\n")) << refresh.err;
    EXPECT_EQ(std::string::npos, refresh.err.find("Unspecified error")) << refresh.err;
}
