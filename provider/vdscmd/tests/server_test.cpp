// The disk-management socket's server with a stand-in for the commands: who
// is served, what a bad frame or a departed client does, and its bounds.
#include <vdscmd/server.h>

#include <platform/clock.h>
#include <vdscmd/arguments.h>
#include <vdscmd/client.h>

#include <platform/local_server.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace wire = vdscmd::wire;
using namespace std::chrono_literals;

namespace {

class CountingGate final : public vdscmd::ServiceGate {
public:
    HRESULT Enter() override {
        if (stopping) return CO_E_SERVER_STOPPING;
        ++inside;
        return S_OK;
    }
    void Leave() override { --inside; }
    std::atomic<int> inside{0};
    std::atomic<bool> stopping{false};
};

class CommandServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vdscmd-server-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_path = m_root / "vds.sock";
    }
    void TearDown() override {
        vdscmd::CommandServer::FailThreadStarts(false);
        fs::remove_all(m_root);
    }

    int Connect() const { return Connect(m_path); }
    static int Connect(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        return fd;
    }
    static std::optional<wire::Message> Next(int fd) {
        std::vector<uint8_t> frame;
        if (wire::RecvFrame(fd, wire::kMaxOutputFrame, frame) != wire::Received::Frame) return std::nullopt;
        return wire::DecodeMessage(frame);
    }
    static HRESULT Hello(int fd) {
        const auto hello = Next(fd);
        return hello && hello->kind == wire::Kind::Hello ? static_cast<HRESULT>(hello->value) : E_UNEXPECTED;
    }

    // A command that writes its first argument, waits for `release`, and counts its ends.
    vdscmd::CommandRunner Runner() {
        return [this](const wire::Command& command, vdscmd::CommandOutput& output, const std::atomic<bool>&) {
            // What it does is told before its first output, so a client that saw
            // that output finds it in every refusal that names what runs.
            if (!command.args.empty()) output.Doing(command.args[0] + " on zarvo-a");
            output.Write(wire::Kind::Out, command.args.empty() ? "" : command.args[0]);
            std::unique_lock lock(m_mutex);
            m_released.wait_for(lock, 10s, [this] { return m_release; });
            output.Write(wire::Kind::Out, "after\n");
            ++m_finished;
            m_done.notify_all();
            return 3;
        };
    }
    // The held connections are reaped once their commands (never sent) end.
    bool WaitUntilServed() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const int fd = Connect();
            const HRESULT hr = Hello(fd);
            ::close(fd);
            if (hr == S_OK) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_released.notify_all();
    }
    bool WaitFinished(int n) {
        std::unique_lock lock(m_mutex);
        return m_done.wait_for(lock, 10s, [&] { return m_finished >= n; });
    }

    fs::path m_root;
    fs::path m_path;
    CountingGate m_gate;
    std::mutex m_mutex;
    std::condition_variable m_released, m_done;
    bool m_release = false;
    int m_finished = 0;
};

}  // namespace

// The socket is a file of the state root: a run/ that is a link is not
// entered, and nothing is bound or tightened in what it points to.
TEST_F(CommandServerTest, NoSocketIsMadeThroughADirectoryOfTheStateRootThatIsALink) {
    const char* before = std::getenv("SANPROV_ROOT");
    const std::string saved = before ? before : "";
    const fs::path root = m_root / "state";
    const fs::path own = m_root / "own";
    fs::create_directories(root);
    fs::create_directories(own);
    fs::create_directory_symlink(own, root / "run");
    ::setenv("SANPROV_ROOT", root.c_str(), 1);
    {
        ::testing::internal::CaptureStderr();
        vdscmd::CommandServer server(root / "run" / "vds.sock", m_gate, Runner());
        EXPECT_FALSE(server.Listening());
        EXPECT_NE(::testing::internal::GetCapturedStderr().find((root / "run").string() + " is a symbolic link"),
                  std::string::npos);
    }
    before ? ::setenv("SANPROV_ROOT", saved.c_str(), 1) : ::unsetenv("SANPROV_ROOT");
    EXPECT_TRUE(fs::is_empty(own)) << "a socket was bound through the link";
}

