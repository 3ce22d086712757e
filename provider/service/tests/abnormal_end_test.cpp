// A fatal signal leaves its event and ends the process, whoever holds the
// event log's lock and whatever state the crashing thread's stack is in.
#include <service/abnormal_end.h>
#include <service/stop_signal.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Deep enough to use up any stack; not provably endless to the compiler.
int Recurse(volatile const char* previous, uint64_t depth) {
    // Each level keeps 1 KB live, and volatile keeps the array and its writes from being optimized
    // away, so the stack runs out long before depth could reach UINT64_MAX.
    volatile char frame[1024];
    frame[0] = static_cast<char>(previous ? previous[0] + 1 : 0);
    if (depth == UINT64_MAX) return frame[0];
    // The addition after the call means this is not a tail call, so every level keeps its frame.
    return Recurse(frame, depth + 1) + frame[0];
}

class AbnormalEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/abnormal-end-XXXXXX";
        // mkdtemp fills in the XXXXXX of the pattern in place; the event log is looked for under
        // this root, which SANPROV_ROOT names to the code under test.
        m_root = ::mkdtemp(pattern);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        fs::create_directories(m_root / "eventlog");
        const std::ofstream touched(log());  // there to be locked
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    fs::path log() const { return m_root / "eventlog" / "SanProvD.jsonl"; }

    // Runs `crash` in a child whose fatal signals are armed; its end status,
    // or -1 when it is still running after the bound (then it is killed).
    static int CrashChild(const std::function<void()>& crash) {
        // The child arms the fatal-signal events and then crashes; it reaches _exit(0) only if the
        // crash returns.
        const pid_t pid = ::fork();
        if (pid == 0) {
            CEventLogReporter reporter;
            ArmFatalSignalEvents(reporter);
            crash();
            ::_exit(0);
        }
        // The parent polls every 10 ms for up to 10 s. A handler that blocks, for example on the
        // log lock, shows up as a timeout and a return of -1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    std::string Logged() const {
        std::ifstream in(log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path m_root;
};

}  // namespace

TEST_F(AbnormalEnd, AFatalSignalEndsTheProcessWithItsEventWhoeverHoldsTheLogsLock) {
    struct Case {
        const char* how;
        bool otherProcessHolds;
        std::function<void()> crash;
    };
    const std::string path = log().string();
    const Case cases[] = {
        {"another process holds the lock", true, [] { ::raise(SIGSEGV); }},
        {"the crashing thread holds the lock (a fault within a report)", false,
         [path] {
             // The child takes the lock itself and then crashes while holding it. If it cannot
             // take the lock it exits with 3, and that status then fails the SIGSEGV check.
             const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
             if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
             ::raise(SIGSEGV);
         }},
        {"nobody holds it", false, [] { ::raise(SIGSEGV); }},
    };
    for (const Case& c : cases) {
        { const std::ofstream emptied(log(), std::ios::trunc); }
        // This descriptor is locked only in the "another process" case. Closing it after the child
        // has ended releases the lock before the next case.
        const int held = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        if (c.otherProcessHolds) {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        const int status = CrashChild(c.crash);
        ::close(held);
        EXPECT_TRUE(status != -1) << c.how << ": the process hung in its handler";
        // The handler must end the process by the same signal, not by an exit, so the parent sees
        // SIGSEGV as the cause.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << c.how << ": status " << status;
        const std::string logged = Logged();
        EXPECT_NE(logged.find("Service terminated unexpectedly: signal 11 (SIGSEGV)"), std::string::npos)
            << c.how << ": " << logged;
        // Exactly one newline: one whole event line, neither cut short nor written twice.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.how << ": one whole line";
    }
}

TEST_F(AbnormalEnd, AStackOverflowLeavesItsEvent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime reports a stack overflow itself";
#endif
    // The fault comes from an exhausted stack, so the event has to be written without any room
    // left on the faulting thread's own stack.
    const int status = CrashChild([] { Recurse(nullptr, 0); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    EXPECT_NE(Logged().find("Service terminated unexpectedly: signal 11 (SIGSEGV)"), std::string::npos);
}

// The first SIGTERM asks for a stop; a second one while that stop hangs ends
// the process through the crash path, with its one event.
TEST_F(AbnormalEnd, ASecondSigtermWhileAStopHangsEndsTheProcessWithItsEvent) {
    // The first SIGTERM goes through the routed handler and the pipe to the watcher thread. That
    // handler has already put the crash-path action back, so the second SIGTERM reaches the armed
    // fatal-signal handler.
    const int status = CrashChild([] {
        ASSERT_TRUE(RouteStopSignal());
        std::atomic<bool> stopping{false};
        // The watcher is made after RouteStopSignal. Without routing it would watch nothing and
        // would set SIGTERM back to its default action.
        const StopSignalWatcher watcher([&] {
            stopping = true;
            std::this_thread::sleep_for(std::chrono::seconds(30));  // a stop that hangs
        });
        ::raise(SIGTERM);
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::raise(SIGTERM);
        // This outlasts the 10 s bound, so if the second SIGTERM were swallowed, CrashChild would
        // kill the child and report -1.
        std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_NE(status, -1) << "the second SIGTERM was swallowed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    const std::string logged = Logged();
    EXPECT_NE(logged.find("Service terminated unexpectedly: signal 15 (SIGTERM)"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one event: " << logged;
}
