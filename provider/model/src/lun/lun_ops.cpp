// What changes a LUN's make-up or place: plexes, resize, rename, removal.
#include <model/lun.h>

#include <model/async.h>

#include <model/filer_object_container.h>
#include <model/listed_lun.h>
#include <model/lun_identity.h>
#include <model/plex.h>
#include <model/started_deletes.h>
#include <model/write_outcome.h>
#include <model/zarvo_san.h>

#include <filer/filer_version.h>
#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <platform/errorinfo.h>
#include <platform/text.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "delete_fence.h"
#include "lun_failure.h"
#include "own_volume.h"

namespace {

std::string N(const std::u16string& text) { return WStringToString(text); }

constexpr std::u16string_view kNameCharacters =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._{}";

bool HasForbiddenCharacter(std::u16string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char16_t c) { return kNameCharacters.find(c) == std::u16string_view::npos; });
}

constexpr char16_t kVolumeLeftOffline[] =
    u"The volume '%s' is left offline on the appliance: delete the LUN again (delete-lun) to finish its deletion.";
constexpr char16_t kNotRecorded[] =
    u"The volume '%s' is not deleted: the deletion cannot be recorded in the service's state root.";

constexpr char16_t kMappedToOthers[] =
    u"The LUN '%s' is not deleted: it is mapped to initiators that are not this host's (%s). Unmask it first: "
    u"vdsctl mask-lun %s ''";

constexpr char16_t kMappedBesideOthers[] =
    u"The LUN '%s' is not deleted: its volume '%s' holds %s beside it, so the LUN alone would be destroyed, and the "
    u"appliance destroys no LUN that is mapped. Unmask it first: vdsctl mask-lun %s ''";

constexpr char16_t kLeftVolumeStaysOffline[] =
    u"The volume '%s', which a deletion of this host left offline, cannot be brought online: its LUN's maps cannot "
    u"be read while it is offline, so nothing is deleted. Bring it online on the appliance (volume-online), then "
    u"delete the LUN again.";
constexpr char16_t kOnlineAgain[] =
    u"The volume '%s', which a deletion of this host had left offline, is online again on the appliance.";
constexpr char16_t kNoRoomForFence[] =
    u"The LUN '%s' is not deleted: its path leaves no room to set it aside under another name while it is deleted.";
constexpr char16_t kLeftAtFence[] =
    u"The LUN '%s' is left at '%s' on the appliance: the next refresh moves it back.";

// How the appliance's refusal of a move begins, and what a deletion's moves are.
constexpr std::u16string_view kRenameHead = u"Failed to rename lun from filer '";
constexpr char16_t kSetAsideHead[] = u"The LUN '%s' cannot be set aside for its deletion on the appliance '";
constexpr char16_t kMoveBackHead[] = u"The LUN '%s' cannot be moved back from its aside name on the appliance '";

constexpr char16_t kMayBeAtFence[] =
    u"The LUN '%s' is not deleted: where it is on the appliance cannot be read, so nothing was moved; it is at its "
    u"path or at '%s', and the next refresh moves it back to its path.";

constexpr char16_t kMaySetAside[] =
    u"The LUN '%s' is not deleted: whether it was set aside cannot be read; it is at its path or at '%s', and the "
    u"next refresh moves it back to its path.";

constexpr char16_t kLunGone[] = u"The LUN '%s' is no longer on the appliance: it leaves the listing.";

constexpr char16_t kNameRefused[] =
    u"The LUN cannot be named \"%s\": names may only contain A-Z, a-z, 0-9, '-', '.', '_', '{' and '}'.";

constexpr char16_t kFenceNameRefused[] =
    u"The LUN cannot be named \"%s\": names that begin with '_deleting.' are kept for LUNs being deleted.";

// A LUN's path is held in 255 characters; what its volume and qtree take is
// left for the name.
constexpr size_t kMaxLunPath = 255;
constexpr char16_t kNameTooLong[] =
    u"The LUN cannot be given a name of %u characters: in %s a name may have at most %u "
    u"(a LUN's path holds at most %u characters).";

