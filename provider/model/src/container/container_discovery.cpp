// Discovery: one whole reading of the appliance into this container — who it
// is and its cluster partner, the friendly name, drives, Fibre Channel
// controllers or the iSCSI target, the host initiators logged in, and LUNs.
#include <model/filer_object_container.h>

#include <model/controller.h>
#include <model/controller_port.h>
#include <model/drive.h>
#include <model/iscsi_target.h>
#include <model/lun_fcp.h>
#include <model/lun_iscsi.h>
#include <model/properties.h>
#include <model/zarvo_san.h>

#include <hostlib/com_error.h>
#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/bstr.h>
#include <platform/errorinfo.h>
#include <platform/memory.h>
#include <platform/text.h>
#include <platform/thread.h>
#include <res/message_ids.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Trace formats shared by the reading's steps: each prefixes its line with the method it names,
// and the one %s takes the step's own text.
constexpr const char* kRefreshTrace = "FilerObjectContainer::RefreshContainer(): %s";
constexpr const char* kUnmaskTrace = "FilerObjectContainer::SetUnmaskingList(): %s";
constexpr const char* kPathTrace = "FilerObjectContainer::IsPathPresent(): %s";
constexpr const char* kSlotTrace = "FilerObjectContainer::AllocateSlot(): %s";
// Used by AllocateSlot: a disk's slot is (shelf - 1) * 14 + bay, so shelf 2, bay 3 gives slot 17.
constexpr SHORT kSlotsPerBus = 14;

// Disks in these raid states are not this appliance's drives.
bool IsForeignDisk(const fapi_disk_info_t& disk) { return disk.raid_state == 0 || disk.raid_state == 1; }

// UTF-16 to UTF-8 and back through the platform's lossy converters; here they only build trace
// text, event inserts and the masking names.
std::string Narrow(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }
std::u16string Widen(const std::string& text) { return platform::utf8_to_wide_lossy(text); }

// The insert count is the list's size cast to WORD, and the inserts are passed as the list's own
// array; an empty list, as for MSG_OUT_OF_MEMORY, logs the event with no inserts.
void Report(DWORD eventId, std::initializer_list<const WCHAR*> inserts) {
    process_event_reporter().LogEvent(eventId, static_cast<WORD>(inserts.size()), inserts.begin());
}

// A failure reports only what went wrong after this.
void ClearErrorInfo() { SetErrorInfo(0, nullptr); }

// What a failed request reported on this thread, else the text of its code.
std::u16string FailureText(HRESULT hr) {
    // The thread's error object is tried first; GetErrorInfo also takes it off the thread, so each
    // failure can be read this way only once.
    std::u16string text;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) text = description;
        // Freed and released on every path, also when the description could not be read.
        SysFreeString(description);
        info->Release();
    }
    // Without a description the system's text for the code is used; LocalFree releases the buffer
    // get_message_text allocated.
    if (text.empty()) {
        WCHAR* message = nullptr;
        get_message_text(hr, &message, nullptr);
        if (message) text = message;
        LocalFree(message);
    }
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
    return text;
}

// The identity request's failure as its event: its own id for "unreachable"
// and "bad login", the general one for everything else.
DWORD IdentityEvent(HRESULT hr) {
    // The filer control reports these failures as message ids, so the HRESULT is compared to them
    // directly: a code equal to MSG_FILER_UNREACHABLE stays itself, while E_FAIL, say, becomes
    // MSG_SUBSYSTEM_UNREACHABLE.
    const auto code = static_cast<DWORD>(hr);
    return code == res::MSG_FILER_UNREACHABLE || code == res::MSG_FILER_LOGIN_INVALID ? code
                                                                                       : res::MSG_SUBSYSTEM_UNREACHABLE;
}

// Eight bytes as lowercase two-digit hex pairs joined by colons: 23 characters plus the
// terminator, which fits the 24-byte buffer. Every name has this one width.
std::u16string WwnText(const BYTE (&wwn)[8]) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", wwn[0], wwn[1], wwn[2], wwn[3], wwn[4],
                  wwn[5], wwn[6], wwn[7]);
    return Widen(text);
}

// Adds the port names of the initiators logged in to `adapter` to the list,
// each once, ";"-separated.
void CollectInitiators(const std::vector<fapi_fcp_adapter_initiators_t>& records, const std::u16string& adapter,
                       std::u16string& list) {
    // Records of other adapters are skipped. The duplicate test is a substring search of the whole
    // list; since every name is 23 characters and holds no ";", a hit is always the same whole
    // name.
    for (const fapi_fcp_adapter_initiators_t& record : records) {
        if (record.adapter != adapter) continue;
        for (const fapi_fcp_initiator_info_t& initiator : record.initiators) {
            const std::u16string name = WwnText(initiator.port_name);
            if (list.empty()) {
                list = name;
            } else if (list.find(name) == std::u16string::npos) {
                list += u";" + name;
            } else {
                trace_printf("FilerObjectContainer::SetUnmaskingList, SKIP duplicate initiator %s", Narrow(name).c_str());
            }
        }
    }
}

}  // namespace

// A partner named without a domain takes the local filer's suffix: filer "filerA.corp" and partner
// "filerB" give "filerB.corp".
std::u16string PartnerAddress(const std::u16string& filerName, const std::u16string& partnerName) {
    const size_t dot = filerName.find(u'.');
    // A local name with no dot has no suffix to lend, so the partner name is used as the appliance
    // gave it.
    if (dot == std::u16string::npos) return partnerName;
    // A dotted IPv4 address is no domain name: inet_addr parses it, and its tail must not be
    // appended to the partner.
    if (inet_addr(Narrow(filerName).c_str()) != INADDR_NONE) return partnerName;
    return partnerName + filerName.substr(dot);
}

