// A thread's bound on its requests and what its last request found of the
// appliance, against an in-process responder whose answers take their time.
#include <korvex/elem.h>
#include <korvex/results.h>
#include <korvex/server.h>
#include <korvex/status.h>


#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answer {
    int takesMs;      // real time the appliance spends on the request
    int errorNumber;  // -1: passed
};

// The script of the responder, one answer per request, and what it saw.
std::vector<Answer> g_script;
size_t g_next = 0;
std::vector<int> g_timeouts;

kx_elem_rec* Respond(kx_server_rec* server, kx_elem_rec*) {
    g_timeouts.push_back(server->timeout);
    const Answer answer = g_script.at(g_next++);
    std::this_thread::sleep_for(std::chrono::milliseconds(answer.takesMs));
    return answer.errorNumber < 0 ? kx_results_make("passed", nullptr, -1)
                                  : kx_results_make("failed", "no", answer.errorNumber);
}

class RequestBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script.clear();
        g_next = 0;
        g_timeouts.clear();
        kx_set_test_responder(Respond);
    }
    void TearDown() override {
        kx_set_thread_bound(0, 0);
        kx_set_test_responder(nullptr);
    }
    // Sends one request; its error number, -1 when it passed.
    static int Send() {
        std::unique_ptr<kx_server_rec, int (*)(kx_server_rec*)> server(kx_server_create("127.0.0.1", 1, 0),
                                                                        kx_server_destroy);
        std::unique_ptr<kx_elem_rec, void (*)(kx_elem_rec*)> request(kx_elem_create("system-get-info"),
                                                                      kx_elem_destroy);
        std::unique_ptr<kx_elem_rec, void (*)(kx_elem_rec*)> results(
            kx_server_invoke_elem(server.get(), request.get()), kx_elem_destroy);
        return kx_results_passed(results.get()) ? -1 : kx_results_errno_value(results.get());
    }
};

TEST_F(RequestBoundTest, RequestsPastTheBoundAreNotSentAndFailAsTimedOut) {
    // 300 ms to start with, 50 ms more per request; every answer takes 250 ms.
    g_script.assign(10, {250, -1});
    kx_set_thread_bound(300, 50);
    std::vector<int> outcomes;
    for (int i = 0; i < 4; ++i) outcomes.push_back(Send());
    // The bound moves 300, 350, 400 ms while the answers come at 250 and
    // 500 ms: the third request would start past it.
    EXPECT_EQ(outcomes, (std::vector<int>{-1, -1, 10060, 10060}));
    EXPECT_EQ(g_next, 2u);
    // Each request waits no longer than the time it has left, in whole seconds.
    EXPECT_EQ(g_timeouts, (std::vector<int>{1, 1}));
    EXPECT_TRUE(kx_thread_bound_passed());
    EXPECT_EQ(kx_thread_last_contact(), KX_CONTACT_UNREACHABLE);
    // Not sent: the appliance cannot have done it, so no one reads it back.
    EXPECT_TRUE(kx_thread_last_refused());
}

// A reply later than the time left: the request times out when the bound
// ends, and the allowance it would have earned does not bring it back.
TEST_F(RequestBoundTest, ARequestThatTimesOutOnTheTimeLeftEndsTheBound) {
    g_script.assign(3, {300, 10060});
    kx_set_thread_bound(300, 1000);
    EXPECT_EQ(Send(), 10060);
    EXPECT_TRUE(kx_thread_bound_passed());
    EXPECT_EQ(Send(), 10060);
    EXPECT_EQ(g_next, 1u) << "the second request is not sent";
}

TEST_F(RequestBoundTest, ABoundThatGrowsWithTheRequestsLetsAHealthyReadingOfAnySizeThrough) {
    g_script.assign(40, {5, -1});
    kx_set_thread_bound(100, 50);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Send(), -1) << "request " << i;
    EXPECT_FALSE(kx_thread_bound_passed());
    kx_set_thread_bound(0, 0);
    EXPECT_FALSE(kx_thread_bounded());
}

TEST_F(RequestBoundTest, WithoutABoundTheHandleKeepsItsOwnWait) {
    g_script.assign(1, {0, -1});
    EXPECT_EQ(Send(), -1);
    EXPECT_EQ(g_timeouts, (std::vector<int>{0}));
}

TEST_F(RequestBoundTest, TheLastContactTellsAnAnswerFromNoAnswer) {
    const struct {
        int errorNumber;
        int contact;
    } cases[] = {
        {-1, KX_CONTACT_ANSWERED},     {13005, KX_CONTACT_ANSWERED},           {KX_ERR_AUTH, KX_CONTACT_ANSWERED},
        {10061, KX_CONTACT_UNREACHABLE}, {10060, KX_CONTACT_UNREACHABLE},      {11001, KX_CONTACT_UNREACHABLE},
        {KX_ERR_CONNECT, KX_CONTACT_UNREACHABLE}, {KX_ERR_REPLY_HEADER, KX_CONTACT_UNREACHABLE},
    };
    for (const auto& c : cases) {
        g_script.push_back({0, c.errorNumber});
        const unsigned long long before = kx_thread_request_count();
        Send();
        EXPECT_EQ(kx_thread_last_contact(), c.contact) << c.errorNumber;
        EXPECT_EQ(kx_thread_request_count(), before + 1);
        EXPECT_STREQ(kx_thread_last_host(), "127.0.0.1");
    }
}

}  // namespace
