#pragma once
// ZarvoLun: one LUN of the appliance as the disk-management service sees it,
// with its properties, its SCSI identification, the appliance objects it lives
// in, its plexes, its load-balance policy and its place in the LUN state
// machine. ZarvoLunFCP and ZarvoLunIscsi add what differs per protocol.
// Every operation runs under the owning San's lock; the LUN has no lock.
#include <filer/records.h>
#include <model/lun_identity.h>
#include <model/properties.h>
#include <model/san_helper.h>
#include <model/zarvo_work.h>
#include <platform/guid.h>
#include <platform/types.h>
#include <platform/vds.h>

#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class FilerObjectContainer;
class NotificationSet;
class ZarvoAggregate;
class ZarvoAsync;
class ZarvoIgroup;
class ZarvoPlex;
class ZarvoQtree;
class ZarvoVolume;
struct StartedDelete;

// The states of the LUN state machine.
enum ZarvoLunState : int32_t {
    LUN_STATE_NEW = 1,
    LUN_STATE_DETACHED = 2,
    LUN_STATE_ATTACH_QUEUED = 3,
    LUN_STATE_ATTACHED = 4,
    LUN_STATE_DETACH_QUEUED = 5,
    LUN_STATE_DELETE_ATTACHED_QUEUED = 6,
    LUN_STATE_DELETED = 7,
};

// The initiator names of an unmasking list: its first 255 characters split at
// ";", empty names skipped. A name cut by the 255-character window is dropped.
std::vector<std::u16string> SplitUnmaskingList(const std::u16string& list);
// The unmasking list of a LUN mapped to these groups: their initiators in order.
std::u16string MaskOfGroups(const std::vector<fapi_igroup_info_t>& groups);

// The provider's own path "/vol/ZarvoVolume<N>/ZarvoQtree<N>/<name>" with one N.
bool IsOwnLunPath(const std::u16string& path);

class ZarvoLun : public ZarvoWork, public SanHelper {
public:
    template <typename T>
    using IdMap = std::map<GUID, T*, GuidLess>;

    // A type of 0 (a LUN read from the appliance) leaves type and size empty.
    ZarvoLun(FilerObjectContainer* container, const GUID& id, LONG type, ULONGLONG size);
    ~ZarvoLun() override;
    ZarvoLun(const ZarvoLun&) = delete;
    ZarvoLun& operator=(const ZarvoLun&) = delete;

    // Work face: deletes the LUN on the appliance and destroys this object.
    virtual HRESULT LunDelete();
    virtual HRESULT SetDefaults(const fapi_lun_info_t* record);

    // SanHelper.
    HRESULT IsEqual(SanHelper* other) override;
    NotificationType GetArriveType() override { return 9; }
    NotificationType GetDepartType() override { return 10; }
    NotificationType GetModifyType() override { return 11; }

