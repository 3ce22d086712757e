// The HTTP transport against an in-process peer: what goes on the wire, how
// each kind of reply framing is read, and every failure the client makes.
#include <korvex/http.h>
#include <korvex/server.h>
#include <korvex/status.h>

#include <adt/base64.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "canned_responder.h"
#include "korvex_support.h"

using testsupport::CannedReply;
using testsupport::CannedResponder;
using testsupport::ElemPtr;
using testsupport::http_reply;
using testsupport::login_server;
using testsupport::Outcome;
using testsupport::outcome_of;
using testsupport::ServerPtr;

namespace {

// A well-formed passing reply whose results carry a version child; most peers here send it as
// their body.
const std::string kPassedBody =
    "<?xml version='1.0' encoding='UTF-8' ?>\n<!DOCTYPE korvex SYSTEM 'file:/etc/korvex_filer.dtd'>\n"
    "<korvex version='1.1'><results status=\"passed\"><version>Zarvo 7.3.1</version></results></korvex>";

// The request document the client must send for a system-get-version call, compared byte for byte
// in expected_request and the print and debug tests.
const std::string kDocument =
    "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE korvex SYSTEM 'file:/etc/korvex_filer.dtd'>\n"
    "<korvex xmlns=\"http://www.zarvo.com/filer/admin\" version=\"1.0\"><system-get-version/></korvex>";

// Starts the library, sends one freshly made request element and expects a results element back,
// failed or not.
ElemPtr invoke(kx_server_rec* s, const char* name = "system-get-version") {
    testsupport::ensure_started();
    ElemPtr request(kx_elem_create(name));
    ElemPtr results(kx_server_invoke_elem(s, request.get()));
    EXPECT_TRUE(results);
    // Invoking must leave the request unlinked from any sibling.
    EXPECT_EQ(request->next, nullptr);
    return results;
}

// n header lines, each of a name of its own.
std::string header_lines(int n) {
    std::string lines;
    // For n of 2: "X-Header-0: v\r\nX-Header-1: v\r\n".
    for (int i = 0; i < n; ++i) lines += "X-Header-" + std::to_string(i) + ": v\r\n";
    return lines;
}

// The whole request as it must appear on the wire, in this order: request line, Authorization only
// when login is non-null, Host with the port, Content-Length of kDocument, the blank line, then
// the document.
std::string expected_request(int port, const char* login) {
    std::string head = "POST /servlets/korvex.servlets.admin.XMLrequest_filer HTTP/1.1\r\n";
    if (login) {
        // The encoded login is released with free once it is copied into the header.
        char* encoded = base64_encode(login);
        head += std::string("Authorization: Basic ") + encoded + "\r\n";
        free(encoded);
    }
    return head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
           std::to_string(kDocument.size()) + "\r\n\r\n" + kDocument;
}

// Sets a variable for a scope, overwriting any value, and unsets it at the end rather than
// restoring what was there.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~EnvVar() { ::unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

TEST(HttpTransport, SendsTheRequestByteForByte) {
    // A 300-character password, sent through the same Basic header as the short ones.
    static const std::string kLongPassword(300, 'p'), kLongLogin = "root:" + kLongPassword;
    struct Case {
        const char* user;
        const char* password;
        const char* login;
    };
    // An empty password still sends "root:", while an empty user sends no Authorization header at
    // all.
    const Case cases[] = {{"root", "secret", "root:secret"},
                          {"root", "", "root:"},
                          {"", "", nullptr},
                          {"a-rather-long-administrator-name", "a-password-of-more-than-thirty-two-characters",
                           "a-rather-long-administrator-name:a-password-of-more-than-thirty-two-characters"},
                          {"root", kLongPassword.c_str(), kLongLogin.c_str()}};
    for (const Case& c : cases) {
        // Each case gets its own peer, so requests() holds only that case's one request.
        CannedResponder peer({http_reply(kPassedBody)});
        ServerPtr s = login_server("127.0.0.1", peer.port(), c.user, c.password);
        ElemPtr r = invoke(s.get());
        EXPECT_EQ(kx_results_passed(r.get()), 1);
        EXPECT_STREQ(kx_child_text(r.get(), "version"), "Zarvo 7.3.1");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0], expected_request(peer.port(), c.login));
    }
}