// The volume and aggregate lists of one reading, read at most once and shared
// by every LUN it loads; they are forgotten when the reading ends.
class FilerObjectContainer::ReadingScope {
public:
    // While the scope lives, m_pReading points at its lists, so FindVolume, FindAggregate,
    // ListQtrees, AggregateForLun, ClaimOf and PreviousLunAt share one request per list; outside
    // it each of them asks the appliance on its own.
    explicit ReadingScope(FilerObjectContainer& container) : m_container(container) {
        m_container.m_pReading = &m_lists;
    }
    // Cleared by the destructor, also when an exception unwinds the reading, so no later call
    // reaches the lists after they are gone.
    ~ReadingScope() { m_container.m_pReading = nullptr; }
    // Not copyable: a copy would point the container at lists it does not own and clear the
    // pointer a second time.
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;

private:
    FilerObjectContainer& m_container;
    ReadingLists m_lists;
};

HRESULT FilerObjectContainer::RefreshContainer() {
    trace_printf("Refreshing a Filer. Thread %08X,  subSystem id %s  ", GetCurrentThreadId(),
                 GuidToString(m_subSystemProperties.m_prop.id).c_str());
    HRESULT hr = S_OK;
    try {
        // The scope ends inside the try, so the shared lists are gone before DumpAll runs.
        ReadingScope reading(*this);
        hr = ReadAppliance();
    } catch (...) {
        // An exception skips DumpAll; any returned failure of ReadAppliance still dumps what was
        // read and returns that code.
        trace_printf(kRefreshTrace, "caught exception");
        return E_FAIL;
    }
    DumpAll();
    return hr;
}

HRESULT FilerObjectContainer::ReadAppliance() {
    // The old cache is dropped before anything is read; a failure here leaves the reading
    // unstarted.
    HRESULT hr = DeleteCache();
    if (FAILED(hr)) {
        trace_printf("FilerObjectContainer::RefreshContainer, ERROR: failed to delete cache");
        return hr;
    }
    trace_printf("FilerObjectContainer::RefreshContainer, Cache deleted");
    // The marks of a previous reading must not carry over: NoteUnread keeps only the first note,
    // and it has to be this reading's.
    m_unread.reset();
    m_disksToGiveBack.clear();
    // Only the identity failure and the drive, protocol, controller, target and LUN failures end
    // the reading; the partner and the friendly name never do.
    if (FAILED(hr = ReadIdentity())) return hr;
    // Read before the controllers: AcceptAdapter and SetUnmaskingList decide on m_partnerUp and
    // use m_partnerAddress.
    ReadClusterPartner();
    ReadFriendlyName();
    if (FAILED(hr = ReadDrives())) return hr;
    // Provider type 2 reads Fibre Channel controllers and type 3 the iSCSI target; any other type
    // is reported and ends the reading before any LUN is read.
    switch (m_pSan->GetProviderType()) {
    case 2: hr = ReadControllers(); break;
    case 3: hr = ReadIscsiTarget(); break;
    default:
        trace_printf(kRefreshTrace, "ERROR: Provider type not supported.");
        Report(res::MSG_PROTOCOL_UNDETERMINED, {Label().c_str()});
        return VDS_E_PROVIDER_TYPE_UNKNOWN;
    }
    if (FAILED(hr)) return hr;
    // LUNs come last, since NewLunObject associates each LUN with the ports or the target just
    // read.
    return ReadLuns();
}

// The same event id goes to the event log and to the caller's error info, so both say the same
// thing.
HRESULT FilerObjectContainer::ReadIdentity() {
    FilerSystemInfo info;
    const HRESULT hr = m_filerControl.FilerValidateConnection(&info);
    SubSystemProperties& properties = m_subSystemProperties;
    if (FAILED(hr)) {
        Report(IdentityEvent(hr), {Label().c_str()});
        set_error_info_message(IdentityEvent(hr), Label());
        trace_printf("FilerObjectContainer::RefreshContainer(), ERROR: filer %s unreachable, code %08lX",
                     Narrow(m_filerName).c_str(), trace_code(hr));
        // An unreachable appliance still leaves the subsystem's properties readable, marked
        // offline and failed.
        properties.m_prop.status = VDS_SSS_OFFLINE;
        properties.m_prop.health = VDS_H_FAILED;
        return hr;
    }
    properties.m_prop.status = VDS_SSS_ONLINE;
    properties.m_prop.health = VDS_H_HEALTHY;
    // On success the friendly name starts as the appliance's system name.
    properties.m_strFriendlyName = Widen(info.systemName);
    return S_OK;
}

// When the cluster status cannot be read, only a trace is written; the partner's name and address
// are not touched.
void FilerObjectContainer::ReadClusterPartner() {
    int32_t currentTime = 0;
    bool enabled = false;
    bool interconnectUp = false;
    std::u16string partner;
    if (FAILED(m_filerControl.FilerGetClusterStatus(currentTime, enabled, interconnectUp, partner))) {
        trace_printf("FilerObjectContainer::RefreshContainer, Cluster disabled, Partner %s offline. Default to "
                     "standalone.",
                     Narrow(partner).c_str());
        return;
    }
    // A disabled cluster means no partner: its adapters are skipped and its initiators not asked.
    if (!enabled) {
        trace_printf("FilerObjectContainer::RefreshContainer, Cluster disabled....StandAlone mode");
        m_partnerUp = false;
        return;
    }
    m_partnerName = partner;
    // Every later request to the partner uses the name validated here.
    m_partnerAddress = PartnerAddress(m_filerName, partner);
    // The facade decides which appliance m_filerControl asks, so the validation below goes to the
    // partner.
    SetFacadeFiler(m_partnerAddress);
    trace_printf("FilerObjectContainer::RefreshContainer, Set to Partner %s Filer", Narrow(m_partnerAddress).c_str());
    const HRESULT hr = m_filerControl.FilerValidateConnection(nullptr);
    if (FAILED(hr)) {
        // Unreachable and bad login get their own partner events with the label and the address;
        // any other failure reports the partner offline with its address only.
        const auto code = static_cast<DWORD>(hr);
        if (code == res::MSG_FILER_UNREACHABLE)
            Report(res::MSG_CLUSTER_PARTNER_UNREACHABLE, {Label().c_str(), m_partnerAddress.c_str()});
        else if (code == res::MSG_FILER_LOGIN_INVALID)
            Report(res::MSG_CLUSTER_PARTNER_LOGIN_INVALID, {Label().c_str(), m_partnerAddress.c_str()});
        else
            Report(res::MSG_CLUSTER_PARTNER_OFFLINE, {m_partnerAddress.c_str()});
        trace_printf("FilerObjectContainer::RefreshContainer, WARNING: partner filer %s unreachable, code %08lX",
                     Narrow(m_partnerAddress).c_str(), trace_code(hr));
        m_partnerUp = false;
    } else {
        trace_printf("FilerObjectContainer::RefreshContainer, Cluster enabled, Partner %s is up.",
                     Narrow(m_partnerName).c_str());
        m_partnerUp = true;
    }
    trace_printf("FilerObjectContainer::RefreshContainer, Revert to Local Filer %s", Narrow(m_filerName).c_str());
    // Reverted on both outcomes, so every later request of the reading goes to the local
    // appliance.
    SetFacadeFiler(m_filerName);
}

