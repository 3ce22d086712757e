#pragma once
// What the picture's files share: the stored tables, the kinds of object
// they hold, what a reading replaces as a whole, and the lanes of re-reads.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <vdscmd/picture.h>

namespace vdscmd {

// The kinds of object the picture holds, in the order the tables are walked.
enum Kind : unsigned { kSubsystems, kControllers, kPorts, kDrives, kLuns, kTargets, kPortalGroups, kPortals, kKinds };
constexpr unsigned Bit(Kind kind) { return 1u << kind; }
constexpr unsigned kAllKinds = (1u << kKinds) - 1;
constexpr unsigned kIscsiKinds = Bit(kTargets) | Bit(kPortalGroups) | Bit(kPortals);

inline bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename E>
struct Held {
    E value;
    uint64_t stamp = 0;
    bool gone = false;  // kept as a mark, so an older reading does not bring it back
};
template <typename E>
using Table = std::map<PictureKey, Held<E>>;

struct ObjectPicture::Contents {
    Table<PictureSubsystem> subsystems;
    Table<PictureController> controllers;
    Table<PicturePort> ports;
    Table<PictureDrive> drives;
    Table<PictureLun> luns;
    Table<PictureTarget> targets;
    Table<PicturePortalGroup> portalGroups;
    Table<PicturePortal> portals;
    // The marks of departed objects by when they were made, so that they go
    // once no reading older than them runs.
    std::multimap<uint64_t, std::pair<Kind, PictureKey>> marks;

    // Calls f(table, kind) for every table.
    template <typename F>
    void Each(F&& f) {
        f(subsystems, kSubsystems), f(controllers, kControllers), f(ports, kPorts), f(drives, kDrives);
        f(luns, kLuns), f(targets, kTargets), f(portalGroups, kPortalGroups), f(portals, kPortals);
    }
    // Calls f(table) with the table of objects of `type`; nothing for a type held nowhere.
    template <typename F>
    void Of(VDS_OBJECT_TYPE type, F&& f) const {
        switch (type) {
            case VDS_OT_SUB_SYSTEM: return f(subsystems);
            case VDS_OT_CONTROLLER: return f(controllers);
            case VDS_OT_PORT: return f(ports);
            case VDS_OT_DRIVE: return f(drives);
            case VDS_OT_LUN: return f(luns);
            case VDS_OT_TARGET: return f(targets);
            case VDS_OT_PORTAL_GROUP: return f(portalGroups);
            case VDS_OT_PORTAL: return f(portals);
            default: return;
        }
    }
    // Calls f(table, the view's entries of its kind, kind) for every table.
    template <typename F>
    void Each(PictureView& view, F&& f) {
        f(subsystems, view.subsystems, kSubsystems), f(controllers, view.controllers, kControllers);
        f(ports, view.ports, kPorts), f(drives, view.drives, kDrives), f(luns, view.luns, kLuns);
        f(targets, view.targets, kTargets), f(portalGroups, view.portalGroups, kPortalGroups);
        f(portals, view.portals, kPortals);
    }
};

// What a reading replaces as a whole: of each subsystem, the kinds it read
// whole (every object of such a kind that it did not find is gone); of each
// provider whose subsystem list it read whole, the subsystems it did not
// find are gone with all they hold.
struct ObjectPicture::Scope {
    std::map<PictureKey, unsigned> whole;
    std::set<GUID, GuidLess> providers;
};

struct ObjectPicture::Lane {
    std::deque<Pending> pending;
    uint64_t runningQueuedAt = 0;  // the clock stamp its re-read under way was queued at, 0 when none
    PictureKey runningKey{};  // the object it reads
    uint64_t runningBeganAt = 0;  // when it began
    std::thread thread;
};

// A reading under way: it holds the moment it began among the readings
// running, so that the marks it may still meet are kept.
class ObjectPicture::Reading {
public:
    explicit Reading(ObjectPicture& picture);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    uint64_t Began() const { return m_began; }

private:
    ObjectPicture& m_picture;
    uint64_t m_began;
};

template <typename E>
PictureKey KeyOf(const E& e) {
    return {e.provider, e.id};
}

}  // namespace vdscmd
