// The LUN state machine: the front calls that queue work and the work itself.
#include <model/lun.h>

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/listed_lun.h>
#include <model/started_deletes.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <string>
#include <utility>

#include "delete_fence.h"
#include "lun_failure.h"

namespace {

constexpr char16_t kUnreadable[] =
    u"The appliance %s sent a reply that cannot be read, so the LUN '%s' is not deleted.";
constexpr char16_t kOfflineNotRecorded[] =
    u"The LUN '%s' is not deleted: the deletion cannot be recorded in the service's state root.";

std::string N(const std::u16string& text) { return WStringToString(text); }

struct TypeRule {
    LONG type;
    ULONG flag;
    const char* refusal;
};
// The LUN types a creation may ask for and the subsystem flag each needs.
constexpr TypeRule kTypeRules[] = {
    {1, 0, nullptr},
    {2, 0x200, "VDS_LT_FAULT_TOLERANT not supported"},
    {3, 0x400, "VDS_LT_NON_FAULT_TOLERANT not supported"},
    {10, 0x800, "VDS_LT_SIMPLE not supported"},
    {11, 0x1000, "VDS_LT_SPAN not supported"},
    {12, 0x2000, "VDS_LT_STRIPE not supported"},
    {13, 0x4000, "VDS_LT_MIRROR not supported"},
    {14, 0x8000, "VDS_LT_PARITY not supported"},
};

// Null when the subsystem's flags allow the type, else the refusal text.
const char* TypeRefusal(LONG type, ULONG flags) {
    for (const TypeRule& rule : kTypeRules)
        if (rule.type == type) return (flags & rule.flag) == rule.flag ? nullptr : rule.refusal;
    return "unknown lun type";
}

constexpr char16_t kNotDeleted[] = u"The LUN '%s' of subsystem \"%s\" could not be deleted: %s";

// A deletion's failure whose reason names neither the LUN nor the appliance
// (an unreadable reply says only what it could not read) is told with both,
// as a reading tells its own.
void NameLunAndAppliance(const std::u16string& path, const std::u16string& appliance) {
    IErrorInfo* info = nullptr;
    GetErrorInfo(0, &info);
    std::u16string text = lun_failure::DescriptionOf(info);
    const bool named = text.empty() || text.find(path) != std::u16string::npos ||
                       text.find(appliance) != std::u16string::npos;
    if (named) {
        SetErrorInfo(0, info);
    } else {
        while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
        lun_failure::SetReason(hostlib::wsprintf_typed(kNotDeleted, path, appliance, text));
    }
    if (info) info->Release();
}

// Traces the result of a front call under its name on every return.
struct Returning {
    const char* name;
    HRESULT& hr;
    ~Returning() { trace_printf("%s(): returning %08lX", name, trace_code(hr)); }
};

}  // namespace

HRESULT ZarvoLun::QueueLunWork(int32_t type, WorkRequest request, Async* async) {
    ZarvoSan* san = m_pFOContainer->m_pSan;
    if (!san) return E_UNEXPECTED;  // a container not yet given to a subsystem runs no work
    // The LUN as its caller listed it, with what this service knows of it
    // beside: the work runs only on that LUN.
    request.seen = Sighting();
    if (const std::optional<LunSighting>& listed = ListedLun::Armed(); listed && !listed->path.empty()) {
        if (request.seen.serial.empty()) request.seen.serial = listed->serial;
        if (request.seen.volume.empty()) request.seen.volume = listed->volume;
    }
    return san->QueueWork(WorkItem{type, san->GetDelay(), VDS_OT_LUN, GetId(), std::move(request), async, nullptr, {}});
}

bool ZarvoLun::AwaitsWork(int32_t type) const {
    return (type != LUN_CREATE && type != LUN_CREATE_ATTACH_STORAGE) || m_creationQueued;
}

