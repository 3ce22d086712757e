// The deletion of a LUN hidden in an offline volume of this provider's
// naming. Another host's provider names its volumes the same way and takes a
// volume offline in the middle of its own deletion or creation, so the
// picture never proves such a volume this host's to destroy: the appliance is
// asked at the moment of acting. Only an offline volume's contents cannot be
// read, so it is brought online to look and taken offline again when what it
// holds is someone's.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <algorithm>

#include "lun_failure.h"

namespace {

constexpr int32_t kVolumeOffline = 2;  // volume_state_table

constexpr char16_t kVolumeGone[] = u"The volume '%s' is no longer on the appliance.";
constexpr char16_t kHeldOnline[] = u"The volume '%s' is not deleted: its LUN '%s' is online.";
constexpr char16_t kHeldMapped[] =
    u"The volume '%s' is not deleted: its LUN '%s' is mapped to the initiator group '%s'.";
constexpr char16_t kLeftOnline[] = u"The volume '%s' is left online on the appliance.";

std::string N(const std::u16string& text) { return WStringToString(text); }

}  // namespace

HRESULT ZarvoLun::ReadLeftoverHolder(const std::u16string& volume, std::u16string& holder) {
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    std::vector<fapi_lun_info_t> luns;
    bool none = false;
    HRESULT hr = filer.FilerListLuns(u"", luns, &none);
    if (FAILED(hr)) return none ? S_OK : hr;
    const std::u16string prefix = u"/vol/" + volume + u"/";
    for (const fapi_lun_info_t& lun : luns) {
        if (lun.path.compare(0, prefix.size(), prefix) != 0) continue;
        const bool self = lun.path == m_properties.m_strIdentification;
        if (self) m_properties.m_prop.ullSize = static_cast<ULONGLONG>(lun.size);
        std::vector<fapi_igroup_info_t> groups;
        bool unmapped = false;
        if (FAILED(hr = filer.FilerListLunMap(lun.path, groups, &unmapped)) && !unmapped) return hr;
        if (self) HoldGroups(groups);
        if (!groups.empty()) {
            holder = hostlib::wsprintf_typed(kHeldMapped, volume, lun.path, groups.front().name);
            return S_OK;
        }
        if (lun.online) {
            holder = hostlib::wsprintf_typed(kHeldOnline, volume, lun.path);
            return S_OK;
        }
    }
    return S_OK;
}

HRESULT ZarvoLun::DeleteLeftover(ZarvoAsync* async) {
    TraceScope scope("ZarvoLun::DeleteLeftover");
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string volume = m_volumeRecord.name;
    const ULONGLONG size = m_properties.m_prop.ullSize;
    const std::u16string mask = m_properties.m_strUnmaskingList;
    // A deletion that does not happen leaves the LUN settled, showing what
    // the appliance answered of it, announced when that changed.
    const auto stays = [&](HRESULT hr) {
        HoldGroups(m_igroupRecords);
        if (async) {
            ZarvoSan* san = m_pFOContainer->m_pSan;
            NotificationSet* modified = nullptr;
            if (san && (size != m_properties.m_prop.ullSize || mask != m_properties.m_strUnmaskingList)) {
                modified = san->NewNotificationSet();
                if (modified) modified->Add(GetModifyType(), GetId());
            }
            async->SetNotifications(modified);
        }
        trace_printf("ZarvoLun::DeleteLeftover(): returning %08lX", trace_code(hr));
        return hr;
    };

    std::vector<fapi_volume_info_t> volumes;
    HRESULT hr = filer.FilerListVolumes(volumes);
    if (FAILED(hr)) return stays(hr);
    const auto found = std::find_if(volumes.begin(), volumes.end(),
                                    [&](const fapi_volume_info_t& v) { return v.name == volume; });
    if (found == volumes.end()) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kVolumeGone, volume));
        return stays(VDS_E_OBJECT_DELETED);
    }
    // The volume goes back offline, as it was found; after an online whose
    // outcome is unknown only when the appliance shows it online (or cannot say).
    const auto putBack = [&](bool knownOnline) {
        lun_failure::FirstFailure failure;
        failure.Take();
        bool online = knownOnline;
        if (!knownOnline) {
            std::vector<fapi_volume_info_t> now;
            online = FAILED(filer.FilerListVolumes(now)) ||
                     std::any_of(now.begin(), now.end(), [&](const fapi_volume_info_t& v) {
                         return v.name == volume && v.state != kVolumeOffline;
                     });
        }
        if (online && FAILED(filer.FilerOfflineVolume(volume)))
            failure.AddUndoFailure(hostlib::wsprintf_typed(kLeftOnline, volume));
        failure.Restore();
    };
    const bool wasOffline = found->state == kVolumeOffline;
    if (wasOffline && FAILED(hr = filer.FilerOnlineVolume(volume))) {
        putBack(false);
        return stays(hr);
    }

    std::u16string holder;
    hr = ReadLeftoverHolder(volume, holder);
    if (SUCCEEDED(hr) && holder.empty()) {
        trace_printf("ZarvoLun::DeleteLeftover, volume %s holds nothing in use", N(volume).c_str());
        hr = LunDelete();  // destroys this object when it succeeds
        if (SUCCEEDED(hr)) return hr;
        if (wasOffline) putBack(false);
        return stays(hr);
    }
    if (SUCCEEDED(hr)) {
        trace_printf("ZarvoLun::DeleteLeftover, %s", N(holder).c_str());
        lun_failure::SetReason(holder);
        hr = VDS_E_INVALID_OPERATION;
    }
    // Someone's, or unknown: the volume goes back to the state it was found in.
    if (wasOffline) putBack(true);
    return stays(hr);
}
