// set-chap's secret as vdsctl reads it: never more than the longest secret
// from any input, and at a terminal asked for with the typing unechoed. Each
// of these is refused or interrupted before a service is reached.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <vdscmd/wire.h>

namespace {

struct Outcome {
    int status;
    std::string err;
};

// Runs a shell line with vdsctl's path for $VDSCTL, bounded in time (status
// 124: it did not end).
Outcome Shell(const std::string& line) {
    const auto err = std::filesystem::temp_directory_path() / ("vdsctl-secret-" + std::to_string(::getpid()));
    const auto secret = std::filesystem::temp_directory_path() / ("vdsctl-secret-file-" + std::to_string(::getpid()));
    const std::string command = "VDSCTL=" VDSCTL_PATH " SECRET=" + secret.string() +
                                " SANPROV_ROOT=/nonexistent-sanprov-root timeout 20 sh -c '" + line + "' 2>" +
                                err.string();
    const int raw = std::system(command.c_str());
    std::filesystem::remove(secret);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

}  // namespace

// The appliance takes 500 bytes of a secret and ends it at a zero byte: a
// secret it would cut is refused whole, never set shorter than the host's.
TEST(VdsctlSecret, EndlessOrOverlongInputIsRefusedAfterTheLongestSecret) {
    const struct {
        const char* line;
        const char* said;
    } cases[] = {
        {"yes | $VDSCTL --provider iscsi set-chap", "the secret from standard input is longer than 500 bytes"},
        {"$VDSCTL set-chap --secret-file /dev/zero", "the secret from /dev/zero is longer than 500 bytes"},
        {"head -c 4097 /dev/urandom | $VDSCTL set-chap", "longer than 500 bytes"},
        {"head -c 4096 /dev/zero | tr \"\\000\" x | $VDSCTL set-chap",
         "longer than 500 bytes, the most the appliance takes; nothing was sent"},
        {"head -c 501 /dev/zero | tr \"\\000\" x >$SECRET && $VDSCTL set-chap --secret-file $SECRET",
         "vdsctl-secret-file-"},
        {"printf \"abc\\000def\\n\" | $VDSCTL set-chap", "the secret from standard input holds a zero byte"},
        {"head -c 1 /dev/zero | $VDSCTL set-chap", "holds a zero byte, where the appliance would end it (at most 500"},
        {"$VDSCTL set-chap --secret-file /", "cannot read the secret from /: Is a directory"},
        {"$VDSCTL set-chap --secret-file /nonexistent/secret",
         "cannot read the secret from /nonexistent/secret: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = Shell(c.line);
        EXPECT_EQ(2, outcome.status) << c.line << "\n" << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.said)) << c.line << "\n" << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find("nothing was sent")) << outcome.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.line;
    }
    // The longest the appliance takes, with its line end, goes on to the service (none here).
    const Outcome longest = Shell("(head -c 500 /dev/zero | tr \"\\000\" x; echo) | $VDSCTL set-chap");
    EXPECT_NE(std::string::npos, longest.err.find("sanprovd")) << longest.err;
    EXPECT_EQ(std::string::npos, longest.err.find("nothing was sent")) << longest.err;
}

// At a terminal the secret is asked for, the typing is not echoed, and an
// interrupt gives the terminal its echo back.
TEST(VdsctlSecret, AtATerminalItIsAskedForWithEchoOff) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("SANPROV_ROOT", "/nonexistent-sanprov-root", 1);
        ::execl(VDSCTL_PATH, "vdsctl", "--provider", "iscsi", "set-chap", "iqn.1991-05.com.example:h", nullptr);
        ::_exit(127);
    }
    std::string seen;
    const auto readUntil = [&](const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return seen.find(what) != std::string::npos;
    };
    EXPECT_TRUE(readUntil("CHAP secret for iqn.1991-05.com.example:h (empty clears it): ")) << seen;
    // The prompt is written before the echo goes off: wait for the change.
    termios mode{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, ::tcgetattr(master, &mode));
        if (!(mode.c_lflag & ECHO)) break;
        ::usleep(20000);
    }
    EXPECT_FALSE(mode.c_lflag & ECHO);
    ASSERT_EQ(7, ::write(master, "hunter2", 7));
    ::usleep(200000);
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    readUntil("\n");
    EXPECT_EQ(std::string::npos, seen.find("hunter2")) << seen;
    ASSERT_EQ(0, ::tcgetattr(master, &mode));
    EXPECT_TRUE(mode.c_lflag & ECHO);
    ::close(master);
}

namespace {

// Runs vdsctl with `args` in `dir` (its core file's place, the limit raised as
// far as it goes), `input` on its standard input, against a stand-in for
// sanprovd on the disk-management socket under `dir` that greets it and takes
// its command, then answers nothing; kills it with SIGQUIT while it waits,
// holding what it sent. True when the system says it dumped core.
bool KilledWhileWaitingDumpsCore(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                 const std::string& input, std::optional<std::string>& sentSecret) {
    const std::filesystem::path socket = dir / "run" / "sanprovd-vds.sock";
    std::filesystem::remove(socket);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listener, 1));
    int in[2];
    EXPECT_EQ(0, ::pipe(in));
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::setenv("SANPROV_ROOT", dir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("vdsctl")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(VDSCTL_PATH, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    pollfd waiting{listener, POLLIN, 0};
    const int fd = ::poll(&waiting, 1, 10000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
    EXPECT_GE(fd, 0) << "vdsctl did not connect";
    std::vector<uint8_t> frame;
    if (fd >= 0 && vdscmd::wire::SendFrame(fd, vdscmd::wire::EncodeValue(vdscmd::wire::Kind::Hello, 0)) &&
        vdscmd::wire::RecvFrame(fd, vdscmd::wire::kMaxCommandFrame, frame) == vdscmd::wire::Received::Frame)
        if (const auto command = vdscmd::wire::DecodeCommand(frame)) sentSecret = command->secret;
    ::kill(child, SIGQUIT);  // its default action dumps core; vdsctl does not handle it
    int status = 0;
    ::waitpid(child, &status, 0);
    if (fd >= 0) ::close(fd);
    ::close(listener);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << "status " << status;
    return WIFSIGNALED(status) && WCOREDUMP(status);
}

}  // namespace

// The service holds no core file of the passwords it keeps; a vdsctl that
// holds a CHAP secret must leave none either, however it ends.
TEST(VdsctlSecret, AClientHoldingASecretLeavesNoCoreFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized process's core would be its whole shadow memory";
#endif
    char pattern[] = "/tmp/vdsctl-core-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::optional<std::string> secret;
    const bool listingDumps = KilledWhileWaitingDumpsCore(dir, {"subsystems"}, "", secret);
    EXPECT_FALSE(secret.has_value());
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("core", 0) == 0) std::filesystem::remove(entry.path());
    const bool chapDumps = KilledWhileWaitingDumpsCore(dir, {"--provider", "iscsi", "set-chap"}, "chap-secret-12\n", secret);
    EXPECT_EQ(std::optional<std::string>("chap-secret-12"), secret) << "the stand-in did not get the secret";
    bool coreLeft = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        coreLeft |= entry.path().filename().string().rfind("core", 0) == 0;
    std::filesystem::remove_all(dir);
    if (!listingDumps) GTEST_SKIP() << "this system writes no core files for vdsctl";
    EXPECT_FALSE(chapDumps);
    EXPECT_FALSE(coreLeft);
}
