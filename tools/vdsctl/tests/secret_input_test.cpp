// set-chap's secret as vdsctl reads it: never more than the longest secret
// from any input, and at a terminal asked for with the typing unechoed. Each
// of these is refused or interrupted before a service is reached.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
