// The deletion of a LUN hidden in an offline volume of this provider's
// naming. Another host's provider names its volumes the same way and takes a
// volume offline in the middle of its own deletion, so only the record of
// this host's started deletions makes such a volume this host's to destroy;
// any other is never brought online (that would undo the other host's
// deletion under it) nor removed.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <algorithm>

#include "delete_fence.h"
#include "lun_failure.h"

namespace {

constexpr int32_t kVolumeOffline = 2;  // volume_state_table

constexpr char16_t kNotThisHosts[] =
    u"The volume '%s' is offline, and not by a deletion of this host: it may be another host's deletion in "
    u"progress, so nothing was changed. To remove it, on the appliance bring it online (volume-online), make sure "
    u"no host uses its LUNs, then take it offline and destroy it (volume-offline, volume-destroy).";
constexpr char16_t kBackOnline[] =
    u"The volume '%s' is online again on the appliance: refresh, then delete its LUN as listed.";

constexpr char16_t kFinishDeletion[] =
    u"The LUN '%s' is not changed: a deletion of this host took its volume '%s' offline and did not finish. "
    u"Delete it again (delete-lun) to finish that deletion.";

constexpr char16_t kFenced[] =
    u"The LUN '%s' is being deleted: a host's deletion set it aside under this name before destroying its volume, "
    u"so it cannot be masked or renamed. Refresh to see whether the deletion ended or moved it back.";

std::string N(const std::u16string& text) { return WStringToString(text); }

}  // namespace

HRESULT ZarvoLun::RefuseFenced() const {
    if (!delete_fence::IsFence(m_properties.m_strIdentification)) return S_OK;
    lun_failure::SetReason(hostlib::wsprintf_typed(kFenced, m_properties.m_strIdentification));
    return VDS_E_INVALID_OPERATION;
}

HRESULT ZarvoLun::RefuseHidden() const {
    if (!m_hidden) return S_OK;
    const std::u16string& volume = m_volumeRecord.name;
    lun_failure::SetReason(m_leftByThisHost
                               ? hostlib::wsprintf_typed(kFinishDeletion, m_properties.m_strIdentification, volume)
                               : hostlib::wsprintf_typed(kNotThisHosts, volume));
    return VDS_E_INVALID_OPERATION;
}

HRESULT ZarvoLun::DeleteLeftover(ZarvoAsync* async) {
    TraceScope scope("ZarvoLun::DeleteLeftover");
    const std::u16string volume = m_volumeRecord.name;
    // A deletion that does not happen leaves the LUN as it was: nothing to announce.
    const auto stays = [&](HRESULT hr) {
        if (async) async->SetNotifications(nullptr);
        HoldGroups(m_igroupRecords);  // no longer busy with the deletion
        trace_printf("ZarvoLun::DeleteLeftover(): returning %08lX", trace_code(hr));
        return hr;
    };
    if (!m_leftByThisHost) {
        trace_printf("ZarvoLun::DeleteLeftover, volume %s is not this host's", N(volume).c_str());
        return stays(RefuseHidden());
    }
    std::vector<fapi_volume_info_t> volumes;
    HRESULT hr = m_pFOContainer->m_filerControl.FilerListVolumes(volumes);
    if (FAILED(hr)) return stays(hr);
    const auto found = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const fapi_volume_info_t& v) { return v.name == volume; });
    if (found != volumes.end() && found->state != kVolumeOffline) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kBackOnline, volume));
        return stays(VDS_E_INVALID_OPERATION);
    }
    // Offline as this host's deletion left it: the deletion brings it online,
    // reads the LUN's maps and goes on; gone, it was finished already and only
    // the LUN's entry goes.
    m_volumeGone = found == volumes.end();
    if (!m_volumeGone) m_volumeRead = *found;
    trace_printf("ZarvoLun::DeleteLeftover, finishing the deletion of volume %s", N(volume).c_str());
    hr = LunDelete();  // destroys this object when it succeeds
    if (SUCCEEDED(hr)) return hr;
    return stays(hr);
}
