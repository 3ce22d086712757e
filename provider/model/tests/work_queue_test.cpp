/*
 * Tests the worker thread that runs queued work items one at a time, and the San's handling of an
 * item whose object is gone. DirectOwner stands in for the owner: Item registers a TestWork under
 * an id made from its address and builds the WorkItem, and the worker calls back DoWork, which
 * looks the work up and runs the test's body. TestWork then completes any ZarvoAsync the item
 * carries and gives back the queue's reference to it. Gates (events) and wait_result, which blocks
 * on an async, order the test thread against the worker.
 */
#include <model/work_queue.h>
#include <model/zarvo_san.h>

#include <gtest/gtest.h>

#include <platform/bstr.h>
#include <platform/clock.h>
#include <platform/errorinfo.h>
#include <platform/event.h>
#include <platform/handle.h>
#include <platform/thread.h>
#include <platform/vds.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "container_test_support.h"

namespace {

// A completion object that only counts its references.
class CountingAsync : public Async {
public:
    HRESULT Cancel() override { return S_OK; }
    HRESULT Wait(HRESULT*, GUID*) override { return S_OK; }
    HRESULT QueryStatus(HRESULT*, ULONG*) override { return S_OK; }
    void AddRef() override { ++refs; }
    void Release() override { --refs; }
    // Starts at 1 for the test's own reference. The other methods do nothing, so after a refused
    // QueueWork a count still at 1 shows that no reference was taken.
    std::atomic<int> refs{1};
};

// Work whose body the test gives; it completes its async as the work objects do.
class TestWork : public ZarvoWork {
public:
    explicit TestWork(std::function<HRESULT(int32_t)> body) : m_body(std::move(body)) {}
    // Only a ZarvoAsync is completed and released; a CountingAsync or nullptr is left untouched.
    // The body's result is returned either way, so the worker sees it too.
    HRESULT DoWork(int32_t type, int32_t /*value*/, const WorkRequest&, Async* async) override {
        const HRESULT result = m_body(type);
        if (auto* zarvo = dynamic_cast<ZarvoAsync*>(async)) {
            zarvo->SetResult(result);
            zarvo->WakeUp();
            // Gives back the reference the queue took; the test keeps its own and releases it
            // after wait_result. If the body throws, none of this runs and completing the item is
            // left to the worker.
            zarvo->Release();
        }
        return result;
    }

private:
    std::function<HRESULT(int32_t)> m_body;
};

// Runs each item on the work it names by id, as a San runs it on the object
// its live reading holds.
class DirectOwner : public WorkOwner {
public:
    // Each distinct TestWork gets its own id, and registering the same work again overwrites its
    // entry with the same pointer. The other fields are fixed, as DoWork here reads only type,
    // value, request, async and id.
    WorkItem Item(int32_t type, ZarvoWork& work, Async* async) {
        GUID id{};
        const auto address = reinterpret_cast<uintptr_t>(&work);
        // Copies sizeof(uintptr_t) bytes into the 16-byte GUID; the rest stays zero from the
        // value-initialisation.
        std::memcpy(&id, &address, sizeof address);
        // Producer threads call Item while the worker thread reads the map in DoWork, so both take
        // the mutex.
        std::lock_guard lock(m_mutex);
        m_works[id] = &work;
        return WorkItem{type, 3000, VDS_OT_LUN, id, {}, async, nullptr, {}};
    }
    HRESULT DoWork(WorkItem& item) override {
        ZarvoWork* work = nullptr;
        {
            std::lock_guard lock(m_mutex);
            // at() throws std::out_of_range for an id no Item call registered.
            work = m_works.at(item.id);
        }
        // Runs outside the lock, so a body blocked on a Gate does not stop other threads from
        // registering items.
        return work->DoWork(item.type, item.value, item.request, item.async);
    }

private:
    std::mutex m_mutex;
    // GUID has no operator<, so the map orders keys with GuidLess.
    std::map<GUID, ZarvoWork*, GuidLess> m_works;
};

// Blocks until the async is completed and returns the result it was given; the GUID out-parameter
// is discarded.
HRESULT wait_result(ZarvoAsync* async) {
    HRESULT result = S_OK;
    GUID id{};
    async->Wait(&result, &id);
    return result;
}

// Manual-reset (TRUE) and initially unsignalled: once opened, every later wait returns at once.
struct Gate {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(event); }
    void open() { SetEvent(event); }
    void wait() { WaitForSingleObject(event, INFINITE); }
};

