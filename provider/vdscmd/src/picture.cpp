// The stored picture: what a reading or a departure writes into it, and the
// marks of departed objects, kept while an older reading may still finish.
#include <vdscmd/picture.h>

#include <algorithm>
#include <limits>

#include "picture_store.h"

namespace vdscmd {
namespace {

template <typename E>
PictureKey OwnerKey(const E& e) {
    return {e.provider, e.subsystem};
}
// A subsystem owns itself, so its key is its own provider and id.
PictureKey OwnerKey(const PictureSubsystem& s) { return {s.provider, s.id}; }

using Marks = std::multimap<uint64_t, std::pair<Kind, PictureKey>>;

template <typename E>
void Mark(Held<E>& held, const PictureKey& key, Kind kind, uint64_t at, Marks& marks) {
    // Marks at one stamp may repeat, which the multimap allows; DropMarks later erases the entry
    // by this stamp.
    held.stamp = at;
    held.gone = true;
    marks.emplace(at, std::make_pair(kind, key));
}

bool Holds(const std::vector<PictureKey>& sorted, const PictureKey& key) {
    // The keys must be sorted in PictureKey order.
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

// Stores what a reading found; whether a view shows it otherwise than before.
// An object read as it was keeps its stored value: the picture's memory stays
// where it was, not moved among what the reading leaves behind.
template <typename E>
bool Store(Held<E>& held, bool added, E&& read, uint64_t began) {
    // Stamped even when the value is unchanged, so a reading that began earlier and finishes later
    // skips this entry.
    held.stamp = began;
    // Only an existing, present, equal value counts as unchanged; reviving a gone entry counts as
    // a change.
    if (!added && !held.gone && held.value == read) return false;
    held.value = std::move(read);
    held.gone = false;
    return true;
}

// Whether a view shows the kind otherwise than before.
template <typename E>
bool MergeKind(Table<E>& table, std::vector<E>& read, Kind kind, uint64_t began,
               const std::map<PictureKey, unsigned>* whole, Marks& marks) {
    bool changed = false;
    std::vector<PictureKey> found;
    if (whole) found.reserve(read.size());
    for (E& entry : read) {
        const PictureKey key = KeyOf(entry);
        if (whole) found.push_back(key);
        auto [at, added] = table.try_emplace(key);
        // An entry marked gone at 9 is skipped by a reading that began at 7.
        if (!added && at->second.stamp > began) continue;  // written since this reading began
        changed = Store(at->second, added, std::move(entry), began) || changed;
    }
    // Without a scope nothing missing from the reading is taken as gone.
    if (!whole || whole->empty()) return changed;
    std::sort(found.begin(), found.end());
    for (auto& [key, held] : table) {
        if (held.gone || held.stamp >= began || Holds(found, key)) continue;
        const auto owner = whole->find(OwnerKey(held.value));
        // If the scope maps subsystem S only to Bit(kLuns), a missing LUN of S is marked gone but
        // a missing drive of S is not.
        if (owner == whole->end() || !(owner->second & Bit(kind))) continue;
        Mark(held, key, kind, began, marks);
        changed = true;
    }
    return changed;
}

template <typename E>
void MarkGone(Table<E>& table, const PictureKey& key, Kind kind, uint64_t at, Marks& marks) {
    auto [it, added] = table.try_emplace(key);
    // An entry made here holds only provider and id, so a reading that began before the departure
    // cannot add it back.
    if (added) {
        it->second.value.provider = key.provider;
        it->second.value.id = key.id;
    }
    // A write newer than this departure wins.
    if (it->second.stamp <= at) Mark(it->second, key, kind, at, marks);
}

template <typename E, typename Belongs>
void MarkGoneWhere(Table<E>& table, Kind kind, uint64_t at, Marks& marks, Belongs&& belongs) {
    for (auto& [key, held] : table)
        if (!held.gone && belongs(held.value)) Mark(held, key, kind, at, marks);
}

}  // namespace

ObjectPicture::ObjectPicture(std::function<ProviderList()> providers)
    : m_providers(std::move(providers)), m_contents(std::make_unique<Contents>()) {}

ObjectPicture::~ObjectPicture() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // No lane is added once stopping is set; each lane's thread ends at its next look.
    for (auto& [key, lane] : m_lanes)
        if (lane->thread.joinable()) lane->thread.join();
}

ObjectPicture::Reading::Reading(ObjectPicture& picture) : m_picture(picture) {
    std::lock_guard lock(picture.m_mutex);
    m_began = ++picture.m_clock;
    picture.m_readings.insert(m_began);
}

ObjectPicture::Reading::~Reading() {
    std::lock_guard lock(m_picture.m_mutex);
    m_picture.m_readings.erase(m_picture.m_readings.find(m_began));
    // Marks that no running reading needs anymore can go now.
    m_picture.DropMarks();
}

void ObjectPicture::DropMarks() {
    // With no reading running, every mark is dropped.
    const uint64_t oldest = m_readings.empty() ? std::numeric_limits<uint64_t>::max() : *m_readings.begin();
    Marks& marks = m_contents->marks;
    // A reading drops what it read only where a later write stands: a mark no
    // running reading is older than guards nothing.
    while (!marks.empty() && marks.begin()->first <= oldest) {
        const uint64_t stamp = marks.begin()->first;
        const Kind markKind = marks.begin()->second.first;
        const PictureKey key = marks.begin()->second.second;
        marks.erase(marks.begin());
        m_contents->Each([&](auto& table, Kind kind) {
            if (kind != markKind) return;
            const auto at = table.find(key);
            // An entry revived or marked again since this mark stays.
            if (at != table.end() && at->second.gone && at->second.stamp == stamp) table.erase(at);
        });
    }
}

void ObjectPicture::Merge(PictureView&& read, const Reading& reading, const Scope* scope) {
    std::vector<PictureKey> found;  // sorted
    const auto collect = [&found](const auto& entries) {
        for (const auto& e : entries) found.push_back(KeyOf(e));
    };
    collect(read.subsystems), collect(read.controllers), collect(read.ports), collect(read.drives);
    collect(read.luns), collect(read.targets), collect(read.portalGroups), collect(read.portals);
    std::sort(found.begin(), found.end());
    const uint64_t began = reading.Began();
    std::shared_ptr<const PictureView> given;  // the view that no longer stands, let go after the lock
    std::lock_guard lock(m_mutex);
    std::map<PictureKey, unsigned> whole;
    if (scope) {
        whole = scope->whole;
        // A subsystem its provider no longer lists is gone with all it holds.
        for (const auto& [key, held] : m_contents->subsystems)
            if (!held.gone && scope->providers.count(key.provider) && !Holds(found, key)) whole[key] = kAllKinds;
    }
    bool changed = false;
    m_contents->Each(read, [&](auto& table, auto& entries, Kind kind) {
        changed = MergeKind(table, entries, kind, began, scope ? &whole : nullptr, m_contents->marks) || changed;
    });
    // Moved out so the last reference to the old view goes after the lock is released.
    if (changed) given = std::move(m_view);
    DropCovered(found, began);
}

void ObjectPicture::Erase(VDS_OBJECT_TYPE type, const PictureKey& key, uint64_t at) {
    // Erase takes no lock itself; its caller holds m_mutex, as Keep does.
    m_view.reset();
    Contents& c = *m_contents;
    Marks& marks = c.marks;
    const auto of = [&key](const auto& e) { return Same(e.provider, key.provider) && Same(e.subsystem, key.id); };
    switch (type) {
        // A subsystem's departure marks every entry of each kind that belongs to it.
        case VDS_OT_SUB_SYSTEM:
            MarkGone(c.subsystems, key, kSubsystems, at, marks);
            MarkGoneWhere(c.controllers, kControllers, at, marks, of);
            MarkGoneWhere(c.ports, kPorts, at, marks, of);
            MarkGoneWhere(c.drives, kDrives, at, marks, of);
            MarkGoneWhere(c.luns, kLuns, at, marks, of);
            MarkGoneWhere(c.targets, kTargets, at, marks, of);
            MarkGoneWhere(c.portalGroups, kPortalGroups, at, marks, of);
            MarkGoneWhere(c.portals, kPortals, at, marks, of);
            break;
        case VDS_OT_CONTROLLER:
            MarkGone(c.controllers, key, kControllers, at, marks);
            MarkGoneWhere(c.ports, kPorts, at, marks, [&key](const PicturePort& p) {
                return Same(p.provider, key.provider) && Same(p.controller, key.id);
            });
            break;
        case VDS_OT_PORT: MarkGone(c.ports, key, kPorts, at, marks); break;
        case VDS_OT_DRIVE: MarkGone(c.drives, key, kDrives, at, marks); break;
        case VDS_OT_LUN: MarkGone(c.luns, key, kLuns, at, marks); break;
        case VDS_OT_TARGET:
            MarkGone(c.targets, key, kTargets, at, marks);
            MarkGoneWhere(c.portalGroups, kPortalGroups, at, marks, [&key](const PicturePortalGroup& g) {
                return Same(g.provider, key.provider) && Same(g.target, key.id);
            });
            break;
        case VDS_OT_PORTAL_GROUP: MarkGone(c.portalGroups, key, kPortalGroups, at, marks); break;
        case VDS_OT_PORTAL: MarkGone(c.portals, key, kPortals, at, marks); break;
        default: break;
    }
    // With no reading running, the marked entries are erased at once.
    DropMarks();
}

void ObjectPicture::Keep(const std::vector<GUID>& providerIds) {
    std::lock_guard lock(m_mutex);
    const std::set<GUID, GuidLess> kept(providerIds.begin(), providerIds.end());
    std::vector<PictureKey> dropped;
    for (const auto& [key, held] : m_contents->subsystems)
        if (!held.gone && !kept.count(key.provider)) dropped.push_back(key);
    for (const PictureKey& key : dropped) Erase(VDS_OT_SUB_SYSTEM, key, ++m_clock);
}

size_t ObjectPicture::Entries() const {
    std::lock_guard lock(m_mutex);
    size_t entries = 0;
    m_contents->Each([&entries](const auto& table, Kind) { entries += table.size(); });
    // Counts gone entries still held as well as live ones, plus the pending marks.
    return entries + m_contents->marks.size();
}

}  // namespace vdscmd