bool VolumeOnline(CFilerControl& filer, const std::u16string& volume) {
    constexpr int32_t kVolumeOnline = 3;  // volume_state_table
    std::optional<fapi_volume_info_t> found;
    return SUCCEEDED(own_volume::Read(filer, volume, found, own_volume::Match::exact)) && found &&
           found->state == kVolumeOnline;
}

// A LUN's deletion whose outcome is unknown is done when the appliance says
// it holds no LUN at the path.
bool LunGone(CFilerControl& filer, const std::u16string& path) {
    return delete_fence::Look(filer, path) == delete_fence::Seen::gone;
}

constexpr char16_t kVolumeRemade[] =
    u"The LUN '%s' is not deleted: its volume '%s' on the appliance is not the one it was listed in (a volume made "
    u"again under its name) and holds %s. Nothing was changed; list the LUNs again.";
constexpr char16_t kVolumeUnlisted[] =
    u"The LUN '%s' is not deleted: the appliance lists no volume '%s', so what it holds is unknown.";
constexpr char16_t kAloneRefused[] =
    u"The LUN '%s' is not deleted: its volume '%s' holds %s beside it, so the LUN alone was to be destroyed, and "
    u"the appliance refused: %s";

}  // namespace

HRESULT ZarvoLun::AddPlex(ZarvoLun* donor) {
    TraceScope scope("ZarvoLun::AddPlex");
    if (isBusy() || donor->isBusy()) return VDS_E_ANOTHER_CALL_IN_PROGRESS;
    if (donor->m_properties.m_prop.ullSize < m_properties.m_prop.ullSize) return VDS_E_INVALID_OPERATION;
    for (auto it = donor->m_plexMap.begin(); it != donor->m_plexMap.end();) {
        ZarvoPlex* plex = it->second;
        ++it;  // Donate takes the plex out of the donor's map
        plex->Donate(this);
    }
    if (m_plexMap.size() > 1) m_properties.m_prop.type = static_cast<VDS_LUN_TYPE>(13);
    return S_OK;
}

HRESULT ZarvoLun::RemovePlex(const GUID& plexId) {
    TraceScope scope("ZarvoLun::RemovePlex");
    const auto found = m_plexMap.find(plexId);
    if (found == m_plexMap.end()) return VDS_E_OBJECT_NOT_FOUND;
    if (m_plexMap.size() == 1) return VDS_E_INVALID_OPERATION;
    ZarvoPlex* plex = found->second;
    m_plexMap.erase(found);
    plex->Delete();
    if (m_plexMap.size() == 1) {
        VDS_LUN_PLEX_PROP remaining{};
        m_plexMap.begin()->second->GetProperties(remaining);
        const LONG type = static_cast<LONG>(remaining.type);
        m_properties.m_prop.type = static_cast<VDS_LUN_TYPE>(type == 11 || type == 12 || type == 14 ? type : 10);
    }
    return S_OK;
}

