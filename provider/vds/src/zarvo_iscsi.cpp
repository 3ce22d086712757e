/*
 * Implements the COM faces of iSCSI targets, portals and portal groups by forwarding each call to
 * the SAN model in m_pSan, keyed by the object's m_objectId. Most methods follow one order inside
 * RunComMethod: CheckSan, then probing of the caller's pointers with BadWrite, BadRead or
 * BadString, then the model call. Because of that order, a missing SAN is reported before a bad
 * pointer. Queries collect GUIDs from the model and wrap them in an IEnumVdsObject with MakeEnum,
 * and creations go through StartAsync with an output type and an object type. Several unsupported
 * operations still validate their arguments before returning NotSupported.
 */
#include <vds/zarvo_iscsi.h>

#include <cstring>

#include <model/async.h>
#include <platform/probe.h>
#include <vds/com_method.h>
#include <vds/vds_status.h>

namespace {
// Maps a null wide string to an empty one, so an optional initiator name reaches the model as text
// and never as a null pointer.
std::u16string TextOrEmpty(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }
}  // namespace

// ---- CZarvoIscsiTarget ---------------------------------------------------------------

STDMETHODIMP CZarvoIscsiTarget::GetProperties(VDS_ISCSI_TARGET_PROP* pTargetProp) {
    // kName labels both the RunComMethod trace and each argument-check message, so all of a
    // method's log lines share one prefix.
    static constexpr const char* kName = "CZarvoIscsiTarget::GetProperties";
    return RunComMethod(kName, [&]() -> HRESULT {
        // CheckSan comes first; with no SAN attached, its failure is returned before the pointer
        // is even probed.
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(pTargetProp, kName, "bad pTargetProp pointer")) return E_POINTER;
        // The model writes straight into the caller's struct, and unlike the portal-group variant,
        // nothing is zeroed first.
        return m_pSan->GetTargetProperties(m_objectId, *pTargetProp);
    });
}

STDMETHODIMP CZarvoIscsiTarget::GetSubSystem(IVdsSubSystem** ppSubSystem) {
    static constexpr const char* kName = "CZarvoIscsiTarget::GetSubSystem";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppSubSystem, kName, "bad ppSubSystem pointer")) return E_POINTER;
        // Unlike the other getters, this one does not ask m_pSan with the object id; the shared
        // GetOwningSubSystem helper supplies the subsystem.
        return GetOwningSubSystem(ppSubSystem);
    });
}

STDMETHODIMP CZarvoIscsiTarget::QueryPortalGroups(IEnumVdsObject** ppEnum) {
    static constexpr const char* kName = "CZarvoIscsiTarget::QueryPortalGroups";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppEnum, kName, "bogus ppEnum pointer")) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<GUID> ids;
        const HRESULT hr = m_pSan->QueryPortalGroups(m_objectId, ids);
        if (FAILED(hr)) return hr;
        trace_printf("%s, number of portal groups %d", kName, static_cast<int>(ids.size()));
        // The GUIDs are tagged VDS_OT_PORT_GROUP so each enumerated item resolves as a portal
        // group.
        return MakeEnum(VDS_OT_PORTAL_GROUP, ids, ppEnum);
    });
}

STDMETHODIMP CZarvoIscsiTarget::QueryAssociatedLuns(IEnumVdsObject** ppEnum) {
    static constexpr const char* kName = "CZarvoIscsiTarget::QueryAssociatedLuns";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppEnum, kName, "bogus ppEnum pointer")) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<GUID> ids;
        const HRESULT hr = m_pSan->QueryAssociatedLuns(m_objectId, ids);
        if (FAILED(hr)) return hr;
        return MakeEnum(VDS_OT_LUN, ids, ppEnum);
    });
}

