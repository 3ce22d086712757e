/*
 * Runs one command in the local service over its Unix socket and relays what the service sends
 * back. RunInService loops: Connect opens the socket, checks the peer's uid and reads the hello
 * frame. A missing service is started through LocalServerStart, and a stopping or full one is
 * tried again every 100 ms within time limits. Once connected, the command goes out as one frame,
 * and Relay copies output, error and progress frames until an exit frame gives the status. A
 * non-negative interrupt descriptor is polled throughout, and the message on interrupt tells
 * whether the command was already sent.
 */
#include <vdscmd/client.h>

#include <platform/clock.h>
#include <platform/local_server.h>
#include <platform/local_server_start.h>
#include <platform/provider_admin.h>
#include <vdscmd/arguments.h>
#include <vdscmd/progress_view.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace vdscmd {
namespace {

// Counted from the first attempt; attempts answered Busy do not end the wait.
constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kRetryMs = 100;
// A client refused at the service's cap waits this long for a place.
constexpr DWORD kBusyTimeoutMs = 10000;

// Owns the socket of one attempt and closes it once; a failed socket() leaves -1, which Connect
// reports as Failed.
class Socket {
public:
    Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

enum class Reach { Connected, NoServer, Stopping, Busy, Refused, Failed };

// hr is set for Busy, Refused and Failed; the other reaches leave it S_OK.
struct Attempt {
    Reach reach;
    HRESULT hr = S_OK;
};

// Connects and reads the greeting. The secret goes only to a service whose
// uid is root or ours.
Attempt Connect(const Socket& socket) {
    const std::string path = wire::SocketPath().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit sun_path together with its terminating NUL.
    if (socket.get() < 0 || path.size() >= sizeof addr.sun_path) return {Reach::Failed, E_INVALIDARG};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // connect(2) follows a link: one at the name is no service's socket, and
    // the start that follows names it.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {Reach::NoServer};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return {Reach::NoServer};
        return {Reach::Refused, errno == EACCES || errno == EPERM ? E_ACCESSDENIED : HRESULT_FROM_WIN32(errno)};
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    // A peer whose uid is neither root nor ours is refused before its hello is read.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid()))
        return {Reach::Refused, E_ACCESSDENIED};
    std::vector<uint8_t> frame;
    // The hello is at most 64 bytes; a hello that does not arrive whole is taken as no service,
    // which leads to a start.
    if (wire::RecvFrame(socket.get(), 64, frame) != wire::Received::Frame) return {Reach::NoServer};
    const auto hello = wire::DecodeMessage(frame);
    if (!hello || hello->kind != wire::Kind::Hello) return {Reach::Failed, E_UNEXPECTED};
    const auto hr = static_cast<HRESULT>(hello->value);
    // Stopping and Busy are tried again by RunInService; any other failing hr ends as Refused.
    if (hr == CO_E_SERVER_STOPPING) return {Reach::Stopping};
    if (hr == wire::kServerTooBusy) return {Reach::Busy, hr};
    if (FAILED(hr)) return {Reach::Refused, hr};
    return {Reach::Connected};
}

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "vdsctl: %s: 0x%08X\n", what, static_cast<unsigned>(hr));
    return kExitService;
}

// The service could not be started, or stopped without serving: what went
// wrong, naming the file at fault where it is known.
int FailToStart(const platform::LocalServerStart& start, HRESULT hr) {
    if (hr == REGDB_E_CLASSNOTREG) return Fail("sanprovd is not installed (sanprovd -Service)", hr);
    std::string what = start.StartFailed() ? "starting sanprovd failed" : "sanprovd did not start";
    if (!start.Cause().empty()) what += ": " + start.Cause();
    const int status = Fail(what.c_str(), hr);
    // An unreadable registry exits with the failed-operation status instead of the service status.
    return start.RegistryUnreadable() ? kExitFailed : status;
}

// Whether the user has interrupted (not waiting for it).
bool Interrupted(int interrupt) {
    pollfd ready{interrupt, POLLIN, 0};
    // A poll with zero timeout; a negative descriptor means there is no interrupt to watch.
    return interrupt >= 0 && ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN);
}

// Waits until the service sends something or the user interrupts; true for
// the interrupt, which wins when both came.
bool InterruptedFirst(int fd, int interrupt) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
        // Waits with no timeout, and a signal restarts the wait; any other poll error returns
        // false, so the read that follows finds the trouble.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The interrupt is tested first, so it wins when both are ready; any event on the socket,
        // a hang-up too, hands over to the read.
        if (fds[1].revents & POLLIN) return true;
        if (fds[0].revents) return false;
    }
}

