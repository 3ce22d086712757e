// The listings: each answers from the picture of the objects, so it never
// waits for a subsystem that a LUN's work holds. Rows come sorted by
// subsystem, then name; an optional NAME (or id) narrows them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <platform/comalloc.h>
#include <vds/vds_async.h>
#include <vdscmd/picture.h>

#include "session.h"

namespace vdscmd {
namespace {

// Maps a status code to its word by exact value. Codes 1, 2, 4 and 5 have words; every other code,
// 3 included, prints as "unknown".
const char* StatusText(LONG status) {
    switch (status) {
        case 1: return "online";
        case 2: return "not ready";
        case 4: return "offline";
        case 5: return "failed";
        default: return "unknown";
    }
}

// A LUN a deletion set aside waits for its volume's destruction: that is its
// state whatever the appliance says of it, and no change of it is taken.
std::optional<const char*> AsideText(LunAside aside) {
    // The switch has no default. Only the two set-aside kinds yield text; none breaks out to
    // nullopt, so a caller's value_or falls through to the next source of a status.
    switch (aside) {
        case LunAside::byAnotherHost: return "being deleted by another host";
        case LunAside::byThisHost: return "being deleted by this host";
        case LunAside::none: break;
    }
    return std::nullopt;
}

const char* HealthText(LONG health) {
    static const char* const kNames[] = {"unknown",        "healthy",           "rebuilding",
                                         "stale",          "failing",           "failing redundancy",
                                         "failed redundancy", "failed redundancy failing", "failed"};
    // The bounds check keeps the index inside the nine names. For example, 5 gives "failing
    // redundancy", while -1 or 9 give "unknown" and the array is never read out of range.
    return health >= 0 && health <= 8 ? kNames[health] : "unknown";
}

const char* TypeText(LONG type) {
    struct Name {
        LONG value;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {VDS_LT_DEFAULT, "default"}, {VDS_LT_FAULT_TOLERANT, "fault-tolerant"},
        {VDS_LT_NON_FAULT_TOLERANT, "non-fault-tolerant"}, {VDS_LT_SIMPLE, "simple"}, {VDS_LT_SPAN, "span"},
        {VDS_LT_STRIPE, "stripe"}, {VDS_LT_MIRROR, "mirror"}, {VDS_LT_PARITY, "parity"},
    };
    // A linear scan over the eight pairs in which the first equal value wins. A type matching none
    // of them prints as "unknown".
    for (const Name& name : kNames)
        if (name.value == type) return name.text;
    return "unknown";
}

// A subsystem's capability flags by name; a bit this list does not know, in hex.
Row FlagNames(ULONG flags) {
    struct Name {
        ULONG bit;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {VDS_SF_LUN_MASKING_CAPABLE, "lun-masking-capable"},
        {VDS_SF_LUN_PLEXING_CAPABLE, "lun-plexing-capable"},
        {VDS_SF_LUN_REMAPPING_CAPABLE, "lun-remapping-capable"},
        {VDS_SF_DRIVE_EXTENT_CAPABLE, "drive-extent-capable"},
        {VDS_SF_SUPPORTS_FAULT_TOLERANT_LUNS, "supports-fault-tolerant-luns"},
        {VDS_SF_SUPPORTS_NON_FAULT_TOLERANT_LUNS, "supports-non-fault-tolerant-luns"},
        {VDS_SF_SUPPORTS_SIMPLE_LUNS, "supports-simple-luns"},
        {VDS_SF_SUPPORTS_SPAN_LUNS, "supports-span-luns"},
        {VDS_SF_SUPPORTS_STRIPE_LUNS, "supports-stripe-luns"},
        {VDS_SF_SUPPORTS_MIRROR_LUNS, "supports-mirror-luns"},
        {VDS_SF_SUPPORTS_PARITY_LUNS, "supports-parity-luns"},
        {VDS_SF_SUPPORTS_AUTH_CHAP, "supports-auth-chap"},
        {VDS_SF_SUPPORTS_SIMPLE_TARGET_CONFIG, "supports-simple-target-config"},
    };
    // Starts as an array, not null, so a subsystem with no flags shows an empty list.
    Row names = Row::array();
    // Each named bit found is cleared from flags, so the loop below sees only bits this table has
    // no name for.
    for (const Name& name : kNames)
        if (flags & name.bit) {
            names.push_back(name.text);
            flags &= ~name.bit;
        }
    // Walks bits from the lowest upward and stops as soon as flags is zero, so it never passes the
    // highest leftover bit. For example, leftover flags of 0x20 push the single text "0x20".
    for (ULONG bit = 1; flags; bit <<= 1)
        if (flags & bit) {
            // Sixteen bytes hold "0x", the eight hex digits of an unsigned value and the
            // terminator.
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bit));
            names.push_back(text);
            flags &= ~bit;
        }
    return names;
}

