/*
 * ZarvoAsync is a reference-counted handle on one piece of queued work. The worker sets a result
 * and calls WakeUp, which keeps the thread's error information on failure, delivers and frees any
 * pending notification set, and then signals the manual-reset event that Wait blocks on.
 * QueryStatus reports a stored percentage or, after StartAutoPercentage, one estimated from
 * elapsed ticks. A Running scope makes an async its thread's current one, so the static
 * SetRunning* calls and PassingStage reach it without a pointer; with a non-nil object id it is
 * also listed on a process-wide board that RunningOn searches.
 */
#include <model/async.h>

#include <hostlib/trace.h>
#include <platform/clock.h>
#include <platform/errorinfo.h>
#include <platform/event.h>
#include <platform/handle.h>
#include <platform/vds.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {
// What the latest Wait on this thread found its work ending with.
thread_local WorkStage t_waited;
}  // namespace

// The event is manual-reset and starts unsignaled, so every Wait made after WakeUp returns at
// once; the result reads as pending until SetResult.
ZarvoAsync::ZarvoAsync() : m_hrResult(VDS_E_OPERATION_PENDING), m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    TraceScope scope("ZarvoAsync::ZarvoAsync");
}

ZarvoAsync::~ZarvoAsync() {
    TraceScope scope("ZarvoAsync::~ZarvoAsync");
    if (m_event) {
        CloseHandle(m_event);
        trace_printf("ZarvoAsync::~ZarvoAsync(): %s", "m_event handle closed.");
    }
    if (m_pErrorInfo) m_pErrorInfo->Release();
    if (m_pNotifications) {
        delete m_pNotifications;  // never delivered: the work did not complete
        trace_printf("ZarvoAsync::~ZarvoAsync(): %s", "m_pNotifications deleted.");
    }
}

HRESULT ZarvoAsync::Cancel() {
    TraceScope scope("ZarvoAsync::Cancel");
    // Cancel stops nothing: it reports every request as too late.
    return VDS_E_CANCEL_TOO_LATE;
}

HRESULT ZarvoAsync::Wait(HRESULT* result, GUID* id) {
    TraceScope scope("ZarvoAsync::Wait");
    WaitForSingleObject(m_event, INFINITE);
    // An older failure of this thread must not stand for the work's outcome.
    SetErrorInfo(0, FAILED(m_hrResult.load()) ? m_pErrorInfo : nullptr);
    if (result) *result = m_hrResult.load();
    if (id) *id = m_id;
    // Kept per thread, so the caller can pick it up with TakeWaitedStage after Wait returns, which
    // also resets it.
    t_waited = Stage();
    return S_OK;
}

HRESULT ZarvoAsync::QueryStatus(HRESULT* result, ULONG* percent) {
    if (result) *result = m_hrResult.load();
    if (percent) {
        const int32_t stored = m_iPercent.load();
        if (stored != kAutoPercent) {
            *percent = static_cast<ULONG>(stored);
        } else {
            // A zero duration counts as 1 ms. Example: a duration of 20000 ms with 5000 ms elapsed
            // gives 5000*100/20000 = 25, and the estimate is then held to kMaxEstimate at most.
            const DWORD duration = m_dwDuration.load() ? m_dwDuration.load() : 1;
            const DWORD estimate = ((GetTickCount() - m_dwStartTick.load()) * 100u) / duration;
            *percent = estimate > kMaxEstimate ? kMaxEstimate : estimate;
        }
    }
    return S_OK;
}

void ZarvoAsync::AddRef() { m_lRefCount.fetch_add(1); }

void ZarvoAsync::Release() {
    // fetch_sub returns the old count, so only the call that takes it from 1 to 0 deletes the
    // object.
    if (m_lRefCount.fetch_sub(1) == 1) delete this;
}

void ZarvoAsync::SetResult(HRESULT result) {
    TraceScope scope("ZarvoAsync::SetResult");
    m_hrResult.store(result);
}

void ZarvoAsync::SetId(const GUID& id) {
    TraceScope scope("ZarvoAsync::SetId");
    m_id = id;
}

NotificationSet* ZarvoAsync::GetNotifications() {
    TraceScope scope("ZarvoAsync::GetNotifications");
    return m_pNotifications;
}

