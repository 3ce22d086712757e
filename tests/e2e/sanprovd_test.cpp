// sanprovd as a program: its switches, the registration it leaves in the
// registry store and its events, and its life as a plain COM server.
#include <platform/apartment.h>
#include <platform/classtable.h>
#include <platform/clock.h>
#include <platform/comalloc.h>
#include <platform/local_server.h>
#include <platform/provider_admin.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <platform/vds_admin.h>
#include <platform/winsvc.h>
#include <platform/winuser.h>
#include <model/filer_record_list.h>
#include <service/core_dumps.h>
#include <service/service_module.h>
#include <vds/provider_ids.h>
#include <vds/zarvo_provider.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary state root, exported as SANPROV_ROOT before any tool runs, so
// every tool and every service process they start reads and writes there; TearDown removes the
// whole tree.
class Sanprovd : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprovd-XXXXXX";
        m_root = ::mkdtemp(pattern);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    static pid_t spawn(const char* argument) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(SANPROVD, SANPROVD, argument, static_cast<char*>(nullptr));  // a null argument: no switch
            ::_exit(127);
        }
        // In the child, a failed execl ends with status 127, which run then reports like any other
        // exit status.
        return pid;
    }
    static int run(const char* argument) {
        int status = 0;
        ::waitpid(spawn(argument), &status, 0);
        // A process killed by a signal comes back as -1, so callers comparing with 0 see it as a
        // failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Keeps, for each line of the service's JSON-lines event log, the text between the "text":"
    // marker and the first escaped CR LF after it: a line holding "text":"Service started.\r\n..."
    // gives Service started. The 8 skips the marker's eight characters. A missing log gives an
    // empty list.
    std::vector<std::string> events() const {
        std::ifstream in(m_root / "eventlog" / "SanProvD.jsonl");
        std::vector<std::string> texts;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("\"text\":\"");
            texts.push_back(line.substr(at + 8, line.find("\\r\\n", at) - at - 8));
        }
        return texts;
    }
    static bool key_exists(HKEY root, const std::u16string& path) {
        HKEY key = nullptr;
        // Any failure to open, not only a missing key, counts as absent.
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    static std::u16string text(HKEY root, const std::u16string& path, const WCHAR* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<none>";
        WCHAR buf[1024] = {};
        DWORD size = sizeof buf;
        const LSTATUS s = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(key);
        return s == ERROR_SUCCESS ? buf : u"<none>";
    }

    fs::path m_root;
};

// Paths below HKEY_LOCAL_MACHINE of the service's record and of its Application event source.
const std::u16string kService = u"SYSTEM\\CurrentControlSet\\Services\\SanProvD";
const std::u16string kEventSource = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\SanProvD";

}  // namespace

TEST_F(Sanprovd, InstallReinstallAndUninstallLeaveTheirRegistrationAndEvents) {
    ASSERT_EQ(run("-Service"), 0);
    // The service's ImagePath must be the built image, widened with utf8_to_wide_lossy.
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kService, u"ImagePath"), platform::utf8_to_wide_lossy(SANPROVD));
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kService, u"DisplayName"), u"Zarvo VDS Hardware Provider");
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kService, u"ObjectName"), u"LocalSystem");
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kService, u"DependOnService"), u"RPCSS");
    // The event source's message file, and below the class's LocalServer32, must both be the same
    // image as the service.
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kEventSource, u"EventMessageFile"),
              text(HKEY_LOCAL_MACHINE, kService, u"ImagePath"));
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"Zarvo.VdsProviderAdmin\\CurVer", nullptr), u"Zarvo.VdsProviderAdmin.1");
    // The class id is read from the versioned ProgID and its AppId from the class, so the checks
    // follow the registration chain instead of fixed ids.
    const std::u16string adminClsid = text(HKEY_CLASSES_ROOT, u"Zarvo.VdsProviderAdmin.1\\CLSID", nullptr);
    const std::u16string appId = text(HKEY_CLASSES_ROOT, u"CLSID\\" + adminClsid, u"AppId");
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"AppID\\" + appId, u"LocalService"), u"SanProvD");
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"AppID\\SanProvD.EXE", u"AppId"), appId);
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, u"CLSID\\" + adminClsid + u"\\LocalServer32", nullptr),
              text(HKEY_LOCAL_MACHINE, kService, u"ImagePath"));
    for (const auto* progId : {u"Zarvo.VdsProviderFC.1", u"Zarvo.VdsProviderIscsi.1"})
        EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, progId)) << "ProgID";
    const auto providers = platform::vds_registered_providers();
    ASSERT_EQ(providers.size(), 2u);
    for (const auto& p : providers) {
        EXPECT_EQ(p.version, u"1.0.1094.0");
        EXPECT_EQ(p.type, VDS_PT_HARDWARE);
    }

    // The slash and lower-case form of the switch is accepted as the same install.
    ASSERT_EQ(run("/service"), 0) << "a second install changes the record and registers the providers again";
    EXPECT_EQ(platform::vds_registered_providers().size(), 2u);

    ASSERT_EQ(run("-UnregServer"), 0);
    // Removing the service key also removes everything below it, such as its Parameters.
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kService)) << "the key goes with its subkeys";
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kEventSource));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"CLSID\\" + adminClsid));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, u"AppID\\" + appId));
    // Uninstall removes only its own classes below CLSID, never the shared key itself.
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, u"CLSID")) << "never removed";
    EXPECT_TRUE(platform::vds_registered_providers().empty());
    // The install writes two events, the reinstall a configuration change and a second provider
    // install, the uninstall the last two.
    EXPECT_EQ(events(), (std::vector<std::string>{"Service installed.", "Provider version 1.0.1094.0 installed.",
                                                   "Service configuration has been modified.",
                                                   "Provider version 1.0.1094.0 installed.", "Service removed.",
                                                   "Provider uninstalled."}));
}

