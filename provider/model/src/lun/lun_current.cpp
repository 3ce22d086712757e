// The LUN as the appliance holds it when a change runs. Other hosts change the
// same appliance: a change is written only to the LUN this service read at
// that path (its serial number tells), and starts from what the appliance
// holds now, never from the last reading.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_target.h>
#include <model/listed_lun.h>
#include <model/plex.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <platform/text.h>

#include "delete_fence.h"
#include "lun_failure.h"

namespace {

constexpr char16_t kChanged[] =
    u"The LUN '%s' has changed on the appliance: the LUN at its path now is another one (serial number %s). "
    u"Nothing was changed; the LUN is listed as the appliance holds it now.";

// A change refused because the LUN is not where its caller saw it.
constexpr char16_t kRenamed[] =
    u"The LUN '%s' was renamed to '%s' on the appliance. Nothing was changed; list the LUNs again and run the "
    u"command on it under its new name.";
constexpr char16_t kReplaced[] =
    u"The LUN '%s' has changed on the appliance: the LUN listed under this id now is not the one the command was "
    u"given. Nothing was changed; list the LUNs again.";

std::string N(const std::u16string& text) { return WStringToString(text); }

}  // namespace

HRESULT ZarvoLun::ReadCurrent(Current& now, bool maps) {
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string path = m_properties.m_strIdentification;
    if (path.empty()) {
        // Not on the appliance yet: nothing there to differ from.
        now.record = m_lunRecord;
        now.groups = m_igroupRecords;
        return S_OK;
    }
    HRESULT hr = E_FAIL;
    const delete_fence::Seen seen = delete_fence::Look(filer, path, &hr, &now.record);
    if (seen == delete_fence::Seen::gone) return FindMissing(now, hr);
    if (seen == delete_fence::Seen::unknown) return hr;
    if (now.record.serial_number.empty() &&
        FAILED(hr = filer.FilerGetLunSerialNumber(path, now.record.serial_number)))
        return hr;
    if (maps) {
        bool unmapped = false;
        hr = filer.FilerListLunMap(path, now.groups, &unmapped);
        // An answer without maps is an unmapped LUN; a failed one tells nothing.
        if (FAILED(hr) && !unmapped) return hr;
        if (FAILED(hr)) now.groups.clear();
    }
    LunReading atPath;
    atPath.Add({path, now.record.serial_number, {}});
    // A LUN whose serial number this service never read cannot be told from another.
    if (atPath.Judge(Sighting(), nullptr).fate == LunFate::same) return S_OK;

    trace_printf("ZarvoLun::ReadCurrent, lun %s was serial number %s, is %s", N(path).c_str(),
                 m_serialNumber.c_str(), now.record.serial_number.c_str());
    now.changed = true;
    // This LUN's id never names the other LUN: the subsystem is read again
    // after the work, and the other LUN arrives with an id of its own.
    if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    lun_failure::SetReason(
        hostlib::wsprintf_typed(kChanged, path, platform::utf8_to_wide_lossy(now.record.serial_number)));
    return VDS_E_OBJECT_DELETED;
}

