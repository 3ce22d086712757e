#pragma once
// Runs its function when the scope ends, however it ends: what must happen on
// the way out (a waiter told, a thread joined, a secret wiped) cannot be
// skipped by an exception.
#include <utility>

namespace vdscmd {

template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    ~ScopeExit() { m_f(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_f;
};

}  // namespace vdscmd