TEST_F(Sanprovd, WithoutTheServiceManagerItServesAsAPlainComServerUntilItsLastObjectGoes) {
    // With no switch and no service manager, the process runs as a plain COM server.
    const pid_t server = spawn(nullptr);
    // Generous bounds: a loaded machine can take seconds to start a process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait ends on the socket appearing or after 30 seconds; if the socket never came, the
    // activation below fails.
    while (std::chrono::steady_clock::now() < deadline && !platform::is_local_server() &&
           !fs::exists(platform::local_server_socket()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    IZarvoVdsProviderAdmin* admin = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IZarvoVdsProviderAdmin,
                               reinterpret_cast<void**>(&admin)),
              S_OK);
    // count starts at 1 so that a 0 afterwards shows LoadFilerList wrote it; a fresh root has no
    // stored records.
    ULONG count = 1;
    FILER_RECORD** records = nullptr;
    EXPECT_EQ(admin->LoadFilerList(0, &count, &records), S_OK);
    EXPECT_EQ(count, 0u);
    admin->Release();

    int status = -1;
    const auto ending = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Releasing the only object should end the server; this polls for its exit for up to 30
    // seconds.
    while (std::chrono::steady_clock::now() < ending && ::waitpid(server, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // status stays -1 while the server runs, and -1 is not an exit, so a server still running is
    // killed and reaped before the failure.
    if (!WIFEXITED(status)) {
        ::kill(server, SIGKILL);
        ::waitpid(server, &status, 0);
        FAIL() << "the server did not end with its last object";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(events(), std::vector<std::string>{}) << "no service events outside the service manager";
    // The ended server leaves no socket behind.
    EXPECT_FALSE(fs::exists(platform::local_server_socket()));
}

namespace {
// Runs the service-manager tool through the shell with standard error folded into standard output
// and returns everything it printed; arguments are pasted in unquoted, so the shell splits them on
// spaces.
std::string scm(const std::string& arguments) {
    std::string out;
    FILE* p = ::popen((std::string(SCM) + " " + arguments + " 2>&1").c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}
// Polls scm query up to 200 times 50 ms apart, about 10 seconds, and is true as soon as the output
// holds the state anywhere.
bool wait_for_state(const std::string& state) {
    for (int i = 0; i < 200; ++i) {
        if (scm("query SanProvD").find(state) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
}  // namespace

// A word scm does not know is named, whatever else the line holds, and
// nothing is opened for it.
TEST_F(Sanprovd, TheServiceManagerNamesAnUnknownCommand) {
    ASSERT_EQ(run("-Service"), 0);
    // The expected word is everything before the first space, so both "restart SanProvD" and a
    // bare "restart" expect restart to be named, with the usage line following straight after.
    for (const std::string line : {"restart SanProvD", "restart", "status NoSuchService"}) {
        const std::string out = scm(line);
        const std::string word = line.substr(0, line.find(' '));
        EXPECT_NE(out.find("scm: unknown command '" + word + "'\nusage: scm "), std::string::npos) << line << ": " << out;
    }
}

TEST_F(Sanprovd, RunsUnderTheServiceManagerAndAnActivationStartsIt) {
    ASSERT_EQ(run("-Service"), 0);
    // Just installed, the service stays STOPPED until something starts it.
    EXPECT_NE(scm("query SanProvD").find("STOPPED"), std::string::npos);

    // Nothing listens: the activation starts the service through its AppID and retries.
    IZarvoVdsProviderAdmin* admin = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, 23, IID_IZarvoVdsProviderAdmin,
                               reinterpret_cast<void**>(&admin)),
              S_OK);
    // The activation's start must leave the service RUNNING before it is used.
    EXPECT_TRUE(wait_for_state("RUNNING"));
    ULONG count = 1;
    FILER_RECORD** records = nullptr;
    EXPECT_EQ(admin->LoadFilerList(0, &count, &records), S_OK);
    admin->Release();
    EXPECT_TRUE(wait_for_state("RUNNING")) << "under the service manager the last object does not end it";

    // A stop that succeeds prints nothing; any output fails the check.
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_TRUE(wait_for_state("STOPPED"));
    EXPECT_NE(scm("stop SanProvD").find("1062"), std::string::npos) << "a stopped service takes no control";
    EXPECT_EQ(scm("start SanProvD"), "");
    EXPECT_TRUE(wait_for_state("RUNNING"));
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_TRUE(wait_for_state("STOPPED"));
    const auto texts = events();
    // The activation's start, the stop, the manual start and the last stop make exactly the final
    // four events; earlier entries belong to the install.
    const std::vector<std::string> tail(texts.end() - 4, texts.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Service started.", "Service stopped.", "Service started.",
                                              "Service stopped."}));
    EXPECT_EQ(run("-UnregServer"), 0);
    // After uninstall a query fails with 1060 instead of showing a state.
    EXPECT_NE(scm("query SanProvD").find("1060"), std::string::npos) << "the record is gone";
}

namespace {

// Read end of the command pipe in the service child, -1 in the test process; global because both
// the detached reader thread and the timer callback read from it.
int g_childCommands = -1;

// Posted to the service's message-loop thread: the two ticks of an idle
// period, then the loop is held (before it can take the WM_QUIT that the
// stop posted) until the test releases it.
void idle_ticks_then_hold(HWND, UINT, UINT_PTR, DWORD) {
    // Runs on the message-loop thread, so the ticks and the hold happen in that loop's order. The
    // read returns on the test's next byte or when the pipe closes, which the destructor's close
    // also brings about.
    _Module().IdleTick();
    _Module().IdleTick();
    char release;
    (void)!::read(g_childCommands, &release, 1);
}

// The service module in a child process, started as the service manager
// starts its image, under a clock that nothing moves: only the test's
// commands tick. `prepare` runs in the child before the module.
class ServiceChild {
public:
    // Forks: the child keeps only the read end, marks itself through SANPROV_SCM_SERVICE as
    // started by the service manager, runs prepare and the module's Init and WinMain, and exits 0
    // on success and 1 otherwise. The parent keeps only the write end, for send.
    explicit ServiceChild(const std::function<void()>& prepare = {}) {
        int commands[2];
        EXPECT_EQ(::pipe(commands), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(commands[1]);
            g_childCommands = commands[0];
            ::setenv("SANPROV_SCM_SERVICE", "SanProvD", 1);
            // This frame is never left, since the child ends by _exit, so the fake clock holds for
            // the whole service run.
            platform::ScopedFakeClock clock;
            if (prepare) prepare();
            // The module is made before the thread that may read it starts.
            CServiceModule& module = _Module();
            module.Init();
            // Reads one byte: 'h' posts the hold callback to the module's thread as a WM_TIMER
            // with the callback in the LPARAM, and 't' throws out of the thread, which ends the
            // process through std::terminate. Any other byte or a closed pipe ends the thread
            // doing nothing, so a later byte such as 'r' is read by the held callback instead.
            std::thread([] {
                char command;
                if (::read(g_childCommands, &command, 1) != 1) return;
                if (command == 'h')
                    PostThreadMessageW(_Module().m_dwThreadID, WM_TIMER, 0,
                                       reinterpret_cast<LPARAM>(&idle_ticks_then_hold));
                // As a thread that cannot be started is reported: nothing catches it.
                if (command == 't')
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                            "thread start");
            }).detach();
            ::_exit(module.WinMain() == 0 ? 0 : 1);
        }
        ::close(commands[0]);
        m_commands = commands[1];
    }
    // Closing the write end also releases a held loop; a child that wait already reaped is not
    // killed again.
    ~ServiceChild() {
        ::close(m_commands);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void send(char command) { EXPECT_EQ(::write(m_commands, &command, 1), 1); }
    void signal(int number) { ::kill(m_pid, number); }
    // Reaps once and sets the pid to -1 so the destructor cannot kill a reused pid. An exit gives
    // its status and a signal gives 100 plus its number: SIGSEGV, 11, gives 111.
    int wait() {
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_commands = -1;
};

// An activation in frames, so the test sees the server's own answer.
HRESULT create_over_the_socket() {
    // Talks the local server's framing directly: connect, expect a first frame whose second word
    // is 0, send the creation frame, then return the second word of the next frame as the HRESULT.
    // A failed connect, a short read or send, or a nonzero first frame gives RPC_E_DISCONNECTED.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, platform::local_server_socket().c_str(), sizeof addr.sun_path - 1);
    // Frames are a length and the payload; the creation is method 0 and the interface id.
    const uint32_t head[2] = {4 + sizeof(GUID), 0};
    std::vector<uint8_t> create(reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head + 2));
    const auto* iid = reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin);
    create.insert(create.end(), iid, iid + sizeof(GUID));
    // Both replies are read into this one array; only the second reply's HRESULT is returned.
    uint32_t answer[2] = {};  // length 4, HRESULT
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::recv(fd, answer, 8, MSG_WAITALL) == 8 && answer[1] == 0 &&
                    ::send(fd, create.data(), create.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(create.size()) &&
                    ::recv(fd, answer, 8, MSG_WAITALL) == 8;
    ::close(fd);
    return ok ? static_cast<HRESULT>(answer[1]) : RPC_E_DISCONNECTED;
}

// The real clock, counting the pauses of Sleep: an activation pauses before
// each retry.
class RetryCountingClock final : public platform::Clock {
public:
    explicit RetryCountingClock(std::shared_ptr<platform::Clock> real) : m_real(std::move(real)) {}
    ULONGLONG ticks() override { return m_real->ticks(); }
    ULONGLONG system_time() override { return m_real->system_time(); }
    void sleep(DWORD milliseconds) override {
        ++sleeps;
        m_real->sleep(milliseconds);
    }
    std::optional<std::chrono::steady_clock::time_point> real_deadline(ULONGLONG tick) override {
        return m_real->real_deadline(tick);
    }
    std::atomic<int> sleeps{0};

private:
    std::shared_ptr<platform::Clock> m_real;
};

}  // namespace

// Holds the service's stop midway, shows the raw refusal, then shows that the client's retry
// outlasts the stop and lands on a new service.
TEST_F(Sanprovd, AnActivationRacingTheIdleStopIsRefusedAndItsRetryReachesAFreshService) {
    ASSERT_EQ(run("-Service"), 0);
    ServiceChild stopping;
    ASSERT_TRUE(wait_for_state("RUNNING"));
    // The two idle ticks start the idle stop, and the hold keeps the loop from finishing it, so
    // the service reports STOP_PENDING while its socket still answers.
    stopping.send('h');
    ASSERT_TRUE(wait_for_state("STOP_PENDING"));
    // The raw frame exposes the server's own refusal, which the retrying client code would not
    // show.
    EXPECT_EQ(create_over_the_socket(), CO_E_SERVER_STOPPING) << "the stopping service makes no object";

    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    IZarvoVdsProviderAdmin* admin = nullptr;
    // The counting clock replaces the process's clock before the client thread starts, so the
    // activation's pauses between retries are counted; it is put back after the join.
    const auto clock = std::make_shared<RetryCountingClock>(platform::current_clock());
    const auto previous = platform::set_test_clock(clock);
    std::thread client([&] {
        hr = CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IZarvoVdsProviderAdmin,
                              reinterpret_cast<void**>(&admin));
        done = true;
    });
    // The activation pauses before each retry: once it has, it was refused.
    for (int i = 0; i < 3000 && clock->sleeps == 0 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(clock->sleeps.load(), 0) << "the activation was refused and waits to retry";
    EXPECT_FALSE(done) << "while the service stops, the activation is refused and retried";
    // The held loop now takes the stop's WM_QUIT and the old service ends, so the next retry
    // starts a fresh one.
    stopping.send('r');
    client.join();
    platform::set_test_clock(previous);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(stopping.wait(), 0);
    ASSERT_TRUE(wait_for_state("RUNNING")) << "the retry started a fresh service";
    ULONG count = 1;
    FILER_RECORD** records = nullptr;
    EXPECT_EQ(admin->LoadFilerList(0, &count, &records), S_OK);
    admin->Release();

    auto texts = events();
    ASSERT_GE(texts.size(), 4u);
    // The last four events hold both services' starts and the old one's stop, whose order across
    // the two processes is not fixed; only the inactivity event before the stop is ordered, and
    // the rest is compared sorted.
    std::vector<std::string> tail(texts.end() - 4, texts.end());
    EXPECT_LT(std::find(tail.begin(), tail.end(), "Service stopping due to inactivity."),
              std::find(tail.begin(), tail.end(), "Service stopped."));
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Service started.", "Service started.", "Service stopped.",
                                              "Service stopping due to inactivity."}));
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_TRUE(wait_for_state("STOPPED"));
    EXPECT_EQ(run("-UnregServer"), 0);
}

