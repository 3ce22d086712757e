/*
 * Models one iSCSI target portal group of the appliance: its GUID, tag, name, member interface
 * names and the GUIDs of portals placed in it. Interface changes are sent through ISCSI_REQUEST
 * and only then applied to m_interfaces; an add is also confirmed by SettleWrite, which re-reads
 * the target's groups. AddPortal moves a portal out of its previous group, records this group's id
 * and tag on the portal, and sends modify or depart notifications to the SAN. RemoveInterface
 * leaves a removed name as an empty entry, which AnnounceMove reads to tell whether the previous
 * group was emptied.
 */
#include <model/iscsi_portal_group.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_portal.h>
#include <model/iscsi_target.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/trace.h>

#include <algorithm>

#include "iscsi_request.h"

namespace {
// Interfaces of the appliance's own per-interface groups, which are never left.
constexpr std::u16string_view kDefaultGroupPrefix = u"_default";
}  // namespace

ZarvoIscsiPortalGroup::ZarvoIscsiPortalGroup(FilerObjectContainer* container, ZarvoIscsiTarget* target, const GUID& id,
                                             const std::u16string& name, int32_t tag,
                                             const std::vector<std::u16string>& interfaces)
    : m_pContainer(container), m_pTarget(target), m_id(id), m_strName(name), m_interfaces(interfaces), m_tag(tag) {}

NotificationType ZarvoIscsiPortalGroup::GetArriveType() { return notification_code::PortalGroupArrive; }
NotificationType ZarvoIscsiPortalGroup::GetDepartType() { return notification_code::PortalGroupDepart; }
NotificationType ZarvoIscsiPortalGroup::GetModifyType() { return notification_code::PortalGroupModify; }

HRESULT ZarvoIscsiPortalGroup::IsEqual(SanHelper* other) {
    const auto* group = dynamic_cast<ZarvoIscsiPortalGroup*>(other);
    if (!group) {
        trace_printf("Invalid IsEqual object in ZarvoIscsiPortalGroup.");
        return E_FAIL;
    }
    // Groups are compared by GUID and tag only: 0 (S_OK) means equal and 1 (S_FALSE) means they
    // differ.
    return IsEqualGUID(m_id, group->m_id) && m_tag == group->m_tag ? 0 : 1;
}

HRESULT ZarvoIscsiPortalGroup::AddInterface(const std::u16string& interfaceName) {
    // An interface already in the group returns S_OK without a request.
    if (std::find(m_interfaces.begin(), m_interfaces.end(), interfaceName) != m_interfaces.end()) return S_OK;
    // The watch is taken before the request and given to SettleWrite together with a check that
    // looks for the interface under this tag in the target's groups.
    const WriteWatch watch;
    HRESULT hr = ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) {
        filer.fapi_iscsi_tpgroup_interface_add(interfaceName.c_str(), static_cast<uint32_t>(m_tag));
    });
    // Moved after all: the appliance lists the interface in this group.
    hr = SettleWrite(hr, watch, [&] {
        std::vector<fapi_iscsi_tpgroup_info_t> groups;
        if (!m_pTarget || FAILED(m_pTarget->GetTPGroups(groups))) return false;
        return std::any_of(groups.begin(), groups.end(), [&](const fapi_iscsi_tpgroup_info_t& g) {
            return g.tpgroup_tag == m_tag &&
                   std::find(g.interfaces.begin(), g.interfaces.end(), interfaceName) != g.interfaces.end();
        });
    });
    // The name is added locally only once the request has succeeded.
    if (SUCCEEDED(hr)) m_interfaces.push_back(interfaceName);
    return hr;
}

HRESULT ZarvoIscsiPortalGroup::RemoveInterface(const std::u16string& interfaceName) {
    const auto entry = std::find(m_interfaces.begin(), m_interfaces.end(), interfaceName);
    if (entry == m_interfaces.end()) return S_OK;
    const HRESULT hr = ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) {
        filer.fapi_iscsi_tpgroup_interface_delete(interfaceName.c_str(), static_cast<uint32_t>(m_tag));
    });
    if (SUCCEEDED(hr)) entry->clear();  // the entry stays, as an empty name
    return hr;
}

void ZarvoIscsiPortalGroup::AddPortalId(const GUID& portalId, const std::u16string& interfaceName) {
    // Only a portal whose interface is a member of this group is recorded.
    if (std::find(m_interfaces.begin(), m_interfaces.end(), interfaceName) != m_interfaces.end())
        m_portalIds.insert(portalId);
}

void ZarvoIscsiPortalGroup::RemovePortalId(const GUID& portalId) { m_portalIds.erase(portalId); }

void ZarvoIscsiPortalGroup::PortalLeft(const GUID& portalId, const std::u16string& interfaceName) {
    // Unlike RemoveInterface, every equal entry is erased outright, so no empty name is left
    // behind.
    std::erase(m_interfaces, interfaceName);
    m_portalIds.erase(portalId);
}

