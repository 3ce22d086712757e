/*
 * Models one volume on the appliance and keeps its registration tied to its lifetime: the
 * constructor enters it under its GUID with its LUN and with the container, and the destructor
 * takes it out of the container. IsListed and HoldsNoLun fetch a fresh listing through the
 * container's m_filerControl on each call, and Create and Delete hand their request to that same
 * control. These four use m_pSan without a null check, so they need an object built with a
 * container.
 */
#include <model/volume.h>

#include <model/filer_object_container.h>
#include <model/lun.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>

#include <algorithm>

namespace {
constexpr const WCHAR* kDefaultVolumeSize = u"14716g";
}

ZarvoVolume::ZarvoVolume(FilerObjectContainer* container, ZarvoLun* lun, const GUID& id, const WCHAR* name)
    : m_pSan(container), m_pLun(lun), m_id(id), m_name(name ? name : u"ZarvoVolume") {
    TraceScope scope("ZarvoVolume::ZarvoVolume");
    if (m_pLun) m_pLun->AddVolObject(m_id, this);
    if (m_pSan) m_pSan->AddVolObject(m_id, this);
    if (trace_enabled()) trace_printf("ZarvoVolume::ZarvoVolume, GUID=%s", GuidToString(m_id).c_str());
}

// Removal catches every exception so none leaves the destructor; an object built without a
// container has nothing to remove.
ZarvoVolume::~ZarvoVolume() {
    if (!m_pSan) {
        trace_printf("ZarvoVolume::~ZarvoVolume, m_pSan is NULL! ");
        return;
    }
    try {
        m_pSan->RemoveVolObject(m_id);
    } catch (...) {
        trace_printf("ZarvoVolume::~ZarvoVolume(): %s", "caught exception");
    }
}

bool ZarvoVolume::IsListed() {
    std::vector<fapi_volume_info_t> volumes;
    // A failed listing counts as not listed; a name must match exactly.
    if (FAILED(m_pSan->m_filerControl.FilerListVolumes(volumes))) return false;
    return std::any_of(volumes.begin(), volumes.end(), [&](const fapi_volume_info_t& v) { return v.name == m_name; });
}

bool ZarvoVolume::HoldsNoLun() {
    std::vector<fapi_lun_info_t> luns;
    bool none = false;
    // A failed listing answers with whatever the call left in the flag, so only a failure it marks
    // as none reads as holding no LUN.
    if (FAILED(m_pSan->m_filerControl.FilerListLuns(u"", luns, &none))) return none;
    // The closing slash keeps volume v from matching a LUN under /vol/v2/.
    const std::u16string prefix = u"/vol/" + m_name + u"/";
    for (const auto& lun : luns)
        if (lun.path.compare(0, prefix.size(), prefix) == 0) return false;
    return true;
}

HRESULT ZarvoVolume::Create(const std::u16string& aggregate, ULONGLONG size) {
    TraceScope scope("ZarvoVolume::Create");
    // Only the default size is ever asked for; any other is given in bytes.
    const std::u16string sizeText = size == 0 ? kDefaultVolumeSize : StringToWString(std::to_string(size));
    trace_printf("ZarvoVolume::Create, request volume create size = %s", WStringToString(sizeText).c_str());
    // An empty volume of this name may be another host's creation half-way:
    // a failure is the answer, and the caller picks another name.
    return m_pSan->m_filerControl.FilerCreateVolume(m_name, aggregate, sizeText);
}

// The volume deleted is the one the argument names, which need not be this object's m_name.
HRESULT ZarvoVolume::Delete(const std::u16string& name, bool* leftOffline, std::optional<bool> online) {
    TraceScope scope("ZarvoVolume::Delete");
    return m_pSan->m_filerControl.FilerDeleteVolume(name, FALSE, leftOffline, online);
}
