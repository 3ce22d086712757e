// What applies to a subsystem or to the providers as a whole.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <filer/appliance_label.h>
#include <platform/errorinfo.h>
#include <platform/signal_stack.h>
#include <vds/vds_async.h>

#include "session.h"

namespace vdscmd {
namespace {

// The latest list pass of a provider, which a refresh may have ended by
// reading what the pass before could not.
void TakeLatestPass(LoadedProvider* provider) {
    IZarvoProviderWork* work = nullptr;
    if (FAILED(provider->provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return;
    const platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    ForgetErrorInfo();
    const HRESULT hr = work->GetListPassResult();
    provider->SetLoaded(hr, FAILED(hr) ? ErrorText(hr) : "");
}

using Step = std::function<HRESULT(LoadedProvider*)>;

// Prints what each step found changed when `ownReadings` (the step did it as
// it went), else every notification that came meanwhile.
int ForEachProvider(Session& session, const char* what, const Step& step, bool listPass, bool ownReadings = false) {
    HRESULT result = S_OK;
    for (LoadedProvider* provider : session.Providers()) {
        ForgetErrorInfo();
        const HRESULT hr = step(provider);
        const std::string failure = hr != S_OK ? ErrorText(hr) : "";
        // What a pass that read everything still has to say (an address that
        // reaches a subsystem already listed) is a note, not a failure.
        if (hr == S_FALSE && failure.find(": ") != std::string::npos)
            session.Err() << "vdsctl: " << what << " (" << ProviderName(provider)
                          << "): " << failure.substr(failure.find(": ") + 2) << "\n" << std::flush;
        // A list pass tells again whether every stored appliance could be read.
        if (listPass) provider->SetLoaded(hr, FAILED(hr) ? failure : "");
        else if (FAILED(provider->loaded)) TakeLatestPass(provider);
        if (FAILED(hr)) {
            session.ReportText(std::string(what) + " (" + ProviderName(provider) + ")", failure);
            result = hr;
        } else if (FAILED(provider->loaded)) {
            // Done for what it read, not for what the provider still lacks.
            session.ReportText("loading " + ProviderName(provider), provider->LoadFailure());
            result = provider->loaded;
        }
    }
    // A pass reads through to the appliances: the picture takes all it read.
    // A kind it could not read keeps what the picture held, and the command
    // fails naming it: it did not read everything.
    for (const ReadFailure& failure : session.Host().Picture().Read(session.Providers())) {
        session.Report(std::string(what) + ": reading the " + failure.what, failure.hr);
        result = failure.hr;
    }
    if (ownReadings) {
        session.DropNotifications();
        if (SUCCEEDED(result)) session.CloseProgress();
    } else {
        session.PrintNotifications();
    }
    if (SUCCEEDED(result) && !session.Args().output.json) session.Out() << what << ": done\n" << std::flush;
    return FAILED(result) ? kExitFailed : kExitDone;
}

// Runs `print` keeping the thread's error information, a refresh's failure's description.
void KeepingErrorInfo(const std::function<void()>& print) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    const Com<IErrorInfo> kept(info);
    print();
    SetErrorInfo(0, kept.get());
}

// For the end-to-end tests only: SANPROV_TEST_HOLD_READING_TOLD_MS=bound
// keeps the refreshing thread, after a reading has let its subsystem go and
// before it takes what the reading brought, until another notification has
// come (or the bound passed), so the work queued behind the reading has shown
// its change first. Unset (as installed), nothing waits.
void HoldUntilNotifiedPast(NotificationHub& hub, uint64_t count) {
    static const long bound = [] {
        const char* text = std::getenv("SANPROV_TEST_HOLD_READING_TOLD_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    while (hub.Delivered() <= count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A refresh, subsystem by subsystem: each reading is an operation on the
// board, so a command queued behind it says what it waits for and watch shows
// it; past a second the command shows which subsystem it reads (or what the
// reading waits behind); and it prints what each reading found changed, not
// what other clients changed meanwhile.
class RefreshFollower final : public ZarvoRefreshFollower {
public:
    RefreshFollower(Session& session, LoadedProvider* provider, IZarvoProviderWork* work)
        : m_session(session), m_provider(provider), m_work(work), m_before(session.Host().Picture().View()),
          m_known(m_before), m_shower(platform::start_thread([this] { ShowStages(); })) {}
    ~RefreshFollower() {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
        }
        m_wake.notify_all();
        m_shower.join();
        std::lock_guard lock(m_mutex);
        m_appliances.reset();
    }
    RefreshFollower(const RefreshFollower&) = delete;
    RefreshFollower& operator=(const RefreshFollower&) = delete;

    void Reading(const VDS_OBJECT_ID& subsystem, ULONG index, ULONG count) override {
        const PictureSubsystem* known = m_before.Subsystem(m_provider->registration.providerId, subsystem);
        const std::string name = known ? known->name : IdText(subsystem);
        m_known.Read(subsystem);
        Row names;
        names["subsystem"] = name;
        // Which of how many, also when it is the only one: the stage reads alike for any provider.
        std::vector<std::string> values{name, std::to_string(index + 1), std::to_string(std::max<ULONG>(count, 1))};
        std::lock_guard lock(m_mutex);
        m_entry.emplace(m_session.Host().Operations(), "refresh", m_provider->registration.providerId, subsystem,
                        std::move(names));
        m_from = m_session.Host().Notifications().Delivered();
        m_reading = {count ? 100 * index / count : 0, static_cast<uint32_t>(wire::Stage::Reading), std::move(values)};
    }

    // On the thread that read: what came until now is the reading's.
    void ReadingOver(const VDS_OBJECT_ID&) override {
        std::lock_guard lock(m_mutex);
        m_over = m_session.Host().Notifications().Delivered();
    }

    void Read(const VDS_OBJECT_ID& subsystem, HRESULT hr) override {
        NotificationHub& hub = m_session.Host().Notifications();
        uint64_t to = 0;
        {
            std::lock_guard lock(m_mutex);
            // A reading that never ran told no end.
            to = m_over.value_or(hub.Delivered());
            m_over.reset();
        }
        HoldUntilNotifiedPast(hub, to);
        uint64_t from = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_entry) return;
            m_entry->WorkOver(to);
            // What the work queued ahead of the reading brought is that work's.
            from = std::max(m_from, m_entry->NotBefore());
            if (FAILED(hr)) m_entry->Fail(FailureText(hr));
            m_entry.reset();
        }
        m_session.PrintNotificationsOfReading(subsystem, from, to, m_known);
        m_last = to;
    }

    // The readings of appliances without a subsystem (a first reading, or one
    // the last pass could not read) end with the pass that read them: their
    // operation ends as that pass did. The thread's error information stays
    // the refresh's.
    void AppliancesRead() {
        {
            std::lock_guard lock(m_mutex);
            m_appliancesOver = true;
            if (!m_appliances) return;
        }
        std::string failure;
        KeepingErrorInfo([&] {
            ForgetErrorInfo();
            if (const HRESULT hr = m_work->GetListPassResult(); FAILED(hr)) failure = FailureText(hr);
        });
        std::lock_guard lock(m_mutex);
        if (!failure.empty()) m_appliances->Fail(failure);
        m_appliances.reset();
    }

    // What the provider did after its subsystems: the appliances it read
    // again that got a subsystem now. Judged by what the readings knew, not
    // by whether a lane has read the new subsystem yet.
    void Ended() {
        m_session.PrintNotificationsOfReading(GUID_NULL, m_last, m_session.Host().Notifications().Delivered(),
                                              m_known);
    }

private:
    // The reading's failure, its description left for the provider.
    static std::string FailureText(HRESULT hr) {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
        SetErrorInfo(0, info);
        const std::string text = UnixLines(ErrorText(hr));
        SetErrorInfo(0, info);
        if (info) info->Release();
        return text;
    }

    void ShowStages() {
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::optional<Progress> shown;
        for (;;) {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_ending; })) return;
            lock.unlock();
            // Asked once a round, without the lock: the board lists them, and
            // the stage shown below may be theirs.
            const std::optional<Progress> appliances = AppliancesBeingRead();
            lock.lock();
            if (appliances) ListAppliances(*appliances);
            if (std::chrono::steady_clock::now() < quiet) continue;
            std::optional<Progress> now;
            if (m_entry) {
                const auto ahead = m_entry->Ahead();
                now = ahead ? WaitingProgress(*ahead) : m_reading;
                now->percent = m_reading.percent;
            }
            const uint32_t percent = m_reading.percent;
            lock.unlock();
            // No subsystem read now: the refresh may wait for appliances that
            // have none yet (the first list pass after the service started,
            // or those the last pass could not read).
            if (!now && appliances) {
                now = appliances;
                now->percent = percent;
            }
            if (!now) continue;
            if (shown != now) m_session.ShowProgress(*now);
            shown = now;
        }
    }