TEST_F(CommandServerTest, ACommandStreamsItsOutputAndExitStatusInAPrivateSocket) {
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    ASSERT_TRUE(server.Listening());
    struct stat st{};
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    Release();
    const int fd = Connect();
    EXPECT_EQ(S_OK, Hello(fd));
    ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{"first\n"}, std::nullopt})));
    std::string out;
    std::optional<wire::Message> m;
    while ((m = Next(fd)) && m->kind == wire::Kind::Out) out += m->bytes;
    ASSERT_TRUE(m);
    EXPECT_EQ(wire::Kind::Exit, m->kind);
    EXPECT_EQ(3u, m->value);
    EXPECT_EQ("first\nafter\n", out);
    ::close(fd);
}

TEST_F(CommandServerTest, AClientThatGoesLeavesItsCommandRunningToItsEnd) {
    auto server = std::make_unique<vdscmd::CommandServer>(m_path, m_gate, Runner());
    const int fd = Connect();
    ASSERT_EQ(S_OK, Hello(fd));
    ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{"x"}, std::nullopt})));
    ASSERT_TRUE(Next(fd));  // the command runs
    ::close(fd);
    Release();
    EXPECT_TRUE(WaitFinished(1));
    server.reset();
    EXPECT_EQ(0, m_gate.inside.load()) << "every client left the gate";
}

TEST_F(CommandServerTest, MalformedFramesEndTheirConnectionOnly) {
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    Release();
    for (const std::string& bytes : {std::string("\xff\xff\xff\xff", 4), std::string("\x02\x00\x00\x00\x05\x01", 6),
                                     std::string("\x06\x00\x00\x00\x02\x01\x00\x00\x00\x09", 10)}) {
        const int fd = Connect();
        ASSERT_EQ(S_OK, Hello(fd));
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        EXPECT_FALSE(Next(fd));
        ::close(fd);
    }
    const int fd = Connect();
    ASSERT_EQ(S_OK, Hello(fd));
    ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{"ok"}, std::nullopt})));
    EXPECT_TRUE(Next(fd));
    ::close(fd);
}

TEST_F(CommandServerTest, BeyondTheCapAFailedThreadStartAndAStoppingServiceTheClientIsToldSo) {
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    std::vector<int> held;
    for (size_t i = 0; i < vdscmd::CommandServer::kMaxConnections; ++i) {
        held.push_back(Connect());
        ASSERT_EQ(S_OK, Hello(held.back()));
    }
    const int over = Connect();
    EXPECT_EQ(static_cast<HRESULT>(0x800706BBu), Hello(over));
    ::close(over);
    for (int fd : held) ::close(fd);

    ASSERT_TRUE(WaitUntilServed());
    vdscmd::CommandServer::FailThreadStarts(true);
    const int failed = Connect();
    EXPECT_EQ(static_cast<HRESULT>(0x800706BBu), Hello(failed));
    ::close(failed);
    vdscmd::CommandServer::FailThreadStarts(false);

    m_gate.stopping = true;
    const int stopping = Connect();
    EXPECT_EQ(CO_E_SERVER_STOPPING, Hello(stopping));
    ::close(stopping);
}

TEST_F(CommandServerTest, AnotherUserIsRefusedBeforeItsCommandIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    ::chmod(m_root.c_str(), 0755);
    ::chmod(m_path.c_str(), 0666);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(65534) != 0) ::_exit(90);
        const int fd = Connect();
        ::_exit(Hello(fd) == E_ACCESSDENIED ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, m_gate.inside.load());
}

