/*
 * Runs vdsctl through the shell, either at once with popen or in the background with fork and
 * exec, and turns what it printed into strings and JSON documents; other helpers here read an
 * appliance's request log. ServiceTest prepares each test's world in SetUp: a fresh /tmp root
 * exported as SANPROV_ROOT, an optional initiator-name file, multithreaded COM, an empty stored
 * appliance list, and sanprovd installed. TearDown undoes these in the reverse order. Every helper
 * that starts vdsctl depends on SetUp having run first, because vdsctl and the service inherit
 * SANPROV_ROOT from this process's environment.
 */
#include "vdsctl_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <model/filer_record_list.h>
#include <platform/apartment.h>
#include <platform/text.h>

namespace vdsctl_e2e {

namespace {

// A process killed by a signal has no exit code, so it reads as -1 and can never be mistaken for a
// real exit status.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// vdsctl as a shell command, with the environment given for it alone.
std::string VdsctlCommand(const std::string& environment) {
    // For example, "A=1 B=2" gives "env A=1 B=2 " followed by VDSCTL, which sets those variables
    // for this one command only.
    return (environment.empty() ? "" : "env " + environment + " ") + VDSCTL;
}

}  // namespace

// A file that cannot be opened reads as an empty string rather than an error.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// done is checked before the deadline each time, so a condition that already holds succeeds even
// with a limit of zero. With a 1 s limit and 100 ms polls, done runs about eleven times before the
// call gives up.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit, std::chrono::milliseconds every) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Both streams go to /dev/null, so only the exit status comes back.
int Quiet(const std::string& command) { return ExitStatus(std::system((command + " >/dev/null 2>&1").c_str())); }

std::string ServiceState() {
    // Standard error is dropped, so a missing or failing scm yields an empty state.
    FILE* pipe = ::popen((std::string(SCM) + " query SanProvD 2>/dev/null").c_str(), "r");
    char line[256] = {};
    std::string state;
    // Only the first line is kept, at most 255 characters and including its newline, so callers
    // search it with find rather than comparing it whole.
    if (pipe && std::fgets(line, sizeof line, pipe)) state = line;
    if (pipe) ::pclose(pipe);
    return state;
}

Outcome Vdsctl(const std::string& arguments, const fs::path& err, const std::optional<std::string>& input,
               const fs::path& in, const std::string& environment) {
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the shell opens it.
    if (input) std::ofstream(in) << *input;
    // For example, "--json luns" with no input becomes "VDSCTL --json luns </dev/null 2>ERR". The
    // /dev/null input means vdsctl never blocks on the test's own standard input.
    const std::string command = VdsctlCommand(environment) + " " + arguments + " <" + (input ? in.string() : "/dev/null") +
                                " 2>" + err.string();
    Outcome run;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, the Outcome keeps status -1 and empty streams.
    if (!pipe) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.out.append(buffer, n);
    // pclose waits for the shell to exit, and the clock stops only after that, so seconds covers
    // the whole run.
    const int status = ::pclose(pipe);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = ExitStatus(status);
    // Standard error is read only after the exit, when vdsctl has finished writing the file.
    run.err = ReadFile(err);
    return run;
}

std::vector<nlohmann::json> Documents(const std::string& out) {
    std::vector<nlohmann::json> documents;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && (line[0] == '[' || line[0] == '{'))
            documents.push_back(nlohmann::json::parse(line, nullptr, false));
    return documents;
}

std::vector<nlohmann::json> OperationRecords(const std::string& watched, const std::string& operation) {
    std::vector<nlohmann::json> records;
    for (const nlohmann::json& d : Documents(watched))
        if (d.is_object() && d.value("operation", "") == operation) records.push_back(d);
    return records;
}

std::vector<std::string> Notifications(const std::string& out) {
    std::vector<std::string> events;
    for (const auto& document : Documents(out))
        if (document.is_object() && document.contains("event"))
            events.push_back(document["object"].get<std::string>() + " " + document["event"].get<std::string>());
    return events;
}

nlohmann::json CreatedLun(const Outcome& created) {
    // Listings print arrays with many rows, so only a one-element array is taken as the created
    // LUN; the first such array wins.
    for (const nlohmann::json& document : Documents(created.out))
        if (document.is_array() && document.size() == 1) return document[0];
    return nullptr;
}

std::string IdListedAt(const std::string& luns, const std::string& path) {
    const nlohmann::json rows = nlohmann::json::parse(luns, nullptr, false);
    // Input that does not parse, or is not an array, is treated as an empty list and yields "".
    for (const auto& row : rows.is_array() ? rows : nlohmann::json::array())
        if (row.value("identification", "") == path) return row.value("id", "");
    return "";
}

size_t Requests(const e2e::Appliance& appliance) {
    const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
    // A log body that is not a JSON array counts as zero requests.
    return log.is_array() ? log.size() : 0;
}