HRESULT ZarvoLun::Resize(ULONGLONG newSize) {
    TraceScope scope("ZarvoLun::Resize");
    trace_printf("ZarvoLun::Resize, GUID=%s", GuidToString(GetId()).c_str());
    HRESULT hr = S_OK;
    if (isBusy()) {
        hr = VDS_E_ANOTHER_CALL_IN_PROGRESS;
    } else {
        SubSystemProperties subsystem;
        hr = m_pFOContainer->GetProperties(subsystem);
    }
    if (SUCCEEDED(hr)) {
        CFilerControl& filer = m_pFOContainer->m_filerControl;
        const WriteWatch watch;
        hr = filer.FilerResizeLun(m_path, GetLUNNameFromPath(m_path), newSize);
        if (FAILED(hr) && SUCCEEDED(hr = SettleWrite(hr, watch, [&] {
                std::vector<fapi_lun_info_t> luns;
                return SUCCEEDED(filer.FilerListLuns(m_path, luns)) &&
                       static_cast<ULONGLONG>(luns.front().size) != m_properties.m_prop.ullSize;
            }))) {
            trace_printf("ZarvoLun::Resize, lun %s found resized", N(m_path).c_str());
        }
        // Not at its path: renamed by another host, or deleted.
        if (watch.Gone(hr)) hr = LunNotAtPath(hr);
        if (FAILED(hr)) {
            trace_printf("ZarvoLun::Resize(): %s", "ERROR: cannot resize lun");
        } else {
            m_properties.m_prop.ullSize = newSize;
            trace_printf("ZarvoLun::Resize, Lun Name=%s GUID=%s", N(m_properties.m_strFriendlyName).c_str(),
                         GuidToString(GetId()).c_str());
            for (auto it = m_plexMap.begin(); it != m_plexMap.end() && SUCCEEDED(hr); ++it)
                hr = it->second->Resize(newSize, nullptr);
        }
    }
    trace_printf("ZarvoLun::Resize(): returning %08lX", trace_code(hr));
    return hr;
}

HRESULT ZarvoLun::SetName(const std::u16string& requested) {
    TraceScope scope("ZarvoLun::SetName");
    trace_printf("ZarvoLun::SetName, pwszName = %s", N(requested).c_str());
    trace_printf("ZarvoLun::SetName, GUID=%s", GuidToString(GetId()).c_str());
    HRESULT hr = S_OK;
    const auto finish = [&](HRESULT result, const char* text = nullptr) {
        if (text) trace_printf("ZarvoLun::SetName(): %s", text);
        trace_printf("ZarvoLun::SetName(): returning %08lX", trace_code(result));
        return result;
    };
    std::u16string name = requested;
    FilerObjectContainer* container = m_pFOContainer;
    ZarvoSan* san = container->m_pSan;
    // A name the appliance would not take is refused, never silently changed.
    if (san && san->GetVersion() >= filer_version(7, 2) && HasForbiddenCharacter(name)) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kNameRefused, name));
        return finish(E_INVALIDARG, "name has characters a LUN name may not hold");
    }
    // A deletion's fence name would have other hosts refuse the LUN as being deleted.
    if (delete_fence::IsFenceName(name)) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kFenceNameRefused, name));
        return finish(E_INVALIDARG, "name is a deletion's fence");
    }
    SubSystemProperties subsystem;
    if (FAILED(hr = container->GetProperties(subsystem))) return finish(hr);
    if (FAILED(hr = RefuseHidden())) return finish(hr, "lun hidden in an offline volume");
    if (FAILED(hr = RefuseFenced())) return finish(hr, "lun set aside by a deletion");
    if (FAILED(hr = RefuseUnlisted())) return finish(hr, "lun not the one its caller listed");
    if (isBusy()) return finish(VDS_E_ANOTHER_CALL_IN_PROGRESS);
    const std::u16string oldPath = m_properties.m_strIdentification;
    trace_printf("ZarvoLun::SetName, OLD Lun Path = %s", N(oldPath).c_str());

    // A rename keeps the LUN in its folder. Taken from its path, not from the
    // volume and qtree objects: one shared with another LUN went with the
    // first of them deleted.
    const size_t slash = oldPath.rfind(u'/');
    if (slash == std::u16string::npos) return finish(E_FAIL, "no folder in lun path!");
    const std::u16string newPath = oldPath.substr(0, slash + 1) + name;
    trace_printf("ZarvoLun::SetName, NEW Lun Path = %s", N(newPath).c_str());
    if (newPath.size() > kMaxLunPath) {
        const std::u16string folder = newPath.substr(0, newPath.size() - name.size());
        const size_t room = folder.size() < kMaxLunPath ? kMaxLunPath - folder.size() : 0;
        lun_failure::SetReason(hostlib::wsprintf_typed(kNameTooLong, static_cast<unsigned>(name.size()), folder,
                                                       static_cast<unsigned>(room), static_cast<unsigned>(kMaxLunPath)));
        return finish(E_INVALIDARG, "new path too long");
    }
    const std::u16string oldName = m_properties.m_strFriendlyName;
    if (newPath == oldPath) {
        // The appliance refuses a move onto the LUN's own path: the LUN already has the name.
        trace_printf("ZarvoLun::SetName, Lun %s already has that name", N(oldPath).c_str());
    } else {
        CFilerControl& filer = container->m_filerControl;
        // Only the LUN this service read at that path is renamed.
        Current now;
        if (FAILED(hr = ReadCurrent(now, false))) {
            if (now.gone) NoteGone();
            return finish(hr, "lun cannot be read or has changed");
        }
        const WriteWatch watch;
        hr = filer.FilerRenameLun(newPath, oldPath);
        if (FAILED(hr) && SUCCEEDED(hr = SettleWrite(hr, watch, [&] {
                // Renamed: the new path is listed and the old one is not.
                std::vector<fapi_lun_info_t> luns;
                if (FAILED(filer.FilerListLuns(u"", luns))) return false;
                const auto at = [&](const std::u16string& path) {
                    return std::any_of(luns.begin(), luns.end(), [&](const fapi_lun_info_t& l) { return l.path == path; });
                };
                return at(newPath) && !at(oldPath);
            }))) {
            trace_printf("ZarvoLun::SetName, lun %s found renamed", N(oldPath).c_str());
        }
        if (watch.Gone(hr)) hr = LunNotAtPath(hr);
        if (FAILED(hr)) return finish(hr, "ERROR: cannot rename a lun");
        // Only a LUN the appliance renamed gets its new path.
        m_path = newPath;
        trace_printf("ZarvoLun::SetName, Lun %s renamed to %s", N(oldPath).c_str(), N(newPath).c_str());

        // Its id follows its serial number, which a rename keeps; only a LUN
        // keyed by its path (its serial number unknown) takes the id along.
        if (m_serialNumber.empty()) {
            GUID id = GetId();
            if (FAILED(hr = san->ReplaceGuidKey(NarrowFromWide(oldPath), NarrowFromWide(newPath), id)))
                return finish(hr, "cannot replace guid key");
            m_properties.m_prop.id = id;
        }
        trace_printf("ZarvoLun::SetName, renamed from %s to %s; GUID=%s", N(oldName).c_str(), N(name).c_str(),
                     GuidToString(GetId()).c_str());
        m_properties.m_strFriendlyName = name;
        m_name = name;
        m_properties.m_strIdentification = newPath;
        // The caller listed it at its old path (RefuseUnlisted judged it so).
        ListedLun::Follow(newPath);
    }
    return finish(S_OK);
}