STDMETHODIMP CZarvoIscsiTarget::CreatePortalGroup(IVdsAsync** ppAsync) {
    static constexpr const char* kName = "CZarvoIscsiTarget::CreatePortalGroup";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppAsync, kName, "bogus ppAsync pointer")) return E_POINTER;
        *ppAsync = nullptr;
        // StartAsync receives the output type, the object type the finished work yields, and a
        // lambda that asks the model to create the group and return its ZarvoAsync through the
        // given pointer. CVdsAsyncObject::Wait places a found object for this output type in
        // cpg.pPortalGroupUnk.
        return StartAsync(
            VDS_ASYNCOUT_CREATEPORTALGROUP, VDS_OT_PORTAL_GROUP,
            [&](ZarvoAsync** async) { return m_pSan->CreatePortalGroup(m_objectId, async); }, ppAsync);
    });
}

STDMETHODIMP CZarvoIscsiTarget::Delete(IVdsAsync** ppAsync) {
    static constexpr const char* kName = "CZarvoIscsiTarget::Delete";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppAsync, kName, "bogus ppAsync pointer")) return E_POINTER;
        // The pointer is validated before the refusal, so a bad ppAsync yields E_POINTER rather
        // than the not-supported code.
        return NotSupported(kName);
    });
}

STDMETHODIMP CZarvoIscsiTarget::SetFriendlyName(LPWSTR pwszFriendlyName) {
    static constexpr const char* kName = "CZarvoIscsiTarget::SetFriendlyName";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        // Here the name is required, unlike the optional initiator name of SetSharedSecret.
        if (BadString(pwszFriendlyName, kName, "bad pwszFriendlyName")) return E_POINTER;
        return m_pSan->SetTargetName(m_objectId, pwszFriendlyName);
    });
}

STDMETHODIMP CZarvoIscsiTarget::SetSharedSecret(VDS_ISCSI_SHARED_SECRET* pTargetSharedSecret,
                                                LPWSTR pwszInitiatorName) {
    static constexpr const char* kName = "CZarvoIscsiTarget::SetSharedSecret";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        // Both arguments are optional and each is probed only when non-null. A null secret is
        // forwarded as null, and a null initiator name becomes an empty string through
        // TextOrEmpty.
        if (pTargetSharedSecret && BadRead(pTargetSharedSecret, kName, "bogus pTargetSharedSecret")) return E_POINTER;
        if (pwszInitiatorName && BadString(pwszInitiatorName, kName, "bad pwszInitiatorName")) return E_POINTER;
        return m_pSan->SetTargetSharedSecret(m_objectId, pTargetSharedSecret, TextOrEmpty(pwszInitiatorName));
    });
}

STDMETHODIMP CZarvoIscsiTarget::RememberInitiatorSharedSecret(LPWSTR pwszInitiatorName,
                                                              VDS_ISCSI_SHARED_SECRET* pInitiatorSharedSecret) {
    static constexpr const char* kName = "CZarvoIscsiTarget::RememberInitiatorSharedSecret";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        // Both arguments are required here, and both are probed before the call is refused.
        if (BadString(pwszInitiatorName, kName, "bad pwszInitiatorName")) return E_POINTER;
        if (BadRead(pInitiatorSharedSecret, kName, "bogus pInitiatorSharedSecret")) return E_POINTER;
        return NotSupported(kName);
    });
}

STDMETHODIMP CZarvoIscsiTarget::GetConnectedInitiators(LPWSTR** pppwszInitiatorList, LONG* plNumberOfInitiators) {
    static constexpr const char* kName = "CZarvoIscsiTarget::GetConnectedInitiators";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(pppwszInitiatorList, kName, "bad pppwszInitiatorList")) return E_POINTER;
        if (BadWrite(plNumberOfInitiators, kName, "bad plNumberOfInitiators")) return E_POINTER;
        // The model fills both outputs directly, so the allocation and ownership of the returned
        // name list follow GetConnectedInitiators.
        return m_pSan->GetConnectedInitiators(m_objectId, pppwszInitiatorList, plNumberOfInitiators);
    });
}

// ---- CZarvoIscsiPortal ---------------------------------------------------------------

STDMETHODIMP CZarvoIscsiPortal::GetProperties(VDS_ISCSI_PORTAL_PROP* pPortalProp) {
    static constexpr const char* kName = "CZarvoIscsiPortal::GetProperties";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(pPortalProp, kName, "bad pPortalProp pointer")) return E_POINTER;
        // As with the target, the model fills the caller's portal struct directly, with no zeroing
        // first.
        return m_pSan->GetPortalProperties(m_objectId, *pPortalProp);
    });
}

