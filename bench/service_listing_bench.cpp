// The user's view of an appliance with many LUNs: sanprovd installed in a
// fresh state root, one Fibre Channel appliance stored, then
//   - the first reading: the first vdsctl command, which starts the service,
//     loads the providers and reads the appliance;
//   - `vdsctl luns`, `vdsctl --json luns` and `vdsctl subsystems` repeated
//     against the running service;
//   - `vdsctl luns` while a masked `create-lun` waits for the host (a
//     simulated host, which the service rescans) and while the deletion of
//     that mapped LUN is in its rescan passes: both hold the subsystem (on an
//     appliance of one LUN fewer, where the provider has a LUN number free);
//   - a refresh that changes nothing, the service's beside the provider's own
//     in this process (CPU of each, and the service's peak memory), and what
//     the picture of the objects costs: its heap and the CPU of reading it,
//     measured in this process with the providers loaded as the service
//     loads them.
// For each it prints the wall time, the client's and the service's CPU time
// and the appliance requests it caused. Last, the service's heap set-up as
// built beside glibc's arena per thread (and each set-up given with --heap:
// what the service's start adds to its environment, e.g.
// "jemalloc:LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"), each in
// a service of its own: `vdsctl luns` idle, during refreshes and after them,
// the service's peak memory and how its memory splits.
//   service_listing_bench [--rounds N] [--no-work] [--heaps] [--heap LABEL:NAME=VALUE,...] [LUN counts...]
//   (default: 5 rounds of the refresh, the listings during LUN work, 1024 2048;
//   --heaps: the heap set-ups only)
#include <model/filer_record_list.h>
#include <model/zarvo_san.h>
#include <platform/text.h>

#include "bench_appliance.h"
#include "host.h"
#include "picture_cost.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <iterator>
#include <sstream>
#include <cstdlib>

namespace {

using namespace bench;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
constexpr int kRepeats = 5;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

struct Run {
    int status = -1;
    double wall = 0;
    double cpu = 0;  // the child's user and system time
};

// This process's environment with `extra` (NAME=VALUE) in place of its own.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        });
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs a program with its output thrown away; `extra` is added to its environment.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run result;
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    std::vector<std::string> env = environment_with(extra);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// The service's pid, as the service-manager stand-in records it.
long service_pid(const fs::path& root) {
    std::ifstream in(root / "run" / "scm" / "SanProvD.status");
    long state = 0, exit = 0, specific = 0, pid = 0;
    in >> state >> exit >> specific >> pid;
    return pid;
}

double process_cpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A program started in the background, its output (both streams) in a file.
class Started {
public:
    Started(const std::vector<std::string>& args, const fs::path& out) : m_out(out) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);  // progress records come on standard error
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() { Wait(); }
    // Waits up to five minutes (a loaded machine) for the output to hold `text`.
    bool Shows(const std::string& text) const {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(m_out);
            out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "no \"%s\" in:\n%s\n", text.c_str(), out.c_str());
        return false;
    }
    bool Running() {
        int status = 0;
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
        m_pid = -1;
        return false;
    }
    int Wait() {
        int status = 0;
        if (m_pid > 0) ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path m_out;
    pid_t m_pid = -1;
};

// A memory figure of a process's status ("VmHWM:", "VmRSS:"), in MiB.
double process_status_mib(long pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
    return 0;
}
double process_peak_mib(long pid) { return process_status_mib(pid, "VmHWM:"); }
double process_rss_mib(long pid) { return process_status_mib(pid, "VmRSS:"); }

// This process's peak starts again from its current resident memory.
void restart_own_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    ::malloc_trim(0);  // what an earlier, larger measurement left free is no part of this one
}

size_t requests(const Simulator& sim) {
    const auto log = nlohmann::json::parse(sim.control("GET", "/sim/log"), nullptr, false);
    sim.control("POST", "/sim/log/clear");
    return log.is_array() ? log.size() : 0;
}

// One `vdsctl luns` while the work holds the subsystem (its rescan pass shown).
int listing_while(const char* work, int count, const Simulator& sim, double firstReading) {
    sim.control("POST", "/sim/log/clear");
    const Run listing = run({VDSCTL, "luns"});
    const size_t asked = requests(sim);
    std::printf("%5d LUNs: vdsctl luns while %-38s wall %.3f s (%.1f%% of the first reading), "
                "client CPU %.3f s, %zu requests (exit %d)\n",
                count, work, listing.wall, 100.0 * listing.wall / firstReading, listing.cpu, asked, listing.status);
    return listing.status != 0;
}

