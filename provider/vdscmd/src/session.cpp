#include "session.h"

#include <platform/apartment.h>
#include <platform/errorinfo.h>
#include <platform/signal_stack.h>
#include <platform/thread_failure.h>
#include <model/async.h>
#include <vdscmd/progress_view.h>

#include "scope_exit.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

namespace vdscmd {

// ---- Output ---------------------------------------------------------------------------

void PendingOutput::Append(wire::Kind kind, std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    if (kind != m_kind) {
        SendLocked();
        m_kind = kind;
    }
    m_bytes.append(bytes);
    if (m_bytes.size() >= wire::kOutputChunk) SendLocked();
}

void PendingOutput::Send() {
    std::lock_guard lock(m_mutex);
    SendLocked();
}

void PendingOutput::SendFrame(wire::Kind kind, std::string_view body) {
    std::lock_guard lock(m_mutex);
    SendLocked();
    m_output.Write(kind, body);
}

void PendingOutput::SendLocked() {
    for (size_t at = 0; at < m_bytes.size(); at += wire::kOutputChunk)
        m_output.Write(m_kind, std::string_view(m_bytes).substr(at, wire::kOutputChunk));
    m_bytes.clear();
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
    if (c != traits_type::eof()) {
        const char one = static_cast<char>(c);
        m_pending.Append(m_kind, std::string_view(&one, 1));
    }
    return traits_type::not_eof(c);
}

std::streamsize OutputBuffer::xsputn(const char* s, std::streamsize n) {
    m_pending.Append(m_kind, std::string_view(s, static_cast<size_t>(n)));
    return n;
}

int OutputBuffer::sync() {
    m_pending.Send();
    return 0;
}

// ---- Subsystems ---------------------------------------------------------------------------

std::string ProviderName(const LoadedProvider* provider) { return Utf8(provider->registration.name); }

namespace {
bool Matches(const PictureSubsystem& s, const std::string& text) {
    return IdText(s.id) == text || s.name == text || s.identification == text;
}

}  // namespace

// ---- Session --------------------------------------------------------------------------

Session::Session(VdsHost& host, const Arguments& args, CommandOutput& output, const std::atomic<bool>& stopping)
    : m_host(host),
      m_args(args),
      m_output(output),
      m_stopping(stopping),
      m_providers(host.Providers()),
      m_notifications(host.Notifications()),
      m_pending(output),
      m_outBuffer(m_pending, wire::Kind::Out),
      m_errBuffer(m_pending, wire::Kind::Err),
      m_out(&m_outBuffer),
      m_err(&m_errBuffer) {}

Session::~Session() {
    {
        std::lock_guard lock(m_endMutex);
        m_operationEnding = true;
    }
    m_ending.notify_all();
    if (m_waitShower.joinable()) m_waitShower.join();
    EndChange();
    // A command that said what it waited behind, and showed nothing after, ends that too.
    CloseProgress();
    m_pending.Send();
}

// A command that failed says so last: its progress does not end at 100% after it.
void Session::CloseProgress() {
    bool open = false;
    {
        std::lock_guard lock(m_progressMutex);
        open = m_progressShown && !m_progressEnded;
    }
    if (open && !m_failed) ShowProgress({100, 0, {}});
}

std::vector<LoadedProvider*> Session::Providers() {
    std::vector<LoadedProvider*> chosen;
    for (const auto& loaded : m_providers) {
        if (m_args.provider == "fc" && loaded->type != VDS_HWT_FIBRE_CHANNEL) continue;
        if (m_args.provider == "iscsi" && loaded->type != VDS_HWT_ISCSI) continue;
        if (loaded->hw) chosen.push_back(loaded.get());
    }
    return chosen;
}

std::vector<const PictureSubsystem*> Session::ChosenSubsystems(const PictureView& view) {
    std::vector<const PictureSubsystem*> chosen;
    const std::vector<LoadedProvider*> providers = Providers();
    for (const PictureSubsystem& s : view.subsystems) {
        const bool ofChosen = std::any_of(providers.begin(), providers.end(), [&](LoadedProvider* p) {
            return std::memcmp(&p->registration.providerId, &s.provider, sizeof s.provider) == 0;
        });
        if (ofChosen && (m_args.subsystem.empty() || Matches(s, m_args.subsystem))) chosen.push_back(&s);
    }
    return chosen;
}

// The providers' answers to one question, joined: each names its appliances.
std::string Session::JoinedOverProviders(std::string (LoadedProvider::*names)()) {
    std::string joined;
    for (LoadedProvider* provider : Providers())
        if (const std::string of = (provider->*names)(); !of.empty()) joined += (joined.empty() ? "" : "; ") + of;
    return joined;
}

// A subsystem's name and id are known once its appliance is read: while one
// is still being read, the one asked for may be that one.
std::string Session::StillBeingRead() { return JoinedOverProviders(&LoadedProvider::StillReading); }

std::string Session::NotReadYet() { return JoinedOverProviders(&LoadedProvider::NotReadYet); }

int Session::NoSuchSubsystem() {
    const std::string reading = StillBeingRead();
    const std::string stored = reading.empty() ? NotReadYet() : "";
    m_err << "vdsctl: --subsystem " << m_args.subsystem;
    if (!stored.empty())
        m_err << ": not among the subsystems read; stored but not read yet: " << stored
              << " ('vdsctl reenumerate' reads it)\n";
    else if (reading.empty())
        m_err << ": no such subsystem\n";
    else
        m_err << ": not among the subsystems read so far; still being read: " << reading
              << " (try again once it is listed)\n";
    m_err.flush();
    return kExitFailed;
}

// The target a command looks for may be of a subsystem still being read: it
// is not missing, only not listed yet.
std::optional<int> Session::NoTargetRead(const std::string& what) {
    if (!m_args.subsystem.empty()) {
        if (ChosenSubsystems(m_host.Picture().View()).empty()) return NoSuchSubsystem();
        return std::nullopt;  // the one named is read, and has none
    }
    const std::string reading = StillBeingRead();
    if (reading.empty()) return std::nullopt;
    m_err << "vdsctl: " << what << ": no iSCSI target among the subsystems read so far; still being read: " << reading
          << " (try again once it is listed)\n" << std::flush;
    return kExitFailed;
}

std::vector<Subsystem> Session::Subsystems(bool iscsi) {
    const PictureView view = m_host.Picture().View();
    std::vector<Subsystem> all;
    for (const PictureSubsystem* s : ChosenSubsystems(view)) {
        if (iscsi && std::none_of(view.targets.begin(), view.targets.end(), [s](const PictureTarget& t) {
                return std::memcmp(&t.provider, &s->provider, sizeof t.provider) == 0 &&
                       std::memcmp(&t.subsystem, &s->id, sizeof t.subsystem) == 0;
            }))
            continue;
        for (LoadedProvider* provider : Providers()) {
            if (std::memcmp(&provider->registration.providerId, &s->provider, sizeof s->provider) != 0) continue;
            IUnknown* object = nullptr;
            if (!provider->priv || FAILED(provider->priv->GetObject(s->id, VDS_OT_SUB_SYSTEM, &object))) continue;
            Com<IUnknown> owned(object);
            IVdsSubSystem* subsystem = nullptr;
            if (SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&subsystem))))
                all.emplace_back(provider, Com<IVdsSubSystem>(subsystem), *s);
        }
    }
    return all;
}

