// The LUN as the appliance holds it when a change runs. Other hosts change the
// same appliance: a change is written only to the LUN this service read at
// that path (its serial number tells), and starts from what the appliance
// holds now, never from the last reading.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_target.h>
#include <model/plex.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <platform/text.h>

#include "lun_failure.h"

namespace {

constexpr char16_t kChanged[] =
    u"The LUN '%s' has changed on the appliance: the LUN at its path now is another one (serial number %s). "
    u"Nothing was changed; the LUN is listed as the appliance holds it now.";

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
    std::vector<fapi_lun_info_t> luns;
    const WriteWatch watch;
    HRESULT hr = filer.FilerListLuns(path, luns, &now.gone);
    // The appliance answers a path it holds no LUN at either way.
    if (watch.Gone(hr)) now.gone = true;
    if (FAILED(hr)) return hr;
    now.record = luns.front();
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
    // A LUN whose serial number this service never read cannot be told from another.
    if (m_serialNumber.empty() || now.record.serial_number == m_serialNumber) return S_OK;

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