    // Appliances read without a subsystem are an operation on the board, as a
    // subsystem's reading is, so another client's watch sees them read and
    // how that ended. Called under m_mutex.
    void ListAppliances(const Progress& reading) {
        if (m_appliances || m_appliancesOver) return;
        Row names;
        names["subsystem"] = reading.values.front();
        m_appliances.emplace(m_session.Host().Operations(), "refresh", m_provider->registration.providerId, GUID_NULL,
                             std::move(names));
        m_appliances->Show(reading);
    }

    // The appliances being read, by the names messages give them.
    std::optional<Progress> AppliancesBeingRead() const {
        LPWSTR names = nullptr;
        if (m_work->GetAppliancesBeingRead(&names) != S_OK || !names) return std::nullopt;
        const std::u16string all(names);
        CoTaskMemFree(names);
        std::string labels;
        for (size_t start = 0; start <= all.size();) {
            const size_t end = std::min(all.find(u"; ", start), all.size());
            labels += (labels.empty() ? "" : "; ") + Utf8(appliance_label::Of(all.substr(start, end - start)));
            start = end + 2;
        }
        return Progress{0, static_cast<uint32_t>(wire::Stage::Reading), {labels}};
    }

    Session& m_session;
    LoadedProvider* m_provider;
    IZarvoProviderWork* m_work;  // the refresh's, held by its caller
    const PictureView m_before;
    RefreshKnown m_known;  // the refreshing thread's
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ending = false;                                // under m_mutex
    std::optional<RunningOperations::Entry> m_entry;      // under m_mutex: the reading running now
    std::optional<RunningOperations::Entry> m_appliances;  // under m_mutex: appliances read without a subsystem
    bool m_appliancesOver = false;                         // under m_mutex
    uint64_t m_from = 0;                                  // under m_mutex
    std::optional<uint64_t> m_over;                       // under m_mutex: the reading's end, told by its thread
    Progress m_reading;                                   // under m_mutex
    uint64_t m_last = 0;
    std::thread m_shower;
};

