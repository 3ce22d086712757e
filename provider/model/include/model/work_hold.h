#pragma once
// A caller that waits for its work item and then reads what the work changed
// reads through the subsystem's lock. Were the next item to take that lock
// first, the caller's answer would wait for that item too. So the caller
// holds the queue: an item queued on a thread where a hold is armed carries
// it, and the worker, once the item has run, takes the next item only when
// the hold is let go (or after a bound, so a caller that never lets go costs
// the subsystem no more than that).
//
// Only the last item of the caller's command keeps a queue: another item of
// the same hold queued on it, before or while the worker waits, lets the
// worker go on, so a command of several steps never waits for its own hold
// between them.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

class WorkHold {
public:
    // Items queued on the constructing thread carry `hold` while this lives.
    class Arm {
    public:
        explicit Arm(std::shared_ptr<WorkHold> hold);
        ~Arm();
        Arm(const Arm&) = delete;
        Arm& operator=(const Arm&) = delete;

    private:
        std::shared_ptr<WorkHold> m_previous;
    };

    // The hold armed on the calling thread; null when none.
    static std::shared_ptr<WorkHold> Armed();

    // The caller has read: the queue goes on.
    void LetGo();
    // The worker's side: an item carrying the hold was queued on `queue`, or
    // began to run there.
    void ItemQueued(const void* queue);
    void ItemStarted(const void* queue);
    // After an item of the hold has run on `queue`: waits until the hold is
    // let go, another item of the hold is queued there (the command goes on),
    // or `bound` has passed; false only when the bound ended the wait.
    bool WaitForCaller(const void* queue, std::chrono::milliseconds bound);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_letGo = false;
    std::map<const void*, int> m_queuedItems;  // by queue: queued with the hold and not yet begun
};
