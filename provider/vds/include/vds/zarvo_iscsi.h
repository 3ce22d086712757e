/*
 * Declares the iSCSI objects of a subsystem as the disk-management service sees them: a target,
 * its portal groups and its portals, each a VdsObject over the published interface it answers for.
 * The portal group alone also answers for IZarvoPortalGroupMaker, an interface of this provider's
 * own, so a caller can tell a group the appliance made from any other before it tries to add a
 * portal.
 */
#pragma once
// A subsystem's iSCSI target, its portal groups and its portals.
#include <vds/wrapper_base.h>

class CZarvoIscsiTarget final : public VdsObject<IVdsIscsiTarget> {
public:
    CZarvoIscsiTarget() : VdsObject("CZarvoIscsiTarget::InternalRelease") {}

    STDMETHODIMP GetProperties(VDS_ISCSI_TARGET_PROP* pTargetProp) override;
    STDMETHODIMP GetSubSystem(IVdsSubSystem** ppSubSystem) override;
    STDMETHODIMP QueryPortalGroups(IEnumVdsObject** ppEnum) override;
    STDMETHODIMP QueryAssociatedLuns(IEnumVdsObject** ppEnum) override;
    // Creating a group and deleting the target run as work that the caller follows through the
    // returned async, not within the call.
    STDMETHODIMP CreatePortalGroup(IVdsAsync** ppAsync) override;
    STDMETHODIMP Delete(IVdsAsync** ppAsync) override;
    STDMETHODIMP SetFriendlyName(LPWSTR pwszFriendlyName) override;
    STDMETHODIMP SetSharedSecret(VDS_ISCSI_SHARED_SECRET* pTargetSharedSecret, LPWSTR pwszInitiatorName) override;
    STDMETHODIMP RememberInitiatorSharedSecret(LPWSTR pwszInitiatorName,
                                               VDS_ISCSI_SHARED_SECRET* pInitiatorSharedSecret) override;
    STDMETHODIMP GetConnectedInitiators(LPWSTR** pppwszInitiatorList, LONG* plNumberOfInitiators) override;
};

class CZarvoIscsiPortal final : public VdsObject<IVdsIscsiPortal> {
public:
    CZarvoIscsiPortal() : VdsObject("CZarvoIscsiPortal::InternalRelease") {}

    STDMETHODIMP GetProperties(VDS_ISCSI_PORTAL_PROP* pPortalProp) override;
    STDMETHODIMP GetSubSystem(IVdsSubSystem** ppSubSystem) override;
    STDMETHODIMP QueryAssociatedPortalGroups(IEnumVdsObject** ppEnum) override;
    STDMETHODIMP SetStatus(VDS_ISCSI_PORTAL_STATUS status) override;
    STDMETHODIMP SetIpsecTunnelAddress(VDS_IPADDRESS* pTunnelAddress, VDS_IPADDRESS* pDestinationAddress) override;
    STDMETHODIMP GetIpsecSecurity(VDS_IPADDRESS* pInitiatorPortalAddress, ULONGLONG* pullSecurityFlags) override;
    STDMETHODIMP SetIpsecSecurity(VDS_IPADDRESS* pInitiatorPortalAddress, ULONGLONG ullSecurityFlags,
                                  VDS_ISCSI_IPSEC_KEY* pIpsecKey) override;
};

// Who made a portal group: the published properties say only its id and tag,
// and a group the appliance made itself takes no portal.
struct IZarvoPortalGroupMaker : IUnknown {
    // *pbAppliance: TRUE when the appliance made the group (an interface's default group).
    virtual HRESULT STDMETHODCALLTYPE IsTheAppliances(BOOL* pbAppliance) = 0;
};
// The id a caller queries a group with to reach IsTheAppliances; PLATFORM_INTERFACE_ID binds it to
// the struct, so the two must change together.
DEFINE_GUID(IID_IZarvoPortalGroupMaker, 0x3e9a7c15, 0x62b4, 0x4d0f, 0xa8, 0x51, 0x0c, 0x7e, 0x24, 0x9b, 0xd3, 0x66);
PLATFORM_INTERFACE_ID(IZarvoPortalGroupMaker, IID_IZarvoPortalGroupMaker);

// IZarvoPortalGroupMaker is listed among the VdsObject's interfaces, so a query for it on a group
// succeeds; the target and portal classes do not list it.
class CZarvoIscsiPortalGroup final : public VdsObject<IVdsIscsiPortalGroup, IZarvoPortalGroupMaker> {
public:
    CZarvoIscsiPortalGroup() : VdsObject("CZarvoIscsiPortalGroup::InternalRelease") {}

    STDMETHODIMP IsTheAppliances(BOOL* pbAppliance) override;

    STDMETHODIMP GetProperties(VDS_ISCSI_PORTALGROUP_PROP* pPortalGroupProp) override;
    STDMETHODIMP GetTarget(IVdsIscsiTarget** ppTarget) override;
    STDMETHODIMP QueryAssociatedPortals(IEnumVdsObject** ppEnum) override;
    // AddPortal and RemovePortal name the portal by its object id and give back the work as an
    // async for the caller to wait on.
    STDMETHODIMP AddPortal(VDS_OBJECT_ID portalId, IVdsAsync** ppAsync) override;
    STDMETHODIMP RemovePortal(VDS_OBJECT_ID portalId, IVdsAsync** ppAsync) override;
    STDMETHODIMP Delete(IVdsAsync** ppAsync) override;
};
