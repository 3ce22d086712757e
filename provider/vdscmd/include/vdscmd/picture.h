#pragma once
// The disk-management side's own picture of the providers' objects: the
// properties it last read of each subsystem, controller, port, drive, LUN
// (with its plexes), target, portal group and portal. A full reading fills
// it (load, refresh, reenumerate); notifications keep it current (a
// departure at once, an arrival or a modify by a re-read of that object on
// one lane per provider and subsystem, so a busy subsystem holds back no
// other's); a command re-reads what it changed, once. Listings copy it
// without calling a provider, so they never wait on a subsystem that a LUN's
// work holds.
//
// Every write carries the moment its reading began: a reading that began
// before the object's last write (a departure, or a later reading) is
// dropped, so a slow reading never brings back an old or departed object.
// A departed object's mark is kept only while a reading older than it runs.
#include <condition_variable>
#include <set>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <model/lun_identity.h>
#include <platform/vds.h>
#include <vdscmd/vds_host.h>

namespace vdscmd {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Objects are told apart by provider and id: two providers may serve one
// appliance, whose objects then have the same ids in both.
struct PictureKey {
    GUID provider{};
    GUID id{};
    bool operator<(const PictureKey& other) const { return std::memcmp(this, &other, sizeof other) < 0; }
    bool operator==(const PictureKey& other) const { return std::memcmp(this, &other, sizeof other) == 0; }
};

struct PictureSubsystem {
    GUID provider{};  // the provider's registration id
    GUID id{};
    std::string name, identification;
    LONG status = 0, health = 0;
    ULONG flags = 0;
    SHORT controllers = 0;

    bool operator==(const PictureSubsystem&) const = default;
};

struct PictureController {
    GUID provider{};
    GUID id{}, subsystem{};
    std::string name, identification;
    LONG status = 0;
    SHORT ports = 0;

    bool operator==(const PictureController&) const = default;
};

struct PicturePort {
    GUID provider{};
    GUID id{}, subsystem{}, controller{};
    std::string name, identification, controllerName;
    LONG status = 0;

    bool operator==(const PicturePort&) const = default;
};

struct PictureExtent {
    GUID lun{};
    ULONGLONG size = 0;
    bool used = false;

    bool operator==(const PictureExtent&) const = default;
};

struct PictureDrive {
    GUID provider{};
    GUID id{}, subsystem{};
    std::string name, identification;
    ULONGLONG size = 0;
    LONG status = 0, health = 0;
    SHORT bus = 0, slot = 0;
    std::vector<PictureExtent> extents;

    bool operator==(const PictureDrive&) const = default;
};

struct PicturePlex {
    GUID id{};
    ULONGLONG size = 0;
    LONG type = 0, status = 0;

    bool operator==(const PicturePlex&) const = default;
};

struct PictureLun {
    GUID provider{};
    GUID id{}, subsystem{};
    std::string name, identification, mask, serial;
    ULONGLONG size = 0;
    LONG type = 0, status = 0;
    // Unknown (0): the provider could not read the LUN (one hidden in a volume
    // another host took offline), so its size and mask are unknown too.
    LONG health = 0;
    std::vector<PicturePlex> plexes;
    // The LUN as its provider read it (empty: a provider that does not say):
    // a change of the LUN acts only on that LUN.
    LunSighting seen;

    bool operator==(const PictureLun&) const = default;
};

// A LUN's own properties as the picture holds them; the strings of `prop`
// are taken (freed and cleared).
PictureLun TakeLun(VDS_LUN_PROP& prop, const GUID& subsystem);

struct PictureTarget {
    GUID provider{};
    GUID id{}, subsystem{};
    std::string iscsiName, alias;
    bool chap = false;

    bool operator==(const PictureTarget&) const = default;
};

struct PicturePortalGroup {
    GUID provider{};
    GUID id{}, subsystem{}, target{};
    USHORT tag = 0;
    std::vector<std::string> portals;  // addresses

    bool operator==(const PicturePortalGroup&) const = default;
};

struct PicturePortal {
    GUID provider{};
    GUID id{}, subsystem{};
    std::string address;
    ULONG port = 0;
    LONG status = 0;

    bool operator==(const PicturePortal&) const = default;
};

// A copy of the picture at one moment; every object in it is whole.
struct PictureView {
    std::vector<PictureSubsystem> subsystems;
    std::vector<PictureController> controllers;
    std::vector<PicturePort> ports;
    std::vector<PictureDrive> drives;
    std::vector<PictureLun> luns;
    std::vector<PictureTarget> targets;
    std::vector<PicturePortalGroup> portalGroups;
    std::vector<PicturePortal> portals;

