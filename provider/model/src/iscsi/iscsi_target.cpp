/*
 * Represents one iSCSI target of the appliance on this host. Initialize reads the computer name
 * and the appliance's node name, adds that name as a static target through the host's discovery
 * library, and reads the alias. It then rebuilds portal groups, this host's initiator sessions,
 * network interfaces and portals, stopping at the first failure. The order matters because portals
 * are built from the interface and tag maps that the earlier steps fill. Each appliance call runs
 * as a lambda handed to ISCSI_REQUEST, whose HRESULT the methods return. DoWork runs a queued
 * request, signals a ZarvoAsync completion, and releases any async object it is given.
 */
#include <model/iscsi_target.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_portal.h>
#include <model/iscsi_portal_group.h>
#include <model/properties.h>
#include <model/zarvo_san.h>

#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/clock.h>
#include <platform/computer_name.h>
#include <platform/delayload.h>
#include <platform/iscsidsc.h>
#include <platform/text.h>

#include <cstring>
#include <new>

#include "iscsi_request.h"

namespace {

// The host library that every discovery_entry call resolves its functions from.
constexpr const char* kDiscoveryLibrary = "iscsidsc.dll";
// SetInitiatorSharedSecret for an initiator without a stored secret.
constexpr HRESULT kNoStoredInitiatorSecret = hr_of(0x80042705);
// Size, in characters, of the buffer that ReportIScsiInitiatorListW fills; the same count goes in
// as the buffer size.
constexpr DWORD kInitiatorListChars = 5000;
// Pause taken before sessions are re-read, so that QueryCurrentInitiators sees the appliance's
// list after any recent login.
constexpr DWORD kConnectedInitiatorsWaitMs = 2000;

std::string narrow(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }
std::u16string widen(const std::string& text) { return platform::utf8_to_wide_lossy(text); }

// An entry of the discovery library, loaded on first use; a missing library or
// entry throws the delay-load error that RegisterStaticTarget's filter examines.
template <typename Fn>
Fn discovery_entry(const char* name) {
    // The address that delay_load returns is cast to the caller's function type, so Fn must match
    // the entry's real signature.
    return reinterpret_cast<Fn>(platform::delay_load(kDiscoveryLibrary, name));
}

// The host's initiator node name as the discovery library reads it now; empty when it has none.
std::u16string ReadInitiatorName() {
    // One more than the longest iSCSI name, which leaves room for the terminating zero.
    WCHAR nodeName[MAX_ISCSI_NAME_LEN + 1] = {};
    const auto getNodeName = discovery_entry<GetIScsiInitiatorNodeNameW_fn>("GetIScsiInitiatorNodeNameW");
    // Any answer other than ERROR_SUCCESS gives an empty name; a missing library or entry throws
    // instead of returning.
    return getNodeName(nodeName) == ERROR_SUCCESS ? nodeName : u"";
}

}  // namespace

// Turns a delay-load failure into an empty name, so that callers such as SetSharedSecret test for
// emptiness rather than catch. Other exceptions still propagate.
std::u16string ZarvoIscsiTarget::HostInitiatorName() {
    try {
        return ReadInitiatorName();
    } catch (const platform::delay_load_error&) {
        return {};
    }
}

// The node name starts as the filer name; Initialize replaces it with the appliance's node name
// once GetTargetName succeeds.
ZarvoIscsiTarget::ZarvoIscsiTarget(FilerObjectContainer* container, const std::u16string& filerName, const GUID& id)
    : m_pContainer(container), m_strNodeName(filerName), m_id(id) {}

ZarvoIscsiTarget::~ZarvoIscsiTarget() = default;

// The notification codes used when this target appears, disappears or changes.
NotificationType ZarvoIscsiTarget::GetArriveType() { return notification_code::TargetArrive; }
NotificationType ZarvoIscsiTarget::GetDepartType() { return notification_code::TargetDepart; }
NotificationType ZarvoIscsiTarget::GetModifyType() { return notification_code::TargetModify; }

