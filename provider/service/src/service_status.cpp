/*
 * Holds one SERVICE_STATUS under m_lock and sends every state change to the service manager once
 * Attach supplies a handle. After AskStop, start-pending and running states are reported as
 * stop-pending. Attach and AskStop call Set with m_lock held, so the lock must be re-entrant.
 */
#include <service/service_status.h>

namespace {

// The states a service passes through before it is asked to stop.
bool starting_or_running(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_RUNNING; }

}  // namespace

void ServiceStatusReport::Reset(const SERVICE_STATUS& initial) {
    std::lock_guard lock(m_lock);
    m_status = initial;
    m_handle = nullptr;
    m_stopAsked = false;
}

void ServiceStatusReport::Attach(SERVICE_STATUS_HANDLE handle, DWORD state) {
    std::lock_guard lock(m_lock);
    m_handle = handle;
    Set(state);
}

void ServiceStatusReport::Set(DWORD state) {
    std::lock_guard lock(m_lock);
    // After AskStop, Set(SERVICE_RUNNING) is stored as SERVICE_STOP_PENDING, while
    // Set(SERVICE_STOPPED) passes unchanged.
    m_status.dwCurrentState = m_stopAsked && starting_or_running(state) ? SERVICE_STOP_PENDING : state;
    Report();
}

// Sends nothing: the codes reach the manager with the next Set.
void ServiceStatusReport::SetExitCode(DWORD win32, DWORD serviceSpecific) {
    std::lock_guard lock(m_lock);
    m_status.dwWin32ExitCode = win32;
    m_status.dwServiceSpecificExitCode = serviceSpecific;
}

void ServiceStatusReport::AskStop() {
    std::lock_guard lock(m_lock);
    m_stopAsked = true;
    if (m_status.dwCurrentState != SERVICE_STOPPED) Set(SERVICE_STOP_PENDING);
}

SERVICE_STATUS ServiceStatusReport::Get() const {
    std::lock_guard lock(m_lock);
    return m_status;
}

void ServiceStatusReport::Report() {
    // A plain COM server has no service manager to tell.
    if (!m_handle) return;
    SERVICE_STATUS copy = m_status;
    ::SetServiceStatus(m_handle, &copy);
}
