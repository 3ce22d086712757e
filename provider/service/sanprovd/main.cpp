// sanprovd: the provider service and COM local server.
#include <hostlib/trace.h>
#include <service/core_dumps.h>
#include <service/service_module.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
// Open before the entry point runs, closed after it returns.
trace_session g_traceSession;
}  // namespace

int main(int argc, char** argv) {
    // Before the stored list, and with it the passwords, can be read.
    ForbidCoreDumps();
    CServiceModule& module = _Module();
    module.Init();
    return module.WinMain(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}
