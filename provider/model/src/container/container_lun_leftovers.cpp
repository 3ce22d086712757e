// What an interrupted LUN operation can leave on the appliance, found at each
// reading: a volume of this provider's naming taken offline by a deletion that
// stopped there hides its LUN from every listing, so the LUN is listed
// (offline). Another host's provider names its volumes the same way and takes
// them offline in its own deletions: the record of this host's started
// deletions tells its own leftovers (listed as recorded, for a deletion to
// finish) from the others (listed with what is unknown said so, and left
// alone). An empty volume of its naming left by this host's creation that was
// cut off, or left offline by its undo, is removed, as the undo would have,
// when it is the very volume that creation made (the uuid recorded when it
// was made): any other may be another host's creation in progress, and is
// only reported with how to remove it. An empty initiator group this host made for a mask change cut
// off before the group got its initiator goes too, once it has stayed empty
// long enough not to be another host's group of the same name in the middle
// of its mask.
#include <model/filer_object_container.h>

#include <model/group_sweep.h>
#include <model/lun.h>
#include <model/started_creates.h>
#include <model/started_deletes.h>
#include <model/unsettled_creates.h>
#include <model/zarvo_san.h>

#include <res/message_ids.h>

#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>

#include <model/write_outcome.h>

#include "../lun/delete_fence.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int32_t kVolumeOffline = 2;  // volume_state_table
constexpr int32_t kVolumeOnline = 3;
constexpr std::u16string_view kOwnVolume = u"ZarvoVolume";
constexpr LONG kLunNumbers = 1024;

// N of a volume named as the provider names a LUN's volume ("ZarvoVolume<N>").
std::optional<LONG> OwnVolumeNumber(const std::u16string& name) {
    if (name.size() <= kOwnVolume.size() || name.compare(0, kOwnVolume.size(), kOwnVolume) != 0) return std::nullopt;
    const std::u16string_view digits = std::u16string_view(name).substr(kOwnVolume.size());
    if (digits.size() > 4 || (digits.size() > 1 && digits[0] == u'0')) return std::nullopt;
    LONG number = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        number = number * 10 + (c - u'0');
    }
    return number < kLunNumbers ? std::optional<LONG>(number) : std::nullopt;
}

}  // namespace

// The volumes a listed LUN's path "/vol/<volume>/..." names, gathered once so
// that a reading of many LUNs does not walk the listing for each volume.
class FilerObjectContainer::ListedVolumes {
public:
    explicit ListedVolumes(const std::vector<fapi_lun_info_t>& luns) {
        constexpr std::u16string_view kVol = u"/vol/";
        for (const fapi_lun_info_t& lun : luns) {
            if (lun.path.compare(0, kVol.size(), kVol) != 0) continue;
            const size_t end = lun.path.find(u'/', kVol.size());
            if (end != std::u16string::npos) m_names.insert(lun.path.substr(kVol.size(), end - kVol.size()));
        }
    }
    bool HoldLun(const std::u16string& volume) const { return m_names.contains(volume); }

private:
    std::unordered_set<std::u16string> m_names;
};

namespace {

}  // namespace

std::vector<std::u16string> FilerObjectContainer::InterruptedCreations(const std::vector<fapi_volume_info_t>& volumes,
                                                                       const ListedVolumes& withLuns) {
    std::unordered_map<std::u16string, const fapi_volume_info_t*> byName;
    for (const fapi_volume_info_t& volume : volumes) byName.emplace(volume.name, &volume);
    // Gone, whoever removed it (a volume of its name with another uuid is
    // someone's made since), or holding a LUN that is listed and deleted as
    // any other: the entry ends (all of them in one rewrite of the record).
    // Not listed yet after a create of this service whose reply was late or
    // lost, the appliance may still make it: the entry stays for a while.
    const auto done = [&](const started_creates::Entry& entry) {
        const auto listed = byName.find(entry.name);
        if (listed == byName.end()) return !unsettled_creates::MayStillBeMade(m_filerName, entry.name);
        unsettled_creates::Forget(m_filerName, entry.name);
        return (!entry.uuid.empty() && listed->second->uuid != entry.uuid) || withLuns.HoldLun(entry.name);
    };
    std::vector<std::u16string> removable;
    for (started_creates::Entry& entry :
         started_creates::EndInterrupted(started_creates::Kind::Volume, m_filerName, done))
        // Without its uuid nothing proves it the volume this host made.
        if (!entry.uuid.empty()) removable.push_back(std::move(entry.name));
    return removable;
}

