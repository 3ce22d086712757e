// vdsctl: the disk-management client. Each command runs in sanprovd, which
// holds the providers; this program checks the line, sends it and prints what
// comes back. Help and refused lines are answered here: nothing is sent.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/unique_fd.h>
#include <vdscmd/arguments.h>
#include <vdscmd/client.h>

namespace {

// The longest secret the appliance takes, and room for the line end that
// follows it: a byte more tells a secret that is too long.
constexpr size_t kReadLimit = vdscmd::wire::kMaxChapSecret + 2;

// The terminal's echo is off while the secret is typed, and back on however
// the read ends, an interrupt included.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &s_saved) != 0) return;
        s_fd = fd;
        termios quiet = s_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        for (int signal : kSignals) std::signal(signal, Restore);
        m_off = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (m_off) ::tcsetattr(m_fd, TCSAFLUSH, &s_saved);
        for (int signal : kSignals) std::signal(signal, SIG_DFL);
        s_fd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    static void Restore(int signal) {
        if (s_fd >= 0) ::tcsetattr(s_fd, TCSAFLUSH, &s_saved);
        std::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    static inline termios s_saved{};
    static inline volatile sig_atomic_t s_fd = -1;
    int m_fd;
    bool m_off = false;
};

// Ctrl-C while a change is under way: the operation runs in sanprovd and goes
// on without this client, so the interrupt gives the prompt back (through the
// pipe the client watches) rather than leaving the user to wait it out, or
// killing the client without a word. Installed whatever the disposition this
// process was started with: the user's interrupt must always be heard.
class InterruptPipe {
public:
    InterruptPipe() {
        if (::pipe2(s_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction action{};
        action.sa_handler = Heard;
        sigemptyset(&action.sa_mask);
        m_armed = ::sigaction(SIGINT, &action, &m_saved) == 0;
    }
    ~InterruptPipe() {
        if (m_armed) ::sigaction(SIGINT, &m_saved, nullptr);
        for (int& fd : s_fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;
    // Readable once the user has interrupted; -1 when none could be set up.
    int get() const { return m_armed ? s_fds[0] : -1; }

private:
    static void Heard(int) {
        const int saved = errno;
        (void)!::write(s_fds[1], "i", 1);
        errno = saved;
    }
    static inline int s_fds[2] = {-1, -1};
    struct sigaction m_saved{};
    bool m_armed = false;
};

// A process that holds a CHAP secret leaves no core file (nor lets a debugger
// of another user in), as the service holding the passwords does. Copies of
// the secret may linger in freed memory, so it stays so until it ends.
void HoldNoCore() {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    // A core pattern that pipes ignores the limit; a non-dumpable process gets no core at all.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// At most kReadLimit bytes, up to the first line end when `line`; nullopt
// when the descriptor fails.
std::optional<std::string> ReadBounded(int fd, bool line) {
    std::string data;
    char c;
    while (data.size() < kReadLimit) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data += c;
        if (line && c == '\n') break;
    }
    return data;
}

// set-chap's secret: from the named file, else from standard input (asked for
// at a terminal, without echo); one trailing line end is not part of it.
// Nothing past the longest secret is read. Empty is a secret too: it clears
// the initiator's secret. nullopt when the file or standard input cannot be read.
std::optional<std::string> ReadSecret(const vdscmd::Arguments& args) {
    std::optional<std::string> secret;
    if (!args.secretFile.empty()) {
        const platform::UniqueFd file(::open(args.secretFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) return std::nullopt;
        secret = ReadBounded(file.get(), false);
    } else if (::isatty(STDIN_FILENO)) {
        const std::string who = args.positional.empty() ? "this host's initiator" : args.positional[0];
        const EchoOff quiet(STDIN_FILENO);
        std::cerr << "CHAP secret for " << who << " (empty clears it): " << std::flush;
        secret = ReadBounded(STDIN_FILENO, true);
        // What was typed past the longest secret must not reach the shell as a command.
        if (secret && (secret->empty() || secret->back() != '\n')) ::tcflush(STDIN_FILENO, TCIFLUSH);
    } else {
        secret = ReadBounded(STDIN_FILENO, false);
    }
    if (!secret) return std::nullopt;
    if (!secret->empty() && secret->back() == '\n') secret->pop_back();
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return secret;
}

}  // namespace

int main(int argc, char** argv) {
    vdscmd::wire::Command command;
    command.args.assign(argv + 1, argv + argc);
    const vdscmd::CommandLine line = vdscmd::ParseCommandLine(command.args);
    switch (line.kind) {
    case vdscmd::CommandLine::Kind::Help: std::cout << line.text; return vdscmd::kExitDone;
    case vdscmd::CommandLine::Kind::Refused: std::cerr << line.text; return vdscmd::kExitUsage;
    case vdscmd::CommandLine::Kind::Version:
    case vdscmd::CommandLine::Kind::Run: break;
    }
    if (line.args.command == "set-chap") {
        HoldNoCore();
        command.secret = ReadSecret(line.args);
        const int cause = errno;  // why the file or standard input could not be read
        const std::string from =
            line.args.secretFile.empty() ? std::string("from standard input") : "from " + line.args.secretFile;
        const std::string fault = command.secret ? vdscmd::wire::ChapSecretFault(*command.secret) : "";
        if (!command.secret || !fault.empty()) {
            std::cerr << "vdsctl: set-chap: "
                      << (command.secret ? "the secret " + from + " " + fault
                                         : "cannot read the secret " + from + ": " + std::strerror(cause))
                      << "; nothing was sent\n";
            return vdscmd::kExitUsage;
        }
    }
    if (!vdscmd::Changes(line.args.command)) return vdscmd::RunInService(command);
    const InterruptPipe interrupt;
    return vdscmd::RunInService(command, interrupt.get());
}
