#pragma once
// What a thread's function lets escape ends that function's work, never the
// process: the exception is reported and the thread ends as if it returned.
// Reports go to the reporter set here (the service's event log), else to
// standard error.
#include <functional>

namespace platform {

// Called with the exception's own words (or a stand-in for an exception that
// has none); must not throw.
using ThreadFailureReporter = void (*)(const char* what) noexcept;
void set_thread_failure_reporter(ThreadFailureReporter reporter) noexcept;

// Runs `body`; false, once the escaping exception is reported, when it threw.
bool run_reporting_failure(const std::function<void()>& body) noexcept;

}  // namespace platform
