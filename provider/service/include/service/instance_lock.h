#pragma once
// One service per state root: the process that serves it holds an exclusive
// lock on run/sanprovd.lock for as long as it serves, and names itself in the
// file, so a second one learns at once that it must not start and who serves.
#include <sys/types.h>

class InstanceLock {
public:
    // Tries once, without waiting.
    InstanceLock();
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool Held() const { return m_held; }
    // The process that holds it when this one could not (0: unknown).
    pid_t Holder() const { return m_holder; }
    // Why the lock file could not be opened at all (0: it was).
    int OpenError() const { return m_openError; }

private:
    int m_fd = -1;
    bool m_held = false;
    pid_t m_holder = 0;
    int m_openError = 0;
};
