/*
 * Lets a worker hold back its next item until the caller of the finished one has read its outcome.
 * A WorkHold armed on the calling thread rides on each item it queues and counts items per queue;
 * WaitForCaller ends on LetGo or when another item of that queue is counted.
 */
#include <model/work_hold.h>
#include <utility>

namespace {
thread_local std::shared_ptr<WorkHold> t_armed;
}  // namespace

WorkHold::Arm::Arm(std::shared_ptr<WorkHold> hold) : m_previous(std::exchange(t_armed, std::move(hold))) {}

WorkHold::Arm::~Arm() { t_armed = std::move(m_previous); }

std::shared_ptr<WorkHold> WorkHold::Armed() { return t_armed; }

void WorkHold::LetGo() {
    {
        std::lock_guard lock(m_mutex);
        m_letGo = true;
    }
    m_changed.notify_all();
}

void WorkHold::ItemQueued(const void* queue) {
    {
        std::lock_guard lock(m_mutex);
        ++m_queuedItems[queue];
    }
    m_changed.notify_all();
}

void WorkHold::ItemStarted(const void* queue) {
    std::lock_guard lock(m_mutex);
    if (const auto at = m_queuedItems.find(queue); at != m_queuedItems.end() && --at->second == 0)
        m_queuedItems.erase(at);
}

bool WorkHold::WaitForCaller(const void* queue, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_letGo || m_queuedItems.contains(queue); });
}