std::optional<Subsystem> Session::OneSubsystem(const std::string& what, int& status) {
    std::vector<Subsystem> all = Subsystems();
    if (all.size() == 1) return std::move(all.front());
    status = kExitFailed;
    if (all.empty() && !m_args.subsystem.empty()) {
        NoSuchSubsystem();
    } else if (all.empty()) {
        m_err << "vdsctl: no subsystem\n";
    } else {
        // Only what the line has not said yet narrows it further.
        const std::string hint = !m_args.subsystem.empty()
                                     ? std::string("give the id of one to --subsystem") +
                                           (m_args.provider.empty() ? " (or add --provider)" : "")
                                     : m_args.provider.empty() ? "name one with --subsystem (or --provider)"
                                                               : "name one with --subsystem";
        m_err << "vdsctl: " << what << ": " << all.size() << " subsystems would do; " << hint << ":\n";
        for (const Subsystem& s : all) m_err << "  " << s.Id() << "  " << s.Name() << "  " << ProviderName(s.provider) << "\n";
    }
    m_err.flush();
    return std::nullopt;
}

namespace {

// A provider's object of an id, as an interface of the caller's.
template <typename I>
Com<I> ObjectOf(LoadedProvider* provider, const GUID& id, VDS_OBJECT_TYPE type) {
    IUnknown* raw = nullptr;
    if (!provider->priv || FAILED(provider->priv->GetObject(id, type, &raw)) || !raw) return nullptr;
    Com<IUnknown> owned(raw);
    I* item = nullptr;
    raw->QueryInterface(IID_PPV_ARGS(&item));
    return Com<I>(item);
}

}  // namespace