// The id of the first LUN of a --json listing or create-lun output in a file.
std::string first_lun(const fs::path& out) {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto rows = nlohmann::json::parse(line, nullptr, false);
        if (rows.is_array() && !rows.empty() && rows[0].contains("id")) return rows[0]["id"];
    }
    return "";
}

// A masked create, then the deletion of that LUN (mapped to the host, so its
// rescan passes end when the disk goes).
int during_lun_work(int count, const Simulator& sim, const fs::path& root, double firstReading) {
    int failures = 0;
    const fs::path out = root / "work.out";
    {
        Started create({VDSCTL, "--json", "--provider", "fc", "create-lun", "--size", "64M", "--mask",
                        e2e::SimulatedHost::kFcInitiator},
                       out);
        if (!create.Shows("host rescan pass")) return 1;
        failures += listing_while("a masked create-lun waits for the host", count, sim, firstReading);
        failures += create.Wait() != 0;
    }
    const std::string created = first_lun(out);
    if (created.empty()) return failures + 1;
    Started deletion({VDSCTL, "--json", "delete-lun", created}, out);
    if (!deletion.Shows("host rescan pass")) return failures + 1;
    failures += listing_while("an FC delete is in its rescan passes", count, sim, firstReading);
    return failures + (deletion.Wait() != 0);
}

// A refresh that changes nothing, the service's (`vdsctl refresh`: the
// provider's refresh and the picture's reading) beside the provider's own
// subsystem refresh in this process, of the same appliance, alternating.
int refresh_side_by_side(int count, const Simulator& sim, long pid, int rounds) {
    restart_own_peak();
    ZarvoSan san;
    if (!start_subsystem(sim, san)) return 1;
    double service = 0, own = 0;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        const double before = process_cpu(pid);
        failures += run({VDSCTL, "--provider", "fc", "refresh"}).status != 0;
        service += process_cpu(pid) - before;
        const double mine = cpu_seconds();
        failures += FAILED(san.RefreshSubSystem());
        own += cpu_seconds() - mine;
    }
    // Taken before the picture is measured here: its providers are no part of the in-process refresh.
    const double servicePeak = process_peak_mib(pid), ownPeak = process_peak_mib(::getpid());
    std::printf("%5d LUNs: refresh, service CPU %.3f s, the provider's in-process refresh CPU %.3f s (%.2fx), "
                "service RSS %.1f MiB (%d rounds)\n",
                count, service / rounds, own / rounds, own > 0 ? service / own : 0.0, process_rss_mib(pid), rounds);
    std::printf("%5d LUNs: peak RSS after %d refreshes: service %.1f MiB, the in-process load and refresh %.1f MiB "
                "(%.2fx)\n",
                count, rounds, servicePeak, ownPeak, ownPeak > 0 ? servicePeak / ownPeak : 0.0);
    const auto picture = measure_picture(rounds);
    if (!picture) return failures + 1;
    const double peak = process_peak_mib(pid);
    std::printf("%5d LUNs: the picture of %zu objects holds %.2f MiB of heap (%.1f%% of the service's peak RSS), "
                "reading it CPU %.3f s (%.1f%% of the in-process refresh); the providers with their first picture "
                "%.2f MiB (measured in this process)\n",
                count, picture->entries, picture->pictureMib, peak > 0 ? 100.0 * picture->pictureMib / peak : 0.0,
                picture->readCpu, own > 0 ? 100.0 * picture->readCpu * rounds / own : 0.0, picture->providersMib);
    return failures;
}

