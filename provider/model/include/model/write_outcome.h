#pragma once
// One rule for every change asked of the appliance: a change that failed
// without the appliance's own refusal (its reply lost, cut short, unreadable
// or late; the connection dropped after the request went out) may be done all
// the same, and only the appliance's state tells. The caller reads the object
// back and lets that decide what the answer says and what the model shows. A
// change the appliance refused, or one whose request never went out, is not
// read back: its outcome is known.
#include <korvex/server.h>
#include <platform/errorinfo.h>
#include <platform/errors.h>

#include <utility>

// Watches one change from its start: the requests it sends run on this thread.
class WriteWatch {
public:
    WriteWatch() : m_first(kx_thread_request_count()) {}

    // The change failed, and its last request went out without the appliance's refusal.
    bool Unknown(HRESULT hr) const {
        return FAILED(hr) && kx_thread_request_count() != m_first && !kx_thread_last_refused();
    }

    // The change's reply did not come within the client's time limit: the
    // appliance took the request and may still carry it out, later than a
    // read-back right now can show.
    bool Late(HRESULT hr) const { return Unknown(hr) && kx_thread_last_errno() == kTimedOut; }

    // The change failed because the appliance answered that its object does
    // not exist (a LUN removed behind the service).
    bool Gone(HRESULT hr) const {
        return FAILED(hr) && kx_thread_request_count() != m_first && kx_thread_last_refused() &&
               kx_thread_last_errno() == kNoSuchLun;
    }

private:
    static constexpr int kNoSuchLun = 9017;
    static constexpr int kTimedOut = 10060;
    unsigned long long m_first;
};

// Whether `done`, reading back the object of a failed change, finds the
// change done. The change's own reason stays the thread's error information
// unless it is (the read-back's failure never takes its place).
template <typename Done>
bool ReadBack(Done&& done) {
    IErrorInfo* reason = nullptr;
    GetErrorInfo(0, &reason);
    const bool isDone = std::forward<Done>(done)();
    SetErrorInfo(0, isDone ? nullptr : reason);
    if (reason) reason->Release();
    return isDone;
}

// The answer of a watched change, settled by the appliance's state: when its
// outcome is unknown, `done` reads the object back (ReadBack) and a change
// found done succeeds; otherwise `hr` stays.
template <typename Done>
HRESULT SettleWrite(HRESULT hr, const WriteWatch& watch, Done&& done) {
    if (!watch.Unknown(hr)) return hr;
    return ReadBack(std::forward<Done>(done)) ? S_OK : hr;
}
