// Two subsystems of one provider: a command on one answers within its own
// appliance's time whatever the other one's work is doing.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace {

using vdsctl_e2e::Background;
using vdsctl_e2e::Documents;
using vdsctl_e2e::Outcome;

// Two Fibre Channel appliances, zarvo-a stored first, then zarvo-b.
class ProviderSubsystemsTest : public vdsctl_e2e::VdsctlFixture {
protected:
    void StoreTwo(const e2e::Appliance& a, const e2e::Appliance& b) {
        MakeDistinct(a, "zarvo-a", "3003510");
        MakeDistinct(b, "zarvo-b", "3003520");
        Store(a.address(), 2, e2e::Appliance::kPassword, "1");
        Store(b.address(), 2, e2e::Appliance::kPassword, "2");
        RequireSubsystems();
    }
    // The first command after the start, a refresh, while the stored
    // appliance takes 5 s to answer its first request.
    Outcome RefreshWhileReading() {
        const Outcome refreshed = Vdsctl("--provider fc refresh");
        std::cout << "[ figures  ] refresh while the appliance is read: " << refreshed.seconds << " s\n";
        EXPECT_GE(refreshed.seconds, 4.0) << "the refresh did not wait for the reading";
        return refreshed;
    }
};

}  // namespace

// A's LUN create is held by its appliance; meanwhile B's LUN is created,
// renamed, grown and deleted. A is stored first, so a lookup that asked the
// provider's subsystems in turn would meet A's work before B.
TEST_F(ProviderSubsystemsTest, CommandsOnOneFibreChannelSubsystemAnswerWhileTheOthersCreateIsHeld) {
    e2e::Appliance a;
    e2e::Appliance b;
    StoreTwo(a, b);
    if (IsSkipped()) return;

    a.fault(R"({"kind": "delay", "delay": 40, "request": "lun-create-by-size"})");
    Background held("--subsystem zarvo-a create-lun --size 32M", m_root / "held.out", Background::Errors::merged);
    ASSERT_TRUE(held.WaitFor("%")) << held.Output();

    const double slowest = LunCommandsAnswer("--subsystem zarvo-b");
    EXPECT_TRUE(held.Running()) << "A's create ended before B's commands: nothing was shown";
    std::cout << "[ figures  ] slowest of B's commands while A's create was held: " << slowest << " s\n";
    EXPECT_EQ(0, held.Wait()) << held.Output();
}

// A lookup of an id that no subsystem holds (mistyped, stale, a LUN deleted a
// moment ago on B) answers "not found" at once while A's create is held.
TEST_F(ProviderSubsystemsTest, AnIdNoSubsystemHoldsIsNotFoundAtOnceWhileTheOthersCreateIsHeld) {
    e2e::Appliance a;
    e2e::Appliance b;
    StoreTwo(a, b);
    if (IsSkipped()) return;
    const Outcome created = Vdsctl("--json --subsystem zarvo-b create-lun --size 32M");
    ASSERT_EQ(0, created.status) << created.err;
    std::string deleted;
    for (const auto& document : Documents(created.out))
        if (document.is_array() && document.size() == 1) deleted = document[0]["id"];
    ASSERT_FALSE(deleted.empty()) << created.out;
    ASSERT_EQ(0, Vdsctl("delete-lun " + deleted).status);

    a.fault(R"({"kind": "delay", "delay": 15, "request": "lun-create-by-size"})");
    Background held("--subsystem zarvo-a create-lun --size 32M", m_root / "held.out", Background::Errors::merged);
    ASSERT_TRUE(held.WaitFor("%")) << held.Output();
    for (const std::string& id : {std::string("0badc0de-0000-4000-8000-000000000001"), deleted}) {
        const Outcome extended = Vdsctl("extend-lun " + id + " --size 16M");
        EXPECT_NE(0, extended.status) << id << ": " << extended.out;
        EXPECT_LT(extended.seconds, 5.0) << id << ": the lookup waited for A's create";
        std::cout << "[ figures  ] extend-lun of " << id << " while A's create was held: " << extended.seconds
                  << " s\n";
    }
    EXPECT_TRUE(held.Running()) << "A's create ended before the lookups: nothing was shown";
    EXPECT_EQ(0, held.Wait()) << held.Output();
}

