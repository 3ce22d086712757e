/*
 * Sets up the process-wide libraries once, builds and configures server handles, and sends
 * requests through them while keeping a per-thread record of each outcome. kx_startup must succeed
 * before requests go out, and it registers kx_shutdown to run at exit. A request goes from
 * kx_server_invoke_elem to dispatch_bounded, which shortens the handle's timeout to this thread's
 * deadline. It then reaches dispatch, which picks a transport by the handle's style, or hands the
 * request to a test responder when one is set. The invoke call then classifies the result and
 * stores it with the errno and host in thread-local state, which the kx_thread_* getters read.
 */
#include <korvex/http.h>
#include <korvex/results.h>
#include <korvex/server.h>
#include <korvex/status.h>
#include <korvex/transports.h>

#include <adt/path.h>
#include <adt/pool.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <libxml/parser.h>
#include <platform/library.h>
#include <platform/winsock.h>

#include "invoke_common.h"

namespace {

// Written once at start-up, read afterwards from any thread.
std::atomic<bool> g_started{false};
// Set only after WSAStartup succeeds, so kx_shutdown calls WSACleanup only to balance a successful
// start; its exchange makes that happen once.
std::atomic<bool> g_socketsStarted{false};
// Stays null when the administration library or its entry point is absent; kx_fapi_entry returns
// it as is.
std::atomic<kx_fapi_invoke_fn> g_fapiInvoke{nullptr};

// Output longer than size-1 characters is cut off; a null buffer or a non-positive size writes
// nothing.
void write_text(char* buffer, int size, const char* text) {
    if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

// An empty text is stored as absent. false when the copy cannot be made.
bool copy_optional(const char* text, char** out) {
    *out = nullptr;
    // text must not be null, because it is read here; the callers check that first.
    if (!*text) return true;
    return (*out = pool_strdup(nullptr, text, ADT_HERE)) != nullptr;
}

}  // namespace

int kx_startup(char* errorText, int size) {
    // The exchange lets exactly one caller through when several threads start at once; the others
    // get 0 without touching the libraries.
    if (g_started.exchange(true)) {
        write_text(errorText, size, "kx_startup failed: already in use");
        return 0;
    }
    path_init(nullptr);
    xmlInitParser();
    WSADATA data{};
    // MAKEWORD(2, 2) asks for sockets version 2.2; the code WSAStartup returns goes into the error
    // text.
    if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
        if (errorText && size > 0) std::snprintf(errorText, static_cast<size_t>(size), "WSAStartup failed: %d", rc);
        return 0;
    }
    g_socketsStarted = true;
    // Without the administration library only the RPC style fails, call by call.
    if (HMODULE admin = LoadLibraryA("kvxadmin.dll"))
        g_fapiInvoke = platform::get_proc<kx_fapi_invoke_fn>(admin, "FapiInvoke");
    // With kx_shutdown registered here, an explicit earlier call to it makes the exit-time call
    // return at once, because g_started is then false.
    if (std::atexit(kx_shutdown) != 0) {
        write_text(errorText, size, "Failed to register kx_shutdown with atexit.");
        return 0;
    }
    return 1;
}

void kx_shutdown() {
    if (!g_started) return;
    if (g_socketsStarted.exchange(false)) WSACleanup();
    xmlCleanupParser();
    g_started = false;
}

kx_fapi_invoke_fn kx_fapi_entry() { return g_fapiInvoke.load(); }

kx_server_rec* kx_server_create(const char* host, int majorVersion, int minorVersion) {
    if (!host) {
        errno = EINVAL;
        return nullptr;
    }
    auto* s = static_cast<kx_server_rec*>(pool_calloc(nullptr, sizeof(kx_server_rec), ADT_HERE));
    // pool_calloc zero-fills the record, so any field not yet copied is null when
    // kx_server_destroy frees a partly built handle.
    if (s && (!(s->host = pool_strdup(nullptr, host, ADT_HERE)) || !(s->prefix = pool_strdup(nullptr, "", ADT_HERE)))) {
        kx_server_destroy(s);
        s = nullptr;
    }
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    // Defaults describe the login style over HTTP on port 80; only kx_server_set_style with the
    // QSM style changes port, name resolution and wire kind.
    s->resolveNames = 1;
    s->majorVersion = majorVersion;
    s->minorVersion = minorVersion;
    s->style = KX_AUTH_LOGIN;
    s->urlFormat = KX_URL_FORMAT;
    s->wireKind = KX_WIRE_HTTP;
    s->port = 80;
    s->dtdKind = KX_DTD_FILER;
    return s;
}

