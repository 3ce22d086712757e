#pragma once
// The completion object of asynchronous work: result, percent done, an event
// signalled once at completion, and the notifications delivered then.
#include <model/notification.h>
#include <platform/guid.h>
#include <platform/types.h>

#include <platform/errorinfo.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What asynchronous work waits for now, as data: a code and its values. The
// words are the client's, so the numbers are fixed once given.
enum class StageCode : uint32_t {
    None = 0,
    RescanPass = 1,        // values: the pass, the passes, the seconds until the next pass (none on the last)
    HostCannotSeeLun = 2,  // the host is not logged in to the appliance: no disk can come
    HostStillHasDisk = 3,  // values: the host's disk of a LUN that left it
    // 4 and 5 are the service's own (a wait behind another operation, a reading).
    HostDiskKeepsSize = 6,  // values: the host's disk of a grown LUN that did not take its new size
    ApplianceStep = 7,      // values: the appliance's request the work waits on (one that may take long)
    HostDiskTakesSize = 8,  // values: the host's disk of a grown LUN, read until it shows the new size
};

struct WorkStage {
    StageCode code = StageCode::None;
    std::vector<std::string> values;
    bool operator==(const WorkStage&) const = default;
};

// What work on a LUN has done to it on the appliance so far, for a listing
// while the work holds its subsystem: a deletion that has begun to take the
// LUN (recorded, then offline, set aside or destroyed), and the mask the
// appliance holds once it has accepted a mask change's maps.
struct LunWorkState {
    bool deleting = false;
    std::optional<std::u16string> mask;
    bool operator==(const LunWorkState&) const = default;
};

class Async {
public:
    virtual ~Async() = default;
    virtual HRESULT Cancel() = 0;
    virtual HRESULT Wait(HRESULT* result, GUID* id) = 0;
    virtual HRESULT QueryStatus(HRESULT* result, ULONG* percent) = 0;
    // What the work waits for now (None when nothing in particular).
    virtual WorkStage Stage() { return {}; }
    virtual LunWorkState LunState() { return {}; }
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

class ZarvoAsync : public Async {
public:
    ZarvoAsync();
    ZarvoAsync(const ZarvoAsync&) = delete;
    ZarvoAsync& operator=(const ZarvoAsync&) = delete;

    // 0x8004240C always: the work cannot be stopped.
    HRESULT Cancel() override;
    // Waits for completion, then copies the result and the id out. S_OK.
    // The waiting thread's error information becomes what the work reported
    // with a failure (none after a success), so its text names that failure.
    HRESULT Wait(HRESULT* result, GUID* id) override;
    // The result of the moment and the percent done (estimated from the clock
    // while the work runs, at most 85 then). S_OK; takes no lock.
    HRESULT QueryStatus(HRESULT* result, ULONG* percent) override;
    void AddRef() override;
    // Deletes the object at the last reference.
    void Release() override;

    void SetResult(HRESULT result);
    void SetId(const GUID& id);
    // The held set (may be null); it stays the async's.
    NotificationSet* GetNotifications();
    // Takes the set, deleting one held before; the set already held changes nothing.
    void SetNotifications(NotificationSet* notifications);
    // From now the percent is estimated as the share of the duration elapsed.
    void StartAutoPercentage(DWORD durationMs);
    // Completes the operation: a failure keeps the completing thread's error
    // information, percent 100, the notifications delivered and deleted, the
    // event signalled.
    void WakeUp();

    // True once WakeUp has run.
    bool IsCompleted() const { return m_iPercent.load() == 100; }

    WorkStage Stage() override;
    void SetStage(WorkStage stage);
    // Sets the stage of the work item that runs on this thread (none: nothing).
    static void SetRunningStage(WorkStage stage);
    // The stage that the latest Wait on this thread found its work ending
    // with, taken (None after): a direct call that waited on work it queued
    // passes on what its caller should still be told.
    static WorkStage TakeWaitedStage();

    LunWorkState LunState() override;
    // Of the work item that runs on this thread (none: nothing): its
    // deletion has begun to take its LUN; the appliance accepted its maps,
    // leaving the LUN with `mask`.
    static void SetRunningDeleting();
    static void SetRunningMask(std::u16string mask);

    // Makes an async the running item's for this thread while it lives, and
    // the one running on the item's object (for a direct call that waits on
    // work it queued and has no async to show).
    class Running {
    public:
        Running(Async* async, const GUID& object);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        ZarvoAsync* m_previous;
        ZarvoAsync* m_async;
        GUID m_object;
    };
    // The async of the work running now on an object, with a reference; null when none.
    static ZarvoAsync* RunningOn(const GUID& object);

    // Shows a passing stage of the work running on this thread (a wait on
    // the appliance) while it lives, then gives the work back the stage it
    // had: what an earlier step left for its caller (a disk the host still
    // has) is not lost to a wait that came after it.
    class PassingStage {
    public:
        PassingStage();
        ~PassingStage();
        PassingStage(const PassingStage&) = delete;
        PassingStage& operator=(const PassingStage&) = delete;
        void Show(WorkStage stage) const;

    private:
        ZarvoAsync* m_async;
        WorkStage m_before;
    };

protected:
    ~ZarvoAsync() override;

private:
    static constexpr int32_t kAutoPercent = -1;
    static constexpr ULONG kMaxEstimate = 85;

    // Read by QueryStatus and Wait without a lock while the work completes.
    std::atomic<HRESULT> m_hrResult;
    GUID m_id{};
    std::atomic<LONG> m_lRefCount{1};
    HANDLE m_event;
    std::atomic<int32_t> m_iPercent{0};
    std::atomic<DWORD> m_dwDuration{0};
    std::atomic<DWORD> m_dwStartTick{0};
    NotificationSet* m_pNotifications = nullptr;  // owned
    // Written before the event is signalled, read by waiters after it.
    IErrorInfo* m_pErrorInfo = nullptr;  // one reference, owned
    std::mutex m_stageLock;  // the stage and LUN state are written by the work and read by any waiter
    WorkStage m_stage;
    LunWorkState m_lunState;
};
