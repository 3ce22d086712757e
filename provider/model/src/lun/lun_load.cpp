// Reading an appliance LUN into the model at a refresh.
#include <model/lun.h>

#include <model/plex.h>
#include <model/started_deletes.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>

#include "lun_objects.h"

namespace {

std::string N(const std::u16string& text) { return WStringToString(text); }

HRESULT Fail(const char* text, HRESULT hr) {
    trace_printf("ZarvoLun::LoadConfig(): %s", text);
    return hr;
}

}  // namespace

// Runs LoadConfigSteps and turns any exception into E_FAIL. On any failure it gives the drives
// back the extents that the plexes laid out before the failing step, since the container drops a
// LUN that cannot be read.
HRESULT ZarvoLun::LoadConfig(const fapi_lun_info_t& record) {
    HRESULT hr;
    try {
        hr = LoadConfigSteps(record);
    } catch (...) {
        hr = Fail("caught exception", E_FAIL);
    }
    trace_printf("ZarvoLun::LoadConfig(): returning %08lX", trace_code(hr));
    if (FAILED(hr)) ReleaseLoadedExtents();
    return hr;
}

// A LUN that cannot be read is dropped by its container: the drives get back
// what its plexes laid out. The reading never counted that space out of the
// subsystem's free space, so that stays as it is.
void ZarvoLun::ReleaseLoadedExtents() {
    const ULONGLONG freespace = m_pFOContainer->m_freespace;
    for (const auto& entry : m_plexMap) m_pFOContainer->FreeExtents(entry.first, nullptr);
    // FreeExtents may raise the container's free space. Putting back the value saved above undoes
    // that, so only the drives' extents change.
    m_pFOContainer->m_freespace = freespace;
}