bool FilerObjectContainer::RemoveInterruptedCreation(const std::u16string& volume, bool online,
                                                     std::vector<std::u16string>& removed) {
    if (FAILED(m_filerControl.FilerDeleteVolume(volume, TRUE, nullptr, online))) return false;
    trace_printf("FilerObjectContainer::ReadLeftovers(): volume %s of an interrupted creation removed",
                 WStringToString(volume).c_str());
    removed.push_back(volume);
    return true;
}

void FilerObjectContainer::RemoveInterruptedGroups() {
    group_sweep::Sweep sweep(m_filerName);
    if (!started_creates::HasInterrupted(started_creates::Kind::Igroup, m_filerName)) {
        sweep.KeepOnly({});
        return;
    }
    std::vector<fapi_igroup_info_t> groups;
    if (FAILED(m_filerControl.FilerListIgroups(groups))) return;
    std::unordered_map<std::u16string, const fapi_igroup_info_t*> byName;
    for (const fapi_igroup_info_t& group : groups) byName.emplace(group.name, &group);
    // Gone, or holding an initiator (in use, whoever added it: it stays): the
    // entry ends as the record is read, never held (a record may hold millions).
    const auto settledInUse = [&](const started_creates::Entry& entry) {
        const auto listed = byName.find(entry.name);
        return listed == byName.end() || !listed->second->initiators.empty();
    };
    const std::vector<started_creates::Entry> empty =
        started_creates::EndInterrupted(started_creates::Kind::Igroup, m_filerName, settledInUse);
    std::vector<std::u16string> recorded;
    for (const started_creates::Entry& entry : empty) recorded.push_back(entry.name);
    // The waits of the groups whose entries ended end with them.
    sweep.KeepOnly(recorded);
    std::vector<std::u16string> settled;
    for (const started_creates::Entry& entry : empty)
        if (sweep.Settled(entry.name)) settled.push_back(entry.name);
    // An empty group of a recorded name may be another host's in the middle
    // of its mask: only one left empty long enough goes, and none while a
    // mask change of this host runs here.
    if (settled.empty() || !sweep.Claim()) return;
    std::vector<std::u16string> removed;
    for (const std::u16string& group : settled) {
        if (FAILED(m_filerControl.FilerDeleteIgroup(group))) continue;
        trace_printf("FilerObjectContainer::ReadLeftovers(): initiator group %s of an interrupted mask removed",
                     WStringToString(group).c_str());
        sweep.Forget(group);
        removed.push_back(group);
    }
    started_creates::RemoveAll(started_creates::Kind::Igroup, m_filerName, removed);
}

namespace {

// Whether the listed LUN is the one the deletion recorded: its serial number
// decides (read when the listing gives none; unread, it is not). A record
// without one names a LUN never told apart, known only by its paths.
bool RecordedLun(CFilerControl& filer, fapi_lun_info_t& lun, const StartedDelete& entry) {
    if (entry.serial.empty()) return true;
    if (lun.serial_number.empty() && FAILED(filer.FilerGetLunSerialNumber(lun.path, lun.serial_number))) {
        lun.serial_number.clear();
        return false;
    }
    return lun.serial_number == entry.serial;
}

}  // namespace

bool FilerObjectContainer::LowerDeleteFence(fapi_lun_info_t& lun, const StartedDelete& entry) {
    const std::string path = WStringToString(entry.path), fence = WStringToString(entry.fence);
    if (!RecordedLun(m_filerControl, lun, entry)) {
        // Another LUN, or one that cannot be told: never moved onto this LUN's path.
        trace_printf("FilerObjectContainer::UndoCutDeletions(): lun at %s is not %s's", fence.c_str(), path.c_str());
        return false;
    }
    if (FAILED(delete_fence::Move(m_filerControl, entry.fence, entry.path))) {
        trace_printf("FilerObjectContainer::UndoCutDeletions(): lun %s stays at %s", path.c_str(), fence.c_str());
        return false;
    }
    trace_printf("FilerObjectContainer::UndoCutDeletions(): lun %s moved back from %s", path.c_str(), fence.c_str());
    lun.path = entry.path;
    return true;
}

FilerObjectContainer::GivenBack FilerObjectContainer::BringCutDeletionsLunOnline(fapi_lun_info_t& lun,
                                                                                  const StartedDelete& entry) {
    if (!RecordedLun(m_filerControl, lun, entry))
        // A serial number read and not the recorded one: another LUN took the
        // path (the recorded one destroyed by another host, say).
        return lun.serial_number.empty() ? GivenBack::no : GivenBack::anotherLun;
    if (!lun.online) {
        const WriteWatch watch;
        const HRESULT hr = SettleWrite(m_filerControl.FilerOnlineLun(lun.path), watch, [&] {
            std::vector<fapi_lun_info_t> listed;
            return SUCCEEDED(m_filerControl.FilerListLuns(lun.path, listed)) && listed.front().online;
        });
        if (FAILED(hr)) {
            trace_printf("FilerObjectContainer::UndoCutDeletions(): lun %s stays offline",
                         WStringToString(lun.path).c_str());
            return GivenBack::no;
        }
        lun.online = true;
    }
    trace_printf("FilerObjectContainer::UndoCutDeletions(): lun %s online again", WStringToString(lun.path).c_str());
    return GivenBack::online;
}

