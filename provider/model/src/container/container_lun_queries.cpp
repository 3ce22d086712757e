// The container's questions to the LUN-side objects: the LUN and plex
// properties the service reads, the aggregate extension, and their dumps.
#include <model/filer_object_container.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <model/aggregate.h>
#include <model/igroup.h>
#include <model/lun.h>
#include <model/plex.h>
#include <model/qtree.h>
#include <model/volume.h>

#include <platform/text.h>

namespace {

// Used only to turn names into UTF-8 for trace lines, so any loss in the conversion shows up only
// in the trace.
std::string Narrow(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }

// Looks the LUN up, then asks it.
template <typename Ask>
HRESULT WithLun(FilerObjectContainer& container, const GUID& lunId, Ask&& ask) {
    // The lookup runs first and `ask` runs only when it succeeds. A failed lookup's code, such as
    // an unknown id, reaches the caller unchanged, and otherwise the LUN's own HRESULT becomes the
    // result.
    ZarvoLun* lun = nullptr;
    const HRESULT hr = container.GetLun(lunId, lun);
    return FAILED(hr) ? hr : ask(*lun);
}

}  // namespace

HRESULT FilerObjectContainer::GetLunProperties(const GUID& lunId, LunProperties& properties) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) { return lun.GetProperties(properties); });
}

HRESULT FilerObjectContainer::GetLunIdentification(const GUID& lunId, VDS_LUN_INFORMATION& information) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) { return lun.GetIdentification(information); });
}

HRESULT FilerObjectContainer::GetLunSighting(const GUID& lunId, LunSighting& seen) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) {
        // The whole sighting is copied first and its `aside` field is then overwritten. Setting
        // `aside` before this copy would lose it. Once the LUN is found the result is always S_OK.
        seen = lun.Sighting();
        seen.aside = lun.Aside();
        return S_OK;
    });
}

HRESULT FilerObjectContainer::GetLunLoadBalancePolicy(const GUID& lunId, VDS_LOADBALANCE_POLICY_ENUM& policy) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) { return lun.GetLoadBalancePolicy(policy); });
}

HRESULT FilerObjectContainer::SetLunLoadBalancePolicy(const GUID& lunId, VDS_LOADBALANCE_POLICY_ENUM policy) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) { return lun.SetLoadBalancePolicy(policy); });
}

HRESULT FilerObjectContainer::GetDiskSignature(const GUID& lunId, GUID& signature) {
    return WithLun(*this, lunId, [&](ZarvoLun& lun) { return lun.GetDiskSignature(signature); });
}

HRESULT FilerObjectContainer::GetPlexProperties(const GUID& plexId, VDS_LUN_PLEX_PROP& properties) {
    ZarvoPlex* plex = nullptr;
    const HRESULT hr = GetPlex(plexId, plex);
    if (FAILED(hr)) return hr;
    // The plex fills the properties and the result is S_OK whenever the lookup found the plex.
    plex->GetProperties(properties);
    return S_OK;
}

HRESULT FilerObjectContainer::ExtendAggregate(const GUID& aggregateId, ULONGLONG bytes, const GUID* driveIds,
                                              LONG driveCount) {
    // The map is searched directly rather than through a lookup helper, so an unknown aggregate id
    // gives VDS_E_OBJECT_NOT_FOUND with nothing traced. The aggregate's Extend decides every other
    // outcome.
    const auto found = m_aggregateMap.find(aggregateId);
    if (found == m_aggregateMap.end()) return VDS_E_OBJECT_NOT_FOUND;
    return found->second->Extend(bytes, driveIds, driveCount);
}

HRESULT FilerObjectContainer::DumpLunMap() {
    // The walk stops at the first LUN whose properties cannot be read and returns that code. LUNs
    // after it in the map are not traced.
    for (const auto& [id, lun] : m_lunMap) {
        LunProperties properties;
        const HRESULT hr = lun->GetProperties(properties);
        if (FAILED(hr)) return hr;
        trace_printf("lun <%s> = %s", Narrow(properties.m_strFriendlyName).c_str(), GuidToString(id).c_str());
    }
    return S_OK;
}

HRESULT FilerObjectContainer::DumpQtreeMap() {
    // This and the following map dumps only write trace lines and always return S_OK, even for an
    // empty map.
    for (const auto& [id, qtree] : m_qtreeMap)
        trace_printf("qtree <%s> = %s", Narrow(qtree->GetName()).c_str(), GuidToString(id).c_str());
    return S_OK;
}

HRESULT FilerObjectContainer::DumpVolumeMap() {
    for (const auto& [id, volume] : m_volumeMap)
        trace_printf("volume <%s> = %s", Narrow(volume->GetName()).c_str(), GuidToString(id).c_str());
    return S_OK;
}

HRESULT FilerObjectContainer::DumpAggregateMap() {
    for (const auto& [id, aggregate] : m_aggregateMap)
        trace_printf("aggregate <%s> = %s", Narrow(aggregate->GetName()).c_str(), GuidToString(id).c_str());
    return S_OK;
}

HRESULT FilerObjectContainer::DumpPlexMap() {
    for (const auto& [id, plex] : m_plexMap)
        trace_printf("plex <%s,%s> = %s", Narrow(plex->GetAggregatePlexName()).c_str(), Narrow(plex->GetName()).c_str(),
                     GuidToString(id).c_str());
    return S_OK;
}

HRESULT FilerObjectContainer::DumpIgroupMap() {
    for (const auto& [id, igroup] : m_igroupMap)
        trace_printf("igroup <%s> <%s> = %s", Narrow(igroup->GetName()).c_str(), Narrow(igroup->GetProtocol()).c_str(),
                     GuidToString(id).c_str());
    return S_OK;
}