void ZarvoAsync::SetNotifications(NotificationSet* notifications) {
    TraceScope scope("ZarvoAsync::SetNotifications");
    if (notifications == m_pNotifications) return;  // deleting it would leave the async a freed set
    delete m_pNotifications;
    m_pNotifications = notifications;
}

void ZarvoAsync::StartAutoPercentage(DWORD durationMs) {
    TraceScope scope("ZarvoAsync::StartAutoPercentage");
    m_dwStartTick.store(GetTickCount());
    m_dwDuration.store(durationMs);
    m_iPercent.store(kAutoPercent);
}

void ZarvoAsync::WakeUp() {
    TraceScope scope("ZarvoAsync::WakeUp");
    // On failure the thread's error information is taken into the async once, before waiters are
    // released, so Wait can hand it to the waiting thread.
    if (FAILED(m_hrResult.load()) && !m_pErrorInfo) GetErrorInfo(0, &m_pErrorInfo);
    m_iPercent.store(100);
    if (m_pNotifications) {
        m_pNotifications->Deliver();
        delete m_pNotifications;
        m_pNotifications = nullptr;
    }
    // Notifications are delivered and freed before the event is set, so a waiter returning from
    // Wait finds them already sent.
    SetEvent(m_event);
}

namespace {
thread_local ZarvoAsync* t_running = nullptr;

struct RunningBoard {
    std::mutex lock;
    std::vector<std::pair<GUID, ZarvoAsync*>> items;  // one per running worker at most
};
RunningBoard& Board() {
    static RunningBoard board;
    return board;
}
}  // namespace

WorkStage ZarvoAsync::Stage() {
    std::lock_guard lock(m_stageLock);
    return m_stage;
}

void ZarvoAsync::SetStage(WorkStage stage) {
    std::lock_guard lock(m_stageLock);
    m_stage = std::move(stage);
}

void ZarvoAsync::SetRunningStage(WorkStage stage) {
    if (t_running) t_running->SetStage(std::move(stage));
}

LunWorkState ZarvoAsync::LunState() {
    std::lock_guard lock(m_stageLock);
    return m_lunState;
}

void ZarvoAsync::SetRunningDeleting() {
    if (!t_running) return;
    std::lock_guard lock(t_running->m_stageLock);
    t_running->m_lunState.deleting = true;
}

void ZarvoAsync::SetRunningMask(std::u16string mask) {
    if (!t_running) return;
    std::lock_guard lock(t_running->m_stageLock);
    t_running->m_lunState.mask = std::move(mask);
}

// Captures the stage of this thread's running async, if any, and puts it back when the scope ends;
// Show changes it meanwhile.
ZarvoAsync::PassingStage::PassingStage() : m_async(t_running), m_before(m_async ? m_async->Stage() : WorkStage{}) {}

ZarvoAsync::PassingStage::~PassingStage() {
    if (m_async) m_async->SetStage(std::move(m_before));
}

void ZarvoAsync::PassingStage::Show(WorkStage stage) const {
    if (m_async) m_async->SetStage(std::move(stage));
}

WorkStage ZarvoAsync::TakeWaitedStage() { return std::exchange(t_waited, WorkStage{}); }

ZarvoAsync::Running::Running(Async* async, const GUID& object)
    : m_previous(t_running), m_async(dynamic_cast<ZarvoAsync*>(async)), m_object(object) {
    t_running = m_async;
    // t_running is set either way, even to null; only a ZarvoAsync with a non-nil object id goes
    // on the board for RunningOn to find.
    if (!m_async || platform::is_nil(object)) return;
    RunningBoard& board = Board();
    std::lock_guard lock(board.lock);
    board.items.emplace_back(object, m_async);
}

ZarvoAsync::Running::~Running() {
    t_running = m_previous;
    if (!m_async || platform::is_nil(m_object)) return;
    RunningBoard& board = Board();
    std::lock_guard lock(board.lock);
    std::erase_if(board.items, [this](const auto& item) { return item.second == m_async; });
}

// Returns the first entry whose id matches byte for byte, with a reference added that the caller
// must Release; null when nothing is running on that object.
ZarvoAsync* ZarvoAsync::RunningOn(const GUID& object) {
    RunningBoard& board = Board();
    std::lock_guard lock(board.lock);
    for (const auto& [id, async] : board.items)
        if (std::memcmp(&id, &object, sizeof id) == 0) {
            async->AddRef();
            return async;
        }
    return nullptr;
}