FilerObjectContainer::UndoneDeletions FilerObjectContainer::UndoCutDeletions(std::vector<fapi_lun_info_t>& luns) {
    UndoneDeletions undone;
    // Entries of deletions running here are theirs; each LUN is looked up by
    // its entry's paths once, never the record walked per LUN.
    std::unordered_map<std::u16string, StartedDelete> byFence, tookOffline;
    started_deletes::Each(m_filerName, [&](StartedDelete&& entry) {
        if (delete_fence::Running::On(m_filerName, entry.path)) return;
        if (!entry.fence.empty()) byFence.emplace(entry.fence, entry);
        if (entry.tookOffline) tookOffline.emplace(entry.path, std::move(entry));
    });
    for (fapi_lun_info_t& lun : luns) {
        if (byFence.empty()) break;
        const auto at = byFence.find(lun.path);
        if (at == byFence.end()) continue;
        // Back at its path the deletion is undone, and its entry ends unless
        // the LUN is still to be brought online.
        if (LowerDeleteFence(lun, at->second) && !at->second.tookOffline)
            started_deletes::Remove(m_filerName, at->second.path);
    }
    for (fapi_lun_info_t& lun : luns) {
        if (tookOffline.empty()) break;
        const auto at = tookOffline.find(lun.path);
        if (at == tookOffline.end()) continue;
        const GivenBack given = BringCutDeletionsLunOnline(lun, at->second);
        // Another LUN at its path keeps the entry no more than a LUN at its
        // fence or an offline volume would (the leftovers' reading judges
        // that): kept for it, the entry would one day claim that LUN's volume,
        // offline by another host's deletion, as this host's, and list the
        // recorded LUN the appliance no longer holds.
        if (given == GivenBack::anotherLun) continue;
        if (given == GivenBack::no) {
            // Kept for the next reading, which tries again.
            undone.kept.push_back(started_deletes::VolumeOf(lun.path));
            continue;
        }
        started_deletes::Remove(m_filerName, lun.path);
        undone.rescan.push_back(lun.path);
    }
    return undone;
}

void FilerObjectContainer::GiveDisksBack(const std::vector<std::u16string>& paths) {
    if (paths.empty()) return;
    const std::unordered_set<std::u16string> wanted(paths.begin(), paths.end());
    for (const auto& [id, lun] : m_lunMap) {
        if (!lun || !wanted.contains(lun->GetIdentificationText())) continue;
        if (const int32_t passes = lun->GiveBackPasses(); passes > 0)
            m_disksToGiveBack.push_back({id, lun->GetIdentificationText(), passes});
    }
}

