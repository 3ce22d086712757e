/*
 * iSCSI LUN behaviour. An unmasking list that TakesMask accepts goes to lun_masking::ApplyMask
 * with its names as given, and the groups ApplyMask leaves are handed to HoldGroups. Deleting the
 * LUN also removes its association with its target, but only after the base deletion succeeded.
 */
#include <model/lun_iscsi.h>

#include <model/filer_object_container.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>

#include "lun_masking.h"

namespace {
std::string N(const std::u16string& text) { return WStringToString(text); }
}  // namespace

ZarvoLunIscsi::ZarvoLunIscsi(FilerObjectContainer* container, const GUID& targetId, const GUID& id, LONG type,
                             ULONGLONG size)
    : ZarvoLun(container, id, type, size), m_targetId(targetId) {}

HRESULT ZarvoLunIscsi::SetDefaults(const fapi_lun_info_t* record) {
    const HRESULT hr = ZarvoLun::SetDefaults(record);
    trace_printf("VDS_LUN_PROP is complete, ISCSI initialization is completed for LUN");
    return hr;
}

HRESULT ZarvoLunIscsi::LunDelete() {
    // The base operation destroys this object: keep what the dissociation needs.
    const GUID id = GetId();
    FilerObjectContainer* container = m_pFOContainer;
    const GUID targetId = m_targetId;
    const HRESULT hr = ZarvoLun::LunDelete();
    // When the deletion fails, the association with the target stays as it was.
    if (SUCCEEDED(hr)) container->DissociateLunToTarget(id, targetId);
    return hr;
}

HRESULT ZarvoLunIscsi::LunAttach(const std::u16string& requested) {
    TraceScope scope("ZarvoLunIscsi::LunAttach");
    trace_printf("ZarvoLunIscsi::LunAttach, pwszUnmaskingList  = %s", N(requested.substr(0, 255)).c_str());
    // The list is refused before anything is changed, and the LUN keeps the groups it has now.
    if (!TakesMask(requested)) {
        trace_printf("ZarvoLunIscsi::LunAttach(): %s", "* not supported yet");
        trace_printf("ZarvoLunIscsi::LunAttach(): returning %08lX", trace_code(VDS_E_NOT_SUPPORTED));
        HoldGroups(m_igroupRecords);
        return VDS_E_NOT_SUPPORTED;
    }
    // Unlike the Fibre Channel form, the names are not converted; they reach ApplyMask exactly as
    // the caller wrote them.
    const std::vector<std::u16string> initiators = SplitUnmaskingList(requested);
    for (const auto& initiator : initiators)
        trace_printf("ZarvoLunIscsi::LunAttach, initiatorName = %s", N(initiator).c_str());
    // ApplyMask works on a copy of the records, and HoldGroups gets whatever it leaves, whether it
    // succeeded or failed.
    std::vector<fapi_igroup_info_t> held = m_igroupRecords;
    const HRESULT hr =
        lun_masking::ApplyMask(*this, *m_pFOContainer, initiators, 1, false, "ZarvoLunIscsi", held);
    HoldGroups(std::move(held));
    trace_printf("ZarvoLunIscsi::LunAttach(): returning %08lX", trace_code(hr));
    return hr;
}

// Detaching is left to DetachRequested, here with false where the Fibre Channel LUN passes true.
HRESULT ZarvoLunIscsi::LunDetach(const std::u16string& mask) { return DetachRequested(mask, false); }