HRESULT ZarvoIscsiTarget::Initialize() {
    trace_printf("ZarvoIscsiTarget::Initialize(): entering.");
    WCHAR computerName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // GetComputerNameW takes the buffer size in characters, terminator included. On failure the
    // computer name keeps its previous value and initialization goes on.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(computerName, &size))
        m_strComputerName = CharLowerW(computerName);
    else
        trace_printf("ZarvoIscsiTarget::Initialize - Error while retrieving Computer name");

    // Each later step runs only while hr has succeeded, so the value returned is the first
    // failure, or the last step's success.
    HRESULT hr = GetTargetName(m_strNodeName);
    if (SUCCEEDED(hr)) hr = RegisterStaticTarget();
    if (SUCCEEDED(hr)) {
        // A missing alias is not fatal: GetAliasName reports an empty answer as E_FAIL, and the
        // target then carries an empty alias.
        if (FAILED(GetAliasName(m_strAlias))) m_strAlias.clear();
        hr = RefreshTargetPortalGroups();
    }
    // Interfaces and portal groups must be read before portals, because RefreshPortals looks up
    // m_netInterfaces and m_portalGroupTags for each portal.
    if (SUCCEEDED(hr)) hr = RefreshInitiators();
    if (SUCCEEDED(hr)) hr = RefreshNetInterfaces();
    if (SUCCEEDED(hr)) hr = RefreshPortals();
    trace_printf("ZarvoIscsiTarget::Initialize(): returning %08lX", trace_code(hr));
    return hr;
}

HRESULT ZarvoIscsiTarget::GetTargetName(std::u16string& nodeName) {
    std::string name;
    const HRESULT hr = ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_node_get_name(name); });
    if (FAILED(hr)) return hr;
    // A request that succeeds but returns an empty name is treated as a failure, and nodeName
    // keeps its old value.
    if (name.empty()) {
        trace_printf("ZarvoIscsiTarget::GetTargetName(): FAPI library error");
        return E_FAIL;
    }
    nodeName = widen(name);
    return S_OK;
}

HRESULT ZarvoIscsiTarget::GetAliasName(std::u16string& alias) {
    std::u16string answer;
    const HRESULT hr =
        ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_target_alias_get_alias(answer); });
    if (FAILED(hr)) return hr;
    // An empty alias from a successful request also counts as failure, so alias is written only
    // with a non-empty value.
    if (answer.empty()) {
        trace_printf("ZarvoIscsiTarget::GetAliasName(): FAPI library error");
        return E_FAIL;
    }
    alias = answer;
    return S_OK;
}

HRESULT ZarvoIscsiTarget::SetAliasName(const WCHAR* alias) {
    // A null alias is treated as empty, and an empty alias clears the appliance's alias instead of
    // setting one.
    const std::u16string newAlias = alias ? alias : u"";
    const HRESULT hr = ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) {
        if (newAlias.empty())
            filer.fapi_iscsi_target_alias_clear_alias();
        else
            filer.fapi_iscsi_target_alias_set_alias(newAlias.c_str());
    });
    // A refused or lost request leaves the alias the appliance had: the
    // object shows what the appliance holds, not what was asked of it.
    if (SUCCEEDED(hr)) m_strAlias = newAlias;
    return hr;
}

// Records the host's initiator name when one can be read. It then adds the target as a static
// target, but only when the host reports at least one initiator. The add's own status is only
// traced, so any run that gets through returns S_OK.
HRESULT ZarvoIscsiTarget::RegisterStaticTarget() {
    try {
        // An empty reading leaves any earlier local initiator name in place.
        if (std::u16string nodeName = ReadInitiatorName(); !nodeName.empty()) {
            m_strLocalInitiatorName = std::move(nodeName);
            trace_printf("ZarvoIscsiTarget::RegisterStaticTarget, local initiator %s",
                         narrow(m_strLocalInitiatorName).c_str());
        }

        std::u16string initiators(kInitiatorListChars, u'\0');
        ULONG listSize = kInitiatorListChars;
        const auto reportInitiators = discovery_entry<ReportIScsiInitiatorListW_fn>("ReportIScsiInitiatorListW");
        // A leading zero character means the reported list holds no initiators, so nothing is
        // added.
        if (reportInitiators(&listSize, initiators.data()) == ERROR_SUCCESS && initiators[0] != u'\0') {
            const auto addTarget = discovery_entry<AddIScsiStaticTargetW_fn>("AddIScsiStaticTargetW");
            const ISDSC_STATUS status =
                addTarget(m_strNodeName.c_str(), m_strAlias.c_str(), m_pContainer->m_subSystemProperties.m_prop.ulFlags,
                          FALSE, nullptr, nullptr, nullptr);
            trace_printf("ZarvoIscsiTarget::RegisterStaticTarget, AddIScsiStaticTargetW(%s) returned %08lX",
                         narrow(m_strNodeName).c_str(), trace_code(status));
        }
        return S_OK;
    } catch (const platform::delay_load_error& error) {
        // Whether a delay-load failure is handled here depends on DelayLoadFailureReporter:
        // EXCEPTION_EXECUTE_HANDLER gives E_FAIL, and any other answer rethrows the error.
        if (DelayLoadFailureReporter(error.pointers()) != EXCEPTION_EXECUTE_HANDLER) throw;
        return E_FAIL;
    }
}