// Each prepare runs in the child before the module and makes one step of its start fail.
TEST_F(Sanprovd, AStartThatFailsLeavesItsFailureCodeForTheServiceManagerAndNoStopEvent) {
    ASSERT_EQ(run("-Service"), 0);
    struct Case {
        const char* step;
        std::function<void()> prepare;
        HRESULT code;
        std::string event;
    };
    // Calling CoInitializeSecurity first should make the module's own call get RPC_E_TOO_LATE, and
    // registering the FC provider's class object first should make the module's registration get
    // CO_E_OBJISREG.
    const Case cases[] = {
        {"security", [] { CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr); },
         RPC_E_TOO_LATE, "Failed to initialize the security descriptor"},
        {"class objects",
         [] {
             IUnknown* other = nullptr;
             DWORD cookie = 0;
             GetProviderClassObject(CLSID_ZarvoVdsProviderFC, IID_IUnknown, reinterpret_cast<void**>(&other));
             CoRegisterClassObject(CLSID_ZarvoVdsProviderFC, other, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
         },
         CO_E_OBJISREG, "Failed to register the class objects"},
    };
    for (const Case& c : cases) {
        // Only the events added during this case are compared, counted from the log's length
        // before it.
        const size_t before = events().size();
        ServiceChild child(c.prepare);
        EXPECT_NE(child.wait(), 0) << c.step;
        const std::string query = scm("query SanProvD");
        EXPECT_NE(query.find("STOPPED"), std::string::npos) << query;
        // The trailing space keeps the code from matching a longer number. SERVICE_EXIT_CODE
        // carries the HRESULT as an unsigned decimal: RPC_E_TOO_LATE, 0x80010119, appears as
        // 2147549465.
        EXPECT_NE(query.find("WIN32_EXIT_CODE 1066 "), std::string::npos) << c.step << ": " << query;
        EXPECT_NE(query.find("SERVICE_EXIT_CODE " + std::to_string(static_cast<uint32_t>(c.code)) + " "),
                  std::string::npos)
            << c.step << ": " << query;
        const auto texts = events();
        EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()), std::vector<std::string>{c.event})
            << c.step << ": no start, and no stop event for a start that failed";
    }
    EXPECT_EQ(run("-UnregServer"), 0);
}

