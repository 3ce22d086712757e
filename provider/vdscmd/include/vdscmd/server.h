#pragma once
// sanprovd's disk-management socket: vdsctl's commands in, their output and
// exit status streamed back. One thread per connection, at most
// kMaxConnections live clients at once (one that went away, its command
// perhaps running on, holds no place); past it a client is told the server is
// too busy. Commands running on for clients that went away have a bound of
// their own, kMaxDeparted, which holds: a command that would ask an
// appliance begins only while fewer run on or may (those of live clients
// that ask one), else its client is told what they work on; listings and
// watch, which ask no appliance, are still served. A peer
// whose uid is neither root nor the service's own is refused before anything
// runs; a malformed frame ends that connection only; a client
// that goes away leaves its command running to its end (one that went before
// its command began has it not run at all). A client must send its whole
// command within 30 s of the greeting, and take each frame of its output
// within 10 s, or it is let go (the command runs on).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <platform/types.h>
#include <vdscmd/commands.h>
#include <vdscmd/vds_host.h>

namespace vdscmd {

// Admission of a client: what keeps the service running while its command
// runs (the module lock), refused while the service is on its way out.
class ServiceGate {
public:
    // S_OK, or CO_E_SERVER_STOPPING (the client asks again).
    virtual HRESULT Enter() = 0;
    virtual void Leave() = 0;

protected:
    ~ServiceGate() = default;
};

using CommandRunner = std::function<int(const wire::Command&, CommandOutput&, const std::atomic<bool>& stopping)>;

class CommandServer {
public:
    static constexpr size_t kMaxConnections = 64;
    // A departed client's command holds its connection's thread and
    // descriptor, and its own threads (a direct call, the wait shower), until
    // it ends. Commands that ask an appliance, live clients' or departed,
    // number at most this many at once, so that scripts killed by the hundred
    // leave at most this many such commands running, and the live clients
    // keep their places. What departs from
    // a listing or watch ends at once.
    static constexpr size_t kMaxDeparted = 64;

    // Listens at `path` unless a live server holds it already.
    CommandServer(std::filesystem::path path, ServiceGate& gate, CommandRunner runner);
    // Stops listening, ends watches and waits for every running command.
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    bool Listening() const { return m_listener >= 0; }
    // For tests: connection threads fail to start while set.
    static void FailThreadStarts(bool fail);
    // For tests: the bound on a client's whole command frame (from the
    // greeting) and on each frame sent to it; 0 restores the default.
    static void SetWaits(std::chrono::milliseconds command, std::chrono::milliseconds send);

private:
    struct Connection;
    void AcceptLoop();
    void Admit(int fd);
    void Serve(Connection& connection);
    void Reap();
    struct Places {
        size_t live = 0;                    // clients still connected
        std::vector<std::string> departed;  // what each command running on for a client that went away works on
        std::vector<std::string> mayRunOn;  // what each live client's command that asks an appliance works on
    };
    // Why a command is not begun: it would ask an appliance, and the commands
    // that run on or may (a live client's that asks one) fill the departed
    // clients' bound. Else the command takes its place. Takes m_mutex.
    std::optional<std::string> BusyWithDeparted(const wire::Command& command, Connection& connection);
    // Under m_mutex.
    Places Occupied() const;

    std::filesystem::path m_path;
    ServiceGate& m_gate;
    CommandRunner m_runner;
    int m_listener = -1;
    ino_t m_inode = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::list<std::unique_ptr<Connection>> m_connections;
    // The most connections at once since the server was last calm: past
    // kTrimAfter, falling to a quarter of it hands the heap's free memory back.
    size_t m_busiest = 0;
    static constexpr size_t kTrimAfter = 16;
    std::thread m_acceptor;
};

// The providers that sanprovd holds for its clients: loaded by the first
// command, held until this goes.
class HeldHost {
public:
    int Run(const wire::Command& command, CommandOutput& output, const std::atomic<bool>& stopping);

private:
    VdsHost& Host();
    std::mutex m_mutex;
    std::unique_ptr<VdsHost> m_host;
};

}  // namespace vdscmd
