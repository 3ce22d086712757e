// Service manager stand-in: service records in the registry store.
#include <platform/errors.h>
#include <platform/eventlog.h>
#include <platform/message.h>
#include <platform/registry.h>
#include <platform/winsvc.h>

#include <platform/file_kind.h>
#include <platform/signal_stack.h>
#include <platform/stand_in_files.h>
#include <platform/state_file.h>
#include <platform/state_root.h>
#include <platform/text.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ServiceHandle {
    std::u16string name;  // empty for the manager itself
};

std::u16string key_of(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

ServiceHandle* service_of(SC_HANDLE h) {
    auto* s = reinterpret_cast<ServiceHandle*>(h);
    return s && !s->name.empty() ? s : nullptr;
}

// ERROR_SUCCESS when the service has a record, ERROR_SERVICE_DOES_NOT_EXIST
// when it has none, or the registry's own error when the records cannot be
// read (a damaged store is not a missing service).
DWORD find_record(const std::u16string& name) {
    platform::RegKeyHolder key;
    LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, KEY_READ, key.out());
    if (s == ERROR_SUCCESS) s = RegQueryValueExW(key.get(), u"ImagePath", nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_FILE_NOT_FOUND || s == ERROR_KEY_DELETED) return ERROR_SERVICE_DOES_NOT_EXIST;
    return static_cast<DWORD>(s);
}

bool has_record(const std::u16string& name) { return find_record(name) == ERROR_SUCCESS; }

LSTATUS set_dword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS set_text(HKEY key, const WCHAR* name, const WCHAR* text, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR)));
}

// A double-NUL-terminated list, stored with both terminators.
LSTATUS set_multi(HKEY key, const WCHAR* name, const WCHAR* list) {
    size_t n = 0;
    while (list[n] || list[n + 1]) ++n;
    return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                          static_cast<DWORD>((n + 2) * sizeof(WCHAR)));
}

// Writes the given settings; SERVICE_NO_CHANGE and null leave a value alone.
DWORD write_config(const std::u16string& name, DWORD type, DWORD start, DWORD errorControl, LPCWSTR path,
                   LPCWSTR dependencies, LPCWSTR account, LPCWSTR displayName) {
    platform::RegKeyHolder holder;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                holder.out(), nullptr);
    if (s != ERROR_SUCCESS) return static_cast<DWORD>(s);
    const HKEY key = holder.get();
    if (type != SERVICE_NO_CHANGE && s == ERROR_SUCCESS) s = set_dword(key, u"Type", type);
    if (start != SERVICE_NO_CHANGE && s == ERROR_SUCCESS) s = set_dword(key, u"Start", start);
    if (errorControl != SERVICE_NO_CHANGE && s == ERROR_SUCCESS) s = set_dword(key, u"ErrorControl", errorControl);
    if (path && s == ERROR_SUCCESS) s = set_text(key, u"ImagePath", path, REG_EXPAND_SZ);
    if (dependencies && s == ERROR_SUCCESS) s = set_multi(key, u"DependOnService", dependencies);
    if (account && s == ERROR_SUCCESS) s = set_text(key, u"ObjectName", account);
    if (displayName && s == ERROR_SUCCESS) s = set_text(key, u"DisplayName", displayName);
    return static_cast<DWORD>(s);
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD) {
    if (machine && *machine) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(new ServiceHandle{});
}