HRESULT ZarvoIscsiTarget::GetTPGroups(std::vector<fapi_iscsi_tpgroup_info_t>& groups) {
    TraceScope scope("ZarvoIscsiTarget::GetTPGroups");
    return ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_tpgroup_list_info(0, groups); });
}

HRESULT ZarvoIscsiTarget::GetInitiators(std::vector<fapi_iscsi_initiator_info_t>& initiators) {
    TraceScope scope("ZarvoIscsiTarget::GetInitiators");
    return ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_initiator_list_info(initiators); });
}

HRESULT ZarvoIscsiTarget::GetNetInterfaces(std::vector<fapi_iscsi_interface_info_t>& interfaces) {
    return ISCSI_REQUEST(m_pContainer,
                         [&](CFiler& filer) { filer.fapi_iscsi_interface_list_info(u"", interfaces); });
}

HRESULT ZarvoIscsiTarget::GetPortals(std::vector<fapi_iscsi_portal_info_t>& portals) {
    TraceScope scope("ZarvoIscsiTarget::GetPortals");
    return ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) { filer.fapi_iscsi_portal_list_info(portals); });
}

// The session list is read before the map is cleared, so a failed read leaves the previous
// sessions in place. Only sessions whose initiator name equals the local initiator name are kept,
// and since the map is keyed by that name it holds at most one entry.
HRESULT ZarvoIscsiTarget::RefreshInitiators() {
    std::vector<fapi_iscsi_initiator_info_t> sessions;
    HRESULT hr = GetInitiators(sessions);
    if (FAILED(hr)) return hr;
    ClearInitiators();
    for (const fapi_iscsi_initiator_info_t& session : sessions) {
        if (session.initiator_nodename != m_strLocalInitiatorName) continue;  // another host's session
        hr = AddConnectedInitiator(session);
        // A failing add stops the loop with the sessions added so far still in the map, and its
        // HRESULT is returned.
        if (FAILED(hr)) break;
    }
    trace_printf("ZarvoIscsiTarget::RefreshInitiators, Connected Initiators = %d",
                 static_cast<int>(m_connectedInitiators.size()));
    return hr;
}

HRESULT ZarvoIscsiTarget::ClearInitiators() {
    m_connectedInitiators.clear();
    return S_OK;
}