// The fields a NAME matches.
const char* const kMatchFields[] = {"id", "name", "identification", "address", "tag"};

// Tries each listed field the row has and skips the absent ones. Strings must equal the text
// exactly, case included. Numbers are compared by their printed form, so a tag of 3 matches "3".
bool Matches(const Row& row, const std::string& text) {
    for (const char* field : kMatchFields) {
        if (!row.contains(field)) continue;
        const Row& value = row[field];
        if ((value.is_string() && value.get_ref<const std::string&>() == text) ||
            (value.is_number() && value.dump() == text))
            return true;
    }
    return false;
}

// What a listing gives for the chosen subsystems of a view.
using Chosen = std::set<PictureKey>;
using Rows = std::function<void(const PictureView&, const Chosen&, std::vector<Row>&)>;

// The one listing loop: refuses a second argument, names a --subsystem or a
// NAME that matches nothing (exit 1), sorts and prints.
int List(Session& session, const char* what, const std::vector<std::string>& columns, const Rows& rows) {
    // The listings take at most one positional NAME. A second one is a usage error, reported
    // before any view is taken.
    const auto& positional = session.Args().positional;
    if (positional.size() > 1) {
        session.Err() << "vdsctl: " << what << ": unexpected argument \"" << positional[1] << "\"\n" << std::flush;
        return kExitUsage;
    }
    // The shared view is held for the whole listing, so every row comes from one consistent
    // snapshot and no subsystem is asked anything.
    const auto shared = session.Host().Picture().SharedView();
    const PictureView& view = *shared;
    Chosen chosen;
    // Chosen subsystems are keyed by provider and id together, since ids alone are only compared
    // within a provider here.
    for (const PictureSubsystem* s : session.ChosenSubsystems(view)) chosen.insert({s->provider, s->id});
    // An empty choice is an error only when --subsystem was given. With no subsystems at all and
    // no --subsystem, the listing prints an empty table and exits 0.
    if (!session.Args().subsystem.empty() && chosen.empty()) return session.NoSuchSubsystem();
    std::vector<Row> all;
    rows(view, chosen, all);
    // The NAME filter runs after all rows are built, so it can match fields a maker fills in,
    // including ones no column shows. Only a NAME matching nothing fails; an empty unfiltered
    // listing succeeds.
    if (!positional.empty()) {
        std::erase_if(all, [&](const Row& row) { return !Matches(row, positional[0]); });
        if (all.empty()) {
            session.Err() << "vdsctl: " << what << ": nothing named \"" << positional[0] << "\"\n" << std::flush;
            return kExitFailed;
        }
    }
    // Sorting comes after filtering, so only the surviving rows are ordered.
    SortRows(all);
    PrintTable(session.Out(), session.Args().output, columns, all);
    return 0;
}

template <typename E>
bool OfChosen(const Chosen& chosen, const E& entry) {
    // An entry belongs to a chosen subsystem when its own provider and subsystem fields form a key
    // in the set.
    return chosen.count({entry.provider, entry.subsystem}) != 0;
}