HRESULT FilerObjectContainer::ReadDrives() {
    std::vector<fapi_disk_info_t> disks;
    bool none = false;
    // Emptied first, so a failed listing with no earlier list to fall back on leaves it empty and
    // a next failure has nothing old to keep.
    m_listedDisks.clear();
    // Cleared so that FailureText below reports the listing's error, not one left by an earlier
    // request.
    ClearErrorInfo();
    if (const HRESULT hr = m_filerControl.FilerListDrives(u"", disks, &none); FAILED(hr)) {
        trace_printf(kRefreshTrace, "WARNING: No drives discovered");
        // An appliance that reports it has no drives is a finished reading with no drives.
        if (none) return S_OK;
        // A disk list that could not be read does not mean that every drive
        // left; the reading did not finish.
        const std::u16string failure = FailureText(hr);
        NoteUnread(res::MSG_DRIVES_KEPT_UNLISTED, failure);
        const FilerObjectContainer* previous = PreviousReading();
        // With no earlier list there is nothing to keep: the reading goes on with no drives, and
        // the unread note stays.
        if (!previous || previous->m_listedDisks.empty()) return S_OK;
        disks = previous->m_listedDisks;
        trace_printf("FilerObjectContainer::RefreshContainer, KEEP %d drives of the previous reading",
                     static_cast<int>(disks.size()));
        Report(res::MSG_DRIVES_KEPT_UNLISTED, {Label().c_str(), failure.c_str()});
    }
    // The list used is stored, kept or new, so the next failed listing can keep it again.
    m_listedDisks = disks;
    // The bus map is built from every listed disk, foreign ones included; AllocateSlot looks disks
    // up in it.
    SetBusAdapterMap(disks);
    m_freespace = 0;
    for (size_t index = 0; index < disks.size(); ++index) {
        const fapi_disk_info_t& disk = disks[index];
        // Foreign disks make no drive and add no free space.
        if (IsForeignDisk(disk)) continue;
        // Overwritten by each own disk: after the loop it holds the last one's physical size.
        m_diskSize = static_cast<ULONGLONG>(disk.physical_space);
        GUID id{};
        m_pSan->CheckCreateGuid(IntToString(disk.id), id);
        // The drive registers itself; the container owns it from here.
        auto* drive = new (std::nothrow) ZarvoDrive(this, id, m_diskSize, &disk);
        if (!drive) {
            trace_printf("FilerObjectContainer::RefreshContainer, ERROR: Out of memory during creation of Drive "
                         "object.");
            Report(res::MSG_OUT_OF_MEMORY, {});
            return E_OUTOFMEMORY;
        }
        // The trace prints the running total, not the disk's own free space.
        m_freespace += drive->m_ullFreeSpace;
        trace_printf("FOUND Disk[%d] %s freeSpace=0x%llx", static_cast<int>(index), Narrow(disk.name).c_str(),
                     static_cast<unsigned long long>(m_freespace));
    }
    return S_OK;
}

HRESULT FilerObjectContainer::ReadControllers() {
    std::vector<fapi_fcp_adapter_info_t> adapters;
    // Without the adapter list there are no controllers: the reading fails with the listing's
    // code.
    HRESULT hr = m_filerControl.FilerListAdapters(adapters);
    if (FAILED(hr)) {
        trace_printf(kRefreshTrace, "ERROR: No FC adapters discovered!");
        Report(res::MSG_FC_ADAPTER_DISCOVERY_FAILED, {Label().c_str()});
        return hr;
    }
    SHORT accepted = 0;
    for (size_t index = 0; index < adapters.size(); ++index) {
        const fapi_fcp_adapter_info_t& adapter = adapters[index];
        if (!AcceptAdapter(adapter, static_cast<int>(index))) continue;
        ++accepted;
        trace_printf("FOUND Adapter[%d] %s type=%s", static_cast<int>(index), adapter.adapter.c_str(),
                     adapter.adapter_type.c_str());
        GUID id{};
        m_pSan->CheckCreateGuid(ControllerKey(adapter), id);
        // The controller registers itself and builds its port and paths.
        if (!new (std::nothrow) ZarvoController(this, id, 1, &adapter)) {
            trace_printf("FilerObjectContainer::RefreshContainer, ERROR:Out of memory during Controller object "
                         "creation.");
            Report(res::MSG_OUT_OF_MEMORY, {});
        }
        // Each accepted adapter adds its logged-in initiators to the one masking list of the
        // container.
        if (FAILED(SetUnmaskingList(Widen(adapter.adapter)))) trace_printf(kRefreshTrace, "SetUnmaskingList() failed....continue");
    }
    SHORT& maxControllers = m_subSystemProperties.m_prop.sMaxNumberOfControllers;
    // The maximum only grows: a subsystem that held 4 controllers and now accepts 2 still reports
    // 4.
    if (accepted > maxControllers) maxControllers = accepted;
    return S_OK;
}