// A client holds a place only as long as it keeps to the bounds: its whole
// command in time, however it trickles the bytes, and its output taken.
TEST_F(CommandServerTest, APeerThatTricklesItsCommandOrNeverReadsIsLetGoWithinTheBound) {
    vdscmd::CommandServer::SetWaits(400ms, 400ms);
    struct Reset {
        ~Reset() { vdscmd::CommandServer::SetWaits(0ms, 0ms); }
    } reset;
    std::atomic<int> finished{0};
    vdscmd::CommandServer server(m_path, m_gate, [&](const wire::Command&, vdscmd::CommandOutput& output,
                                                     const std::atomic<bool>&) {
        const std::string chunk(64u << 10, 'x');
        for (int i = 0; i < 200; ++i) output.Write(wire::Kind::Out, chunk);  // 12 MiB: more than any buffer
        ++finished;
        return 0;
    });

    const auto start = std::chrono::steady_clock::now();
    const int trickling = Connect();
    ASSERT_EQ(S_OK, Hello(trickling));
    const std::vector<uint8_t> command = [] {
        std::vector<uint8_t> payload = wire::EncodeCommand({{"luns"}, std::nullopt});
        std::vector<uint8_t> frame = {static_cast<uint8_t>(payload.size()), 0, 0, 0};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }();
    // One byte every 100 ms: every read is quick, the frame would take seconds.
    bool closed = false;
    for (size_t i = 0; i + 1 < command.size() && !closed && std::chrono::steady_clock::now() - start < 5s; ++i) {
        closed = ::send(trickling, &command[i], 1, MSG_NOSIGNAL) != 1;
        std::this_thread::sleep_for(100ms);
        char c;
        closed = closed || ::recv(trickling, &c, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(closed) << "a trickled command is let go at the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(trickling);

    const int deaf = Connect();
    ASSERT_EQ(S_OK, Hello(deaf));
    ASSERT_TRUE(wire::SendFrame(deaf, wire::EncodeCommand({{"luns"}, std::nullopt})));
    const auto sent = std::chrono::steady_clock::now();
    while (finished == 0 && std::chrono::steady_clock::now() - sent < 10s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), 1) << "a client that never reads loses its output; the command ends";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    ::close(deaf);
    EXPECT_TRUE(WaitUntilServed());
}

// A client that went away holds no place, though its command runs on.
TEST_F(CommandServerTest, AClientThatWentAwayHoldsNoPlaceWhileItsCommandRunsOn) {
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    std::vector<int> held;
    for (size_t i = 0; i < vdscmd::CommandServer::kMaxConnections; ++i) {
        held.push_back(Connect());
        ASSERT_EQ(S_OK, Hello(held.back()));
        ASSERT_TRUE(wire::SendFrame(held.back(), wire::EncodeCommand({{"held\n"}, std::nullopt})));
        ASSERT_TRUE(Next(held.back()));  // its command runs
    }
    ::close(held.back());
    held.pop_back();
    const int next = Connect();
    EXPECT_EQ(S_OK, Hello(next));
    const int over = Connect();
    EXPECT_EQ(wire::kServerTooBusy, Hello(over));
    ::close(over);
    ::close(next);
    Release();
    EXPECT_TRUE(WaitFinished(static_cast<int>(vdscmd::CommandServer::kMaxConnections)));
    for (int fd : held) ::close(fd);
}

// A client refused at the cap asks again until a place comes free; when none
// does within its bound it gives up and says why.
TEST_F(CommandServerTest, AClientRefusedAtTheCapTriesAgainAndSaysSoWhenItGivesUp) {
    const fs::path path = wire::SocketPath();
    vdscmd::CommandServer server(path, m_gate, Runner());
    ASSERT_TRUE(server.Listening());
    std::vector<int> held;
    for (size_t i = 0; i < vdscmd::CommandServer::kMaxConnections; ++i) {
        held.push_back(Connect(path));
        ASSERT_EQ(S_OK, Hello(held.back()));
    }
    Release();
    std::thread leaves([&] {
        std::this_thread::sleep_for(300ms);
        ::close(held.back());
    });
    ::testing::internal::CaptureStdout();
    const int served = vdscmd::RunInService({{"served\n"}, std::nullopt});
    EXPECT_EQ("served\nafter\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(3, served) << "it waited for the place that came free";
    leaves.join();
    held.pop_back();
    ASSERT_EQ(S_OK, Hello(held.emplace_back(Connect(path))));  // the cap is full again

    platform::ScopedFakeClock clock;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vdscmd::kExitService, vdscmd::RunInService({{"refused\n"}, std::nullopt}));
    EXPECT_EQ("vdsctl: sanprovd refused the connection: it serves as many clients as it takes, and none went within "
              "10 seconds: 0x800706BB\n",
              ::testing::internal::GetCapturedStderr());
    for (int fd : held) ::close(fd);
}

// Commands left running by clients that went away have a bound of their own:
// past it a command that would ask an appliance is not begun, and its client
// is told what the departed clients' commands work on; a listing and watch
// are still served; once they end a change is served again.
TEST_F(CommandServerTest, PastTheDepartedBoundAChangeIsToldWhatTheServiceIsBusyWithAndAListingIsServed) {
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    for (size_t i = 0; i < vdscmd::CommandServer::kMaxDeparted; ++i) {
        const int fd = Connect();
        ASSERT_EQ(S_OK, Hello(fd));
        ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{"rename-lun", "lun0", "x"}, std::nullopt})));
        ASSERT_TRUE(Next(fd));  // its command runs
        ::close(fd);
    }
    const auto send = [&](std::vector<std::string> args) {
        const int fd = Connect();
        EXPECT_EQ(S_OK, Hello(fd)) << "a live client has its place";
        EXPECT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({std::move(args), std::nullopt})));
        return fd;
    };
    std::vector<int> listings;  // their clients stay
    for (const char* listing : {"luns", "watch"}) {
        listings.push_back(send({"--json", listing}));
        const auto first = Next(listings.back());
        ASSERT_TRUE(first);
        EXPECT_EQ(wire::Kind::Out, first->kind) << listing << " runs";
    }
    const int change = send({"delete-lun", "lun0"});
    const auto refusal = Next(change);
    const auto exit = Next(change);
    ASSERT_TRUE(refusal && exit);
    EXPECT_EQ(wire::Kind::Err, refusal->kind);
    EXPECT_EQ("vdsctl: sanprovd is busy with 64 commands of clients that went away, as many as it runs for them (64 "
              "rename-lun on zarvo-a): delete-lun is refused until one of them ends; listings and 'vdsctl watch' are "
              "served meanwhile\n",
              refusal->bytes);
    EXPECT_EQ(wire::Kind::Exit, exit->kind);
    EXPECT_EQ(static_cast<uint32_t>(vdscmd::kExitService), exit->value);
    ::close(change);
    for (int fd : listings) ::close(fd);

    Release();
    ASSERT_TRUE(WaitFinished(static_cast<int>(vdscmd::CommandServer::kMaxDeparted) + 2));
    const int again = send({"delete-lun", "lun0"});
    const auto ran = Next(again);
    ASSERT_TRUE(ran);
    EXPECT_EQ(wire::Kind::Out, ran->kind) << "a change runs once the departed commands have ended";
    ::close(again);
}