class WorkQueueTest : public ::testing::Test {
protected:
    platform::ScopedFakeClock clock;  // no test waits out a delay of the system
    DirectOwner owner;
};

}  // namespace

TEST_F(WorkQueueTest, ItemsRunOneAtATimeInQueueOrderAndStayQueuedWhileTheyRun) {
    std::mutex lock;
    std::vector<int32_t> order;
    Gate firstStarted, releaseFirst;
    // Only the LUN_CREATE item blocks, and it records its type only after it is released.
    TestWork work([&](int32_t type) {
        if (type == LUN_CREATE) {
            firstStarted.open();
            releaseFirst.wait();
        }
        std::lock_guard hold(lock);
        order.push_back(type);
        return S_OK;
    });
    ZarvoWorkerThread worker(&owner);
    ASSERT_EQ(worker.Init(), S_OK);
    ASSERT_EQ(worker.QueueWork(owner.Item(LUN_CREATE, work, nullptr)), S_OK);
    // Waiting here makes sure the next two items are queued while the first is running, not before
    // the worker took it.
    firstStarted.wait();
    ASSERT_EQ(worker.QueueWork(owner.Item(LUN_ATTACH_STORAGE, work, nullptr)), S_OK);
    ASSERT_EQ(worker.QueueWork(owner.Item(LUN_EXTEND, work, nullptr)), S_OK);
    EXPECT_EQ(worker.GetCount(), 3u);  // the running item is still counted
    {
        std::lock_guard hold(lock);
        // The blocked first item has not recorded yet, and the other two may not start before it
        // returns, so the list must still be empty.
        EXPECT_TRUE(order.empty());
    }
    releaseFirst.open();
    // Returns once the queue is empty, after all three items have run.
    worker.Drain();
    EXPECT_EQ(worker.GetCount(), 0u);
    std::lock_guard hold(lock);
    EXPECT_EQ(order, (std::vector<int32_t>{LUN_CREATE, LUN_ATTACH_STORAGE, LUN_EXTEND}));
}

