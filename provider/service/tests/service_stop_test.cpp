// The stop path under the service manager: a stop that comes while the
// service starts or sets its status ends it, and what the manager reads is
// the state the service is in.
#include <service/service_module.h>

#include <platform/state_root.h>
#include <platform/thread.h>
#include <platform/winuser.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr auto kStopBound = std::chrono::seconds(20);  // a lost stop runs until the idle stop, a minute

class ServiceStop : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprov-service-stop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }

    static fs::path ScmFile(const char* suffix) { return platform::state_dir("run/scm") / (std::string("SanProvD") + suffix); }

    // The state the service last reported to the manager (0: none).
    static DWORD ReportedState() {
        std::ifstream in(ScmFile(".status"));
        DWORD state = 0;
        in >> state;
        return state;
    }

    // Asks a stop as `scm stop` does: the request appears whole.
    static void AskStop() {
        const fs::path stop = ScmFile(".stop");
        std::ofstream(stop.string() + ".new") << SERVICE_CONTROL_STOP << "\n";
        fs::rename(stop.string() + ".new", stop);
    }

    // Runs the module as the service manager's process does. True when the
    // run ended by itself within the bound (else it is ended). `statesSeen`
    // collects the states the manager could read meanwhile.
    static bool RunAsService(CServiceModule& module, std::set<DWORD>* statesSeen = nullptr) {
        ::setenv("SANPROV_SCM_SERVICE", "SanProvD", 1);
        std::promise<void> ended;
        auto end = ended.get_future();
        std::thread run([&] {
            module.WinMain();
            ended.set_value();
        });
        const auto until = std::chrono::steady_clock::now() + kStopBound;
        bool byItself = false;
        while (!(byItself = end.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) &&
               std::chrono::steady_clock::now() < until)
            if (statesSeen) statesSeen->insert(ReportedState());
        if (!byItself) PostThreadMessageW(module.m_dwThreadID, WM_QUIT, 0, 0);
        run.join();
        return byItself;
    }

    fs::path m_root;
};

}  // namespace

// The stop comes before the run has a message loop to end: the run sees it
// and ends, and the manager never reads that the service runs.
TEST_F(ServiceStop, AStopBeforeTheRunHasItsLoopEndsItAndNoRunningStateIsReported) {
    CServiceModule& module = _Module();
    module.Init();
    CServiceModule::ServiceHandler(SERVICE_CONTROL_STOP);
    std::set<DWORD> seen;
    EXPECT_TRUE(RunAsService(module, &seen)) << "the stop was lost: the service ran on";
    EXPECT_EQ(seen.count(SERVICE_RUNNING), 0u) << "running reported after the stop was asked";
    EXPECT_EQ(ReportedState(), static_cast<DWORD>(SERVICE_STOPPED));
}

// Stops that arrive at one moment after another of the start, while the
// service reports starting, running or sets up its loop: each one ends the
// run, and the last state reported is stopped.
TEST_F(ServiceStop, AStopArrivingAtAnyMomentOfTheStartEndsTheServiceAsStopped) {
    CServiceModule& module = _Module();
    for (int delayMs = 0; delayMs <= 100; delayMs += 7) {
        SCOPED_TRACE("stop asked " + std::to_string(delayMs) + " ms after the start");
        module.Init();
        std::thread asker([delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            AskStop();
        });
        const bool ended = RunAsService(module);
        asker.join();
        EXPECT_TRUE(ended) << "the stop was lost: the service ran on";
        EXPECT_EQ(ReportedState(), static_cast<DWORD>(SERVICE_STOPPED));
        fs::remove(ScmFile(".stop"));
    }
}