SC_HANDLE CreateServiceW(SC_HANDLE scm, LPCWSTR name, LPCWSTR displayName, DWORD, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCWSTR binaryPath, LPCWSTR, LPDWORD, LPCWSTR dependencies,
                         LPCWSTR account, LPCWSTR) {
    if (!scm || !name || !*name || !binaryPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD found = find_record(name); found != ERROR_SERVICE_DOES_NOT_EXIST) {
        SetLastError(found == ERROR_SUCCESS ? ERROR_SERVICE_EXISTS : found);
        return nullptr;
    }
    const DWORD error = write_config(name, serviceType, startType, errorControl, binaryPath, dependencies,
                                     account ? account : u"LocalSystem", displayName ? displayName : name);
    if (error) {
        SetLastError(error);
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(new ServiceHandle{name});
}

SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD) {
    if (!scm || !name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD found = find_record(name); found != ERROR_SUCCESS) {
        SetLastError(found);
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(new ServiceHandle{name});
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPath, LPCWSTR, LPDWORD, LPCWSTR dependencies, LPCWSTR account, LPCWSTR,
                          LPCWSTR displayName) {
    ServiceHandle* s = service_of(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (!has_record(s->name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    const DWORD error =
        write_config(s->name, serviceType, startType, errorControl, binaryPath, dependencies, account, displayName);
    return error ? fail(error) : TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    ServiceHandle* s = service_of(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION || !info) return fail(ERROR_INVALID_PARAMETER);
    const auto* d = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    platform::RegKeyHolder key;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_of(s->name).c_str(), 0, KEY_ALL_ACCESS, key.out());
    if (st == ERROR_SUCCESS && d->lpDescription) st = set_text(key.get(), u"Description", d->lpDescription);
    return st == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(st));
}

BOOL DeleteService(SC_HANDLE service) {
    ServiceHandle* s = service_of(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (!has_record(s->name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    platform::RegKeyHolder services;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, services.out());
    if (st == ERROR_SUCCESS) st = RegDeleteTreeW(services.get(), s->name.c_str());
    return st == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(st));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return fail(ERROR_INVALID_HANDLE);
    delete reinterpret_cast<ServiceHandle*>(handle);
    return TRUE;
}

namespace {

constexpr const char* kTakenAsStopped = "the service is taken as stopped";
constexpr size_t kStatusBytes = 128;  // a status record is well below this
constexpr const char* kControlIgnored = "no control is delivered";
constexpr size_t kStopBytes = 16;  // a control request is one number
constexpr DWORD kLastState = 7;       // the states run from stopped (1) to paused (7)

// The running service's state: run/scm/<name>.status holds "state exit specific pid start";
// a stop request is the file run/scm/<name>.stop.
std::filesystem::path scm_file(const std::u16string& name, const char* suffix) {
    return platform::state_dir("run/scm") / (platform::wide_to_utf8_lossy(name) + suffix);
}

// A process as /proc tells it: its state letter and its start time (clock
// ticks since boot), which tell a pid's process from a later one of that pid.
struct ProcessStat {
    char state = 0;
    unsigned long long start = 0;
};

std::optional<ProcessStat> process_stat(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // "pid (name) state ...": the name may hold anything, so the fields follow its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    ProcessStat p;
    std::string skipped;
    fields >> p.state;
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    fields >> p.start;
    return p;
}

unsigned long long start_time_of(long pid) {
    const auto p = process_stat(pid);
    return p ? p.value().start : 0;
}

// Whether the process runs: a zombie (ended, its parent yet to reap it) or a
// dying process answers kill() but runs no more; nor does one that reused the
// pid of the process recorded at `start` (0: not recorded).
bool process_runs(long pid, unsigned long long start) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const auto p = process_stat(pid);
    if (!p) return ::kill(static_cast<pid_t>(pid), 0) == 0;  // no /proc: as kill says
    if (start != 0 && p->start != 0 && p->start != start) return false;
    return p->state != 'Z' && p->state != 'X' && p->state != 'x';
}

// A status record as write_status writes it: "state exit specific pid start"
// (an older writer left out the start).
struct StatusRecord {
    DWORD state = 0, exitCode = 0, specific = 0;
    long pid = 0;
    unsigned long long start = 0;
};

// The text of one of the manager's small files (a status record, a stop
// request), read without following a link, only from a regular file and at
// most `limit` + 1 bytes; nothing when there is none. What cannot be read is
// named once with what that means (`meaning`).
std::optional<std::string> small_file_text(const std::filesystem::path& file, size_t limit, const char* what,
                                           const char* meaning) {
    const std::string path = file.string();
    size_t linkLength = 0;
    const int fd = platform::open_no_follow(path.c_str(), platform::walk_start_of(path), O_RDONLY, 0, &linkLength);
    if (fd < 0) {
        if (errno == ELOOP && linkLength > 0) platform::name_link_once(path.substr(0, linkLength), meaning);
        else if (errno != ENOENT)
            platform::name_once(path + " cannot be read as " + what + " (" + std::strerror(errno) + "): " + meaning);
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    ssize_t n;
    do n = ::pread(fd, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

// The record's text; a file that holds no record is named once (the same
// file read again is not named again).
std::optional<std::string> status_text(const std::filesystem::path& file) {
    return small_file_text(file, kStatusBytes, "a service status", kTakenAsStopped);
}

std::optional<StatusRecord> parse_status(const std::string& text) {
    if (text.size() > kStatusBytes || text.empty() || text.back() != '\n') return std::nullopt;
    std::istringstream in(text);
    StatusRecord r;
    if (!(in >> r.state >> r.exitCode >> r.specific >> r.pid)) return std::nullopt;
    if (!(in >> r.start)) {
        if (!in.eof()) return std::nullopt;
        r.start = 0;
    }
    in >> std::ws;
    if (!in.eof() || r.state < SERVICE_STOPPED || r.state > kLastState || r.pid < 0) return std::nullopt;
    return r;
}

// A control request as the manager writes it: one number and a line end.
std::optional<DWORD> parse_control(const std::string& text) {
    if (text.size() < 2 || text.size() > kStopBytes || text.back() != '\n') return std::nullopt;
    DWORD control = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || control > 0xFFFFFFu / 10) return std::nullopt;
        control = control * 10 + static_cast<DWORD>(text[i] - '0');
    }
    return control;
}

SERVICE_STATUS read_status(const std::u16string& name) {
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    const auto file = scm_file(name, ".status");
    const auto text = status_text(file);
    if (!text) return st;
    const auto record = parse_status(*text);
    // Taken as stopped: whether a service runs is its instance lock's to
    // tell, so a start is never refused for a file that says nothing.
    if (!record) {
        platform::name_once(file.string() + " holds no service status: " + kTakenAsStopped);
        return st;
    }
    st.dwCurrentState = record->state;
    st.dwWin32ExitCode = record->exitCode;
    st.dwServiceSpecificExitCode = record->specific;
    const bool runs = process_runs(record->pid, record->start);
    // A process that is gone without reporting it stopped has died: it
    // stopped, and not cleanly.
    if (st.dwCurrentState != SERVICE_STOPPED && !runs) {
        st.dwCurrentState = SERVICE_STOPPED;
        if (st.dwWin32ExitCode == 0) st.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
    // Stopped means no process of the service is left: one that reported
    // it and still runs is still stopping.
    if (st.dwCurrentState == SERVICE_STOPPED && runs) st.dwCurrentState = SERVICE_STOP_PENDING;
    if (st.dwCurrentState == SERVICE_RUNNING) st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    return st;
}

void write_status(const std::u16string& name, const SERVICE_STATUS& st, long pid) {
    platform::write_private_file(scm_file(name, ".status"),
                                 std::to_string(st.dwCurrentState) + ' ' + std::to_string(st.dwWin32ExitCode) + ' ' +
                                     std::to_string(st.dwServiceSpecificExitCode) + ' ' + std::to_string(pid) + ' ' +
                                     std::to_string(start_time_of(pid)) + '\n');
}

// Removed within its directory as reached without following a link.
void remove_state_file(const std::filesystem::path& file) {
    const platform::StateDirectory dir(file.parent_path());
    if (dir.valid()) ::unlinkat(dir.fd(), file.filename().c_str(), 0);
}

// Held across a start's look at the status, its fork and the pid it records,
// so starters that race start one process and the others find it.
class StartLock {
public:
    explicit StartLock(const std::u16string& name) {
        const auto file = scm_file(name, ".start");
        std::filesystem::path link;
        m_fd = platform::open_state_file(file, O_RDWR | O_CREAT, 0600, &link);
        if (m_fd < 0) {
            m_link = !link.empty();
            m_why = m_link ? link.string() + " is a symbolic link; it is not followed"
                           : platform::open_failure_text(file, S_IFREG, errno);
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StartLock() {
        if (m_fd < 0) return;
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool held() const { return m_fd >= 0; }
    // Why it is not held.
    const std::string& why() const { return m_why; }
    // Whether a link is why: a link is named where it is met (system log,
    // standard error).
    bool link() const { return m_link; }

private:
    int m_fd = -1;
    bool m_link = false;
    std::string m_why;
};

// The service manager's own events, as it writes them to the system log.
constexpr char16_t kManagerSource[] = u"Service Control Manager";
constexpr DWORD MSG_SERVICE_START_FAILED = 0xC0001B58;
constexpr MessageTableEntry kManagerMessages[] = {
    {MSG_SERVICE_START_FAILED, "MSG_SERVICE_START_FAILED",
     u"The %1 service failed to start due to the following error: %n%2\r\n"},
};

// A start that failed before the service ran: the service cannot say it.
void report_start_failure(const std::u16string& name, const std::string& why) {
    static const int tableKey = 0;  // the table's module handle: an address of its own
    static const bool bound = [] {
        const auto module = reinterpret_cast<HMODULE>(const_cast<int*>(&tableKey));
        platform::register_message_table(module, kManagerMessages);
        platform::bind_event_source(kManagerSource, module);
        return true;
    }();
    (void)bound;
    const HANDLE source = RegisterEventSourceW(nullptr, kManagerSource);
    if (!source) return;
    const std::u16string reason = platform::utf8_to_wide_lossy(why);
    const WCHAR* inserts[] = {name.c_str(), reason.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, MSG_SERVICE_START_FAILED, nullptr, 2, 0, inserts, nullptr);
    DeregisterEventSource(source);
}

std::u16string image_of(const std::u16string& name) {
    platform::RegKeyHolder key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return {};
    WCHAR path[1024] = {};
    DWORD size = sizeof path - sizeof(WCHAR);
    const LSTATUS s =
        RegQueryValueExW(key.get(), u"ImagePath", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    return s == ERROR_SUCCESS ? path : u"";
}

constexpr const char* kServiceEnv = "SANPROV_SCM_SERVICE";

// Shared by the dispatcher's thread and the service's: `name` is set before
// the service's thread starts and read-only while it runs; the handler is
// published by the service's thread and read by the dispatcher's.
struct Dispatcher {
    std::u16string name;
    std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
    std::atomic<bool> active{false};
};

Dispatcher& dispatcher() {
    static Dispatcher* d = new Dispatcher;
    return *d;
}

}  // namespace

namespace {
thread_local std::string t_startFailure;
}  // namespace

std::string platform::service_start_failure() { return t_startFailure; }

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    ServiceHandle* s = service_of(service);
    if (!s || !status) return fail(ERROR_INVALID_HANDLE);
    *status = read_status(s->name);
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    t_startFailure.clear();
    ServiceHandle* s = service_of(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    const StartLock lock(s->name);
    if (!lock.held()) {
        report_start_failure(s->name, lock.why());
        if (!lock.link()) t_startFailure = lock.why();
        return fail(ERROR_ACCESS_DENIED);
    }
    if (read_status(s->name).dwCurrentState != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    const std::string image = platform::wide_to_utf8_lossy(image_of(s->name));
    if (image.empty()) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    remove_state_file(scm_file(s->name, ".stop"));
    const std::string name = platform::wide_to_utf8_lossy(s->name);
    // Made before the fork, as the child may only make system calls. The
    // service reads the stand-ins' files where the starter meant them.
    std::vector<std::string> environment = platform::environment_with_absolute_stand_in_paths();
    std::erase_if(environment, [](const std::string& e) { return e.starts_with(std::string(kServiceEnv) + "="); });
    environment.push_back(std::string(kServiceEnv) + "=" + name);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The grandchild waits until its start is recorded, so its own reports come after.
    int pidPipe[2], goPipe[2];
    if (::pipe(pidPipe) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (::pipe(goPipe) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The image runs without switches, detached, so it outlives the starter.
        ::setsid();
        // Its signals are held from before its pid is known until it connects,
        // so one sent at its first moments finds its handlers in place.
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, nullptr);
        const pid_t child = ::fork();
        if (child != 0) {
            (void)!::write(pidPipe[1], &child, sizeof child);
            ::_exit(0);
        }
        ::close(goPipe[1]);
        char go;
        (void)!::read(goPipe[0], &go, 1);
        ::close(goPipe[0]);
        // A service has no console: it keeps none of its starter's output open.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        char* const argv[] = {const_cast<char*>(image.c_str()), nullptr};
        ::execve(image.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(pidPipe[1]);
    ::close(goPipe[0]);
    pid_t started = -1;
    const bool forked = pid > 0 && ::read(pidPipe[0], &started, sizeof started) == sizeof started;
    ::close(pidPipe[0]);
    if (forked)
        write_status(s->name, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0},
                     static_cast<long>(started));
    ::close(goPipe[1]);
    if (pid > 0) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
    }
    if (!forked) return fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!QueryServiceStatus(service, status)) return FALSE;
    if (status->dwCurrentState == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
    platform::write_private_file(scm_file(service_of(service)->name, ".stop"), std::to_string(control) + '\n');
    return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    // The signals its start held reach the process now, its handlers set.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    if (!table || !table[0].lpServiceName) return fail(ERROR_INVALID_PARAMETER);
    // Only a process the service manager started is connected to it.
    const char* started = std::getenv(kServiceEnv);
    if (!started || platform::utf8_to_wide_lossy(started) != table[0].lpServiceName)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ::unsetenv(kServiceEnv);  // the service's own children are not services
    Dispatcher& d = dispatcher();
    d.name = table[0].lpServiceName;
    d.handler = nullptr;
    d.active = true;
    std::atomic<bool> done{false};
    std::thread main([&] {
        platform::use_signal_stack();  // the service's run: a fatal signal's handler runs even on an overflowed stack
        table[0].lpServiceProc(0, nullptr);
        done = true;
    });
    // The dispatcher delivers controls until the service's main returns. A
    // control is taken only once the service has a handler for it: one that
    // arrives while the service starts waits for it instead of being lost.
    const auto stopFile = scm_file(d.name, ".stop");
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const LPHANDLER_FUNCTION handler = d.handler;
        if (!handler) continue;
        const auto text = small_file_text(stopFile, kStopBytes, "a control request", kControlIgnored);
        if (!text) continue;
        // Taken once, whatever it holds: a request that is not one is named and dropped.
        remove_state_file(stopFile);
        const auto control = parse_control(*text);
        if (!control) platform::name_once(stopFile.string() + " holds no control request: " + kControlIgnored);
        else handler(*control);
    }
    main.join();
    d.active = false;
    d.handler = nullptr;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
    Dispatcher& d = dispatcher();
    if (!d.active || !name || d.name != name) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    d.handler = handler;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&d);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
    if (!handle || !status) return fail(ERROR_INVALID_HANDLE);
    write_status(dispatcher().name, *status, static_cast<long>(::getpid()));
    return TRUE;
}