HRESULT ZarvoLun::DoWork(int32_t type, int32_t value, const WorkRequest& request, Async* async) {
    // A change runs only on the LUN its caller saw, where the caller saw it;
    // a creation's LUN is not on the appliance yet (AwaitsWork tells it).
    const bool change = type != DELAY && type != LUN_CREATE && type != LUN_CREATE_ATTACH_STORAGE;
    if (change && !request.seen.path.empty()) {
        LunReading live;
        live.Add(Sighting());
        if (const LunVerdict verdict = live.Judge(request.seen, nullptr); verdict.fate != LunFate::same)
            return RefuseUnseen(verdict, request.seen, async);
    }
    return RunWork(type, value, request, async);
}

HRESULT ZarvoLun::Create(const std::u16string& unmaskingList, Async* async) {
    TraceScope scope("ZarvoLun::Create");
    HRESULT hr = S_OK;
    Returning returning{"ZarvoLun::Create", hr};
    trace_printf("ZarvoLun::Create, GUID=%s", GuidToString(GetId()).c_str());
    trace_printf("ZarvoLun::Create, pwszUnmaskingList = %s", N(unmaskingList).c_str());
    const LONG requestedType = static_cast<LONG>(m_properties.m_prop.type);
    if (FAILED(hr = SetDefaults(nullptr))) return hr;
    SubSystemProperties subsystem;
    if (FAILED(hr = m_pFOContainer->GetProperties(subsystem))) return hr;
    if (const char* refusal = TypeRefusal(requestedType, subsystem.m_prop.ulFlags)) {
        trace_printf("ZarvoLun::Create(): %s", refusal);
        return hr = VDS_E_NOT_SUPPORTED;
    }
    if (FAILED(hr = CheckUnmaskingList(unmaskingList))) return hr;
    // The list shows once the appliance holds it.
    if (!SplitUnmaskingList(unmaskingList).empty()) {
        m_state = LUN_STATE_ATTACH_QUEUED;
        m_creationQueued = SUCCEEDED(hr = QueueLunWork(LUN_CREATE_ATTACH_STORAGE, {unmaskingList}, async));
        return hr;
    }
    if (async) {
        hr = QueueLunWork(LUN_CREATE, {}, async);
        m_changeQueued = m_creationQueued = SUCCEEDED(hr);
    }
    return hr;
}

HRESULT ZarvoLun::Delete(Async* async) {
    TraceScope scope("ZarvoLun::Delete");
    HRESULT hr = S_OK;
    Returning returning{"ZarvoLun::Delete", hr};
    if (FAILED(hr = RefuseFenced()) || FAILED(hr = RefuseUnlisted())) return hr;
    if (isBusy()) {
        trace_printf("ZarvoLun::Delete, m_state=%x VDS_E_ANOTHER_CALL_IN_PROGRESS!", static_cast<unsigned>(m_state));
        return hr = VDS_E_ANOTHER_CALL_IN_PROGRESS;
    }
    if (m_state == LUN_STATE_DETACHED) {
        m_state = LUN_STATE_DELETED;
        return hr = QueueLunWork(LUN_DELETE_DETACHED, {}, async);
    }
    m_state = LUN_STATE_DELETE_ATTACHED_QUEUED;
    return hr = QueueLunWork(LUN_DELETE_ATTACHED, {}, async);
}

HRESULT ZarvoLun::SetUnmask(const std::u16string& unmaskingList, Async* async) {
    TraceScope scope("ZarvoLun::SetUnmask");
    HRESULT hr = S_OK;
    Returning returning{"ZarvoLun::SetUnmask", hr};
    trace_printf("ZarvoLun::SetUnmask, GUID=%s", GuidToString(GetId()).c_str());
    trace_printf("ZarvoLun::SetUnmask, pwszUnmaskingList = %s", N(unmaskingList).c_str());
    if (FAILED(hr = RefuseHidden()) || FAILED(hr = RefuseFenced()) || FAILED(hr = RefuseUnlisted())) return hr;
    if (isBusy()) return hr = VDS_E_ANOTHER_CALL_IN_PROGRESS;
    if (FAILED(hr = CheckUnmaskingList(unmaskingList))) return hr;
    // The LUN's own list changes only with what the appliance holds after the work.
    const bool hasInitiators = !SplitUnmaskingList(unmaskingList).empty();
    if (hasInitiators) {
        // Mapped already or not, the maps become exactly the new list.
        m_state = LUN_STATE_ATTACH_QUEUED;
        return hr = QueueLunWork(LUN_ATTACH_STORAGE, {unmaskingList}, async);
    }
    // Listed unmapped or not, the maps the appliance holds decide: another
    // host may have mapped the LUN since it was listed.
    m_state = LUN_STATE_DETACH_QUEUED;
    return hr = QueueLunWork(LUN_DETACH_STORAGE, {unmaskingList}, async);
}

