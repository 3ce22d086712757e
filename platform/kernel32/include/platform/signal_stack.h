#pragma once
// An alternate stack for the signal handlers of the calling thread, so a
// handler still runs when the thread's own stack is used up (a stack
// overflow raises SIGSEGV on that very stack). Each thread needs its own; it
// is freed when the thread ends. Handlers run on it when installed with
// SA_ONSTACK.
namespace platform {
// Idempotent per thread; false when no stack could be mapped (the thread's
// handlers then run on its own stack, as before).
bool use_signal_stack() noexcept;
}  // namespace platform
