// The service manager's view of a service process.
#include <platform/state_root.h>
#include <platform/winsvc.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprov-scm-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        const char* before = std::getenv("SANPROV_ROOT");
        if (before) m_before = before;
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        m_service = CreateServiceW(m_scm, u"Probe", u"Probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(m_service, nullptr);
    }
    void TearDown() override {
        if (m_service) CloseServiceHandle(m_service);
        if (m_scm) CloseServiceHandle(m_scm);
        if (m_before.empty()) ::unsetenv("SANPROV_ROOT");
        else ::setenv("SANPROV_ROOT", m_before.c_str(), 1);
        fs::remove_all(m_root);
    }
    // The record a running service process leaves: its state and its pid.
    static void ReportRunning(pid_t pid) {
        std::ofstream(platform::state_dir("run/scm") / "Probe.status") << SERVICE_RUNNING << " 0 0 " << pid << "\n";
    }

    fs::path m_root;
    std::string m_before;
    SC_HANDLE m_scm = nullptr;
    SC_HANDLE m_service = nullptr;
};

}  // namespace

// A parent that reaps late leaves its dead child a zombie for a while: it
// answers kill(pid, 0), but it runs no more.
TEST_F(ServiceManager, AServiceProcessThatEndedIsStoppedEvenBeforeItIsReaped) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    ReportRunning(child);

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(m_service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED) << "it ended without saying it stopped";
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(StartServiceW(m_service, 0, nullptr)) << "not refused as already running: " << GetLastError();
    ::waitpid(child, nullptr, 0);

    ReportRunning(::getpid());
    ASSERT_TRUE(QueryServiceStatus(m_service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "a live process runs";
}