TEST(HttpTransport, ReadsEveryFramingOfTheReplyBody) {
    // The passing body framed as chunks of 37 bytes, each size in hex: a full piece is "25\r\n"
    // followed by its 37 bytes and CRLF.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < kPassedBody.size(); at += 37) {
        const std::string piece = kPassedBody.substr(at, 37);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    // The zero-size chunk and its empty trailer end the body.
    chunked += "0\r\n\r\n";
    const std::string big = "<korvex><results status='passed'><pad>" + std::string(5000, 'x') + "</pad></results></korvex>";
    // Replies marked true are sent on a connection the peer keeps open, so the client has to end
    // them by their own framing. These are the HTTP/1.0 reply with a length and the chunked reply.
    const CannedReply replies[] = {
        {http_reply(kPassedBody)},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + kPassedBody},                 // no length: read to the close
        {"HTTP/1.1\t 200 OK\r\nServer: x\r\n\r\n" + kPassedBody},              // any blanks before the status
        {"HTTP/1.0 200 OK\r\ncontent-length: " + std::to_string(kPassedBody.size()) + "\r\n\r\n" + kPassedBody, true},
        {chunked, true},                                                         // ends at the last chunk
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n" + chunked.substr(chunked.find("\r\n\r\n") + 4)},
        {http_reply(big)},
        {http_reply(kPassedBody, header_lines(HTTP_HEADER_LINES_MAX - 2))},  // with its two: the most a head may hold
        {"HTTP/1.1 100 Continue\r\n\r\n" + http_reply(kPassedBody)},         // an interim reply is skipped
        {"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + http_reply(kPassedBody)},
    };
    for (const CannedReply& reply : replies) {
        CannedResponder peer(reply);
        ServerPtr s = login_server("127.0.0.1", peer.port());
        const auto start = std::chrono::steady_clock::now();
        ElemPtr r = invoke(s.get());
        // A client that waited for the close instead of its framing would run past this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << reply.bytes;
        EXPECT_EQ(kx_results_passed(r.get()), 1) << reply.bytes << outcome_of(r.get()).reason;
    }
}

TEST(HttpTransport, AnEmptyBodyOnAConnectionKeptOpenReturnsAtOnce) {
    // A zero length on a kept-open connection must end the read at once. The empty body then fails
    // as a reply with no root element.
    CannedResponder peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true});
    ServerPtr s = login_server("127.0.0.1", peer.port());
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = outcome_of(invoke(s.get()).get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, KX_ERR_TRANSPORT);
    EXPECT_EQ(o.reason, "No korvex element in response");
}

TEST(HttpTransport, TurnsEveryBadReplyIntoAFailedResults) {
    struct Case {
        std::string reply;
        const char* reason;
        int error;
    };
    // A single header line of more than 1,020 bytes, expected to fail the reply.
    const std::string longHeader = "X-Long: " + std::string(1020, 'a') + "\r\n";
    // The cases run from status codes to broken heads (cut off, too many lines, no status, a
    // status too large) to a body that does not parse or lacks results. The head with
    // header_lines(HTTP_HEADER_LINES_MAX - 1) holds one line more than the passing case in the
    // framing test. The status 4294967496 is 2^32 + 200, so cut to 32 bits it would read as 200. A
    // lone interim reply with no final one fails, while an interim reply followed by a 401 gives
    // the 401's reason.
    const Case cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "HTTP POST - Authorization failed", KX_ERR_AUTH},
        {"HTTP/1.1 407 Proxy\r\n\r\n", "HTTP POST - Proxy authentication required", KX_ERR_AUTH},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "HTTP POST - failed, status code = 302", KX_ERR_TRANSPORT},
        {"HTTP/1.1 200 OK\r\n" + longHeader + "\r\n" + kPassedBody, "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1 200 OK\r\nContent-Le", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {http_reply(kPassedBody, header_lines(HTTP_HEADER_LINES_MAX - 1)), "HTTP POST - Internal error",
         KX_ERR_TRANSPORT},
        // Closed before any reply: the client's own finding, with the transport's number.
        {"", "HTTP POST - Server unexpectedly dropped the connection for this request", KX_ERR_TRANSPORT},
        {"garbage\r\n\r\n", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1\r\n\r\n", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        // A status beyond an int is no status, not one cut down to 200.
        {"HTTP/1.1 4294967496 OK\r\n\r\n" + kPassedBody, "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1 100 Continue\r\nX-A: 1\r\n", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 No\r\n\r\n", "HTTP POST - Authorization failed", KX_ERR_AUTH},
        {http_reply("<korvex><results status='passed'></korvex>"), "Parsing error in results: ", KX_ERR_PARSE},
        {http_reply(kPassedBody).substr(0, 150), "Parsing error in results: ", KX_ERR_PARSE},
        {http_reply("<korvex version='1.1'><status/></korvex>"), "No results element in response", KX_ERR_TRANSPORT},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "Parsing error in results: Invalid chunked",
         KX_ERR_PARSE},
    };
    for (const Case& c : cases) {
        CannedResponder peer({c.reply});
        ServerPtr s = login_server("127.0.0.1", peer.port());
        const Outcome o = outcome_of(invoke(s.get()).get());
        EXPECT_FALSE(o.passed) << c.reply;
        EXPECT_EQ(o.error, c.error) << c.reply;
        // Only the start of the reason is checked, since parse reasons go on with the parser's own
        // message.
        EXPECT_EQ(o.reason.rfind(c.reason, 0), 0u) << c.reply << " -> " << o.reason;
    }
}

