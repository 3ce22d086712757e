// The management-API client against the simulated appliance: the request on
// the wire, the login, the replies and every failure the client makes itself.
#include <korvex/elem.h>
#include <korvex/results.h>
#include <korvex/server.h>
#include <korvex/status.h>

#include <adt/stab.h>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "appliance.h"

using e2e::Appliance;

namespace {

struct ElemDeleter {
    void operator()(kx_elem_rec* e) const { kx_elem_destroy(e); }
};
using ElemPtr = std::unique_ptr<kx_elem_rec, ElemDeleter>;

struct Outcome {
    bool passed;
    int error;
    std::string reason;
};

class ClientE2E : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char text[256];
        kx_startup(text, sizeof text);
    }

    // One request as the filer API sends it: a handle of version 1.0, style 0, a login.
    ElemPtr invoke(const std::string& host, int port, const char* user, const char* password,
                   const char* name = "system-get-version") {
        kx_server_rec* s = kx_server_create(host.c_str(), 1, 0);
        kx_server_set_style(s, KX_AUTH_LOGIN);
        kx_server_set_login(s, user, password);
        s->port = port;
        ElemPtr request(kx_elem_create(name));
        ElemPtr results(kx_server_invoke_elem(s, request.get()));
        kx_server_destroy(s);
        EXPECT_TRUE(results);
        return results;
    }
    ElemPtr invoke(const char* name = "system-get-version") {
        return invoke(sim.address(), sim.port(), Appliance::kUser, Appliance::kPassword, name);
    }
    static Outcome outcome(const ElemPtr& r) {
        const char* reason = kx_results_reason_text(r.get());
        return {kx_results_passed(r.get()) == 1, kx_results_errno_value(r.get()), reason ? reason : ""};
    }

    Appliance sim{"--release", "Zarvo Release 7.3.1: Mon Jan 12 10:00:00 PST 2009"};
};

}  // namespace

TEST_F(ClientE2E, SendsTheRequestByteForByte) {
    ElemPtr r = invoke();
    ASSERT_TRUE(outcome(r).passed) << outcome(r).reason;
    EXPECT_STREQ(kx_child_text(r.get(), "version"), "Zarvo Release 7.3.1: Mon Jan 12 10:00:00 PST 2009");
    const std::string document =
        "<?xml version='1.0' encoding='utf-8' ?>\n"
        "<!DOCTYPE korvex SYSTEM 'file:/etc/korvex_filer.dtd'>\n"
        "<korvex xmlns=\"http://www.zarvo.com/filer/admin\" version=\"1.0\"><system-get-version/></korvex>";
    EXPECT_EQ(sim.last_request(),
              "POST /servlets/korvex.servlets.admin.XMLrequest_filer HTTP/1.1\r\n"
              "Authorization: Basic cm9vdDp6YXJ2bzEyMw==\r\n"
              "Host: " + sim.address() + ":" + std::to_string(sim.port()) + "\r\n"
              "Content-Length: " + std::to_string(document.size()) + "\r\n"
              "\r\n" + document);
}

TEST_F(ClientE2E, ReadsTheSystemInformation) {
    ElemPtr r = invoke("system-get-info");
    ASSERT_TRUE(outcome(r).passed) << outcome(r).reason;
    kx_elem_rec* info = kx_elem_find_child(r.get(), "system-info");
    ASSERT_TRUE(info);
    EXPECT_STRNE(kx_child_text(info, "system-serial-number"), "");
    EXPECT_STRNE(kx_child_text(info, "system-name"), "");
}

TEST_F(ClientE2E, LogsInWithAndWithoutAPassword) {
    EXPECT_TRUE(outcome(invoke(sim.address(), sim.port(), "root", "zarvo123")).passed);
    const Outcome wrong = outcome(invoke(sim.address(), sim.port(), "root", "nope"));
    EXPECT_FALSE(wrong.passed);
    EXPECT_EQ(wrong.error, KX_ERR_AUTH);
    EXPECT_EQ(wrong.reason, "HTTP POST - Authorization failed");

    sim.set(R"({"auth/password": ""})");
    EXPECT_TRUE(outcome(invoke(sim.address(), sim.port(), "root", "")).passed);
    EXPECT_NE(sim.last_request().find("\r\nAuthorization: Basic cm9vdDo=\r\n"), std::string::npos);

    sim.set(R"({"auth/user": null})");
    EXPECT_TRUE(outcome(invoke(sim.address(), sim.port(), "", "")).passed);
    EXPECT_EQ(sim.last_request().find("Authorization"), std::string::npos);
}

