// The life of a subsystem: construction, initialisation against the
// appliance, refresh into the spare container with the comparison that
// announces the changes, deactivation, the appliance thread and teardown.
#include <model/zarvo_san.h>
#include <filer/appliance_label.h>

#include <model/filer_object_container.h>
#include <model/work_queue.h>

#include <hostlib/autolock.h>
#include <hostlib/com_error.h>
#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/clock.h>
#include <platform/com_error.h>
#include <platform/event.h>
#include <platform/text.h>
#include <platform/thread.h>
#include <res/message_ids.h>

#include <new>
#include <utility>

#include <model/appliance_contact.h>

#include <chrono>
#include <string>

#include "../lun/lun_failure.h"

namespace {

constexpr int kStopPolls = 300;
constexpr DWORD kStopPollMs = 100;

std::string Narrow(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }

bool IsNilId(const GUID& id) { return IsEqualGUID(id, GUID_NULL); }

void Report(DWORD eventId, std::initializer_list<const WCHAR*> inserts) {
    process_event_reporter().LogEvent(eventId, static_cast<WORD>(inserts.size()), inserts.begin());
}

}  // namespace

ZarvoSan::ZarvoSan() {
    trace_printf("ZarvoSan::ZarvoSan(): entering.");
    InitializeCriticalSection(&m_lock);
    m_pContainer = new FilerObjectContainer();
    m_pSpareContainer = new FilerObjectContainer();
    trace_printf("ZarvoSan::ZarvoSan(): leaving.");
}

HRESULT ZarvoSan::Initialize(const CFilerRecord& record, LONG providerType, bool firstEnumerationDone) {
    TraceScope scope("ZarvoSan::Initialize");
    BeginOperation();
    // The load is one reading, from the first request to the last.
    const auto began = std::chrono::steady_clock::now();
    const ReadingBound bound;
    HRESULT hr = Load(record, providerType, firstEnumerationDone);
    // Whichever request it cut, a load past its bound failed for the
    // appliance's slowness: said as a refresh says it (the events of the
    // failed requests are reported).
    if (FAILED(hr) && ReadingBound::Exceeded()) {
        trace_printf("ZarvoSan::Initialize(): filer %s stopped answering", Narrow(m_filerName).c_str());
        SetSlowReading(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began),
                       SlowReading::First);
        hr = static_cast<HRESULT>(res::MSG_FILER_UNREACHABLE);
    }
    return hr;
}