// An appliance that stopped answering keeps no other of its provider from
// being read: the refresh fails, naming it, and what changed on the other
// one is listed.
TEST_F(ProviderSubsystemsTest, ARefreshReadsTheOtherSubsystemWhenOneApplianceIsDown) {
    e2e::Appliance a;
    e2e::Appliance b;
    StoreTwo(a, b);
    if (IsSkipped()) return;
    const auto size = [&] {
        const auto rows = LunsNamed("lun0", "--subsystem zarvo-b");
        return rows.size() == 1 ? rows[0]["size"].get<unsigned long long>() : 0ULL;
    };
    ASSERT_EQ(21474836480ULL, size());

    ASSERT_TRUE(a.shutdown());
    b.set(R"({"luns/0/size": 32212254720})");
    const Outcome refreshed = Vdsctl("refresh");
    EXPECT_NE(0, refreshed.status) << refreshed.out;
    EXPECT_EQ(std::string::npos, refreshed.out.find("refresh: done")) << refreshed.out;
    EXPECT_EQ(32212254720ULL, size()) << "the subsystem after the unreachable one was not read";
}

// An appliance that could not be read when the service started comes back
// with the next refresh; until then a refresh fails naming it and never
// says it is done.
TEST_F(ProviderSubsystemsTest, AnApplianceUnreachableAtStartComesBackWithTheNextRefresh) {
    e2e::Appliance a;
    e2e::Appliance b;
    MakeDistinct(a, "zarvo-a", "3003510");
    MakeDistinct(b, "zarvo-b", "3003520");
    a.fault(R"({"kind": "drop", "count": -1})");
    Store(a.address(), 2, e2e::Appliance::kPassword, "1");
    Store(b.address(), 2, e2e::Appliance::kPassword, "2");
    const auto names = [&] {
        std::vector<std::string> listed;
        const auto rows = Vdsctl("--json --provider fc subsystems").Json();
        for (const auto& row : rows) listed.push_back(row["name"]);
        std::sort(listed.begin(), listed.end());
        return listed;
    };

    const Outcome first = Vdsctl("--json --provider fc subsystems");
    EXPECT_EQ(1, first.status);
    EXPECT_NE(std::string::npos, first.err.find(a.address())) << first.err;
    EXPECT_EQ(std::vector<std::string>{"zarvo-b"}, names());
    const Outcome stillDown = Vdsctl("--provider fc refresh");
    EXPECT_EQ(1, stillDown.status);
    EXPECT_EQ(std::string::npos, stillDown.out.find("done")) << stillDown.out;
    EXPECT_NE(std::string::npos, stillDown.err.find(a.address())) << stillDown.err;

    a.control("POST", "/sim/faults/clear");
    const Outcome back = Vdsctl("--provider fc refresh");
    EXPECT_EQ(0, back.status) << back.err;
    EXPECT_EQ("refresh: done\n", back.out.substr(back.out.rfind("refresh:")));
    EXPECT_EQ((std::vector<std::string>{"zarvo-a", "zarvo-b"}), names());
    const Outcome listed = Vdsctl("--provider fc subsystems");
    EXPECT_EQ(0, listed.status) << listed.err;
    // The refresh that brought it back says so, whether or not the
    // service's picture had read it by the refresh's end.
    const auto rows = Vdsctl("--json --provider fc --subsystem zarvo-a subsystems").Json();
    ASSERT_EQ(1u, rows.size());
    EXPECT_NE(std::string::npos, back.out.find("notification: subsystem arrive " + rows[0]["id"].get<std::string>()))
        << back.out;
}

