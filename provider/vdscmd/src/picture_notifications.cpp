// Applying the providers' notifications: a departure leaves the picture at
// once; an arrival or a change is re-read on the lane of its provider and
// subsystem, one thread per lane, so a subsystem busy with a LUN's work
// holds back the re-reads of no other.
#include <vdscmd/picture.h>

#include <platform/signal_stack.h>
#include <platform/thread_failure.h>

#include <algorithm>
#include <chrono>

#include "picture_store.h"

namespace vdscmd {
namespace {

struct Event {
    ULONG code;
    VDS_OBJECT_TYPE type;
    bool departs;
};
constexpr Event kEvents[] = {
    {VDS_NF_SUB_SYSTEM_ARRIVE, VDS_OT_SUB_SYSTEM, false},   {VDS_NF_SUB_SYSTEM_DEPART, VDS_OT_SUB_SYSTEM, true},
    {VDS_NF_SUB_SYSTEM_MODIFY, VDS_OT_SUB_SYSTEM, false},   {VDS_NF_CONTROLLER_ARRIVE, VDS_OT_CONTROLLER, false},
    {VDS_NF_CONTROLLER_DEPART, VDS_OT_CONTROLLER, true},    {VDS_NF_DRIVE_ARRIVE, VDS_OT_DRIVE, false},
    {VDS_NF_DRIVE_DEPART, VDS_OT_DRIVE, true},              {VDS_NF_DRIVE_MODIFY, VDS_OT_DRIVE, false},
    {VDS_NF_LUN_ARRIVE, VDS_OT_LUN, false},                 {VDS_NF_LUN_DEPART, VDS_OT_LUN, true},
    {VDS_NF_LUN_MODIFY, VDS_OT_LUN, false},                 {VDS_NF_PORT_ARRIVE, VDS_OT_PORT, false},
    {VDS_NF_PORT_DEPART, VDS_OT_PORT, true},                {VDS_NF_PORTAL_ARRIVE, VDS_OT_PORTAL, false},
    {VDS_NF_PORTAL_DEPART, VDS_OT_PORTAL, true},            {VDS_NF_PORTAL_MODIFY, VDS_OT_PORTAL, false},
    {VDS_NF_TARGET_ARRIVE, VDS_OT_TARGET, false},           {VDS_NF_TARGET_DEPART, VDS_OT_TARGET, true},
    {VDS_NF_TARGET_MODIFY, VDS_OT_TARGET, false},           {VDS_NF_PORTAL_GROUP_ARRIVE, VDS_OT_PORTAL_GROUP, false},
    {VDS_NF_PORTAL_GROUP_DEPART, VDS_OT_PORTAL_GROUP, true}, {VDS_NF_PORTAL_GROUP_MODIFY, VDS_OT_PORTAL_GROUP, false},
};

// The event of a notification and its object's id; null for one of no object kind held here.
const Event* EventOf(const VDS_NOTIFICATION& n, GUID& id) {
    ULONG code = 0;
    // Every kind of notification holds its event and object id at the same place.
    std::memcpy(&code, reinterpret_cast<const BYTE*>(&n) + offsetof(VDS_NOTIFICATION, Lun.ulEvent), sizeof code);
    std::memcpy(&id, reinterpret_cast<const BYTE*>(&n) + offsetof(VDS_NOTIFICATION, Lun.LunId), sizeof id);
    const auto event =
        std::find_if(std::begin(kEvents), std::end(kEvents), [code](const Event& e) { return e.code == code; });
    return event == std::end(kEvents) ? nullptr : event;
}

}  // namespace

void ObjectPicture::Notify(const GUID& provider, const VDS_NOTIFICATION* notifications, LONG count) {
    bool queued = false;
    // A view a departure ends is let go here, after the lock: the sink's caller holds the providers' locks.
    std::shared_ptr<const PictureView> given;
    {
        std::lock_guard lock(m_mutex);
        given = m_view;
        for (LONG i = 0; i < count; ++i) {
            PictureKey key{provider, {}};
            const Event* event = EventOf(notifications[i], key.id);
            if (!event) continue;
            if (event->departs) {
                m_notified.erase(key);
                Erase(event->type, key, ++m_clock);
                continue;
            }
            if (!m_changes.empty()) m_notified[key] = ++m_clock;
            if (m_stopping || !m_queued.insert(key).second) continue;  // the re-read to come sees this change too
            Queue(event->type, key);
            queued = true;
        }
    }
    if (queued) m_changed.notify_all();
}

// The moment of the reading the picture holds an object from; 0 when none.
uint64_t ObjectPicture::StampOf(VDS_OBJECT_TYPE type, const PictureKey& key) const {
    uint64_t stamp = 0;
    m_contents->Of(type, [&](const auto& table) {
        const auto at = table.find(key);
        if (at != table.end()) stamp = at->second.stamp;
    });
    return stamp;
}

uint64_t ObjectPicture::ChangeBegins() {
    std::lock_guard lock(m_mutex);
    const uint64_t since = ++m_clock;
    m_changes.insert(since);
    return since;
}

void ObjectPicture::ChangeEnded(uint64_t since) {
    std::lock_guard lock(m_mutex);
    if (const auto at = m_changes.find(since); at != m_changes.end()) m_changes.erase(at);
    if (m_changes.empty()) m_notified.clear();
}

// Whether a lane's re-read serves a command that began at `since`: the
// object was notified after it, and a re-read that began after that
// notification has read it. One running now is waited for a moment; a lane
// held longer (a subsystem still busy) leaves the read to the command.
bool ObjectPicture::ServedByLane(VDS_OBJECT_TYPE type, const PictureKey& key, uint64_t since) {
    constexpr auto kWait = std::chrono::milliseconds(500);
    std::unique_lock lock(m_mutex);
    const auto notified = m_notified.find(key);
    if (notified == m_notified.end() || notified->second <= since) return false;
    const uint64_t at = notified->second;
    const auto reading = [&] {
        return std::any_of(m_lanes.begin(), m_lanes.end(), [&](const auto& entry) {
            const Lane& lane = *entry.second;
            return lane.runningQueuedAt != 0 && lane.runningKey == key && lane.runningBeganAt > at;
        });
    };
    m_changed.wait_for(lock, kWait, [&] { return m_stopping || StampOf(type, key) > at || !reading(); });
    return StampOf(type, key) > at;
}

// The subsystem an object belongs to as the picture knows it; nil for one
// not read yet (an arrival), whose lane is its provider's alone.
PictureKey ObjectPicture::LaneOf(VDS_OBJECT_TYPE type, const PictureKey& key) const {
    if (type == VDS_OT_SUB_SYSTEM) return key;
    PictureKey lane{key.provider, {}};
    m_contents->Of(type, [&](const auto& table) {
        const auto at = table.find(key);
        if constexpr (requires { at->second.value.subsystem; })
            if (at != table.end() && !at->second.gone) lane.id = at->second.value.subsystem;
    });
    return lane;
}

void ObjectPicture::Queue(VDS_OBJECT_TYPE type, const PictureKey& key) {
    const PictureKey at = LaneOf(type, key);
    auto& lane = m_lanes[at];
    if (!lane) lane = std::make_unique<Lane>();
    lane->pending.push_back({type, key, ++m_clock});
    if (lane->thread.joinable()) return;
    try {
        lane->thread = platform::start_thread([this, at] { RunLane(at); });
    } catch (const std::system_error&) {
        // No thread now: the next notification on this lane tries again.
    }
}

void ObjectPicture::RunLane(PictureKey at) {
    std::unique_lock lock(m_mutex);
    Lane& lane = *m_lanes.at(at);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !lane.pending.empty(); });
        if (m_stopping) return;
        const Pending next = lane.pending.front();
        lane.pending.pop_front();
        m_queued.erase(next.key);
        lane.runningQueuedAt = next.queuedAt;
        lane.runningKey = next.key;
        lane.runningBeganAt = ++m_clock;
        lock.unlock();
        // A reading that throws fails that object's re-read only: the lane goes on.
        platform::run_reporting_failure([&] {
            for (const auto& provider : m_providers())
                if (Same(provider->registration.providerId, next.key.provider))
                    ReadObject(*provider, next.type, next.key.id);
        });
        lock.lock();
        lane.runningQueuedAt = 0;
        m_changed.notify_all();
    }
}

// Re-reads queued before a reading began, of objects it read, are done by it.
void ObjectPicture::DropCovered(const std::vector<PictureKey>& read, uint64_t began) {
    for (auto& [key, lane] : m_lanes)
        std::erase_if(lane->pending, [&](const Pending& p) {
            const bool covered = p.queuedAt < began && std::binary_search(read.begin(), read.end(), p.key);
            if (covered) m_queued.erase(p.key);
            return covered;
        });
}

void ObjectPicture::Settle() {
    std::unique_lock lock(m_mutex);
    const uint64_t until = m_clock;
    m_changed.wait(lock, [&] {
        return m_stopping || std::all_of(m_lanes.begin(), m_lanes.end(), [until](const auto& entry) {
                   const Lane& lane = *entry.second;
                   const bool queued = std::any_of(lane.pending.begin(), lane.pending.end(),
                                                   [until](const Pending& p) { return p.queuedAt <= until; });
                   return !queued && (lane.runningQueuedAt == 0 || lane.runningQueuedAt > until);
               });
    });
}

}  // namespace vdscmd