HRESULT ZarvoSan::Load(const CFilerRecord& record, LONG providerType, bool firstEnumerationDone) {
    m_logonData = record;
    m_iProviderType = providerType;
    m_filerName = m_logonData.GetDisplayName();
    m_applianceHost = Narrow(m_filerName);
    m_userName = m_logonData.GetUserName();
    m_password = m_logonData.GetPassword();
    m_filerControl.m_strFilerName = m_filerName;
    m_filerControl.m_strUserName = m_userName;
    m_filerControl.m_strPassword = m_password;

    HRESULT hr = m_filerControl.FilerValidateConnection(&m_systemInfo);
    if (FAILED(hr)) {
        trace_printf("ZarvoSan::Initialize(), ERROR: filer %s unreachable, code %08lX", Narrow(m_filerName).c_str(),
                     trace_code(hr));
        const auto code = static_cast<DWORD>(hr);
        const bool ownEvent = code == res::MSG_FILER_UNREACHABLE || code == res::MSG_FILER_LOGIN_INVALID;
        const DWORD event = ownEvent ? code : res::MSG_SUBSYSTEM_UNREACHABLE;
        Report(event, {Label().c_str()});
        set_error_info_message(event, Label());
        return hr;
    }
    // Messages name the appliance by its system name from now on, until its
    // container reads the name it was given (a reading cut short may not).
    appliance_label::Learn(m_filerName, platform::utf8_to_wide_lossy(m_systemInfo.systemName));
    std::u16string versionText;
    hr = m_filerControl.FilerGetVersion(m_filerName, versionText);
    if (FAILED(hr)) {
        trace_printf("ZarvoSan::Initialize(), ERROR: could not read Zarvo version from '%s'",
                     Narrow(m_filerName).c_str());
        return hr;
    }
    try {
        m_version = filer_version::from_string(versionText);
    } catch (const _com_error& error) {
        return error.Error();
    }
    trace_printf("ZarvoSan::Initialize(): Filer \"%s\" is %s s/n %s running Zarvo %s", m_systemInfo.systemName.c_str(),
                 Narrow(m_systemInfo.model).c_str(), m_systemInfo.serialNumber.c_str(),
                 Narrow(m_version.text()).c_str());
    hr = CheckMinimumZarvoVersion(m_iProviderType, m_version);
    if (FAILED(hr)) {
        const std::u16string systemName = platform::utf8_to_wide_lossy(m_systemInfo.systemName);
        Report(static_cast<DWORD>(hr), {systemName.c_str(), m_version.c_str()});
        set_error_info_message(static_cast<DWORD>(hr), systemName, std::u16string(m_version.c_str()));
        return hr;
    }

    GUID id{};
    const std::string& serial = m_systemInfo.serialNumber;
    if (!serial.empty()) {
        // The serial number keeps the id the same across restarts.
        id = GuidFromBytes(serial.data(), serial.size());
    } else {
        trace_printf("ZarvoSan::Initialize(): Filer \"%s\" did not report serial number, using non-persistent "
                     "default",
                     m_systemInfo.systemName.c_str());
        UuidCreate(&id);
    }

    m_subsystemId = id;
    hr = m_pContainer->InitializeContainer(this, id, m_filerName, m_userName, m_password);
    if (SUCCEEDED(hr)) hr = m_pSpareContainer->InitializeContainer(this, id, m_filerName, m_userName, m_password);
    if (firstEnumerationDone) SendSyncNotification(m_pContainer->GetArriveType(), id);
    if (SUCCEEDED(hr)) hr = RefreshSubSystem();
    if (SUCCEEDED(hr)) hr = m_filerThread.Start(FilerThreadEntry, this, GuidToWString(id).c_str());
    trace_printf("ZarvoSan::Initialize(): returning %08lX", trace_code(hr));
    return hr;
}

// A refresh is a work item of the subsystem's own queue: it runs after the
// work queued before it and before the work queued after it, so it ends in
// its own time however busy the subsystem is, and a call waits for it only
// while it runs. Before the first reading (no worker yet), and on the worker
// itself, it reads at once.
HRESULT ZarvoSan::RefreshSubSystem(const std::function<void()>& over) {
    ZarvoWorkerThread* worker = nullptr;
    {
        CCriticalSectionHolder lock(&m_lock);
        worker = m_pWorkerThread;
    }
    if (!worker || worker->GetState() != ZarvoWorkerThread::Running || worker->IsWorkerThread())
        return ReadSubSystem(over);
    BeginOperation();
    auto* async = new (std::nothrow) ZarvoAsync();
    if (!async) return E_OUTOFMEMORY;
    // No caller's hold: the refresh reads nothing back after it.
    const WorkHold::Arm unheld(nullptr);
    HRESULT hr = QueueWork(WorkItem{SUBSYSTEM_REFRESH, 0, VDS_OT_SUB_SYSTEM, GUID_NULL, {}, async, nullptr, over});
    if (SUCCEEDED(hr)) async->Wait(&hr, nullptr);
    async->Release();
    return hr;
}

HRESULT ZarvoSan::ReadSubSystem(const std::function<void()>& over) {
    AutoLock lock(&m_lock);
    const HRESULT hr = ReadSubSystemLocked();
    if (over) over();
    return hr;
}