TEST_F(Sanprovd, AServiceThatDiesShowsAsStoppedWithAFailureCode) {
    ASSERT_EQ(run("-Service"), 0);
    struct Case {
        const char* how;
        char command;  // or 0: the signal
        int signal;
        std::string event;
    };
    // A case with command 0 is delivered as its signal; 't' is the reader thread's uncaught
    // exception.
    const Case cases[] = {
        {"an exception nothing caught", 't', 0,
         "Service terminated unexpectedly: thread start: Resource temporarily unavailable"},
        {"a segmentation fault", 0, SIGSEGV, "Service terminated unexpectedly: signal 11 (SIGSEGV)"},
        {"an abort", 0, SIGABRT, "Service terminated unexpectedly: signal 6 (SIGABRT)"},
        {"interrupted", 0, SIGINT, "Service terminated unexpectedly: signal 2 (SIGINT)"},
        {"a user signal", 0, SIGUSR1, "Service terminated unexpectedly: signal 10 (SIGUSR1)"},
        {"the other user signal", 0, SIGUSR2, "Service terminated unexpectedly: signal 12 (SIGUSR2)"},
        {"killed (nothing in the process sees it)", 0, SIGKILL, ""},
    };
    for (const Case& c : cases) {
        const size_t before = events().size();
        ServiceChild child([] { ForbidCoreDumps(); });
        ASSERT_TRUE(wait_for_state("RUNNING")) << c.how;
        if (c.command) child.send(c.command);
        else child.signal(c.signal);
        const int ended = child.wait();
        EXPECT_NE(ended, 0) << c.how;
        if (c.signal) {
            // The status must be 100 plus the signal: the service writes its event and still dies
            // by that signal instead of exiting.
            EXPECT_EQ(ended, 100 + c.signal) << c.how << ": it still ends by its signal";
        }
        const std::string query = scm("query SanProvD");
        EXPECT_NE(query.find("STOPPED"), std::string::npos) << c.how << ": " << query;
        EXPECT_NE(query.find("WIN32_EXIT_CODE 1067 "), std::string::npos) << c.how << ": " << query;
        const auto texts = events();
        std::vector<std::string> added(texts.begin() + before, texts.end());
        std::vector<std::string> expected = {"Service started."};
        // SIGKILL's case has no event text, so only the start is expected from it.
        if (!c.event.empty()) expected.push_back(c.event);
        EXPECT_EQ(added, expected) << c.how;
    }
    EXPECT_EQ(run("-UnregServer"), 0);
}

