// The container's iSCSI operations: portals, portal groups and the target, the
// portal moves and the portal-group creation that VDS runs asynchronously.
#include <model/filer_object_container.h>

#include <model/async.h>
#include <model/iscsi_portal.h>
#include <model/iscsi_portal_group.h>
#include <model/iscsi_target.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <platform/comalloc.h>
#include <platform/text.h>

#include <cstring>
#include <new>

namespace {

bool IsNilId(const GUID& id) { return IsEqualGUID(id, GUID_NULL); }

// A new completion object for one item queued on the object `kind` and
// `objectId` name: out receives it when the work was queued; otherwise it is
// released and out stays null.
HRESULT QueueCompletion(ZarvoSan* san, LONG workType, VDS_OBJECT_TYPE kind, const GUID& objectId,
                        const GUID& asyncId, ZarvoAsync** out) {
    // The completion object is created before queueing so the work item can carry it, and it is
    // stamped with asyncId; on a failed queue it is released here and the error is returned.
    auto* async = new (std::nothrow) ZarvoAsync();
    if (!async) return E_OUTOFMEMORY;
    async->SetId(asyncId);
    const HRESULT hr = san->QueueWork(WorkItem{workType, san->GetDelay(), kind, objectId, {}, async, nullptr, {}});
    if (FAILED(hr)) {
        async->Release();
        return hr;
    }
    // A caller passing null for out gets no handle, so this function's own reference is dropped
    // right away.
    if (out) *out = async;
    else async->Release();
    return S_OK;
}

// Unlike operator[], a lookup that never inserts: an unknown id yields nullptr and leaves the map
// unchanged.
template <typename T>
T* Find(const ObjectMap<T>& map, const GUID& id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second;
}

// The iSCSI maps replace: an object already under the id is deleted.
template <typename T>
HRESULT ReplacingAdd(ObjectMap<T>& map, const GUID& id, T* object, const char* qualifiedName) {
    try {
        // try_emplace leaves an existing entry untouched, so replacement is done by hand;
        // re-adding the same pointer under its id deletes nothing, which keeps the stored object
        // alive.
        auto [entry, inserted] = map.try_emplace(id, object);
        if (!inserted && entry->second != object) {
            delete entry->second;
            entry->second = object;
        }
        return S_OK;
    } catch (...) {
        trace_printf("%s(): %s", qualifiedName, "caught exception");
        return E_UNEXPECTED;
    }
}

// iSCSI objects do not remove themselves from their map: delete, then forget.
template <typename T>
HRESULT DeleteAll(ObjectMap<T>& map, const char* qualifiedName) {
    try {
        // Every stored object is deleted before clear(), so the map holds no dangling pointers
        // afterwards.
        for (auto& [id, object] : map) delete object;
        map.clear();
        return S_OK;
    } catch (...) {
        trace_printf("%s, caught exception", qualifiedName);
        return E_UNEXPECTED;
    }
}

}  // namespace

HRESULT FilerObjectContainer::AddPortalObject(const GUID& id, ZarvoIscsiPortal* portal) {
    // A null portal is reported through trace_assert, but the add still proceeds.
    trace_assert(portal != nullptr, "pPortal", __FILE__, __LINE__);
    const HRESULT hr = ReplacingAdd(m_portalMap, id, portal, "FilerObjectContainer::AddPortalObject");
    trace_printf("FilerObjectContainer::AddPortalObject(): returning %08lX", trace_code(hr));
    return hr;
}

HRESULT FilerObjectContainer::AddTargetObject(const GUID& id, ZarvoIscsiTarget* target) {
    // The count is logged before and after the add, so an unchanged count shows that the id was
    // already present and its old target was replaced.
    trace_printf("Added new target. Total # of Targets %d", static_cast<int>(m_targetMap.size()));
    const HRESULT hr = ReplacingAdd(m_targetMap, id, target, "FilerObjectContainer::AddTargetObject");
    trace_printf("Added new target. Total # of Targets %d", static_cast<int>(m_targetMap.size()));
    trace_printf("FilerObjectContainer::AddTargetObject(): returning %08lX", trace_code(hr));
    return hr;
}

