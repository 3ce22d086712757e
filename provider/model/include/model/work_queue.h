#pragma once
// The work queue of one subsystem: items queued by COM threads (with the San
// lock held) and run one at a time, in queue order, on the worker thread.
#include <model/async.h>
#include <model/work_hold.h>
#include <model/zarvo_work.h>

#include <hostlib/autodtor.h>
#include <platform/guid.h>
#include <platform/vds.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// One queued operation. It names its object by kind and id, never by
// address: a reading that runs before it replaces every object of the
// subsystem, and the item finds its object in the reading live when it runs.
struct WorkItem {
    int32_t type = 0;            // ZarvoWorkType
    int32_t value = 0;           // the San's delay: expected duration (ms) of the progress estimate
    VDS_OBJECT_TYPE kind = VDS_OT_UNKNOWN;  // what the id names; VDS_OT_SUB_SYSTEM: the subsystem itself
    GUID id{};                   // the object the work acts on
    WorkRequest request;         // what the caller asked for
    Async* async = nullptr;      // one reference held, or null
    std::shared_ptr<WorkHold> hold;  // the queueing thread's: the next item may wait for it
    std::function<void()> over;      // a refresh's: run on the worker as its reading ends
};

// Completes an item with `result` without running it (or after running it
// where the item's object does not): its waiter sees the result, and the
// item's reference is given back.
void CompleteWorkItem(WorkItem& item, HRESULT result);

// What the worker runs each item through: the San that owns the queue
// (ZarvoSan::DoWork finds the item's object and runs it under the San lock).
class WorkOwner {
public:
    virtual HRESULT DoWork(WorkItem& item) = 0;

protected:
    ~WorkOwner() = default;
};

class ZarvoWorkerThread {
public:
    enum State : int32_t { Stopped = 0, Running = 1, Stopping = 2 };
    // How long the last item of a command keeps the next item waiting at most.
    static constexpr std::chrono::milliseconds kHoldBound{5000};

    explicit ZarvoWorkerThread(WorkOwner* owner);
    // Drains the queue, stops and joins the thread, and completes every item
    // still queued with 0x8004241F.
    ~ZarvoWorkerThread();
    ZarvoWorkerThread(const ZarvoWorkerThread&) = delete;
    ZarvoWorkerThread& operator=(const ZarvoWorkerThread&) = delete;

    // Starts the thread; the system error as an HRESULT when it cannot.
    HRESULT Init();
    // Appends an item and wakes the worker, taking a reference on the async;
    // the item carries the hold armed on the calling thread, if any.
    // E_UNEXPECTED (and the reference given back) when the worker does not
    // run or the append fails.
    HRESULT QueueWork(WorkItem item);
    // Waits until the queue is empty or the worker no longer runs.
    void Drain();

    static unsigned ThreadEntry(void* worker);
    HRESULT Worker();

    State GetState();
    size_t GetCount();
    // True on the worker's own thread: work queued from there would wait for itself.
    bool IsWorkerThread() const { return m_threadId.load() == std::this_thread::get_id(); }

private:
    HRESULT RunItem(WorkItem& item);

    std::atomic<int32_t> m_state{Stopped};
    // Guards the queue; every change of the queue or the state is notified
    // under it, so the worker sleeps until there is work and a drain until
    // there is none.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<WorkItem> m_queue;
    WorkOwner* m_pOwner;
    CHandle m_hThread;
    std::atomic<std::thread::id> m_threadId{};
};
