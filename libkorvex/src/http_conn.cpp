/*
 * Implements an HTTP/1.1 client over shttpc connections. It opens connections to a host, retrying
 * once on a fresh address when a cached one fails, and reads lines and bytes through a
 * per-connection read-ahead buffer. It also writes a request and reads the reply's status and
 * headers. http_open resolves through host_address_lookup, connects with connect_to, and hands the
 * address to host_address_keep only after a successful connect. http_request builds the whole head
 * in one text_buffer, waits for 100 Continue when asked, then passes to http_read_headers, which
 * skips interim replies and collects the headers of a 200 reply. http_read_line and http_conn_read
 * share the connection's start and end, so bytes read ahead for a line are given out first.
 */
#include <korvex/http.h>
#include <korvex/server.h>

#include <adt/base64.h>
#include <adt/hash.h>
#include <adt/log.h>
#include <adt/pool.h>
#include <adt/shttpc.h>
#include <adt/sock.h>
#include <adt/stab.h>
#include <adt/str.h>
#include <adt/testpoint.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <netinet/in.h>
#include <platform/winsock.h>
#include <strings.h>

#include "host_addresses.h"
#include "invoke_common.h"
#include "text_buffer.h"

namespace {

constexpr int kLowestPrivilegedPort = 1;
constexpr int kHighestPrivilegedPort = 1023;


// Tries each port from 1023 down to 1 and takes the first one the bind accepts. Returns false when
// every port is taken or binding is refused.
bool bind_privileged_port(shttpc_rec* socket) {
    for (int port = kHighestPrivilegedPort; port >= kLowestPrivilegedPort; --port) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (shttpc_bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return true;
    }
    return false;
}

// Minus the socket error, never 0 and never -1 (which names hosts-equiv).
int socket_failure() {
    // Keeps the negated code below -1, so 10061 gives -10061. An error of 0 or 1 is reported as
    // WSAENOBUFS instead.
    const int error = WSAGetLastError();
    return error > 1 ? -error : -static_cast<int>(WSAENOBUFS);
}

// Working space of n bytes: on the stack when it fits, else on the heap.
class scratch {
public:
    scratch() = default;
    ~scratch() { pool_free(nullptr, heap_, ADT_HERE); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    // A request of up to 256 bytes returns the stack array. A larger one takes a heap block that
    // the destructor gives back, and callers treat a null result as failure.
    char* get(size_t n) {
        if (n <= sizeof local_) return local_;
        return heap_ = static_cast<char*>(pool_malloc(nullptr, n, ADT_HERE));
    }

private:
    char local_[256];
    char* heap_ = nullptr;
};

// "Authorization: Basic <base64 of user:password>\r\n", when a user is set.
// The login and its encoding are made in working space: every request
// sends the line, and a usual login needs no heap block for it.
bool append_auth_line(text_buffer& out, const http_credentials* credentials) {
    // No user means no header is written, which still counts as success.
    if (!credentials || !credentials->user) return true;
    const char* password = credentials->password ? credentials->password : "";
    const size_t userLength = std::strlen(credentials->user), passwordLength = std::strlen(password);
    // For example, user "admin" and password "pw" give "admin:pw", a login length of 8. The login
    // carries no terminator, so its length goes with it to the encoder.
    const size_t loginLength = userLength + 1 + passwordLength;
    scratch loginSpace, encodedSpace;
    char* login = loginSpace.get(loginLength);
    if (!login) {
        log_report(LOG_LEVEL_DEBUG, "failed to format credentials for %s\n", credentials->user);
        return false;
    }
    std::memcpy(login, credentials->user, userLength);
    login[userLength] = ':';
    std::memcpy(login + userLength + 1, password, passwordLength);
    const size_t encodedSize = base64_encoded_size(loginLength);
    char* encoded = encodedSpace.get(encodedSize);
    const size_t written =
        encoded ? base64_encode_into(encoded, encodedSize, reinterpret_cast<const unsigned char*>(login), loginLength)
                : 0;
    // A result of 0 from the encoder, or a failed allocation, fails the whole line.
    if (written == 0) {
        log_report(LOG_LEVEL_DEBUG, "base64_encode() failed for login str %s\n", credentials->user);
        return false;
    }
    // The 21 is the length of "Authorization: Basic ". Of the encoding, written - 1 bytes are
    // appended, leaving out the last byte that written counts.
    return out.append("Authorization: Basic ", 21) && out.append(encoded, written - 1) && out.append("\r\n", 2);
}

bool appendf(text_buffer& out, const char* format, ...) ADT_PRINTF(2, 3);
// Formats into a pooled string and appends it. Returns false when formatting or appending fails,
// and the string is freed either way.
bool appendf(text_buffer& out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = string_vprintf(format, ap);
    va_end(ap);
    const bool ok = text && out.append(text, std::strlen(text));
    pool_free(nullptr, text, ADT_HERE);
    return ok;
}

bool append(text_buffer& out, const char* text) { return out.append(text, std::strlen(text)); }

// 16 bytes hold the digits of any unsigned value, so to_chars cannot run short.
bool append_number(text_buffer& out, unsigned value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return out.append(digits, static_cast<size_t>(end - digits));
}

// The number after the status line's first word, as "%*s %d" reads it; false
// when there is none or it does not fit an int.
bool status_of(const char* line, int* status) {
    // For "HTTP/1.1 200 OK", the first word is skipped, strtol passes the blank and reads 200, and
    // it stops at " OK". A line with only a word, or with blanks only, gives false.
    const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    const char* p = line;
    while (blank(*p)) ++p;
    const char* word = p;
    while (*p && !blank(*p)) ++p;
    if (p == word) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *status = static_cast<int>(value);
    return true;
}

// Values are compared without regard to case, so "100-Continue" also matches.
bool header_is(stab_rec* headers, const char* name, const char* value) {
    return headers && ::strcasecmp(stab_get(headers, name), value) == 0;
}

// Reads the interim reply to "Expect: 100-continue" up to its empty line.
int read_interim_status(http_conn_rec* c) {
    char line[HTTP_LINE_MAX];
    int status = 0;
    // If the first line is not 100, its status is returned, so the caller can hand back a final
    // answer the server gave in place of continuing. A line that cannot be read or has no number
    // gives 500.
    if (http_read_line(c, line, sizeof line) < 0 || !status_of(line, &status)) return 500;
    if (status != 100) return status;
    for (int n; (n = http_read_line(c, line, sizeof line)) != 0;)
        if (n < 0) return 500;
    return 100;
}

// Skips the header lines of an interim reply up to its empty line; 0, or
// 500 when the head breaks off or never ends.
int read_interim_head(http_conn_rec* c) {
    char line[HTTP_LINE_MAX];
    // Reads at most HTTP_HEADER_LINES_MAX + 1 lines. A head without an empty line within that many
    // gives 500.
    for (int lines = 0; lines <= HTTP_HEADER_LINES_MAX; ++lines) {
        const int n = http_read_line(c, line, sizeof line);
        if (n < 0) return 500;
        if (n == 0) return 0;
    }
    return 500;
}

}  // namespace

namespace {

// One connection to the address: 0 with the connection, -1 (no privileged
// port for hosts-equiv) or minus the socket error.
int connect_to(in_addr address, int port, http_conn_rec** connection, int hostsEquiv, int tlsKind,
               int timeoutSeconds) {
    // A silent appliance must not hold its caller forever.
    const unsigned timeoutMs =
        timeoutSeconds > 0 ? static_cast<unsigned>(timeoutSeconds) * 1000u : kx_reply_time_limit();
    // With timeoutSeconds 5 the socket waits 5000 ms. A value of 0 or less takes
    // kx_reply_time_limit(), which is 300000 ms by default.
    shttpc_rec* socket = shttpc_new(tlsKind, timeoutMs);
    if (!socket) return socket_failure();
    // The privileged source port must be bound before the connect. If that fails, -1 tells the
    // caller that hosts-equiv could not be used, distinct from any socket error.
    if (hostsEquiv && !bind_privileged_port(socket)) {
        shttpc_close(socket);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = address;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (shttpc_connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        // Taken right after the failure, before shttpc_close and the log call run.
        const int code = socket_failure();
        // A refused TLS connect is not logged, while any other TLS connect failure logs the
        // address and port.
        if (tlsKind != 0 && code != -static_cast<int>(WSAECONNREFUSED)) {
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &address, text, sizeof text);
            log_report(LOG_LEVEL_DEBUG, "SSL connect to %s:%hu failed: ", text, static_cast<unsigned short>(port));
        }
        shttpc_close(socket);
        return code;
    }
    http_conn_rec* c = http_conn_wrap(socket);
    if (!c) return -12;
    *connection = c;
    return 0;
}

int resolve_failure(const char* host, int rc) {
    log_report(LOG_LEVEL_DEBUG, "gethostbyname failed for %s, error = %d\n", host, rc);
    return -2;
}

}  // namespace

int http_open(const char* host, int port, http_conn_rec** connection, int hostsEquiv, int tlsKind, int timeoutSeconds) {
    // Sockets are started on every open, and a start-up failure is returned negated.
    if (const int rc = kx_start_sockets(); rc != 0) return -rc;
    // Returns -22 when either pointer is missing. *connection is cleared only after this check, so
    // it is null on every later failure.
    if (!connection || !host) return -22;
    *connection = nullptr;
    testpoint_value(0, "http", "open", ADT_HERE);
    host_address resolved{};
    // A failed look-up is logged and returns -2.
    if (const int rc = host_address_lookup(host, &resolved); rc != 0) return resolve_failure(host, rc);
    int code = connect_to(resolved.address, port, connection, hostsEquiv, tlsKind, timeoutSeconds);
    // Only a socket failure (below -1) on a remembered address triggers a fresh resolve. The
    // hosts-equiv bind failure, -1, does not.
    if (code < -1 && resolved.remembered) {
        // The appliance may have moved: ask the name again, and try once more
        // only when it now names another address.
        host_address_forget(host);
        const in_addr previous = resolved.address;
        if (const int rc = host_address_resolve(host, &resolved); rc != 0) return resolve_failure(host, rc);
        // If the name gives the same address again, the first failure stands and no second connect
        // is made.
        if (resolved.address.s_addr != previous.s_addr)
            code = connect_to(resolved.address, port, connection, hostsEquiv, tlsKind, timeoutSeconds);
    }
    if (code != 0) return code;
    // Only a successful connect reaches host_address_keep.
    host_address_keep(host, resolved);
    testpoint_value(0, "http", "finish-open", ADT_HERE);
    return 0;
}

int http_open_url(const char* url, http_conn_rec** connection, http_credentials* credentials, int hostsEquiv,
                  int tlsKind, int timeoutSeconds) {
    http_url_rec parsed{};
    if (const int rc = http_url_parse(url, &parsed); rc != 0) return rc;
    int rc = 0;
    // The credentials are reset and then filled with copies of the URL's user and password. On any
    // failure, including the open, they are freed again, so the caller owns them only after a 0
    // return.
    if (credentials) {
        *credentials = http_credentials{};
        if ((parsed.user && !(credentials->user = pool_strdup(nullptr, parsed.user, ADT_HERE))) ||
            (parsed.password && !(credentials->password = pool_strdup(nullptr, parsed.password, ADT_HERE))))
            rc = -12;
    }
    if (rc == 0) rc = http_open(parsed.host, parsed.port, connection, hostsEquiv, tlsKind, timeoutSeconds);
    if (rc != 0) http_credentials_free(credentials);
    http_url_free(&parsed);
    return rc;
}

// A null connection is ignored. Otherwise the socket is closed before the record is recycled.
void http_close(http_conn_rec* connection) {
    if (!connection) return;
    shttpc_close(connection->socket);
    http_conn_recycle(connection);
}

void http_credentials_free(http_credentials* credentials) {
    if (!credentials) return;
    pool_free(nullptr, credentials->user, ADT_HERE);
    pool_free(nullptr, credentials->password, ADT_HERE);
    *credentials = http_credentials{};
}

// Bytes left in the read-ahead buffer by http_read_line come first, and only up to what is
// buffered. A call may therefore return less than size while more waits on the socket, and only an
// empty buffer reads the socket directly.
int http_conn_read(http_conn_rec* c, void* buffer, int size) {
    if (size <= 0) return 0;
    if (c->start < c->end) {
        const int n = std::min(size, c->end - c->start);
        std::memcpy(buffer, c->buffer + c->start, static_cast<size_t>(n));
        c->start += n;
        return n;
    }
    return shttpc_read(c->socket, buffer, size);
}

// Copies pieces up to and including '\n', refilling the buffer with up to HTTP_READ_AHEAD bytes
// when it runs dry. The newline and one '\r' before it are removed, so "OK\r\n" gives "OK" with
// length 2.
int http_read_line(http_conn_rec* c, char* line, int size) {
    int length = 0;
    for (;;) {
        if (c->start == c->end) {
            const int n = shttpc_read(c->socket, c->buffer, HTTP_READ_AHEAD);
            // End of stream or a socket error before the newline gives -1, and the partial line is
            // dropped.
            if (n <= 0) return -1;
            c->start = 0;
            c->end = n;
        }
        const char* from = c->buffer + c->start;
        const int available = c->end - c->start;
        const auto* feed = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(available)));
        const int take = feed ? static_cast<int>(feed - from) + 1 : available;
        // The newline's byte becomes the terminator, so "abcdefg\n" fits a size of 8. A piece
        // without a newline that exactly fills line fails, because the terminator would have no
        // room.
        if (length + take > size || (!feed && length + take == size)) return -1;
        std::memcpy(line + length, from, static_cast<size_t>(take));
        length += take;
        c->start += take;
        if (!feed) continue;
        line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        return length;
    }
}

