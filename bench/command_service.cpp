// A running service for timing whole vdsctl commands from outside (farm-bench
// pairs two such services, say this tree's and an older one's): a state root
// of its own, a simulated appliance of a few LUNs (ZarvoLun0, ZarvoLun1 …) and
// a simulated host, sanprovd installed there and started. It prints, on one
// line, the environment a vdsctl needs to reach that service, then serves
// until its standard input closes, and takes everything down.
//   command_service [LUN count]   (default 4)
#include <model/filer_record_list.h>
#include <platform/text.h>

#include "bench_appliance.h"
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const bench::StateRoot root;
    if (!root.valid()) return 1;
    const int count = argc > 1 ? std::atoi(argv[1]) : 4;
    bench::Simulator sim(bench::appliance_with_luns(count));
    if (!sim.running()) {
        std::fprintf(stderr, "the simulated appliance did not start\n");
        return 1;
    }
    const e2e::SimulatedHost host({bench::appliance_address() + ":80"}, "iqn.1994-05.com.example:command-bench");
    host.Export();
    filer_record_list& list = process_filer_record_list();
    list.Clear();
    list.Add(u"", platform::utf8_to_wide_lossy(bench::appliance_address()), u"root", u"zarvo123", 2);
    if (FAILED(list.Save()) || shell(std::string(SANPROVD) + " -Service") != 0 ||
        shell(std::string(VDSCTL) + " --provider fc luns") != 0) {
        std::fprintf(stderr, "sanprovd did not start\n");
        return 1;
    }
    std::printf("SANPROV_ROOT=%s %s\n", root.path().c_str(), host.Environment().c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    shell(std::string(SCM) + " stop SanProvD");
    shell(std::string(SANPROVD) + " -UnregServer");
    list.Clear();
    return 0;
}
