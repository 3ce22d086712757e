// The service manager's view of a service process.
#include <platform/state_root.h>
#include <platform/winsvc.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// A status file that holds no status (damaged, or a link to any file, even
// one that reads as a running service) is named once and taken as stopped:
// a start is not refused as already running, and a query does not invent a
// state. Whether a service runs is its instance lock's to tell.
TEST_F(ServiceManager, AStatusFileThatHoldsNoStatusIsNamedAndTakenAsStopped) {
    const fs::path elsewhere = m_root / "elsewhere";
    std::ofstream(elsewhere) << SERVICE_RUNNING << " 0 0 " << ::getpid() << "\n";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string named;  // what standard error says of the file, after its path
    };
    const auto text = [](const char* content) {
        return [content](const fs::path& file) { std::ofstream(file) << content; };
    };
    const std::string noStatus = " holds no service status: the service is taken as stopped\n";
    const std::vector<Case> cases = {
        {"garbage", text("garbage\n"), noStatus},
        {"empty", text(""), noStatus},
        {"cut short", text("4 0"), noStatus},
        {"no state", text("99 0 0 1\n"), noStatus},
        {"more than a status", text("1 0 0 1 1 1\n"), noStatus},
        {"a link", [&](const fs::path& file) { fs::create_symlink(elsewhere, file); },
         " is a symbolic link; it is not followed: the service is taken as stopped\n"},
        {"a directory", [](const fs::path& file) { fs::create_directory(file); },
         " cannot be read as a service status (Operation not permitted): the service is taken as stopped\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::u16string name = u"Damaged" + std::u16string(1, static_cast<char16_t>(u'A' + i));
        const SC_HANDLE service = CreateServiceW(m_scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                                 u"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        const fs::path file = platform::state_dir("run/scm") / ("Damaged" + std::string(1, char('A' + i)) + ".status");
        c.make(file);
        ::testing::internal::CaptureStderr();
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), file.string() + c.named) << "named once";
        EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << "refused: " << GetLastError();
        CloseServiceHandle(service);
    }
    std::ifstream in(elsewhere);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, std::to_string(SERVICE_RUNNING) + " 0 0 " + std::to_string(::getpid()));
}

namespace {

std::atomic<DWORD> g_control{0};

void ProbeHandler(DWORD control) { g_control = control; }

// Runs until a control arrives, as a service does.
void ProbeMain(DWORD, LPWSTR*) {
    RegisterServiceCtrlHandlerW(u"Probe", ProbeHandler);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (g_control == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// A stop request is read as untrusted as a status: a link there is not
// followed (a file elsewhere that holds a control delivers nothing), and a
// file that holds no request is named and dropped; a request then still stops.
TEST_F(ServiceManager, AStopRequestIsReadWithoutFollowingALinkAndOnlyWhenItHoldsOne) {
    const fs::path elsewhere = m_root / "elsewhere";
    std::ofstream(elsewhere) << SERVICE_CONTROL_STOP << "\n";
    const fs::path stop = platform::state_dir("run/scm") / "Probe.stop";
    fs::create_symlink(elsewhere, stop);
    g_control = 0;
    ::setenv("SANPROV_SCM_SERVICE", "Probe", 1);
    ::testing::internal::CaptureStderr();
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"Probe"), ProbeMain}, {nullptr, nullptr}};
    std::thread dispatcher([&] { EXPECT_TRUE(StartServiceCtrlDispatcherW(table)); });

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several of the dispatcher's looks
    fs::remove(stop);
    std::ofstream(stop) << "stop\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (fs::exists(stop) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(stop)) << "a request that is none is dropped";
    EXPECT_EQ(g_control, 0u) << "nothing delivered through the link or from the damaged request";

    std::ofstream(stop) << SERVICE_CONTROL_STOP << "\n";
    dispatcher.join();
    EXPECT_EQ(g_control, static_cast<DWORD>(SERVICE_CONTROL_STOP));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(stop.string() + " is a symbolic link; it is not followed: no control is delivered\n"),
              std::string::npos) << said;
    EXPECT_NE(said.find(stop.string() + " holds no control request: no control is delivered\n"), std::string::npos)
        << said;
    EXPECT_TRUE(fs::exists(elsewhere)) << "the link's target is left alone";
}

namespace {

std::atomic<DWORD> g_lateControl{0};

void LateProbeHandler(DWORD control) { g_lateControl = control; }

// A service whose start takes longer than the manager's first look for a
// control: its handler comes a while after its process began.
void LateProbeMain(DWORD, LPWSTR*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RegisterServiceCtrlHandlerW(u"Probe", LateProbeHandler);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_lateControl == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// A stop asked as the service starts waits for its handler: taken before the
// handler was registered, it would be lost and the service would run on.
TEST_F(ServiceManager, AControlThatArrivesBeforeTheHandlerIsDeliveredOnceTheHandlerIsThere) {
    std::ofstream(platform::state_dir("run/scm") / "Probe.stop") << SERVICE_CONTROL_STOP << "\n";
    g_lateControl = 0;
    ::setenv("SANPROV_SCM_SERVICE", "Probe", 1);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"Probe"), LateProbeMain}, {nullptr, nullptr}};
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(g_lateControl, static_cast<DWORD>(SERVICE_CONTROL_STOP));
}