// An appliance that answers slowly when the service starts holds no listing:
// the first one lists what is read and names the appliance still being read,
// a command on a subsystem that is read answers meanwhile, and the slow one
// arrives once read.
TEST_F(ProviderSubsystemsTest, AnApplianceSlowAtStartHoldsNoListingAndArrivesOnceRead) {
    e2e::Appliance slow;
    e2e::Appliance fast;
    e2e::Appliance iscsi;
    MakeDistinct(slow, "zarvo-slow", "3003510");
    MakeDistinct(fast, "zarvo-fast", "3003520");
    MakeDistinct(iscsi, "zarvo-iscsi", "3003530");
    slow.fault(R"({"kind": "delay", "delay": 20, "count": -1})");
    Store(slow.address(), 2, e2e::Appliance::kPassword, "1");
    Store(fast.address(), 2, e2e::Appliance::kPassword, "2");
    Store(iscsi.address(), 3, e2e::Appliance::kPassword, "3");
    const auto names = [](const Outcome& listed) {
        std::vector<std::string> found;
        const auto rows = listed.Json();
        for (const auto& row : rows) found.push_back(row["name"]);
        std::sort(found.begin(), found.end());
        return found;
    };

    const Outcome first = Vdsctl("--json subsystems");
    std::cout << "[ figures  ] first listing with one appliance 20 s late: " << first.seconds << " s\n";
    EXPECT_LT(first.seconds, 15.0);
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ((std::vector<std::string>{"zarvo-fast", "zarvo-iscsi"}), names(first)) << first.out;
    EXPECT_NE(std::string::npos, first.err.find("still reading " + slow.address())) << first.err;
    // Named before it is read, it is still being read, not missing.
    const Outcome early = Vdsctl("--subsystem zarvo-slow luns");
    EXPECT_EQ(1, early.status) << early.err;
    EXPECT_EQ(std::string::npos, early.err.find("no such subsystem")) << early.err;
    EXPECT_NE(std::string::npos, early.err.find("zarvo-slow: not among the subsystems read so far; still being read: " +
                                                slow.address()))
        << early.err;
    const Outcome targets = Vdsctl("--json --provider iscsi targets");
    EXPECT_EQ(0, targets.status) << targets.err;
    EXPECT_LT(targets.seconds, 10.0);
    EXPECT_EQ(1u, targets.Json().size()) << targets.out;

    slow.control("POST", "/sim/faults/clear");
    EXPECT_TRUE(vdsctl_e2e::WaitUntil([&] { return names(Vdsctl("--json --provider fc subsystems")).size() == 2; },
                                      std::chrono::seconds(120)));
    const Outcome all = Vdsctl("--json subsystems");
    EXPECT_EQ(0, all.status) << all.err;
    EXPECT_EQ((std::vector<std::string>{"zarvo-fast", "zarvo-iscsi", "zarvo-slow"}), names(all));
}

// A refresh given while the service still reads an appliance at start waits
// for that reading (each within its bound) and answers with its outcome:
// done once the appliance is read and listed, a failure naming it when it
// cannot be read.
TEST_F(ProviderSubsystemsTest, ARefreshWaitsForTheReadingInProgressAndIsDoneOnceItIsListed) {
    e2e::Appliance slow;
    MakeDistinct(slow, "zarvo-slow", "3003510");
    slow.fault(R"({"kind": "delay", "delay": 5})");
    Store(slow.address(), 2, e2e::Appliance::kPassword, "1");

    const Outcome refreshed = RefreshWhileReading();
    EXPECT_EQ(0, refreshed.status) << refreshed.out << refreshed.err;
    EXPECT_NE(std::string::npos, refreshed.out.find("refresh: done")) << refreshed.out;
    const auto listed = Vdsctl("--json --provider fc subsystems").Json();
    ASSERT_EQ(1u, listed.size()) << "the refresh said done before the appliance was listed";
    EXPECT_EQ("zarvo-slow", listed[0]["name"]);
}

TEST_F(ProviderSubsystemsTest, ARefreshWaitsForTheReadingInProgressAndFailsNamingAnApplianceItCouldNotRead) {
    e2e::Appliance slow;
    MakeDistinct(slow, "zarvo-slow", "3003510");
    slow.fault(R"({"kind": "drop", "delay": 5, "down": true})");
    Store(slow.address(), 2, e2e::Appliance::kPassword, "1");

    const Outcome refreshed = RefreshWhileReading();
    EXPECT_EQ(1, refreshed.status) << refreshed.out << refreshed.err;
    EXPECT_EQ(std::string::npos, refreshed.out.find("done")) << refreshed.out;
    EXPECT_NE(std::string::npos, refreshed.err.find(slow.address())) << refreshed.err;
}