// The caller of an item reads what it changed before the next item runs:
// the next waits while the caller's hold stands, and at most the bound when
// the caller never lets go.
TEST_F(WorkQueueTest, AnItemQueuedUnderAHoldKeepsTheNextWaitingUntilItsCallerLetsGo) {
    std::mutex lock;
    std::vector<int32_t> order;
    TestWork work([&](int32_t type) {
        std::lock_guard hold(lock);
        order.push_back(type);
        return S_OK;
    });
    const auto ran = [&] {
        std::lock_guard hold(lock);
        return order.size();
    };
    // One round gives the hold back, the other never does, to test both ends of how long the next
    // item waits.
    for (const bool letGo : {true, false}) {
        order.clear();
        ZarvoWorkerThread worker(&owner);
        ASSERT_EQ(worker.Init(), S_OK);
        // A fresh hold each round; the Arm below ties only the LUN_CREATE item, queued while it
        // lives, to this hold.
        auto caller = std::make_shared<WorkHold>();
        {
            const WorkHold::Arm armed(caller);
            ASSERT_EQ(worker.QueueWork(owner.Item(LUN_CREATE, work, nullptr)), S_OK);
        }
        ASSERT_EQ(worker.QueueWork(owner.Item(LUN_EXTEND, work, nullptr)), S_OK);  // queued with no hold
        const auto start = std::chrono::steady_clock::now();
        while (ran() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Once the first item has run, 300 ms gives the worker time to start LUN_EXTEND if the
        // hold failed to keep it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(1u, ran()) << "the next item ran while the first's caller still read";
        if (letGo) caller->LetGo();
        // Without LetGo, Drain can only return after the worker stops waiting for the hold, at the
        // bound.
        worker.Drain();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(order, (std::vector<int32_t>{LUN_CREATE, LUN_EXTEND}));
        // start is taken after both items are queued, so a round that let go finishes well inside
        // the bound, and one that did not takes at least the bound, less 100 ms of slack.
        if (letGo)
            EXPECT_LT(waited, ZarvoWorkerThread::kHoldBound);
        else
            EXPECT_GE(waited, ZarvoWorkerThread::kHoldBound - std::chrono::milliseconds(100));
    }
}

// A command of several steps on one subsystem queues them under its one
// hold, at once or each after the previous completed: only its last step
// keeps the queue for the caller, so no step waits for the caller's reading.
TEST_F(WorkQueueTest, AStepOfACommandNeverWaitsForTheHoldOfItsOwnCommand) {
    TestWork work([](int32_t) { return S_OK; });
    // Covers both the second step being queued while the first is still queued and after it has
    // completed; both are queued under the same Arm.
    for (const bool together : {true, false}) {
        SCOPED_TRACE(together ? "queued together" : "queued after the first completed");
        ZarvoWorkerThread worker(&owner);
        ASSERT_EQ(worker.Init(), S_OK);
        auto caller = std::make_shared<WorkHold>();
        const auto start = std::chrono::steady_clock::now();
        {
            const WorkHold::Arm armed(caller);
            // Each async starts with the test's reference, which is released below; the queue's
            // reference is given back by TestWork.
            auto* first = new ZarvoAsync;
            auto* second = new ZarvoAsync;
            ASSERT_EQ(worker.QueueWork(owner.Item(LUN_CREATE, work, first)), S_OK);
            if (!together) {
                EXPECT_EQ(wait_result(first), S_OK);
            }
            ASSERT_EQ(worker.QueueWork(owner.Item(LUN_EXTEND, work, second)), S_OK);
            // Both waits end inside the Arm's scope, so a wait shorter than one second shows that
            // neither step was held back by the hold around them.
            EXPECT_EQ(wait_result(second), S_OK);
            first->Release();
            second->Release();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // Given back only after the time is taken, so the last step's hold ends and Drain does not
        // wait out the bound.
        caller->LetGo();
        worker.Drain();
        EXPECT_LT(waited, std::chrono::seconds(1)) << "the second step waited for its own command's hold";
    }
}

TEST_F(WorkQueueTest, QueueingTakesAReferenceThatTheWorkGivesBack) {
    ZarvoWorkerThread worker(&owner);
    ASSERT_EQ(worker.Init(), S_OK);
    // Starts at one reference (the test's); QueueWork adds the queue's, which TestWork releases
    // after WakeUp.
    auto* async = new ZarvoAsync;
    TestWork work([](int32_t) { return VDS_E_NOT_ENOUGH_SPACE; });
    ASSERT_EQ(worker.QueueWork(owner.Item(LUN_EXTEND, work, async)), S_OK);
    // The body's failure code reaches the waiter through SetResult.
    EXPECT_EQ(wait_result(async), VDS_E_NOT_ENOUGH_SPACE);
    // WakeUp comes before TestWork's Release, so the wait can return while the worker still holds
    // its reference; Drain lets that Release finish before the test releases its own.
    worker.Drain();
    async->Release();  // the last reference: ASan sees a leak or a double free otherwise
}

TEST_F(WorkQueueTest, AWorkerThatIsNotRunningRefusesWorkAndKeepsNoReference) {
    CountingAsync async;
    TestWork work([](int32_t) { return S_OK; });
    {
        ZarvoWorkerThread notStarted(&owner);
        // Init was never called, so the item is refused.
        EXPECT_EQ(notStarted.QueueWork(owner.Item(DELAY, work, &async)), E_UNEXPECTED);
        EXPECT_EQ(async.refs, 1);
        notStarted.Drain();  // nothing to wait for
    }
    struct Case {
        std::function<void()> failThreadCreation;
        HRESULT init;
    };
    // Thread creation is made to fail either with an error code, which Init returns as
    // HRESULT_FROM_WIN32 of it, or with none, which Init reports as E_FAIL.
    const Case cases[] = {
        {[] { platform::fail_next_thread_creation(ERROR_NOT_ENOUGH_MEMORY); },
         HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
        {[] { platform::fail_next_thread_creation_without_error(); }, E_FAIL},
    };
    for (const Case& c : cases) {
        ZarvoWorkerThread worker(&owner);
        c.failThreadCreation();
        EXPECT_EQ(worker.Init(), c.init);
        // After a failed Init the worker stays Stopped and refuses work like one never started;
        // the same async serves every case because its count never moves.
        EXPECT_EQ(worker.GetState(), ZarvoWorkerThread::Stopped);
        EXPECT_EQ(worker.QueueWork(owner.Item(DELAY, work, &async)), E_UNEXPECTED);
        EXPECT_EQ(async.refs, 1);
    }
}

TEST_F(WorkQueueTest, AnItemThatThrowsCompletesWithEUnexpectedAndTheWorkerGoesOn) {
    ZarvoWorkerThread worker(&owner);
    ASSERT_EQ(worker.Init(), S_OK);
    auto* failing = new ZarvoAsync;
    auto* next = new ZarvoAsync;
    TestWork thrower([](int32_t) -> HRESULT { throw std::runtime_error("appliance gone"); });
    TestWork fine([](int32_t) { return S_OK; });
    ASSERT_EQ(worker.QueueWork(owner.Item(LUN_CREATE, thrower, failing)), S_OK);
    ASSERT_EQ(worker.QueueWork(owner.Item(DELAY, fine, next)), S_OK);
    // The thrown exception never reaches SetResult in TestWork, so this E_UNEXPECTED is set by the
    // worker itself.
    EXPECT_EQ(wait_result(failing), E_UNEXPECTED);
    EXPECT_EQ(wait_result(next), S_OK);
    worker.Drain();
    // The exception did not stop the worker thread.
    EXPECT_EQ(worker.GetState(), ZarvoWorkerThread::Running);
    failing->Release();
    next->Release();
}

TEST_F(WorkQueueTest, DestroyingTheWorkerRunsWhatIsQueuedFirstThenJoinsIt) {
    std::atomic<int> ran{0};
    TestWork work([&](int32_t) {
        ++ran;
        return S_OK;
    });
    auto* async = new ZarvoAsync;
    {
        ZarvoWorkerThread worker(&owner);
        ASSERT_EQ(worker.Init(), S_OK);
        // Only the fifth item carries an async; the other four show that the destructor runs every
        // queued item, not just the one someone waits on.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(worker.QueueWork(owner.Item(DELAY, work, i == 4 ? async : nullptr)), S_OK);
    }
    EXPECT_EQ(ran, 5);
    // The destructor already ran the item, so this wait returns at once.
    EXPECT_EQ(wait_result(async), S_OK);
    async->Release();
}

TEST_F(WorkQueueTest, QueueingFromManyThreadsLosesNothing) {
    std::atomic<int> ran{0};
    TestWork work([&](int32_t) {
        ++ran;
        return S_OK;
    });
    ZarvoWorkerThread worker(&owner);
    ASSERT_EQ(worker.Init(), S_OK);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            // Four producers queue 25 items each, 100 in all; the return values are ignored and
            // the count of runs is checked instead. Concurrent Item calls rely on DirectOwner's
            // mutex.
            for (int i = 0; i < 25; ++i) worker.QueueWork(owner.Item(DELAY, work, nullptr));
        });
    for (auto& p : producers) p.join();
    worker.Drain();
    EXPECT_EQ(ran, 100);
}

// The San runs an item on the object its live reading holds under the item's
// id; with none it completes the item as gone, announcing nothing of it.
TEST_F(WorkQueueTest, TheSanCompletesAnItemWhoseObjectIsGoneWithoutRunningItOrAnnouncingIt) {
    container_test::RecordingNotifier notifier;
    ZarvoSan san;
    san.SetNotifier(&notifier);
    // A San that has not been refreshed has no worker, so it refuses the item.
    EXPECT_EQ(san.QueueWork(WorkItem{LUN_DELETE_DETACHED, 3000, VDS_OT_LUN, GUID{1, 2, 3, {4}}, {}, nullptr, nullptr, {}}),
              E_UNEXPECTED);  // no worker before a refresh

    const struct {
        int32_t type;
        VDS_OBJECT_TYPE kind;
    } cases[] = {{LUN_CREATE, VDS_OT_LUN}, {LUN_EXTEND, VDS_OT_LUN},
                 {TARGET_CREATE_PORTALGROUP, VDS_OT_TARGET}, {PORTALGROUP_ADD_PORTAL, VDS_OT_PORTAL_GROUP}};
    for (const auto& c : cases) {
        // Each case attaches an arrival notification to the async and then calls DoWork directly
        // with an id for which the San holds no object.
        auto* async = new ZarvoAsync;
        NotificationSet* arrival = san.NewNotificationSet();
        ASSERT_NE(arrival, nullptr);
        arrival->Add(9, GUID{1, 2, 3, {4}});
        async->SetNotifications(arrival);
        async->AddRef();  // the queue's reference
        WorkItem gone{c.type, 3000, c.kind, GUID{1, 2, 3, {4}}, {}, async, nullptr, {}};
        EXPECT_EQ(san.DoWork(gone), VDS_E_OBJECT_DELETED) << c.type;
        // DoWork cleared item.async after completing it, so it took over the reference added for
        // the queue.
        EXPECT_EQ(gone.async, nullptr);
        EXPECT_EQ(wait_result(async), VDS_E_OBJECT_DELETED);
        IErrorInfo* info = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);  // Wait gave the work's reason to this thread
        BSTR text = nullptr;
        info->GetDescription(&text);
        EXPECT_NE(std::u16string(text).find(u"is no longer on the appliance"), std::u16string::npos);
        SysFreeString(text);
        info->Release();
        // The test's own reference; the queue's one was given back by DoWork.
        async->Release();
    }
    // The arrival set attached to each async was never delivered.
    EXPECT_TRUE(notifier.deliveries().empty()) << "what did not run announces nothing";
}