// Fills the LUN from its listing in a fixed order: defaults, serial number, properties, volume,
// optional qtree, aggregate, LUN number, plex, then maps. Each related object is reused or built
// by its key and then associated with this LUN's GUID. A failing step returns through Fail, except
// a missing qtree, which is only traced.
HRESULT ZarvoLun::LoadConfigSteps(const fapi_lun_info_t& record) {
    using lun_objects::ReuseOrBuild;
    FilerObjectContainer* container = m_pFOContainer;
    trace_printf("ZarvoLun::LoadConfig, Lun %s", N(record.path).c_str());
    m_lunRecord = record;
    HRESULT hr = SetDefaults(&record);
    // The listing gives the serial number; a record without one has it read.
    m_serialNumber = record.serial_number;
    // The serial number is read only when SetDefaults succeeded and the listing gave none. A
    // failed read returns at once, so the status set just below is left as SetDefaults left it.
    if (SUCCEEDED(hr) && m_serialNumber.empty() &&
        FAILED(hr = container->m_filerControl.FilerGetLunSerialNumber(record.path, m_serialNumber)))
        return Fail("ERROR: Cannot get serial number", hr);
    trace_printf("ZarvoLun::LoadConfig, path=%s serialNumber = %s", N(record.path).c_str(), m_serialNumber.c_str());
    VDS_LUN_PROP& prop = m_properties.m_prop;
    // Only a failure of SetDefaults gets here.
    if (FAILED(hr)) {
        prop.status = static_cast<VDS_LUN_STATUS>(4);
        prop.health = static_cast<VDS_HEALTH>(8);
        prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(0);
        return Fail("ERROR: failed to set lun defaults", hr);
    }
    prop.ulFlags = 1;
    prop.type = static_cast<VDS_LUN_TYPE>(14);
    // A LUN taken offline (say by a deletion that stopped half-way) lists as offline.
    prop.status = record.online ? VDS_LS_ONLINE : VDS_LS_OFFLINE;
    prop.health = static_cast<VDS_HEALTH>(1);
    prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(1);
    prop.sRebuildPriority = 10;

    // The volume name keys ReuseOrBuild below, so it starts empty at each reading instead of
    // carrying the previous one.
    m_volumeRecord.name.clear();
    std::vector<fapi_volume_info_t> volumes;
    if (FAILED(hr = GetVolume(record.path, volumes))) return Fail("ERROR: lun does not have a volume!", hr);
    ZarvoVolume* volume = nullptr;
    // A build that reports success but yields no object counts as E_OUTOFMEMORY; the qtree and
    // aggregate steps use the same rule.
    if (FAILED(hr = ReuseOrBuild(container, this, m_volumeRecord.name, m_volumeRecord, volume)) || !volume)
        return Fail("ERROR: cannot create a new volume object", FAILED(hr) ? hr : E_OUTOFMEMORY);
    if (FAILED(hr = container->AssociateLunToVolume(GetId(), volume->GetId())))
        return Fail("ERROR: cannot associate lun to volume", hr);

    m_qtreeRecord.qtree.clear();
    std::vector<fapi_qtree_info_t> qtrees;
    if (FAILED(GetQtree(m_volumeRecord.name, qtrees, m_qtreeRecord))) {
        trace_printf("ZarvoLun::LoadConfig(): %s", "INFO: volume does not have a qtree");
    } else {
        // The key is the qtree's name, or the record's volume name when the qtree name is empty.
        const std::u16string key = m_qtreeRecord.qtree.empty() ? m_qtreeRecord.volume : m_qtreeRecord.qtree;
        ZarvoQtree* qtree = nullptr;
        if (FAILED(hr = ReuseOrBuild(container, this, key, m_qtreeRecord, qtree)) || !qtree)
            return Fail("ERROR: cannot create a new qtree object", FAILED(hr) ? hr : E_OUTOFMEMORY);
        if (FAILED(hr = container->AssociateLunToQtree(GetId(), qtree->GetId())))
            return Fail("ERROR: cannot associate lun to qtree", hr);
    }

    std::vector<fapi_aggr_info_t> aggregates;
    if (FAILED(hr = GetAggregate(m_volumeRecord.name, aggregates, m_aggregateRecord)))
        return Fail("ERROR: volume does not have an aggregate!", hr);
    // The plex stands for the aggregate's first plex: without one there is nothing to lay out.
    const fapi_aggr_info_t& aggregateRecord = AggregateRecord();
    if (aggregateRecord.plexes.empty()) return Fail("ERROR: aggregate does not have a plex", E_FAIL);
    ZarvoAggregate* aggregate = nullptr;
    if (FAILED(hr = ReuseOrBuild(container, this, aggregateRecord.uuid, aggregateRecord, aggregate)) || !aggregate)
        return Fail("ERROR: cannot create a new aggregate object", FAILED(hr) ? hr : E_OUTOFMEMORY);
    if (FAILED(hr = container->AssociateLunToAggregate(GetId(), aggregate->GetId())))
        return Fail("ERROR: cannot associate lun to aggregate", hr);

    if (FAILED(hr = SetOwner(record.path))) Fail("ERROR: cannot set owner of lun", hr);
    // Only when m_owner is 1 is the LUN number taken from the path and reserved in the container.
    if (m_owner == 1) {
        ULONG number = 0;
        if (FAILED(hr = container->GetLunNumberFromPath(record.path, number)))
            return Fail("ERROR: cannot get lun number from path", hr);
        m_lunNumber = static_cast<LONG>(number);
        if (FAILED(hr = container->SetLunNumber(m_lunNumber, 1))) return Fail("ERROR: cannot set lun number", hr);
    }

    const fapi_plex_info_t& aggregatePlex = aggregateRecord.plexes.front();
    trace_printf("ZarvoLun::LoadConfig, Plex %s", N(aggregatePlex.name).c_str());
    // For example, the identification '/vol/v1/lun0' gives '/vol/v1/lun0_Plex0'.
    const std::u16string plexName = m_properties.m_strIdentification + u"_Plex0";
    GUID plexId{};
    container->m_pSan->CheckCreateGuid(PlexKey(), plexId);
    // The nothrow form turns an allocation failure into E_OUTOFMEMORY instead of an exception for
    // LoadConfig's catch-all.
    auto* plex = new (std::nothrow) ZarvoPlex(container, this, plexId, aggregatePlex);
    if (!plex) return Fail("ERROR: cannot create a new plex object", E_OUTOFMEMORY);
    // A plex that fails to load is deleted here, and its failure is the reading's result.
    if (FAILED(hr = plex->LoadConfig(aggregatePlex, plexName))) {
        delete plex;
        return hr;
    }
    // The maps are read last, so their result is the result of the whole reading.
    return LoadMapping();
}