// The first matching row decides; every comparison is exact.
bool FilerObjectContainer::AcceptAdapter(const fapi_fcp_adapter_info_t& adapter, int index) {
    const char* name = adapter.adapter.c_str();
    const char* type = adapter.adapter_type.c_str();
    // Only the exact spellings "ONLINE" and "online" pass; "Online" is skipped.
    if (adapter.state != "ONLINE" && adapter.state != "online") {
        trace_printf("SKIP Adapter[%d] %s type=%s status=%s", index, name, type, adapter.state.c_str());
        return false;
    }
    // A standby adapter is skipped with no trace.
    if (adapter.adapter_type == "Standby") return false;
    // A non-partner adapter flagged standby whose node name holds that text is a local standby and
    // is skipped.
    if (adapter.adapter_type != "Partner" && adapter.node_name.find("20:01:00") != std::string::npos &&
        adapter.standby) {
        trace_printf("FilerObjectContainer::RefreshContainer, Cluster enabled....Local Standby");
        trace_printf("SKIP Local Standby Adapter[%d] %s type=%s standby=%d", index, name, type, 1);
        return false;
    }
    // Partner adapters count only when ReadClusterPartner validated the partner.
    if (adapter.adapter_type == "Partner" && !m_partnerUp) {
        trace_printf("FilerObjectContainer::RefreshContainer, Cluster disabled or Partner unreachable....Partner-"
                     "StandAlone mode");
        trace_printf("SKIP Partner Adapter[%d] %s type=%s", index, name, type);
        return false;
    }
    return true;
}

HRESULT FilerObjectContainer::ReadIscsiTarget() {
    GUID targetId{};
    m_pSan->CheckCreateGuid(NarrowFromWide(m_filerName), targetId);
    // Stored before the target is built, so the LUNs of this reading are associated with this id.
    m_iscsiTargetId = targetId;
    // The unique_ptr deletes the target on every path that does not hand it to AddTargetObject.
    std::unique_ptr<ZarvoIscsiTarget> target(new (std::nothrow) ZarvoIscsiTarget(this, m_filerName, targetId));
    HRESULT hr = E_OUTOFMEMORY;
    if (!target) {
        trace_printf(kRefreshTrace, "ERROR: Out of memory during iSCSI Target object creation.");
        Report(res::MSG_OUT_OF_MEMORY, {});
    } else {
        hr = target->Initialize();
        // On success the container takes the target, and the reading's result is
        // AddTargetObject's.
        if (SUCCEEDED(hr)) return AddTargetObject(targetId, target.release());
    }
    target.reset();
    trace_printf(kRefreshTrace, "ERROR: Failed to discover iSCSI targets.");
    Report(res::MSG_ISCSI_TARGET_DISCOVERY_FAILED, {Label().c_str()});
    // E_OUTOFMEMORY when the target could not be allocated, else Initialize's failure; both report
    // the discovery failed.
    return hr;
}

HRESULT FilerObjectContainer::ReadLuns() {
    // Listed LUNs first: KeepQueuedCreations skips every id the listing already filled.
    const HRESULT hr = ReadListedLuns();
    return FAILED(hr) ? hr : KeepQueuedCreations();
}

// A creation the previous container queued but has not run is not on the appliance; it is carried
// over under its own id so its queued work can still run.
HRESULT FilerObjectContainer::KeepQueuedCreations() {
    FilerObjectContainer* previous = PreviousReading();
    if (!previous) return S_OK;
    for (const auto& [lunId, old] : previous->m_lunMap) {
        // A LUN of the appliance at the creation's path is another's: the creation's work will not take it.
        if (!old || !old->CreationQueued() || m_lunMap.contains(lunId)) continue;
        ZarvoLun* lun = NewLunObject(lunId);
        if (!lun) {
            Report(res::MSG_OUT_OF_MEMORY, {});
            return E_OUTOFMEMORY;
        }
        // Unlike KeepPreviousLun, any failure here ends the refresh.
        if (const HRESULT hr = lun->KeepQueuedCreation(*old); FAILED(hr)) {
            delete lun;
            return hr;
        }
    }
    return S_OK;
}

HRESULT FilerObjectContainer::ReadListedLuns() {
    std::vector<fapi_lun_info_t> luns;
    bool none = false;
    ClearErrorInfo();
    const HRESULT listed = m_filerControl.FilerListLuns(u"", luns, &none);
    std::u16string unlisted;
    // An appliance that holds no LUN may still hold what an interrupted change left.
    const bool unread = FAILED(listed) && !none;
    if (FAILED(listed)) trace_printf(kRefreshTrace, "WARNING: no luns discovered.");
    if (unread) {
        // Taken now: the requests that follow replace the thread's error.
        unlisted = FailureText(listed);
        NoteUnread(res::MSG_LUNS_KEPT_UNLISTED, unlisted);
    }
    // emplace adds each of the 1024 numbers that is missing as free and leaves numbers already
    // present as they are.
    HRESULT hr = InitializeLunNumbers();
    if (FAILED(hr)) {
        trace_printf("FilerObjectContainer::RefreshContainer, ERROR: InitializeLunNumbers failed hr=%d",
                     static_cast<int>(hr));
        Report(res::MSG_LUN_NUMBERS_FAILED, {HresultToString(hr)});
        return hr;
    }
    // A failed listing keeps every LUN of the previous reading; serial numbers, claims and
    // leftovers are not read.
    if (unread) return KeepPreviousLuns(unlisted);
    // Taken from the listing before the serial numbers are read.
    const UndoneDeletions undone = UndoCutDeletions(luns);
    // Fills the missing serial numbers in luns itself, so the judging and the counting below see
    // them.
    const std::vector<ReadFailure> serialRead = ReadSerialNumbers(luns);
    // The claims must exist before ReadLun: LunIdOf and the unread case look them up by path.
    JudgePreviousLuns(luns);
    // Counted once: LUNs that share a serial number are told apart by path.
    std::unordered_map<std::string, size_t> holders;
    for (const fapi_lun_info_t& lun : luns)
        if (!lun.serial_number.empty()) ++holders[lun.serial_number];
    for (size_t index = 0; index < luns.size(); ++index) {
        // holders[] on an empty serial inserts a count of 0, so a LUN without a serial number is
        // never shared.
        const bool shared = holders[luns[index].serial_number] > 1;
        if (FAILED(hr = ReadLun(luns[index], serialRead[index], shared, static_cast<int>(index)))) return hr;
    }
    // Called only after every listed LUN is read.
    GiveDisksBack(undone.rescan);
    return ReadLeftovers(luns, undone.kept);
}