// Returns 1 when every byte went out or there was nothing to send. A short write counts as
// failure: it is logged and returns 0.
int http_write(http_conn_rec* c, const void* bytes, int length) {
    if (length <= 0) return 1;
    if (shttpc_write(c->socket, bytes, length) == length) return 1;
    log_report(LOG_LEVEL_DEBUG, "Failed to write to HTTP socket: %d\n", WSAGetLastError());
    return 0;
}

int http_printf(http_conn_rec* c, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = string_vprintf(format, ap);
    va_end(ap);
    if (!text) return 0;
    const int ok = http_write(c, text, static_cast<int>(std::strlen(text)));
    pool_free(nullptr, text, ADT_HERE);
    return ok;
}

// Builds the header line locally and writes it at once. When no user is set the line is empty, and
// the length-0 write counts as success.
int http_write_auth(http_conn_rec* c, const http_credentials* credentials) {
    text_buffer line;
    const bool ok = append_auth_line(line, credentials) && http_write(c, line.data, static_cast<int>(line.length));
    line.clear();
    return ok ? 1 : 0;
}

int http_request(http_conn_rec* c, const char* url, const http_credentials* credentials, const char* method,
                 const char* body, int length, stab_rec* extraHeaders, stab_rec** replyHeaders) {
    if (!url || !method) return -22;
    http_url_rec parsed{};
    if (const int rc = http_url_parse(url, &parsed); rc != 0) return rc;
    // Both flags come from the caller's extra headers.
    const bool expectContinue = header_is(extraHeaders, "expect", "100-continue");
    const bool chunked = header_is(extraHeaders, "transfer-encoding", "chunked");

    // The request head and, unless the server must first agree, the body go
    // out in one write: small separate writes would wait on delayed
    // acknowledgements.
    text_buffer out;
    // A URL for host h on port 80 puts "Host: h:80\r\n" into the head, after any Authorization
    // line.
    bool ok = append(out, method) && append(out, " /") && append(out, parsed.path) && append(out, " HTTP/1.1\r\n") &&
              append_auth_line(out, credentials) && append(out, "Host: ") && append(out, parsed.host) &&
              append(out, ":") && append_number(out, static_cast<unsigned>(parsed.port)) && append(out, "\r\n");
    if (ok && extraHeaders) {
        hash_cursor cursor{};
        for (const char* n = stab_first(extraHeaders, &cursor); ok && n; n = stab_next(extraHeaders, &cursor))
            ok = appendf(out, "%s: %s\r\n", n, stab_get(extraHeaders, n));
    }
    // A chunked body carries no Content-Length.
    if (ok && !chunked)
        ok = append(out, "Content-Length: ") && append_number(out, static_cast<unsigned>(length)) && append(out, "\r\n");
    ok = ok && out.append("\r\n", 2);
    http_url_free(&parsed);

    // With Expect set, the head goes out alone and out is cleared for the body. Any interim status
    // other than 100 becomes the request's result, and no body is sent.
    if (ok && expectContinue) {
        ok = http_write(c, out.data, static_cast<int>(out.length));
        out.clear();
        const int interim = ok ? read_interim_status(c) : 500;
        if (interim != 100) return interim;
    }
    if (ok && chunked) {
        // The whole body goes as one chunk with its length in hex, followed by the zero-size last
        // chunk. For example, 300 bytes go as "12c\r\n", the body, then "\r\n0\r\n\r\n".
        ok = appendf(out, "%x\r\n", static_cast<unsigned>(length)) && out.append(body, static_cast<size_t>(length)) &&
             out.append("\r\n0\r\n\r\n", 7);
    } else if (ok) {
        // A negative length appends no body.
        ok = out.append(body, static_cast<size_t>(length > 0 ? length : 0));
    }
    if (ok) ok = http_write(c, out.data, static_cast<int>(out.length));
    out.clear();
    if (!ok) kx_note_not_sent();  // a request cut short is one the appliance cannot act on
    // A request sent in full goes on to the reply's status and headers. A failed build or write
    // returns 500.
    return ok ? http_read_headers(c, replyHeaders) : 500;
}

