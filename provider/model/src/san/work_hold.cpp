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

void WorkHold::ItemQueued() {
    {
        std::lock_guard lock(m_mutex);
        ++m_queuedItems;
    }
    m_changed.notify_all();
}

void WorkHold::ItemStarted() {
    std::lock_guard lock(m_mutex);
    --m_queuedItems;
}

bool WorkHold::WaitForCaller(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_letGo || m_queuedItems > 0; });
}