int Interrupt(bool sent) {
    std::fprintf(stderr, sent ? "vdsctl: interrupted: the command goes on in sanprovd; 'vdsctl watch' follows it\n"
                              : "vdsctl: interrupted: nothing was sent\n");
    return kExitInterrupted;
}

// Copies the service's frames out until its exit status arrives; draws the
// progress for this process's standard error.
int Relay(int fd, int interrupt) {
    std::vector<uint8_t> frame;
    // Progress is drawn in place only when standard error is a terminal.
    ProgressView progress(std::cerr, ::isatty(STDERR_FILENO) == 1);
    for (;;) {
        // Tested before each frame, so an interrupt stops the relay between frames while the
        // command goes on in the service.
        if (interrupt >= 0 && InterruptedFirst(fd, interrupt)) {
            progress.EndLine();
            return Interrupt(true);
        }
        // A frame that does not arrive whole, or does not decode, ends the relay with the
        // went-away message.
        if (wire::RecvFrame(fd, wire::kMaxOutputFrame, frame) != wire::Received::Frame) break;
        const auto message = wire::DecodeMessage(frame);
        if (!message) break;
        switch (message->kind) {
        case wire::Kind::Out:
            // The progress line is ended first so that text never lands in the middle of it.
            progress.EndLine();
            std::fwrite(message->bytes.data(), 1, message->bytes.size(), stdout);
            std::fflush(stdout);
            break;
        case wire::Kind::Err:
            progress.EndLine();
            std::fwrite(message->bytes.data(), 1, message->bytes.size(), stderr);
            std::fflush(stderr);
            break;
        case wire::Kind::Progress: progress.Show(message->progress); break;
        // The service's status becomes this process's exit status.
        case wire::Kind::Exit: progress.Finish(); return static_cast<int>(message->value);
        default: progress.Finish(); return Fail("unexpected frame from sanprovd", E_UNEXPECTED);
        }
    }
    progress.Finish();
    std::fprintf(stderr, "vdsctl: sanprovd went away before the command ended\n");
    return kExitService;
}

}  // namespace

int RunInService(const wire::Command& command, int interrupt) {
    const DWORD begin = GetTickCount();
    DWORD busySince = 0;
    // Whether the previous attempt was answered Busy; busySince marks the start of the current run
    // of Busy answers.
    bool busy = false;
    // Kept across attempts, so each NothingListens call goes to the same start.
    platform::LocalServerStart start(CLSID_ZarvoVdsProviderAdmin);
    for (;;) {
        // Tested before each connect, so an interrupt while waiting or retrying never sends the
        // command.
        if (Interrupted(interrupt)) return Interrupt(false);
        Socket socket;
        const Attempt attempt = Connect(socket);
        switch (attempt.reach) {
        case Reach::Connected:
            if (!wire::SendFrame(socket.get(), wire::EncodeCommand(command)))
                return Fail("sending the command to sanprovd failed", RPC_E_DISCONNECTED);
            return Relay(socket.get(), interrupt);
        case Reach::Refused:
            return Fail(attempt.hr == E_ACCESSDENIED ? "sanprovd refused this user" : "sanprovd refused the connection",
                        attempt.hr);
        case Reach::Failed: return Fail("cannot reach sanprovd", attempt.hr);
        case Reach::NoServer:
            // When the start succeeds, the loop connects again.
            if (const HRESULT hr = start.NothingListens(); FAILED(hr)) return FailToStart(start, hr);
            break;
        // A service that is going down is waited out, within the start limit, so the next one can
        // be reached.
        case Reach::Stopping: break;
        case Reach::Busy:
            if (!busy) busySince = GetTickCount();
            // Unsigned DWORD subtraction gives the right span even when GetTickCount wraps around.
            if (GetTickCount() - busySince >= kBusyTimeoutMs)
                return Fail("sanprovd refused the connection: it serves as many clients as it takes, and none went "
                            "within 10 seconds",
                            attempt.hr);
            break;
        }
        // A service that answers, if only to say it is full, has started.
        busy = attempt.reach == Reach::Busy;
        // Only attempts not answered Busy are held to the 30 seconds, so a full service is waited
        // on by the busy limit alone.
        if (!busy && GetTickCount() - begin >= kStartTimeoutMs)
            return Fail("sanprovd did not answer within 30 seconds", CO_E_SERVER_EXEC_FAILURE);
        Sleep(kRetryMs);
    }
}

}  // namespace vdscmd
