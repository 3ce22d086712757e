#pragma once
// One command's run: its arguments, the providers it was given, the output
// streams, the notifications that arrive while it runs, and the look-ups of
// objects by id or name (a name that matches more than one object is refused).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <platform/com_scoped.h>
#include <platform/comalloc.h>
#include <platform/guid.h>
#include <model/listed_lun.h>
#include <model/work_hold.h>
#include <vdscmd/commands.h>
#include <vdscmd/output.h>
#include <vdscmd/picture.h>

namespace vdscmd {

template <typename T>
using Com = platform::com_unique_ptr<T>;

// What the command wrote and has not sent yet. Both streams write through it,
// so the client gets standard output and error in the order they were written.
// The command's thread and the one that says what it waits for write
// through it, one at a time.
class PendingOutput {
public:
    explicit PendingOutput(CommandOutput& output) : m_output(output) {}
    void Append(wire::Kind kind, std::string_view bytes);
    void Send();
    // Sends what is pending, then a frame of its own kind (progress).
    void SendFrame(wire::Kind kind, std::string_view body);

private:
    void SendLocked();

    std::mutex m_mutex;
    CommandOutput& m_output;
    wire::Kind m_kind = wire::Kind::Out;
    std::string m_bytes;
};

class OutputBuffer final : public std::streambuf {
public:
    OutputBuffer(PendingOutput& pending, wire::Kind kind) : m_pending(pending), m_kind(kind) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    PendingOutput& m_pending;
    wire::Kind m_kind;
};

// A subsystem of a provider, as the picture holds it, with its object.
class Subsystem {
public:
    Subsystem(LoadedProvider* provider, Com<IVdsSubSystem> object, PictureSubsystem entry)
        : provider(provider), object(std::move(object)), entry(std::move(entry)) {}

    LoadedProvider* provider;
    Com<IVdsSubSystem> object;
    PictureSubsystem entry;

    std::string Name() const { return entry.name; }
    std::string Id() const { return IdText(entry.id); }
};

// An object found by name, with where it lives (for the list of an ambiguous name).
template <typename I>
struct Candidate {
    Com<I> object;
    std::string id;
    std::string name;
    std::string subsystem;  // "name (id)"
};

// The subsystem each LUN and iSCSI object of a view is held in, by the object's id.
using Holders = std::unordered_map<GUID, GUID, GuidHash>;
Holders HoldersOf(const PictureView& view);

// What a refresh of a provider knows of the subsystems whatever the picture's
// lanes have read since it began: those of the picture before it, with their
// objects, and those its readings have read.
class RefreshKnown {
public:
    explicit RefreshKnown(const PictureView& before);
    void Read(const GUID& subsystem) { m_subsystems.insert(subsystem); }
    bool Subsystem(const GUID& id) const { return m_subsystems.count(id) != 0; }
    // The subsystem that held the object before the refresh; none for an arrival.
    std::optional<GUID> HolderBefore(const GUID& id) const;

private:
    std::unordered_set<GUID, GuidHash> m_subsystems;
    Holders m_before;
};

class Session {
public:
    Session(VdsHost& host, const Arguments& args, CommandOutput& output, const std::atomic<bool>& stopping);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Arguments& Args() const { return m_args; }
    std::ostream& Out() { return m_out; }
    std::ostream& Err() { return m_err; }
    bool Ending() { return m_stopping.load() || m_output.Gone(); }
    // Its client went away (it reads no more of the command).
    bool Departed() { return m_output.Gone(); }
    bool Stopping() const { return m_stopping.load(); }
    // `inserts`: the names of what the call was about, for a message that takes them.
    int Report(const std::string& what, HRESULT hr, const std::vector<std::string>& inserts = {}) {
        return ReportText(what, ErrorText(hr, inserts));
    }
    // The first failure after the command's operation began is how it ended.
    int ReportText(const std::string& what, const std::string& text) {
        ReportFailure(m_err, what, text);
        m_err.flush();
        m_failed = true;
        if (m_operation) m_operation->Fail(UnixLines(text));
        return kExitFailed;
    }
    VdsHost& Host() { return m_host; }
    // The command ended with `status`: an operation it began and did not
    // fail is done only when the command succeeded.
    void Ended(int status) {
        if (status != kExitDone && m_operation)
            m_operation->Fail("the command ended with exit status " + std::to_string(status));
    }