void ZarvoLun::NoteGone() {
    trace_printf("ZarvoLun: lun %s is gone from the appliance", N(m_properties.m_strIdentification).c_str());
    lun_failure::FirstFailure failure;
    failure.Take();
    failure.AddUndoFailure(hostlib::wsprintf_typed(kLunGone, m_properties.m_strIdentification));
    failure.Restore();
    if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
}

HRESULT ZarvoLun::LunNotAtPath(HRESULT hr) {
    // Renamed (by another host, or set aside by its deletion) or deleted: the appliance's listing tells which.
    Current now;
    const HRESULT found = FindMissing(now, hr);
    if (now.gone) NoteGone();
    return found;
}

void ZarvoLun::KeepVolumeOffline(const std::u16string& volume) {
    // The LUN shows as the appliance holds it, and a later deletion finishes the volume.
    m_volumeLeftOffline = true;
    m_properties.m_prop.status = VDS_LS_OFFLINE;
    lun_failure::FirstFailure failure;
    failure.Take();
    failure.AddUndoFailure(hostlib::wsprintf_typed(kVolumeLeftOffline, volume));
    failure.Restore();
}

HRESULT ZarvoLun::DeleteOwnVolume(const std::u16string& volume, bool& volumeDestroyed) {
    const std::u16string& appliance = m_pFOContainer->m_filerName;
    const std::u16string path = m_properties.m_strIdentification;
    volumeDestroyed = false;
    // What the hidden LUN's deletion read of the volume serves this deletion only.
    const std::optional<fapi_volume_info_t> read = std::exchange(m_volumeRead, std::nullopt);
    if (m_volumeGone) {
        // Destroyed already by the deletion of this host that the record kept.
        started_deletes::Remove(appliance, path);
        volumeDestroyed = true;
        return S_OK;
    }
    m_volumeOnlineAgain.clear();
    const delete_fence::Running running(appliance, path);
    bool fenced = false;
    HRESULT hr = RefuseRemadeVolume(volume, read);
    if (SUCCEEDED(hr) && (m_hidden || m_volumeLeftOffline)) {
        ZarvoAsync::SetRunningDeleting();
        hr = OnlineLeftVolume(volume, fenced);
    }
    if (FAILED(hr) || FAILED(hr = FenceAndReadMaps(fenced))) return hr;
    // Read last before the offline: a LUN made in the volume after the
    // subsystem was read would be destroyed with it.
    std::vector<std::u16string> others;
    if (FAILED(hr = own_volume::LunsBeside(m_pFOContainer->m_filerControl, volume, m_fence, path, others))) {
        LowerFence();
        return hr;
    }
    if (!others.empty()) return DestroyFencedLun(volume, others);
    // Read again with that listing: a volume made again under its name since
    // the first read (a restore) is not the one to destroy.
    const std::vector<std::u16string> alone{path};
    if (FAILED(hr = RefuseRemadeVolume(volume, std::nullopt, &alone))) {
        LowerFence();
        return hr;
    }
    // Fenced and read: nothing maps it by its old path, and nothing of the
    // volume is read once it is offline.
    bool offlined = false;
    hr = m_pFOContainer->m_filerControl.FilerDeleteVolume(volume, FALSE, &offlined, true);
    if (FAILED(hr) && offlined) {
        // The record, naming the fence, stays for the next deletion.
        KeepVolumeOffline(volume);
    } else if (FAILED(hr)) {
        LowerFence();
    } else {
        started_deletes::Remove(appliance, path);
        volumeDestroyed = true;
    }
    return hr;
}