// The bound holds for changes whose clients go after they began: a change
// begins only while fewer commands run on or may (a live client's change), so
// that however many clients go, no more than the bound run on.
TEST_F(CommandServerTest, TheDepartedBoundHoldsForChangesWhoseClientsGoAfterTheyBegan) {
    constexpr size_t kBound = vdscmd::CommandServer::kMaxDeparted;
    vdscmd::CommandServer server(m_path, m_gate, Runner());
    const auto change = [&](std::vector<std::string> args) {
        const int fd = Connect();
        EXPECT_EQ(S_OK, Hello(fd));
        EXPECT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({std::move(args), std::nullopt})));
        return fd;
    };
    std::vector<int> live;
    for (size_t i = 0; i < kBound; ++i) {
        const int fd = change({"rename-lun", "lun0", "x"});
        const auto first = Next(fd);
        ASSERT_TRUE(first && first->kind == wire::Kind::Out) << "change " << i << " runs";
        if (i < kBound / 2) ::close(fd);  // half of them go at once, the others stay
        else live.push_back(fd);
    }
    const int extra = change({"delete-lun", "lun0"});
    const auto refusal = Next(extra);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(wire::Kind::Err, refusal->kind) << "a change began past the bound: " << refusal->bytes;
    EXPECT_EQ("vdsctl: sanprovd is busy with 64 commands that ask an appliance, as many as it runs at once so that no "
              "more run on for clients that go away (32 of clients that went away; 64 rename-lun on zarvo-a): "
              "delete-lun is refused until one of them ends; listings and 'vdsctl watch' are served meanwhile\n",
              refusal->bytes);
    ::close(extra);
    for (int fd : live) ::close(fd);

    // Every client has gone: the commands they left running are the bound's, no more.
    const int after = change({"delete-lun", "lun0"});
    const auto busy = Next(after);
    ASSERT_TRUE(busy);
    EXPECT_EQ("vdsctl: sanprovd is busy with 64 commands of clients that went away, as many as it runs for them (64 "
              "rename-lun on zarvo-a): delete-lun is refused until one of them ends; listings and 'vdsctl watch' are "
              "served meanwhile\n",
              busy->bytes);
    ::close(after);
    Release();
    ASSERT_TRUE(WaitFinished(static_cast<int>(kBound)));
}