// A failure code reads in the trace as its eight hexadecimal digits.
TEST_F(WorkQueueTest, ReturnedFailureCodesAreTracedAsThirtyTwoBits) {
    // Captures the trace both from the worker, which is destroyed at the end of its scope after
    // running the item, and from the San's DoWork below.
    container_test::TraceCapture trace;
    TestWork work([](int32_t) { return VDS_E_NOT_ENOUGH_SPACE; });
    {
        ZarvoWorkerThread worker(&owner);
        ASSERT_EQ(worker.Init(), S_OK);
        ASSERT_EQ(worker.QueueWork(owner.Item(LUN_EXTEND, work, nullptr)), S_OK);
    }
    ZarvoSan san;
    WorkItem gone{LUN_DELETE_DETACHED, 3000, VDS_OT_LUN, GUID{1, 2, 3, {4}}, {}, nullptr, nullptr, {}};
    EXPECT_EQ(san.DoWork(gone), VDS_E_OBJECT_DELETED);

    const struct {
        const char* prefix;
        const char* line;
    } cases[] = {
        {"ZarvoWorkerThread::Worker(): returning", "ZarvoWorkerThread::Worker(): returning 8004240F"},
        {"ZarvoSan::DoWork(): returning", "ZarvoSan::DoWork(): returning 8004241F"},
    };
    // starting returns every trace line beginning with the prefix; exactly one line each, with the
    // code in eight hexadecimal digits.
    for (const auto& c : cases) EXPECT_EQ(trace.starting(c.prefix), std::vector<std::string>{c.line});
}