void ZarvoIscsiPortalGroup::QueryPortals(std::vector<GUID>& portalIds) const {
    portalIds.assign(m_portalIds.begin(), m_portalIds.end());
}

HRESULT ZarvoIscsiPortalGroup::AddPortal(const GUID& portalId) {
    ZarvoIscsiPortal* portal = nullptr;
    HRESULT hr = m_pContainer->GetPortal(portalId, portal);
    if (FAILED(hr)) return hr;
    // Membership is checked before AddInterface appends the name, so `known` tells whether this is
    // a real move.
    const bool known = std::find(m_interfaces.begin(), m_interfaces.end(), portal->m_strName) != m_interfaces.end();
    hr = AddInterface(portal->m_strName);
    if (SUCCEEDED(hr)) {
        // An interface is in one group at a time: adding it here took it out
        // of the one it was in, so a move back asks the appliance again.
        ZarvoIscsiPortalGroup* previous = nullptr;
        // The previous group forgets the portal only when it is another group and can be found.
        if (!IsEqualGUID(portal->m_portalGroupId, m_id) &&
            SUCCEEDED(m_pContainer->GetPortalGroup(portal->m_portalGroupId, previous)) && previous)
            previous->PortalLeft(portalId, portal->m_strName);
        AddPortalId(portalId, portal->m_strName);
        portal->m_portalGroupId = m_id;
        portal->m_portalGroupTag = m_tag;
        // Notifications go out only when the interface was new to this group.
        if (!known) AnnounceMove(previous);
    }
    return hr;
}

void ZarvoIscsiPortalGroup::AnnounceMove(ZarvoIscsiPortalGroup* previous) {
    std::vector<NotificationEntry> changes{{m_id, GetModifyType()}};
    if (previous) {
        // The appliance drops a group of its own that the move emptied; its
        // list tells whether it still holds the group.
        const bool emptied = std::all_of(previous->m_interfaces.begin(), previous->m_interfaces.end(),
                                         [](const std::u16string& name) { return name.empty(); });
        std::vector<fapi_iscsi_tpgroup_info_t> listed;
        // The target's groups are read only when every entry of the previous group is empty; if
        // the read fails, `kept` stays true and a modify is sent.
        const bool read = emptied && m_pTarget && SUCCEEDED(m_pTarget->GetTPGroups(listed));
        const bool kept = !read || std::any_of(listed.begin(), listed.end(), [&](const fapi_iscsi_tpgroup_info_t& g) {
            return g.tpgroup_name == previous->m_strName && g.tpgroup_tag == previous->m_tag;
        });
        // The id is copied because ForgetPortalGroup destroys `previous`. m_pTarget is non-null on
        // that branch, since `read` required it.
        const GUID previousId = previous->m_id;
        if (kept) {
            changes.push_back({previousId, previous->GetModifyType()});
        } else {
            changes.push_back({previousId, previous->GetDepartType()});
            m_pTarget->ForgetPortalGroup(previousId);  // deletes `previous`
        }
    }
    if (ZarvoSan* san = m_pContainer->m_pSan) san->SendSyncNotification(changes);
}

HRESULT ZarvoIscsiPortalGroup::RemovePortal(const GUID& portalId) {
    ZarvoIscsiPortal* portal = nullptr;
    HRESULT hr = m_pContainer->GetPortal(portalId, portal);
    if (FAILED(hr)) return hr;
    const std::u16string& name = portal->m_strName;
    // Empty names and interfaces of the appliance's default groups are left in place with S_OK.
    if (name.empty() || name.starts_with(kDefaultGroupPrefix)) return S_OK;
    hr = RemoveInterface(name);
    if (SUCCEEDED(hr)) RemovePortalId(portalId);
    return hr;
}

// Starts auto-percentage with `value`, records the result and wakes the waiter.
// PORTALGROUP_ADD_PORTAL reports VDS_S_ISCSI_PORTAL_GROUP_EXISTS, and other types report S_OK.
HRESULT ZarvoIscsiPortalGroup::DoWork(int32_t type, int32_t value, const WorkRequest&, Async* async) {
    auto* completion = dynamic_cast<ZarvoAsync*>(async);
    if (completion) completion->StartAutoPercentage(static_cast<DWORD>(value));
    HRESULT hr = S_OK;
    if (type == PORTALGROUP_ADD_PORTAL)
        hr = VDS_S_ISCSI_PORTAL_GROUP_EXISTS;
    else if (type == DELAY)
        trace_printf("ZarvoTarget::DoWork: DELAY");
    if (completion) {
        completion->SetResult(hr);
        completion->WakeUp();
    }
    // One reference on async is released on every path, including when it is not a ZarvoAsync.
    if (async) async->Release();
    return hr;
}