std::vector<std::string> LoggedAmong(const e2e::Appliance& appliance, const std::vector<std::string>& names) {
    std::vector<std::string> logged;
    for (const auto& entry : nlohmann::json::parse(appliance.control("GET", "/sim/log").body)) {
        const nlohmann::json request = entry.value("request", nlohmann::json());
        const std::string name = request.is_string() ? request.get<std::string>() : "";
        // Duplicates are kept and the log order is preserved, so callers can check both counts and
        // sequence.
        if (std::find(names.begin(), names.end(), name) != names.end()) logged.push_back(name);
    }
    return logged;
}

Background::Background(const std::string& arguments, const fs::path& out, Errors errors, const std::string& environment)
    : m_out(out), m_err(errors == Errors::merged ? out : fs::path(out.string() + ".err")) {
    // "exec" makes sh replace itself with the command, so m_pid is the process that later receives
    // SIGKILL and whose status Wait reports.
    const std::string command = "exec " + VdsctlCommand(environment) + " " + arguments + " >" + m_out.string() +
                                (errors == Errors::merged ? " 2>&1" : " 2>" + m_err.string());
    m_pid = ::fork();
    // _exit(127) runs only if execl itself fails. It skips the parent's exit handlers, which the
    // forked copy of the test would otherwise run.
    if (m_pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Background::~Background() {
    // The process is killed and then reaped, so no zombie is left and the output file stops
    // changing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
}

bool Background::WaitFor(const std::string& text, std::chrono::seconds limit) const {
    // The whole output file is read again on each poll (every 100 ms by default), and the text may
    // appear anywhere in it.
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, limit);
}

bool Background::Running() const {
    siginfo_t info{};
    // WNOWAIT leaves an ended child waitable, so Wait still gets its status. si_pid stays 0 while
    // the child has not yet changed state.
    return m_pid > 0 && ::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void Background::Kill() { ::kill(m_pid, SIGKILL); }

int Background::Wait() {
    int status = 0;
    if (m_pid > 0) ::waitpid(m_pid, &status, 0);
    // Clearing m_pid stops the destructor from killing and reaping the process a second time.
    m_pid = -1;
    return ExitStatus(status);
}

void ServiceTest::SetUp() {
    std::string pattern = "/tmp/" + m_setup.rootPrefix + "-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern's buffer in place, and the root path is taken from
    // that result.
    m_root = ::mkdtemp(pattern.data());
    // Setting this in the test process's environment is what lets every vdsctl and the service
    // started through the shell inherit the root.
    setenv("SANPROV_ROOT", m_root.c_str(), 1);
    if (m_setup.initiator) {
        // The host's own initiator name (if it has one) must not decide what the tests see.
        const fs::path nameFile = m_root / "initiatorname.iscsi";
        std::ofstream(nameFile) << "InitiatorName=" << *m_setup.initiator << "\n";
        setenv("SANPROV_ISCSI_INITIATOR_NAME_FILE", nameFile.c_str(), 1);
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Clearing the list makes every test start with no stored appliances.
    process_filer_record_list().Clear();
    // Installing registers both providers; the first vdsctl starts the service.
    ASSERT_EQ(0, Quiet(std::string(SANPROVD) + " -Service"));
}

void ServiceTest::TearDown() {
    // The service is stopped before it is unregistered. COM is uninitialized only after the list
    // is cleared, and the root is removed last, with the error_code overload so that a failed
    // removal does not throw.
    StopService();
    Quiet(std::string(SANPROVD) + " -UnregServer");
    m_host.reset();
    e2e::SimulatedHost::Unexport();
    if (m_setup.initiator) unsetenv("SANPROV_ISCSI_INITIATOR_NAME_FILE");
    process_filer_record_list().Clear();
    CoUninitialize();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void ServiceTest::StopService() {
    // A service counts as stopped when "STOPPED" appears anywhere in the first line of scm query.
    const auto stopped = [] { return ServiceState().find("STOPPED") != std::string::npos; };
    if (m_setup.stopOnlyIfRunning && stopped()) return;
    Quiet(std::string(SCM) + " stop SanProvD");
    // A stopLimit of zero returns at once: there is no wait, no kill and no failure reported.
    if (m_setup.stopLimit.count() == 0 || WaitUntil(stopped, m_setup.stopLimit, m_setup.stopPoll)) return;
    if (!m_setup.killIfStuck) return;
    std::ifstream status(m_root / "run" / "scm" / "SanProvD.status");
    long state = 0, exit = 0, specific = 0, pid = 0;
    // The status file holds four numbers separated by whitespace, the fourth being the pid. The
    // kill happens only if all four are read and that pid is positive.
    if (status >> state >> exit >> specific >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ADD_FAILURE() << "sanprovd did not stop";
}

void ServiceTest::Store(const std::string& address, int32_t type, const std::string& password,
                        const std::string& key) {
    filer_record_list& list = process_filer_record_list();
    // Every entry is stored with the user name "root"; the UTF-8 strings are converted to UTF-16
    // lossily.
    list.Add(platform::utf8_to_wide_lossy(key), platform::utf8_to_wide_lossy(address), u"root",
             platform::utf8_to_wide_lossy(password).c_str(), type);
    ASSERT_EQ(S_OK, list.Save());
}

}  // namespace vdsctl_e2e