HRESULT FilerObjectContainer::AddPortalGroupObject(const GUID& id, ZarvoIscsiPortalGroup* portalGroup) {
    const HRESULT hr = ReplacingAdd(m_portalGroupMap, id, portalGroup, "FilerObjectContainer::AddPortalGroupObject");
    trace_printf("FilerObjectContainer::AddPortalGroupObject(): returning %08lX", trace_code(hr));
    return hr;
}

// Each Clear method deletes the objects its map owns, not just the entries.
HRESULT FilerObjectContainer::ClearTargetMap() { return DeleteAll(m_targetMap, "FilerObjectContainer::ClearTargetMap"); }
HRESULT FilerObjectContainer::ClearPortalGroupMap() {
    return DeleteAll(m_portalGroupMap, "FilerObjectContainer::ClearPortalGroupMap");
}
HRESULT FilerObjectContainer::ClearPortalMap() { return DeleteAll(m_portalMap, "FilerObjectContainer::ClearPortalMap"); }

// One request per target: its node name as the appliance gives it now.
HRESULT FilerObjectContainer::DumpTargetMap() {
    for (const auto& [id, target] : m_targetMap) {
        std::u16string name;
        // When the name cannot be fetched, an empty name is logged instead of whatever was partly
        // written.
        if (FAILED(target->GetTargetName(name))) name.clear();
        trace_printf("TargetMap <%s>  %s", platform::wide_to_utf8_lossy(name).c_str(), GuidToString(id).c_str());
    }
    return S_OK;
}

HRESULT FilerObjectContainer::FindTarget(const GUID& targetId, VDS_ISCSI_TARGET_PROP& properties) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    // An unknown id gives VDS_E_OBJECT_NOT_FOUND; otherwise the target's own result is returned.
    return target ? target->GetProperties(properties) : VDS_E_OBJECT_NOT_FOUND;
}

HRESULT FilerObjectContainer::GetTargetPropertiesRecord(const GUID& targetId, IscsiTargetProperties& properties) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    return target ? target->GetPropertiesRecord(properties) : VDS_E_OBJECT_NOT_FOUND;
}

HRESULT FilerObjectContainer::GetPortalProperties(const GUID& portalId, VDS_ISCSI_PORTAL_PROP& properties) {
    ZarvoIscsiPortal* portal = nullptr;
    // Lookup errors from GetPortal are returned unchanged, and properties is only written for a
    // found portal.
    const HRESULT hr = GetPortal(portalId, portal);
    if (FAILED(hr)) return hr;
    return portal->GetProperties(properties);
}