// SIGTERM is how a Linux service manager or an administrator's kill asks a
// service to stop: the same orderly stop as the service manager's control.
// SIGPIPE before it changes nothing: a peer gone is a write's error.
TEST_F(Sanprovd, SigtermStopsTheServiceAsTheStopControlDoes) {
    ASSERT_EQ(run("-Service"), 0);
    const size_t before = events().size();
    ServiceChild child;
    ASSERT_TRUE(wait_for_state("RUNNING"));
    // After SIGPIPE the service gets 300 ms in which to die, and it must still be RUNNING.
    child.signal(SIGPIPE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(scm("query SanProvD").find("RUNNING"), std::string::npos) << "SIGPIPE ended the service";
    child.signal(SIGTERM);
    // Exit 0 shows an orderly end and not a death by SIGTERM, which wait would report as 115.
    EXPECT_EQ(child.wait(), 0) << "it ends by itself, not by the signal";
    const std::string query = scm("query SanProvD");
    EXPECT_NE(query.find("STOPPED"), std::string::npos) << query;
    // The trailing space keeps 0 from matching a longer code such as 1067.
    EXPECT_NE(query.find("WIN32_EXIT_CODE 0 "), std::string::npos) << query;
    const auto texts = events();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
              (std::vector<std::string>{"Service started.", "Service stopped."}));
    EXPECT_EQ(run("-UnregServer"), 0);
}

