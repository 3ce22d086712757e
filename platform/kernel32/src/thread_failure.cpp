/*
 * Runs a body and reports any exception it throws through a reporter held in an atomic pointer,
 * which by default writes one line to standard error; passing null when setting it restores that
 * default.
 */
#include <platform/thread_failure.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace platform {
namespace {

void WriteToStandardError(const char* what) noexcept {
    std::fprintf(stderr, "a thread's function ended by an exception: %s\n", what);
}

std::atomic<ThreadFailureReporter> g_reporter{&WriteToStandardError};

void Report(const char* what) noexcept { g_reporter.load()(what); }

}  // namespace

void set_thread_failure_reporter(ThreadFailureReporter reporter) noexcept {
    g_reporter = reporter ? reporter : &WriteToStandardError;
}

// Returns true only when the body runs to its end; an exception of either kind causes exactly one
// report and a false result.
bool run_reporting_failure(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        Report(e.what());
    } catch (...) {
        Report("an exception of no standard type");
    }
    return false;
}

}  // namespace platform