HRESULT ZarvoLun::RefuseRemadeVolume(const std::u16string& volume, std::optional<fapi_volume_info_t> now,
                                     const std::vector<std::u16string>* listed) {
    // A LUN whose volume was never read has nothing to be judged by.
    const std::u16string& uuid = m_volumeRecord.uuid;
    if (uuid.empty()) return S_OK;
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string& path = m_properties.m_strIdentification;
    if (!now) {
        if (const HRESULT hr = own_volume::Read(filer, volume, now); FAILED(hr)) return hr;
    }
    if (!now) {
        lun_failure::SetReason(hostlib::wsprintf_typed(kVolumeUnlisted, path, volume));
        return E_FAIL;
    }
    if (now->uuid == uuid) return S_OK;
    trace_printf("ZarvoLun::LunDelete, volume %s is not the one lun %s was listed in", N(volume).c_str(),
                 N(path).c_str());
    std::vector<std::u16string> held;
    bool read = true;
    if (listed) held = *listed;
    else read = SUCCEEDED(own_volume::LunsBeside(filer, volume, u"", path, held));
    lun_failure::SetReason(hostlib::wsprintf_typed(kVolumeRemade, path, volume,
                                                   read ? own_volume::Named(held) : u"what cannot be read"));
    // The next reading lists the volume the appliance holds now.
    if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    return VDS_E_OBJECT_DELETED;
}