void Session::Touch(LoadedProvider* provider, VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object,
                    ReadScope scope) {
    if (object) object->AddRef();
    m_touched.push_back({provider, type, id, Com<IUnknown>(object), scope});
    m_ownObjects.insert(id);
    if (scope != ReadScope::Object) m_ownSubsystems.insert(id);
    if (!m_operation) BeginOperation(provider, id);
    if (m_armed) return;
    m_since = m_host.Picture().ChangeBegins();
    m_armed.emplace(m_hold);
}

void Session::Narrow(VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object, const std::string& name) {
    if (m_touched.empty()) return;
    if (m_operation && type == VDS_OT_LUN) {
        Row names;
        const PictureView view = m_host.Picture().View();
        const PictureSubsystem* subsystem = view.Subsystem(m_touched.back().provider->registration.providerId,
                                                           m_touched.back().id);
        names["subsystem"] = subsystem ? subsystem->name : "";
        names["lun"] = name;
        names["lun_id"] = IdText(id);
        m_operation->Rename(names);
    }
    Touched& last = m_touched.back();
    if (last.scope != ReadScope::Object) m_ownSubsystems.erase(last.id);  // the one object is known now
    m_ownObjects.insert(id);
    if (object) object->AddRef();
    last = {last.provider, type, id, Com<IUnknown>(object), ReadScope::Object};
}

// The queue goes on, and the picture keeps no more notifications for this
// command. What the hub delivered until now is of this work or earlier, so
// the next in the queue knows which notifications are not its own.
void Session::EndChange() {
    if (m_operation && m_armed) m_operation->WorkOver(m_host.Notifications().Delivered());
    if (m_operation) m_operation->ChangesMask(std::nullopt);  // the picture holds what it changed
    m_hold->LetGo();
    m_armed.reset();
    if (m_since) m_host.Picture().ChangeEnded(*m_since);
    m_since.reset();
}

// The work delivered its notifications before its call returned. A command
// queued behind it may run at once (a rename takes the subsystem's lock, not
// its queue): what comes from now on is not this one's.
void Session::WorkDone() {
    if (!m_operation) return;
    std::optional<RunningOperations::LunMove> moved;
    if (m_listed && m_leftAs && *m_leftAs != *m_listed) moved = RunningOperations::LunMove{*m_listed, *m_leftAs};
    m_operation->WorkOver(m_host.Notifications().Delivered(), moved);
}

// Only the providers that the picture shows holding a LUN are asked for it:
// the others would only answer that they have no such LUN. A text that is one
// LUN's id and another's name is ambiguous: which was meant is not ours to guess.
namespace {

// A row's LUN as its provider read it; nothing when the provider did not say.
std::optional<LunSighting> ListedOf(const PictureLun* lun) {
    if (!lun || lun->seen.path.empty()) return std::nullopt;
    return lun->seen;
}

}  // namespace

