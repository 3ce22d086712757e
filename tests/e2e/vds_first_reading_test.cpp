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
    EXPECT_NE(std::string::npos, refresh.err.find(" seconds; it is not listed until a refresh reads it.\n"))
        << refresh.err;
    EXPECT_EQ(std::string::npos, refresh.err.find("Unspecified error")) << refresh.err;
}

// A first reading that its bound cuts after the appliance said who it is:
// once the appliance is delayed at its version, once at its LUN list (after
// the subsystem has its id). The message names it as every message does once
// its name is known and says what is listed; another client's watch shows
// the reading the refresh waited for and its failure, and no departure of a
// subsystem that never arrived.
class VdsFirstReadingCutTest : public VdsFirstReadingTest {
protected:
    void CutAt(const std::string& request) {
        e2e::Appliance iscsi({"--standalone", "--name", "zarvo-i", "--serial", "3003520", "--system-id", "0118045801"});
        Store(iscsi.address(), 3);
        iscsi.fault(R"({"kind": "delay", "delay": 12, "count": -1, "request": ")" + request + R"("})");
        const std::string bound = "SANPROV_TEST_READING_BOUND_MS=8000";
        vdsctl_e2e::Background watch("watch 120", m_root / "watch.out", vdsctl_e2e::Background::Errors::merged,
                                     bound);
        ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Output().find("watching") != std::string::npos; },
                                          std::chrono::seconds(30)))
            << watch.Output();
        const vdsctl_e2e::Outcome refresh =
            vdsctl_e2e::Vdsctl("refresh", m_root / "refresh.err", std::nullopt, {}, bound);
        iscsi.control("POST", "/sim/faults/clear");

        EXPECT_EQ(1, refresh.status) << refresh.err;
        EXPECT_NE(std::string::npos,
                  refresh.err.find("Subsystem \"zarvo-i (" + iscsi.address() + ")\" did not answer within "))
            << refresh.err;
        EXPECT_NE(std::string::npos, refresh.err.find(" seconds; it is not listed until a refresh reads it.\n"))
            << refresh.err;
        EXPECT_EQ(std::string::npos, refresh.err.find("as last read")) << refresh.err;
        const std::string failed = " failed: 0xC0042502: Subsystem \"zarvo-i (" + iscsi.address() + ")\" did not answer within ";
        EXPECT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Output().find(failed) != std::string::npos; },
                                          std::chrono::seconds(30)))
            << watch.Output();
        const std::string shown = watch.Output();
        const size_t started = shown.find("progress: refresh #");
        EXPECT_NE(std::string::npos, started) << shown;
        EXPECT_NE(std::string::npos, shown.find(" reading ", started)) << shown;
        // Read in time now, it arrives; what watch showed before is all there was of it.
        const vdsctl_e2e::Outcome again = Vdsctl("refresh");
        EXPECT_EQ(0, again.status) << again.err;
        ASSERT_TRUE(vdsctl_e2e::WaitUntil(
            [&] { return watch.Output().find("subsystem arrive") != std::string::npos; }, std::chrono::seconds(30)))
            << watch.Output();
        EXPECT_EQ(std::string::npos, watch.Output().find("subsystem depart")) << watch.Output();
    }
};

TEST_F(VdsFirstReadingCutTest, AtTheVersionItNamesTheApplianceByTheNameItGave) { CutAt("system-get-version"); }

TEST_F(VdsFirstReadingCutTest, AtTheLunListWatchShowsNoDepartureOfTheSubsystemThatNeverArrived) {
    CutAt("lun-list-info");
}

// While the only iSCSI appliance is still in its first reading, a command on
// its target says that it is still being read, as a LUN command does, not that
// there is no target.
TEST_F(VdsFirstReadingTest, ATargetCommandDuringTheFirstReadingSaysTheSubsystemIsStillBeingRead) {
    e2e::Appliance iscsi({"--standalone", "--name", "zarvo-i", "--serial", "3003520", "--system-id", "0118045801"});
    Store(iscsi.address(), 3);
    iscsi.fault(R"({"kind": "delay", "delay": 15, "count": -1})");
    const std::string reading = "still being read: " + iscsi.address() + " (try again once it is listed)\n";
    const std::string named = "vdsctl: --subsystem zarvo-i: not among the subsystems read so far; " + reading;
    const struct {
        std::string line, said;
    } cases[] = {
        {"--subsystem zarvo-i luns", named},
        {"--subsystem zarvo-i set-alias x", named},
        {"--subsystem zarvo-i move-portal 10.10.1.10 1", named},
        {"--provider iscsi set-alias x",
         "vdsctl: set-alias: no iSCSI target among the subsystems read so far; " + reading},
        {"--provider iscsi create-portal-group",
         "vdsctl: create-portal-group: no iSCSI target among the subsystems read so far; " + reading},
        {"--provider iscsi move-portal 10.10.1.10 1",
         "vdsctl: move-portal: no iSCSI target among the subsystems read so far; " + reading},
    };
    for (const auto& c : cases) {
        const vdsctl_e2e::Outcome said = Vdsctl(c.line);
        EXPECT_EQ(1, said.status) << c.line;
        EXPECT_NE(std::string::npos, said.err.find(c.said)) << c.line << "\n" << said.err;
        EXPECT_EQ(std::string::npos, said.err.find("no iSCSI target in the chosen")) << c.line << "\n" << said.err;
    }
    iscsi.control("POST", "/sim/faults/clear");
}