    // Identity and read side.
    GUID GetId() const { return m_properties.m_prop.id; }
    // The key of a LUN's id among its San's names. The appliance's serial
    // number names one LUN for its life, where a path may name another LUN
    // tomorrow (a deletion and a creation) and a rename changes it; only a LUN
    // whose serial number is not known yet (one being created) is keyed by its path.
    static std::string SerialKey(const std::string& serial) { return "LUN serial number " + serial; }
    // The key the reading gave the LUN's id (LUNs that share a serial number
    // are told apart by path); without one, its serial number's or its path's.
    std::string IdKey() const;
    void SetIdKey(std::string key) { m_idKey = std::move(key); }
    // The key of the LUN's first plex, which lives and goes with the LUN.
    std::string PlexKey() const { return IdKey() + "_Plex0"; }
    void GetId(GUID& id) const { id = m_properties.m_prop.id; }
    // The LUN as this object holds it: its path, serial number and volume.
    LunSighting Sighting() const { return {m_properties.m_strIdentification, m_serialNumber, m_volumeRecord.uuid}; }
    HRESULT GetProperties(LunProperties& properties);
    HRESULT GetIdentification(VDS_LUN_INFORMATION& information);
    HRESULT GetLoadBalancePolicy(VDS_LOADBALANCE_POLICY_ENUM& policy);
    HRESULT SetLoadBalancePolicy(VDS_LOADBALANCE_POLICY_ENUM policy);
    bool QueryIfMatches(const std::u16string& devicePath, const VDS_LUN_INFORMATION& information, GUID& id);
    HRESULT GetDiskSignature(GUID& signature);
    HRESULT QueryMaxLunExtendSize(LONG, LONG, ULONGLONG& maxBytes);
    HRESULT GetVolume(fapi_volume_info_t& volume) const;
    HRESULT GetLun(fapi_lun_info_t& lun) const;
    HRESULT GetAggregate(fapi_aggr_info_t& aggregate) const;
    // The aggregate the LUN lies in; an empty record until one is known.
    const fapi_aggr_info_t& AggregateRecord() const;
    HRESULT GetAggregate(const std::u16string& name, std::vector<fapi_aggr_info_t>& aggregates,
                         std::shared_ptr<const fapi_aggr_info_t>& aggregate);
    HRESULT GetVolume(const std::u16string& path, std::vector<fapi_volume_info_t>& volumes);
    // `unmapped` (optional): the appliance answered that the LUN has no map.
    HRESULT GetIgroups(const std::u16string& path, std::vector<fapi_igroup_info_t>& groups,
                       bool* unmapped = nullptr);
    HRESULT GetQtree(const std::u16string& volume, std::vector<fapi_qtree_info_t>& qtrees,
                     fapi_qtree_info_t& qtree);
    static HRESULT GetLunName(const std::u16string& path, std::u16string& name);
    static std::u16string GetLUNNameFromPath(const std::u16string& path);
    HRESULT SetOwner(const std::u16string& path);

    // Front calls: check the state, move it, queue the work.
    HRESULT Create(const std::u16string& unmaskingList, Async* async);
    HRESULT Delete(Async* async);
    HRESULT SetUnmask(const std::u16string& unmaskingList, Async* async);
    HRESULT SetSize(ULONGLONG newSize, Async* async);
    bool isBusy();
    // S_OK for a listed LUN. A hidden one (its volume offline) is changed by
    // nothing but its own host's deletion: the refusal says why and what to do.
    HRESULT RefuseHidden() const;
    // A LUN a deletion has set aside under a fence name (another host's, or
    // this host's not finished): every change of it is refused alike.
    HRESULT RefuseFenced() const;
    // Whose deletion set the LUN aside, as the path it is listed at and this
    // host's record of its deletions tell.
    LunAside Aside() const;
    // Says why a change of the LUN listed at `listed` is refused when the
    // path it was found at `now` is a deletion's fence; false, saying
    // nothing, for any other path.
    bool SayMovedToFence(const std::u16string& listed, const std::u16string& now) const;
    // S_OK when the caller listed nothing or listed this LUN where it is
    // now; else nothing is changed and the refusal says what became of it.
    HRESULT RefuseUnlisted() const;
    // S_OK, or E_INVALIDARG with error information naming the first entry
    // of the unmasking list that this kind of LUN cannot be mapped to.
    virtual HRESULT CheckUnmaskingList(const std::u16string&) const { return S_OK; }

    // Creation on the appliance (the object is destroyed when it fails) and
    // the reading of an appliance LUN.
    HRESULT Initialize(LONG type, ULONGLONG size, NotificationSet* notifications);
    HRESULT LoadConfig(const fapi_lun_info_t& record);
    // A LUN of this provider's naming that no listing shows, its volume being
    // offline: listed offline. Left by this host's deletion (`recorded`), it
    // has the recorded serial, size and maps, and a deletion finishes it;
    // otherwise (another host's, or unknown) its health, size and maps are
    // unknown, and nothing brings its volume online or removes it.
    HRESULT LoadHidden(const std::u16string& path, LONG number, const fapi_volume_info_t& volume,
                       const StartedDelete* recorded);
    // A LUN the appliance still lists but whose details this reading could
    // not read: rebuilt from what the previous reading read of it, with the
    // same objects and state, and no request.
    HRESULT KeepFrom(const ZarvoLun& previous);
    // A creation queued on the previous reading that has not run yet: this
    // reading holds it as that one did (its number reserved), so that its
    // work finds it here.
    HRESULT KeepQueuedCreation(const ZarvoLun& previous);
    // Created by this service and its creation not yet run.
    bool CreationQueued() const { return m_creationQueued; }
    // The change the previous reading's object of this LUN has queued (a
    // resize, a mask change, a deletion): it runs on this object now, which
    // stays busy with it until the work clears it.
    void KeepPendingChange(const ZarvoLun& previous);

