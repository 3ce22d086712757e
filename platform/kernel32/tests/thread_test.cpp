/*
 * Tests the thread layer: threads started through CreateThread and _beginthreadex, how their
 * handles signal and report exit codes, creation failures, signal stacks, and exceptions thrown by
 * a thread's function. Most tests hold each thread at a manual-reset event (the gate in GatedRun),
 * so they can check its state while it still runs. They then set the event and wait on the handle
 * or on a counter. The exception test installs a reporter that appends to a global vector and
 * reads the vector only after joining or waiting on the thread.
 */
#include <platform/event.h>
#include <platform/handle.h>
#include <platform/signal_stack.h>
#include <platform/thread.h>
#include <platform/thread_failure.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "test_thread.h"

namespace {

// State shared by a test and one gated thread. The procedure writes through the pointer it was
// given, so the test must keep this alive until the procedure has returned.
struct GatedRun {
    HANDLE gate;
    // Filled in by the thread itself, then compared with the id that the starter handed back.
    DWORD seenId = 0;
    std::atomic<int>* ended = nullptr;  // counts procedures that have returned
};

// Records its own id, blocks until the gate is set, counts its end, and returns 42 so the exit
// code proves a normal return.
DWORD gated_procedure(LPVOID parameter) {
    auto* run = static_cast<GatedRun*>(parameter);
    run->seenId = GetCurrentThreadId();
    WaitForSingleObject(run->gate, INFINITE);
    // ended is null when only one thread runs. It is incremented after the wait, so a count of N
    // means N procedures got past the gate.
    if (run->ended) ++*run->ended;
    return 42;
}

// Adapts gated_procedure to the unsigned(void*) signature that _beginthreadex takes.
unsigned gated_runtime_procedure(void* parameter) { return gated_procedure(parameter); }

using Starter = HANDLE (*)(GatedRun& run, DWORD& id);

HANDLE start_with_create_thread(GatedRun& run, DWORD& id) { return CreateThread(nullptr, 0, gated_procedure, &run, 0, &id); }

// _beginthreadex reports an unsigned id and returns a uintptr_t, so both are converted and the
// test can treat both starters alike.
HANDLE start_with_beginthreadex(GatedRun& run, DWORD& id) {
    unsigned runtimeId = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, gated_runtime_procedure, &run, 0, &runtimeId);
    id = runtimeId;
    return reinterpret_cast<HANDLE>(thread);
}

}  // namespace