template <typename E>
std::string NameOf(const PictureView& view, const E& entry) {
    const PictureSubsystem* s = view.Subsystem(entry.provider, entry.subsystem);
    // An entry whose subsystem the view lacks gets an empty subsystem name rather than failing.
    return s ? s->name : "";
}

// The entries of the chosen subsystems, each made a row.
template <typename E, typename Make>
Rows Each(std::vector<E> PictureView::*kind, Make make) {
    // The member pointer and maker are captured by value, so the returned Rows stays usable after
    // Each returns.
    return [kind, make](const PictureView& view, const Chosen& chosen, std::vector<Row>& rows) {
        // Reserves for every entry of the kind, an upper bound, since the chosen ones are only
        // known while iterating.
        rows.reserve(rows.size() + (view.*kind).size());
        for (const E& entry : view.*kind)
            if (OfChosen(chosen, entry)) {
                Row row = make(entry);
                // The subsystem column is set after the maker runs, so it overrides any subsystem
                // field the maker wrote.
                row["subsystem"] = NameOf(view, entry);
                rows.push_back(std::move(row));
            }
    };
}

Row LunRowOf(const PictureLun& lun) {
    // Room for every field at once (its subsystem's name too): a listing makes thousands.
    Row row = Row::object();
    // Eight slots: the seven fields set here plus the subsystem that Each or LunRow adds.
    row.get_ref<Row::object_t&>().reserve(8);
    row["id"] = IdText(lun.id);
    row["name"] = lun.name;
    // What the provider could not read is unknown (null), never 0 or no initiator.
    const bool unread = lun.health == VDS_H_UNKNOWN;
    row["size"] = unread ? Row() : Row(lun.size);
    // Precedence: a set-aside state first, then "being given back", and only then the appliance's
    // own status.
    row["status"] = AsideText(lun.seen.aside).value_or(lun.seen.givenBack ? "being given back" : StatusText(lun.status));
    row["type"] = TypeText(lun.type);
    row["mask"] = unread ? Row() : InitiatorList(lun.mask);
    row["identification"] = lun.identification;
    return row;
}

}  // namespace

std::vector<Com<IVdsIscsiTarget>> Targets(Subsystem& s) {
    IVdsSubSystemIscsi* iscsi = nullptr;
    // A subsystem without the iSCSI interface has no targets, so the result is an empty list
    // rather than an error.
    if (FAILED(s.object->QueryInterface(IID_PPV_ARGS(&iscsi)))) return {};
    // Owns the queried interface, so it is released after the targets are gathered.
    Com<IVdsSubSystemIscsi> owner(iscsi);
    return QueryOf<IVdsIscsiTarget>(iscsi, &IVdsSubSystemIscsi::QueryTargets);
}

Row LunRow(const Subsystem& s, IVdsLun* lun) {
    VDS_LUN_PROP prop{};
    Row row;
    // When the properties cannot be read, the result is an empty Row with no subsystem or fields.
    if (FAILED(lun->GetProperties(&prop))) return row;
    row["subsystem"] = s.Name();
    // LunRowOf sets no subsystem key, so merging it keeps the subsystem name written just above.
    row.update(LunRowOf(TakeLun(prop, s.entry.id)));
    return row;
}

// Reads the loaded providers directly, not the picture. It goes through no List, so it takes no
// NAME and no --subsystem.
int ListProviders(Session& session) {
    std::vector<Row> rows;
    for (const auto& loaded : session.AllProviders()) {
        Row row;
        row["name"] = Utf8(loaded->registration.name);
        row["id"] = IdText(loaded->registration.providerId);
        row["clsid"] = IdText(loaded->registration.clsid);
        row["version"] = Utf8(loaded->registration.version);
        // Any hardware type other than iSCSI or Fibre Channel prints as "unknown".
        row["type"] = loaded->type == VDS_HWT_ISCSI ? "iSCSI" : loaded->type == VDS_HWT_FIBRE_CHANNEL ? "FC" : "unknown";
        const bool loadedWell = SUCCEEDED(loaded->loaded);
        row["loaded"] = loadedWell;
        // Failure is null for a provider that loaded, and the load failure's text otherwise.
        row["failure"] = loadedWell ? Row() : Row(UnixLines(loaded->LoadFailure()));
        rows.push_back(row);
    }
    // Orders by name alone. std::sort is not stable, so providers sharing a name may come in
    // either order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a["name"] < b["name"]; });
    PrintTable(session.Out(), session.Args().output, {"name", "type", "id", "version", "loaded", "failure"}, rows);
    return 0;
}