Com<IVdsLun> Session::FindLun(const std::string& what, const std::string& text, int& status) {
    const PictureView view = m_host.Picture().View();
    const std::vector<LoadedProvider*> providers = Providers();
    const auto holders = [&](const PictureLun& lun) {
        std::vector<LoadedProvider*> found;
        for (LoadedProvider* provider : providers)
            if (std::memcmp(&provider->registration.providerId, &lun.provider, sizeof lun.provider) == 0)
                found.push_back(provider);
        return found;
    };
    const auto where = [&](const PictureLun& lun) {
        const PictureSubsystem* s = view.Subsystem(lun.provider, lun.subsystem);
        return (s ? s->name : "") + " (" + IdText(lun.subsystem) + ")";
    };
    std::vector<Candidate<IVdsLun>> matches;
    std::vector<std::pair<LoadedProvider*, GUID>> owners;
    std::vector<std::optional<LunSighting>> listed;  // each match as the picture read it
    const std::optional<GUID> id = platform::guid_from_text(text);
    std::set<PictureKey> chosen;
    for (const PictureSubsystem* s : ChosenSubsystems(view)) chosen.insert({s->provider, s->id});
    const auto named = [&](const PictureLun& lun) {
        return chosen.count({lun.provider, lun.subsystem}) && (lun.name == text || lun.identification == text);
    };
    // A text the picture gives to several LUNs is refused before any work:
    // its look-ups begin no operation, so watch shows none for it. One that
    // names a single LUN begins its operation as it looks it up (the look-up
    // may wait behind another operation on its subsystem).
    size_t candidates = 0;
    bool idKnown = false;
    for (const PictureLun& lun : view.luns) {
        const bool byId = id && std::memcmp(&lun.id, &*id, sizeof lun.id) == 0 && !holders(lun).empty();
        idKnown = idKnown || byId;
        if (byId || named(lun)) ++candidates;
    }
    if (id && !idKnown) ++candidates;  // one the picture has not read yet
    // A LUN takes one change at a time: the command waits for those asked
    // before it on the same LUN to have done their work before it asks the
    // provider (the subsystem's lock alone would let every waiter in as one
    // work ends, and each after the first would find the LUN busy).
    const auto begin = [&](LoadedProvider* provider, const GUID& object) {
        if (m_operation || candidates > 1) return;
        BeginOperation(provider, object);
        m_operation->AwaitTurn();
    };
    if (id) {
        std::vector<LoadedProvider*> asked;
        const PictureLun* known = nullptr;
        for (const PictureLun& lun : view.luns)
            if (std::memcmp(&lun.id, &*id, sizeof lun.id) == 0) {
                known = &lun;
                for (LoadedProvider* provider : holders(lun)) asked.push_back(provider);
            }
        if (asked.empty()) asked = providers;  // one the picture has not read yet
        for (LoadedProvider* provider : asked) {
            // The look-up itself waits while another operation holds the LUN's subsystem.
            begin(provider, *id);
            if (auto lun = ObjectOf<IVdsLun>(provider, *id, VDS_OT_LUN)) {
                matches.push_back({std::move(lun), IdText(*id), known ? known->name : "", known ? where(*known) : ""});
                owners.emplace_back(provider, *id);
                listed.push_back(ListedOf(known));
                break;
            }
        }
    }
    if (!m_args.subsystem.empty() && chosen.empty() && matches.empty()) {
        status = NoSuchSubsystem();
        return nullptr;
    }
    for (const PictureLun& lun : view.luns) {
        if (!named(lun)) continue;
        if (!owners.empty() && std::memcmp(&lun.id, &owners.front().second, sizeof lun.id) == 0) continue;
        for (LoadedProvider* provider : holders(lun)) {
            begin(provider, lun.id);
            auto object = ObjectOf<IVdsLun>(provider, lun.id, VDS_OT_LUN);
            if (!object) continue;  // gone since the picture read it
            matches.push_back({std::move(object), IdText(lun.id), lun.name, where(lun)});
            owners.emplace_back(provider, lun.id);
            listed.push_back(ListedOf(&lun));
        }
    }
    if (matches.size() == 1) {
        // Where this host's own changes ahead of it in its turn left the LUN.
        m_listed = listed.front();
        if (m_listed && m_operation) m_listed = m_operation->AsLeft(*m_listed);
        Touch(owners.front().first, VDS_OT_LUN, owners.front().second, matches.front().object.get());
    }
    return Single(std::move(matches), what, text, "LUNs", status);
}