// A command that throws fails its own client, with the failure's exit
// status; the server goes on serving the next.
TEST_F(CommandServerTest, ACommandThatThrowsFailsItsOwnClientOnly) {
    vdscmd::CommandServer server(m_path, m_gate, [](const wire::Command& command, vdscmd::CommandOutput& output,
                                                    const std::atomic<bool>&) -> int {
        output.Write(wire::Kind::Out, command.args[0]);
        if (command.args[0] == "throw\n") throw std::runtime_error("the command's own fault");
        return 0;
    });
    for (const auto& [argument, status] : {std::pair{"throw\n", vdscmd::kExitFailed}, {"after\n", vdscmd::kExitDone}}) {
        SCOPED_TRACE(argument);
        const int fd = Connect();
        ASSERT_EQ(S_OK, Hello(fd));
        ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{argument}, std::nullopt})));
        std::optional<wire::Message> m;
        std::string out;
        while ((m = Next(fd)) && m->kind == wire::Kind::Out) out += m->bytes;
        ASSERT_TRUE(m);
        EXPECT_EQ(wire::Kind::Exit, m->kind);
        EXPECT_EQ(static_cast<uint32_t>(status), m->value);
        EXPECT_EQ(argument, out);
        ::close(fd);
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (m_gate.inside.load() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0, m_gate.inside.load()) << "every command left the gate, the thrown one too";
}

// A command's output is written by its own thread and by the one that says
// what it waits behind: one of them finds the client gone while the other
// looks whether it is there.
TEST_F(CommandServerTest, AClientGoneIsSeenWhileAnotherThreadWritesItsOutput) {
    std::atomic<bool> seen{false};
    vdscmd::CommandServer server(m_path, m_gate, [&](const wire::Command&, vdscmd::CommandOutput& output,
                                                     const std::atomic<bool>&) {
        output.Write(wire::Kind::Out, "running\n");
        std::atomic<bool> written{false};
        std::thread writer([&] {
            for (int i = 0; i < 200; ++i) output.Write(wire::Kind::Out, std::string(4096, 'x'));
            written = true;
        });
        while (!written) {
            output.Gone();
            std::this_thread::sleep_for(1ms);
        }
        seen = output.Gone();
        writer.join();
        std::lock_guard lock(m_mutex);
        ++m_finished;
        m_done.notify_all();
        return 0;
    });
    const int fd = Connect();
    ASSERT_EQ(S_OK, Hello(fd));
    ASSERT_TRUE(wire::SendFrame(fd, wire::EncodeCommand({{"write"}, std::nullopt})));
    const auto running = Next(fd);
    ASSERT_TRUE(running && running->kind == wire::Kind::Out);
    ::close(fd);
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_TRUE(seen);
}