TEST(Thread, HandleIsSignalledAtExitWithTheExitCode) {
    for (Starter start : {start_with_create_thread, start_with_beginthreadex}) {
        // Manual-reset and initially unsignalled, so the thread stays blocked until SetEvent.
        GatedRun run{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        DWORD id = 0;
        HANDLE thread = start(run, id);
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());

        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        // While the thread runs, its exit code reads STILL_ACTIVE and a zero-timeout wait times
        // out.
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

        SetEvent(run.gate);
        // The 5000 ms bound keeps a hung thread from stalling the suite.
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        // A first successful wait must not consume the signal.
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "a thread handle stays signalled";
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 42u);
        // seenId is read only after the wait, once the thread's write has happened.
        EXPECT_EQ(run.seenId, id) << "the id handed out is the one the thread sees";
        CloseHandle(thread);
        CloseHandle(run.gate);
    }
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Thread, ClosingTheHandleBeforeTheThreadEndsIsSafe) {
    // The threads outlive every handle on them; each ends on its own.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Counts the returns, because the even-numbered handles are closed before the threads end and
    // cannot be waited on.
    std::atomic<int> ended{0};
    HANDLE threads[20];
    GatedRun runs[20];
    for (int i = 0; i < 20; ++i) {
        runs[i].gate = gate;
        runs[i].ended = &ended;
        threads[i] = CreateThread(nullptr, 0, gated_procedure, &runs[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // Half the handles go while their threads still run, half after.
    for (int i = 0; i < 20; i += 2) ASSERT_TRUE(CloseHandle(threads[i]));
    // One manual-reset event releases all 20 threads at once.
    SetEvent(gate);
    for (int i = 1; i < 20; i += 2) {
        EXPECT_EQ(WaitForSingleObject(threads[i], 5000), WAIT_OBJECT_0);
        CloseHandle(threads[i]);
    }
    // The counter is the only sign that the threads with closed handles have finished; runs[] must
    // not go out of scope before then.
    ASSERT_TRUE(eventually([&] { return ended == 20; }));
    SetLastError(0);
    DWORD code = 0;
    // threads[0] was closed above, so its stale value must fail with ERROR_INVALID_HANDLE.
    // Clearing the error first ties that code to this call.
    EXPECT_FALSE(GetExitCodeThread(threads[0], &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(gate);
}

TEST(Thread, CreationFailuresReportTheirError) {
    // Created already signalled, so any thread that does start runs straight through.
    GatedRun run{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
    SetLastError(0);
    // The test expects CREATE_SUSPENDED to be rejected: null handle, ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateThread(nullptr, 0, gated_procedure, &run, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Arms a failure for the next thread creation only, with this error code.
    platform::fail_next_thread_creation(ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0);
    // Preset to 7 so that any write by the failed call shows up.
    unsigned id = 7;
    EXPECT_EQ(_beginthreadex(nullptr, 0, gated_runtime_procedure, &run, 0, &id), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(id, 7u) << "a failed start leaves the id alone";

    // The next creation must succeed, which shows the armed failure was used up.
    HANDLE thread = CreateThread(nullptr, 0, gated_procedure, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "the failure is one shot";
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(run.gate);
}

namespace {

// Passing a null new stack only queries the current one. The result is true only when the query
// succeeds and SS_DISABLE is clear.
bool on_signal_stack_thread() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

DWORD record_signal_stack(LPVOID seen) {
    *static_cast<bool*>(seen) = on_signal_stack_thread();
    return 0;
}

}  // namespace

// A fatal signal's handler runs on the thread's signal stack, so every way
// the system starts a thread gives it one.
TEST(Threads, EveryWayOfStartingAThreadGivesItASignalStack) {
    const struct {
        const char* how;
        std::function<bool()> run;
    } cases[] = {
        {"CreateThread",
         [] {
             bool seen = false;
             HANDLE thread = CreateThread(nullptr, 0, record_signal_stack, &seen, 0, nullptr);
             // Waits before reading seen, because the new thread writes it.
             WaitForSingleObject(thread, INFINITE);
             CloseHandle(thread);
             return seen;
         }},
        {"platform::start_thread",
         [] {
             bool seen = false;
             // join() comes before returning seen, for the same reason.
             platform::start_thread([&] { seen = on_signal_stack_thread(); }).join();
             return seen;
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.run()) << c.how;
}

namespace {

// Read only after the throwing thread is joined or waited on, so it needs no lock.
std::vector<std::string> g_failures;  // what the reporter was told, on the threads the test joins

void note_failure(const char* what) noexcept { g_failures.emplace_back(what); }

DWORD throwing_procedure(LPVOID) { throw std::runtime_error("procedure"); }

}  // namespace

// A thread's function that throws ends its thread alone: the exception is
// reported, a handle's waiter sees a failure code, and the process goes on.
TEST(Threads, AnExceptionInAThreadsFunctionIsReportedAndEndsThatThreadOnly) {
    // Installed before any case runs and removed at the end by passing nullptr.
    platform::set_thread_failure_reporter(note_failure);
    g_failures.clear();
    const struct {
        const char* how;
        std::function<void()> run;
        const char* what;
    } cases[] = {
        {"platform::start_thread", [] { platform::start_thread([] { throw std::runtime_error("body"); }).join(); },
         "body"},
        {"platform::start_thread, no standard exception", [] { platform::start_thread([] { throw 7; }).join(); },
         "an exception of no standard type"},
        {"CreateThread",
         [] {
             HANDLE thread = CreateThread(nullptr, 0, throwing_procedure, nullptr, 0, nullptr);
             ASSERT_NE(thread, nullptr);
             EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
             DWORD code = 0;
             EXPECT_TRUE(GetExitCodeThread(thread, &code));
             // A thread ended by an exception reports E_UNEXPECTED, cast to DWORD, as its exit
             // code.
             EXPECT_EQ(code, static_cast<DWORD>(E_UNEXPECTED));
             CloseHandle(thread);
         },
         "procedure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Cleared per case, so each case must produce exactly one report with the expected text.
        g_failures.clear();
        c.run();
        EXPECT_EQ(std::vector<std::string>{c.what}, g_failures);
    }
    platform::set_thread_failure_reporter(nullptr);
}
