// Refreshes beside changes on one subsystem, through vdsctl against sanprovd:
// clients refresh the subsystem over and over while others create, extend and
// delete LUNs on it, long enough for their work to be queued behind many
// readings. The service lives, every change said done is in the same client's
// next listing, and no creation is refused for a subsystem taken as inactive.
//
// SANPROV_STRESS_SECONDS sets how long the clients run (default 25).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Documents;
using vdsctl_e2e::Outcome;

constexpr int kRefreshers = 3;
constexpr int kChangers = 3;

// Reads SANPROV_STRESS_SECONDS with atoi, which gives 0 for text that is not a number. Zero or a
// negative value falls back to 25 s. For example, "abc" runs 25 s and "40" runs 40 s.
std::chrono::seconds StressDuration() {
    const char* text = std::getenv("SANPROV_STRESS_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 25);
}

// Shared by every client thread. The counters are atomic so threads can bump them without the
// lock. The mutex guards only the fault texts.
struct Tally {
    std::atomic<int> changes{0}, refreshes{0}, failedRefreshes{0}, staleListings{0}, refusedCreates{0},
        failedChanges{0}, serviceGone{0};
    std::mutex mutex;
    std::vector<std::string> faults;  // the first few, to show
    // Every fault is counted, but only the first 8 messages are kept for the report.
    void Fault(std::atomic<int>& counter, const std::string& what) {
        ++counter;
        std::lock_guard lock(mutex);
        if (faults.size() < 8) faults.push_back(what);
    }
};

// The parameter is the provider name, "fc" or "iscsi", that each command is given.
class RefreshStress : public vdsctl_e2e::VdsctlFixture, public ::testing::WithParamInterface<const char*> {
protected:
    std::string Provider() const { return std::string("--provider ") + GetParam() + " "; }

    // The size of the LUN in a listing of this client's, or none when it is not listed.
    std::optional<uint64_t> Listed(const std::string& id, const std::string& tag, Tally& tally) {
        const Outcome listing = Vdsctl("--json " + Provider() + "luns", "", tag);
        if (listing.status != 0) tally.Fault(tally.failedChanges, "luns: " + listing.err);
        // A matching row without a size gives 0 rather than none, so it still counts as listed.
        for (const auto& row : listing.Json())
            if (row.is_object() && row.value("id", "") == id) return row.value("size", uint64_t{0});
        return std::nullopt;
    }

    // Sorts one command's outcome. "went away" counts as a lost service whatever the status. A
    // create refused as "not active" is tallied apart from other failures, because that refusal is
    // what the test forbids.
    bool Said(const Outcome& run, const std::string& command, const std::string& tag, Tally& tally) {
        if (run.err.find("went away") != std::string::npos) tally.Fault(tally.serviceGone, command + ": " + run.err);
        if (run.status == 0) return true;
        if (command == "create-lun" && run.err.find("not active") != std::string::npos)
            tally.Fault(tally.refusedCreates, tag + " " + command + ": " + run.err);
        else
            tally.Fault(tally.failedChanges, tag + " " + command + ": " + run.err);
        return false;
    }

    // One LUN's life: created, grown and deleted, each change checked in the
    // next listing of the same client.
    void Cycle(const std::string& tag, Tally& tally) {
        const Outcome created = Vdsctl("--json " + Provider() + "create-lun --size 32M", "", tag);
        if (!Said(created, "create-lun", tag, tally)) return;
        std::string id;
        for (const auto& document : Documents(created.out))
            if (document.is_array() && document.size() == 1) id = document[0].value("id", "");
        // Counted once the create succeeds, even if no id was found in its output.
        ++tally.changes;
        const std::optional<uint64_t> size = Listed(id, tag, tally);
        // Without an id, or with the new LUN missing from the next listing, the cycle stops here,
        // so nothing is extended or deleted.
        if (id.empty() || !size) return tally.Fault(tally.staleListings, tag + " created " + id + " not listed");

        if (Said(Vdsctl("extend-lun " + id + " --size 16M", "", tag), "extend-lun", tag, tally)) {
            ++tally.changes;
            const std::optional<uint64_t> grown = Listed(id, tag, tally);
            // The expected size comes from the first listing, not from the 32M asked for. For
            // example, a listed size of 33554432 must read 50331648 after the 16M (16777216 byte)
            // extension.
            if (!grown || *grown != *size + (16ULL << 20))
                tally.Fault(tally.staleListings, tag + " extended " + id + " listed at " +
                                                     (grown ? std::to_string(*grown) : std::string("nothing")));
        }
        // The deletion runs even when the extension failed, so each cycle tries to remove its LUN.
        if (Said(Vdsctl("delete-lun " + id, "", tag), "delete-lun", tag, tally)) {
            ++tally.changes;
            if (Listed(id, tag, tally)) tally.Fault(tally.staleListings, tag + " deleted " + id + " still listed");
        }
    }
};

TEST_P(RefreshStress, ChangesBesideRefreshesAreListedAndNoneIsRefused) {
    e2e::Appliance appliance;
    // The stored number depends on the provider: 2 for fc, 3 for iscsi.
    Store(appliance.address(), std::string(GetParam()) == "fc" ? 2 : 3);
    RequireSubsystems();
    // RequireSubsystems may skip the test; without this return the clients would run anyway.
    if (IsSkipped()) return;

    Tally tally;
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    // The threads capture tally and stop by reference. This is sound only because every thread is
    // joined before they go out of scope.
    for (int r = 0; r < kRefreshers; ++r)
        clients.emplace_back([&, r] {
            const std::string tag = "refresh" + std::to_string(r);
            // stop is read only between commands. A refresher ends its current refresh and a
            // changer its whole cycle, so the run can outlast StressDuration.
            while (!stop) {
                const Outcome run = Vdsctl(Provider() + "refresh", "", tag);
                if (run.err.find("went away") != std::string::npos) tally.Fault(tally.serviceGone, run.err);
                if (run.status == 0)
                    ++tally.refreshes;
                else
                    tally.Fault(tally.failedRefreshes, "refresh: " + run.err);
            }
        });
    for (int c = 0; c < kChangers; ++c)
        clients.emplace_back([&, c] {
            const std::string tag = "change" + std::to_string(c);
            while (!stop) Cycle(tag, tally);
        });
    std::this_thread::sleep_for(StressDuration());
    stop = true;
    for (auto& client : clients) client.join();
    // The measured time includes the wait for the joins, not just the sleep.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // One more listing after the load shows whether the service still answers.
    const Outcome alive = Vdsctl("--json subsystems");
    std::cout << "[ figures  ] " << GetParam() << ": " << tally.changes << " changes, " << tally.refreshes
              << " refreshes (" << tally.failedRefreshes << " failed) in " << seconds << " s; "
              << tally.serviceGone << " lost services, " << tally.staleListings << " stale listings, "
              << tally.refusedCreates << " creates refused as inactive, " << tally.failedChanges
              << " other failures\n";
    for (const auto& fault : tally.faults) std::cout << "[ fault    ] " << fault << "\n";
    // Every fault counter must stay at zero, and at least one change and one refresh must have
    // gone through.
    EXPECT_EQ(0, alive.status) << alive.err;
    EXPECT_EQ(0, tally.serviceGone);
    EXPECT_EQ(0, tally.staleListings);
    EXPECT_EQ(0, tally.refusedCreates);
    EXPECT_EQ(0, tally.failedChanges);
    EXPECT_EQ(0, tally.failedRefreshes);
    EXPECT_GT(tally.changes, 0);
    EXPECT_GT(tally.refreshes, 0);
}

// The name generator turns the parameters into the suffixes Fc and Iscsi.
INSTANTIATE_TEST_SUITE_P(Protocols, RefreshStress, ::testing::Values("fc", "iscsi"),
                         [](const auto& info) { return std::string(info.param) == "fc" ? "Fc" : "Iscsi"; });

}  // namespace