std::vector<std::string> Session::LunNameHolders(const std::string& name) {
    if (m_touched.empty() || m_touched.back().type != VDS_OT_LUN) return {};
    const Touched& found = m_touched.back();
    const GUID provider = found.provider->registration.providerId;
    const PictureView view = m_host.Picture().View();
    const auto same = [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const auto own = std::find_if(view.luns.begin(), view.luns.end(), [&](const PictureLun& lun) {
        return same(lun.provider, provider) && same(lun.id, found.id);
    });
    if (own == view.luns.end()) return {};
    // A look-up takes an id before any name, and an id of any subsystem.
    const std::optional<GUID> id = platform::guid_from_text(name);
    std::vector<std::string> holders;
    for (const PictureLun& lun : view.luns) {
        if (same(lun.id, own->id)) continue;
        const bool byId = id && same(lun.id, *id);
        const bool byName = same(lun.provider, provider) && same(lun.subsystem, own->subsystem) &&
                            (lun.name == name || lun.identification == name);
        if (byId || byName) holders.push_back(IdText(lun.id) + " (" + lun.name + ")");
    }
    return holders;
}

std::optional<std::string> Session::SubsystemNameHolder(const GUID& renamed, const std::string& name) {
    const PictureView view = m_host.Picture().View();
    for (const PictureSubsystem& s : view.subsystems)
        // The same subsystem as another provider sees it takes the same name.
        if (std::memcmp(&s.id, &renamed, sizeof renamed) != 0 && Matches(s, name)) {
            std::string provider;
            for (const auto& loaded : m_providers)
                if (std::memcmp(&loaded->registration.providerId, &s.provider, sizeof s.provider) == 0)
                    provider = ", " + ProviderName(loaded.get());
            return IdText(s.id) + " (" + s.name + provider + ")";
        }
    return std::nullopt;
}

// The sentence says it all: the not-found error's code and text would say it again.
std::string NotFoundText(const std::string& kind, const std::string& text) {
    ForgetErrorInfo();  // a look-up's, which no later failure must take for its own
    if (kind == "targets") return "no iSCSI target in the chosen subsystems.";
    const std::string one = kind.substr(0, kind.size() - (kind.back() == 's' ? 1 : 0));
    return "no " + one + " has the id or name \"" + text + "\" in the chosen subsystems.";
}

namespace {

GUID NotifiedId(const VDS_NOTIFICATION& notification) {
    GUID id{};
    std::memcpy(&id, reinterpret_cast<const BYTE*>(&notification) + 12, sizeof id);
    return id;
}

bool IsSubsystemNotification(const VDS_NOTIFICATION& notification) {
    return notification.objectType == VDS_NTT_SUB_SYSTEM;
}

bool Same(const std::optional<GUID>& a, const GUID& b) { return a && std::memcmp(&*a, &b, sizeof b) == 0; }

std::optional<GUID> Find(const Holders& holders, const GUID& id) {
    const auto at = holders.find(id);
    return at == holders.end() ? std::nullopt : std::optional<GUID>(at->second);
}

}  // namespace

// One walk of the view, so that judging each of a thousand notifications is a look-up.
Holders HoldersOf(const PictureView& view) {
    Holders holders;
    holders.reserve(view.luns.size() + view.targets.size() + view.portalGroups.size() + view.portals.size());
    const auto add = [&holders](const auto& objects) {
        for (const auto& e : objects) holders.emplace(e.id, e.subsystem);
    };
    add(view.luns);
    add(view.targets);
    add(view.portalGroups);
    add(view.portals);
    return holders;
}

RefreshKnown::RefreshKnown(const PictureView& before) : m_before(HoldersOf(before)) {
    for (const PictureSubsystem& s : before.subsystems) m_subsystems.insert(s.id);
}

std::optional<GUID> RefreshKnown::HolderBefore(const GUID& id) const { return Find(m_before, id); }

// Other clients change objects meanwhile: their notifications are watch's to
// show. A command that touched nothing (a refresh, watch) shows them all.
bool Session::IsOwn(const VDS_NOTIFICATION& notification, const Holders* holders) const {
    if (m_ownObjects.empty()) return true;
    const GUID id = NotifiedId(notification);
    if (m_ownObjects.count(id)) return true;
    if (m_ownSubsystems.empty() || !holders) return false;
    const std::optional<GUID> holder = Find(*holders, id);
    return holder && m_ownSubsystems.count(*holder);
}

std::vector<VDS_NOTIFICATION> Session::PrintNotifications(std::chrono::milliseconds wait) {
    uint64_t number = 0;
    std::vector<VDS_NOTIFICATION> taken = m_notifications.Take(wait, &number);
    // Those that came while the operations queued ahead of this one did
    // their work are theirs, whatever object they name.
    if (const uint64_t notBefore = m_operation ? m_operation->NotBefore() : 0; number < notBefore)
        taken.erase(taken.begin(), taken.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(notBefore - number, taken.size())));
    std::optional<Holders> holders;
    if (!taken.empty() && !m_ownSubsystems.empty()) holders = HoldersOf(*m_host.Picture().SharedView());
    std::erase_if(taken, [&](const VDS_NOTIFICATION& n) { return !IsOwn(n, holders ? &*holders : nullptr); });
    for (const VDS_NOTIFICATION& n : taken) {
        if (m_args.output.json)
            m_out << NotificationRow(n).dump() << "\n";
        else
            m_out << NotificationText(n) << "\n";
    }
    m_out.flush();
    return taken;
}