    const PictureSubsystem* Subsystem(const GUID& provider, const GUID& id) const;
};

// What a reading could not read: the kind and whose, and the provider's failure.
struct ReadFailure {
    std::string what;
    HRESULT hr = S_OK;
};

// What a command changed, for the picture to read again: one object, or a
// subsystem's LUNs (after a create) or its iSCSI objects.
enum class ReadScope { Object, Luns, Iscsi };

class ObjectPicture {
public:
    // `providers` gives the providers held now (for the re-reads of
    // notified changes).
    explicit ObjectPicture(std::function<ProviderList()> providers);
    ~ObjectPicture();
    ObjectPicture(const ObjectPicture&) = delete;
    ObjectPicture& operator=(const ObjectPicture&) = delete;

    // From a provider's advise sink, with the providers' locks held: calls no
    // provider. A departure leaves at once; an arrival or a change is re-read
    // on the lane of the object's provider and subsystem.
    void Notify(const GUID& provider, const VDS_NOTIFICATION* notifications, LONG count);

    // Reads every object of these providers (waiting for their subsystems)
    // and makes it their part of the picture. A kind that could not be read
    // keeps its objects; what could not be read is given back.
    std::vector<ReadFailure> Read(const std::vector<LoadedProvider*>& providers);
    // Drops the objects of every provider not among these.
    void Keep(const std::vector<GUID>& providerIds);
    // Re-reads what a command changed, in the one provider that holds it:
    // through `object` when the caller holds it (a subsystem's, for the
    // scopes Luns and Iscsi), else by asking the provider for `id`. One that
    // the provider has no more leaves the picture; one that could not be
    // read stays as it was.
    //
    // `since` is what ChangeBegins gave the command: when the object was
    // notified after it and a lane's re-read that began after that
    // notification has read it (or reads it now and ends within a moment),
    // that re-read serves and the object is not read twice.
    void ReadObject(LoadedProvider& provider, VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object = nullptr,
                    ReadScope scope = ReadScope::Object, uint64_t since = 0);
    // A command is about to change objects: the notifications from now on
    // are kept until ChangeEnded(the stamp given), for ReadObject's `since`.
    uint64_t ChangeBegins();
    void ChangeEnded(uint64_t since);

    // A copy of the picture as it is now.
    PictureView View() const;
    // The same, shared: the listings that come while nothing changes share one
    // copy, which stays as it was for its holders when the picture changes.
    std::shared_ptr<const PictureView> SharedView() const;
    // Waits until the re-reads queued before the call are done (tests).
    void Settle();
    // The entries held, departed ones' marks among them (tests).
    size_t Entries() const;

private:
    struct Contents;
    struct Lane;
    struct Scope;
    struct Pending {
        VDS_OBJECT_TYPE type;
        PictureKey key;
        uint64_t queuedAt;  // the clock's stamp
    };
    class Reading;

    void Merge(PictureView&& read, const Reading& reading, const Scope* scope);
    void Erase(VDS_OBJECT_TYPE type, const PictureKey& key, uint64_t at);
    void DropCovered(const std::vector<PictureKey>& read, uint64_t began);
    void DropMarks();
    PictureKey LaneOf(VDS_OBJECT_TYPE type, const PictureKey& key) const;
    void Queue(VDS_OBJECT_TYPE type, const PictureKey& key);
    void RunLane(PictureKey lane);
    uint64_t StampOf(VDS_OBJECT_TYPE type, const PictureKey& key) const;
    bool ServedByLane(VDS_OBJECT_TYPE type, const PictureKey& key, uint64_t since);

    std::function<ProviderList()> m_providers;
    mutable std::mutex m_mutex;  // a leaf: nothing is called on a provider while it is held
    std::unique_ptr<Contents> m_contents;
    mutable std::shared_ptr<const PictureView> m_view;  // the contents' copy last given, until they change
    uint64_t m_clock = 0;
    std::multiset<uint64_t> m_readings;  // when each reading under way began
    std::map<PictureKey, std::unique_ptr<Lane>> m_lanes;  // by provider and subsystem (nil: not known yet)
    std::set<PictureKey> m_queued;  // the objects some lane has pending
    std::multiset<uint64_t> m_changes;  // when each command changing objects began
    std::map<PictureKey, uint64_t> m_notified;  // the latest notification of each object, while a change runs
    std::condition_variable m_changed;
    bool m_stopping = false;
};

}  // namespace vdscmd