TEST_F(ClientE2E, ReportsEveryFailureItMakesItself) {
    std::string deep = "<korvex version='1.1'><results status='passed'>";
    for (int i = 0; i < 19; ++i) deep += "<l>";
    for (int i = 0; i < 19; ++i) deep += "</l>";
    deep += "</results></korvex>";
    struct Case {
        std::string fault;
        std::string reason;  // the start of the reason
        int error;
    };
    const Case cases[] = {
        {R"({"kind": "status", "status": 401})", "HTTP POST - Authorization failed", KX_ERR_AUTH},
        {R"({"kind": "status", "status": 407})", "HTTP POST - Proxy authentication required", KX_ERR_AUTH},
        {R"({"kind": "status", "status": 500})", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {R"({"kind": "status", "status": 302})", "HTTP POST - failed, status code = 302", KX_ERR_TRANSPORT},
        {R"({"kind": "drop"})", "HTTP POST - Server unexpectedly dropped the connection for this request",
         KX_ERR_TRANSPORT},
        {R"({"kind": "drop", "reset": true})",
         "HTTP POST - Server unexpectedly dropped the connection for this request", KX_ERR_TRANSPORT},
        {R"({"kind": "raw", "raw": "HTTP/1.1 200 OK\r\nServer: x"})", "HTTP POST - Internal error", KX_ERR_TRANSPORT},
        {R"({"kind": "malformed"})", "Parsing error in results: Opening and ending tag mismatch", KX_ERR_PARSE},
        {R"({"kind": "truncate"})", "Parsing error in results: ", KX_ERR_PARSE},
        {R"({"kind": "empty"})", "No korvex element in response", KX_ERR_TRANSPORT},
        {R"({"kind": "body", "body": "<korvex version='1.1'><status/></korvex>"})", "No results element in response",
         KX_ERR_TRANSPORT},
        {R"({"kind": "body", "body": ")" + deep + R"("})", "Parsing error in results: XML is too deeply nested!",
         KX_ERR_PARSE},
        {R"({"kind": "errno", "errno": 9017, "reason": "LUN not found"})", "LUN not found", 9017},
    };
    for (const Case& c : cases) {
        sim.fault(c.fault);
        const Outcome o = outcome(invoke());
        EXPECT_FALSE(o.passed) << c.fault;
        EXPECT_EQ(o.error, c.error) << c.fault << " -> " << o.reason;
        EXPECT_EQ(o.reason.rfind(c.reason, 0), 0u) << c.fault << " -> " << o.reason;
    }
}

TEST_F(ClientE2E, ReportsAnApplianceItCannotReach) {
    struct Case {
        std::string host;
        int port;
        int error;
    };
    const Case cases[] = {
        {Appliance::unused_address(), sim.port(), 10061},  // refused
        {"no-such-appliance.invalid", 80, 2},              // unknown host
    };
    for (const Case& c : cases) {
        const Outcome o = outcome(invoke(c.host, c.port, Appliance::kUser, Appliance::kPassword));
        EXPECT_FALSE(o.passed) << c.host;
        EXPECT_EQ(o.error, c.error) << c.host;
        EXPECT_EQ(o.reason, "Can't connect to host (err=" + std::to_string(c.error) + ").");
    }
}

TEST_F(ClientE2E, ReadsEveryFramingTheApplianceSends) {
    const char* faults[] = {
        R"({"kind": "chunked", "chunk_size": 7})",
        R"({"kind": "no-length"})",
        R"({"kind": "delay", "delay": 0.2})",
    };
    for (const char* f : faults) {
        sim.fault(f);
        ElemPtr r = invoke();
        EXPECT_TRUE(outcome(r).passed) << f << " -> " << outcome(r).reason;
        EXPECT_STREQ(kx_child_text(r.get(), "version"), "Zarvo Release 7.3.1: Mon Jan 12 10:00:00 PST 2009") << f;
    }
}

TEST_F(ClientE2E, AnEmptyReplyOnAConnectionKeptOpenReturnsAtOnce) {
    sim.fault(R"({"kind": "zero-length-keepalive", "hold": 20})");
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = outcome(invoke());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, KX_ERR_TRANSPORT);
    EXPECT_EQ(o.reason, "No korvex element in response");
}

TEST_F(ClientE2E, AnApplianceThatStaysSilentFailsAsTimedOutSayingItMayStillCarryTheRequestOut) {
    EXPECT_GE(kx_reply_time_limit(), 60000u) << "a slow appliance is waited for generously";
    struct Restore {
        unsigned limit;
        ~Restore() { kx_set_reply_time_limit(limit); }
    } restore{kx_reply_time_limit()};
    kx_set_reply_time_limit(500);

    sim.fault(R"({"kind": "delay", "delay": 5})");
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = outcome(invoke());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(o.passed);
    EXPECT_EQ(o.error, 10060);
    EXPECT_EQ(o.reason,
              "The appliance did not answer within 0.5 seconds (err=10060); it may still carry out the request.");

    sim.fault(R"({"kind": "delay", "delay": 0.1})");
    EXPECT_TRUE(outcome(invoke()).passed) << "a reply within the limit is read as before";
}

TEST_F(ClientE2E, ReadsEscapedTextAndAttributes) {
    sim.fault(R"({"kind": "body", "body": "<korvex version='1.1'><results status=\"passed\" note=\"a &amp; b &lt;c&gt; &quot;d&quot; &#233;\"><comment>x &lt; y &amp;&amp; &apos;z&apos; &gt; &#x41;</comment></results></korvex>"})");
    ElemPtr r = invoke();
    ASSERT_TRUE(outcome(r).passed) << outcome(r).reason;
    EXPECT_STREQ(stab_get(r->attributes, "note"), "a & b <c> \"d\" \xc3\xa9");
    EXPECT_STREQ(kx_child_text(r.get(), "comment"), "x < y && 'z' > A");
}
