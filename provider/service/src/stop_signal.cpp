#include <service/stop_signal.h>

#include <platform/signal_stack.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// The handler's only work: one byte into this pipe (made once, kept for the
// life of the process, as the handler may run at any time).
int g_requests[2] = {-1, -1};

// What SIGTERM did before it was routed (the crash path, with its event).
// The first SIGTERM asks for a stop and gives it back: a second one while the
// stop is under way ends the process, so a stop that hangs needs no SIGKILL.
struct sigaction g_beforeRouted{};

void OnStopSignal(int) {
    const int saved = errno;
    ::sigaction(SIGTERM, &g_beforeRouted, nullptr);
    (void)!::write(g_requests[1], "t", 1);  // a full pipe holds a request already
    errno = saved;
}

}  // namespace

bool RouteStopSignal() {
    if (g_requests[0] < 0 && ::pipe2(g_requests, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction before{};
    if (::sigaction(SIGTERM, &action, &before) != 0) return false;
    if (before.sa_handler != OnStopSignal) g_beforeRouted = before;
    return true;
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> stop) : m_stop(std::move(stop)) {
    if (g_requests[0] < 0) return;  // not routed: nothing to watch
    if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
    try {
        if (m_wake[0] >= 0) m_thread = platform::start_thread([this] { Watch(); });
    } catch (const std::system_error&) {
    }
    // With no one to hear it, a SIGTERM must still end the process.
    if (!m_thread.joinable()) ::signal(SIGTERM, SIG_DFL);
}

StopSignalWatcher::~StopSignalWatcher() {
    if (m_thread.joinable()) {
        (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
    }
    for (const int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

void StopSignalWatcher::Watch() {
    for (;;) {
        pollfd fds[2] = {{g_requests[0], POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::signal(SIGTERM, SIG_DFL);  // no longer heard: let it end the process
            return;
        }
        if (fds[1].revents) return;
        char drained[16];
        bool requested = false;
        while (::read(g_requests[0], drained, sizeof drained) > 0) requested = true;
        if (requested) m_stop();
    }
}