int ListSubsystems(Session& session) {
    // Finds a loaded provider by comparing the bytes of its id. A subsystem whose provider is not
    // loaded gets an empty provider name.
    const auto providerName = [&session](const GUID& id) {
        for (const auto& loaded : session.AllProviders())
            if (std::memcmp(&loaded->registration.providerId, &id, sizeof id) == 0) return ProviderName(loaded.get());
        return std::string();
    };
    return List(session, "subsystems", {"id", "name", "identification", "status", "health", "provider"},
                [&](const PictureView& view, const auto& chosen, std::vector<Row>& rows) {
                    // Counts controllers per subsystem in one pass over the view, so each row
                    // below reads a count instead of scanning every controller.
                    std::map<PictureKey, size_t> controllers;
                    for (const PictureController& c : view.controllers) ++controllers[{c.provider, c.subsystem}];
                    for (const PictureSubsystem& s : view.subsystems) {
                        if (!chosen.count({s.provider, s.id})) continue;
                        Row row;
                        row["provider"] = providerName(s.provider);
                        row["id"] = IdText(s.id);
                        row["name"] = s.name;
                        row["identification"] = s.identification;
                        row["status"] = StatusText(s.status);
                        row["health"] = HealthText(s.health);
                        // operator[] yields 0 for a subsystem with no controllers in the view.
                        row["controllers"] = controllers[{s.provider, s.id}];
                        row["max_controllers"] = s.controllers;
                        row["flags"] = FlagNames(s.flags);
                        rows.push_back(row);
                    }
                });
}