    // ZarvoWork: the work runs on this object, with the request its item kept.
    HRESULT DoWork(int32_t type, int32_t value, const WorkRequest& request, Async* async) override;
    // A creation's work takes only a LUN whose creation is queued.
    bool AwaitsWork(int32_t type) const override;

    // The maps of the objects the LUN is made of.
    HRESULT AddPlexObject(const GUID& id, ZarvoPlex* plex);
    HRESULT AddAggrObject(const GUID& id, ZarvoAggregate* aggregate);
    HRESULT AddVolObject(const GUID& id, ZarvoVolume* volume);
    HRESULT AddQtreeObject(const GUID& id, ZarvoQtree* qtree);
    HRESULT AddIgroupObject(const GUID& id, ZarvoIgroup* igroup);
    HRESULT RemovePlexObject(const GUID& id);
    HRESULT QueryPlexes(std::vector<GUID>& plexIds);
    size_t PlexCount() const { return m_plexMap.size(); }

    HRESULT AddPlex(ZarvoLun* donor);
    HRESULT RemovePlex(const GUID& plexId);
    HRESULT Resize(ULONGLONG newSize);
    HRESULT SetName(const std::u16string& name);

    // Rescans the host's SCSI adapters, sleeping between passes (at most
    // `passes`) until the number of units on the Fibre Channel adapters
    // differs from the number before the first rescan. One pass only rescans.
    // Always 0.
    HRESULT ScsiBusRescan2(int32_t passes);
    // The same passes, each wait through `wait` (milliseconds), which says
    // false to end them early; no LUN's state is used.
    static void RescanBuses(int32_t passes, const std::function<bool(DWORD)>& wait);
    // The rescan after a change of what the LUN is mapped to (`before` and
    // `after`): it waits for the host only when this host's ports are among
    // the initiators that gained or lost the LUN; otherwise one pass.
    void RescanHost(const std::vector<fapi_igroup_info_t>& before, const std::vector<fapi_igroup_info_t>& after,
                    int32_t passes);
    // What that rescan takes on this host: its passes, and whether this
    // host's changed ports are not logged in to the appliance (one pass).
    struct RescanPlan {
        int32_t passes = 1;
        bool unseen = false;
    };
    RescanPlan PlanRescan(const std::vector<fapi_igroup_info_t>& before, const std::vector<fapi_igroup_info_t>& after,
                          int32_t passes);
    // The rescan passes that give the host back its disk of this LUN, which
    // a deletion cut off took away (the LUN is online again); 0 where the
    // protocol leaves the disks to its initiator. Asks the appliance and the
    // HBA library, not the host: the passes run apart from the reading.
    int32_t GiveBackPasses();
    // Names the host's disk of this LUN as a warning of the running work,
    // when the host still has one.
    void NoteDiskLeftOnHost() const;
    // Has the host's disk of this LUN, when it has one, read the LUN's new
    // size (a bus rescan leaves a known disk's size as it was); names the disk
    // as a warning of the running work when it does not show the new size.
    void ShowSizeOnHost() const;
    // A mask that changed from `before` is a change of the LUN, announced
    // when the work completes (at once without a completion object).
    void AnnounceMaskChange(const std::vector<fapi_igroup_info_t>& before, ZarvoAsync* async);

    // What the container sets and reads.
    LONG GetLunNumber() const { return m_lunNumber; }
    void SetLunNumber(LONG number) { m_lunNumber = number; }
    // The name and path texts of a LUN being created.
    void SetNameAndPath(const std::u16string& path) { m_name = path; m_path = path; }
    const std::u16string& GetPath() const { return m_path; }
    // The identification: the LUN's path on the appliance as last confirmed.
    const std::u16string& GetIdentificationText() const { return m_properties.m_strIdentification; }
    int32_t GetState() const { return m_state; }
    LONG IsOwner() const { return m_owner; }
    void SetStatus(VDS_LUN_STATUS status) { m_properties.m_prop.status = status; }
    const std::string& GetSerialNumber() const { return m_serialNumber; }
    const IdMap<ZarvoPlex>& Plexes() const { return m_plexMap; }