STDMETHODIMP CZarvoIscsiPortal::GetSubSystem(IVdsSubSystem** ppSubSystem) {
    static constexpr const char* kName = "CZarvoIscsiPortal::GetSubSystem";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppSubSystem, kName, "bad ppSubSystem pointer")) return E_POINTER;
        return GetOwningSubSystem(ppSubSystem);
    });
}

STDMETHODIMP CZarvoIscsiPortal::QueryAssociatedPortalGroups(IEnumVdsObject** ppEnum) {
    static constexpr const char* kName = "CZarvoIscsiPortal::QueryAssociatedPortalGroups";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppEnum, kName, "bogus ppEnum pointer")) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<GUID> ids;
        const HRESULT hr = m_pSan->QueryAssociatedPortalGroups(m_objectId, ids);
        if (FAILED(hr)) return hr;
        return MakeEnum(VDS_OT_PORTAL_GROUP, ids, ppEnum);
    });
}

STDMETHODIMP CZarvoIscsiPortal::SetStatus(VDS_ISCSI_PORTAL_STATUS status) {
    // Status changes are refused through StatusNotSupported, which receives the requested status
    // along with the method name.
    return StatusNotSupported("CZarvoIscsiPortal::SetStatus", status);
}

STDMETHODIMP CZarvoIscsiPortal::SetIpsecTunnelAddress(VDS_IPADDRESS* pTunnelAddress,
                                                      VDS_IPADDRESS* pDestinationAddress) {
    static constexpr const char* kName = "CZarvoIscsiPortal::SetIpsecTunnelAddress";
    return RunComMethod(kName, [&]() -> HRESULT {
        // This method and SetIpsecSecurity probe their arguments without calling CheckSan, so they
        // answer even when no SAN is attached.
        if (BadRead(pTunnelAddress, kName, "bogus pTunnelAddress")) return E_POINTER;
        if (BadRead(pDestinationAddress, kName, "bogus pDestinationAddress")) return E_POINTER;
        return NotSupported(kName);
    });
}

STDMETHODIMP CZarvoIscsiPortal::GetIpsecSecurity(VDS_IPADDRESS* pInitiatorPortalAddress,
                                                 ULONGLONG* pullSecurityFlags) {
    static constexpr const char* kName = "CZarvoIscsiPortal::GetIpsecSecurity";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadRead(pInitiatorPortalAddress, kName, "bogus pInitiatorPortalAddress")) return E_POINTER;
        if (BadWrite(pullSecurityFlags, kName, "bad pullSecurityFlags pointer")) return E_POINTER;
        return NotSupported(kName);
    });
}

STDMETHODIMP CZarvoIscsiPortal::SetIpsecSecurity(VDS_IPADDRESS* pInitiatorPortalAddress, ULONGLONG ullSecurityFlags,
                                                 VDS_ISCSI_IPSEC_KEY* pIpsecKey) {
    static constexpr const char* kName = "CZarvoIscsiPortal::SetIpsecSecurity";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (BadRead(pInitiatorPortalAddress, kName, "bogus pInitiatorPortalAddress")) return E_POINTER;
        // Any bit outside VDS_IPSEC_FLAGS_VALID_MASK is rejected with E_INVALIDARG before the call
        // is refused, so unknown flags stay distinguishable from the unsupported operation.
        if (ullSecurityFlags & ~VDS_IPSEC_FLAGS_VALID_MASK) {
            TraceBadArgument(kName, "unknown flag(s)");
            return E_INVALIDARG;
        }
        // The key is optional and is probed only when given.
        if (pIpsecKey && BadRead(pIpsecKey, kName, "bogus pIpsecKey")) return E_POINTER;
        return NotSupported(kName);
    });
}

// ---- CZarvoIscsiPortalGroup ----------------------------------------------------------