HRESULT RefreshFollowed(Session& session, LoadedProvider* provider) {
    IZarvoProviderWork* work = nullptr;
    if (FAILED(provider->provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) {
        // A provider that cannot be followed: what came while it refreshed is its reading's.
        const HRESULT hr = provider->hw->Refresh();
        KeepingErrorInfo([&] { session.PrintNotifications(); });
        return hr;
    }
    const platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    RefreshFollower follower(session, provider, work);
    const HRESULT hr = work->RefreshFollowed(&follower);
    follower.AppliancesRead();
    KeepingErrorInfo([&] { follower.Ended(); });
    return hr;
}

}  // namespace

int RenameSubsystem(Session& session) {
    int status = 0;
    auto one = session.OneSubsystem("rename-subsystem", status);
    if (!one) return status;
    // --subsystem could no longer tell the two apart.
    const std::string& newName = session.Args().positional[0];
    session.Touch(one->provider, VDS_OT_SUB_SYSTEM, one->entry.id, one->object.get());
    if (const auto holder = session.SubsystemNameHolder(one->entry.id, newName))
        return session.ReportText("rename-subsystem", "subsystem " + *holder + " answers to \"" + newName +
                                                          "\" already; nothing was changed");
    IVdsSubSystemNaming* naming = nullptr;
    HRESULT hr = one->object->QueryInterface(IID_PPV_ARGS(&naming));
    if (SUCCEEDED(hr)) {
        Com<IVdsSubSystemNaming> owned(naming);
        std::u16string name = Wide(session.Args().positional[0]);
        ForgetErrorInfo();
        hr = session.Direct([&] { return naming->SetFriendlyName(name.data()); });  // says what it waits behind
    }
    return session.Done("rename-subsystem", hr, {one->Name()});
}

// The stored list is the one the administration class keeps in this process,
// so a pass sees what the applet committed.
int Reenumerate(Session& session) {
    return ForEachProvider(session, "reenumerate", [](LoadedProvider* p) { return p->hw->Reenumerate(); }, true);
}

// Reads what the passes took up; an appliance stored since is said to wait for a reenumeration.
int Refresh(Session& session) {
    const int status = ForEachProvider(
        session, "refresh", [&session](LoadedProvider* p) { return RefreshFollowed(session, p); }, false, true);
    if (const std::string stored = session.NotReadYet(); !stored.empty())
        session.Err() << "vdsctl: refresh: stored but not read yet: " << stored
                      << " ('vdsctl reenumerate' reads it)\n" << std::flush;
    return status;
}

// Prints every notification the providers send while it runs (the changes of
// other clients, of list passes and refreshes) and how far the operations
// that commands wait for have come. It ends after SECONDS (0: no
// end) or when its client goes; a service that stops meanwhile ends it with
// a failure, since what it watched is gone.
int Watch(Session& session) {
    const uint32_t seconds = session.Args().seconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    session.Err() << "vdsctl: watching for notifications\n" << std::flush;
    while ((seconds == 0 || std::chrono::steady_clock::now() < end) && !session.Ending()) {
        session.PrintWatched(std::chrono::milliseconds(200));
    }
    if (!session.Stopping()) return kExitDone;
    session.Err() << "vdsctl: watch: sanprovd is stopping\n" << std::flush;
    return kExitService;
}

}  // namespace vdscmd
