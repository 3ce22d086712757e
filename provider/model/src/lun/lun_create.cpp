// Creation of a LUN on the appliance: its own volume and qtree in the
// aggregate with the most space, the LUN, and the model objects. A creation
// that fails removes the volume it made, and with it whatever lies in it.
#include <model/lun.h>

#include <model/plex.h>
#include <model/started_creates.h>
#include <model/unsettled_creates.h>
#include <model/write_outcome.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <algorithm>
#include <optional>

#include "lun_failure.h"
#include "lun_objects.h"

// What this creation made. Whatever lies in a volume it made is its own:
// the undo removes it with the volume.
struct CreationUndo {
    bool lunCreated = false;     // lun-create-by-size answered with the LUN's size
    bool volumeCreated = false;  // its volume-create answered that it made it
    bool volumeUnknown = false;  // its reply was lost or late: whether it made the volume listed (or will) is unknown
    ZarvoQtree* qtree = nullptr;
    ZarvoVolume* volume = nullptr;
    ZarvoAggregate* builtAggregate = nullptr;
};

namespace {

std::string N(const std::u16string& text) { return WStringToString(text); }

std::u16string Numbered(const char16_t* prefix, LONG number) {
    return prefix + StringToWString(std::to_string(number));
}

constexpr char16_t kLunLeft[] = u"The LUN '%s' is left on the appliance.";
constexpr char16_t kVolumeLeft[] = u"The volume '%s' is left on the appliance.";
constexpr char16_t kVolumeMayBeLeft[] =
    u"The volume '%s' may be left on the appliance: the appliance did not tell whether it was created.";
constexpr char16_t kCreateNotRecorded[] =
    u"The volume '%s' is not created: the creation cannot be recorded in the service's state root.";
constexpr char16_t kSizeZero[] = u"The appliance answered that the LUN '%s' was created with a size of 0.";

HRESULT Fail(const char* text, HRESULT hr) {
    trace_printf("ZarvoLun::Initialize(): %s", text);
    return hr;
}

// The appliance's record of the volume, read after its creation: `read`
// tells whether the appliance could be read at all. The thread's reason stays.
std::optional<fapi_volume_info_t> ListedVolume(CFilerControl& filer, const std::u16string& name, bool& read) {
    lun_failure::FirstFailure failure;
    failure.Take();
    std::vector<fapi_volume_info_t> volumes;
    read = SUCCEEDED(filer.FilerListVolumes(volumes));
    failure.Restore();
    for (auto& volume : volumes)
        if (volume.name == name) return std::move(volume);
    return std::nullopt;
}

// Whether the calling thread holds error information (which it keeps).
bool ThreadHasReason() {
    IErrorInfo* info = nullptr;
    GetErrorInfo(0, &info);
    if (!info) return false;
    SetErrorInfo(0, info);
    info->Release();
    return true;
}

}  // namespace

HRESULT ZarvoLun::Initialize(LONG type, ULONGLONG size, NotificationSet* notifications) {
    CreationUndo undo;
    HRESULT hr;
    try {
        hr = InitializeSteps(type, size, notifications, undo);
    } catch (...) {
        hr = Fail("caught exception", E_FAIL);
    }
    trace_printf("ZarvoLun::Initialize(): returning %08lX", trace_code(hr));
    if (FAILED(hr)) {
        UndoCreation(undo);
    } else {
        started_creates::Remove(started_creates::Kind::Volume, m_pFOContainer->m_filerName, undo.volume->GetName());
    }
    return hr;
}