std::vector<FilerObjectContainer::ReadFailure> FilerObjectContainer::ReadSerialNumbers(
    std::vector<fapi_lun_info_t>& luns) {
    // One entry per listed LUN, at the same index; entries of LUNs that needed no request stay
    // default-constructed.
    std::vector<ReadFailure> read(luns.size());
    for (size_t index = 0; index < luns.size(); ++index) {
        fapi_lun_info_t& lun = luns[index];
        if (!lun.serial_number.empty()) continue;
        ClearErrorInfo();
        if (const HRESULT hr = m_filerControl.FilerGetLunSerialNumber(lun.path, lun.serial_number); FAILED(hr)) {
            trace_printf(kRefreshTrace, "ERROR: failed to read the lun's serial number");
            // Taken now: the requests that follow replace the thread's error.
            read[index] = {hr, FailureText(hr)};
            // Cleared so that a value the failed request may have left is never taken as the LUN's
            // serial number.
            lun.serial_number.clear();
        }
    }
    return read;
}

// One LUN of the listing. A LUN whose configuration cannot be read keeps what
// the previous reading knew of it, or waits for the next reading when it is
// new; only running out of memory ends the refresh.
HRESULT FilerObjectContainer::ReadLun(const fapi_lun_info_t& record, const ReadFailure& serialRead, bool shared,
                                      int index) {
    // Without its serial number, the LUN the previous reading held at the path stays as last read.
    if (FAILED(serialRead.result)) {
        // A LUN first seen in this reading without a serial number makes no object: it waits for
        // the next reading.
        const ZarvoLun* previous = ClaimOf(record.path);
        return previous ? KeepPreviousLun(previous->GetId(), record.path, serialRead) : S_OK;
    }
    std::string key;
    GUID lunId = LunIdOf(record, shared, key);
    // Only an id this reading gave already (a LUN kept unread under it) is told apart by path.
    if (m_lunMap.contains(lunId)) {
        key = ZarvoLun::SerialKey(record.serial_number) + " at " + NarrowFromWide(record.path);
        lunId = m_pSan->NewLunGuid(key);
    }
    ZarvoLun* lun = NewLunObject(lunId);
    if (!lun) {
        Report(res::MSG_OUT_OF_MEMORY, {});
        return E_OUTOFMEMORY;
    }
    // Stored on the object so that the next reading's LunIdOf gives the claimed LUN the same key
    // back.
    lun->SetIdKey(std::move(key));
    trace_printf("FOUND Lun[%d] %s", index, Narrow(record.path).c_str());
    ClearErrorInfo();
    const HRESULT hr = lun->LoadConfig(record);
    if (FAILED(hr)) {
        // The half-loaded object is dropped; the previous LUN under the same id, if any, is kept
        // as last read.
        delete lun;
        trace_printf(kRefreshTrace, "ERROR: failed to load lun configuration");
        trace_printf("FilerObjectContainer::RefreshContainer, SKIP Lun[%d] %s, code %08lX", index,
                     Narrow(record.path).c_str(), trace_code(hr));
        return KeepPreviousLun(lunId, record.path, {hr, FailureText(hr)});
    }
    // A change still pending on the previous object of this id moves to the new one, unless that
    // object was a queued creation.
    KeepPendingChange(*lun);
    return S_OK;
}

ZarvoLun* FilerObjectContainer::NewLunObject(const GUID& lunId) {
    ZarvoLun* lun = nullptr;
    // For Fibre Channel the LUN is associated with every online port until one association fails;
    // that stops the rest, but the LUN is still returned.
    if (m_pSan->GetProviderType() == 2) {
        // Type and size start at 0: LoadConfig or KeepFrom fills them.
        lun = new (std::nothrow) ZarvoLunFCP(this, m_lunPortAssoc, lunId, 0, 0);
        for (auto portEntry = m_portsMap.begin(); lun && portEntry != m_portsMap.end(); ++portEntry) {
            VDS_PORT_PROP port{};
            portEntry->second->GetProperties(port);
            if (port.status != VDS_PRS_ONLINE) continue;
            if (FAILED(AssociateLunToPort(lunId, portEntry->first))) {
                trace_printf(kRefreshTrace, "ERROR: cannot associate lun to port");
                break;
            }
        }
    } else {
        // iSCSI LUNs are associated with the target ReadIscsiTarget stored.
        lun = new (std::nothrow) ZarvoLunIscsi(this, m_iscsiTargetId, lunId, 0, 0);
        if (lun) AssociateLunToTarget(lunId, m_iscsiTargetId);
    }
    return lun;
}