void Session::PrintNotificationsOfReading(const GUID& subsystem, uint64_t from, uint64_t to,
                                          const RefreshKnown& known) {
    uint64_t number = 0;
    std::vector<VDS_NOTIFICATION> taken = m_notifications.Take(std::chrono::milliseconds(0), &number);
    for (const VDS_NOTIFICATION& n : taken) m_held.emplace_back(number++, n);
    // Where the picture's lanes have put the objects so far, read once for
    // the call when a notification names an object the refresh did not know.
    std::optional<Holders> now;
    const auto holderNow = [&](const GUID& id) {
        if (!now) now = HoldersOf(*m_host.Picture().SharedView());
        return Find(*now, id);
    };
    const bool after = std::memcmp(&subsystem, &GUID_NULL, sizeof subsystem) == 0;
    const auto ours = [&](const VDS_NOTIFICATION& n) {
        const GUID id = NotifiedId(n);
        // A reading of one subsystem makes no other arrive or change; after
        // them, one that the readings did not know is what the provider read.
        if (IsSubsystemNotification(n)) return after ? !known.Subsystem(id) : Same(id, subsystem);
        const std::optional<GUID> was = known.HolderBefore(id);
        if (after) {
            // The subsystem of an arrival the lanes have not read yet is not known either.
            if (was) return false;
            const std::optional<GUID> is = holderNow(id);
            return !is || !known.Subsystem(*is);
        }
        if (was) return Same(was, subsystem);
        const std::optional<GUID> is = holderNow(id);
        return !is || Same(is, subsystem);
    };
    while (!m_held.empty() && m_held.front().first < to) {
        const auto [at, n] = m_held.front();
        m_held.pop_front();
        if (at < from || !ours(n)) continue;
        m_out << (m_args.output.json ? NotificationRow(n).dump() : NotificationText(n)) << "\n";
    }
    m_out.flush();
}

void Session::DropNotifications() {
    m_held.clear();
    m_notifications.Take(std::chrono::milliseconds(0));
}

// The next listing shows what the change did, or what a failed one left:
// what it acted on is read again now, in its own provider only. The
// notifications it brought are re-read on the picture's lanes; a lane's
// re-read that this one covers is dropped.
void Session::ReadChanged() {
    ObjectPicture& picture = m_host.Picture();
    for (const Touched& t : m_touched)
        picture.ReadObject(*t.provider, t.type, t.id, t.object.get(), t.scope, m_since.value_or(0));
    m_touched.clear();
    EndChange();
}

// Progress goes out only when the percentage or the stage moves, so a log
// holds one step per change rather than one every 100 ms. An operation done
// within a second shows none, unless it ends with something the user must
// still be told.
HRESULT Session::WaitFor(IVdsAsync* async, VDS_ASYNC_OUTPUT& output) {
    HRESULT result = S_OK;
    const HRESULT waited = RunShowing([&] {
                                          const HRESULT w = async->Wait(&result, &output);
                                          return FAILED(w) ? w : result;
                                      },
                                      [&]() -> std::optional<Progress> { return ProgressOf(async); },
                                      // What is still true after the work, of work that keeps no stages of the past.
                                      [&](const WorkStage& last) {
                                          return last.code != StageCode::None ? ProgressOf(last) : ProgressOf(async);
                                      });
    return FAILED(waited) ? waited : result;
}

namespace {

// The end of a call that runs on a thread of its own, told to its waiter at once.
class CallEnd {
public:
    void Set() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_ended.notify_all();
    }
    // True once the call has ended; false when `bound` passed first.
    bool WaitFor(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_mutex);
        return m_ended.wait_for(lock, bound, [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
};

}  // namespace

// The call runs on another thread so that this one can show its progress
// while it waits, and learns of its end as it comes, not on the next look.
HRESULT Session::RunShowing(const std::function<HRESULT()>& call,
                            const std::function<std::optional<Progress>()>& running,
                            const std::function<Progress(const WorkStage&)>& last) {
    HRESULT hr = E_FAIL;
    Com<IErrorInfo> error;  // the call's, for this thread
    WorkStage ended;
    CallEnd end;
    std::thread caller = platform::start_thread([&] {
        // Whatever throws on this thread, the command still sees the call's end.
        const ScopeExit told([&] { end.Set(); });
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const ScopeExit uninitialized([] { CoUninitialize(); });
        // A call that throws has failed.
        if (!platform::run_reporting_failure([&] { hr = call(); })) hr = E_UNEXPECTED;
        WorkDone();
        // The work's last stage, which the call waited for on this thread.
        ended = ZarvoAsync::TakeWaitedStage();
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK) error.reset(info);
    });
    // The thread uses this frame: a showing that throws leaves only after it.
    const ScopeExit joined([&] {
        if (caller.joinable()) caller.join();
    });
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::optional<Progress> shown;
    BarPercent bar;
    while (!end.WaitFor(std::chrono::milliseconds(100))) {
        if (std::chrono::steady_clock::now() < quiet || WaitingBehind()) continue;
        std::optional<Progress> progress = running();
        if (!progress) continue;
        // Only the end says 100%: work that reports itself complete may still
        // have failed, and a failure must not follow a finished bar.
        progress->percent = std::min(progress->percent, 99u);
        progress = bar.Of(*progress);
        if (shown != progress) ShowProgress(*progress);
        shown = progress;
    }
    caller.join();
    ShowEnd(last(ended), shown, bar, FAILED(hr));
    SetErrorInfo(0, error.get());
    return hr;
}