HRESULT ZarvoLun::InitializeSteps(LONG type, ULONGLONG size, NotificationSet* notifications, CreationUndo& undo) {
    using lun_objects::ReuseOrBuild;
    FilerObjectContainer* container = m_pFOContainer;
    CFilerControl& filer = container->m_filerControl;
    ZarvoSan* san = container->m_pSan;
    trace_printf("ZarvoLun::Initialize, GUID=%s", GuidToString(GetId()).c_str());
    m_properties.m_prop.type = static_cast<VDS_LUN_TYPE>(type);
    m_properties.m_prop.ullSize = size;
    std::vector<fapi_aggr_info_t> aggregates;
    auto chosen = std::make_shared<fapi_aggr_info_t>();
    HRESULT hr = container->AllocateSpaceinAggregate(size, aggregates, *chosen);
    m_aggregateRecord = std::move(chosen);
    if (FAILED(hr)) return Fail("Unable to get a valid aggregate w/ enough space!", hr);
    const fapi_aggr_info_t& aggregateRecord = AggregateRecord();
    trace_printf("ZarvoLun::Initialize, Available Aggregate = %s", N(aggregateRecord.name).c_str());
    // The plex stands for the aggregate's first plex: without one there is nothing to lay out.
    if (aggregateRecord.plexes.empty()) return Fail("aggregate does not have a plex", E_FAIL);

    ZarvoAggregate* aggregate = nullptr;
    bool built = false;
    hr = ReuseOrBuild(container, this, aggregateRecord.uuid, aggregateRecord, aggregate, &built);
    if (!aggregate) return Fail("ERROR: cannot create a new aggregate object", E_OUTOFMEMORY);
    if (built) {
        undo.builtAggregate = aggregate;
        trace_printf("ZarvoLun::Initialize, ZarvoAggregate created");
    }

    if (FAILED(hr = CreateOwnVolume(aggregate->GetName(), undo))) return hr;
    const GUID volumeId = undo.volume->GetId();
    const std::u16string volumeName = Numbered(u"ZarvoVolume", m_lunNumber);
    const std::u16string qtreeName = Numbered(u"ZarvoQtree", m_lunNumber);
    const std::u16string lunName = Numbered(u"ZarvoLun", m_lunNumber);

    GUID qtreeId{};
    if (san->CheckCreateGuid(NarrowFromWide(qtreeName), qtreeId)) return Fail("qtree already used", E_FAIL);
    undo.qtree = new (std::nothrow) ZarvoQtree(container, this, qtreeId, nullptr);
    if (!undo.qtree) return Fail("cannot create a new qtree object", E_OUTOFMEMORY);
    undo.qtree->SetName(qtreeName);
    if (FAILED(hr = undo.qtree->Create(volumeName))) return Fail("cannot create a qtree", hr);

    const std::u16string path = u"/vol/" + volumeName + u"/" + qtreeName + u"/" + lunName;
    m_path = path;
    m_properties.m_strFriendlyName = lunName;
    m_properties.m_strIdentification = path;

    ULONGLONG actualSize = 0;
    SetErrorInfo(0, nullptr);
    if (FAILED(hr = filer.FilerCreateLun(path, size, actualSize))) {
        // Answered, but with no size: the reason is ours to give.
        if (!ThreadHasReason()) lun_failure::SetReason(hostlib::wsprintf_typed(kSizeZero, path));
        return Fail("cannot create a lun", hr);
    }
    undo.lunCreated = true;
    trace_printf("ZarvoLun::Initialize, Lun %s Created", N(path).c_str());

    if (FAILED(hr = container->AssociateLunToAggregate(GetId(), aggregate->GetId())))
        return Fail("ERROR: cannot associate lun to aggregate", hr);
    if (FAILED(hr = container->AssociateLunToVolume(GetId(), volumeId)))
        return Fail("ERROR: cannot associate lun to volume", hr);
    if (FAILED(hr = container->AssociateLunToQtree(GetId(), qtreeId)))
        return Fail("ERROR: cannot associate lun to qtree", hr);

    const fapi_plex_info_t& aggregatePlex = AggregateRecord().plexes.front();
    trace_printf("ZarvoLun::Initialize, Plex %s", N(aggregatePlex.name).c_str());
    const std::u16string plexName = m_properties.m_strIdentification + u"_Plex0";
    GUID plexId{};
    san->CheckCreateGuid(PlexKey(), plexId);
    auto* plex = new (std::nothrow) ZarvoPlex(container, this, plexId, aggregatePlex);
    if (!plex) return Fail("ERROR: cannot create a new plex object", E_OUTOFMEMORY);
    if (FAILED(hr = plex->Initialize(notifications))) {
        container->FreeExtents(plexId, nullptr);
        delete plex;
        return Fail("ERROR: cannot initialize plex", hr);
    }

    if (FAILED(hr = container->SetLunNumber(m_lunNumber, 1))) return Fail("cannot set lun number", hr);

    // The serial is what proves the LUN at this path the one made here.
    if (FAILED(hr = filer.FilerGetLunSerialNumber(m_properties.m_strIdentification, m_serialNumber))) {
        trace_printf("ZarvoLun::Initialize: ERROR: Cannot get serial number");
        return hr;
    }
    trace_printf("ZarvoLun::Initialize, path=%s serialNumber = %s", N(path).c_str(), m_serialNumber.c_str());
    // From now on the LUN's ids follow its serial number, as every reading keys them.
    KeyIdsBySerial(NarrowFromWide(path), plexId);
    m_owner = 1;
    return S_OK;
}