int kx_server_set_login(kx_server_rec* s, const char* user, const char* password) {
    if (!s || !user || !password) {
        errno = EINVAL;
        return 0;
    }
    char* newUser = nullptr;
    char* newPassword = nullptr;
    // Both copies are made before the old values are freed, so a failed copy leaves the previous
    // login in place; newPassword is still null whenever this branch runs.
    if (!copy_optional(user, &newUser) || !copy_optional(password, &newPassword)) {
        pool_free(nullptr, newUser, ADT_HERE);
        errno = ENOMEM;
        return 0;
    }
    pool_free(nullptr, s->user, ADT_HERE);
    pool_free(nullptr, s->password, ADT_HERE);
    s->user = newUser;
    s->password = newPassword;
    return 1;
}

int kx_server_set_style(kx_server_rec* s, int style) {
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    s->style = style;
    // Only QSM rewrites the transport fields, and switching to another style afterwards does not
    // restore port, resolveNames or wireKind.
    if (style == KX_AUTH_QSM) {
        s->port = 0;
        s->resolveNames = 0;
        s->wireKind = KX_WIRE_QSM;
    }
    return 1;
}

int kx_server_destroy(kx_server_rec* s) {
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    pool_free(nullptr, s->host, ADT_HERE);
    pool_free(nullptr, s->user, ADT_HERE);
    pool_free(nullptr, s->password, ADT_HERE);
    pool_free(nullptr, s->prefix, ADT_HERE);
    pool_free(nullptr, s, ADT_HERE);
    return 1;
}

namespace {
// When set, dispatch on every thread sends each request to this function instead of a transport.
std::atomic<kx_test_responder_fn> g_testResponder{nullptr};
}  // namespace

void kx_set_test_responder(kx_test_responder_fn responder) { g_testResponder.store(responder); }

namespace {

using BoundClock = std::chrono::steady_clock;
// Per-thread deadline that moves on by allowance after each request that did not time out; set is
// false only when both arguments were 0.
struct ThreadBound {
    bool set = false;
    BoundClock::time_point deadline;
    std::chrono::milliseconds allowance{0};
};
thread_local ThreadBound t_bound;
thread_local int t_lastContact = KX_CONTACT_NONE;
thread_local unsigned long long t_requests = 0;
thread_local bool t_noReply = false;
thread_local bool t_madeFailure = false;
thread_local bool t_notSent = false;
thread_local int t_lastErrno = 0;
thread_local bool t_lastRefused = false;
thread_local std::string t_lastHost;

// A request past the bound fails with the number of one that timed out; its
// reason says that it was never sent.
kx_elem_rec* timed_out_failure() {
    char reason[128];
    std::snprintf(reason, sizeof reason,
                  "Not sent: the appliance answered too slowly for the time its caller allowed (err=%d).",
                  static_cast<int>(WSAETIMEDOUT));
    kx_note_not_sent();
    return kx_failed(reason, static_cast<int>(WSAETIMEDOUT));
}

kx_elem_rec* dispatch(kx_server_rec* s, kx_elem_rec* request) {
    if (const kx_test_responder_fn responder = g_testResponder.load()) return responder(s, request);
    switch (s->style) {
        case KX_AUTH_LOGIN:
        case KX_AUTH_HOSTSEQUIV: return kx_invoke_http(s, request);
        case KX_AUTH_RPC: return kx_invoke_rpc(s, request);
        case KX_AUTH_QSM: return kx_invoke_qsm(s, request);
        // An unknown style fails without any network traffic, with KX_ERR_AUTH as its number.
        default: return kx_failed("Unrecognized server authentication style", KX_ERR_AUTH);
    }
}

// The request under this thread's bound: its waits shortened to the time
// left, the handle's own time-out given back afterwards.
kx_elem_rec* dispatch_bounded(kx_server_rec* s, kx_elem_rec* request) {
    if (!t_bound.set) return dispatch(s, request);
    const auto now = BoundClock::now();
    if (now >= t_bound.deadline) return timed_out_failure();
    // Rounded up to whole seconds for the handle's timeout: 1.2 s left gives 2, so a wait may run
    // up to 0.8 s past the deadline.
    const auto left = std::chrono::ceil<std::chrono::seconds>(t_bound.deadline - now).count();
    const int own = s->timeout;
    // A non-positive or larger own timeout is replaced: own 30 with 2 left becomes 2, while own 1
    // with 2 left stays 1.
    if (own <= 0 || own > left) s->timeout = static_cast<int>(left);
    kx_elem_rec* outcome = dispatch(s, request);
    // Restored whatever dispatch returned, so the handle keeps its configured value for later
    // unbounded use.
    s->timeout = own;
    // A request that timed out earns no allowance: its wait took the time
    // left, and moving the bound on would let a reading whose every reply
    // comes late go on for as long as it keeps sending.
    if (!outcome || kx_results_passed(outcome) || kx_results_errno_value(outcome) != static_cast<int>(WSAETIMEDOUT))
        t_bound.deadline += t_bound.allowance;
    return outcome;
}

}  // namespace

