// The deletion of a LUN hidden in an offline volume of this provider's
// naming. Another host's provider names its volumes the same way and takes a
// volume offline in the middle of its own deletion, so only the record of
// this host's started deletions makes such a volume this host's to destroy;
// any other is never brought online (that would undo the other host's
// deletion under it) nor removed.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/started_deletes.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <optional>

#include "delete_fence.h"
#include "lun_failure.h"
#include "own_volume.h"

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

// A LUN at a deletion's fence name waits for its volume's destruction; the
// deletion moves it back when it is refused, and a reading when it was cut off.
constexpr char16_t kFenced[] =
    u"The LUN '%s' is being deleted by %s, whose deletion set it aside under this name before destroying its "
    u"volume, so it cannot be changed. Refresh to see whether the deletion ended or moved it back.";
constexpr char16_t kMovedToFence[] =
    u"The LUN '%s' is being deleted by %s, whose deletion set it aside as '%s' before destroying its volume. "
    u"Nothing was changed; refresh to see whether the deletion ended or moved it back.";

const char16_t* Deleter(LunAside aside) { return aside == LunAside::byThisHost ? u"this host" : u"another host"; }

// Only this host's record of its started deletions names its own fences.
LunAside AsideAt(const std::u16string& appliance, const std::u16string& path) {
    if (!delete_fence::IsFence(path)) return LunAside::none;
    bool own = false;
    started_deletes::Each(appliance, [&](StartedDelete&& entry) { own = own || entry.fence == path; });
    return own ? LunAside::byThisHost : LunAside::byAnotherHost;
}

constexpr char16_t kNoVolumeListed[] = u"The appliance's list of volumes holds no volume.";
constexpr char16_t kStaysOffline[] =
    u"The LUN '%s' is not deleted, and its volume '%s' stays offline as this host's deletion left it. Delete it "
    u"again (delete-lun) to finish that deletion.";

std::string N(const std::u16string& text) { return WStringToString(text); }

}  // namespace

LunAside ZarvoLun::Aside() const { return AsideAt(m_pFOContainer->m_filerName, m_properties.m_strIdentification); }

HRESULT ZarvoLun::RefuseFenced() const {
    const LunAside aside = Aside();
    if (aside == LunAside::none) return S_OK;
    lun_failure::SetReason(hostlib::wsprintf_typed(kFenced, m_properties.m_strIdentification, Deleter(aside)));
    return VDS_E_INVALID_OPERATION;
}

bool ZarvoLun::SayMovedToFence(const std::u16string& listed, const std::u16string& now) const {
    const LunAside aside = AsideAt(m_pFOContainer->m_filerName, now);
    if (aside == LunAside::none) return false;
    lun_failure::SetReason(hostlib::wsprintf_typed(kMovedToFence, listed, Deleter(aside), now));
    return true;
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
    std::optional<fapi_volume_info_t> found;
    SetErrorInfo(0, nullptr);
    HRESULT hr = own_volume::Read(m_pFOContainer->m_filerControl, volume, found, own_volume::Match::exact);
    if (FAILED(hr)) {
        lun_failure::FirstFailure failure;
        // A reply read whole that lists no volume says nothing of any.
        if (!failure.Take()) {
            lun_failure::SetReason(kNoVolumeListed);
            failure.Take();
        }
        failure.AddUndoFailure(hostlib::wsprintf_typed(kStaysOffline, m_properties.m_strIdentification, volume));
        failure.Restore();
        return stays(hr);
    }
    if (found && found->state != kVolumeOffline) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kBackOnline, volume));
        return stays(VDS_E_INVALID_OPERATION);
    }
    // Offline as this host's deletion left it: the deletion brings it online,
    // reads the LUN's maps and goes on; gone, it was finished already and only
    // the LUN's entry goes.
    m_volumeGone = !found;
    if (found) m_volumeRead = found;
    trace_printf("ZarvoLun::DeleteLeftover, finishing the deletion of volume %s", N(volume).c_str());
    hr = LunDelete();  // destroys this object when it succeeds
    if (SUCCEEDED(hr)) return hr;
    return stays(hr);
}