// Help and mistakes on the command line start nothing: no server idles
// beside the real one, and no event is written.
TEST_F(Sanprovd, HelpAndUnknownSwitchesAnswerAtOnceAndWriteNoEvents) {
    ASSERT_EQ(run("-Service"), 0);
    const size_t before = events().size();
    struct Case {
        const char* arguments;
        int status;
        const char* inOut;  // what standard output holds, or null for nothing
    };
    // Help exits 0 with the usage on standard output; every mistake, including a valid switch
    // beside a stray word or given twice, exits 2 and prints nothing there. The /? is quoted so
    // the shell passes it unchanged.
    const Case cases[] = {
        {"--help", 0, "-UnregServer"},
        {"'/?'", 0, "-Service"},
        {"--hlep", 2, nullptr},
        {"-Servce", 2, nullptr},
        {"-Service extra", 2, nullptr},
        {"extra -Service", 2, nullptr},
        {"extra -UnregServer", 2, nullptr},
        {"-Service -Service", 2, nullptr},
        {"start", 2, nullptr},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        std::string out;
        FILE* p = ::popen((std::string(SANPROVD) + " " + c.arguments + " 2>/dev/null").c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        const int raw = p ? ::pclose(p) : -1;
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << c.arguments;
        // A bad argument that started a server waiting to idle out would break this 20-second
        // bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.arguments;
        if (c.inOut) EXPECT_NE(out.find(c.inOut), std::string::npos) << c.arguments << ": " << out;
        else EXPECT_EQ(out, "") << c.arguments << ": the usage goes to standard error";
    }
    // The refusal names the word that is wrong, not a valid switch beside it.
    const std::pair<const char*, const char*> blamed[] = {
        {"--hlep", "sanprovd: unknown switch: --hlep\n"},
        {"-service extra", "sanprovd: unexpected word: extra\n"},
        {"extra -Service", "sanprovd: unexpected word: extra\n"},
        {"/Service -x", "sanprovd: unknown switch: -x\n"},
    };
    for (const auto& [arguments, message] : blamed) {
        std::string said;
        // The redirections run in order: standard error goes to the pipe, then standard output to
        // /dev/null, so only the error text is read.
        FILE* p = ::popen((std::string(SANPROVD) + " " + arguments + " 2>&1 >/dev/null").c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) said += buf;
        if (p) ::pclose(p);
        EXPECT_EQ(said.rfind(message, 0), 0u) << arguments << ": " << said;
        EXPECT_NE(said.find("usage: sanprovd"), std::string::npos) << said;
    }
    EXPECT_EQ(events().size(), before) << "nothing that is not the service writes service events";
    // None of these runs started the installed service.
    EXPECT_NE(scm("query SanProvD").find("STOPPED"), std::string::npos);
    EXPECT_EQ(run("-UnregServer"), 0);
}

TEST_F(Sanprovd, TheServiceManagerToolTellsAnUnreadableRegistryFromAMissingService) {
    ASSERT_EQ(run("-Service"), 0);
    const fs::path hive = m_root / "registry" / "HKLM.reg";
    {
        // Overwriting the hive with text makes it unreadable; every command must then report 1009
        // with its text and never the missing-record code 1060.
        std::ofstream out(hive, std::ios::binary | std::ios::trunc);
        out << "not a hive\n";
    }
    for (const char* command : {"query SanProvD", "start SanProvD", "stop SanProvD", "list"}) {
        const std::string said = scm(command);
        EXPECT_EQ(said.find("1060"), std::string::npos) << command << ": " << said;
        EXPECT_NE(said.find("failed: 1009 (The configuration registry database is corrupt.)"), std::string::npos)
            << command << ": " << said;
    }
}

TEST_F(Sanprovd, ItsMemoryNeverReachesACoreFile) {
    const pid_t server = spawn(nullptr);
    std::string limit;
    // Up to 500 tries 10 ms apart, about 5 seconds; the limits are read only once the socket
    // exists, so they are the ones the server set, and the loop stops at the first read that finds
    // the line.
    for (int i = 0; i < 500 && limit.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(platform::local_server_socket())) continue;
        std::ifstream in("/proc/" + std::to_string(server) + "/limits");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Max core file size", 0) == 0) limit = line;
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // The line reads like Max core file size 0 0 bytes; after the label, the first two fields are
    // the soft and the hard limit.
    std::istringstream fields(limit.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << limit;
    EXPECT_EQ(hard, "0") << limit << ": nothing the process loads can raise it again";
}

namespace {
// Returns only what vdsctl writes to standard error, since standard output goes to /dev/null;
// status is -1 when it did not exit normally.
std::string vdsctl_errors(const std::string& arguments, int& status) {
    std::string out;
    FILE* p = ::popen((std::string(VDSCTL) + " " + arguments + " 2>&1 >/dev/null").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int raw = p ? ::pclose(p) : -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}
}  // namespace

// A stand-in's file given relative to the starter's directory is read there,
// and one that cannot be loaded is said: an event naming it, and vdsctl.
TEST_F(Sanprovd, AStandInFileThatCannotBeLoadedIsNamedInAnEventAndByVdsctl) {
    ASSERT_EQ(run("-Service"), 0);
    const fs::path starter = m_root / "starter";
    fs::create_directories(starter / "fixtures");
    std::ofstream(starter / "fixtures" / "hba.json") << R"({"adapters": []})";
    const fs::path before = fs::current_path();
    // The start is made from starter with relative paths in the environment; the service is
    // expected to resolve both against this directory as the start sees it.
    fs::current_path(starter);
    ::setenv("SANPROV_LIB_HBAAPI", "lib/libHBAAPI.so", 1);  // not there
    ::setenv("SANPROV_HBA_FIXTURE", "fixtures/hba.json", 1);
    const std::string started = scm("start SanProvD");
    // The working directory goes back at once, so the later checks show the service keeps the
    // paths resolved at its start.
    fs::current_path(before);  // the service keeps what the start resolved
    const bool running = wait_for_state("RUNNING");
    int status = 0;
    // Runs before the variables are unset; the checks come after the cleanup so a failed assertion
    // leaves nothing set.
    const std::string said = vdsctl_errors("providers", status);
    ::unsetenv("SANPROV_LIB_HBAAPI");
    ::unsetenv("SANPROV_HBA_FIXTURE");
    ASSERT_EQ(started, "");
    ASSERT_TRUE(running);
    // The absolute path expected in both messages: the starter's directory joined with the
    // relative library path.
    const std::string library = (starter / "lib" / "libHBAAPI.so").string();
    const auto texts = events();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Failed to load " + library +
                             " (SANPROV_LIB_HBAAPI): The specified module could not be found."),
              1)
        << "the fixture is found where the starter meant it; the library is named as the service looked for it";
    // Exactly one load failure in the log shows the fixture file did load.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Failed to load"); }), 1);
    EXPECT_NE(said.find("vdsctl: loading " + library + " (SANPROV_LIB_HBAAPI) failed: "), std::string::npos) << said;
    EXPECT_EQ(said.find("SANPROV_HBA_FIXTURE"), std::string::npos) << said;
    EXPECT_NE(status, 0);
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_TRUE(wait_for_state("STOPPED"));
    EXPECT_EQ(run("-UnregServer"), 0);
}

namespace {

// The sanprovd processes that serve `root` (read from their environment).
std::vector<pid_t> services_of(const fs::path& root) {
    // Scans /proc for numeric entries whose exe link resolves to the canonical sanprovd image and
    // whose environment holds SANPROV_ROOT=root as one whole NUL-separated entry. A process that
    // ends mid-scan reads as an empty link and is skipped.
    std::vector<pid_t> found;
    const fs::path image = fs::canonical(SANPROVD);
    const std::string marker = "SANPROV_ROOT=" + root.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "exe", gone) != image) continue;
        std::ifstream in(entry.path() / "environ");
        for (std::string variable; std::getline(in, variable, '\0');)
            if (variable == marker) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The status file's fourth number is the pid, after the state, the exit code and the
// service-specific code; a missing file gives 0.
pid_t status_pid(const fs::path& root) {
    std::ifstream in(root / "run" / "scm" / "SanProvD.status");
    long state = 0, exit = 0, specific = 0, pid = 0;
    in >> state >> exit >> specific >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace

// Scripts after a boot start their clients at once: one service serves them
// all, scm names it, and after a stop nothing of that state root runs.
TEST_F(Sanprovd, ConcurrentStartsMakeOneServiceAndAStopLeavesNoneRunning) {
    ASSERT_EQ(run("-Service"), 0);
    constexpr int kRounds = 3, kClients = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> clients;
        // Sixteen clients per round start together with standard output to /dev/null, and each
        // must exit 0.
        for (int i = 0; i < kClients; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::execl(VDSCTL, VDSCTL, "subsystems", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            clients.push_back(pid);
        }
        for (const pid_t pid : clients) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // Exactly one sanprovd process serves this root, and it is the pid the status file names.
        const auto serving = services_of(m_root);
        EXPECT_EQ(serving.size(), 1u) << "round " << round;
        EXPECT_EQ(serving, std::vector<pid_t>{status_pid(m_root)}) << "round " << round << ": scm names the one serving";
        EXPECT_EQ(scm("stop SanProvD"), "") << "round " << round;
        EXPECT_EQ(services_of(m_root), std::vector<pid_t>{}) << "round " << round << ": STOPPED, and still running";
    }
    const auto texts = events();
    // Three rounds give exactly three start events and three stop events.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Service started."), kRounds);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Service stopped."), kRounds);
    EXPECT_EQ(run("-UnregServer"), 0);
}

// A second process for a state root that one serves ends before it touches
// anything, and says why.
TEST_F(Sanprovd, ASecondServiceForTheStateRootEndsAtOnceAndSaysWhy) {
    ASSERT_EQ(run("-Service"), 0);
    ASSERT_EQ(scm("start SanProvD"), "");
    const pid_t serving = status_pid(m_root);
    const size_t before = events().size();
    const int second = run(nullptr);  // by hand, as a plain COM server
    // An exit status keeps only the low byte: ERROR_SERVICE_ALREADY_RUNNING, 1056 or 0x420, exits
    // as 32.
    EXPECT_EQ(second, static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING & 0xFF));
    const auto texts = events();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
              std::vector<std::string>{"The service did not start: process " + std::to_string(serving) +
                                       " already serves the state root " + m_root.string()});
    // The refused process leaves the serving one alone and no second process remains.
    EXPECT_EQ(services_of(m_root), std::vector<pid_t>{serving});
    EXPECT_NE(scm("query SanProvD").find("RUNNING"), std::string::npos);
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_EQ(services_of(m_root), std::vector<pid_t>{});
    EXPECT_EQ(run("-UnregServer"), 0);
}

