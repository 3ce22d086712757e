#include "lun_masking.h"

#include <model/async.h>
#include <model/group_sweep.h>
#include <model/igroup.h>
#include <model/started_creates.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>
#include <hostlib/utilities.h>
#include <hostlib/wformat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "lun_failure.h"
#include "lun_objects.h"

namespace lun_masking {

namespace {
constexpr int32_t kWindowsOsType = 4;
std::string N(const std::u16string& text) { return WStringToString(text); }

constexpr char16_t kGroupNotRecorded[] =
    u"The initiator group '%s' is not created: the creation cannot be recorded in the service's state root (%s).";

std::u16string RecordOf() { return StringToWString(started_creates::RecordFile(started_creates::Kind::Igroup).string()); }

// Reads back whether the LUN is mapped to the group; the failure that made
// the caller ask stays the thread's reason.
bool MappedOnAppliance(FilerObjectContainer& container, const std::u16string& path, const std::u16string& group) {
    lun_failure::FirstFailure failure;
    failure.Take();
    std::vector<fapi_igroup_info_t> groups;
    const bool mapped = SUCCEEDED(container.m_filerControl.FilerListLunMap(path, groups)) &&
                        std::any_of(groups.begin(), groups.end(),
                                    [&](const fapi_igroup_info_t& g) { return g.name == group; });
    failure.Restore();
    return mapped;
}

// Unmaps the LUN from the group; an unmap whose outcome is unknown is done
// when the appliance lists the LUN's maps without the group.
HRESULT Unmap(FilerObjectContainer& container, const std::u16string& path, const std::u16string& group) {
    CFilerControl& filer = container.m_filerControl;
    const WriteWatch watch;
    return SettleWrite(filer.FilerUnassignLun(path, group), watch, [&] {
        std::vector<fapi_igroup_info_t> groups;
        bool answeredEmpty = false;
        if (FAILED(filer.FilerListLunMap(path, groups, &answeredEmpty))) return answeredEmpty;
        return std::none_of(groups.begin(), groups.end(), [&](const fapi_igroup_info_t& g) { return g.name == group; });
    });
}

// The appliance's record of the group, read back after a change of it whose
// outcome is unknown; null when the group is not listed or cannot be read
// (`read` tells which).
std::optional<fapi_igroup_info_t> ListedGroup(CFilerControl& filer, const std::u16string& name, bool& read) {
    std::vector<fapi_igroup_info_t> groups;
    read = SUCCEEDED(filer.FilerListIgroups(groups));
    for (auto& group : groups)
        if (group.name == name) return std::move(group);
    return std::nullopt;
}

}  // namespace

fapi_igroup_info_t* IgroupCatalog::Find(const std::u16string& name) {
    const auto found =
        std::find_if(groups.begin(), groups.end(), [&](const fapi_igroup_info_t& group) { return group.name == name; });
    return found == groups.end() ? nullptr : &*found;
}

EntryOutcome MapToInitiator(ZarvoLun& lun, FilerObjectContainer& container, IgroupCatalog& catalog,
                            const std::u16string& initiator, int32_t type, bool strict, const char* className) {
    EntryOutcome outcome;
    CFilerControl& filer = container.m_filerControl;
    const std::u16string groupName = MakeIgroupName(initiator);
    trace_printf("%s::LunAttach, vds_igroup_name = %s", className, N(groupName).c_str());

    fapi_igroup_info_t* group = catalog.Find(groupName);
    bool member = group && std::find(group->initiators.begin(), group->initiators.end(), initiator) !=
                               group->initiators.end();
    // An empty group of the wrong kind is ours to replace; one with initiators is someone's.
    const bool stale =
        group && (group->type != type || group->os_type != kWindowsOsType) && group->initiators.empty();
    if (!group || stale) {
        // Recorded before anything is sent: a group left empty by a change cut
        // off later is this host's to remove, and only the record tells so.
        const started_creates::Added added =
            started_creates::Add(started_creates::Kind::Igroup, container.m_filerName, groupName);
        if (added == started_creates::Added::NotWritten) {
            lun_failure::SetReason(hostlib::wsprintf_typed(kGroupNotRecorded, groupName, RecordOf()));
            outcome.hr = E_FAIL;
            return outcome;
        }
        outcome.recordedGroup = added == started_creates::Added::Recorded;
    }
    if (stale) {
        const HRESULT destroyed = filer.FilerDeleteIgroup(groupName);
        if (strict) outcome.hr = destroyed;
        if (strict && FAILED(destroyed)) return outcome;
        catalog.groups.erase(catalog.groups.begin() + (group - catalog.groups.data()));
        group = nullptr;
        member = false;
    }

    fapi_igroup_info_t record;
    record.name = groupName;
    record.type = type;
    record.os_type = kWindowsOsType;
    ZarvoIgroup* igroup = nullptr;
    bool built = false;
    const HRESULT registered =
        lun_objects::ReuseOrBuild(&container, &lun, groupName, group ? *group : record, igroup, &built);
    if (!igroup) {
        trace_printf("%s::LunAttach(): %s", className, "ERROR: cannot create a new igroup object");
        outcome.hr = E_OUTOFMEMORY;
        outcome.outOfMemory = true;
        return outcome;
    }
    if (strict) {
        outcome.hr = built ? S_OK : registered;
        if (FAILED(outcome.hr)) return outcome;
    }

    if (!group) {
        const WriteWatch watch;
        bool read = false;
        const HRESULT created = igroup->Create(groupName, type);
        const bool unknown = watch.Unknown(created);
        outcome.hr = SettleWrite(created, watch, [&] { return ListedGroup(filer, groupName, read).has_value(); });
        // A group that may have been made is this change's to remove again.
        outcome.createdGroup = SUCCEEDED(outcome.hr) || (unknown && !read);
        if (FAILED(outcome.hr)) return outcome;
        catalog.groups.push_back(record);
        group = &catalog.groups.back();
    }
    if (!member) {
        const WriteWatch watch;
        bool read = false;
        outcome.hr = SettleWrite(igroup->AddInitiator(groupName, initiator), watch, [&] {
            const auto listed = ListedGroup(filer, groupName, read);
            return listed && std::find(listed->initiators.begin(), listed->initiators.end(), initiator) !=
                                 listed->initiators.end();
        });
        if (FAILED(outcome.hr)) return outcome;
        group->initiators.push_back(initiator);
    }

    const std::u16string& path = lun.GetIdentificationText();
    const WriteWatch mapping;
    outcome.hr = filer.FilerAssignLun(path, groupName);
    // Refused as no such LUN, the LUN is not mapped: nothing to read back.
    outcome.gone = mapping.Gone(outcome.hr);
    if (FAILED(outcome.hr) && !outcome.gone && MappedOnAppliance(container, path, groupName)) {
        // The reply was lost or refused a map the LUN already has: it is mapped.
        trace_printf("%s::LunAttach, lun %s found mapped to %s", className, N(path).c_str(), N(groupName).c_str());
        SetErrorInfo(0, nullptr);
        outcome.hr = S_OK;
    }
    if (FAILED(outcome.hr)) {
        trace_printf("%s::LunAttach, WARN: lun mapping failed", className);
        return outcome;
    }
    trace_printf("%s::LunAttach, lun %s mapped to %s", className, N(path).c_str(), N(groupName).c_str());
    outcome.mapped = *group;
    return outcome;
}

namespace {

// One spelling per initiator: port names compare without their colons, and
// names of either kind without regard to case.
std::u16string Key(const std::u16string& name, int32_t type) {
    std::u16string key;
    for (char16_t c : name) {
        if (type == 0 && c == u':') continue;
        key += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return key;
}

constexpr char16_t kNotAsAsked[] =
    u"The LUN '%s' is not mapped as asked: its maps changed on the appliance meanwhile, and it is mapped to %s.";

constexpr char16_t kGroupLeft[] = u"The initiator group '%s' is left on the appliance.";
constexpr char16_t kMapLeft[] = u"The LUN '%s' stays mapped to the initiator group '%s'.";

// Unmaps the maps a failed attach made and removes the groups it created
// (a group it did not create is never touched); `now` loses the maps that
// went. The attach's failure stays the reason; an undo step that fails adds
// its own and names what is left. Answers the created groups left.
std::set<std::u16string> UndoAttach(FilerObjectContainer& container, const std::u16string& path,
                                    const std::vector<std::u16string>& mapped,
                                    const std::vector<std::u16string>& created, std::vector<fapi_igroup_info_t>& now) {
    CFilerControl& filer = container.m_filerControl;
    lun_failure::FirstFailure failure;
    failure.Take();
    std::set<std::u16string> stillMapped, left;
    for (const auto& group : mapped) {
        if (SUCCEEDED(Unmap(container, path, group))) {
            std::erase_if(now, [&](const fapi_igroup_info_t& g) { return g.name == group; });
        } else {
            stillMapped.insert(group);
            failure.AddUndoFailure(hostlib::wsprintf_typed(kMapLeft, path, group));
        }
    }
    for (const auto& group : created) {
        const WriteWatch watch;
        if (!stillMapped.count(group) && SUCCEEDED(SettleWrite(filer.FilerDeleteIgroup(group), watch, [&] {
                bool read = false;
                return !ListedGroup(filer, group, read) && read;
            })))
            continue;
        left.insert(group);
        failure.AddUndoFailure(hostlib::wsprintf_typed(kGroupLeft, group));
    }
    failure.Restore();
    return left;
}

// Reads the LUN's maps back once every listed initiator is mapped and before
// the old maps go: true when they hold exactly the listed initiators and those
// of the groups still to unmap (or cannot be read). `now` (the groups kept
// and mapped) becomes the groups read, the leftovers among them.
bool OnlyAdded(FilerObjectContainer& container, const std::u16string& path,
               const std::vector<std::u16string>& initiators, int32_t type,
               const std::vector<fapi_igroup_info_t>& leftover, std::vector<fapi_igroup_info_t>& now) {
    std::vector<std::u16string> expected = initiators;
    for (const auto& group : leftover) expected.insert(expected.end(), group.initiators.begin(), group.initiators.end());
    now.insert(now.end(), leftover.begin(), leftover.end());
    return MapsAsAsked(container, path, expected, type, now);
}

}  // namespace

HRESULT ApplyMask(ZarvoLun& lun, FilerObjectContainer& container, const std::vector<std::u16string>& initiators,
                  int32_t type, bool strict, const char* className, std::vector<fapi_igroup_info_t>& held) {
    std::set<std::u16string> wanted;
    for (const auto& initiator : initiators) wanted.insert(Key(initiator, type));
    std::vector<fapi_igroup_info_t> now, leftover;
    std::set<std::u16string> covered;
    for (const auto& group : held) {
        const bool onlyListed =
            !group.initiators.empty() && std::all_of(group.initiators.begin(), group.initiators.end(),
                                                     [&](const std::u16string& i) { return wanted.count(Key(i, type)); });
        (onlyListed ? now : leftover).push_back(group);
        if (onlyListed)
            for (const auto& i : group.initiators) covered.insert(Key(i, type));
    }

    HRESULT hr = S_OK;
    IgroupCatalog catalog;
    bool listed = false;
    // No reading of this host removes a group of the appliance while the mask changes.
    const group_sweep::MaskRun running(container.m_filerName);
    std::vector<std::u16string> mappedHere, createdHere, recordedHere;
    bool gone = false;
    for (const auto& initiator : initiators) {
        if (covered.count(Key(initiator, type))) continue;
        if (!listed) {
            listed = true;
            // Without the appliance's groups no step can tell what exists.
            if (FAILED(hr = container.m_filerControl.FilerListIgroups(catalog.groups))) {
                trace_printf("%s::LunAttach, WARN: no igroups", className);
                break;
            }
        }
        EntryOutcome outcome = MapToInitiator(lun, container, catalog, initiator, type, strict, className);
        if (outcome.outOfMemory) {
            hr = E_OUTOFMEMORY;
            break;
        }
        if (outcome.createdGroup) createdHere.push_back(MakeIgroupName(initiator));
        if (outcome.recordedGroup) recordedHere.push_back(MakeIgroupName(initiator));
        gone = outcome.gone;
        if (FAILED(hr = outcome.hr)) break;
        if (!outcome.mapped) continue;
        for (const auto& i : outcome.mapped->initiators) covered.insert(Key(i, type));
        const auto same = [&](const fapi_igroup_info_t& g) { return g.name == outcome.mapped->name; };
        if (std::none_of(now.begin(), now.end(), same)) {
            mappedHere.push_back(outcome.mapped->name);
            now.push_back(std::move(*outcome.mapped));
        }
    }
    const std::u16string& path = lun.GetIdentificationText();
    std::set<std::u16string> groupsLeft;
    if (FAILED(hr)) {
        // The hosts that had the LUN keep it, and nothing this change made stays.
        groupsLeft = UndoAttach(container, path, mappedHere, createdHere, now);
        now.insert(now.end(), leftover.begin(), leftover.end());
        leftover.clear();
    } else if (!OnlyAdded(container, path, initiators, type, leftover, now)) {
        // Another host's change that ran meanwhile shows only on the appliance:
        // this change takes back what it added while the old maps still stand,
        // so the hosts that had the LUN keep it, and names what is left.
        std::vector<fapi_igroup_info_t> others = now;
        std::erase_if(others, [&](const fapi_igroup_info_t& g) {
            return std::find(mappedHere.begin(), mappedHere.end(), g.name) != mappedHere.end();
        });
        lun_failure::SetReason(hostlib::wsprintf_typed(kNotAsAsked, path, GroupNames(others)));
        groupsLeft = UndoAttach(container, path, mappedHere, createdHere, now);
        leftover.clear();
        hr = E_FAIL;
    }
    // A group made here holds its initiator now, or is gone again; one left
    // stays recorded, for a later reading to remove while it is empty.
    for (const auto& group : recordedHere)
        (groupsLeft.count(group) ? started_creates::Leave : started_creates::Remove)(started_creates::Kind::Igroup,
                                                                                      container.m_filerName, group);
    // Unmapped only now, and only when the new list is mapped as asked.
    for (const auto& group : leftover) {
        const HRESULT unmapped = Unmap(container, path, group.name);
        if (SUCCEEDED(unmapped))
            std::erase_if(now, [&](const fapi_igroup_info_t& g) { return g.name == group.name; });
        else if (SUCCEEDED(hr))
            hr = unmapped;
    }
    held = std::move(now);
    // Not the appliance's failure: the caller says the LUN is gone.
    return gone && FAILED(hr) ? VDS_E_OBJECT_DELETED : hr;
}

HRESULT UnmapAll(FilerObjectContainer& container, const std::u16string& path, bool strict,
                 std::vector<fapi_igroup_info_t>& held) {
    const std::vector<fapi_igroup_info_t> groups = held;
    std::vector<fapi_igroup_info_t> still;
    HRESULT failure = S_OK;
    for (size_t g = 0; g < groups.size(); ++g) {
        const HRESULT hr = Unmap(container, path, groups[g].name);
        if (SUCCEEDED(hr)) continue;
        if (SUCCEEDED(failure)) failure = hr;
        if (strict) {
            still.insert(still.end(), groups.begin() + static_cast<std::ptrdiff_t>(g), groups.end());
            break;
        }
        still.push_back(groups[g]);
    }
    held = std::move(still);
    // A group that stays mapped is a detach not done, for either protocol.
    if (FAILED(failure)) return failure;
    return ConfirmMaps(container, path, {}, 0, held);
}

bool MapsAsAsked(FilerObjectContainer& container, const std::u16string& path,
                 const std::vector<std::u16string>& initiators, int32_t type, std::vector<fapi_igroup_info_t>& held) {
    std::vector<fapi_igroup_info_t> groups;
    bool unmapped = false;
    // A read-back that fails tells nothing against the change the appliance confirmed.
    if (FAILED(container.m_filerControl.FilerListLunMap(path, groups, &unmapped)) && !unmapped) return true;
    std::set<std::u16string> wanted, mapped;
    for (const auto& initiator : initiators) wanted.insert(Key(initiator, type));
    for (const auto& group : groups)
        for (const auto& initiator : group.initiators) mapped.insert(Key(initiator, type));
    held = std::move(groups);
    return mapped == wanted;
}

HRESULT ConfirmMaps(FilerObjectContainer& container, const std::u16string& path,
                    const std::vector<std::u16string>& initiators, int32_t type, std::vector<fapi_igroup_info_t>& held) {
    if (MapsAsAsked(container, path, initiators, type, held)) return S_OK;
    lun_failure::SetReason(hostlib::wsprintf_typed(kNotAsAsked, path, GroupNames(held)));
    return E_FAIL;
}

std::u16string GroupNames(const std::vector<fapi_igroup_info_t>& groups) {
    // An administrator knows initiators, not the groups this service makes for
    // them; a group made elsewhere is named as well, as the appliance lists it.
    std::u16string names;
    for (const auto& group : groups) {
        std::u16string entry;
        for (const auto& initiator : group.initiators) entry += (entry.empty() ? u"'" : u", '") + initiator + u"'";
        const bool own = group.initiators.size() == 1 && group.name == MakeIgroupName(group.initiators.front());
        if (entry.empty())
            entry = u"initiator group '" + group.name + u"', which holds no initiator";
        else if (!own)
            entry += u" (initiator group '" + group.name + u"')";
        names += (names.empty() ? u"" : u", ") + entry;
    }
    return names.empty() ? std::u16string(u"no initiator") : names;
}

bool SameMaps(const std::vector<fapi_igroup_info_t>& a, const std::vector<fapi_igroup_info_t>& b) {
    // Each group by name with its initiators, in no particular order.
    const auto spelled = [](const std::vector<fapi_igroup_info_t>& groups) {
        std::map<std::u16string, std::set<std::u16string>> maps;
        for (const auto& group : groups)
            for (auto& entry = maps[group.name]; const auto& initiator : group.initiators)
                entry.insert(Key(initiator, group.type));
        return maps;
    };
    return spelled(a) == spelled(b);
}

}  // namespace lun_masking

namespace {
constexpr char16_t kNamesNone[] =
    u"The LUN '%s' was not changed: its unmasking list names no initiator, and only an empty list unmasks it from "
    u"every initiator.";
constexpr char16_t kMapsChanged[] =
    u"The LUN '%s' was not changed: its maps changed on the appliance since it was listed, and it is mapped to "
    u"%s. The listing shows these maps now; if the mask you asked for is still the one you want, run the same "
    u"mask-lun again.";
}  // namespace

HRESULT ZarvoLun::ChangeMask(bool attach, const std::u16string& mask, ZarvoAsync* async) {
    const std::vector<fapi_igroup_info_t> before = m_igroupRecords;
    if (attach && !TakesMask(mask)) return LunAttach(mask);  // refuses it
    // Every mask change reads the maps the appliance holds now: another host
    // may have changed them since this host's client was shown them.
    Current now;
    HRESULT hr = ReadCurrent(now, true);
    if (now.gone) NoteGone();
    if (FAILED(hr)) {
        // Nothing was changed, so the host has nothing to wait for.
        HoldGroups(before);
        return hr;
    }
    if (!lun_masking::SameMaps(now.groups, before)) {
        // A change made against maps its client was not shown could take
        // another host's access away in silence: it is refused, and the LUN
        // shows the maps it has.
        HoldGroups(now.groups);
        lun_failure::SetReason(hostlib::wsprintf_typed(kMapsChanged, m_properties.m_strIdentification,
                                                       lun_masking::GroupNames(now.groups)));
        AnnounceMaskChange(before, async);
        return VDS_E_INVALID_OPERATION;
    }
    HoldGroups(now.groups);
    // Either leaves the LUN in the state its maps on the appliance give it.
    hr = attach ? LunAttach(mask) : LunDetach(mask);
    // Deleted since it was read (or being deleted: its volume is offline).
    if (hr == VDS_E_OBJECT_DELETED) NoteGone();
    // Accepted: the LUN shows the maps the appliance holds while the host is rescanned.
    if (SUCCEEDED(hr)) ZarvoAsync::SetRunningMask(m_properties.m_strUnmaskingList);
    AnnounceMaskChange(before, async);
    RescanHost(now.groups, m_igroupRecords, attach ? 3 : 8);
    return hr;
}

HRESULT ZarvoLun::DetachRequested(const std::u16string& mask, bool strict) {
    const std::string name = std::string(ClassName()) + "::LunDetach";
    TraceScope scope(name.c_str());
    trace_printf("%s, pwszUnmaskingList  = %s", name.c_str(), lun_masking::N(mask.substr(0, 255)).c_str());
    HRESULT hr = S_OK;
    std::vector<fapi_igroup_info_t> held = m_igroupRecords;
    // Only separators unmask from every initiator as an empty list does; text
    // that names no initiator (a name longer than the list's window) is a
    // mistake, which must not take every host's access away.
    const bool separatorsOnly = std::all_of(mask.begin(), mask.end(), [](char16_t c) { return c == u';'; });
    if (!separatorsOnly && SplitUnmaskingList(mask).empty()) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kNamesNone, m_properties.m_strIdentification));
        hr = E_INVALIDARG;
    } else if (separatorsOnly && !held.empty()) {
        // A LUN mapped to no group has nothing to unmap, and its maps were just read.
        hr = lun_masking::UnmapAll(*m_pFOContainer, m_properties.m_strIdentification, strict, held);
    }
    HoldGroups(std::move(held));
    trace_printf("%s(): returning %08lX", name.c_str(), trace_code(hr));
    return hr;
}

void ZarvoLun::AnnounceMaskChange(const std::vector<fapi_igroup_info_t>& before, ZarvoAsync* async) {
    if (MaskOfGroups(before) == m_properties.m_strUnmaskingList) return;
    ZarvoSan* san = m_pFOContainer->m_pSan;
    if (!san) return;
    if (!async) {
        san->SendSyncNotification(GetModifyType(), GetId());
        return;
    }
    if (!async->GetNotifications()) async->SetNotifications(san->NewNotificationSet());
    if (NotificationSet* set = async->GetNotifications()) set->Add(GetModifyType(), GetId());
}
