// The portal groups and portals that the target builds from the appliance's
// lists, and the creation of a portal group on the appliance.
#include <model/iscsi_target.h>

#include <model/filer_object_container.h>
#include <model/iscsi_portal.h>
#include <model/iscsi_portal_group.h>
#include <model/properties.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/event_log.h>
#include <hostlib/trace.h>

#include <memory>
#include <new>

#include "iscsi_request.h"

// Each listed group becomes a portal group object, with the appliance's user_defined flag copied
// onto it. The first failing group stops the loop; groups made before it remain. The first group's
// name is recorded before hr is checked.
HRESULT ZarvoIscsiTarget::RefreshTargetPortalGroups() {
    std::vector<fapi_iscsi_tpgroup_info_t> groups;
    HRESULT hr = GetTPGroups(groups);
    if (!groups.empty()) m_strFirstPortalGroupName = groups.front().tpgroup_name;
    if (FAILED(hr)) return hr;
    for (const fapi_iscsi_tpgroup_info_t& group : groups) {
        GUID id{};
        hr = CreateTargetPortalGroup(group.tpgroup_name, group.tpgroup_tag, group.interfaces, id);
        if (FAILED(hr)) break;
        ZarvoIscsiPortalGroup* made = nullptr;
        // The group is looked up in the container again by id. When the lookup fails, the flag is
        // simply not set.
        if (SUCCEEDED(m_pContainer->GetPortalGroup(id, made)) && made) made->m_userDefined = group.user_defined;
    }
    return hr;
}

// The SAN fills portalGroupId from the group's narrowed name. The group object is then handed to
// the container, and the name-to-id and tag-to-id entries are written even when the container
// refuses it.
HRESULT ZarvoIscsiTarget::CreateTargetPortalGroup(const std::u16string& name, int32_t tag,
                                                  const std::vector<std::u16string>& interfaces, GUID& portalGroupId) {
    m_pContainer->m_pSan->CheckCreateGuid(NarrowFromWide(name), portalGroupId);
    std::unique_ptr<ZarvoIscsiPortalGroup> group;
    try {
        group = std::make_unique<ZarvoIscsiPortalGroup>(m_pContainer, this, portalGroupId, name, tag, interfaces);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        // Any exception other than bad_alloc is logged with this file and line, but it is still
        // reported as E_OUTOFMEMORY.
        process_event_reporter().LogEvent(u"" __FILE__, __LINE__);
        return E_OUTOFMEMORY;
    }
    m_portalGroupNames[name] = portalGroupId;
    // The container owns the group from here, whatever it answers.
    const HRESULT hr = m_pContainer->AddPortalGroupObject(portalGroupId, group.release());
    // The tag entry lets RefreshPortals find the group from a portal's tpgroup_tag.
    m_portalGroupTags.emplace(tag, portalGroupId);
    return hr;
}

// Removes every name and tag entry that points at the id, then deletes the container's object and
// its map entry. An id the container does not hold only clears this target's entries.
void ZarvoIscsiTarget::ForgetPortalGroup(const GUID& portalGroupId) {
    std::erase_if(m_portalGroupNames, [&](const auto& entry) { return IsEqualGUID(entry.second, portalGroupId); });
    std::erase_if(m_portalGroupTags, [&](const auto& entry) { return IsEqualGUID(entry.second, portalGroupId); });
    const auto found = m_pContainer->m_portalGroupMap.find(portalGroupId);
    if (found == m_pContainer->m_portalGroupMap.end()) return;
    delete found->second;
    m_pContainer->m_portalGroupMap.erase(found);
}

// The WriteWatch is taken before the request. SettleWrite receives the request's answer, the watch
// and a check that lists the appliance's groups. The check succeeds when a group named name is
// listed and copies that group's tag into tag; a failed listing or no such group fails it.
HRESULT ZarvoIscsiTarget::CreateNewFilerTPG(const std::u16string& name, uint32_t& tag) {
    const WriteWatch watch;
    const HRESULT hr =
        ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_tpgroup_create(name.c_str(), &tag); });
    // Made after all: the appliance lists the group, with the tag it chose.
    return SettleWrite(hr, watch, [&] {
        std::vector<fapi_iscsi_tpgroup_info_t> groups;
        if (FAILED(GetTPGroups(groups))) return false;
        for (const auto& group : groups) {
            if (group.tpgroup_name != name) continue;
            tag = static_cast<uint32_t>(group.tpgroup_tag);
            return true;
        }
        return false;
    });
}

// Each portal's status follows its interface's enabled flag, and an interface missing from
// m_netInterfaces gives VDS_IPS_UNKNOWN. The interface name serves as both the portal's name and
// its interface. The first failure stops the loop.
HRESULT ZarvoIscsiTarget::RefreshPortals() {
    std::vector<fapi_iscsi_portal_info_t> portals;
    HRESULT hr = GetPortals(portals);
    if (FAILED(hr)) return hr;
    for (const fapi_iscsi_portal_info_t& portal : portals) {
        int32_t status = VDS_IPS_UNKNOWN;
        if (const auto netInterface = m_netInterfaces.find(portal.interface_name); netInterface != m_netInterfaces.end())
            status = netInterface->second->m_bEnabled ? VDS_IPS_ONLINE : VDS_IPS_OFFLINE;
        GUID groupId{};  // a tag without a group: the null id
        if (const auto group = m_portalGroupTags.find(portal.tpgroup_tag); group != m_portalGroupTags.end())
            groupId = group->second;
        hr = CreatePortal(portal.tpgroup_tag, groupId, portal.ip_address, static_cast<uint32_t>(portal.ip_port),
                          portal.interface_name, portal.interface_name, status);
        if (FAILED(hr)) break;
    }
    return hr;
}

// The SAN fills the portal id from the portal name. The portal is then added to the container,
// associated with its group and recorded in the group object if one is found. It is also added to
// m_portalIds and to its interface's list. A failed add or association returns before these
// records are made.
HRESULT ZarvoIscsiTarget::CreatePortal(int32_t tag, const GUID& portalGroupId, const std::u16string& address,
                                       uint32_t port, const std::u16string& portalName,
                                       const std::u16string& interfaceName, int32_t status) {
    GUID portalId{};
    m_pContainer->m_pSan->CheckCreateGuid(NarrowFromWide(portalName), portalId);
    std::unique_ptr<ZarvoIscsiPortal> portal;
    try {
        // Only bad_alloc is caught here; any other exception from the portal's constructor
        // propagates to the caller.
        portal = std::make_unique<ZarvoIscsiPortal>(m_pContainer, portalId, portalName, address, port, portalGroupId,
                                                    tag, interfaceName, status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The container owns the portal from here.
    HRESULT hr = m_pContainer->AddPortalObject(portalId, portal.release());
    if (FAILED(hr)) return hr;
    hr = m_pContainer->AssociatePortalToPortalGroup(portalId, portalGroupId);
    if (FAILED(hr)) return hr;
    ZarvoIscsiPortalGroup* group = nullptr;
    if (SUCCEEDED(m_pContainer->GetPortalGroup(portalGroupId, group)) && group) group->AddPortalId(portalId, interfaceName);
    m_portalIds.push_back(portalId);
    m_interfacePortals[interfaceName].push_back(portalId);
    return hr;
}
