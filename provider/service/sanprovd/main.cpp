// sanprovd: the provider service and COM local server.
#include <hostlib/trace.h>
#include <service/core_dumps.h>
#include <service/service_module.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// Open before the entry point runs, closed after it returns.
trace_session g_traceSession;
}  // namespace

int main(int argc, char** argv) {
    // One heap arena for every thread, set before the first thread starts.
    // A reading of an appliance runs on whichever connection or worker thread
    // asks for it, and with an arena per thread each arena kept the free
    // memory of the largest reading it had held: the service grew by about a
    // reading for every thread that ever read. In one arena the next reading
    // reuses that memory wherever it runs. The service's threads mostly wait
    // on appliances and clients, so they seldom contend for the one arena.
    // An administrator's own malloc tunables (GLIBC_TUNABLES) win.
    if (!std::getenv("GLIBC_TUNABLES")) mallopt(M_ARENA_MAX, 1);
    // Before the stored list, and with it the passwords, can be read.
    ForbidCoreDumps();
    CServiceModule& module = _Module();
    module.Init();
    return module.WinMain(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}