TEST(HttpTransport, ReportsAConnectionThatCannotOpen) {
    int freePort;
    {
        // The port of a responder that has gone out of scope, expected to have nothing listening.
        CannedResponder closed;
        freePort = closed.port();
    }
    struct Case {
        const char* host;
        int port;
        int error;
    };
    // The .invalid top-level domain is reserved and never resolves, so the second case fails at
    // name lookup.
    const Case cases[] = {{"127.0.0.1", freePort, 10061}, {"no-such-appliance.invalid", 80, 2}};
    for (const Case& c : cases) {
        ServerPtr s = login_server(c.host, c.port);
        const Outcome o = outcome_of(invoke(s.get()).get());
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.reason, "Can't connect to host (err=" + std::to_string(c.error) + ").");
        // Nothing went out: the outcome is known, as a refusal's is.
        EXPECT_TRUE(kx_thread_last_refused()) << c.host;
    }
}

// A connect that times out never reached the appliance; a reply that does
// not come in time went to an appliance that may still carry the request out.
TEST(HttpTransport, TellsAConnectThatTimedOutFromAReplyThatDidNotComeInTime) {
    testsupport::ensure_started();
    // A listener whose backlog is full: further handshakes get no answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), n), 0);
    // A backlog of 0, then four non-blocking connects that fill it. The 100 ms pause lets those
    // handshakes settle before the client tries its own.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ServerPtr unanswered = login_server("127.0.0.1", ntohs(a.sin_port));
    // The timeout is in seconds, as the messages below show.
    unanswered->timeout = 1;
    const Outcome connect = outcome_of(invoke(unanswered.get()).get());
    // The fillers and listener are closed only after the client's connect has given up.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    EXPECT_EQ(connect.error, 10060);
    EXPECT_EQ(connect.reason, "Can't connect to host (err=10060).");
    // A connect that timed out delivered nothing, so it counts as a refusal, like a refused
    // connect.
    EXPECT_TRUE(kx_thread_last_refused());

    // Two timeouts check the singular and plural wording of the message.
    for (int timeout : {1, 2}) {
        // A peer that answers nothing and keeps the connection open, so only the client's timeout
        // ends the call.
        CannedResponder silent({"", true});
        ServerPtr s = login_server("127.0.0.1", silent.port());
        s->timeout = timeout;
        const Outcome late = outcome_of(invoke(s.get()).get());
        EXPECT_EQ(late.error, 10060);
        EXPECT_EQ(late.reason, std::string("The appliance did not answer within ") +
                                   (timeout == 1 ? "1 second" : "2 seconds") +
                                   " (err=10060); it may still carry out the request.");
        // The request may have reached the appliance, so this is not a refusal.
        EXPECT_FALSE(kx_thread_last_refused());
    }
}