// The last progress of an operation: what closes a bar, or a stage that
// stays true after it. A stage that began after the last look (the last
// rescan pass, which ends at once) still gets its line first.
void Session::ShowEnd(Progress ended, const std::optional<Progress>& shown, BarPercent& bar, bool failed) {
    // A failure is the last word: no 100% line comes just before it.
    if (failed && !StageIsWarning(ended.stage)) return;
    ended.percent = 100;  // it ended, however far the work said it had come
    const bool missed = shown && ended.stage != 0 && !StageIsWarning(ended.stage) &&
                        (ended.stage != shown->stage || ended.values != shown->values);
    if (missed) ShowProgress(bar.Of({shown->percent, ended.stage, ended.values}));
    if (!StageIsWarning(ended.stage)) {
        if (!shown && !ProgressShown()) return;
        ended.stage = 0;  // a step the work has passed
        ended.values.clear();
    }
    ShowProgress(ended);
}

// The client draws progress for its own terminal; --json gets one progress
// record per change, on standard error, so that standard output holds the
// command's documents only.
void Session::ShowProgress(const Progress& progress) {
    std::lock_guard lock(m_progressMutex);
    if (m_progressEnded) return;
    m_progressShown = true;
    m_progressEnded = progress.percent >= 100;
    if (m_operation && progress.percent < 100) m_operation->Show(progress);  // its end is the entry's
    if (m_args.output.json) {
        Row record;
        record["progress"] = progress.percent;
        record["stage"] = StageText(progress);
        m_pending.Append(wire::Kind::Err, record.dump() + "\n");
        m_pending.Send();
        return;
    }
    m_pending.SendFrame(wire::Kind::Progress, wire::EncodeProgressBody(progress));
}

bool Session::ProgressShown() {
    std::lock_guard lock(m_progressMutex);
    return m_progressShown;
}

GUID Session::TouchedObject() const { return m_touched.empty() ? GUID_NULL : m_touched.back().id; }

HRESULT Session::Direct(const std::function<HRESULT()>& call) {
    // Its client went while the look-ups waited: the change it asked for is not begun.
    if (m_output.Gone()) return E_ABORT;
    const GUID object = TouchedObject();
    IVdsProvider* provider = m_touched.empty() ? nullptr : m_touched.back().provider->provider;
    return RunShowing(
        [&] {
            const WorkHold::Arm armed(m_hold);
            const ListedLun::Arm listed(m_listed);
            const HRESULT hr = call();
            m_leftAs = ListedLun::Armed();  // a rename moves it
            // A failed change leaves the maps the appliance holds, which its reading shows.
            if (FAILED(hr) && m_operation) m_operation->ChangesMask(std::nullopt);
            return hr;
        },
        // The work the call queued is the provider's running work on the object.
        [&] { return RunningWorkOf(provider, object); }, [](const WorkStage& last) { return ProgressOf(last); });
}

void Session::BeginOperation(LoadedProvider* loaded, const GUID& object) {
    const GUID provider = loaded->registration.providerId;
    const PictureView view = m_host.Picture().View();
    const auto same = [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const auto lun = std::find_if(view.luns.begin(), view.luns.end(), [&](const PictureLun& l) {
        return same(l.id, object) && same(l.provider, provider);
    });
    const GUID subsystemId = lun != view.luns.end() ? lun->subsystem : object;
    const PictureSubsystem* subsystem = view.Subsystem(provider, subsystemId);
    Row names;
    names["subsystem"] = subsystem ? subsystem->name : "";
    if (lun != view.luns.end()) {
        names["lun"] = lun->name;
        names["lun_id"] = IdText(lun->id);
    } else if (!subsystem) {
        names["object_id"] = IdText(object);  // not read yet
    }
    m_output.Doing(m_args.command + " on " + (subsystem ? subsystem->name : IdText(object)));
    m_operation.emplace(m_host.Operations(), m_args.command, provider, subsystem ? subsystemId : GUID_NULL,
                        std::move(names), lun != view.luns.end() ? object : GUID_NULL);
    m_waitShower = platform::start_thread([this] { ShowWaiting(); });
}

// Past a second, the operation queued ahead on the subsystem, while there is
// one: the command may wait in any call, a look-up included.
void Session::ShowWaiting() {
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::optional<Progress> shown;
    for (;;) {
        {
            std::unique_lock lock(m_endMutex);
            if (m_ending.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_operationEnding; })) return;
        }
        if (std::chrono::steady_clock::now() < quiet) continue;
        const auto ahead = m_operation->Ahead();
        if (!ahead) return;  // its turn has come: no other comes before it again
        const Progress waiting = WaitingProgress(*ahead);
        if (shown != waiting) ShowProgress(waiting);
        shown = waiting;
    }
}