// A signal at the first moments of a start, before the service could set
// its handlers, still ends it with its event.
TEST_F(Sanprovd, AFatalSignalAtTheFirstMomentOfAStartLeavesItsEvent) {
    ASSERT_EQ(run("-Service"), 0);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, u"SanProvD", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    for (int round = 0; round < 3; ++round) {
        const size_t before = events().size();
        ASSERT_TRUE(StartServiceW(service, 0, nullptr));
        // The status file already names the new process when StartServiceW returns, and it is
        // signalled at once.
        const pid_t pid = status_pid(m_root);
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGUSR1);  // as soon as the start recorded it
        EXPECT_TRUE(wait_for_state("STOPPED"));
        const std::string query = scm("query SanProvD");
        EXPECT_NE(query.find("WIN32_EXIT_CODE 1067 "), std::string::npos) << query;
        const auto texts = events();
        const std::vector<std::string> added(texts.begin() + before, texts.end());
        // Each of the three rounds must add exactly one termination event for SIGUSR1.
        EXPECT_EQ(std::count(added.begin(), added.end(), "Service terminated unexpectedly: signal 10 (SIGUSR1)"), 1)
            << "round " << round;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_EQ(run("-UnregServer"), 0);
}

namespace {

int reg(const std::string& arguments) {
    // Runs reg through the shell and discards its output; a death by signal gives -1.
    const int raw = std::system((std::string(REG) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The stored list as the running service's administration class answers it: key -> address.
std::map<std::u16string, std::u16string> listed() {
    IZarvoVdsProviderAdmin* admin = nullptr;
    std::map<std::u16string, std::u16string> list;
    if (FAILED(CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IZarvoVdsProviderAdmin,
                                reinterpret_cast<void**>(&admin))))
        return {{u"<no service>", u""}};
    ULONG count = 0;
    FILER_RECORD** records = nullptr;
    if (SUCCEEDED(admin->LoadFilerList(0, &count, &records))) {
        for (ULONG i = 0; i < count; ++i) {
            list[records[i]->wszKey] = records[i]->wszDnsName;
            free_filer_record(records[i]);
        }
        CoTaskMemFree(records);
    } else {
        list[u"<failed>"] = u"";
    }
    admin->Release();
    return list;
}

// Builds records that point into the callers' strings and the locals user and password, all alive
// until CommitFilerList returns; every record has the same user and password and is marked
// changed.
HRESULT add_records(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    std::vector<FILER_RECORD> records;
    const std::u16string user = u"root", password = u"pw";
    for (const auto& [key, address] : entries)
        records.push_back(FILER_RECORD{const_cast<LPWSTR>(key.c_str()), const_cast<LPWSTR>(address.c_str()),
                                       const_cast<LPWSTR>(user.c_str()), const_cast<LPWSTR>(password.c_str()), 2,
                                       FILER_RECORD_CHANGED});
    std::vector<FILER_RECORD*> pointers;
    for (FILER_RECORD& r : records) pointers.push_back(&r);
    IZarvoVdsProviderAdmin* admin = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IZarvoVdsProviderAdmin, reinterpret_cast<void**>(&admin));
    if (SUCCEEDED(hr)) {
        hr = admin->CommitFilerList(0, static_cast<ULONG>(pointers.size()), pointers.data());
        admin->Release();
    }
    return hr;
}

// The opening single quote keeps the backslashes from the shell; each caller closes it after the
// subkey.
const std::string kFilers = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters\\Filers";

}  // namespace

// Another writer's change of the stored list (reg, a rewritten hive) is what
// the running service answers and commits on, never its older copy.
TEST_F(Sanprovd, TheRunningServiceFollowsTheStoredListThatAnotherWriterChanged) {
    using List = std::map<std::u16string, std::u16string>;
    ASSERT_EQ(run("-Service"), 0);
    ASSERT_EQ(scm("start SanProvD"), "");
    ASSERT_EQ(add_records({{u"a", u"filer-a"}, {u"b", u"filer-b"}}), S_OK);
    ASSERT_EQ(listed(), (List{{u"a", u"filer-a"}, {u"b", u"filer-b"}}));

    // reg removes record a from the hive while the service runs; the next listing must leave it
    // out.
    ASSERT_EQ(reg("delete " + kFilers + "\\a' /f"), 0);
    EXPECT_EQ(listed(), (List{{u"b", u"filer-b"}})) << "the record reg removed is gone from the answer";
    // A commit after that change must keep b and add c, not bring back a.
    ASSERT_EQ(add_records({{u"c", u"filer-c"}}), S_OK);
    EXPECT_EQ(listed(), (List{{u"b", u"filer-b"}, {u"c", u"filer-c"}}));

    ASSERT_EQ(reg("add " + kFilers + "\\b' /v name /d filer-b2"), 0);
    EXPECT_EQ(listed(), (List{{u"b", u"filer-b2"}, {u"c", u"filer-c"}})) << "a rewritten value is read again";

    // What the service answers is what a fresh start reads from the file.
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_EQ(scm("start SanProvD"), "");
    EXPECT_EQ(listed(), (List{{u"b", u"filer-b2"}, {u"c", u"filer-c"}}));
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_EQ(run("-UnregServer"), 0);
}

// An uninstall that finds nothing to remove succeeds, and says so: it may
// have been run against another state root than meant.
TEST_F(Sanprovd, AnUninstallWithNothingRegisteredSaysSo) {
    const std::string command = std::string(SANPROVD) + " -UnregServer";
    // Captures standard output only and pairs it with the exit status, -1 for a death by signal.
    const auto said = [&] {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        const int raw = p ? ::pclose(p) : -1;
        return std::make_pair(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out);
    };
    // On a fresh root the message names that root and no event is written.
    EXPECT_EQ(said(), std::make_pair(0, "sanprovd: nothing was registered in " + m_root.string() + ": nothing to remove\n"));
    EXPECT_EQ(events(), std::vector<std::string>{});
    ASSERT_EQ(run("-Service"), 0);
    // With something registered the uninstall prints nothing, and its last event is the provider's
    // removal.
    EXPECT_EQ(said(), std::make_pair(0, std::string()));
    EXPECT_EQ(events().back(), "Provider uninstalled.");
}

namespace {

constexpr char kOwnText[] = "the test's own file\n";

// Files of the test's own beside the state root, which links in it point at.
class OwnFiles {
public:
    // A private directory holding victim with kOwnText; never is a path in it that is never
    // created, used as the target of a dangling link.
    OwnFiles() {
        char pattern[] = "/tmp/sanprovd-own-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        std::ofstream(victim()) << kOwnText;
    }
    ~OwnFiles() { fs::remove_all(m_dir); }
    OwnFiles(const OwnFiles&) = delete;
    OwnFiles& operator=(const OwnFiles&) = delete;
    fs::path victim() const { return m_dir / "victim"; }
    fs::path never() const { return m_dir / "never"; }
    std::string victim_text() const {
        std::ifstream in(victim());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path m_dir;
};

}  // namespace

// The service runs as root: its start and stop events, and a registry commit
// beside it, never go through a link in the state root.
TEST_F(Sanprovd, AStartAStopAndARegistryCommitWriteNothingThroughALink) {
    ASSERT_EQ(run("-Service"), 0);
    const OwnFiles own;
    const fs::path log = m_root / "eventlog" / "SanProvD.jsonl";
    // The event log is replaced by a link, first to victim, then dangling to never; the start and
    // stop would write events to it.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
        fs::remove(log);
        fs::create_symlink(dangling ? own.never() : own.victim(), log);
        EXPECT_EQ(scm("start SanProvD"), "");
        EXPECT_TRUE(wait_for_state("RUNNING")) << "a link in the event log does not stop a start";
        EXPECT_EQ(scm("stop SanProvD"), "");
        EXPECT_TRUE(wait_for_state("STOPPED"));
        EXPECT_TRUE(fs::is_symlink(log)) << "the link is left as it is";
        EXPECT_EQ(own.victim_text(), kOwnText);
        EXPECT_FALSE(fs::exists(own.never())) << "the dangling link made its target";
    }
    // A commit writes its temporary file beside the hive; with a link at that name, the add must
    // still succeed, reach the hive and leave victim unchanged.
    fs::create_symlink(own.victim(), m_root / "registry" / "HKLM.reg.tmp");
    EXPECT_EQ(reg("add 'HKLM\\SOFTWARE\\links' /v name /d value"), 0);
    EXPECT_EQ(text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\links", u"name"), u"value");
    EXPECT_EQ(own.victim_text(), kOwnText);
    // The remaining link is removed before the uninstall writes its events.
    fs::remove(log);
    EXPECT_EQ(run("-UnregServer"), 0);
}

// Temporary files of writes a kill -9 cut short go at the next start, but only
// where their writer is gone (its lock on the file gone with it, whatever its
// pid answers): a tool may be writing one beside the start.
TEST_F(Sanprovd, AStartRemovesTheTemporaryFilesOfWritersThatAreGone) {
    ASSERT_EQ(run("-Service"), 0);
    // A child that exits at once and is reaped, so its pid, used in a file name below, has no
    // writer behind it.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // A writer holds its temporary file locked while it writes.
    const fs::path inFlight = m_root / "registry" / "HKLM.reg.tmp.1.0";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writing = ::fork();
    if (writing == 0) {
        const int fd = ::open(inFlight.c_str(), O_RDWR | O_CREAT, 0600);
        // The child sends 1 only when both the open and the lock succeeded, then pauses holding
        // the lock until the test kills it.
        const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
        (void)!::write(ready[1], &locked, 1);
        ::pause();
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    fs::create_directories(m_root / "model");
    // A 1 MiB temporary file named after the reaped pid.
    const fs::path left = m_root / "model" / ("started-creates.tmp." + std::to_string(gone) + ".0");
    // A writer killed while its pid answers: another process has it now.
    const fs::path killed = m_root / "model" / ("started-igroups.tmp." + std::to_string(writing) + ".0");
    std::ofstream(left) << std::string(1 << 20, 'x');
    std::ofstream(killed) << "cut short\n";
    EXPECT_EQ(scm("start SanProvD"), "");
    EXPECT_TRUE(wait_for_state("RUNNING"));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(killed)) << "kept while its pid answers";
    EXPECT_TRUE(fs::exists(inFlight));
    EXPECT_EQ(scm("stop SanProvD"), "");
    EXPECT_TRUE(wait_for_state("STOPPED"));
    ::kill(writing, SIGKILL);
    ::waitpid(writing, nullptr, 0);
    EXPECT_EQ(run("-UnregServer"), 0);
}

// A run/ that is a link stops a start: nothing is made in what it points to,
// and the start's failure is said on standard error and in the event log.
TEST_F(Sanprovd, ARunDirectoryThatIsALinkStopsTheStartAndSaysSo) {
    ASSERT_EQ(run("-Service"), 0);
    char pattern[] = "/tmp/sanprovd-run-XXXXXX";
    const fs::path own = ::mkdtemp(pattern);
    fs::remove_all(m_root / "run");
    // run is replaced by a link to a fresh empty directory.
    fs::create_directory_symlink(own, m_root / "run");
    const std::string said = scm("start SanProvD");
    const std::string named = (m_root / "run").string() + " is a symbolic link; it is not followed";
    EXPECT_NE(said.find(named), std::string::npos) << said;
    // The start fails with 5, and scm also prints the reason naming the link.
    EXPECT_NE(said.find("StartService failed: 5"), std::string::npos) << said;
    EXPECT_NE(scm("query SanProvD").find("STOPPED"), std::string::npos);
    // The service manager's own log must hold the failure as its first line, with the reason after
    // an escaped CR LF.
    std::ifstream log(m_root / "eventlog" / "Service Control Manager.jsonl");
    std::string event;
    std::getline(log, event);
    EXPECT_NE(event.find("The SanProvD service failed to start due to the following error: \\r\\n" + named), std::string::npos)
        << event;
    // The linked directory must still be empty after the failed start.
    EXPECT_TRUE(fs::is_empty(own)) << "something was made through the link";
    fs::remove(m_root / "run");
    fs::remove_all(own);
    EXPECT_EQ(run("-UnregServer"), 0);
}