// Restarts the bound from now, and 0, 0 clears it. For example 5000, 1000 allows 5 s before the
// first request and adds 1 s after each request that did not time out.
void kx_set_thread_bound(unsigned baseMs, unsigned allowanceMs) {
    t_bound.set = baseMs != 0 || allowanceMs != 0;
    t_bound.deadline = BoundClock::now() + std::chrono::milliseconds(baseMs);
    t_bound.allowance = std::chrono::milliseconds(allowanceMs);
}
bool kx_thread_bounded() { return t_bound.set; }
bool kx_thread_bound_passed() { return t_bound.set && BoundClock::now() >= t_bound.deadline; }
int kx_thread_last_contact() { return t_lastContact; }
unsigned long long kx_thread_request_count() { return t_requests; }
void kx_note_no_reply() { t_noReply = true; }
bool kx_noted_no_reply() { return t_noReply; }
void kx_note_made_failure() { t_madeFailure = true; }
void kx_note_not_sent() { t_notSent = true; }
bool kx_thread_last_refused() { return t_lastRefused; }
int kx_thread_last_errno() { return t_lastErrno; }
const char* kx_thread_last_host() { return t_lastHost.c_str(); }

// 10000 to 11999 covers the Winsock error numbers, WSAETIMEDOUT among them, so a timed-out request
// also counts as unreachable.
bool kx_unreachable_errno(int errorNumber) {
    return (errorNumber >= 10000 && errorNumber < 12000) || errorNumber == KX_ERR_CONNECT ||
           errorNumber == KX_ERR_REPLY_HEADER;
}

kx_elem_rec* kx_server_invoke_elem(kx_server_rec* s, kx_elem_rec* request) {
    if (!s || !request) {
        errno = EINVAL;
        return nullptr;
    }
    // Cleared before each request so that only kx_note_* calls made during this request affect how
    // it is classified below.
    t_noReply = false;
    t_madeFailure = false;
    t_notSent = false;
    kx_elem_rec* outcome = dispatch_bounded(s, request);
    // A null outcome leaves every per-thread record, the request count included, as the previous
    // request set it.
    if (outcome) {
        const bool failed = !kx_results_passed(outcome);
        const bool unreachable =
            failed && (t_noReply || kx_unreachable_errno(kx_results_errno_value(outcome)));
        t_lastContact = unreachable ? KX_CONTACT_UNREACHABLE : KX_CONTACT_ANSWERED;
        // A request that never went out is as known as a refusal: nothing was done.
        t_lastRefused = failed && (t_notSent || (!unreachable && !t_madeFailure));
        t_lastErrno = failed ? kx_results_errno_value(outcome) : 0;
        // Copied into a std::string so kx_thread_last_host stays readable after the handle is
        // destroyed, until this thread's next counted request.
        t_lastHost = s->host ? s->host : "";
        ++t_requests;
    }
    return outcome;
}
