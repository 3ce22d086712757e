// Starting the local server of a class through the service manager, and
// watching that start until the server listens or ends.
#include <platform/local_server.h>
#include <platform/local_server_start.h>
#include <platform/registry.h>
#include <platform/server_names.h>
#include <platform/text.h>
#include <platform/winsvc.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "activation_event.h"

namespace platform {
namespace {

std::mutex g_starterLock;
LocalServerStarter g_starter;

thread_local std::string t_failure;

// Empty when the class has no such value; a store that cannot be read sets
// `unreadable` (a damaged store is not a class that is not registered).
std::u16string class_text(const std::u16string& path, const WCHAR* name, LSTATUS& unreadable) {
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) {
        if (opened != ERROR_FILE_NOT_FOUND) unreadable = opened;
        return {};
    }
    WCHAR text[256] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    const LSTATUS s = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return s == ERROR_SUCCESS ? text : u"";
}

// As COM does: the class's AppID names the service that serves it.
std::u16string service_of_class(REFCLSID clsid, LSTATUS& unreadable) {
    const std::u16string appId = class_text(u"CLSID\\{" + guid_to_wtext(clsid) + u"}", u"AppId", unreadable);
    return appId.empty() ? u"" : class_text(u"AppID\\" + appId, u"LocalService", unreadable);
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The service manager starts the class's service. S_FALSE when the service
// is running already.
HRESULT start_service_of(REFCLSID clsid) {
    LSTATUS unreadable = ERROR_SUCCESS;
    const std::u16string service = service_of_class(clsid, unreadable);
    if (unreadable != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(unreadable));
    if (service.empty()) return REGDB_E_CLASSNOTREG;
    const ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const ServiceHandle handle(scm ? OpenServiceW(scm.get(), service.c_str(), SERVICE_START) : nullptr);
    const bool started = handle && StartServiceW(handle.get(), 0, nullptr);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (started) return S_OK;
    if (handle) t_failure = service_start_failure();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return S_FALSE;
    return error ? HRESULT_FROM_WIN32(error) : CO_E_SERVER_EXEC_FAILURE;
}

HRESULT start_local_service(REFCLSID clsid) {
    const HRESULT hr = start_service_of(clsid);
    if (FAILED(hr)) report_unreadable_registry(clsid);
    return hr;
}

// The replaced starter, or none (the service manager's).
LocalServerStarter replaced_starter() {
    std::lock_guard lock(g_starterLock);
    return g_starter;
}

// The class's service as the service manager shows it; nothing when it
// cannot tell.
std::optional<SERVICE_STATUS> service_status(REFCLSID clsid, std::u16string& service) {
    LSTATUS unreadable = ERROR_SUCCESS;
    service = service_of_class(clsid, unreadable);
    if (unreadable != ERROR_SUCCESS || service.empty()) return std::nullopt;
    const ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const ServiceHandle handle(scm ? OpenServiceW(scm.get(), service.c_str(), SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS status{};
    if (!handle || !QueryServiceStatus(handle.get(), &status)) return std::nullopt;
    return status;
}

}  // namespace

void set_local_server_starter(LocalServerStarter s) {
    std::lock_guard lock(g_starterLock);
    g_starter = std::move(s);
}

HRESULT start_local_server(REFCLSID clsid) {
    t_failure.clear();
    const LocalServerStarter replaced = replaced_starter();
    return replaced ? replaced(clsid) : start_local_service(clsid);
}

std::string local_server_failure() { return t_failure; }

LocalServerStart::LocalServerStart(REFCLSID clsid) : m_clsid(clsid) { t_failure.clear(); }

HRESULT LocalServerStart::NothingListens() {
    return m_started ? Watch() : Start();
}

HRESULT LocalServerStart::Start() {
    const HRESULT hr = start_local_server(m_clsid);
    m_cause = t_failure;
    m_startFailed = FAILED(hr);
    if (m_startFailed && m_cause.empty()) {
        m_cause = unreadable_registry_text();
        m_registryUnreadable = !m_cause.empty();
        t_failure = m_cause;
    }
    m_started = hr == S_OK;
    if (hr != S_FALSE) return FAILED(hr) ? hr : S_OK;
    // It runs (perhaps on its way out: asked again while nothing listens),
    // but nothing listens where a file of another kind holds its name.
    m_cause = local_server_names_problem();
    t_failure = m_cause;
    return m_cause.empty() ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

// A server that the service manager started and that stopped without
// serving will not serve: its cause at once, rather than after the client's
// whole wait. Stopped cleanly, someone stopped it: it is started again.
HRESULT LocalServerStart::Watch() {
    if (replaced_starter()) return S_OK;  // a starter of its own: nothing to watch
    std::u16string service;
    const auto status = service_status(m_clsid, service);
    if (!status || status->dwCurrentState != SERVICE_STOPPED) return S_OK;
    if (status->dwWin32ExitCode == ERROR_SUCCESS) {
        m_started = false;
        return S_OK;
    }
    m_cause = local_server_names_problem();
    if (m_cause.empty())
        m_cause = "the service " + wide_to_utf8_lossy(service) + " stopped while starting (exit code " +
                  std::to_string(status->dwWin32ExitCode) + ", service exit code " +
                  std::to_string(status->dwServiceSpecificExitCode) + "); its event log says why";
    t_failure = m_cause;
    return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace platform