HRESULT ZarvoLun::SetSize(ULONGLONG newSize, Async* async) {
    TraceScope scope("ZarvoLun::SetSize");
    HRESULT hr = S_OK;
    Returning returning{"ZarvoLun::SetSize", hr};
    trace_printf("ZarvoLun::SetSize, GUID=%s", GuidToString(GetId()).c_str());
    if (FAILED(hr = RefuseHidden()) || FAILED(hr = RefuseFenced()) || FAILED(hr = RefuseUnlisted())) return hr;
    // A LUN without a plex is still being created.
    if (isBusy() || m_plexMap.empty()) return hr = VDS_E_ANOTHER_CALL_IN_PROGRESS;
    const ULONGLONG current = m_properties.m_prop.ullSize;
    if (newSize > current && m_pFOContainer->m_freespace / m_plexMap.size() < newSize - current)
        return hr = VDS_E_NOT_ENOUGH_SPACE;
    m_properties.m_prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(newSize > current ? 2 : 3);
    // The work adds the growth asked for to the size the appliance holds when it runs.
    WorkRequest request;
    request.growth = newSize - current;  // modulo 2^64: a shrink too
    request.grows = newSize >= current;
    // A second resize before this one ran would start from the size this one changes.
    m_changeQueued = SUCCEEDED(hr = QueueLunWork(LUN_EXTEND, std::move(request), async));
    return hr;
}