    // The providers of the run, narrowed by --provider.
    std::vector<LoadedProvider*> Providers();
    const ProviderList& AllProviders() const { return m_providers; }
    // The subsystems of those providers in the picture, narrowed by --subsystem.
    std::vector<const PictureSubsystem*> ChosenSubsystems(const PictureView& view);
    // Says that --subsystem names no subsystem; gives the exit status 1.
    int NoSuchSubsystem();
    // The stored appliances of the chosen providers that no list pass has taken up yet ("; "-separated).
    std::string NotReadYet();
    // For a command that found no iSCSI target: says so and gives the exit
    // status when --subsystem names none, or a subsystem is still being read.
    std::optional<int> NoTargetRead(const std::string& what);
    // The chosen subsystems with their objects (of those with iSCSI targets
    // in the picture only, when `iscsi`: no other provider is asked then).
    std::vector<Subsystem> Subsystems(bool iscsi = false);
    // The one subsystem a change applies to; prints why there is none.
    std::optional<Subsystem> OneSubsystem(const std::string& what, int& status);

    template <typename I>
    static std::vector<Com<I>> Items(IEnumVdsObject* enumerator);

    // The one LUN that an id or a name names; prints why there is none.
    // The command's changes of it then act only on the LUN as the picture
    // holds it (Listed), which is what the caller listed.
    Com<IVdsLun> FindLun(const std::string& what, const std::string& text, int& status);
    // The LUN FindLun found, as the picture read it (empty: not read yet).
    const std::optional<LunSighting>& Listed() const { return m_listed; }
    // The command changes its LUN's maps to `mask` (as a listing shows it):
    // once its work is done, until the command has read the LUN again,
    // listings show that mask; while the work runs, the maps the appliance
    // has accepted (the work tells them before the host is rescanned).
    void MaskUnderWay(std::string mask) {
        if (m_operation) m_operation->ChangesMask(std::move(mask));
    }

    // The other LUNs a look-up of `name` would find beside the LUN FindLun
    // found: the LUN whose id it is (of any subsystem), and those of its
    // subsystem that answer to it as a name; each "id (name)".
    std::vector<std::string> LunNameHolders(const std::string& name);
    // Another subsystem than `renamed` that --subsystem `name` would name:
    // "id (name, provider)", else nothing.
    std::optional<std::string> SubsystemNameHolder(const GUID& renamed, const std::string& name);

    // Of several candidates for a name, the one; else prints the error
    // (not found, or every match with its id and subsystem) and sets status.
    template <typename I>
    Com<I> Single(std::vector<Candidate<I>> candidates, const std::string& what, const std::string& text,
                  const char* kind, int& status);