// One appliance stored under two addresses: the first stored gets the
// subsystem even when the other answers first, and the note names the other.
TEST_F(ProviderSubsystemsTest, TheFirstStoredAddressOfAnApplianceGetsItsSubsystemWhicheverAnswersFirst) {
    e2e::Appliance first;
    e2e::Appliance second;  // the same fixture: the same subsystem
    first.fault(R"({"kind": "delay", "delay": 3})");
    Store(first.address(), 2, e2e::Appliance::kPassword, "1");
    Store(second.address(), 2, e2e::Appliance::kPassword, "2");

    const Outcome passed = Vdsctl("--provider fc reenumerate");
    EXPECT_EQ(0, passed.status) << passed.err;
    EXPECT_NE(std::string::npos, passed.err.find("\"" + second.address() + "\" is the subsystem already listed through \"" +
                                                 first.address() + "\""))
        << passed.err;
    EXPECT_EQ(1u, Vdsctl("--json --provider fc subsystems").Json().size());
    // It is read through the first address only.
    const size_t before = vdsctl_e2e::Requests(second);
    EXPECT_EQ(0, Vdsctl("--provider fc refresh").status);
    EXPECT_EQ(before, vdsctl_e2e::Requests(second));
}

// The same, with the subsystem listed through the second address before the
// first one is read: it departs and arrives again, so the ids listed then
// are those of the first address, which a command takes.
TEST_F(ProviderSubsystemsTest, ASubsystemListedThroughALaterAddressArrivesAgainThroughTheFirst) {
    e2e::Appliance first;
    e2e::Appliance second;
    first.fault(R"({"kind": "delay", "delay": 4})");
    Store(first.address(), 2, e2e::Appliance::kPassword, "1");
    Store(second.address(), 2, e2e::Appliance::kPassword, "2");

    const Outcome listed = Vdsctl("--json --provider fc subsystems");
    EXPECT_EQ(1u, listed.Json().size()) << listed.out << listed.err;
    ASSERT_NE(std::string::npos, listed.err.find("still reading " + first.address())) << listed.err;
    ASSERT_TRUE(vdsctl_e2e::WaitUntil(
        [&] { return Vdsctl("--provider fc subsystems").err.find("still reading") == std::string::npos; },
        std::chrono::seconds(30)));
    const size_t before = vdsctl_e2e::Requests(second);
    const auto rows = LunsNamed("lun0", "--provider fc");
    ASSERT_EQ(1u, rows.size());
    const Outcome extended = Vdsctl("extend-lun " + rows[0]["id"].get<std::string>() + " --size 4M");
    EXPECT_EQ(0, extended.status) << extended.err;
    EXPECT_EQ(before, vdsctl_e2e::Requests(second)) << "a command went through the second address";
}

// A refresh beside clients that keep extending a LUN of the subsystem ends in
// its own time: it waits for the work queued before it, and the reading that
// follows for the one item running at each step, not for the clients to stop.
TEST_F(ProviderSubsystemsTest, ARefreshEndsInItsOwnTimeWhileOtherClientsKeepChangingTheSubsystem) {
    e2e::Appliance a;
    MakeDistinct(a, "zarvo-a", "3003510");
    Store(a.address(), 2, e2e::Appliance::kPassword, "1");
    RequireSubsystems();
    if (IsSkipped()) return;
    a.fault(R"({"kind": "delay", "delay": 0.3, "count": -1, "request": "lun-resize"})");

    constexpr auto kClientsRun = std::chrono::seconds(60);
    std::atomic<bool> stop{false};
    std::atomic<int> extended{0};
    std::vector<std::thread> clients;
    const auto until = std::chrono::steady_clock::now() + kClientsRun;
    for (int n = 0; n < 3; ++n)
        clients.emplace_back([&, n] {
            while (!stop && std::chrono::steady_clock::now() < until)
                if (Vdsctl("extend-lun lun0 --size 4M", "", std::to_string(n)).status == 0) ++extended;
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Outcome refreshed = Vdsctl("--provider fc refresh", "", "refresh");
    const bool clientsStillRan = std::chrono::steady_clock::now() < until;
    stop = true;
    for (std::thread& client : clients) client.join();
    std::cout << "[ figures  ] refresh beside three extending clients: " << refreshed.seconds << " s ("
              << extended << " extends)\n";
    EXPECT_EQ(0, refreshed.status) << refreshed.err;
    EXPECT_TRUE(clientsStillRan) << "the refresh ended only when the clients stopped";
    EXPECT_LT(refreshed.seconds, 30.0);
    EXPECT_GT(extended, 3);
}
