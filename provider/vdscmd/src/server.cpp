#include <vdscmd/server.h>

#include <platform/local_server.h>
#include <platform/signal_stack.h>
#include <platform/state_file.h>
#include <platform/thread_failure.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <vdscmd/arguments.h>

#include "scope_exit.h"

namespace vdscmd {
namespace {

using wire::kServerTooBusy;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
// The command frame must be whole this long after the greeting, however its
// bytes trickle in; each frame sent must be taken within the other bound (a
// client that stops reading loses its output, not the command).
constexpr Milliseconds kCommandWait{30000};
constexpr Milliseconds kSendWait{10000};
std::atomic<Milliseconds> g_commandWait{kCommandWait};
std::atomic<Milliseconds> g_sendWait{kSendWait};

std::atomic<bool> g_failThreadStarts{false};

bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` (or ended); false once `deadline` passes.
bool ReadyBy(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// One whole frame, taken by the peer within the send bound.
bool SendFrame(int fd, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 4);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const auto deadline = Clock::now() + g_sendWait.load();
    for (size_t done = 0; done < frame.size();) {
        const ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ReadyBy(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

bool RecvBy(int fd, uint8_t* to, size_t n, Clock::time_point deadline) {
    while (n) {
        if (!ReadyBy(fd, POLLIN, deadline)) return false;
        const ssize_t got = ::recv(fd, to, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The command frame, whole by `deadline`; memory grows only with the bytes
// that arrive. False for a late, cut or oversized frame.
bool RecvCommandFrame(int fd, std::vector<uint8_t>& payload, Clock::time_point deadline) {
    payload.clear();
    uint8_t head[4];
    if (!RecvBy(fd, head, 4, deadline)) return false;
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (n > wire::kMaxCommandFrame) return false;
    constexpr size_t kStep = 64u << 10;
    while (payload.size() < n) {
        const size_t at = payload.size();
        payload.resize(at + std::min<size_t>(kStep, n - at));
        if (!RecvBy(fd, payload.data() + at, payload.size() - at, deadline)) return false;
    }
    return true;
}

bool Hello(int fd, HRESULT hr) { return SendFrame(fd, wire::EncodeValue(wire::Kind::Hello, static_cast<uint32_t>(hr))); }

// What a connection's command works on, for the reply of a service too busy
// with the commands of clients that went away.
class ConnectionWork {
public:
    void Set(std::string what) {
        std::lock_guard lock(m_mutex);
        m_what = std::move(what);
    }
    std::string Get() const {
        std::lock_guard lock(m_mutex);
        return m_what;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_what;  // empty until its command is read
};

// "64 delete-lun on zarvo-a, 2 refresh": the most common first, a few at most.
std::string Summary(std::vector<std::string> doings) {
    std::map<std::string, size_t> counts;
    for (std::string& what : doings) ++counts[std::move(what)];
    std::vector<std::pair<std::string, size_t>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    constexpr size_t kShown = 3;
    std::string text;
    for (size_t i = 0; i < std::min(sorted.size(), kShown); ++i)
        text += (i ? ", " : "") + std::to_string(sorted[i].second) + " " + sorted[i].first;
    if (sorted.size() > kShown) text += " and " + std::to_string(sorted.size() - kShown) + " more kinds";
    return text;
}

// A command's output, sent as it is written. Once the client is gone (or
// stops reading) the rest is dropped and the command goes on.
class SocketOutput final : public CommandOutput {
public:
    explicit SocketOutput(int fd, ConnectionWork* work = nullptr) : m_fd(fd), m_work(work) {}
    void Doing(const std::string& what) override {
        if (m_work) m_work->Set(what);
    }
    void Write(wire::Kind kind, std::string_view bytes) override {
        if (!m_broken && !SendFrame(m_fd, wire::EncodeText(kind, bytes))) m_broken = true;
    }
    bool Gone() override {
        if (m_broken) return true;
        // The client sends nothing after its command: anything readable is its end.
        pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && p.revents != 0;
    }
    void Exit(int status) {
        if (!m_broken) SendFrame(m_fd, wire::EncodeValue(wire::Kind::Exit, static_cast<uint32_t>(status)));
    }

private:
    int m_fd;
    ConnectionWork* m_work;
    // Written by whichever thread's write found the client gone (the command's
    // or its wait shower's), read by the command's look at its client.
    std::atomic<bool> m_broken{false};
};

}  // namespace

struct CommandServer::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    ConnectionWork work;
    bool mayRunOn = false;  // under m_mutex: its command asks an appliance, and runs on if its client goes
    ~Connection() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

void CommandServer::FailThreadStarts(bool fail) { g_failThreadStarts = fail; }

void CommandServer::SetWaits(std::chrono::milliseconds command, std::chrono::milliseconds send) {
    g_commandWait = command.count() > 0 ? command : kCommandWait;
    g_sendWait = send.count() > 0 ? send : kSendWait;
}

CommandServer::CommandServer(std::filesystem::path path, ServiceGate& gate, CommandRunner runner)
    : m_path(std::move(path)), m_gate(gate), m_runner(std::move(runner)) {
    m_listener = platform::listen_state_socket(m_path, 64, &m_inode);
    if (m_listener < 0) return;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(std::exchange(m_listener, -1));
        return;
    }
    m_acceptor = platform::start_thread([this] { AcceptLoop(); });
}

CommandServer::~CommandServer() {
    if (m_acceptor.joinable()) {
        (void)!::write(m_wake[1], "x", 1);
        m_acceptor.join();
    }
    m_stopping = true;
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
        // Nothing more is read: a client still to send its command is let go,
        // and a watch sees its end; a running command goes on to its end.
        for (auto& c : connections) ::shutdown(c->fd, SHUT_RD);
    }
    connections.clear();  // joins each
    if (m_listener >= 0) {
        // Only the socket file this server made is removed.
        platform::remove_state_socket(m_path, m_inode);
        ::close(m_listener);
    }
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

void CommandServer::AcceptLoop() {
    int backoffMs = 0;
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, backoffMs ? backoffMs : 1000);
        Reap();
        if (n < 0) {
            // Only the wake-up ends the loop: what poll lacked may come back.
            if (errno != EINTR) ::poll(nullptr, 0, 100);
            continue;
        }
        if (fds[1].revents) return;
        if (n <= 0 || !(fds[0].revents & POLLIN)) {
            backoffMs = 0;
            continue;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: wait for some to come back rather than spin.
            backoffMs = errno == EMFILE || errno == ENFILE ? 100 : 0;
            if (backoffMs) ::poll(nullptr, 0, backoffMs);
            continue;
        }
        backoffMs = 0;
        Admit(fd);
    }
}

CommandServer::Places CommandServer::Occupied() const {
    // Below both bounds there is no need to ask which clients are still there.
    if (m_connections.size() < std::min(kMaxConnections, kMaxDeparted)) return {m_connections.size(), {}, {}};
    // A client that hung up (its command may run on) holds no place of the
    // live ones, whether or not its connection was reaped yet; while its
    // command runs it holds one of the departed.
    std::vector<pollfd> fds;
    std::vector<const Connection*> running;
    for (const auto& c : m_connections)
        if (!c->done) {
            fds.push_back({c->fd, POLLRDHUP, 0});
            running.push_back(c.get());
        }
    Places places;
    if (::poll(fds.data(), fds.size(), 0) < 0) return {m_connections.size(), {}, {}};
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            ++places.live;
            if (running[i]->mayRunOn) places.mayRunOn.push_back(running[i]->work.Get());
            continue;
        }
        // One that went before sending its command ends at once: it runs nothing.
        std::string doing = running[i]->work.Get();
        if (!doing.empty()) places.departed.push_back(std::move(doing));
    }
    return places;
}

void CommandServer::Admit(int fd) {
    std::lock_guard lock(m_mutex);
    // Only live clients count here: a command of a client that went away
    // keeps no listing or watch from being served (Serve bounds them).
    if (Occupied().live >= kMaxConnections) {
        Hello(fd, kServerTooBusy);
        ::close(fd);
        return;
    }
    // Registered before its thread starts, so that nothing that fails after
    // the thread has greeted the client can greet it a second time.
    auto registered = m_connections.end();
    try {
        registered = m_connections.insert(m_connections.end(), std::make_unique<Connection>());
        Connection* c = registered->get();
        c->fd = fd;
        if (g_failThreadStarts) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        c->thread = platform::start_thread([this, c] {
            // A command that threw has failed; the connection still ends as any other.
            if (!platform::run_reporting_failure([&] { Serve(*c); })) SocketOutput(c->fd).Exit(kExitFailed);
            ::shutdown(c->fd, SHUT_RDWR);  // the client sees the end now, not at the reaping
            c->done = true;
        });
    } catch (const std::exception&) {
        Hello(fd, kServerTooBusy);
        // No thread runs for it: the connection closes its descriptor.
        if (registered != m_connections.end()) m_connections.erase(registered);
        else ::close(fd);
    }
}

void CommandServer::Reap() {
    std::list<std::unique_ptr<Connection>> ended;
    bool idle = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            if ((*it)->done) ended.splice(ended.end(), m_connections, it);
            it = next;
        }
        m_busiest = std::max(m_busiest, m_connections.size() + ended.size());
        // A watch may hold its connection for good: calm is a few left.
        idle = m_busiest > kTrimAfter && m_connections.size() * 4 <= kTrimAfter;
        if (idle) m_busiest = m_connections.size();
    }
    ended.clear();  // joins each
    // The one heap keeps what a crowd of commands freed until it is handed
    // back: the service's memory returns to its idle level once they are done.
    if (idle) ::malloc_trim(0);
}

// The check and the place it takes are one step under m_mutex: commands that
// begin together cannot pass the bound between them.
std::optional<std::string> CommandServer::BusyWithDeparted(const wire::Command& command, Connection& connection) {
    if (AsksNoAppliance(command)) return std::nullopt;
    const CommandLine line = ParseCommandLine(command.args);
    const std::string name = line.kind == CommandLine::Kind::Run ? line.args.command : "a command";
    std::lock_guard lock(m_mutex);
    Places places = Occupied();
    const size_t departed = places.departed.size();
    if (departed + places.mayRunOn.size() < kMaxDeparted) {
        connection.mayRunOn = true;
        connection.work.Set(name);
        return std::nullopt;
    }
    const std::string refused = "): " + name + " is refused until one of them ends; listings and 'vdsctl watch' are "
                                               "served meanwhile\n";
    if (places.mayRunOn.empty())
        return "vdsctl: sanprovd is busy with " + std::to_string(departed) +
               " commands of clients that went away, as many as it runs for them (" +
               Summary(std::move(places.departed)) + refused;
    // Live clients' commands hold places too: each may yet run on for a client that goes.
    const size_t all = departed + places.mayRunOn.size();
    std::vector<std::string> doings = std::move(places.departed);
    doings.insert(doings.end(), places.mayRunOn.begin(), places.mayRunOn.end());
    return "vdsctl: sanprovd is busy with " + std::to_string(all) +
           " commands that ask an appliance, as many as it runs at once so that no more run on for clients that go "
           "away (" + std::to_string(departed) + " of clients that went away; " + Summary(std::move(doings)) + refused;
}

void CommandServer::Serve(Connection& connection) {
    const int fd = connection.fd;
    if (!PeerAllowed(fd)) {
        Hello(fd, E_ACCESSDENIED);
        return;
    }
    const HRESULT entered = m_gate.Enter();
    if (FAILED(entered)) {
        Hello(fd, entered);
        return;
    }
    struct Leave {
        ServiceGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{m_gate};
    if (!Hello(fd, S_OK)) return;
    std::vector<uint8_t> frame;
    if (!RecvCommandFrame(fd, frame, Clock::now() + g_commandWait.load())) return;
    auto command = wire::DecodeCommand(frame);
    std::fill(frame.begin(), frame.end(), 0);  // it may hold a secret
    if (!command) return;
    // The secret goes however the command ends.
    const ScopeExit wiped([&] {
        if (command->secret) explicit_bzero(command->secret->data(), command->secret->size());
    });
    SocketOutput output(fd, &connection.work);
    if (output.Gone()) return;  // its client left before it started: nothing to do it for
    // Past the bound of departed clients' commands, a command that would ask
    // an appliance (and might itself be left running) is not begun.
    if (const auto busy = BusyWithDeparted(*command, connection)) {
        output.Write(wire::Kind::Err, *busy);
        output.Exit(kExitService);
        return;
    }
    const CommandLine line = ParseCommandLine(command->args);
    if (!connection.mayRunOn) connection.work.Set(line.kind == CommandLine::Kind::Run ? line.args.command : "a command");
    output.Exit(m_runner(*command, output, m_stopping));
}

VdsHost& HeldHost::Host() {
    std::lock_guard lock(m_mutex);
    if (!m_host) m_host = std::make_unique<VdsHost>();
    return *m_host;
}

int HeldHost::Run(const wire::Command& command, CommandOutput& output, const std::atomic<bool>& stopping) {
    return RunCommand(Host(), command, output, stopping);
}

}  // namespace vdscmd