HRESULT ZarvoLun::DestroyFencedLun(const std::u16string& volume, const std::vector<std::u16string>& others) {
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string path = m_properties.m_strIdentification;
    trace_printf("ZarvoLun::LunDelete, volume %s holds other luns: only lun %s goes", N(volume).c_str(),
                 N(path).c_str());
    // Without force: the appliance refuses a LUN mapped meanwhile.
    const WriteWatch watch;
    const HRESULT hr = SettleWrite(filer.FilerDeleteLun(m_fence, FALSE), watch, [&] { return LunGone(filer, m_fence); });
    if (SUCCEEDED(hr)) {
        started_deletes::Remove(m_pFOContainer->m_filerName, path);
        m_fence.clear();
        return hr;
    }
    lun_failure::SetReason(
        hostlib::wsprintf_typed(kAloneRefused, path, volume, own_volume::Named(others), lun_failure::CurrentReason()));
    LowerFence();
    return hr;
}

HRESULT ZarvoLun::OnlineLeftVolume(const std::u16string& volume, bool& fenced) {
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const WriteWatch watch;
    const HRESULT hr = SettleWrite(filer.FilerOnlineVolume(volume), watch, [&] { return VolumeOnline(filer, volume); });
    if (FAILED(hr)) {
        lun_failure::FirstFailure failure;
        failure.Take();
        failure.AddUndoFailure(hostlib::wsprintf_typed(kLeftVolumeStaysOffline, volume));
        failure.Restore();
        return hr;
    }
    trace_printf("ZarvoLun::DeleteOwnVolume, volume %s left offline is online again", N(volume).c_str());
    m_hidden = m_volumeLeftOffline = false;
    m_volumeOnlineAgain = volume;
    HRESULT looked = E_FAIL;
    const delete_fence::Seen atFence =
        m_fence.empty() ? delete_fence::Seen::gone : delete_fence::Look(filer, m_fence, &looked);
    fenced = atFence == delete_fence::Seen::present;
    if (atFence != delete_fence::Seen::unknown) return S_OK;
    // Where the LUN is cannot be told: nothing is moved and the record stays,
    // for the next reading to move it back from wherever it is found.
    if (SUCCEEDED(looked)) looked = E_FAIL;  // a listing of another path
    lun_failure::FirstFailure failure;
    failure.Take();
    failure.AddUndoFailure(hostlib::wsprintf_typed(kMayBeAtFence, m_properties.m_strIdentification, m_fence));
    failure.AddUndoFailure(hostlib::wsprintf_typed(kOnlineAgain, volume));
    failure.Restore();
    if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    return looked;
}

HRESULT ZarvoLun::FenceAndReadMaps(bool fenced) {
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    const std::u16string& appliance = m_pFOContainer->m_filerName;
    const std::u16string path = m_properties.m_strIdentification;
    m_mapsAtDestroy.reset();
    if (!fenced) {
        m_fence = delete_fence::PathBeside(path);
        if (m_fence.empty()) {
            lun_failure::SetReason(hostlib::wsprintf_typed(kNoRoomForFence, path));
            return VDS_E_INVALID_OPERATION;
        }
        // Recorded before the LUN moves and its volume goes offline: only this
        // record tells this host's leftover from another's, and where the LUN went.
        if (!started_deletes::Add({appliance, path, m_serialNumber, m_properties.m_prop.ullSize, m_igroupRecords,
                                   m_fence})) {
            lun_failure::SetReason(hostlib::wsprintf_typed(kNotRecorded, started_deletes::VolumeOf(path)));
            return E_FAIL;
        }
        ZarvoAsync::SetRunningDeleting();
        HRESULT hr = S_OK;
        const delete_fence::Moved moved = delete_fence::Move(filer, path, m_fence, hr);
        // Said as the step it is, of the LUN the administrator knows.
        if (moved != delete_fence::Moved::moved)
            lun_failure::Rephrase(kRenameHead, hostlib::wsprintf_typed(kSetAsideHead, path), m_fence, path);
        switch (moved) {
        case delete_fence::Moved::moved: break;
        case delete_fence::Moved::refused:
            // Still at its path, as it was.
            started_deletes::EndFence(appliance, path);
            m_fence.clear();
            return hr;
        case delete_fence::Moved::gone:
            started_deletes::Remove(appliance, path);
            m_fence.clear();
            return LunNotAtPath(hr);
        case delete_fence::Moved::unknown: {
            // It may have been set aside: the entry stays for the next
            // reading, which moves it back.
            lun_failure::FirstFailure failure;
            failure.Take();
            failure.AddUndoFailure(hostlib::wsprintf_typed(kMaySetAside, path, m_fence));
            failure.Restore();
            if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
            return hr;
        }
        }
    }
    std::vector<fapi_igroup_info_t> groups;
    bool unmapped = false;
    HRESULT hr = filer.FilerListLunMap(m_fence, groups, &unmapped);
    if (SUCCEEDED(hr) || unmapped) {
        m_mapsAtDestroy = groups;
        hr = RefuseMappedToOthers(groups);
    } else {
        // Read at the aside name, the LUN is still the one at its path to its
        // administrator: the service's words name it so, the appliance's own
        // reason is left as it said it.
        lun_failure::Rephrase({}, {}, u"the LUN " + m_fence + u" failed", u"the LUN " + path + u" failed");
    }
    if (FAILED(hr)) LowerFence();
    return hr;
}