    // Masking on the appliance, per protocol; run by the queued work with the
    // unmasking list its caller asked for. The attach makes the LUN's maps
    // exactly that list, the detach removes them all. Either leaves the LUN
    // holding the groups the appliance answered it is mapped to (`HoldGroups`).
    virtual HRESULT LunAttach(const std::u16string& mask) = 0;
    virtual HRESULT LunDetach(const std::u16string& mask) = 0;
    // Whether the protocol takes this unmasking list at all: one it never
    // takes is refused before the appliance is asked anything.
    virtual bool TakesMask(const std::u16string&) const { return true; }
    // The groups the LUN is mapped to on the appliance, as last known.
    const std::vector<fapi_igroup_info_t>& HeldGroups() const { return m_igroupRecords; }

protected:
    // The class-qualified name in traces ("ZarvoLunFCP", "ZarvoLunIscsi").
    virtual const char* ClassName() const = 0;
    virtual bool RescansHost() const = 0;
    // An initiator name as the appliance holds it, whatever form VDS gave.
    virtual std::u16string ListedInitiator(std::u16string_view name) const { return std::u16string(name); }

    // The LUN at this object's path as the appliance holds it now.
    struct Current {
        fapi_lun_info_t record;
        std::vector<fapi_igroup_info_t> groups;  // its maps, when read
        bool gone = false;                       // the appliance lists no LUN at the path
        bool changed = false;                    // another LUN (serial number) is at the path
        bool moved = false;                      // the LUN is at another path now (renamed)
    };
    // Read before every change: another host may have deleted the LUN and
    // made another at its path, grown it, or changed its maps since this
    // service read it. S_OK when the path holds the LUN this object was read
    // as (its serial number), with `now` as the appliance holds it (and its
    // maps with `maps`). A failed reading is the answer. Another LUN at the
    // path is never taken as this object's (it has an id of its own): the
    // subsystem is read again after the work, and the answer is
    // VDS_E_OBJECT_DELETED with a reason that says the LUN has changed.
    // A LUN no longer at its path was renamed when the appliance lists its
    // serial number at a new path of its volume: the answer is then
    // VDS_E_OBJECT_DELETED with a reason naming the new path (`moved`), and
    // the subsystem is read again after the work, the LUN keeping its id.
    HRESULT ReadCurrent(Current& now, bool maps);
    // The initiators of these groups that are not this host's (its Fibre
    // Channel ports, its iSCSI initiator); every one when the host's cannot be read.
    std::vector<std::u16string> OtherHostsInitiators(const std::vector<fapi_igroup_info_t>& groups);
    // The size the appliance holds, with the plexes' extents made to match.
    void TakeSize(ULONGLONG size);
    // Announces a change of this LUN when `async` completes (at once without
    // one), in place of what the work would have announced.
    void AnnounceModified(ZarvoAsync* async);

    // The work both protocol forms run; given an async it completes it.
    HRESULT RunWork(int32_t type, int32_t value, const WorkRequest& request, Async* async);
    HRESULT QueueLunWork(int32_t type, WorkRequest request, Async* async);
    // The LUN is mapped to these groups now: its unmasking list lists their
    // initiators, and it is attached when there is one.
    void HoldGroups(std::vector<fapi_igroup_info_t> groups);
    // A detach of either protocol: with an empty requested list, unmaps the
    // LUN from its groups (Fibre Channel `strict`, see lun_masking::UnmapAll)
    // and holds the groups still mapped.
    HRESULT DetachRequested(const std::u16string& mask, bool strict);
    // The work of a mask change (`attach`, else the detach of an empty list):
    // reads the LUN's maps on the appliance, refuses a change made against
    // maps other than those this host last showed (naming the groups the LUN
    // is mapped to now), else makes it.
    HRESULT ChangeMask(bool attach, const std::u16string& mask, ZarvoAsync* async);