HRESULT ZarvoIscsiTarget::AddConnectedInitiator(const fapi_iscsi_initiator_info_t& session) {
    try {
        // Each session entry keeps a pointer back to this target.
        auto entry = std::make_unique<InitiatorSession>(
            InitiatorSession{session.initiator_nodename, session.initiator_aliasname, session.isid,
                             session.target_session_id, session.tpgroup_tag, this});
        // Assignment through operator[] replaces an earlier entry for the same initiator name, so
        // the last session listed wins.
        m_connectedInitiators[session.initiator_nodename] = std::move(entry);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Like RefreshInitiators, the map is cleared only after a successful read. Entries are keyed by
// interface name, so a duplicate name keeps the last one listed. An exception partway through
// leaves a partial map.
HRESULT ZarvoIscsiTarget::RefreshNetInterfaces() {
    std::vector<fapi_iscsi_interface_info_t> interfaces;
    const HRESULT hr = GetNetInterfaces(interfaces);
    if (FAILED(hr)) return hr;
    ClearNetInterfaces();
    try {
        for (const fapi_iscsi_interface_info_t& netInterface : interfaces) {
            m_netInterfaces[netInterface.interface_name] = std::make_unique<NetInterfaceEntry>(NetInterfaceEntry{
                this, netInterface.interface_name, netInterface.is_interface_enabled, netInterface.tpgroup_tag});
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT ZarvoIscsiTarget::ClearNetInterfaces() {
    m_netInterfaces.clear();
    return S_OK;
}

HRESULT ZarvoIscsiTarget::SetSharedSecret(const WCHAR* initiatorName, const VDS_ISCSI_SHARED_SECRET* secret) {
    // The initiator is the given name, or else the host's initiator name as recorded by
    // RegisterStaticTarget.
    std::u16string initiator = initiatorName ? initiatorName : m_strLocalInitiatorName;
    // A name written after the target was read serves; with none the
    // appliance would be asked about a nameless initiator.
    if (initiator.empty()) {
        initiator = HostInitiatorName();
        // With no name from any source, the discovery status is returned cast to an HRESULT, and
        // no request is sent.
        if (initiator.empty()) return static_cast<HRESULT>(ISDSC_INITIATOR_NODE_NOT_FOUND);
    }
    // A secret counts only with a non-null buffer and a size above zero. A null secret, or one of
    // size 0, removes the initiator's CHAP entry instead.
    const bool hasSecret = secret && secret->pSharedSecret && secret->ulSharedSecretSize > 0;
    // The secret's bytes go to the filer API only: never to the trace or the event log.
    return ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) {
        if (hasSecret)
            filer.fapi_iscsi_initiator_add_auth(u"CHAP", initiator.c_str(), {}, nullptr,
                                                {secret->pSharedSecret, secret->ulSharedSecretSize},
                                                initiator.c_str());
        else
            filer.fapi_iscsi_initiator_delete_auth(initiator.c_str());
    });
}

// Works only for an initiator that has a secret in m_initiatorSecrets; a null name is looked up as
// the empty string. The stored bytes are sent along with the given outbound secret. A secret with
// a null buffer sends an empty outbound span, while a size of 0 with a non-null buffer also gives
// an empty span.
HRESULT ZarvoIscsiTarget::SetInitiatorSharedSecret(const WCHAR* initiatorName, const VDS_ISCSI_SHARED_SECRET* secret) {
    const std::u16string initiator = initiatorName ? initiatorName : u"";
    const auto stored = m_initiatorSecrets.find(initiator);
    if (stored == m_initiatorSecrets.end()) return kNoStoredInitiatorSecret;
    std::span<const BYTE> outbound;
    if (secret && secret->pSharedSecret) outbound = {secret->pSharedSecret, secret->ulSharedSecretSize};
    return ISCSI_REQUEST(m_pContainer, [&](CFiler& filer) {
        filer.fapi_iscsi_initiator_add_auth(u"CHAP", initiator.c_str(), outbound, initiator.c_str(),
                                            stored->second.m_bytes, initiator.c_str());
    });
}

// Waits kConnectedInitiatorsWaitMs, re-reads the sessions and returns their initiator names.
// Because RefreshInitiators keeps only the local initiator, the result holds zero or one name. On
// failure, initiators is left untouched. Any exception, including one from push_back, becomes
// E_FAIL.
HRESULT ZarvoIscsiTarget::QueryCurrentInitiators(std::vector<std::u16string>& initiators) {
    try {
        Sleep(kConnectedInitiatorsWaitMs);
        const HRESULT hr = RefreshInitiators();
        if (FAILED(hr)) return hr;
        initiators.clear();
        for (const auto& [name, session] : m_connectedInitiators) initiators.push_back(name);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

void ZarvoIscsiTarget::QueryPortalGroups(std::vector<GUID>& portalGroupIds) const {
    portalGroupIds.clear();
    // Gives one id per name entry in m_portalGroupNames.
    for (const auto& [name, id] : m_portalGroupNames) portalGroupIds.push_back(id);
}

// Fills the VDS structure, with both strings allocated by CoTaskMemWString. Any exception is
// traced and reported as E_POINTER. Fields assigned before the throw keep their values.
HRESULT ZarvoIscsiTarget::GetProperties(VDS_ISCSI_TARGET_PROP& properties) {
    try {
        properties.id = m_id;
        properties.pwszIscsiName = CoTaskMemWString(m_strNodeName);
        properties.pwszFriendlyName = CoTaskMemWString(m_strAlias);
        properties.bChapEnabled = m_bChapEnabled;
        return S_OK;
    } catch (...) {
        trace_printf("Invalid pointer access in ZarvoIscsiTarget::GetProperties.");
        return E_POINTER;
    }
}

// Copies the same four values as GetProperties into a record of owned strings, with no task-memory
// allocation.
HRESULT ZarvoIscsiTarget::GetPropertiesRecord(IscsiTargetProperties& properties) {
    properties.m_id = m_id;
    properties.m_bChapEnabled = m_bChapEnabled;
    properties.m_strIscsiName = m_strNodeName;
    properties.m_strFriendlyName = m_strAlias;
    return S_OK;
}

// Returns 0 (S_OK) when the id, alias, node name and CHAP flag all match, and 1 (S_FALSE) when any
// differs. E_FAIL means the other object is not a target. Portals, groups and sessions are not
// compared.
HRESULT ZarvoIscsiTarget::IsEqual(SanHelper* other) {
    const auto* target = dynamic_cast<ZarvoIscsiTarget*>(other);
    if (!target) {
        trace_printf("Invalid IsEqual object in ZarvoIscsiTarget.");
        return E_FAIL;
    }
    const bool equal = IsEqualGUID(m_id, target->m_id) && m_strAlias == target->m_strAlias &&
                       m_strNodeName == target->m_strNodeName && m_bChapEnabled == target->m_bChapEnabled;
    return equal ? 0 : 1;
}

HRESULT ZarvoIscsiTarget::DoWork(int32_t type, int32_t value, const WorkRequest&, Async* async) {
    TraceScope scope("ZarvoIscsiTarget::DoWork");
    auto* completion = dynamic_cast<ZarvoAsync*>(async);
    // value is handed to the completion as the start of its automatic progress.
    if (completion) completion->StartAutoPercentage(static_cast<DWORD>(value));
    HRESULT hr = S_OK;
    switch (type) {
    case TARGET_CREATE_PORTALGROUP: {
        trace_printf("Worker thread processing ZarvoTarget::TARGET_CREATE_PORTALGROUP");
        GUID groupId{};
        // Only one group, named kVdsPortalGroupName, is made here. Asking again returns its id
        // with VDS_S_ISCSI_PORTAL_GROUP_EXISTS, a success code.
        const auto existing = m_portalGroupNames.find(kVdsPortalGroupName);
        if (existing != m_portalGroupNames.end()) {
            groupId = existing->second;
            hr = VDS_S_ISCSI_PORTAL_GROUP_EXISTS;
        } else {
            uint32_t tag = 0;  // the appliance chooses the tag
            hr = CreateNewFilerTPG(kVdsPortalGroupName, tag);
            // The tag that CreateNewFilerTPG fills in, whether from the reply or from a later
            // listing, becomes the local group's tag. The new group starts with no interfaces.
            if (SUCCEEDED(hr)) hr = CreateTargetPortalGroup(kVdsPortalGroupName, static_cast<int32_t>(tag), {}, groupId);
        }
        // The completion names the group either way; only a group made now arrives.
        if (SUCCEEDED(hr) && completion) completion->SetId(groupId);
        // The exact test for S_OK is what keeps VDS_S_ISCSI_PORTAL_GROUP_EXISTS out: that code
        // succeeds, but it is not S_OK.
        if (hr == S_OK && completion) {
            // When the SAN gives no notification set, the completion still finishes, only without
            // an arrival notice.
            if (NotificationSet* notifications = m_pContainer->m_pSan->NewNotificationSet()) {
                notifications->Add(notification_code::PortalGroupArrive, groupId);
                completion->SetNotifications(notifications);
            }
        }
        break;
    }
    case TARGET_DELETE_TARGET:
        trace_printf("Worker thread processing ZarvoTarget::TARGET_DELETE_TARGET");
        hr = VDS_E_NOT_SUPPORTED;
        break;
    case DELAY: trace_printf("ZarvoTarget::DoWork: DELAY"); break;
    default: break;
    }
    // The result is set before WakeUp, so a waiter woken by it reads the final hr.
    if (completion) {
        completion->SetResult(hr);
        completion->WakeUp();
    }
    // DoWork uses up one reference to async, whether or not it is a ZarvoAsync.
    if (async) async->Release();
    return hr;
}