// Work queued on an idle worker starts at once: the worker sleeps until an
// item is queued, it does not look for work at intervals.
TEST(WorkQueueWakeup, AnItemQueuedOnAnIdleWorkerStartsWithoutAPollInterval) {
    // A plain TEST without the fixture, so no fake clock is installed.
    DirectOwner owner;
    std::atomic<std::chrono::steady_clock::time_point> started{};
    TestWork work([&](int32_t) {
        started = std::chrono::steady_clock::now();
        return S_OK;
    });
    ZarvoWorkerThread worker(&owner);
    ASSERT_EQ(worker.Init(), S_OK);
    constexpr int kRounds = 9;
    std::vector<std::chrono::steady_clock::duration> waits;
    for (int round = 0; round < kRounds; ++round) {
        // The 30 ms pause leaves the worker with nothing to do before each item is queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the worker is idle
        const auto queued = std::chrono::steady_clock::now();
        ASSERT_EQ(worker.QueueWork(owner.Item(DELAY, work, nullptr)), S_OK);
        // Drain makes sure the body has stored started before it is read.
        worker.Drain();
        waits.push_back(started.load() - queued);
    }
    // The median spares the verdict the rounds a loaded machine held up.
    std::nth_element(waits.begin(), waits.begin() + kRounds / 2, waits.end());
    // With 9 rounds, index 4 is the median after nth_element.
    const auto median = waits[kRounds / 2];
    EXPECT_LT(median, std::chrono::milliseconds(50))
        << std::chrono::duration_cast<std::chrono::milliseconds>(median).count() << " ms from queued to started";
}