HRESULT ZarvoSan::ReadSubSystemLocked() {
    try {
        AutoLock lock(&m_lock);
        BeginOperation();
        if (!m_bActive) {
            // Its departure is announced: nothing of it may arrive or change after it.
            trace_printf("ZarvoSan::ReadSubSystem(): %s", "the subsystem has departed, not read");
            return VDS_E_OBJECT_DELETED;
        }
        trace_printf("Refreshing a Filer. Thread %08X,  subSystem id %s  ", GetCurrentThreadId(),
                     GuidToString(m_pContainer->GetID()).c_str());
        const auto began = std::chrono::steady_clock::now();
        const ReadingBound bound;
        const ContactWatch watch(m_applianceHost);
        HRESULT hr = m_pSpareContainer->RefreshContainer();
        if (ReadingBound::Exceeded()) {
            // Parts the reading could not get in its time were kept from the
            // last one: the appliance was not read. The user learns that it
            // was slow, not gone.
            trace_printf("ZarvoSan::RefreshSubSystem(): filer %s stopped answering", Narrow(m_filerName).c_str());
            SetSlowReading(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began),
                           SlowReading::Again);
            if (SUCCEEDED(hr)) hr = static_cast<HRESULT>(res::MSG_FILER_UNREACHABLE);
        }
        const bool firstReading = !m_pWorkerThread;
        if (!m_pWorkerThread) {
            m_pWorkerThread = new (std::nothrow) ZarvoWorkerThread(this);
            if (!m_pWorkerThread) return E_OUTOFMEMORY;
            const HRESULT started = m_pWorkerThread->Init();
            if (SUCCEEDED(hr)) hr = started;
        }
        if (SUCCEEDED(hr)) {
            trace_printf("Swapping containers");
            // The reading's own status stands: the comparison announces a change.
            m_bUnreachable = false;
            std::swap(m_pContainer, m_pSpareContainer);
            std::vector<NotificationEntry> notifications;
            if (m_pContainer->CompareContainers(*m_pSpareContainer, notifications) != S_OK)
                trace_printf("Failed to find all changed notifications");
            SendSyncNotification(notifications);
            RetireDepartedLunIds();
            // What could not be listed was kept as last read, but the reading
            // did not finish: it fails, naming it. The first reading keeps the
            // subsystem loaded with what it could read.
            if (!firstReading) hr = FailUnread();
        } else if (!firstReading && ReadingBound::Exceeded()) {
            // The objects stay as last read; the subsystem tells that the
            // appliance did not answer in time until it answers again. The
            // failed requests have reported their events.
            SetReachable(false);
        } else if (!firstReading) {
            // The reading's own status stands; an identity request that found
            // no appliance leaves it offline until the appliance answers again.
            if (m_pContainer->TakeStatusOf(*m_pSpareContainer))
                SendSyncNotification(m_pContainer->GetModifyType(), m_pContainer->GetID());
            SubSystemProperties properties;
            m_pContainer->GetProperties(properties);
            m_bUnreachable = watch.Lost() && properties.m_prop.status == VDS_SSS_OFFLINE;
        }
        // Brought online by the reading whatever its outcome: the host gets their disks back.
        GiveDisksBack((SUCCEEDED(hr) ? m_pContainer : m_pSpareContainer)->TakeDisksToGiveBack());
        return hr;
    } catch (...) {
        trace_printf("ZarvoSan::ReadSubSystem(): %s", "caught exception");
        return E_FAIL;
    }
}

void ZarvoSan::FollowAppliance() {
    if (!m_listingOutdated) return;
    m_listingOutdated = false;
    IErrorInfo* reason = nullptr;
    GetErrorInfo(0, &reason);
    const HRESULT hr = ReadSubSystem();
    trace_printf("ZarvoSan::FollowAppliance(): read again, %08lX", trace_code(hr));
    SetErrorInfo(0, reason);
    if (reason) reason->Release();
}

void ZarvoSan::SetSlowReading(std::chrono::seconds took, SlowReading reading) const {
    // A first reading that ends early lists nothing of the appliance: there is no last reading to keep.
    const std::u16string kept = reading == SlowReading::First ? u"it is not listed until a refresh reads it."
                                                              : u"its objects are as last read.";
    lun_failure::SetReason(u"Subsystem \"" + Label() + u"\" did not answer within " +
                           platform::utf8_to_wide_lossy(std::to_string(took.count())) + u" seconds; " + kept);
}

std::u16string ZarvoSan::Label() const { return appliance_label::Of(m_filerName); }