HRESULT ZarvoLun::CreateOwnVolume(const std::u16string& aggregate, CreationUndo& undo) {
    FilerObjectContainer* container = m_pFOContainer;
    ZarvoSan* san = container->m_pSan;
    const std::u16string& appliance = container->m_filerName;
    for (;;) {
        const std::u16string name = Numbered(u"ZarvoVolume", m_lunNumber);
        GUID volumeId{};
        if (san->CheckCreateGuid(NarrowFromWide(name), volumeId)) return Fail("volume already used", E_FAIL);
        // Recorded before it is asked for: an empty volume of this naming may
        // be another host's creation in progress, and only the record lets a
        // later reading remove the one this creation leaves if it is cut off.
        const started_creates::Added added = started_creates::Add(started_creates::Kind::Volume, appliance, name);
        if (added != started_creates::Added::Recorded) {
            san->RemoveGuidByKey(NarrowFromWide(name));
            // A name this host's record holds is a volume of this host's left or being made.
            if (added == started_creates::Added::Taken && TakeNextNumber()) continue;
            if (added == started_creates::Added::Taken) return Fail("no free volume name", E_FAIL);
            lun_failure::SetReason(hostlib::wsprintf_typed(kCreateNotRecorded, name));
            return Fail("cannot record the creation", E_FAIL);
        }
        undo.volume = new (std::nothrow) ZarvoVolume(container, this, volumeId, name.c_str());
        if (!undo.volume) {
            started_creates::Remove(started_creates::Kind::Volume, appliance, name);
            return Fail("cannot create a new volume object", E_OUTOFMEMORY);
        }
        const WriteWatch watch;
        const HRESULT hr = undo.volume->Create(aggregate, 0);
        const bool unknown = watch.Unknown(hr);
        const bool late = watch.Late(hr);
        // One listing tells what the reply may not have (made or not, or
        // someone else's) and the volume's uuid, recorded as its identity.
        bool read = false;
        const std::optional<fapi_volume_info_t> listed = ListedVolume(container->m_filerControl, name, read);
        if (SUCCEEDED(hr)) {
            SetErrorInfo(0, nullptr);
            undo.volumeCreated = true;
            if (listed) started_creates::SetUuid(appliance, name, listed->uuid);
            // Its uuid tells this LUN from one made later at its path in a new
            // volume (a restore); unlisted, the next reading fills it in.
            if (listed) m_volumeRecord = *listed;
            return S_OK;
        }
        // A volume of this name listed after a lost reply proves nothing: another
        // host may have made it. It is never claimed (its uuid would let this
        // host destroy it): the creation fails, and the entry stays without a uuid.
        // Nor does a listing without it after a late reply: the appliance may
        // still make it.
        if (unknown && (listed || !read || late)) {
            undo.volumeUnknown = true;
            // Noted before its entry becomes a leftover: no reading meanwhile
            // takes the volume not listed yet for one that will never be.
            unsettled_creates::Note(appliance, name);
            return Fail("cannot create a volume", hr);
        }
        // Not made here: a volume of this name is not this host's to remove.
        started_creates::Remove(started_creates::Kind::Volume, appliance, name);
        delete undo.volume;
        undo.volume = nullptr;
        san->RemoveGuidByKey(NarrowFromWide(name));
        if (!listed) return Fail("cannot create a volume", hr);
        // A volume of this name that is there is someone else's (another
        // host's creation that has not made its LUN yet, say): this creation
        // takes the next free number and leaves that volume alone.
        trace_printf("ZarvoLun::Initialize, volume %s is someone else's", N(name).c_str());
        if (!TakeNextNumber()) return Fail("cannot create a volume", hr);
    }
}

bool ZarvoLun::TakeNextNumber() {
    FilerObjectContainer* container = m_pFOContainer;
    ZarvoSan* san = container->m_pSan;
    for (;;) {
        LONG next = 0;
        if (FAILED(container->GetLunNumber(next))) return false;
        // Taken from here on, by this creation or by the LUN found at its path.
        container->SetLunNumber(next, 1);
        const std::u16string text = StringToWString(std::to_string(next));
        const std::u16string path = u"/vol/ZarvoVolume" + text + u"/ZarvoQtree" + text + u"/ZarvoLun" + text;
        // The id table keeps the paths of LUNs listed earlier: only a LUN the
        // model holds makes the path someone's; a LUN gone since leaves it free.
        GUID held{};
        ZarvoLun* lun = nullptr;
        if (san->CheckCreateGuid(NarrowFromWide(path), held) && SUCCEEDED(container->GetLun(held, lun)) && lun)
            continue;
        san->RemoveGuidByKey(NarrowFromWide(path));
        // The LUN keeps its id under its new path.
        GUID id = GetId();
        if (FAILED(san->ReplaceGuidKey(NarrowFromWide(m_path), NarrowFromWide(path), id)) || id != GetId())
            return false;
        san->RemoveGuidByKey(NarrowFromWide(Numbered(u"ZarvoVolume", next)));
        san->RemoveGuidByKey(NarrowFromWide(Numbered(u"ZarvoQtree", next)));
        trace_printf("ZarvoLun::Initialize, Lun Path = %s", N(path).c_str());
        m_lunNumber = next;
        SetNameAndPath(path);
        return true;
    }
}

