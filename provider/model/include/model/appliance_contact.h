#pragma once
// What a subsystem's operation found of its appliance, and the bound of a
// whole reading. Both rest on the management-API client's record of this
// thread's requests: an operation and a reading send all of theirs from the
// thread that runs them.
#include <korvex/server.h>

#include <atomic>
#include <string>

// Watches the requests an operation sends from here on to its appliance
// (named as its requests name it); a last request to another appliance (the
// cluster partner) tells nothing of this one.
class ContactWatch {
public:
    explicit ContactWatch(const std::string& appliance) : m_appliance(appliance), m_first(kx_thread_request_count()) {}

    // The operation's last request found no appliance to answer it.
    bool Lost() const { return Last() == KX_CONTACT_UNREACHABLE; }
    // The operation's last request was answered.
    bool Reached() const { return Last() == KX_CONTACT_ANSWERED; }

private:
    int Last() const {
        if (kx_thread_request_count() == m_first || m_appliance != kx_thread_last_host()) return KX_CONTACT_NONE;
        return kx_thread_last_contact();
    }

    const std::string& m_appliance;
    unsigned long long m_first;
};

// Bounds every request of a reading of the appliance: a fixed time to start
// with and an allowance per request sent, so a large appliance that answers
// at a healthy pace is read whole, and one that answers every request late
// fails its reading in a bounded time. An inner bound (a refresh inside a
// load) leaves the outer one in force.
class ReadingBound {
public:
    static constexpr unsigned kBaseMs = 60000;
    static constexpr unsigned kPerRequestMs = 5000;

    ReadingBound() : m_outer(kx_thread_bounded()) {
        if (!m_outer) kx_set_thread_bound(s_baseMs.load(), s_perRequestMs.load());
    }
    ~ReadingBound() {
        if (!m_outer) kx_set_thread_bound(0, 0);
    }
    ReadingBound(const ReadingBound&) = delete;
    ReadingBound& operator=(const ReadingBound&) = delete;

    // The reading ran past its bound: what it could not read was kept from
    // the last reading, so it did not read the appliance.
    static bool Exceeded() { return kx_thread_bound_passed(); }
    // Tests shorten the bound (0, 0 restores it).
    static void SetLimits(unsigned baseMs, unsigned perRequestMs) {
        s_baseMs = baseMs ? baseMs : kBaseMs;
        s_perRequestMs = baseMs ? perRequestMs : kPerRequestMs;
    }

private:
    static inline std::atomic<unsigned> s_baseMs{kBaseMs};
    static inline std::atomic<unsigned> s_perRequestMs{kPerRequestMs};
    bool m_outer;
};