HRESULT FilerObjectContainer::QueryAssociatedPortalGroups(const GUID& portalId, std::vector<GUID>& portalGroupIds) {
    try {
        ZarvoIscsiPortal* portal = nullptr;
        const HRESULT hr = GetPortal(portalId, portal);
        if (FAILED(hr)) return hr;
        // assign(1, ...) replaces whatever the vector held with exactly one id, the portal's
        // recorded group.
        portalGroupIds.assign(1, portal->m_portalGroupId);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Both ULONGLONG arguments are ignored; the lookup only decides between the lookup error and
// VDS_E_NOT_SUPPORTED, which every found portal gets.
HRESULT FilerObjectContainer::GetPortalIpsecSecurity(const GUID& portalId, ULONGLONG, ULONGLONG) {
    ZarvoIscsiPortal* portal = nullptr;
    const HRESULT hr = GetPortal(portalId, portal);
    return FAILED(hr) ? hr : VDS_E_NOT_SUPPORTED;
}

HRESULT FilerObjectContainer::GetPortalGroupProperties(const GUID& portalGroupId,
                                                       VDS_ISCSI_PORTALGROUP_PROP& properties) {
    ZarvoIscsiPortalGroup* group = nullptr;
    const HRESULT hr = GetPortalGroup(portalGroupId, group);
    if (FAILED(hr)) return hr;
    properties.id = group->GetId();
    // The group's tag is narrowed to the USHORT the VDS structure holds.
    properties.tag = static_cast<USHORT>(group->GetTag());
    return S_OK;
}

HRESULT FilerObjectContainer::QueryAssociatedPortals(const GUID& portalGroupId, std::vector<GUID>& portalIds) {
    try {
        // Clearing first means a failed lookup leaves the caller with an empty list rather than
        // stale ids.
        portalIds.clear();
        ZarvoIscsiPortalGroup* group = nullptr;
        const HRESULT hr = GetPortalGroup(portalGroupId, group);
        if (FAILED(hr)) return hr;
        group->QueryPortals(portalIds);
        return S_OK;
    } catch (...) {
        trace_printf("FilerObjectContainer::QueryAssociatedPortals(): caught exception");
        return E_UNEXPECTED;
    }
}

HRESULT FilerObjectContainer::GetAssociatedTargets(const GUID& portalGroupId, GUID& targetId) {
    try {
        ZarvoIscsiPortalGroup* group = nullptr;
        const HRESULT hr = GetPortalGroup(portalGroupId, group);
        if (FAILED(hr)) return hr;
        // A group with no target still succeeds and reports GUID_NULL as the target id.
        targetId = group->m_pTarget ? group->m_pTarget->GetId() : GUID_NULL;
        return S_OK;
    } catch (...) {
        trace_printf("FilerObjectContainer::GetAssociatedTargets(): caught exception");
        return E_UNEXPECTED;
    }
}

HRESULT FilerObjectContainer::QueryPortalGroups(const GUID& targetId, std::vector<GUID>& portalGroupIds) {
    try {
        ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
        // Only the lookup is checked; the target fills portalGroupIds, and any exception becomes
        // E_FAIL.
        if (!target) return VDS_E_OBJECT_NOT_FOUND;
        target->QueryPortalGroups(portalGroupIds);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT FilerObjectContainer::AddPortal(const GUID& portalId, const GUID& portalGroupId, ZarvoAsync** async) {
    constexpr const char* kTrace = "FilerObjectContainer::AddPortal(): %s";
    // A nil portal id is rejected before any map lookup, with the same error as an unknown id.
    if (IsNilId(portalId)) {
        trace_printf(kTrace, "ERROR: Portal GUID is NULL");
        return VDS_E_OBJECT_NOT_FOUND;
    }
    ZarvoIscsiPortal* portal = Find(m_portalMap, portalId);
    if (!portal) {
        trace_printf(kTrace, "ERROR: Portal GUID passed in has no correspondng object");
        return VDS_E_OBJECT_NOT_FOUND;
    }
    // *async is reset only after the portal is validated, so the two earlier errors leave the
    // caller's pointer as it was.
    if (async) *async = nullptr;
    bool move = true;
    // The portal is already in the requested group, so no membership change is made, but a
    // completion is still queued below; e.g. a portal in group A asked into A skips
    // group->AddPortal and goes straight to QueueCompletion.
    if (IsEqualGUID(portal->m_portalGroupId, portalGroupId)) {
        trace_printf(kTrace, "Currently configured to the sanme TPGroup");
        move = false;
    } else if (ZarvoIscsiPortalGroup* current = nullptr; FAILED(GetPortalGroup(portal->m_portalGroupId, current))) {
        trace_printf(kTrace, "Not associated with any TPGroup");
    }
    // The requested group must exist even when no move is needed, otherwise nothing is queued.
    ZarvoIscsiPortalGroup* group = Find(m_portalGroupMap, portalGroupId);
    if (!group) {
        trace_printf(kTrace, "TPGroup GUID Map has no object entry for this GUID");
        return VDS_E_OBJECT_NOT_FOUND;
    }
    if (move) {
        trace_printf(kTrace, "Adding portal to the TPGroup");
        const HRESULT hr = group->AddPortal(portalId);
        if (FAILED(hr)) return hr;
    }
    // The work item names the group, while the completion carries the portal's id as its own id.
    const HRESULT hr = QueueCompletion(m_pSan, PORTALGROUP_ADD_PORTAL, VDS_OT_PORTAL_GROUP, portalGroupId, portalId, async);
    if (FAILED(hr)) return hr;
    trace_printf("FilerObjectContainer::AddPortal(): returning %08lX", trace_code(S_OK));
    return S_OK;
}

HRESULT FilerObjectContainer::RemovePortal(const GUID& portalId, const GUID& portalGroupId, ZarvoAsync** async) {
    // Here a nil portal id gives E_INVALIDARG rather than the not-found error AddPortal uses.
    if (IsNilId(portalId)) return E_INVALIDARG;
    if (async) *async = nullptr;
    ZarvoIscsiPortalGroup* group = Find(m_portalGroupMap, portalGroupId);
    if (!group) return VDS_E_OBJECT_NOT_FOUND;
    // The group's membership is changed synchronously, before the completion is queued.
    const HRESULT hr = group->RemovePortal(portalId);
    if (FAILED(hr)) return hr;
    return QueueCompletion(m_pSan, PORTALGROUP_REMOVE_PORTAL, VDS_OT_PORTAL_GROUP, portalGroupId, portalId, async);
}

HRESULT FilerObjectContainer::CreatePortalGroup(const GUID& targetId, ZarvoAsync** async) {
    try {
        if (async) *async = nullptr;
        ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
        if (!target) return VDS_E_OBJECT_NOT_FOUND;
        // No group is created here: only work naming the target is queued, with a completion whose
        // id is GUID_NULL.
        return QueueCompletion(m_pSan, TARGET_CREATE_PORTALGROUP, VDS_OT_TARGET, targetId, GUID_NULL, async);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT FilerObjectContainer::SetTargetName(const GUID& targetId, const std::u16string& alias) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    if (!target) return VDS_E_OBJECT_NOT_FOUND;
    // The alias reaches the target as a pointer into the caller's string.
    return target->SetAliasName(alias.c_str());
}

HRESULT FilerObjectContainer::SetTargetSharedSecret(const GUID& targetId, const VDS_ISCSI_SHARED_SECRET* secret,
                                                    const std::u16string& initiatorName) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    if (!target) return VDS_E_OBJECT_NOT_FOUND;
    // An empty initiator name is passed as nullptr, while SetInitiatorSharedSecret below passes an
    // empty string as is.
    return target->SetSharedSecret(initiatorName.empty() ? nullptr : initiatorName.c_str(), secret);
}

HRESULT FilerObjectContainer::SetInitiatorSharedSecret(const GUID& targetId, const VDS_ISCSI_SHARED_SECRET* secret,
                                                       const std::u16string& initiatorName) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    if (!target) return VDS_E_OBJECT_NOT_FOUND;
    return target->SetInitiatorSharedSecret(initiatorName.c_str(), secret);
}

HRESULT FilerObjectContainer::GetConnectedInitiators(const GUID& targetId, WCHAR*** names, LONG* count) {
    ZarvoIscsiTarget* target = Find(m_targetMap, targetId);
    if (!target) return VDS_E_OBJECT_NOT_FOUND;
    std::vector<std::u16string> initiators;
    target->QueryCurrentInitiators(initiators);  // its own result is not passed on
    // The count is zeroed first, so an empty list returns S_OK with a count of zero and *names
    // untouched.
    if (count) *count = 0;
    if (initiators.empty()) return S_OK;
    // The caller must free each string and then the array with CoTaskMemFree.
    auto** array = static_cast<WCHAR**>(CoTaskMemAlloc(initiators.size() * sizeof(WCHAR*)));
    size_t copied = 0;
    for (; array && copied < initiators.size(); ++copied) {
        // The size includes the terminator, so memcpy copies it too: a 3-character name takes (3 +
        // 1) * sizeof(WCHAR) bytes.
        const size_t bytes = (initiators[copied].size() + 1) * sizeof(WCHAR);
        array[copied] = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
        if (!array[copied]) break;
        std::memcpy(array[copied], initiators[copied].c_str(), bytes);
    }
    if (!array || copied < initiators.size()) {
        // Out of memory: nothing is handed out, and what was copied is freed.
        for (size_t i = 0; array && i < copied; ++i) CoTaskMemFree(array[i]);
        CoTaskMemFree(array);
        return E_OUTOFMEMORY;
    }
    // The real count is written only after every string was copied.
    if (count) *count = static_cast<LONG>(initiators.size());
    if (names) {
        *names = array;
    } else {
        // With no names out-parameter, the copies are freed and only the count is returned.
        for (size_t i = 0; i < copied; ++i) CoTaskMemFree(array[i]);
        CoTaskMemFree(array);
    }
    return S_OK;
}