Progress WaitingProgress(const RunningOperations::Record& ahead) {
    std::vector<std::string> values = {ahead.what, ahead.names.value("subsystem", "")};
    if (ahead.names.contains("lun")) values.push_back(ahead.names["lun"].get<std::string>());
    return {0, static_cast<uint32_t>(wire::Stage::WaitingFor), std::move(values)};
}

namespace {

// How watch shows one record: the command and its number (two on one
// subsystem are told apart), its object by name and id, then how far it is
// or how it ended.
std::string OperationText(const RunningOperations::Record& record) {
    const Row& names = record.names;
    std::string text = "progress: " + record.what + " #" + std::to_string(record.number) + " ";
    if (names.contains("lun"))
        text += "LUN " + names["lun"].get<std::string>() + " (" + names["lun_id"].get<std::string>() + ") of ";
    text += names.contains("object_id") ? names["object_id"].get<std::string>()
                                        : "subsystem " + names["subsystem"].get<std::string>();
    if (record.failure) return text + " failed: " + *record.failure;
    const std::string stage = StageText(record.progress);
    return text + " " + std::to_string(record.progress.percent) + "%" +
           (record.ended ? " finished" : stage.empty() ? "" : " " + stage);
}

Row OperationRecord(const RunningOperations::Record& record) {
    Row row;
    row["operation"] = record.what;
    row["operation_number"] = record.number;
    for (const auto& [key, value] : record.names.items()) row[key] = value;
    row["progress"] = record.progress.percent;
    row["stage"] = StageText(record.progress);
    row["finished"] = record.ended;
    row["failure"] = record.failure ? Row(*record.failure) : Row(nullptr);
    return row;
}

}  // namespace

// Every operation's start, the progress its command showed and its end,
// among the notifications: a record posted when n notifications had been
// delivered comes after those n and before the next. The first call starts
// from now.
void Session::PrintWatched(std::chrono::milliseconds wait) {
    RunningOperations& board = m_host.Operations();
    if (!m_watched) m_watched = board.Posted();
    uint64_t next = 0;
    for (const VDS_NOTIFICATION& n : m_notifications.Take(wait, &next)) m_held.emplace_back(next++, n);
    for (RunningOperations::Record& record : board.Since(*m_watched)) m_heldRecords.push_back(std::move(record));
    for (;;) {
        const bool recordFirst = !m_heldRecords.empty() &&
                                 (m_held.empty() || m_heldRecords.front().delivered <= m_held.front().first);
        if (recordFirst) {
            // One posted after notifications not taken yet waits for them.
            const RunningOperations::Record& record = m_heldRecords.front();
            if (record.delivered > next) break;
            m_out << (m_args.output.json ? OperationRecord(record).dump() : OperationText(record)) << "\n";
            m_heldRecords.pop_front();
        } else if (!m_held.empty()) {
            const VDS_NOTIFICATION& n = m_held.front().second;
            m_out << (m_args.output.json ? NotificationRow(n).dump() : NotificationText(n)) << "\n";
            m_held.pop_front();
        } else {
            break;
        }
    }
    m_out.flush();
}

int Session::Done(const std::string& what, HRESULT hr, const std::vector<std::string>& inserts) {
    // The text is taken before anything else runs on this thread.
    return Ended(what, hr, FAILED(hr) ? ErrorText(hr, inserts) : "");
}

int Session::Done(const std::string& what, HRESULT hr, const std::function<std::string(const std::string&)>& explain) {
    return Ended(what, hr, FAILED(hr) ? explain(ErrorText(hr)) : "");
}

int Session::Ended(const std::string& what, HRESULT hr, const std::string& failure) {
    ReadChanged();
    PrintNotifications();
    if (FAILED(hr)) return ReportText(what, failure);
    if (!m_args.output.json) m_out << what << ": done\n" << std::flush;
    return kExitDone;
}

int Session::Answer(const std::string& what, const std::string& answer) {
    ReadChanged();
    PrintNotifications();
    if (!m_args.output.json) m_out << what << ": " << answer << "\n" << std::flush;
    return kExitDone;
}

}  // namespace vdscmd