// A LUN its listing says is not mapped has no map to ask for. One it says is
// mapped has maps a failed read did not see: the reading fails for it, and
// its container keeps it as last read rather than show it unmasked.
HRESULT ZarvoLun::LoadMapping() {
    std::vector<fapi_igroup_info_t> groups;
    // A LUN whose listing says it is unmapped is never asked for its maps.
    bool unmapped = !m_lunRecord.mapped;
    if (!unmapped) {
        const HRESULT hr = GetIgroups(m_lunRecord.path, groups, &unmapped);
        // When GetIgroups fails but reports the LUN unmapped, that failure is dropped and the LUN
        // loads detached with an empty unmasking list.
        if (FAILED(hr) && !unmapped) return Fail("ERROR: cannot read the lun's maps", hr);
    }
    if (unmapped) {
        m_igroupRecords.clear();
        m_properties.m_strUnmaskingList.clear();
        trace_printf("ZarvoLun::LoadConfig(): %s", "INFO: lun does not have an igroup");
        m_state = LUN_STATE_DETACHED;
        return S_OK;
    }
    return TakeGroups(std::move(groups));
}

// Takes the read groups as the LUN's maps. The unmasking list comes from all of them before any
// object is built.
HRESULT ZarvoLun::TakeGroups(std::vector<fapi_igroup_info_t> groups) {
    using lun_objects::ReuseOrBuild;
    m_igroupRecords = std::move(groups);
    const std::u16string list = MaskOfGroups(m_igroupRecords);
    HRESULT hr = S_OK;
    // Every group gets its object even after an earlier one failed, and the first failure is kept.
    // With groups A and B, if A yields no object, hr becomes E_OUTOFMEMORY, B is still built, the
    // list still names both, and the state is detached.
    for (const auto& group : m_igroupRecords) {
        ZarvoIgroup* igroup = nullptr;
        const HRESULT made = ReuseOrBuild(m_pFOContainer, this, group.name, group, igroup);
        if (!igroup && SUCCEEDED(hr)) hr = Fail("ERROR: cannot create a new igroup object", E_OUTOFMEMORY);
        else if (FAILED(made) && SUCCEEDED(hr)) hr = made;
    }
    m_properties.m_strUnmaskingList = list;
    trace_printf("ZarvoLun::LoadConfig, VDS_LUN_PROP pwszUnmaskingList  = %s", N(list).c_str());
    m_state = SUCCEEDED(hr) && !m_igroupRecords.empty() ? LUN_STATE_ATTACHED : LUN_STATE_DETACHED;
    return hr;
}

// Like LoadConfig, but it rebuilds the LUN from the previous reading with no appliance call, and
// it gives back laid-out extents on failure.
HRESULT ZarvoLun::KeepFrom(const ZarvoLun& previous) {
    HRESULT hr;
    try {
        hr = KeepSteps(previous);
    } catch (...) {
        trace_printf("ZarvoLun::KeepFrom(): %s", "caught exception");
        hr = E_FAIL;
    }
    trace_printf("ZarvoLun::KeepFrom(): returning %08lX", trace_code(hr));
    if (FAILED(hr)) ReleaseLoadedExtents();
    return hr;
}