HRESULT ZarvoSan::FailUnread() const {
    const auto& unread = m_pContainer->Unread();
    if (!unread) return S_OK;
    trace_printf("ZarvoSan::RefreshSubSystem(): filer %s was not read whole, code %08lX", Narrow(m_filerName).c_str(),
                 trace_code(static_cast<HRESULT>(unread->message)));
    set_error_info_message(unread->message, Label(), unread->reason);
    return static_cast<HRESULT>(unread->message);
}

void ZarvoSan::NoteContact(const ContactWatch& watch) {
    if (watch.Lost() && !m_bUnreachable) {
        trace_printf("ZarvoSan: filer %s does not answer, subsystem offline", Narrow(m_filerName).c_str());
        Report(res::MSG_SUBSYSTEM_UNREACHABLE, {Label().c_str()});
        SetReachable(false);
    } else if (watch.Reached() && m_bUnreachable) {
        trace_printf("ZarvoSan: filer %s answers again, subsystem online", Narrow(m_filerName).c_str());
        SetReachable(true);
    }
}

void ZarvoSan::SetReachable(bool reachable) {
    m_bUnreachable = !reachable;
    if (m_pContainer->SetReachable(reachable))
        SendSyncNotification(m_pContainer->GetModifyType(), m_pContainer->GetID());
}

// The containers trade places under the San lock: read the id under it too.
GUID ZarvoSan::CurrentId() {
    CCriticalSectionHolder lock(&m_lock);
    return m_pContainer->GetID();
}

HRESULT ZarvoSan::SetSANInactive() {
    trace_printf("Making the Filer Object inactive, ID  %s", GuidToString(CurrentId()).c_str());
    m_bActive = false;
    // Nothing of it changes after its departure.
    StopGivingBack();
    m_filerThread.SignalStop();
    int polls = 0;
    for (; polls < kStopPolls && m_filerThread.IsRunning(); ++polls) Sleep(kStopPollMs);
    if (polls == kStopPolls && m_filerThread.IsRunning())
        trace_printf("Failed to stop the Filer thread after 30 seconds. Thread ID %d ",
                     static_cast<int>(m_filerThread.m_dwThreadId));
    {
        CCriticalSectionHolder lock(&m_lock);
        const GUID id = m_pContainer->GetID();
        // A subsystem that never got its id was never announced: no departure.
        const HRESULT hr = IsNilId(id) ? S_OK : SendSyncNotification(m_pContainer->GetDepartType(), id);
        trace_printf("ZarvoSan::SetSANInactive(): returning %08lX", trace_code(hr));
    }
    return S_OK;
}

unsigned ZarvoSan::FilerThreadEntry(void* san) {
    trace_printf("ZarvoSan::FilerThreadEntry");
    return static_cast<ZarvoSan*>(san)->FilerThreadWork();
}

unsigned ZarvoSan::FilerThreadWork() {
    trace_printf("Filer refresh thread  is created for ThreadID :%08X  FilerID %s ", GetCurrentThreadId(),
                 GuidToString(CurrentId()).c_str());
    const DWORD reason = WaitForSingleObject(m_filerThread.m_hStopEvent, INFINITE);
    trace_printf("Terminating the  Filer refresh thread. reason %d, Id:%08X ", static_cast<int>(reason),
                 GetCurrentThreadId());
    m_filerThread.ThreadFinished();
    trace_printf("Filer refresh thread is Terminated.  Thread Id:%08X,  ", GetCurrentThreadId());
    return 0;
}

ZarvoSan::~ZarvoSan() {
    try {
        trace_printf("ZarvoSan::~ZarvoSan(): entering.");
        if (m_bActive) SetSANInactive();
        StopGivingBack();
        if (m_pWorkerThread) {
            m_pWorkerThread->Drain();
            delete m_pWorkerThread;
            m_pWorkerThread = nullptr;
        }
        CCriticalSectionHolder lock(&m_lock);
        delete m_pContainer;
        delete m_pSpareContainer;
        m_pContainer = m_pSpareContainer = nullptr;
        m_guidMap.clear();
    } catch (...) {
        trace_printf("ZarvoSan::~ZarvoSan(): %s", "caught exception");
    }
    trace_printf("ZarvoSan::~ZarvoSan(): returning %08lX", trace_code(S_OK));
    DeleteCriticalSection(&m_lock);
}
