#pragma once
// SIGTERM is how Linux asks a service to stop (service managers, kill): once
// routed, it stops the service as the service manager's stop control does,
// with its stop event, instead of ending it as a crash.
#include <functional>
#include <thread>

// From now on SIGTERM is a stop request. One that arrives before a watcher
// runs waits for it. Once a stop is asked for, SIGTERM has its earlier
// handling again (the crash path's event and end), so a second one ends a
// stop that hangs. False when the request cannot be routed (SIGTERM then
// keeps its earlier handling).
bool RouteStopSignal();

// Calls `stop` on its own thread for the stop requests that SIGTERM makes
// while it exists.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> stop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    void Watch();

    std::function<void()> m_stop;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};