namespace {

// What this host's own change of a LUN has done to it on the appliance while
// its work holds the subsystem, so the picture cannot read the LUN yet.
struct LunUnderWay {
    // Empty until the appliance has accepted maps; a mask only asked for leaves it unset.
    std::optional<std::string> mask;  // the maps the appliance has accepted
    bool deleting = false;            // its deletion has begun to take it
};

// The state of the work running now on a LUN, as its provider tells it; none
// when no work runs on it.
std::optional<LunUnderWay> RunningOn(IUnknown* provider, const GUID& lun) {
    // Each step below turns its failure into nullopt, which callers read as no work running. The
    // chain goes from the provider, to its work interface, to the running async for this LUN, to
    // that async's LUN state.
    IZarvoProviderWork* work = nullptr;
    if (!provider || FAILED(provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return std::nullopt;
    Com<IZarvoProviderWork> owned(work);
    IVdsAsync* raw = nullptr;
    // Only S_OK counts. Any other success code, or a null async, means nothing runs on the LUN.
    if (work->GetRunningWork(lun, &raw) != S_OK || !raw) return std::nullopt;
    Com<IVdsAsync> async(raw);
    IZarvoAsyncLun* state = nullptr;
    if (FAILED(async->QueryInterface(IID_PPV_ARGS(&state))) || !state) return std::nullopt;
    Com<IZarvoAsyncLun> held(state);
    BOOL deleting = FALSE;
    LPWSTR mask = nullptr;
    if (FAILED(state->GetLunState(&deleting, &mask))) return std::nullopt;
    LunUnderWay running;
    running.deleting = deleting != FALSE;
    // A null mask means the appliance has accepted no maps yet, so running.mask stays unset. The
    // string is copied before it is freed.
    if (mask) running.mask = Utf8(mask);
    CoTaskMemFree(mask);
    return running;
}

// The LUNs this host's changes under way have changed on the appliance. A
// mask shows once the appliance has accepted its maps: while the host is
// rescanned after them, and once the work is done until the command has read
// the LUN again (a failed one is not listed); a mask only asked for (queued,
// or not yet answered) leaves the maps the appliance held before. A deletion
// shows from the moment it takes anything of the LUN until it ends.
std::map<PictureKey, LunUnderWay> LunsUnderWay(Session& session) {
    // Returns null for a provider that is not loaded, which RunningOn then answers with nullopt.
    const auto providerOf = [&session](const GUID& id) -> IUnknown* {
        for (const auto& loaded : session.AllProviders())
            if (std::memcmp(&loaded->registration.providerId, &id, sizeof id) == 0) return loaded->provider;
        return nullptr;
    };
    RunningOperations& operations = session.Host().Operations();
    std::map<PictureKey, LunUnderWay> luns;
    for (const RunningOperations::MaskUnderWay& change : operations.MasksUnderWay()) {
        std::optional<std::string> mask = change.mask;
        // Finished work keeps the mask it recorded. Unfinished work is asked for its state, and
        // with none running, no mask shows.
        if (!change.workOver) {
            const auto running = RunningOn(providerOf(change.provider), change.lun);
            mask = running ? running->mask : std::nullopt;
        }
        // An entry is made only when there is a mask to show, so the map holds just the LUNs with
        // something to override.
        if (mask) luns[{change.provider, change.lun}].mask = std::move(mask);
    }
    // A deletion counts only while the running work reports it is taking the LUN. A queued
    // deletion leaves the LUN as the picture shows it.
    for (const auto& [provider, lun] : operations.DeletionsUnderWay())
        if (const auto running = RunningOn(providerOf(provider), lun); running && running->deleting)
            luns[{provider, lun}].deleting = true;
    return luns;
}

}  // namespace

int ListLuns(Session& session) {
    // Asks the providers about work under way once, before the listing, rather than once per LUN
    // row.
    const std::map<PictureKey, LunUnderWay> changing = LunsUnderWay(session);
    return List(session, "luns", {"id", "name", "size", "status", "mask", "subsystem"},
                Each(&PictureView::luns, [&changing](const PictureLun& lun) {
                    Row row = LunRowOf(lun);
                    const auto at = changing.find({lun.provider, lun.id});
                    if (at == changing.end()) return row;
                    // The mask is replaced only when the picture read the LUN. An unread LUN keeps
                    // its null mask even while a change is under way.
                    if (at->second.mask && !row["mask"].is_null()) row["mask"] = InitiatorList(*at->second.mask);
                    // byThisHost always has text, so dereferencing the optional is sound here.
                    if (at->second.deleting) row["status"] = *AsideText(LunAside::byThisHost);
                    return row;
                }));
}

int ListDrives(Session& session) {
    return List(session, "drives", {"id", "name", "size", "status", "health", "bus", "slot", "subsystem"},
                Each(&PictureView::drives, [](const PictureDrive& d) {
                    Row row;
                    row["id"] = IdText(d.id);
                    row["name"] = d.name;
                    row["size"] = d.size;
                    row["status"] = StatusText(d.status);
                    row["health"] = HealthText(d.health);
                    row["bus"] = d.bus;
                    row["slot"] = d.slot;
                    return row;
                }));
}

// The ports flag picks the listing. Both listings go through List, so both take a NAME and
// --subsystem.
int ListControllers(Session& session, bool ports) {
    if (ports)
        return List(session, "ports", {"id", "name", "status", "controller", "subsystem"},
                    Each(&PictureView::ports, [](const PicturePort& p) {
                        Row row;
                        row["id"] = IdText(p.id);
                        row["name"] = p.name;
                        // Identification is not a column, but it sits in the row so that a NAME
                        // can match it.
                        row["identification"] = p.identification;
                        row["status"] = StatusText(p.status);
                        row["controller"] = p.controllerName;
                        return row;
                    }));
    return List(session, "controllers", {"id", "name", "identification", "status", "ports", "subsystem"},
                Each(&PictureView::controllers, [](const PictureController& c) {
                    Row row;
                    row["id"] = IdText(c.id);
                    row["name"] = c.name;
                    row["identification"] = c.identification;
                    row["status"] = StatusText(c.status);
                    row["ports"] = c.ports;
                    return row;
                }));
}

int ListPlexes(Session& session, bool extentsToo) {
    if (extentsToo)
        return List(session, "extents", {"owner", "drive", "lun", "size", "used", "subsystem"},
                    [](const PictureView& view, const auto& chosen, std::vector<Row>& rows) {
                        // Names every LUN in the view, not only chosen ones, keyed by provider and
                        // LUN id.
                        std::map<PictureKey, std::string> lunNames;
                        for (const PictureLun& lun : view.luns) lunNames[{lun.provider, lun.id}] = lun.name;
                        for (const PictureDrive& d : view.drives) {
                            if (!OfChosen(chosen, d)) continue;
                            for (const PictureExtent& e : d.extents) {
                                Row row;
                                row["owner"] = "drive " + d.name;
                                row["drive"] = IdText(d.id);
                                // Free space belongs to no LUN.
                                const bool free = platform::is_nil(e.lun);
                                const auto name = lunNames.find({d.provider, e.lun});
                                // The view holds the LUN of every used extent: never a name of "".
                                row["lun"] = free || name == lunNames.end() ? Row() : Row(name->second);
                                row["lun_id"] = free ? Row() : Row(IdText(e.lun));
                                row["size"] = e.size;
                                row["used"] = e.used;
                                row["subsystem"] = NameOf(view, d);
                                rows.push_back(row);
                            }
                        }
                    });
    // One row per plex of each chosen LUN, each carrying its LUN's name and id.
    return List(session, "plexes", {"id", "lun", "size", "status", "type", "subsystem"},
                [](const PictureView& view, const auto& chosen, std::vector<Row>& rows) {
                    for (const PictureLun& lun : view.luns) {
                        if (!OfChosen(chosen, lun)) continue;
                        for (const PicturePlex& plex : lun.plexes) {
                            Row row;
                            row["id"] = IdText(plex.id);
                            row["lun"] = lun.name;
                            row["lun_id"] = IdText(lun.id);
                            row["size"] = plex.size;
                            row["status"] = StatusText(plex.status);
                            row["type"] = TypeText(plex.type);
                            row["subsystem"] = NameOf(view, lun);
                            rows.push_back(row);
                        }
                    }
                });
}

// Any value other than "targets" or "portal-groups" lists portals.
int ListIscsi(Session& session, const std::string& what) {
    if (what == "targets")
        return List(session, "targets", {"id", "name", "alias", "chap", "subsystem"},
                    Each(&PictureView::targets, [](const PictureTarget& t) {
                        Row row;
                        row["id"] = IdText(t.id);
                        row["name"] = t.iscsiName;
                        row["alias"] = t.alias;
                        row["chap"] = t.chap;
                        return row;
                    }));
    if (what == "portal-groups")
        return List(session, "portal-groups", {"id", "tag", "portals", "subsystem"},
                    Each(&PictureView::portalGroups, [](const PicturePortalGroup& g) {
                        Row row;
                        row["id"] = IdText(g.id);
                        // The tag is matched as a number by its printed form, so a NAME of "1"
                        // finds tag 1.
                        row["tag"] = g.tag;
                        row["portals"] = g.portals;
                        return row;
                    }));
    return List(session, "portals", {"id", "address", "port", "status", "subsystem"},
                Each(&PictureView::portals, [](const PicturePortal& p) {
                    Row row;
                    row["id"] = IdText(p.id);
                    row["address"] = p.address;
                    row["port"] = p.port;
                    row["status"] = StatusText(p.status);
                    return row;
                }));
}

}  // namespace vdscmd