void ZarvoLun::LowerFence() {
    const std::u16string path = m_properties.m_strIdentification;
    lun_failure::FirstFailure failure;
    failure.Take();
    CFilerControl& filer = m_pFOContainer->m_filerControl;
    HRESULT hr = S_OK;
    const delete_fence::Moved moved = delete_fence::Move(filer, m_fence, path, hr);
    if (moved == delete_fence::Moved::moved || moved == delete_fence::Moved::gone) {
        // Back at its path, or at neither (deleted at the aside name): the record ends.
        if (moved == delete_fence::Moved::gone) started_deletes::Remove(m_pFOContainer->m_filerName, path);
        else started_deletes::EndFence(m_pFOContainer->m_filerName, path);
        m_fence.clear();
        if (moved == delete_fence::Moved::gone) NoteGone();
    } else {
        lun_failure::Rephrase(kRenameHead, hostlib::wsprintf_typed(kMoveBackHead, path), m_fence, path);
        // The record keeps the fence: the next reading moves the LUN back.
        failure.AddUndoFailure(hostlib::wsprintf_typed(kLeftAtFence, path, m_fence));
        if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    }
    if (!m_volumeOnlineAgain.empty()) {
        failure.AddUndoFailure(hostlib::wsprintf_typed(kOnlineAgain, m_volumeOnlineAgain));
        // What the listing showed of the LUN was what the record kept: read it again.
        if (ZarvoSan* san = m_pFOContainer->m_pSan) san->ListingOutdated();
    }
    failure.Restore();
}

HRESULT ZarvoLun::RefuseMappedToOthers(const std::vector<fapi_igroup_info_t>& groups) {
    const auto others = OtherHostsInitiators(groups);
    if (others.empty()) return S_OK;
    // Another host uses it: its disk must not vanish under it.
    std::u16string names;
    for (const auto& name : others) names += (names.empty() ? u"" : u", ") + name;
    // By its id: its name may be another subsystem's LUN's too.
    lun_failure::SetReason(
        hostlib::wsprintf_typed(kMappedToOthers, m_properties.m_strIdentification, names, GuidToWString(GetId())));
    TakeGroups(groups);
    return VDS_E_INVALID_OPERATION;
}

HRESULT ZarvoLun::RefuseMappedBesideOthers(const std::vector<fapi_igroup_info_t>& groups) {
    if (groups.empty() || m_owner != 1) return S_OK;
    const std::u16string& path = m_properties.m_strIdentification;
    const std::u16string volume = VolumeOfPath(path);
    std::vector<std::u16string> others;
    for (const auto& [id, lun] : m_pFOContainer->m_lunMap) {
        if (!lun || lun == this || lun->CreationQueued()) continue;
        const std::u16string& listed = lun->m_properties.m_strIdentification;
        if (platform::equal_wide_nocase(VolumeOfPath(listed), volume)) others.push_back(listed);
    }
    if (others.empty()) return S_OK;
    // By its id: its name may be another subsystem's LUN's too.
    lun_failure::SetReason(hostlib::wsprintf_typed(kMappedBesideOthers, path, volume, own_volume::Named(others),
                                                   GuidToWString(GetId())));
    return VDS_E_INVALID_OPERATION;
}