TEST(HttpTransport, HostsEquivConnectsFromAPrivilegedPort) {
    // Binding a source port below 1024 needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
    CannedResponder peer({http_reply(kPassedBody)});
    ServerPtr s = login_server("127.0.0.1", peer.port());
    kx_server_set_style(s.get(), KX_AUTH_HOSTSEQUIV);
    EXPECT_EQ(kx_results_passed(invoke(s.get()).get()), 1);
    // The peer saw the connection come from a port in the privileged range 1 to 1023.
    EXPECT_GE(peer.last_peer_port(), 1);
    EXPECT_LE(peer.last_peer_port(), 1023);
}

TEST(HttpTransport, AnUnknownStyleFailsWithoutConnecting) {
    CannedResponder peer({http_reply(kPassedBody)});
    ServerPtr s = login_server("127.0.0.1", peer.port());
    // A style value the client does not know fails with an auth error before anything is sent, as
    // the empty requests() shows.
    kx_server_set_style(s.get(), 7);
    const Outcome o = outcome_of(invoke(s.get()).get());
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, KX_ERR_AUTH);
    EXPECT_EQ(o.reason, "Unrecognized server authentication style");
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpTransport, DebugStylesBypassTheParser) {
    // Debug style 1 writes the raw body to standard output, and style 2 writes nothing. Both skip
    // parsing and fail with a parse error.
    for (int style : {1, 2}) {
        CannedResponder peer({http_reply(kPassedBody), true});
        ServerPtr s = login_server("127.0.0.1", peer.port());
        s->debugStyle = style;
        testing::internal::CaptureStdout();
        const Outcome o = outcome_of(invoke(s.get()).get());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, style == 1 ? kPassedBody : "");
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.error, KX_ERR_PARSE);
        EXPECT_EQ(o.reason, "debugging bypassed xml parsing");
    }
}

TEST(HttpTransport, PrintFlagWritesTheRequestDocument) {
    CannedResponder peer({http_reply(kPassedBody)});
    ServerPtr s = login_server("127.0.0.1", peer.port());
    // The print flag writes the request document, then a newline, to standard output.
    s->printFlag = 1;
    testing::internal::CaptureStdout();
    invoke(s.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kDocument + "\n");
}

TEST(HttpTransport, XmlDebugDumpsTheExchangeToStandardError) {
    CannedResponder peer({http_reply(kPassedBody)});
    ServerPtr s = login_server("127.0.0.1", peer.port());
    EnvVar debug("XMLDEBUG", "1");
    testing::internal::CaptureStderr();
    ElemPtr r = invoke(s.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kx_results_passed(r.get()), 1);
    // The debug dump gives the URL and request document between "::" marks, then the raw reply
    // body between the begin and end lines.
    EXPECT_EQ(err, "KX_SERVER_INVOKE_ELEM:\nURL=::http://127.0.0.1:" + std::to_string(peer.port()) +
                       "/servlets/korvex.servlets.admin.XMLrequest_filer::\nXML=::" + kDocument +
                       "::\n\n::XML DEBUG BEGIN::\n" + kPassedBody + "::XML DEBUG END::\n");
}

// Four threads make five calls each, with debugging on. Each thread passing all five and the
// output holding twenty end markers show that no call's dump or result was lost to another.
TEST(HttpTransport, ConcurrentCallsWithXmlDebugShareNoState) {
    CannedResponder peer({http_reply(kPassedBody)});
    EnvVar debug("XMLDEBUG", "yes");
    testsupport::ensure_started();
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::vector<int> passed(4, 0);
    for (size_t t = 0; t < passed.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                ServerPtr s = login_server("127.0.0.1", peer.port());
                ElemPtr request(kx_elem_create("system-get-version"));
                ElemPtr r(kx_server_invoke_elem(s.get(), request.get()));
                passed[t] += kx_results_passed(r.get());
            }
        });
    for (auto& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    for (int n : passed) EXPECT_EQ(n, 5);
    size_t ends = 0;
    // Each find starts one byte past the last match, so every marker is counted once.
    for (size_t at = 0; (at = err.find("::XML DEBUG END::", at)) != std::string::npos; ++at) ++ends;
    EXPECT_EQ(ends, 20u);
}

