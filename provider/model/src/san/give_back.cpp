// The host's disks that the undo of a cut deletion gives back. The reading
// that undid the deletion lists the subsystem at once; the bus rescan passes
// (up to 15 s of waits) run afterwards on a thread of their own, holding no
// San lock, and the LUNs list as being given back until they end.
#include <model/zarvo_san.h>

#include <model/lun.h>

#include <hostlib/trace.h>
#include <platform/signal_stack.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

constexpr LONG kLunModifyType = 11;

}  // namespace

void ZarvoSan::GiveDisksBack(std::vector<FilerObjectContainer::DiskGiveBack> disks) {
    if (disks.empty()) return;
    std::thread ended;
    {
        const std::lock_guard lock(m_giveBackLock);
        if (m_giveBackStop) return;
        for (FilerObjectContainer::DiskGiveBack& disk : disks) {
            m_givingBack.insert(disk.path);
            m_giveBackQueued.push_back(std::move(disk));
        }
        if (m_giveBackRunning) {
            // The running thread takes them after its passes.
            m_giveBackWake.notify_all();
            return;
        }
        m_giveBackRunning = true;
        ended = std::move(m_giveBackThread);
    }
    // Past its last look at the queue: it only returns.
    if (ended.joinable()) ended.join();
    const std::lock_guard lock(m_giveBackLock);
    if (m_giveBackStop) {
        m_giveBackRunning = false;
        return;
    }
    m_giveBackThread = platform::start_thread([this] { GiveBackWork(); });
}

void ZarvoSan::GiveBackWork() {
    std::unique_lock lock(m_giveBackLock);
    while (!m_giveBackStop && !m_giveBackQueued.empty()) {
        const std::vector<FilerObjectContainer::DiskGiveBack> batch = std::exchange(m_giveBackQueued, {});
        int32_t passes = 0;
        for (const auto& disk : batch) passes = std::max(passes, disk.passes);
        lock.unlock();
        trace_printf("ZarvoSan::GiveBackWork(): %d disks, %d passes", static_cast<int>(batch.size()),
                     static_cast<int>(passes));
        // One run of passes serves every LUN given back at once.
        ZarvoLun::RescanBuses(passes, [this](DWORD ms) {
            std::unique_lock wait(m_giveBackLock);
            return !m_giveBackWake.wait_for(wait, std::chrono::milliseconds(ms), [this] { return m_giveBackStop; });
        });
        lock.lock();
        if (m_giveBackStop) break;
        std::vector<NotificationEntry> changed;
        for (const auto& disk : batch) {
            const bool again = std::any_of(m_giveBackQueued.begin(), m_giveBackQueued.end(),
                                           [&](const auto& queued) { return queued.path == disk.path; });
            if (!again) m_givingBack.erase(disk.path);
            changed.push_back({disk.lun, kLunModifyType});
        }
        lock.unlock();
        // Their listing ends saying they are given back: the picture reads them again.
        SendSyncNotification(changed);
        lock.lock();
    }
    m_giveBackRunning = false;
}

void ZarvoSan::StopGivingBack() {
    std::thread running;
    {
        const std::lock_guard lock(m_giveBackLock);
        m_giveBackStop = true;
        m_giveBackWake.notify_all();
        running = std::move(m_giveBackThread);
    }
    if (running.joinable()) running.join();
}

bool ZarvoSan::GivingBack(const std::u16string& path) {
    const std::lock_guard lock(m_giveBackLock);
    return m_givingBack.contains(path);
}
