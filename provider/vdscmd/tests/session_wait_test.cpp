// A change's end reaches its command as it comes: a wait on an operation and
// a direct call that waits on work of its own each answer within milliseconds
// of the work's end, not at the next look at how far the work has come.
#include "../src/session.h"

#include <vds/com_object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CollectedOutput final : public vdscmd::CommandOutput {
public:
    void Write(vdscmd::wire::Kind, std::string_view) override {}
    bool Gone() override { return false; }
};

// An operation that ends `length` after it was made.
class TimedOperation final : public ComObject<IVdsAsync> {
public:
    explicit TimedOperation(std::chrono::milliseconds length) : m_end(std::chrono::steady_clock::now() + length) {}
    STDMETHODIMP Cancel() override { return E_NOTIMPL; }
    STDMETHODIMP Wait(HRESULT* result, VDS_ASYNC_OUTPUT*) override {
        std::this_thread::sleep_until(m_end);
        *result = S_OK;
        return S_OK;
    }
    STDMETHODIMP QueryStatus(HRESULT* result, ULONG* percent) override {
        const bool ended = std::chrono::steady_clock::now() >= m_end;
        *result = ended ? S_OK : VDS_E_OPERATION_PENDING;
        *percent = ended ? 100 : 50;
        return S_OK;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// An operation whose progress cannot be told (the look at it throws, as a
// failed allocation would) while it runs `length`.
class UntellableOperation final : public ComObject<IVdsAsync> {
public:
    explicit UntellableOperation(std::chrono::milliseconds length) : m_length(length) {}
    STDMETHODIMP Cancel() override { return E_NOTIMPL; }
    STDMETHODIMP Wait(HRESULT* result, VDS_ASYNC_OUTPUT*) override {
        std::this_thread::sleep_for(m_length);
        ended = true;
        *result = S_OK;
        return S_OK;
    }
    STDMETHODIMP QueryStatus(HRESULT*, ULONG*) override { throw std::runtime_error("no memory to tell"); }
    std::atomic<bool> ended{false};

private:
    std::chrono::milliseconds m_length;
};

}  // namespace

// A wait whose showing throws gives the exception to the command once the
// call it runs has ended, rather than ending the service.
TEST(VdsSessionWait, AShowingThatThrowsLeavesAfterTheCallItWaitedFor) {
    vdscmd::VdsHost host;
    const std::atomic<bool> stopping{false};
    CollectedOutput output;
    vdscmd::Session session(host, vdscmd::Arguments{}, output, stopping);
    // Past the quiet second, so that the progress is looked at.
    vdscmd::Com<UntellableOperation> operation(NewComObject<UntellableOperation>(1300ms));
    VDS_ASYNC_OUTPUT out{};
    EXPECT_THROW(session.WaitFor(operation.get(), out), std::runtime_error);
    EXPECT_TRUE(operation->ended) << "the call's thread still used the wait's frame";
}

TEST(VdsSessionWait, TheWorksEndReachesTheCommandAtOnce) {
    vdscmd::VdsHost host;
    const std::atomic<bool> stopping{false};
    CollectedOutput output;
    vdscmd::Session session(host, vdscmd::Arguments{}, output, stopping);
    constexpr auto kWork = 20ms;
    constexpr int kRounds = 9;
    const struct {
        const char* what;
        std::function<HRESULT()> run;
    } cases[] = {
        {"an operation waited for",
         [&] {
             vdscmd::Com<IVdsAsync> operation(NewComObject<TimedOperation>(kWork));
             VDS_ASYNC_OUTPUT out{};
             return session.WaitFor(operation.get(), out);
         }},
        {"a direct call", [&] { return session.Direct([&] {
             std::this_thread::sleep_for(kWork);
             return S_OK;
         }); }},
    };
    for (const auto& c : cases) {
        std::vector<std::chrono::steady_clock::duration> rounds;
        for (int i = 0; i < kRounds; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(S_OK, c.run()) << c.what;
            rounds.push_back(std::chrono::steady_clock::now() - begin);
        }
        // A look every 100 ms would make every round last 100 ms at least; the
        // median spares the verdict one round a loaded machine held up.
        std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
        EXPECT_LT(rounds[kRounds / 2], kWork + 60ms) << c.what;
    }
}
