#pragma once
// An alternate stack for the signal handlers of the calling thread, so a
// handler still runs when the thread's own stack is used up (a stack
// overflow raises SIGSEGV on that very stack). Each thread needs its own; it
// is freed when the thread ends. Handlers run on it when installed with
// SA_ONSTACK.
#include <functional>
#include <thread>

namespace platform {
// Idempotent per thread; false when no stack could be mapped (the thread's
// handlers then run on its own stack, as before).
bool use_signal_stack() noexcept;
// A thread that runs `body` on a signal stack of its own: every thread the
// system starts is made this way (or calls use_signal_stack first). An
// exception `body` lets escape is reported and ends the thread alone
// (thread_failure.h). Throws std::system_error as std::thread does when no
// thread can be started.
std::thread start_thread(std::function<void()> body);
}  // namespace platform