void FilerObjectContainer::JudgePreviousLuns(const std::vector<fapi_lun_info_t>& luns) {
    // Claims live only on a reading's lists, so outside a reading nothing is judged.
    if (!m_pReading) return;
    // Emptied first, so that no claim of an earlier judging stays.
    m_pReading->claims.clear();
    const FilerObjectContainer* previous = PreviousReading();
    if (!previous || previous->m_lunMap.empty()) return;
    LunReading now, before;
    // Each sighting takes its volume's uuid; within a reading the volumes are listed once for all
    // of them.
    for (const fapi_lun_info_t& record : luns) now.Add({record.path, record.serial_number, VolumeUuidOf(record.path)});
    std::vector<const ZarvoLun*> seen;
    // A queued creation is not on the appliance: the LUN at its path is another's.
    for (const auto& [id, lun] : previous->m_lunMap) {
        if (!lun || lun->CreationQueued()) continue;
        before.Add(lun->Sighting());
        seen.push_back(lun);
    }
    for (const ZarvoLun* lun : seen) {
        const LunVerdict verdict = now.Judge(lun->Sighting(), &before);
        // Only a LUN found the same or moved claims the current path; any other fate leaves the
        // path to a new id.
        if (verdict.fate != LunFate::same && verdict.fate != LunFate::moved) continue;
        if (verdict.fate == LunFate::moved)
            trace_printf("FilerObjectContainer::RefreshContainer, lun %s renamed to %s",
                         Narrow(lun->GetIdentificationText()).c_str(), Narrow(verdict.now->path).c_str());
        // try_emplace keeps the first claim of a path, in the order of the previous map.
        m_pReading->claims.try_emplace(verdict.now->path, lun);
    }
}

const ZarvoLun* FilerObjectContainer::ClaimOf(const std::u16string& path) const {
    // Null outside a reading and for a path no previous LUN claimed.
    if (!m_pReading) return nullptr;
    const auto found = m_pReading->claims.find(path);
    return found == m_pReading->claims.end() ? nullptr : found->second;
}

std::u16string FilerObjectContainer::VolumeUuidOf(const std::u16string& path) {
    std::vector<fapi_volume_info_t> storage;
    const fapi_volume_info_t* volume = nullptr;
    // FindVolume's result is not checked: a failed listing or an unknown volume gives an empty
    // uuid.
    FindVolume(VolumeOfPath(path), storage, volume);
    // Copied out before return, since outside a reading the volume points into the local storage.
    return volume ? volume->uuid : std::u16string();
}

GUID FilerObjectContainer::LunIdOf(const fapi_lun_info_t& record, bool shared, std::string& key) {
    // The LUN the previous reading held keeps its id, where it was or renamed.
    if (const ZarvoLun* previous = ClaimOf(record.path)) {
        key = previous->IdKey();
        return previous->GetId();
    }
    // Any other is new, whatever serial number it carries: an id that named
    // a LUN never names another. Serial numbers can be set on the appliance:
    // LUNs that share one are told apart by path, never by the order of the listing.
    key = ZarvoLun::SerialKey(record.serial_number);
    // Two LUNs listed with the same serial get keys SerialKey(serial) + " at /vol/a/l" and + " at
    // /vol/b/l", so the order of the listing never changes which id each gets.
    if (shared) key += " at " + NarrowFromWide(record.path);
    return m_pSan->NewLunGuid(key);
}

const ZarvoLun* FilerObjectContainer::PreviousLunAt(const std::u16string& path) {
    const FilerObjectContainer* previous = PreviousReading();
    if (!previous) return nullptr;
    // Indexed once per reading: a reading may look up each of its LUNs.
    std::optional<std::unordered_map<std::u16string, const ZarvoLun*>> single;
    // Within a reading the index is built once on m_pReading; outside one it is built in the local
    // optional for this call alone.
    auto& index = m_pReading ? m_pReading->previousLuns : single;
    if (!index) {
        index.emplace();
        // A queued creation is not on the appliance: the LUN at its path is another's.
        for (const auto& [id, lun] : previous->m_lunMap)
            if (lun && !lun->CreationQueued()) index->emplace(lun->GetIdentificationText(), lun);
    }
    const auto found = index->find(path);
    return found == index->end() ? nullptr : found->second;
}

void FilerObjectContainer::KeepPendingChange(ZarvoLun& lun) {
    const FilerObjectContainer* previous = PreviousReading();
    if (!previous) return;
    const auto found = previous->m_lunMap.find(lun.GetId());
    // A queued creation's pending change belongs to its own object, which KeepQueuedCreations
    // carries over.
    if (found != previous->m_lunMap.end() && found->second && !found->second->CreationQueued())
        lun.KeepPendingChange(*found->second);
}

FilerObjectContainer* FilerObjectContainer::PreviousReading() {
    // The SAN's current container, when it is not this one; null without a SAN.
    FilerObjectContainer* previous = m_pSan ? m_pSan->GetContainer() : nullptr;
    return previous == this ? nullptr : previous;
}