// The appliance is read on its own after the first command: waits (up to
// two minutes) until a listing holds every LUN, and gives its lines.
size_t wait_until_listed(int count, const fs::path& root) {
    size_t listed = 0;
    for (int i = 0; i < 1200 && listed <= static_cast<size_t>(count); ++i) {
        Started listing({VDSCTL, "luns"}, root / "luns.out");
        listing.Wait();
        std::ifstream in(root / "luns.out");
        listed = static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        if (listed <= static_cast<size_t>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return listed;
}

// A heap set-up of the service: what its start adds to its environment.
struct Heap {
    std::string label;
    std::vector<std::string> env;
};

// What a heap set-up costs: listings idle, during refreshes and after them,
// and the service's peak memory over all of it.
struct HeapFigures {
    double idleCpu = 0, idleWall = 0, duringWall = 0, afterCpu = 0, afterWall = 0, peak = 0;
    double files = 0, anonymous = 0;  // the resident memory at the end: mapped files (the libraries), the rest
    size_t listed = 0;  // the lines of one listing: a listing of every LUN, not a refusal
    bool ok = false;
};

constexpr int kHeapListings = 30;

// `listings` runs of `vdsctl luns`: the service's CPU and the wall time, per listing.
std::pair<double, double> listings_cost(long pid, int listings, int& failures) {
    const double before = process_cpu(pid);
    double wall = 0;
    for (int i = 0; i < listings; ++i) {
        const Run r = run({VDSCTL, "luns"});
        wall += r.wall;
        failures += r.status != 0;
    }
    return {(process_cpu(pid) - before) / listings, wall / listings};
}

HeapFigures measure_heap(int count, const Heap& heap, const fs::path& root, int rounds) {
    HeapFigures f;
    Simulator sim(appliance_with_luns(count));
    if (!sim.running()) return f;
    filer_record_list& list = process_filer_record_list();
    list.Clear();
    list.Add(u"", platform::utf8_to_wide_lossy(appliance_address()), u"root", u"zarvo123", 2);
    if (FAILED(list.Save()) || run({SANPROVD, "-Service"}).status != 0) return f;
    int failures = run({VDSCTL, "--provider", "fc", "subsystems"}, heap.env).status != 0;  // starts the service
    const long pid = service_pid(root);
    f.listed = wait_until_listed(count, root);
    failures += f.listed <= static_cast<size_t>(count);
    std::tie(f.idleCpu, f.idleWall) = listings_cost(pid, kHeapListings, failures);
    int during = 0;
    for (int i = 0; i < rounds; ++i) {
        Started refresh({VDSCTL, "--provider", "fc", "refresh"}, root / "refresh.out");
        while (refresh.Running()) {
            const Run r = run({VDSCTL, "luns"});
            f.duringWall += r.wall;
            failures += r.status != 0;
            ++during;
        }
        failures += refresh.Wait() != 0;
    }
    f.duringWall /= std::max(during, 1);
    std::tie(f.afterCpu, f.afterWall) = listings_cost(pid, kHeapListings, failures);
    f.peak = process_peak_mib(pid);
    f.files = process_status_mib(pid, "RssFile:");
    f.anonymous = process_status_mib(pid, "RssAnon:");
    run({SCM, "stop", "SanProvD"});
    for (int i = 0; i < 600 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run({SANPROVD, "-UnregServer"});
    list.Clear();
    f.ok = failures == 0;
    return f;
}

// The heap set-ups side by side: the service as built, and each other one.
int compare_heaps(int count, const fs::path& root, const std::vector<Heap>& heaps, int rounds) {
    std::vector<HeapFigures> figures;
    for (const Heap& heap : heaps) figures.push_back(measure_heap(count, heap, root, rounds));
    const auto row = [&](const char* what, auto value, const char* unit) {
        std::printf("%5d LUNs: heap %-40s", count, what);
        for (const HeapFigures& f : figures) std::printf(" %12.4f%s", value(f), unit);
        std::printf("\n");
    };
    std::printf("%5d LUNs: heap %-40s", count, "set-up");
    for (const Heap& heap : heaps) std::printf(" %14s", heap.label.c_str());
    std::printf("\n");
    row("lines of one listing", [](const HeapFigures& f) { return static_cast<double>(f.listed); }, "  ");
    row("listing service CPU, idle", [](const HeapFigures& f) { return f.idleCpu; }, " s");
    row("listing wall, idle", [](const HeapFigures& f) { return f.idleWall; }, " s");
    row("listing wall, during refreshes", [](const HeapFigures& f) { return f.duringWall; }, " s");
    row("listing service CPU, after refreshes", [](const HeapFigures& f) { return f.afterCpu; }, " s");
    row("listing wall, after refreshes", [](const HeapFigures& f) { return f.afterWall; }, " s");
    row("service peak RSS", [](const HeapFigures& f) { return f.peak; }, " M");
    row("service RSS at the end: mapped files", [](const HeapFigures& f) { return f.files; }, " M");
    row("service RSS at the end: heap and stacks", [](const HeapFigures& f) { return f.anonymous; }, " M");
    return static_cast<int>(std::count_if(figures.begin(), figures.end(), [](const HeapFigures& f) { return !f.ok; }));
}

// With `work`, the appliance holds one LUN less (the provider's LUN numbers
// run out at 1,024) and the listings run during the LUN work only.
struct Options {
    std::vector<int> counts;
    int rounds = 5;     // of the refresh side by side
    bool work = true;   // the listings during LUN work too
    bool heapsOnly = false;
    // The service as built beside glibc's arena per thread (the tunable the
    // service defers to), and any set-up given with --heap LABEL:NAME=VALUE.
    std::vector<Heap> heaps = {{"as built", {}}, {"thread arenas", {"GLIBC_TUNABLES=glibc.malloc.arena_max=64"}}};
};

int measure(int count, const fs::path& root, bool work, const Options& options) {
    auto state = appliance_with_luns(count);
    if (work && !state["luns"].empty()) state["luns"].erase(state["luns"].size() - 1);
    Simulator sim(state);
    if (!sim.running()) {
        std::fprintf(stderr, "the simulated appliance did not start\n");
        return 1;
    }
    // The host that the create and the delete rescan: never the real machine.
    const e2e::SimulatedHost host({appliance_address() + ":80"}, "iqn.1994-05.com.example:listing-bench");
    host.Export();
    filer_record_list& list = process_filer_record_list();
    list.Clear();
    list.Add(u"", platform::utf8_to_wide_lossy(appliance_address()), u"root", u"zarvo123", 2);
    if (FAILED(list.Save()) || run({SANPROVD, "-Service"}).status != 0) {
        std::fprintf(stderr, "sanprovd did not install\n");
        return 1;
    }
    sim.control("POST", "/sim/log/clear");
    const Run first = run({VDSCTL, "--provider", "fc", "subsystems"});
    const long pid = service_pid(root);
    std::printf("%5d LUNs: first reading (service start, providers, appliance) wall %.2f s, client CPU %.3f s, "
                "service CPU %.2f s, %zu requests (exit %d)\n",
                count, first.wall, first.cpu, process_cpu(pid), requests(sim), first.status);
    int failures = first.status != 0;
    failures += wait_until_listed(work ? count - 1 : count, root) <= static_cast<size_t>(work ? count - 1 : count);
    const std::vector<std::pair<const char*, std::vector<std::string>>> listings = {
        {"luns", {VDSCTL, "luns"}},
        {"--json luns", {VDSCTL, "--json", "luns"}},
        {"subsystems", {VDSCTL, "subsystems"}},
    };
    for (const auto& [name, args] : work ? decltype(listings){} : listings) {
        double wall = 0, client = 0, service = 0;
        size_t asked = 0;
        for (int i = 0; i < kRepeats; ++i) {
            const double before = process_cpu(pid);
            const Run listing = run(args);
            service += process_cpu(pid) - before;
            wall += listing.wall;
            client += listing.cpu;
            asked += requests(sim);
            failures += listing.status != 0;
        }
        std::printf("%5d LUNs: vdsctl %-12s wall %.3f s (%.1f%% of the first reading), client CPU %.3f s, "
                    "service CPU %.3f s, %.1f requests per listing\n",
                    count, name, wall / kRepeats, 100.0 * wall / kRepeats / first.wall, client / kRepeats,
                    service / kRepeats, static_cast<double>(asked) / kRepeats);
    }
    if (!work) failures += refresh_side_by_side(count, sim, pid, options.rounds);
    if (work) failures += during_lun_work(count, sim, root, first.wall);
    run({SCM, "stop", "SanProvD"});
    for (int i = 0; i < 600 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run({SANPROVD, "-UnregServer"});
    list.Clear();
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::StateRoot root;
    if (!root.valid()) return 1;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--no-work")
            options.work = false;
        else if (arg == "--heaps")
            options.heapsOnly = true;
        else if (arg == "--heap" && i + 1 < argc) {
            const std::string spec = argv[++i];
            const size_t colon = spec.find(':');
            Heap heap{spec.substr(0, colon), {}};
            std::istringstream settings(colon == std::string::npos ? "" : spec.substr(colon + 1));
            for (std::string setting; std::getline(settings, setting, ',');) heap.env.push_back(setting);
            options.heaps.push_back(heap);
        }
        else
            options.counts.push_back(std::atoi(argv[i]));
    }
    if (options.counts.empty()) options.counts = {1024, 2048};
    int failures = 0;
    for (int count : options.counts) {
        if (!options.heapsOnly) {
            failures += measure(count, root.path(), false, options);
            if (options.work) failures += measure(count, root.path(), true, options);
        }
        failures += compare_heaps(count, root.path(), options.heaps, options.rounds);
    }
    return failures == 0 ? 0 : 1;
}