HRESULT ZarvoLun::LunDelete() {
    TraceScope scope("ZarvoLun::LunDelete");
    FilerObjectContainer* container = m_pFOContainer;
    const std::u16string path = m_properties.m_strIdentification;
    const GUID id = GetId();
    const std::string idKey = IdKey(), plexKey = PlexKey();
    const auto fail = [](const char* text, HRESULT result) {
        trace_printf("ZarvoLun::LunDelete(): %s", text);
        return result;
    };
    HRESULT hr = S_OK;
    bool volumeRemoved = false;
    if (m_owner == 1) {
        // Named by the LUN's path, not by the volume object: one shared with
        // another LUN went with the first of them deleted.
        const std::u16string volume = VolumeOfPath(path);
        if (volume.empty()) {
            hr = fail("no volume in lun path!", E_FAIL);
        } else if (FAILED(hr = DeleteOwnVolume(volume, volumeRemoved))) {
            fail("cannot delete lun or its volume", hr);
        } else if (volumeRemoved) {
            trace_printf("ZarvoLun::LunDelete, Volume %s deleted", N(volume).c_str());
            if (FAILED(hr = container->SetLunNumber(m_lunNumber, 0))) fail("cannot reset lun number", hr);
            else m_lunNumber = 0;
        }
    } else {
        CFilerControl& filer = container->m_filerControl;
        ZarvoAsync::SetRunningDeleting();
        const WriteWatch watch;
        hr = SettleWrite(filer.FilerDeleteLun(path, FALSE), watch, [&] { return LunGone(filer, path); });
        if (FAILED(hr)) fail("cannot get delete lun", hr);
    }
    if (!volumeRemoved && FAILED(hr)) {
        // Nothing left the appliance: the LUN stays listed as it is.
        trace_printf("ZarvoLun::LunDelete(): returning %08lX", trace_code(hr));
        return hr;
    }
    if (SUCCEEDED(hr)) {
        trace_printf("ZarvoLun::LunDelete, filer deleted lun %s", N(path).c_str());
        m_path.clear();
        ZarvoSan* san = container->m_pSan;
        if (volumeRemoved) {
            ULONG number = 0;
            if (FAILED(hr = container->GetLunNumberFromPath(path, number))) {
                fail("cannot get lun number from lun path", hr);
            } else {
                const std::string n = std::to_string(number);
                san->RemoveGuidByKey("ZarvoVolume" + n);
                san->RemoveGuidByKey("ZarvoQtree" + n);
            }
        }
        // The id named this LUN only: it is never given to another.
        if (SUCCEEDED(hr)) {
            san->RemoveGuidByKey(idKey);
            san->RemoveGuidByKey(plexKey);
        }
    }
    // The drives get the plexes' space back whatever the appliance answered.
    for (auto it = m_plexMap.begin(); it != m_plexMap.end();) {
        ZarvoPlex* plex = it->second;
        ++it;  // Delete takes the plex out of this map
        try {
            const HRESULT deleted = plex->Delete();
            if (FAILED(deleted)) {
                fail("cannot delete plex", deleted);
                if (SUCCEEDED(hr)) hr = deleted;
                break;
            }
        } catch (...) {
            trace_printf("ZarvoLun::LunDelete(plex), caught exception");
        }
    }
    if (SUCCEEDED(hr)) {
        if (FAILED(hr = container->RemoveLunObject(id))) fail("cannot remove lun object", hr);
    }
    delete this;
    trace_printf("ZarvoLun::LunDelete(): returning %08lX", trace_code(hr));
    return hr;
}