int http_post(http_conn_rec* c, const char* url, const http_credentials* credentials, const char* body, int length,
              stab_rec** replyHeaders) {
    // Returns -22 for a missing URL or body. With no extra headers, the body goes out with the
    // head under a Content-Length.
    if (!url || !body) return -22;
    testpoint_value(0, "http", "post", ADT_HERE);
    const int status = http_request(c, url, credentials, "POST", body, length, nullptr, replyHeaders);
    testpoint_value(status, "http", "finish-post", ADT_HERE);
    return status;
}

int http_read_headers(http_conn_rec* c, stab_rec** headers) {
    // *headers stays null unless the headers of a 200 reply were read in full.
    if (headers) *headers = nullptr;
    char line[HTTP_LINE_MAX];
    int status = 0;
    // An interim "100 Continue" and its head come before the real status line.
    for (int interim = 0; status == 0 || status == 100; ++interim) {
        // More than HTTP_HEADER_LINES_MAX + 1 interim replies in a row give 500, so a server that
        // keeps sending 100 cannot hold the reader.
        if (interim > HTTP_HEADER_LINES_MAX) return 500;
        if (status == 100 && read_interim_head(c) != 0) return 500;
        if (http_read_line(c, line, sizeof line) < 0) {
            // The connection ended before any reply: the appliance did not answer.
            if (interim == 0) kx_note_no_reply();
            return 500;
        }
        if (!status_of(line, &status)) return 500;
    }
    // Any final status other than 200 is returned with its head left unread and no table.
    if (status != 200) return status;
    stab_rec* table = nullptr;
    // Returns -12 when the table cannot be made. Without a headers pointer, the lines are still
    // read but dropped.
    if (headers && !(table = stab_new(nullptr))) return -12;
    for (int lines = 0;; ++lines) {
        // Past HTTP_HEADER_LINES_MAX + 1 lines the head counts as broken, and the table built so
        // far is freed.
        const int n = lines <= HTTP_HEADER_LINES_MAX ? http_read_line(c, line, sizeof line) : -1;
        if (n < 0) {
            stab_free(table);
            return 500;
        }
        if (n == 0) break;
        char* colon = std::strchr(line, ':');
        // Lines without a colon are skipped. The name is kept as written, and leading blanks and
        // tabs of the value are dropped, so "Content-Type:  text/xml" stores "text/xml".
        if (!colon || !table) continue;
        *colon = '\0';
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        stab_set(table, line, value);
    }
    if (headers) *headers = table;
    return status;
}
