#include <platform/signal_stack.h>

#include <platform/thread_failure.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace platform {
namespace {

// Room for a handler that formats a line of an event on its stack.
constexpr size_t kStackBytes = 64 * 1024;

// The thread's stack, with a guard page below it so a handler that overruns
// it faults instead of writing over other memory.
class SignalStack {
public:
    SignalStack() noexcept {
        // A stack the thread has already (a sanitizer's runtime sets one up) is kept.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
            m_kept = true;
            return;
        }
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t minimum = static_cast<size_t>(std::max(0L, ::sysconf(_SC_MINSIGSTKSZ)));
        m_size = std::max(kStackBytes, minimum * 4);
        m_size = (m_size + page - 1) / page * page;
        void* at = ::mmap(nullptr, m_size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                          -1, 0);
        if (at == MAP_FAILED) return;
        ::mprotect(at, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(at) + page;
        stack.ss_size = m_size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(at, m_size + page);
            return;
        }
        m_base = at;
        m_page = page;
    }
    ~SignalStack() {
        if (!m_base) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_base, m_size + m_page);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;
    bool ok() const { return m_kept || m_base != nullptr; }

private:
    void* m_base = nullptr;
    size_t m_size = 0;
    size_t m_page = 0;
    bool m_kept = false;
};

}  // namespace

bool use_signal_stack() noexcept {
    thread_local SignalStack stack;
    return stack.ok();
}

std::thread start_thread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        use_signal_stack();
        run_reporting_failure(body);
    });
}

}  // namespace platform
