#pragma once
// What the service tells the service manager of its state. The service's own
// thread sets it as it starts and ends, the dispatcher's thread as a stop
// control arrives, the stop watcher on SIGTERM, and any thread that ends the
// process abnormally: one lock holds the record and its report together, so
// the manager reads the states in the order they were set, each whole, and a
// stop once asked is never followed by a state from before it.
#include <platform/winsvc.h>

#include <atomic>
#include <mutex>

class ServiceStatusReport {
public:
    // A fresh record (nothing reported, no stop asked).
    void Reset(const SERVICE_STATUS& initial);
    // Reports from here on through `handle`, starting with `state`.
    void Attach(SERVICE_STATUS_HANDLE handle, DWORD state);
    // Sets and reports the state; a start's states after a stop was asked
    // leave it stopping.
    void Set(DWORD state);
    // The exit code the next report carries.
    void SetExitCode(DWORD win32, DWORD serviceSpecific = 0);
    // Marks the stop asked and reports stopping unless already stopped.
    void AskStop();
    // Whether a stop was asked (read without the lock).
    bool StopAsked() const { return m_stopAsked.load(); }
    SERVICE_STATUS Get() const;

private:
    void Report();  // under m_lock

    // Re-entrant: an exception that ends the process while its thread
    // reports goes on to report the stopped state.
    mutable std::recursive_mutex m_lock;
    SERVICE_STATUS m_status{};
    SERVICE_STATUS_HANDLE m_handle = nullptr;
    // Set under the lock; read without it by the run, which checks it after
    // making its loop reachable (sequentially consistent, so either the stop
    // finds the loop or the loop finds the stop).
    std::atomic<bool> m_stopAsked{false};
};