HRESULT FilerObjectContainer::KeepPreviousLun(const GUID& lunId, const std::u16string& path,
                                              const ReadFailure& failure) {
    FilerObjectContainer* previous = PreviousReading();
    if (!previous) return S_OK;
    const auto found = previous->m_lunMap.find(lunId);
    // Without a previous reading or a previous LUN under that id there is nothing to keep, and the
    // reading goes on.
    if (found == previous->m_lunMap.end() || !found->second) return S_OK;
    ZarvoLun* lun = NewLunObject(lunId);
    if (!lun) {
        Report(res::MSG_OUT_OF_MEMORY, {});
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = lun->KeepFrom(*found->second);
    if (FAILED(hr)) {
        delete lun;
        // Only running out of memory ends the refresh; any other failure of KeepFrom drops the LUN
        // from this reading.
        return hr == E_OUTOFMEMORY ? hr : S_OK;
    }
    trace_printf("FilerObjectContainer::RefreshContainer, KEEP Lun %s as last read, code %08lX",
                 Narrow(path).c_str(), trace_code(failure.result));
    Report(res::MSG_LUN_KEPT_UNREAD, {Label().c_str(), path.c_str(), failure.reason.c_str()});
    return S_OK;
}

void FilerObjectContainer::NoteUnread(DWORD message, const std::u16string& reason) {
    // The first note of a reading wins: when drives and then LUNs fail, the drives' message and
    // reason stay.
    if (!m_unread) m_unread = UnreadKind{message, reason};
}

HRESULT FilerObjectContainer::KeepPreviousLuns(const std::u16string& failure) {
    FilerObjectContainer* previous = PreviousReading();
    // The event is reported only when there are previous LUNs to keep, and once for the whole set.
    if (!previous || previous->m_lunMap.empty()) return S_OK;
    trace_printf("FilerObjectContainer::RefreshContainer, KEEP %d luns of the previous reading",
                 static_cast<int>(previous->m_lunMap.size()));
    Report(res::MSG_LUNS_KEPT_UNLISTED, {Label().c_str(), failure.c_str()});
    for (const auto& [lunId, old] : previous->m_lunMap) {
        if (!old || old->CreationQueued()) continue;  // not on the appliance: KeepQueuedCreations keeps it
        ZarvoLun* lun = NewLunObject(lunId);
        if (!lun) {
            Report(res::MSG_OUT_OF_MEMORY, {});
            return E_OUTOFMEMORY;
        }
        if (const HRESULT hr = lun->KeepFrom(*old); FAILED(hr)) {
            delete lun;
            // A LUN that cannot be kept for any other reason is left out, and the rest are still
            // kept.
            if (hr == E_OUTOFMEMORY) return hr;
        }
    }
    return S_OK;
}

namespace {

template <typename Record>
using SharedList = FilerObjectContainer::SharedList<Record>;

// The names under which a record is found.
template <typename Visit>
void ForEachName(const fapi_volume_info_t& volume, Visit&& visit) {
    // A volume is found only by its own name.
    visit(volume.name);
}
template <typename Visit>
void ForEachName(const fapi_aggr_info_t& aggregate, Visit&& visit) {
    // An aggregate is found by its name or by the name of any of its volumes, so FindAggregate
    // with a volume name gives the aggregate holding that volume.
    visit(aggregate.name);
    for (const fapi_volume_info_t& volume : aggregate.volumes) visit(volume.name);
}

template <typename Record>
bool HoldsName(const Record& record, const std::u16string& name) {
    bool holds = false;
    // Once a name matches, the rest are still visited but cannot change the answer.
    ForEachName(record, [&](const std::u16string& held) { holds = holds || held == name; });
    return holds;
}

// The first record of the list that holds the name.
template <typename Record>
const Record* FindByName(const std::vector<Record>& records, const std::u16string& name) {
    // A linear search; the first match wins, as in the index of FindShared.
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const Record& record) { return HoldsName(record, name); });
    return found == records.end() ? nullptr : &*found;
}

// The same answer from a reading's shared list, through its index; the list is
// read and indexed on first use.
template <typename Record, typename Read>
HRESULT FindShared(SharedList<Record>& list, Read&& read, const std::u16string& name, const Record*& found) {
    // Read once per reading: later calls return the first request's result, a failure too, without
    // asking again.
    if (!list.read) {
        list.result = read(list.records);
        for (size_t i = 0; i < list.records.size(); ++i)
            ForEachName(list.records[i], [&](const std::u16string& held) { list.firstByName.try_emplace(held, i); });
        list.read = true;
    }
    const auto at = list.firstByName.find(name);
    // The index holds positions; the list is not changed after it is read, so the pointer stays
    // valid until the reading ends.
    found = at == list.firstByName.end() ? nullptr : &list.records[at->second];
    return list.result;
}

}  // namespace

HRESULT FilerObjectContainer::FindVolume(const std::u16string& name, std::vector<fapi_volume_info_t>& storage,
                                         const fapi_volume_info_t*& volume) {
    // Within a reading the shared list answers; outside one the caller's storage holds the list
    // and the result points into it.
    const auto read = [this](std::vector<fapi_volume_info_t>& list) { return m_filerControl.FilerListVolumes(list); };
    if (m_pReading) return FindShared(m_pReading->volumes, read, name, volume);
    const HRESULT hr = read(storage);
    volume = FindByName(storage, name);
    return hr;
}

namespace {

// Every field but the volumes is copied, so the aggregate a LUN holds carries no volume list.
fapi_aggr_info_t WithoutVolumeNames(const fapi_aggr_info_t& a) {
    fapi_aggr_info_t copy;
    copy.reserved_text1 = a.reserved_text1;
    copy.name = a.name;
    copy.uuid = a.uuid;
    copy.disk_count = a.disk_count;
    copy.files_total = a.files_total;
    copy.files_used = a.files_used;
    copy.reserved_text2 = a.reserved_text2;
    copy.plex_count = a.plex_count;
    copy.volume_count = a.volume_count;
    copy.raid_size = a.raid_size;
    copy.size_available = a.size_available;
    copy.size_percentage_used = a.size_percentage_used;
    copy.size_total = a.size_total;
    copy.size_used = a.size_used;
    copy.raid_status = a.raid_status;
    copy.state = a.state;
    copy.type = a.type;
    copy.plexes = a.plexes;
    return copy;
}

}  // namespace

std::shared_ptr<const fapi_aggr_info_t> FilerObjectContainer::AggregateForLun(const fapi_aggr_info_t& listed) {
    // Outside a reading each call makes its own copy.
    if (!m_pReading) return std::make_shared<const fapi_aggr_info_t>(WithoutVolumeNames(listed));
    // Keyed by the listed record's address, which stays put in the shared list during the reading:
    // every LUN of one aggregate shares one copy.
    auto& kept = m_pReading->lunAggregates[&listed];
    if (!kept) kept = std::make_shared<const fapi_aggr_info_t>(WithoutVolumeNames(listed));
    return kept;
}

HRESULT FilerObjectContainer::FindAggregate(const std::u16string& name, std::vector<fapi_aggr_info_t>& storage,
                                            const fapi_aggr_info_t*& aggregate) {
    const auto read = [this](std::vector<fapi_aggr_info_t>& list) { return m_filerControl.FilerListAggregates(list); };
    if (m_pReading) return FindShared(m_pReading->aggregates, read, name, aggregate);
    const HRESULT hr = read(storage);
    aggregate = FindByName(storage, name);
    return hr;
}

