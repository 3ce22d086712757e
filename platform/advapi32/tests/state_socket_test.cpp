// A server's socket in the state root: what a dead server left there goes,
// a file of another kind stays and keeps the socket from being made, and of
// starters at once exactly one gets the name and none removes another's.
#include <platform/state_file.h>
#include <platform/state_root.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

class StateSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprov-state-socket-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        m_path = platform::state_dir("run") / "server.sock";
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    // A socket file whose server is gone.
    void leave_dead_socket() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    fs::path m_root, m_path;
};

}  // namespace

TEST_F(StateSocket, AFileOfAnotherKindAtTheNameStaysAndNoSocketIsMade) {
    struct Case {
        const char* kind;
        std::function<int(const fs::path&)> make;
        fs::file_type type;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }, fs::file_type::fifo},
        {"directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700); }, fs::file_type::directory},
        {"character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); },
         fs::file_type::character},
        {"regular file", [](const fs::path& p) { return ::close(::creat(p.c_str(), 0600)); }, fs::file_type::regular},
        // A client connecting by the name would follow it.
        {"symbolic link", [](const fs::path& p) { return ::symlink("elsewhere.sock", p.c_str()); },
         fs::file_type::symlink},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.make(m_path), 0) << c.kind;
        ino_t inode = 0;
        errno = 0;
        EXPECT_EQ(platform::listen_state_socket(m_path, 4, &inode), -1) << c.kind;
        EXPECT_EQ(errno, EEXIST) << c.kind;
        EXPECT_EQ(fs::symlink_status(m_path).type(), c.type) << c.kind << ": left as it is";
        fs::remove(m_path);
    }
    leave_dead_socket();
    ino_t inode = 0;
    const int fd = platform::listen_state_socket(m_path, 4, &inode);
    EXPECT_GE(fd, 0) << "a dead server's socket goes";
    EXPECT_TRUE(answers());
    ::close(fd);
}

// Two servers start at once where a dead one left its socket: each could
// find no live server there, and one remove the socket the other had just
// bound, leaving a server nothing reaches. Many rounds, as the window is small.
TEST_F(StateSocket, OfTwoStartersAtOnceExactlyOneServesAndNeitherRemovesTheOthersSocket) {
    constexpr int kRounds = 100;
    int bothServed = 0, noneServed = 0, unreachable = 0, otherFailure = 0;
    for (int round = 0; round < kRounds; ++round) {
        leave_dead_socket();
        int go[2], results[2], release[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_t starters[2];
        for (pid_t& starter : starters) {
            starter = ::fork();
            if (starter == 0) {
                ::close(go[1]);
                ::close(release[1]);
                char c;
                (void)!::read(go[0], &c, 1);
                ino_t inode = 0;
                const int fd = platform::listen_state_socket(m_path, 4, &inode);
                const char served = fd >= 0 ? 'y' : (errno == EADDRINUSE ? 'n' : 'e');
                (void)!::write(results[1], &served, 1);
                (void)!::read(release[0], &c, 1);  // serves until the round is judged
                ::_exit(0);
            }
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(release[0]);
        ::close(go[1]);  // both go at once
        int served = 0;
        for (int i = 0; i < 2; ++i) {
            char c = 0;
            ASSERT_EQ(::read(results[0], &c, 1), 1);
            served += c == 'y';
            otherFailure += c == 'e';
        }
        bothServed += served == 2;
        noneServed += served == 0;
        unreachable += served > 0 && !answers();
        ::close(release[1]);
        for (const pid_t starter : starters) ::waitpid(starter, nullptr, 0);
        ::close(results[0]);
        fs::remove(m_path);
    }
    EXPECT_EQ(bothServed, 0) << "rounds in which both starters took the name";
    EXPECT_EQ(noneServed, 0);
    EXPECT_EQ(otherFailure, 0) << "starters that failed but for a live server (their socket removed under them)";
    EXPECT_EQ(unreachable, 0) << "rounds in which the server that took the name could not be reached";
}