STDMETHODIMP CZarvoIscsiPortalGroup::GetProperties(VDS_ISCSI_PORTALGROUP_PROP* pPortalGroupProp) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::GetProperties";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(pPortalGroupProp, kName, "bad pPortalGroupProp pointer")) return E_POINTER;
        // The struct is zeroed first, so any field the model leaves unset reads as zero rather
        // than as leftover caller memory.
        std::memset(pPortalGroupProp, 0, sizeof(*pPortalGroupProp));
        return m_pSan->GetPortalGroupProperties(m_objectId, *pPortalGroupProp);
    });
}

STDMETHODIMP CZarvoIscsiPortalGroup::IsTheAppliances(BOOL* pbAppliance) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::IsTheAppliances";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(pbAppliance, kName, "bad pbAppliance pointer")) return E_POINTER;
        // The flag is written even when the model call fails, holding false in that case, and the
        // model's HRESULT is returned unchanged.
        bool appliances = false;
        const HRESULT hr = m_pSan->IsPortalGroupTheAppliances(m_objectId, appliances);
        *pbAppliance = appliances ? TRUE : FALSE;
        return hr;
    });
}

STDMETHODIMP CZarvoIscsiPortalGroup::GetTarget(IVdsIscsiTarget** ppTarget) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::GetTarget";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppTarget, kName, "bad ppTarget pointer")) return E_POINTER;
        *ppTarget = nullptr;
        GUID targetId{};
        // The target is found in two steps: the model maps this portal group's id to its target
        // GUID, then GetRelatedObject turns that GUID into an IVdsIscsiTarget. IID_PPV_ARGS
        // supplies the interface id together with ppTarget.
        const HRESULT hr = m_pSan->GetTargetFromPortalGroup(m_objectId, targetId);
        if (FAILED(hr)) return hr;
        return GetRelatedObject(targetId, VDS_OT_TARGET, IID_PPV_ARGS(ppTarget));
    });
}

STDMETHODIMP CZarvoIscsiPortalGroup::QueryAssociatedPortals(IEnumVdsObject** ppEnum) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::QueryAssociatedPortals";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppEnum, kName, "bogus ppEnum pointer")) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<GUID> ids;
        const HRESULT hr = m_pSan->QueryAssociatedPortals(m_objectId, ids);
        if (FAILED(hr)) return hr;
        // The GUIDs are tagged VDS_OT_PORTAL so each item resolves as a portal.
        return MakeEnum(VDS_OT_PORTAL, ids, ppEnum);
    });
}

STDMETHODIMP CZarvoIscsiPortalGroup::AddPortal(VDS_OBJECT_ID portalId, IVdsAsync** ppAsync) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::AddPortal";
    return RunComMethod(kName, [&]() -> HRESULT {
        if (HRESULT hr = CheckSan(); FAILED(hr)) return hr;
        if (BadWrite(ppAsync, kName, "bogus ppAsync pointer")) return E_POINTER;
        *ppAsync = nullptr;
        // The caller's portal id and this group's id go to the model in that order.
        // CVdsAsyncObject::Wait hands back no object for VDS_ASYNCOUT_ADDPORTAL and releases any
        // portal it finds.
        return StartAsync(
            VDS_ASYNCOUT_ADDPORTAL, VDS_OT_PORTAL,
            [&](ZarvoAsync** async) { return m_pSan->AddPortal(portalId, m_objectId, async); }, ppAsync);
    });
}

STDMETHODIMP CZarvoIscsiPortalGroup::RemovePortal(VDS_OBJECT_ID, IVdsAsync**) {
    static constexpr const char* kName = "CZarvoIscsiPortalGroup::RemovePortal";
    // No argument is checked here; every call returns the not-supported result.
    return RunComMethod(kName, [&]() -> HRESULT { return NotSupported(kName); });
}

STDMETHODIMP CZarvoIscsiPortalGroup::Delete(IVdsAsync** ppAsync) {
    // The ppAsync pointer is probed by the shared helper before the call is refused.
    return NotSupportedAfterWriteCheck("CZarvoIscsiPortalGroup::Delete", ppAsync, "bogus ppAsync pointer");
}