HRESULT FilerObjectContainer::ListQtrees(const std::u16string& volume, std::vector<fapi_qtree_info_t>& storage,
                                         const std::vector<fapi_qtree_info_t>*& qtrees) {
    qtrees = &storage;
    // Outside a reading the volume is asked alone, and the list lives in the caller's storage.
    if (!m_pReading) return m_filerControl.FilerListQtrees(volume, storage);
    QtreeLists& lists = m_pReading->qtrees;
    // Tried once per reading; the grouped entries all carry S_OK.
    if (!lists.tried) {
        lists.tried = true;
        std::vector<fapi_qtree_info_t> all;
        lists.whole = SUCCEEDED(m_filerControl.FilerListAllQtrees(all));
        // Its refusal is no failure of the reading: each volume is asked instead.
        if (!lists.whole) ClearErrorInfo();
        for (fapi_qtree_info_t& qtree : all)
            lists.byVolume.try_emplace(qtree.volume, S_OK, std::vector<fapi_qtree_info_t>{})
                .first->second.second.push_back(std::move(qtree));
    }
    auto found = lists.byVolume.find(volume);
    // A volume not yet in the map is settled once and stored, so it is never asked twice in one
    // reading.
    if (found == lists.byVolume.end()) {
        std::vector<fapi_qtree_info_t> list;
        HRESULT hr = E_FAIL;
        // When the whole listing succeeded and named no qtree of a named volume, E_FAIL and an
        // empty list are stored with no request; otherwise the volume is asked alone.
        if (lists.whole && !volume.empty()) trace_printf(kRefreshTrace, "no qtree listed for the volume");
        else hr = m_filerControl.FilerListQtrees(volume, list);
        found = lists.byVolume.try_emplace(volume, hr, std::move(list)).first;
    }
    qtrees = &found->second.second;
    return found->second.first;
}

HRESULT FilerObjectContainer::SetUnmaskingList(const std::u16string& adapterName) {
    std::vector<fapi_fcp_adapter_initiators_t> records;
    // A failed local listing does not skip the partner's initiators.
    if (FAILED(m_filerControl.FilerListAdaptersInitiators(nullptr, records)))
        trace_printf(kUnmaskTrace, "no initiators connected");
    else
        CollectInitiators(records, adapterName, m_strMaskingList);

    // Partner initiators join the same list; the facade goes back to the local appliance right
    // after the one request, before its result is used.
    if (m_partnerUp) {
        SetFacadeFiler(m_partnerAddress);
        trace_printf("FilerObjectContainer::SetUnmaskingList, Set to Partner %s Filer", Narrow(m_partnerAddress).c_str());
        std::vector<fapi_fcp_adapter_initiators_t> partnerRecords;
        const HRESULT hr = m_filerControl.FilerListAdaptersInitiators(nullptr, partnerRecords);
        trace_printf("FilerObjectContainer::SetUnmaskingList, Revert to Local Filer %s", Narrow(m_filerName).c_str());
        SetFacadeFiler(m_filerName);
        if (FAILED(hr))
            trace_printf(kUnmaskTrace, "no initiators connected");
        else
            CollectInitiators(partnerRecords, adapterName, m_strMaskingList);
    }
    trace_printf("FilerObjectContainer::SetUnmaskingList, m_strMaskingList = %s", Narrow(m_strMaskingList).c_str());
    // The list is only appended to here, across every adapter of the reading.
    return S_OK;
}

bool FilerObjectContainer::IsPathPresent(const BYTE (&portWwn)[8], const std::string& adapterName) {
    std::vector<fapi_fcp_adapter_initiators_t> records;
    // Asks the local appliance only; its failure means no path.
    const HRESULT hr = m_filerControl.FilerListAdaptersInitiators(nullptr, records);
    if (FAILED(hr)) {
        trace_printf(kPathTrace, "no initiators connected");
        return false;
    }
    // Compared as formatted text, the form CollectInitiators uses.
    const std::u16string wanted = WwnText(portWwn);
    trace_printf("FilerObjectContainer::IsPathPresent, WwnPort =  %s ", Narrow(wanted).c_str());
    std::u16string controllerName;
    GetFCPAdapter(adapterName, controllerName);
    // Without a controller of that name no record can be the adapter's.
    const bool known = NarrowFromWide(controllerName) == adapterName;
    for (const fapi_fcp_adapter_initiators_t& record : records) {
        if (!known || record.adapter != controllerName) continue;
        for (const fapi_fcp_initiator_info_t& initiator : record.initiators) {
            if (WwnText(initiator.port_name) != wanted) continue;
            trace_printf("FilerObjectContainer::IsPathPresent, initiator %s connected", Narrow(wanted).c_str());
            return true;
        }
    }
    trace_printf("FilerObjectContainer::IsPathPresent, hr=%lx initiator %s NOT connected", trace_code(hr),
                 Narrow(wanted).c_str());
    return false;
}

bool FilerObjectContainer::AllocateSlot(SHORT& busNumber, SHORT& slotNumber, const fapi_disk_info_t& disk) {
    try {
        // The bus comes from the map ReadDrives built, keyed by the disk's host adapter; a disk of
        // an unknown adapter gets no slot.
        const auto bus = m_busAdapterMap.find(disk.host_adapter);
        if (bus == m_busAdapterMap.end()) {
            trace_printf(kSlotTrace, "Failed to find the adapter name");
            return false;
        }
        busNumber = bus->second;
        // atoi gives 0 for text that is not a number: shelf "2", bay "5" gives slot 19, and an
        // empty shelf and bay give -14.
        const auto shelf = static_cast<SHORT>(std::atoi(Narrow(disk.shelf).c_str()));
        const auto bay = static_cast<SHORT>(std::atoi(Narrow(disk.bay).c_str()));
        slotNumber = static_cast<SHORT>((shelf - 1) * kSlotsPerBus + bay);
        SHORT& buses = m_subSystemProperties.m_prop.sNumberOfInternalBuses;
        // The subsystem's bus count is raised to the highest bus number a slot was allocated on.
        if (busNumber > buses) buses = busNumber;
        return true;
    } catch (const std::exception&) {
        trace_printf(kSlotTrace, "caught exception");
        return false;
    }
}