HRESULT ZarvoLun::RunWork(int32_t type, int32_t value, const WorkRequest& request, Async* async) {
    auto* zarvoAsync = dynamic_cast<ZarvoAsync*>(async);
    if (zarvoAsync) zarvoAsync->StartAutoPercentage(static_cast<DWORD>(value));
    const std::string name = std::string(ClassName()) + "::DoWork";
    const std::string prefix = name + "()::";
    const auto step = [&](const char* name, HRESULT result) {
        trace_printf("%s%s%lx", prefix.c_str(), name, trace_code(result));
    };
    SubSystemProperties subsystem;
    HRESULT hr = m_pFOContainer->GetProperties(subsystem);
    switch (type) {
    case LUN_ATTACH_STORAGE:
    case LUN_DETACH_STORAGE:
        hr = ChangeMask(type == LUN_ATTACH_STORAGE, request.mask, zarvoAsync);
        step(type == LUN_ATTACH_STORAGE ? "LUN_ATTACH_STORAGE hr=" : "LUN_DETACH_STORAGE hr=", hr);
        break;
    case LUN_DELETE_ATTACHED:
    case LUN_DELETE_DETACHED: {
        const std::u16string path = m_properties.m_strIdentification, appliance = m_pFOContainer->Label();
        if (m_hidden) {
            hr = DeleteLeftover(zarvoAsync);  // may destroy this object
            step("LUN_DELETE_LEFTOVER hr=", hr);
        } else {
            hr = DeleteListed(zarvoAsync);  // may destroy this object
        }
        if (FAILED(hr)) NameLunAndAppliance(path, appliance);
        break;
    }
    case DELAY: trace_printf("%sDELAY", prefix.c_str()); break;
    case LUN_CREATE_ATTACH_STORAGE:
    case LUN_CREATE: {
        m_changeQueued = m_creationQueued = false;
        NotificationSet* notifications = zarvoAsync ? zarvoAsync->GetNotifications() : nullptr;
        FilerObjectContainer* container = m_pFOContainer;
        const GUID id = GetId();
        hr = Initialize(static_cast<LONG>(m_properties.m_prop.type), m_properties.m_prop.ullSize, notifications);
        ZarvoLun* left = nullptr;
        if (FAILED(hr)) {
            // The LUN does not exist (the undo destroyed this object): its
            // arrival is not announced. One the undo left arrives as it is.
            if (zarvoAsync && !(SUCCEEDED(container->GetLun(id, left)) && left)) zarvoAsync->SetNotifications(nullptr);
        } else if (type == LUN_CREATE_ATTACH_STORAGE) {
            if (SUCCEEDED(hr = LunAttach(request.mask)))
                RescanHost({}, m_igroupRecords, 3);
            else
                RemoveUnmaskedCreation(zarvoAsync);  // may destroy this object
        }
        step(type == LUN_CREATE ? "LUN_CREATE hr =" : "LUN_CREATE_ATTACH_STORAGE hr=", hr);
        break;
    }
    case LUN_EXTEND: {
        m_changeQueued = false;
        const ULONGLONG before = m_properties.m_prop.ullSize;
        // The size asked for adds its growth to what the appliance holds now,
        // which another host may have grown since this service read it.
        Current now;
        hr = ReadCurrent(now, false);
        if (now.gone) NoteGone();
        if (SUCCEEDED(hr)) {
            const auto held = static_cast<ULONGLONG>(now.record.size);
            TakeSize(held);
            const ULONGLONG target = held + request.growth;
            hr = request.grows && target < held ? E_INVALIDARG : Resize(target);
            if (SUCCEEDED(hr)) ShowSizeOnHost();
        }
        step("LUN_EXTEND hr =", hr);
        // Done or refused, the LUN is no longer changing size.
        m_properties.m_prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(1);
        // A resize the appliance refused changed nothing to announce.
        if (m_properties.m_prop.ullSize == before && FAILED(hr) && zarvoAsync)
            zarvoAsync->SetNotifications(nullptr);
        break;
    }
    default: break;
    }
    if (zarvoAsync) {
        zarvoAsync->SetResult(hr);
        zarvoAsync->WakeUp();
    }
    if (async) async->Release();
    // The LUN may be gone by now (`destroyed`): nothing of it is touched here.
    trace_printf("%s(): returning %08lX", name.c_str(), trace_code(hr));
    return hr;
}