    // Prints the notifications that arrived (waiting a little for the first); gives them.
    std::vector<VDS_NOTIFICATION> PrintNotifications(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // What the command changes, of one provider: the picture reads it again
    // when the change is done or has failed, through `object` (a subsystem's
    // for the scopes Luns and Iscsi).
    // From the first Touch until the command has read what it changed, the
    // work it queues holds its subsystem's next work (so that reading does
    // not wait for that).
    void Touch(LoadedProvider* provider, VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object,
               ReadScope scope = ReadScope::Object);
    // The command will change something of this subsystem: from now on it
    // says what it waits behind there, also while it looks its objects up.
    void Expect(LoadedProvider* provider, const GUID& subsystem) {
        if (!m_operation) BeginOperation(provider, subsystem);
    }
    // The provider of what the command changes (null before it names any).
    LoadedProvider* TouchedProvider() const { return m_touched.empty() ? nullptr : m_touched.back().provider; }
    // The change turned out to be about one object of the last touched
    // provider (a created LUN): only it is read again.
    // `name`: the LUN's, which the operation's records name from now on.
    void Narrow(VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object, const std::string& name = "");
    // Waits on an async operation; one that runs longer than a second shows
    // its progress and what it waits for. Gives the operation's result.
    HRESULT WaitFor(IVdsAsync* async, VDS_ASYNC_OUTPUT& output);
    // Runs a direct call that waits on work of its own (a mask or a deletion
    // with its host rescan) and, past a second, shows that work's progress
    // like WaitFor's. The call's error information reaches this thread. A
    // call whose client has gone is not made (E_ABORT); one that throws gives
    // E_UNEXPECTED.
    HRESULT Direct(const std::function<HRESULT()>& call);
    // Prints the notifications that arrive within `wait` and how far the
    // operations of every client have come, in the order they happened (watch).
    void PrintWatched(std::chrono::milliseconds wait);
    // Shows how far the command is: a bar at a terminal, a line in a file.
    void ShowProgress(const Progress& progress);
    // Ends the progress shown, if any, at 100%.
    void CloseProgress();
    // Of the notifications numbered from `from` up to `to`, prints those a
    // reading of `subsystem` brought: its own, and those of an object it held
    // before or holds now, or that no subsystem holds yet. For nil, what the
    // provider read after its subsystems: what is of no subsystem `known`.
    // Those before `to` are done with; later ones wait for the next call.
    void PrintNotificationsOfReading(const GUID& subsystem, uint64_t from, uint64_t to, const RefreshKnown& known);
    // Lets go of every notification that arrived; none is printed.
    void DropNotifications();
    // Prints the notifications and the result of a change, and brings the
    // picture up to it; gives the exit status.
    int Done(const std::string& what, HRESULT hr, const std::vector<std::string>& inserts = {});
    // The same, the failure's text told in the words `explain` makes of it.
    int Done(const std::string& what, HRESULT hr, const std::function<std::string(const std::string&)>& explain);
    // As Done for a change that succeeded, with `answer` in place of "done"
    // (a change that found its work done already says so).
    int Answer(const std::string& what, const std::string& answer);

private:
    // The stored appliances the chosen providers still read at start, "; "-separated.
    std::string StillBeingRead();
    std::string JoinedOverProviders(std::string (LoadedProvider::*names)());
    // Reads what the command changed, prints its notifications, then the failure (if any) or "done".
    int Ended(const std::string& what, HRESULT hr, const std::string& failure);
    struct Touched {
        LoadedProvider* provider;
        VDS_OBJECT_TYPE type;
        GUID id;
        Com<IUnknown> object;
        ReadScope scope;
    };
    void ReadChanged();
    void EndChange();
    void WorkDone();
    // The object of what the command changes (nil: none).
    GUID TouchedObject() const;
    bool ProgressShown();
    void ShowEnd(Progress ended, const std::optional<Progress>& shown, BarPercent& bar, bool failed);
    // Runs `call` on a thread of its own and answers as soon as it returns,
    // with its error information on this thread; past a second, meanwhile,
    // shows what `running` gives, and at the end what `last` makes of the
    // stage the call's wait ended with.
    HRESULT RunShowing(const std::function<HRESULT()>& call, const std::function<std::optional<Progress>()>& running,
                       const std::function<Progress(const WorkStage&)>& last);
    // Whether a notification is about what this command changed.
    bool IsOwn(const VDS_NOTIFICATION& notification, const Holders* holders) const;
    // Lists the command's operation on the board as it first names the
    // object it changes, and from a second on says what it waits behind,
    // wherever the command waits.
    void BeginOperation(LoadedProvider* provider, const GUID& object);
    void ShowWaiting();
    bool WaitingBehind() const { return m_operation && m_operation->Ahead().has_value(); }

    VdsHost& m_host;
    Arguments m_args;
    CommandOutput& m_output;
    const std::atomic<bool>& m_stopping;
    ProviderList m_providers;  // held for the run
    NotificationHub::Subscription m_notifications;
    PendingOutput m_pending;
    OutputBuffer m_outBuffer;
    OutputBuffer m_errBuffer;
    std::ostream m_out;
    std::ostream m_err;
    std::vector<Touched> m_touched;
    std::shared_ptr<WorkHold> m_hold = std::make_shared<WorkHold>();
    std::optional<WorkHold::Arm> m_armed;
    std::optional<LunSighting> m_listed;  // FindLun's LUN as the picture read it, moved by this host's changes ahead
    std::optional<LunSighting> m_leftAs;  // the same, as the command's own direct call left it
    std::optional<uint64_t> m_since;  // the picture's, when the change began
    // What the command changed: every object it touched, and the subsystems
    // whose LUNs or iSCSI objects it changed without naming one of them.
    std::set<GUID, GuidLess> m_ownObjects;
    std::set<GUID, GuidLess> m_ownSubsystems;
    std::optional<RunningOperations::Entry> m_operation;  // from the first object named
    std::mutex m_progressMutex;                           // ShowProgress's, of two threads
    bool m_progressShown = false;
    bool m_progressEnded = false;
    std::mutex m_endMutex;
    std::condition_variable m_ending;
    bool m_operationEnding = false;  // under m_endMutex
    std::thread m_waitShower;
    std::optional<uint64_t> m_watched;                    // watch's cursor on the board
    std::atomic<bool> m_failed{false};  // a failure was reported: no progress ends at 100% after it
    std::deque<std::pair<uint64_t, VDS_NOTIFICATION>> m_held;  // taken, numbered, for a later reading's turn
    std::deque<RunningOperations::Record> m_heldRecords;       // watch's, posted after notifications not taken yet
};

// Runs a command on its session; one that throws fails with the exception's words.
int RunHandler(Session& session, const std::function<int(Session&)>& handler);

// What a command waiting behind `ahead` shows.
Progress WaitingProgress(const RunningOperations::Record& ahead);

std::string ProviderName(const LoadedProvider* provider);

// Why nothing of `kind` (a plural: "LUNs") answers to `text`, naming what was
// looked for.
std::string NotFoundText(const std::string& kind, const std::string& text);

template <typename I>
std::vector<Com<I>> Session::Items(IEnumVdsObject* enumerator) {
    std::vector<Com<I>> items;
    if (!enumerator) return items;
    for (;;) {
        IUnknown* object = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(1, &object, &fetched);
        if (FAILED(hr) || fetched == 0) break;
        I* item = nullptr;
        object->QueryInterface(IID_PPV_ARGS(&item));
        object->Release();
        if (item) items.emplace_back(item);
    }
    return items;
}

template <typename I>
Com<I> Session::Single(std::vector<Candidate<I>> candidates, const std::string& what, const std::string& text,
                       const char* kind, int& status) {
    if (candidates.size() == 1) return std::move(candidates.front().object);
    status = kExitFailed;
    if (candidates.empty()) {
        ReportText(what, NotFoundText(kind, text));
        return nullptr;
    }
    // A change must never guess which one was meant.
    m_err << "vdsctl: " << what << " " << text << ": the name matches " << candidates.size() << " " << kind
          << (m_args.subsystem.empty() ? "; give the id, or narrow with --subsystem:\n" : "; give the id:\n");
    for (const Candidate<I>& c : candidates)
        m_err << "  " << c.id << "  " << c.name << "  subsystem " << c.subsystem << "\n";
    m_err.flush();
    m_failed = true;
    if (m_operation)
        m_operation->Fail("the name matches " + std::to_string(candidates.size()) + " " + kind +
                          "; nothing was changed");
    return nullptr;
}

// Enumerates what a method of an owner gives.
template <typename I, typename Owner>
std::vector<Com<I>> QueryOf(Owner* owner, HRESULT (Owner::*method)(IEnumVdsObject**)) {
    IEnumVdsObject* raw = nullptr;
    const HRESULT hr = (owner->*method)(&raw);
    Com<IEnumVdsObject> enumerator(raw);
    if (FAILED(hr)) return {};
    return Session::Items<I>(enumerator.get());
}

std::vector<Com<IVdsIscsiTarget>> Targets(Subsystem& s);

// The commands, by file.
int ListProviders(Session& session);
int ListSubsystems(Session& session);
int ListControllers(Session& session, bool ports);
int ListDrives(Session& session);
int ListLuns(Session& session);
int ListPlexes(Session& session, bool extentsToo);
int ListIscsi(Session& session, const std::string& what);
Row LunRow(const Subsystem& s, IVdsLun* lun);

int CreateLun(Session& session);
int ExtendLun(Session& session);
int MaskLun(Session& session);
int RenameLun(Session& session);
int DeleteLun(Session& session);
int SetLbPolicy(Session& session);
int QueryLun(Session& session);

int CreatePortalGroup(Session& session);
int MovePortal(Session& session);
int SetAlias(Session& session);
int SetChap(Session& session, const std::optional<std::string>& secret);

int RenameSubsystem(Session& session);
int Reenumerate(Session& session);
int Refresh(Session& session);
int Watch(Session& session);

}  // namespace vdscmd