HRESULT ZarvoLun::FindMissing(Current& now, HRESULT missing) {
    now.gone = true;
    // A LUN hidden by its offline volume, or one never told apart, is not looked for.
    if (m_hidden || m_volumeLeftOffline || m_serialNumber.empty()) return missing;
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string path = m_properties.m_strIdentification;
    lun_failure::FirstFailure failure;
    failure.Take();
    std::vector<fapi_lun_info_t> luns;
    if (FAILED(filer.FilerListLuns(u"", luns))) {
        failure.Restore();
        return missing;
    }
    // The paths the live reading holds: a rename lands on none of them.
    LunReading before, listed;
    for (const auto& [id, lun] : m_pFOContainer->m_lunMap)
        if (lun && !lun->CreationQueued()) before.Add(lun->Sighting());
    const std::u16string volume = VolumeOfPath(path);
    for (fapi_lun_info_t& lun : luns) {
        // An appliance that lists no serial numbers is asked for those of its new paths in the volume.
        if (lun.serial_number.empty() && VolumeOfPath(lun.path) == volume && !before.At(lun.path) &&
            FAILED(filer.FilerGetLunSerialNumber(lun.path, lun.serial_number)))
            lun.serial_number.clear();
        listed.Add({lun.path, lun.serial_number, {}});
    }
    const LunVerdict verdict = listed.Judge(Sighting(), &before);
    if (verdict.fate != LunFate::moved) {
        failure.Restore();
        return missing;
    }
    trace_printf("ZarvoLun::ReadCurrent, lun %s renamed to %s", N(path).c_str(), N(verdict.now->path).c_str());
    now.gone = false;
    now.moved = true;
    // Read again after the work, the LUN is listed at its new path under its id.
    if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    // Moved under a deletion's fence name, it is not the rename of an administrator.
    if (!SayMovedToFence(path, verdict.now->path))
        lun_failure::SetReason(hostlib::wsprintf_typed(kRenamed, path, verdict.now->path));
    return VDS_E_OBJECT_DELETED;
}

HRESULT ZarvoLun::RefuseUnseen(const LunVerdict& verdict, const LunSighting& seen, Async* async) {
    trace_printf("ZarvoLun::DoWork, lun %s is not the one the work was queued for", N(seen.path).c_str());
    SetUnseenReason(verdict, seen);
    // No longer busy with the change, which did not run.
    m_changeQueued = false;
    m_properties.m_prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(1);
    HoldGroups(m_igroupRecords);
    const HRESULT hr = VDS_E_OBJECT_DELETED;
    if (auto* zarvoAsync = dynamic_cast<ZarvoAsync*>(async)) {
        zarvoAsync->SetNotifications(nullptr);
        zarvoAsync->SetResult(hr);
        zarvoAsync->WakeUp();
    }
    if (async) async->Release();
    return hr;
}

void ZarvoLun::SetUnseenReason(const LunVerdict& verdict, const LunSighting& seen) const {
    if (verdict.fate == LunFate::moved && SayMovedToFence(seen.path, m_properties.m_strIdentification)) return;
    if (verdict.fate == LunFate::moved)
        lun_failure::SetReason(hostlib::wsprintf_typed(kRenamed, seen.path, m_properties.m_strIdentification));
    else
        lun_failure::SetReason(hostlib::wsprintf_typed(kReplaced, seen.path));
}

HRESULT ZarvoLun::RefuseUnlisted() const {
    const std::optional<LunSighting>& listed = ListedLun::Armed();
    if (!listed || listed->path.empty()) return S_OK;
    LunReading live;
    live.Add(Sighting());
    const LunVerdict verdict = live.Judge(*listed, nullptr);
    if (verdict.fate == LunFate::same) return S_OK;
    trace_printf("ZarvoLun: lun %s is not the one its caller listed at %s", N(m_properties.m_strIdentification).c_str(),
                 N(listed->path).c_str());
    SetUnseenReason(verdict, *listed);
    return VDS_E_OBJECT_DELETED;
}

void ZarvoLun::TakeSize(ULONGLONG size) {
    if (size == m_properties.m_prop.ullSize) return;
    m_properties.m_prop.ullSize = size;
    // The drives' extents follow; one that no longer fits leaves the LUN's size as the appliance's.
    for (const auto& [plexId, plex] : m_plexMap) plex->Resize(size, nullptr);
}

void ZarvoLun::AnnounceModified(ZarvoAsync* async) {
    ZarvoSan* san = m_pFOContainer->m_pSan;
    if (!san) return;
    if (!async) {
        san->SendSyncNotification(GetModifyType(), GetId());
        return;
    }
    NotificationSet* set = san->NewNotificationSet();
    if (set) set->Add(GetModifyType(), GetId());
    async->SetNotifications(set);
}
