#pragma once
// What a subsystem's operation found of its appliance, and the bound of a
// whole reading. Both rest on the management-API client's record of this
// thread's requests: an operation and a reading send all of theirs from the
// thread that runs them.
#include <korvex/server.h>

#include <platform/clock.h>

// Watches the requests an operation sends from here on.
class ContactWatch {
public:
    ContactWatch() : m_first(kx_thread_request_count()) {}

    bool Sent() const { return kx_thread_request_count() != m_first; }
    // The operation's last request found no appliance to answer it.
    bool Lost() const { return Sent() && kx_thread_last_contact() == KX_CONTACT_UNREACHABLE; }
    // The operation's last request was answered.
    bool Reached() const { return Sent() && kx_thread_last_contact() == KX_CONTACT_ANSWERED; }

private:
    unsigned long long m_first;
};

// Bounds every request of a reading of the appliance: a fixed time to start
// with and an allowance per request sent, so a large appliance that answers
// at a healthy pace is read whole, and one that answers every request late
// fails its reading in a bounded time. An inner bound (a refresh inside a
// load) leaves the outer one in force.
class ReadingBound {
public:
    static constexpr ULONGLONG kBaseMs = 60000;
    static constexpr unsigned kPerRequestMs = 5000;

    ReadingBound() : m_outer(kx_thread_deadline() != 0) {
        if (!m_outer) kx_set_thread_bound(GetTickCount64() + kBaseMs, kPerRequestMs);
    }
    ~ReadingBound() {
        if (!m_outer) kx_set_thread_bound(0, 0);
    }
    ReadingBound(const ReadingBound&) = delete;
    ReadingBound& operator=(const ReadingBound&) = delete;

private:
    bool m_outer;
};
