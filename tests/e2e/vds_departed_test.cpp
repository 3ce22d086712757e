// Clients killed by the hundred in the middle of their commands, as scripts
// under `timeout` and killed probes leave them, while a slow appliance holds
// the subsystem: what they leave in sanprovd (threads, descriptors, memory)
// stays bounded and goes once their commands are done, and a command whose
// client went before it began is not run.
//
// SANPROV_DEPARTED_CLIENTS sets how many clients (default 300), for a bigger
// run that prints its figures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

// A sanitizer's allocator keeps freed memory in quarantine and its own arenas,
// so the service's resident size says nothing of what it hands back there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANPROV_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANPROV_SANITIZED_HEAP 1
#endif
#endif

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Usage {
    size_t threads = 0;
    size_t fds = 0;
    size_t rssKiB = 0;
};

// The service of this test's state root: the sanprovd whose environment names it.
pid_t ServiceOf(const fs::path& root) {
    const std::string mark = "SANPROV_ROOT=" + root.string();
    std::error_code ec;
    const fs::path program = fs::canonical(SANPROVD, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(entry.path() / "exe", ec) != program) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string value; std::getline(in, value, '\0');)
            if (value == mark) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

Usage UsageOf(pid_t pid) {
    Usage usage;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoul(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stoul(line.substr(6));
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++usage.fds;
    return usage;
}

// The most of each, sampled every few milliseconds while it stands.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop) {
                  const Usage now = UsageOf(pid);
                  m_peak.threads = std::max(m_peak.threads, now.threads);
                  m_peak.fds = std::max(m_peak.fds, now.fds);
                  m_peak.rssKiB = std::max(m_peak.rssKiB, now.rssKiB);
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    Usage Stop() {
        m_stop = true;
        m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    Usage m_peak;
    std::thread m_thread;
};

pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

size_t ClientCount() {
    const char* text = std::getenv("SANPROV_DEPARTED_CLIENTS");
    return text && std::atoi(text) > 0 ? static_cast<size_t>(std::atoi(text)) : 300;
}

class DepartedClients : public vdsctl_e2e::VdsctlFixture {};

}  // namespace

TEST_F(DepartedClients, HundredsKilledMidCommandLeaveBoundedWorkThatGoesOnceDone) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto rows = LunsNamed("lun0");
    ASSERT_EQ(1u, rows.size());
    const std::string id = rows[0]["id"];
    // A first rename starts what every rename uses (the picture's lane among them).
    ASSERT_EQ(0, Vdsctl("rename-lun " + id + " warm").status);
    const pid_t service = ServiceOf(m_root);
    ASSERT_GT(service, 0);
    const Usage idle = UsageOf(service);

    // The subsystem is held by a rename whose appliance answers late; every
    // client's rename waits behind it and is killed there.
    const size_t clients = ClientCount();
    constexpr size_t kWave = 60;
    const size_t held = 6 + 2 * clients / kWave;  // seconds: the waves take about a third of it
    fc.fault(R"({"kind": "delay", "delay": )" + std::to_string(held) + R"(, "request": "lun-move"})");
    vdsctl_e2e::Background holder("rename-lun " + id + " held", m_root / "holder.out",
                                  vdsctl_e2e::Background::Errors::merged);
    std::this_thread::sleep_for(1s);
    PeakSampler sampler(service);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < clients;) {
        std::vector<pid_t> wave;
        for (; wave.size() < kWave && done < clients; ++done)
            wave.push_back(Spawn({VDSCTL, "rename-lun", id, "departed-" + std::to_string(done)}));
        std::this_thread::sleep_for(400ms);  // each is in its command by now, or refused
        for (pid_t pid : wave)
            if (pid > 0) ::kill(pid, SIGKILL);
        for (pid_t pid : wave)
            if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    const double killing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, holder.Wait()) << holder.Output();

    // Done once the service is back to its idle threads and descriptors.
    Usage after;
    const bool settled = vdsctl_e2e::WaitUntil(
        [&] {
            after = UsageOf(service);
            return after.threads <= idle.threads + 2 && after.fds <= idle.fds + 2;
        },
        30s);
    const Usage peak = sampler.Stop();
    std::printf("departed clients %zu (killed over %.1f s): threads idle %zu, peak %zu, after %zu; fds idle %zu, peak "
                "%zu, after %zu; RSS idle %zu KiB, peak %zu KiB, after %zu KiB\n",
                clients, killing, idle.threads, peak.threads, after.threads, idle.fds, peak.fds, after.fds,
                idle.rssKiB, peak.rssKiB, after.rssKiB);
    constexpr size_t kCommands = 64 + 64;  // the live clients' places and the departed clients' commands
    // A command holds its connection's thread and descriptor, its wait shower and at most a direct call's thread.
    EXPECT_LE(peak.threads, idle.threads + 3 * kCommands);
    EXPECT_LE(peak.fds, idle.fds + kCommands + 8);
    EXPECT_TRUE(settled) << "threads " << after.threads << ", fds " << after.fds;