    int32_t m_state = LUN_STATE_NEW;
    FilerObjectContainer* m_pFOContainer;
    LunProperties m_properties;
    LONG m_owner = 0;
    // A deletion of this LUN took its volume offline and could not bring it
    // back: the appliance hides the LUN until the volume is destroyed.
    bool m_volumeLeftOffline = false;
    LONG m_lunNumber = 0;
    IdMap<ZarvoPlex> m_plexMap;
    LONG m_loadBalancePolicy = 1;
    IdMap<ZarvoAggregate> m_aggregateMap;
    IdMap<ZarvoVolume> m_volumeMap;
    IdMap<ZarvoQtree> m_qtreeMap;
    IdMap<ZarvoIgroup> m_igroupMap;
    // Shared with the other LUNs of the aggregate and never changed: a new
    // record replaces it.
    std::shared_ptr<const fapi_aggr_info_t> m_aggregateRecord;
    fapi_volume_info_t m_volumeRecord;
    fapi_qtree_info_t m_qtreeRecord;
    fapi_lun_info_t m_lunRecord;
    std::vector<fapi_igroup_info_t> m_igroupRecords;
    std::u16string m_name;
    std::u16string m_path;
    std::string m_serialNumber;
    std::string m_idKey;
    // A creation or resize is queued: the LUN is busy until it has run.
    bool m_changeQueued = false;
    // Made by CreateLun, its creation queued and not yet begun.
    bool m_creationQueued = false;
    // Loaded from an offline volume of this provider's naming (LoadHidden).
    bool m_hidden = false;
    // The hidden LUN's volume is one this host's deletion took offline (the
    // record of started deletions holds it): its values are the recorded ones.
    bool m_leftByThisHost = false;
    // That deletion has destroyed the volume since: only the model's LUN is left.
    bool m_volumeGone = false;

private:
    // Where the LUN went that the appliance no longer lists at its path:
    // renamed (S_OK, `moved`) or gone (`gone`); the appliance's answer at the
    // path is `missing`.
    HRESULT FindMissing(Current& now, HRESULT missing);
    // The LUN is not at its path when a change of it runs: renamed or gone,
    // said so (gone, it leaves the listing); `hr` stays the answer unless renamed.
    HRESULT LunNotAtPath(HRESULT hr);
    // Records, before the deletion takes the LUN offline, that it does: E_FAIL
    // (the reason said) when the record cannot be written.
    HRESULT RecordTakingOffline(const Current& now);
    // A queued change whose LUN is not the one its caller saw (`verdict` of
    // `seen`): nothing is done, the LUN is no longer busy with it, and the
    // completion says what became of it.
    HRESULT RefuseUnseen(const LunVerdict& verdict, const LunSighting& seen, Async* async);
    // The reason of a change refused because `seen` is not this LUN now.
    void SetUnseenReason(const LunVerdict& verdict, const LunSighting& seen) const;
    // The unmasking list in the one spelling the LUN shows and compares: its
    // names as the appliance holds them, ";" between two, no empty entry.
    std::u16string ListedUnmaskingList() const;
    HRESULT LoadConfigSteps(const fapi_lun_info_t& record);
    HRESULT LoadMapping();
    // The LUN is mapped to these groups, read from the appliance: their objects are found or built.
    HRESULT TakeGroups(std::vector<fapi_igroup_info_t> groups);
    // The deletion's work of a LUN the appliance lists (not a leftover).
    HRESULT DeleteListed(ZarvoAsync* async);
    HRESULT KeepSteps(const ZarvoLun& previous);
    void ReleaseLoadedExtents();
    HRESULT InitializeSteps(LONG type, ULONGLONG size, NotificationSet* notifications, struct CreationUndo& undo);
    void UndoCreation(const struct CreationUndo& undo);
    // Makes the LUN's own volume in the aggregate, under the next free number
    // (the LUN's path follows, its id stays) while the name is someone's.
    HRESULT CreateOwnVolume(const std::u16string& aggregate, struct CreationUndo& undo);
    bool TakeNextNumber();
    // The LUN just made has its serial number: its id and its plex's, keyed
    // by its path while it was made, are keyed by the serial number.
    void KeyIdsBySerial(const std::string& pathKey, const GUID& plexId);
    // True when the appliance's LUN at the path has the serial a creation
    // read of it (none read: nothing proves it).
    bool StillMadeHere(const std::string& madeSerial);
    // True when the appliance lists no other LUN in the LUN's volume.
    bool AloneInOwnVolume();
    // The deletion of a LUN in its own volume (`volume`), kept in the record
    // of started deletions while the volume may be left offline. The volume
    // is destroyed (`volumeDestroyed`) only when the appliance still holds
    // the volume the LUN was listed in and the LUN is all it holds; one that
    // holds another LUN keeps it, and only the LUN is destroyed.
    HRESULT DeleteOwnVolume(const std::u16string& volume, bool& volumeDestroyed);
    // Refuses (VDS_E_OBJECT_DELETED, naming what it holds) when the volume
    // of that name is another one than the LUN was listed in (a volume made
    // again under its name). `read`: the volume as just read; without it the
    // volume is read, and a read that fails is the answer.
    // `held`, when given, is what the caller's last listing shows in the volume.
    HRESULT RefuseRemadeVolume(const std::u16string& volume, std::optional<fapi_volume_info_t> read,
                               const std::vector<std::u16string>* held = nullptr);
    // Destroys the fenced LUN alone, its volume holding `others` too; a
    // refusal names them and moves the LUN back.
    HRESULT DestroyFencedLun(const std::u16string& volume, const std::vector<std::u16string>& others);
    // A deletion is refused when initiators of another host are mapped to the
    // LUN: the reason names them, and the LUN holds these maps.
    HRESULT RefuseMappedToOthers(const std::vector<fapi_igroup_info_t>& groups);
    // A deletion of a LUN mapped to this host (`groups`) whose volume the last
    // reading shows holding another LUN is refused before anything is taken:
    // the LUN alone would be destroyed, and the appliance keeps a mapped LUN.
    HRESULT RefuseMappedBesideOthers(const std::vector<fapi_igroup_info_t>& groups);
    // Fences the LUN (moves it to `m_fence`, recorded first) unless it is
    // there already, and reads its maps there while its volume is online:
    // they decide whether the volume may be destroyed (another host's map
    // keeps it, and so does a read that fails). The maps read are kept for
    // the deletion; a LUN that stays is moved back.
    HRESULT FenceAndReadMaps(bool fenced);
    // Moves a fenced LUN back to its path; the record's entry ends with it.
    void LowerFence();
    // A volume this host's deletion left offline is brought online before
    // anything of it is decided (its LUN's maps cannot be read offline);
    // `fenced`: the LUN is at its fence. A failure names the volume.
    HRESULT OnlineLeftVolume(const std::u16string& volume, bool& fenced);
    std::optional<std::vector<fapi_igroup_info_t>> m_mapsAtDestroy;
    // Where this host's unfinished deletion moved the LUN (its record's fence).
    std::u16string m_fence;
    // The volume this deletion brought back online (left offline by an earlier one).
    std::u16string m_volumeOnlineAgain;
    // The LUN's volume as the deletion of a hidden LUN has just read it: its
    // deletion judges that reading, sending no second one.
    std::optional<fapi_volume_info_t> m_volumeRead;
    // A failed deletion left the LUN's volume offline: the LUN shows offline,
    // the reason names the volume, and the next deletion destroys the volume.
    void KeepVolumeOffline(const std::u16string& volume);
    // The appliance answered that the LUN does not exist: the caller's reason
    // says so, and the subsystem is read again once the operation ends.
    void NoteGone();
    // After a creation's masking failed: removes the LUN and what it was made
    // with from the appliance (this object then no longer exists) or, when
    // that fails, keeps it and names it after the masking's reason.
    void RemoveUnmaskedCreation(ZarvoAsync* async);
    // After a failed deletion that took the LUN offline (`offlined`) or may
    // have: brings it online and lets the host see it again. False when it
    // stays offline, which the LUN then shows and the reason names, or may
    // (the appliance cannot tell), which the reason names.
    bool BringBackOnline(bool offlined);
    // The deletion of a hidden LUN: one this host left finishes (its volume
    // destroyed, still offline, or found gone); any other is refused with how
    // to remove it on the appliance, and nothing is sent. May destroy this object.
    HRESULT DeleteLeftover(ZarvoAsync* async);
};