HRESULT FilerObjectContainer::ReadLeftovers(const std::vector<fapi_lun_info_t>& luns,
                                            const std::vector<std::u16string>& keptVolumes) {
    RemoveInterruptedGroups();
    std::vector<fapi_volume_info_t> storage;
    const std::vector<fapi_volume_info_t>* volumes = &storage;
    HRESULT hr = S_OK;
    if (m_pReading && m_pReading->volumes.read) {
        volumes = &m_pReading->volumes.records;
        hr = m_pReading->volumes.result;
    } else {
        hr = m_filerControl.FilerListVolumes(storage);
    }
    if (FAILED(hr)) {
        trace_printf("FilerObjectContainer::ReadLeftovers(): volumes not listed");
        return S_OK;
    }
    // Entries whose volume is no longer offline are done with, but for those
    // of a deletion running here, one whose LUN is still at its fence (moved
    // back by a later reading) and one whose LUN is still to be brought online.
    std::vector<std::u16string> offline = keptVolumes;
    for (const fapi_volume_info_t& volume : *volumes)
        if (volume.state == kVolumeOffline) offline.push_back(volume.name);
    std::unordered_map<std::u16string, std::string> fences;  // the serial recorded for each
    started_deletes::Each(m_filerName, [&](StartedDelete&& entry) {
        if (!entry.fence.empty()) fences.emplace(entry.fence, entry.serial);
        if (delete_fence::Running::On(m_filerName, entry.path)) offline.push_back(started_deletes::VolumeOf(entry.path));
    });
    // Another LUN at a fence's name keeps no entry: the recorded LUN is at neither of its paths.
    if (!fences.empty())
        for (const fapi_lun_info_t& lun : luns)
            if (const auto at = fences.find(lun.path);
                at != fences.end() && (at->second.empty() || lun.serial_number.empty() || at->second == lun.serial_number))
                offline.push_back(started_deletes::VolumeOf(lun.path));
    started_deletes::KeepOffline(m_filerName, offline);
    const std::vector<StartedDelete> started = started_deletes::Of(m_filerName);
    std::unordered_map<std::u16string, const StartedDelete*> startedIn;  // the first entry of each volume
    for (const StartedDelete& entry : started) startedIn.emplace(started_deletes::VolumeOf(entry.path), &entry);
    const ListedVolumes withLuns(luns);
    const std::vector<std::u16string> removable = InterruptedCreations(*volumes, withLuns);
    const std::unordered_set<std::u16string> interrupted(removable.begin(), removable.end());
    // The entries of the volumes removed end together, however the walk ends.
    struct EndRemoved {
        const std::u16string& appliance;
        std::vector<std::u16string> volumes;
        ~EndRemoved() { started_creates::RemoveAll(started_creates::Kind::Volume, appliance, volumes); }
    } removed{m_filerName, {}};
    m_leftVolumes.clear();
    for (const fapi_volume_info_t& volume : *volumes) {
        const std::optional<LONG> number = OwnVolumeNumber(volume.name);
        if (!number || withLuns.HoldLun(volume.name)) continue;
        const bool ownCreation = interrupted.contains(volume.name);
        if (volume.state == kVolumeOffline) {
            // The very volume a creation of this host made, whose undo took it
            // offline and could neither destroy it nor bring it back: the undo
            // is finished here, whatever it hides.
            if (ownCreation && RemoveInterruptedCreation(volume.name, false, removed.volumes)) continue;
            const auto recorded = startedIn.find(volume.name);
            if (FAILED(hr = ReadHiddenLun(volume, *number, recorded == startedIn.end() ? nullptr : recorded->second)))
                return hr;
        } else if (volume.state == kVolumeOnline) {
            if (ownCreation && RemoveInterruptedCreation(volume.name, true, removed.volumes)) continue;
            m_leftVolumes.push_back(volume.name);
            // Not reclaimed: another host's provider may be creating a LUN in it right now.
            trace_printf("FilerObjectContainer::ReadLeftovers(): volume %s holds no lun",
                         WStringToString(volume.name).c_str());
            // Said once: at every reading it would push the older events out of the log.
            if (!m_pSan->FirstFoundEmpty(volume.name)) continue;
            const std::u16string label = Label();
            const WCHAR* inserts[] = {label.c_str(), volume.name.c_str()};
            process_event_reporter().LogEvent(res::MSG_VOLUME_LEFT_EMPTY, 2, inserts);
        }
    }
    return S_OK;
}

// The offline volume hides the LUN's serial number: this host's deletion
// recorded it; otherwise the LUN the previous reading listed at the path is
// taken as the one hidden (its volume went offline since), and only a LUN
// never read is keyed by its path.
std::string FilerObjectContainer::HiddenLunKey(const std::u16string& path, const StartedDelete* recorded) {
    const ZarvoLun* previous = PreviousLunAt(path);
    if (recorded && !recorded->serial.empty())
        return previous && previous->GetSerialNumber() == recorded->serial ? previous->IdKey()
                                                                            : ZarvoLun::SerialKey(recorded->serial);
    return previous ? previous->IdKey() : NarrowFromWide(path);
}

HRESULT FilerObjectContainer::ReadHiddenLun(const fapi_volume_info_t& volume, LONG number,
                                            const StartedDelete* recorded) {
    const std::u16string digits = StringToWString(std::to_string(number));
    // The recorded path holds a name the LUN was given since its creation.
    const std::u16string path =
        recorded ? recorded->path : u"/vol/" + volume.name + u"/ZarvoQtree" + digits + u"/ZarvoLun" + digits;
    std::string key = HiddenLunKey(path, recorded);
    GUID lunId{};
    m_pSan->CheckCreateGuid(key, lunId);
    ZarvoLun* lun = NewLunObject(lunId);
    if (!lun) return E_OUTOFMEMORY;
    lun->SetIdKey(std::move(key));
    trace_printf("FilerObjectContainer::ReadHiddenLun, lun %s in offline volume%s", WStringToString(path).c_str(),
                 recorded ? ", left by this host" : "");
    const HRESULT hr = lun->LoadHidden(path, number, volume, recorded);
    if (FAILED(hr)) {
        delete lun;
        return hr == E_OUTOFMEMORY ? hr : S_OK;
    }
    KeepPendingChange(*lun);
    SetLunNumber(number, 1);
    return S_OK;
}