#ifndef SANPROV_SANITIZED_HEAP
    EXPECT_LE(after.rssKiB, idle.rssKiB + 8 * 1024) << "the memory goes back";
#endif

    // Only the held rename ran: none whose client was gone before it began.
    EXPECT_EQ(1u, LunsNamed("held").size());
}

// With the commands of as many clients that went away as the service runs for
// them, waiting behind a subsystem a slow appliance holds: a listing and
// watch, which ask no appliance, are served at once; a change is refused at
// once, saying what the service is busy with and on which subsystem. The
// bound holds for the changes of live clients too, which may yet go: past it
// a live client's change is refused, so that when every client has gone no
// more than the bound run on.
TEST_F(DepartedClients, PastTheirBoundListingsAndWatchAreServedAndAChangeIsToldWhatTheServiceIsBusyWith) {
    e2e::Appliance fc;
    MakeDistinct(fc, "zarvo-f", "3003519");
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto rows = LunsNamed("lun0");
    ASSERT_EQ(1u, rows.size());
    const std::string id = rows[0]["id"];
    vdsctl_e2e::Background watch("--json watch 300", m_root / "watch", vdsctl_e2e::Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));
    // The operations watch has seen begin.
    const auto renames = [&] {
        std::set<uint64_t> numbers;
        for (const auto& d : vdsctl_e2e::Documents(watch.Output()))
            if (d.is_object() && d.value("operation", "") == "rename-lun")
                numbers.insert(d["operation_number"].get<uint64_t>());
        return numbers.size();
    };

    fc.fault(R"({"kind": "delay", "delay": 40, "request": "lun-move"})");
    vdsctl_e2e::Background holder("rename-lun " + id + " held", m_root / "holder.out",
                                  vdsctl_e2e::Background::Errors::merged);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return renames() == 1; }, 30s)) << watch.Output();
    // Two waves, as the live clients (watch and the holder among them) have
    // 64 places; the holder's change holds one of the 64 that may run on.
    constexpr size_t kWaves[] = {32, 31};
    size_t begun = 1;
    for (size_t wave = 0; wave < std::size(kWaves); ++wave) {
        std::vector<pid_t> clients;
        for (size_t i = 0; i < kWaves[wave]; ++i)
            clients.push_back(Spawn({VDSCTL, "rename-lun", id, "departed-" + std::to_string(begun + i)}));
        begun += kWaves[wave];
        // Each is in its command, behind the held one, once watch shows it begun.
        const bool all = vdsctl_e2e::WaitUntil([&] { return renames() == begun; }, 60s);
        for (pid_t pid : clients)
            if (pid > 0) ::kill(pid, SIGKILL);
        for (pid_t pid : clients)
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(all) << renames() << " renames begun";
    }

    // A live client's change past the bound is refused, naming the places' holders.
    const vdsctl_e2e::Outcome live = Vdsctl("rename-lun " + id + " live");
    EXPECT_EQ(3, live.status) << live.err;
    EXPECT_LT(live.seconds, 5);
    EXPECT_NE(std::string::npos, live.err.find("sanprovd is busy with 64 commands that ask an appliance, as many as it "
                                               "runs at once so that no more run on for clients that go away (63 of "
                                               "clients that went away; 64 rename-lun on zarvo-f)"))
        << live.err;
    // The holder's client goes too: its rename runs on, the 64th.
    holder.Kill();
    holder.Wait();

    for (const char* line : {"providers", "--json luns", "watch 1"}) {
        const vdsctl_e2e::Outcome served = Vdsctl(line);
        EXPECT_EQ(0, served.status) << line << ": " << served.err;
        EXPECT_LT(served.seconds, 5) << line;
    }
    const vdsctl_e2e::Outcome change = Vdsctl("rename-lun " + id + " refused");
    EXPECT_EQ(3, change.status) << change.err;
    EXPECT_LT(change.seconds, 5);
    EXPECT_NE(std::string::npos, change.err.find("sanprovd is busy with 64 commands of clients that went away, as many "
                                                 "as it runs for them (64 rename-lun on zarvo-f)"))
        << change.err;
    EXPECT_NE(std::string::npos, change.err.find("rename-lun is refused until one of them ends")) << change.err;

    fc.control("POST", "/sim/faults/clear");
    EXPECT_TRUE(vdsctl_e2e::WaitUntil([&] { return LunsNamed("held").size() == 1; }, 120s))
        << "the holder's rename ran on after its client went";
    EXPECT_TRUE(LunsNamed("refused").empty());
    EXPECT_TRUE(LunsNamed("live").empty());
}
