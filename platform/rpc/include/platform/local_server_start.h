#pragma once
// A client's wait for the local server when nothing listens: the server is
// started once (start_local_server of local_server.h), then that start is
// watched, so a server that will never listen is told at once, with its cause,
// rather than after the client's whole wait.
#include <platform/guid.h>

#include <string>

namespace platform {

class LocalServerStart {
public:
    // Clears this thread's local_server_failure().
    explicit LocalServerStart(REFCLSID clsid);

    // Called each time nothing listens. S_OK: wait a little and ask again. A
    // failure: give up; REGDB_E_CLASSNOTREG when nothing is registered to
    // serve the class, the start's own error when it could not be started
    // (StartFailed), CO_E_SERVER_EXEC_FAILURE when the server it started
    // stopped without serving, or when a file of another kind holds one of
    // its names while it runs.
    HRESULT NothingListens();
    bool StartFailed() const { return m_startFailed; }
    // The file at fault and what is wrong with it, or how the server ended;
    // "" when no more than the error code is known.
    const std::string& Cause() const { return m_cause; }
    // The start failed as the registry it reads cannot be read (Cause names
    // the file and why).
    bool RegistryUnreadable() const { return m_registryUnreadable; }

private:
    HRESULT Start();
    HRESULT Watch();

    const CLSID m_clsid;
    bool m_started = false;  // this client started the server: it watches that start now
    bool m_startFailed = false;
    bool m_registryUnreadable = false;
    std::string m_cause;
};

// Why this thread's last activation of the administration class (or its
// last LocalServerStart) failed, when its server could not be started or
// would not serve (LocalServerStart::Cause); "" when no more than its error
// is known.
std::string local_server_failure();

}  // namespace platform