void ZarvoLun::KeyIdsBySerial(const std::string& pathKey, const GUID& plexId) {
    ZarvoSan* san = m_pFOContainer->m_pSan;
    GUID id = GetId(), plex = plexId;
    // A serial number another LUN carried (and whose id may still be held)
    // is not this LUN's key: its id would follow that LUN's.
    m_idKey = san->FreeKey(SerialKey(m_serialNumber));
    san->ReplaceGuidKey(pathKey, IdKey(), id);
    san->ReplaceGuidKey(pathKey + "_Plex0", PlexKey(), plex);
}

bool ZarvoLun::StillMadeHere(const std::string& madeSerial) {
    std::string serial;
    return !madeSerial.empty() &&
           SUCCEEDED(m_pFOContainer->m_filerControl.FilerGetLunSerialNumber(m_path, serial)) && serial == madeSerial;
}

bool ZarvoLun::AloneInOwnVolume() {
    const size_t end = m_path.find(u'/', std::u16string_view(u"/vol/").size());
    if (end == std::u16string::npos) return false;
    const std::u16string prefix = m_path.substr(0, end + 1);
    std::vector<fapi_lun_info_t> luns;
    if (FAILED(m_pFOContainer->m_filerControl.FilerListLuns(u"", luns))) return false;
    return std::all_of(luns.begin(), luns.end(), [&](const fapi_lun_info_t& lun) {
        return lun.path == m_path || lun.path.compare(0, prefix.size(), prefix) != 0;
    });
}

void ZarvoLun::UndoCreation(const CreationUndo& undo) {
    FilerObjectContainer* container = m_pFOContainer;
    // The step that failed stays the reason; what the undo cannot remove is named after it.
    lun_failure::FirstFailure failure;
    failure.Take();
    // Everything in the volume this creation made is its own: destroying the
    // volume removes the LUN with it, whatever its replies said of the LUN.
    const bool volumeLeft =
        undo.volume && undo.volumeCreated &&
        FAILED(container->m_filerControl.FilerDeleteVolume(undo.volume->GetName(), TRUE, nullptr, true));
    const bool lunLeft = volumeLeft && undo.lunCreated;
    if (volumeLeft)
        trace_printf("ZarvoLun::Initialize: WARNING: failed to delete volume %s", N(undo.volume->GetName()).c_str());
    // A volume left stays recorded, for a later reading to remove once it holds no LUN.
    if (undo.volume && (undo.volumeCreated || undo.volumeUnknown))
        (volumeLeft || undo.volumeUnknown ? started_creates::Leave : started_creates::Remove)(
            started_creates::Kind::Volume, container->m_filerName, undo.volume->GetName());
    if (lunLeft && !m_plexMap.empty()) {
        // A whole LUN stays on the appliance: it is listed as the provider's
        // own, unmapped, so that a command reaches it without a refresh.
        failure.AddUndoFailure(hostlib::wsprintf_typed(kLunLeft, m_path));
        failure.Restore();
        m_owner = 1;
        HoldGroups({});
        return;
    }
    // The number was reserved for this creation when it was queued.
    if (FAILED(container->SetLunNumber(m_lunNumber, 0)))
        trace_printf("ZarvoLun::Initialize: WARNING: failed to reset lun number");
    if (lunLeft) failure.AddUndoFailure(hostlib::wsprintf_typed(kLunLeft, m_path));
    if (volumeLeft) failure.AddUndoFailure(hostlib::wsprintf_typed(kVolumeLeft, undo.volume->GetName()));
    if (undo.volumeUnknown) failure.AddUndoFailure(hostlib::wsprintf_typed(kVolumeMayBeLeft, undo.volume->GetName()));
    failure.Restore();
    delete undo.qtree;
    delete undo.volume;
    delete undo.builtAggregate;
    // The drives get their space back whatever the appliance answered.
    for (const auto& entry : m_plexMap) container->FreeExtents(entry.first, nullptr);
    // Work still queued for this LUN finds it by id: a LUN made later at the
    // same path must get another id, or that work would run on a freed object.
    if (container->m_pSan) {
        container->m_pSan->RemoveGuidByKey(IdKey());
        container->m_pSan->RemoveGuidByKey(PlexKey());
    }
    delete this;
}