HRESULT ZarvoLun::DeleteListed(ZarvoAsync* async) {
    const std::string prefix = std::string(ClassName()) + "::DoWork()::";
    // The deletion may destroy this object: keep what is needed after it.
    FilerObjectContainer* container = m_pFOContainer;
    const GUID id = GetId();
    const std::u16string path = m_properties.m_strIdentification;
    std::vector<fapi_igroup_info_t> held = m_igroupRecords;
    const std::u16string maskBefore = m_properties.m_strUnmaskingList;
    const VDS_LUN_STATUS statusBefore = m_properties.m_prop.status;
    const ULONGLONG sizeBefore = m_properties.m_prop.ullSize;
    // Offline: this work took the LUN offline; unsure: a failed offline may have done so.
    bool offlined = false, unsure = false;
    // A reading leaves what this deletion records to it until it ends.
    const delete_fence::Running running(container->m_filerName, path);
    m_mapsAtDestroy.reset();
    // Whatever this host knew, the appliance's LUN and maps decide.
    Current now;
    HRESULT hr = ReadCurrent(now, true);
    if (now.gone && !m_volumeLeftOffline) {
        // Another host deleted it: nothing of it is left to delete here, and
        // what its path's volume holds now is not this LUN's.
        trace_printf("%s::DoWork, lun %s is gone from the appliance", ClassName(), N(path).c_str());
        NoteGone();
        // Not a failure of the appliance: a caller tells it from one.
        hr = VDS_E_OBJECT_DELETED;
    } else if (FAILED(hr) && !now.changed && m_volumeLeftOffline) {
        // Its volume, which an earlier deletion took offline, hides the
        // LUN: destroying the volume finishes that deletion.
        trace_printf("%s::DoWork, lun %s hidden by its offline volume...continue", ClassName(), N(path).c_str());
        hr = S_OK;
    } else if (FAILED(hr)) {
        // Another LUN, or one that cannot be read: nothing is taken from anyone.
        trace_printf("%s::DoWork, lun %s cannot be read or has changed", ClassName(), N(path).c_str());
    } else if (FAILED(hr = RefuseMappedToOthers(now.groups))) {
        trace_printf("%s::DoWork, lun %s is mapped to another host", ClassName(), N(path).c_str());
    } else if (FAILED(hr = RefuseMappedBesideOthers(now.groups))) {
        trace_printf("%s::DoWork, lun %s is mapped and its volume holds other luns", ClassName(), N(path).c_str());
    } else {
        held = now.groups;
        if (now.record.online && !now.groups.empty() && FAILED(hr = RecordTakingOffline(now))) {
            trace_printf("%s::DoWork, lun %s cannot be recorded", ClassName(), N(path).c_str());
        } else if (now.record.online && !now.groups.empty()) {
            hr = m_pFOContainer->OfflineLun(path);
            offlined = SUCCEEDED(hr);
            unsure = !offlined;
            trace_printf("%s::DoWork, filer offlined lun %s", ClassName(), N(path).c_str());
            // A refused offline changed nothing the host could wait for.
            if (offlined) RescanHost(held, {}, 8);
        } else {
            trace_printf("%s::DoWork, lun %s offline or unmapped...continue", ClassName(), N(path).c_str());
            // Unmasked earlier, its disk may still be the host's (an iSCSI session keeps it).
            if (!RescansHost()) NoteDiskLeftOnHost();
        }
    }
    if (now.changed || FAILED(hr)) held = m_igroupRecords;
    trace_printf("%s%s%lx", prefix.c_str(), "LUN_DELETE_ATTACHED hr=", trace_code(hr));
    if (SUCCEEDED(hr)) {
        m_state = LUN_STATE_DELETED;
        // The deletion's own result reaches the caller.
        hr = LunDelete();
        trace_printf("%s%s%lx", prefix.c_str(), "LUN_DELETE_DETACHED hr=", trace_code(hr));
        // Gone from the appliance, the LUN has nothing left to be given back.
        if (SUCCEEDED(hr) && (offlined || unsure)) started_deletes::Remove(container->m_filerName, path);
    }
    ZarvoLun* stays = nullptr;
    if (SUCCEEDED(container->GetLun(id, stays)) && stays) {
        // A deletion that failed announces no departure and leaves the LUN
        // as the appliance holds it: back in its state, and online when this
        // work took it offline, with the host seeing it again.
        if (stays->m_mapsAtDestroy) held = *std::exchange(stays->m_mapsAtDestroy, std::nullopt);
        stays->HoldGroups(held);
        // Online again and at its path, nothing is left for a reading to give back.
        if ((offlined || unsure) && stays->BringBackOnline(offlined) && stays->m_fence.empty())
            started_deletes::Remove(container->m_filerName, path);
        const LunProperties& after = stays->m_properties;
        const bool modified = after.m_prop.status != statusBefore ||
                              after.m_prop.ullSize != sizeBefore || after.m_strUnmaskingList != maskBefore;
        if (async && modified) stays->AnnounceModified(async);
        else if (async) async->SetNotifications(nullptr);
        // A reply that could not be read is told as such, not in the parser's words.
        if (FAILED(hr)) lun_failure::ReplaceUnreadable(hostlib::wsprintf_typed(kUnreadable, container->Label(), path));
    }
    return hr;
}

HRESULT ZarvoLun::RecordTakingOffline(const Current& now) {
    // Recorded before the host loses its disk: a deletion cut off from here
    // on (the service killed) leaves the next reading to give both back.
    const std::u16string& path = m_properties.m_strIdentification;
    const std::string& serial = now.record.serial_number.empty() ? m_serialNumber : now.record.serial_number;
    if (started_deletes::Add({m_pFOContainer->m_filerName, path, serial, m_properties.m_prop.ullSize, now.groups, {},
                              true})) {
        ZarvoAsync::SetRunningDeleting();
        return S_OK;
    }
    lun_failure::SetReason(hostlib::wsprintf_typed(kOfflineNotRecorded, path));
    return E_FAIL;
}