TEST(ServerHandle, StartsWithTheDefaults) {
    // A fresh handle uses port 80, login style and no credentials, with the filer servlet URL
    // format and no timeout.
    ServerPtr s(kx_server_create("filer1", 1, 0));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->host, "filer1");
    EXPECT_EQ(s->resolveNames, 1);
    EXPECT_EQ(s->style, KX_AUTH_LOGIN);
    EXPECT_EQ(s->debugStyle, 0);
    EXPECT_EQ(s->printFlag, 0);
    EXPECT_EQ(s->user, nullptr);
    EXPECT_EQ(s->password, nullptr);
    EXPECT_STREQ(s->urlFormat, "http://%s:%d/servlets/korvex.servlets.admin.XMLrequest_filer");
    EXPECT_EQ(s->wireKind, KX_WIRE_HTTP);
    EXPECT_EQ(s->port, 80);
    EXPECT_STREQ(s->prefix, "");
    EXPECT_EQ(s->dtdKind, KX_DTD_FILER);
    EXPECT_EQ(s->timeout, 0);
}

TEST(ServerHandle, StoresTheLoginAndTheStyle) {
    ServerPtr s(kx_server_create("filer1", 1, 0));
    EXPECT_EQ(kx_server_set_login(s.get(), "root", "pw"), 1);
    EXPECT_STREQ(s->user, "root");
    EXPECT_STREQ(s->password, "pw");
    // An empty password is stored as null, not as an empty string.
    EXPECT_EQ(kx_server_set_login(s.get(), "admin", ""), 1);
    EXPECT_STREQ(s->user, "admin");
    EXPECT_EQ(s->password, nullptr);
    // Switching to the QSM style also sets port 0, turns name resolution off and changes the wire
    // kind.
    EXPECT_EQ(kx_server_set_style(s.get(), KX_AUTH_QSM), 1);
    EXPECT_EQ(s->port, 0);
    EXPECT_EQ(s->resolveNames, 0);
    EXPECT_EQ(s->wireKind, KX_WIRE_QSM);
}

TEST(ServerHandle, RefusesMissingArguments) {
    // errno is cleared first, so the EINVAL seen comes from this call.
    errno = 0;
    EXPECT_EQ(kx_server_create(nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ServerPtr s(kx_server_create("h", 1, 0));
    errno = 0;
    EXPECT_EQ(kx_server_set_login(s.get(), "u", nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kx_server_set_login(nullptr, "u", "p"), 0);
    // Destroying a null handle returns 0, and invoking with a null request returns null.
    EXPECT_EQ(kx_server_destroy(nullptr), 0);
    EXPECT_EQ(kx_server_invoke_elem(s.get(), nullptr), nullptr);
}

// A connection that ends before any reply is an appliance that did not
// answer; an error status is an appliance that did. Only a sound reply that
// says "failed" is the appliance's refusal: after any other failure the work
// may be done all the same.
TEST(HttpTransport, AConnectionEndedBeforeAnyReplyIsNoAnswerAndAnErrorStatusIsOne) {
    // A well-formed reply whose results say failed: the one case below that counts as the
    // appliance's refusal.
    const std::string refused =
        "<?xml version='1.0' encoding='UTF-8' ?>\n<korvex version='1.1'>"
        "<results status=\"failed\" reason=\"no\" errno=\"13001\"/></korvex>";
    const struct {
        CannedReply reply;
        int contact;
        bool refused;
    } cases[] = {
        {{""}, KX_CONTACT_UNREACHABLE, false},
        {{"HTTP/1.1 500 Internal error\r\nContent-Length: 0\r\n\r\n"}, KX_CONTACT_ANSWERED, false},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nnot xml"}, KX_CONTACT_ANSWERED, false},
        {{http_reply(kPassedBody).substr(0, http_reply(kPassedBody).size() - 30)}, KX_CONTACT_ANSWERED, false},
        {{http_reply(refused)}, KX_CONTACT_ANSWERED, true},
        {{http_reply(kPassedBody)}, KX_CONTACT_ANSWERED, false},
    };
    for (const auto& c : cases) {
        CannedResponder peer(c.reply);
        ServerPtr s = login_server("127.0.0.1", peer.port());
        ElemPtr r = invoke(s.get());
        EXPECT_EQ(kx_thread_last_contact(), c.contact) << c.reply.bytes;
        EXPECT_EQ(kx_thread_last_refused(), c.refused) << c.reply.bytes;
    }
}