// The steps of LoadConfig with the previous reading's records in place of the
// appliance's answers.
HRESULT ZarvoLun::KeepSteps(const ZarvoLun& previous) {
    using lun_objects::ReuseOrBuild;
    FilerObjectContainer* container = m_pFOContainer;
    trace_printf("ZarvoLun::KeepFrom, Lun %s", N(previous.m_properties.m_strIdentification).c_str());
    m_lunRecord = previous.m_lunRecord;
    HRESULT hr = SetDefaults(&m_lunRecord);
    if (FAILED(hr)) return hr;
    // The LUN's own GUID is kept before the copy below brings in the previous one, then put back.
    const GUID id = GetId();
    m_properties = previous.m_properties;
    m_properties.m_prop.id = id;
    m_name = previous.m_name;
    m_path = previous.m_path;
    m_volumeRecord = previous.m_volumeRecord;
    m_qtreeRecord = previous.m_qtreeRecord;
    m_aggregateRecord = previous.m_aggregateRecord;
    m_igroupRecords = previous.m_igroupRecords;
    m_serialNumber = previous.m_serialNumber;
    m_idKey = previous.IdKey();
    m_loadBalancePolicy = previous.m_loadBalancePolicy;
    // Any state other than attached becomes detached here. KeepPendingChange then puts back a
    // state that shows work in progress.
    m_state = previous.m_state == LUN_STATE_ATTACHED ? LUN_STATE_ATTACHED : LUN_STATE_DETACHED;
    KeepPendingChange(previous);

    // Each related object is rebuilt only if the previous reading had one associated. A LUN that
    // had no qtree therefore stays without one.
    if (!previous.m_volumeMap.empty()) {
        ZarvoVolume* volume = nullptr;
        if (FAILED(hr = ReuseOrBuild(container, this, m_volumeRecord.name, m_volumeRecord, volume)) || !volume)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr = container->AssociateLunToVolume(id, volume->GetId()))) return hr;
    }
    if (!previous.m_qtreeMap.empty()) {
        const std::u16string key = m_qtreeRecord.qtree.empty() ? m_qtreeRecord.volume : m_qtreeRecord.qtree;
        ZarvoQtree* qtree = nullptr;
        if (FAILED(hr = ReuseOrBuild(container, this, key, m_qtreeRecord, qtree)) || !qtree)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr = container->AssociateLunToQtree(id, qtree->GetId()))) return hr;
    }
    if (!previous.m_aggregateMap.empty()) {
        ZarvoAggregate* aggregate = nullptr;
        if (FAILED(hr = ReuseOrBuild(container, this, AggregateRecord().uuid, AggregateRecord(), aggregate)) ||
            !aggregate)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr = container->AssociateLunToAggregate(id, aggregate->GetId()))) return hr;
    }
    m_owner = previous.m_owner;
    if (m_owner == 1) {
        m_lunNumber = previous.m_lunNumber;
        if (FAILED(hr = container->SetLunNumber(m_lunNumber, 1))) return hr;
    }
    // A plex is rebuilt only if the previous reading had one and the aggregate record still lists
    // a plex.
    if (!previous.m_plexMap.empty() && !AggregateRecord().plexes.empty()) {
        const fapi_plex_info_t& aggregatePlex = AggregateRecord().plexes.front();
        const std::u16string plexName = m_properties.m_strIdentification + u"_Plex0";
        GUID plexId{};
        container->m_pSan->CheckCreateGuid(PlexKey(), plexId);
        auto* plex = new (std::nothrow) ZarvoPlex(container, this, plexId, aggregatePlex);
        if (!plex) return E_OUTOFMEMORY;
        // The LUN is there whether or not its extents still fit the drives.
        if (FAILED(plex->LoadConfig(aggregatePlex, plexName))) {
            trace_printf("ZarvoLun::KeepFrom(): %s", "WARNING: plex not laid out");
            delete plex;
        }
    }
    // Here a group that cannot be built fails the whole keep, unlike in TakeGroups.
    for (const fapi_igroup_info_t& group : m_igroupRecords) {
        ZarvoIgroup* igroup = nullptr;
        if (FAILED(hr = ReuseOrBuild(container, this, group.name, group, igroup)) || !igroup)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    return S_OK;
}