namespace {
constexpr char16_t kLunLeft[] = u"The LUN '%s' is left on the appliance.";
constexpr char16_t kLunLeftOffline[] = u"The LUN '%s' is left offline on the appliance.";
constexpr char16_t kLunMayBeOffline[] = u"The LUN '%s' may be left offline on the appliance.";
}  // namespace

void ZarvoLun::RemoveUnmaskedCreation(ZarvoAsync* async) {
    // A LUN made for a mask it could not get is removed again, so a retry
    // never piles up LUNs; the masking's failure stays the answer.
    FilerObjectContainer* container = m_pFOContainer;
    const GUID id = GetId();
    const std::u16string path = m_properties.m_strIdentification;
    lun_failure::FirstFailure failure;
    failure.Take();
    // Only while the appliance still shows it as made here (its serial, and
    // nothing else in its volume): otherwise it is someone's now, and stays.
    const HRESULT removed = StillMadeHere(m_serialNumber) && AloneInOwnVolume() ? LunDelete() : E_FAIL;
    trace_printf("%s::DoWork, lun %s removed again: %08lX", "ZarvoLun", N(path).c_str(), trace_code(removed));
    ZarvoLun* stays = nullptr;
    if (SUCCEEDED(container->GetLun(id, stays)) && stays) {
        // Still on the appliance: it arrives as it is, and the caller learns where it is.
        failure.AddUndoFailure(hostlib::wsprintf_typed(kLunLeft, path));
        stays->RescanHost({}, stays->m_igroupRecords, 3);
    } else if (async) {
        async->SetNotifications(nullptr);
    }
    failure.Restore();
}

bool ZarvoLun::BringBackOnline(bool offlined) {
    const std::u16string path = m_properties.m_strIdentification;
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    lun_failure::FirstFailure failure;
    failure.Take();
    // After a lost reply only the appliance knows whether the LUN went offline.
    std::vector<fapi_lun_info_t> luns;
    bool online = false, known = offlined;
    if (!offlined && SUCCEEDED(filer.FilerListLuns(path, luns))) {
        known = true;
        online = luns.front().online;
    }
    bool broughtBack = false;
    if (known && !online) {
        const WriteWatch watch;
        broughtBack = SUCCEEDED(SettleWrite(filer.FilerOnlineLun(path), watch, [&] {
            std::vector<fapi_lun_info_t> listed;
            return SUCCEEDED(filer.FilerListLuns(path, listed)) && listed.front().online;
        }));
    }
    if (online || broughtBack) {
        if (m_properties.m_prop.status == VDS_LS_OFFLINE) m_properties.m_prop.status = VDS_LS_ONLINE;
        // A disk this work took from the host is waited for until it is back
        // (the passes end at the first change); one that may never have left
        // gets one scan, with nothing to wait for.
        if (offlined) RescanHost({}, m_igroupRecords, 3);
        else if (broughtBack && RescansHost()) ScsiBusRescan2(1);
        failure.Restore();
        return true;
    }
    if (!known) {
        // Neither the offline's outcome nor the LUN can be read: the LUN shows
        // as it was, and the reason says that it may be offline.
        trace_printf("%s::DoWork, lun %s may be offline", ClassName(), N(path).c_str());
        failure.AddUndoFailure(hostlib::wsprintf_typed(kLunMayBeOffline, path));
        failure.Restore();
        return false;
    }
    trace_printf("%s::DoWork, lun %s stays offline", ClassName(), N(path).c_str());
    m_properties.m_prop.status = VDS_LS_OFFLINE;
    failure.AddUndoFailure(hostlib::wsprintf_typed(kLunLeftOffline, path));
    failure.Restore();
    return false;
}
