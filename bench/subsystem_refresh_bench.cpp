// A refresh of a Fibre Channel subsystem whose appliance holds many LUNs: the
// provider's own LUNs (numbers 0 to 1023) and, beyond them, an administrator's.
// For each size it prints each refresh's wall time, the requests and reply
// bytes per LUN, the provider's CPU time and the process's peak RSS; then the
// refreshes' median and range, and the requests of one refresh by name.
//   subsystem_refresh_bench [--late MS] [--runs N] [LUN counts...]   (default: 1 run of 1024 and 2048)
// --late holds every reply of the appliance MS milliseconds (the first
// reading excepted), as a distant appliance would.
#include <model/filer_object_container.h>
#include <model/zarvo_san.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_appliance.h"

namespace {

using bench::cpu_seconds;
using bench::peak_rss_kib;

struct Options {
    int lateMs = 0;
    int runs = 1;
    std::vector<int> counts;
};

// One refresh, printed; its wall time, or a negative one when it failed.
double refresh_once(const bench::Simulator& sim, ZarvoSan& san, int count,
                    std::map<std::string, int>& requests) {
    sim.control("POST", "/sim/log/clear");
    const double cpuBefore = cpu_seconds();
    const auto begin = std::chrono::steady_clock::now();
    const HRESULT hr = san.RefreshSubSystem();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = cpu_seconds() - cpuBefore;
    const auto log = nlohmann::json::parse(sim.control("GET", "/sim/log"), nullptr, false);
    size_t bytes = 0;
    requests.clear();
    for (const auto& entry : log) {
        bytes += entry.value("reply-bytes", 0);
        ++requests[entry.value("request", std::string("-"))];
    }
    const size_t luns = san.GetContainer()->m_lunMap.size();
    std::printf("%5d LUNs (%zu loaded, refresh 0x%08X): wall %.2f s, %.2f requests and %.0f reply bytes per LUN, "
                "provider CPU %.2f s (%.0f%% of wall), peak RSS %.1f MiB\n",
                count, luns, static_cast<unsigned>(hr), wall, static_cast<double>(log.size()) / count,
                static_cast<double>(bytes) / count, cpu, 100.0 * cpu / wall, peak_rss_kib() / 1024.0);
    std::fflush(stdout);
    return FAILED(hr) || luns != static_cast<size_t>(count) ? -1 : wall;
}

int run(int count, const Options& options) {
    bench::Simulator sim(bench::appliance_with_luns(count));
    ZarvoSan san;
    if (!bench::start_subsystem(sim, san)) return 1;
    if (options.lateMs > 0) {
        const std::string late = std::to_string(options.lateMs / 1000.0);
        sim.control("POST", "/sim/faults", R"({"kind": "delay", "delay": )" + late + R"(, "count": -1})");
    }
    std::vector<double> walls;
    std::map<std::string, int> requests;
    for (int i = 0; i < options.runs; ++i) {
        const double wall = refresh_once(sim, san, count, requests);
        if (wall < 0) return 1;
        walls.push_back(wall);
    }
    std::sort(walls.begin(), walls.end());
    int total = 0;
    for (const auto& [name, n] : requests) total += n;
    std::printf("refresh of %d LUNs, replies %d ms late: n %zu, median %.2f s, range %.2f-%.2f s; "
                "%d requests (%.2f per LUN):\n",
                count, options.lateMs, walls.size(), walls[walls.size() / 2], walls.front(), walls.back(), total,
                static_cast<double>(total) / count);
    for (const auto& [name, n] : requests) std::printf("  %6d %s\n", n, name.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::StateRoot root;
    if (!root.valid()) return 1;
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--late") == 0 && i + 1 < argc) options.lateMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) options.runs = std::max(1, std::atoi(argv[++i]));
        else options.counts.push_back(std::atoi(argv[i]));
    }
    if (options.counts.empty()) options.counts = {1024, 2048};
    int failures = 0;
    for (int count : options.counts) failures += run(count, options);
    return failures == 0 ? 0 : 1;
}
