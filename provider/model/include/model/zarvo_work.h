#pragma once
// The base of every model object that runs queued work, and the work types:
// one numbering for all work objects.
#include <model/lun_identity.h>
#include <platform/types.h>

#include <string>

class Async;

// Work types (the names are the ones the work objects trace).
enum ZarvoWorkType : int32_t {
    LUN_ATTACH_STORAGE = 0,
    LUN_DETACH_STORAGE = 1,
    LUN_DELETE_ATTACHED = 2,
    LUN_DELETE_DETACHED = 3,
    TARGET_CREATE_PORTALGROUP = 4,
    TARGET_DELETE_TARGET = 5,
    // 6 and 8 have no trace name: they complete a portal addition or removal
    // that the container made before queueing; 7 is not used.
    PORTALGROUP_ADD_PORTAL = 6,
    PORTALGROUP_REMOVE_PORTAL = 8,
    DELAY = 9,
    LUN_CREATE_ATTACH_STORAGE = 10,
    LUN_CREATE_DETACH_STORAGE = 11,
    LUN_CREATE = 12,
    LUN_EXTEND = 13,
    SUBSYSTEM_REFRESH = 14,  // a reading of the whole subsystem, queued as any other work
};

// What the caller of a change asked for, kept by its queued item: a reading
// may replace the object before the item runs, so nothing of the request
// lives on the object.
struct WorkRequest {
    std::u16string mask;      // a masking or a creation: the unmasking list to apply
    ULONGLONG growth = 0;     // a resize: added to the size the appliance holds (modulo 2^64: a shrink too)
    bool grows = false;       // a resize: the size asked for is not below the size it was asked from
    // A change of a LUN: the LUN as its caller saw it. The work runs only on
    // that LUN, where the caller saw it.
    LunSighting seen = {};
};

class ZarvoWork {
public:
    ZarvoWork() = default;
    ZarvoWork(const ZarvoWork&) = default;
    ZarvoWork& operator=(const ZarvoWork&) = default;

    // Runs one item on the object as the live reading holds it. Given an
    // async, the work owns the queue's reference on it: it records the
    // result, wakes it up and releases it.
    virtual HRESULT DoWork(int32_t type, int32_t value, const WorkRequest& request, Async* async) = 0;
    // False when the object under the item's id is not the one the item was
    // queued for (a creation's LUN that another LUN replaced at its path).
    virtual bool AwaitsWork(int32_t /*type*/) const { return true; }
    virtual ~ZarvoWork() = default;
};