void ZarvoLun::KeepPendingChange(const ZarvoLun& previous) {
    // A reading may run while work is queued (a refresh queued before it, or
    // one that follows another call): were the mark lost, a second change
    // would be taken, and a second resize would add its growth again.
    if (previous.m_changeQueued) {
        m_changeQueued = true;
        m_properties.m_prop.TransitionState = previous.m_properties.m_prop.TransitionState;
    }
    const int32_t state = previous.m_state;
    // States other than new, attached and detached carry over, so a change under way still shows
    // after the reading.
    if (state != LUN_STATE_NEW && state != LUN_STATE_ATTACHED && state != LUN_STATE_DETACHED) m_state = state;
}

// Keeps a LUN whose creation is queued from the previous model, with no appliance read. It is
// marked as a queued creation whatever the previous mark was.
HRESULT ZarvoLun::KeepQueuedCreation(const ZarvoLun& previous) {
    trace_printf("ZarvoLun::KeepQueuedCreation, Lun %s", N(previous.m_path).c_str());
    m_properties = previous.m_properties;
    m_name = previous.m_name;
    m_path = previous.m_path;
    m_lunNumber = previous.m_lunNumber;
    m_state = previous.m_state;
    m_changeQueued = previous.m_changeQueued;
    m_creationQueued = true;
    // Reserved as CreateLun reserved it, so that no other creation takes its path.
    return m_pFOContainer->SetLunNumber(m_lunNumber, 1);
}

// Loads a LUN whose volume is offline. Only the volume object is built and associated; no qtree,
// aggregate, plex or maps are read.
HRESULT ZarvoLun::LoadHidden(const std::u16string& path, LONG number, const fapi_volume_info_t& volumeRecord,
                             const StartedDelete* recorded) {
    using lun_objects::ReuseOrBuild;
    trace_printf("ZarvoLun::LoadHidden, Lun %s", N(path).c_str());
    SetNameAndPath(path);
    GetLunName(path, m_name);
    HRESULT hr = SetDefaults(nullptr);
    if (FAILED(hr)) return Fail("ERROR: failed to set lun defaults", hr);
    m_properties.m_prop.status = VDS_LS_OFFLINE;
    m_owner = 1;
    m_lunNumber = number;
    m_volumeRecord = volumeRecord;
    ZarvoVolume* volume = nullptr;
    if (FAILED(hr = ReuseOrBuild(m_pFOContainer, this, volumeRecord.name, m_volumeRecord, volume)) || !volume)
        return Fail("ERROR: cannot create a new volume object", FAILED(hr) ? hr : E_OUTOFMEMORY);
    if (FAILED(hr = m_pFOContainer->AssociateLunToVolume(GetId(), volume->GetId())))
        return Fail("ERROR: cannot associate lun to volume", hr);
    m_hidden = true;
    // The record of this host's started deletion decides whether DeleteLeftover may finish the
    // deletion or RefuseHidden refuses it.
    m_leftByThisHost = recorded != nullptr;
    // Nothing of it can be read while the volume is offline: this host's own
    // deletion recorded what the LUN was; of any other nothing is known.
    if (recorded) {
        m_properties.m_prop.ullSize = recorded->size;
        m_serialNumber = recorded->serial;
        HoldGroups(recorded->groups);
        // The fence name recorded by the deletion stays with the LUN.
        m_fence = recorded->fence;
    } else {
        m_properties.m_prop.ullSize = 0;
        m_properties.m_prop.health = VDS_H_UNKNOWN;
        // With no record, the LUN holds no maps.
        HoldGroups({});
    }
    return S_OK;
}
