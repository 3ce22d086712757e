/*
 * Stands in for a San in provider tests and keeps every answer in public fields the test can set
 * and read back. Most operations go through ResultOr: it takes the recursive lock by way of Enter,
 * records the operation's name under a separate mutex, and returns the failure set for that name
 * or else a default. Query operations copy the list stored under their own name, and queued
 * operations hand back an already completed async. A test can hold the lock to stall operations
 * and watch the waiting count, while Calls stays readable because the call log has its own mutex.
 */
#pragma once
// A San whose answers the tests set: every operation records its name, fails
// with the result set for it, and otherwise answers from the fake's fields.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <hostlib/utilities.h>
#include <model/async.h>
#include <model/extent_record.h>
#include <model/properties.h>
#include <model/san.h>
#include <platform/comalloc.h>

class FakeSan : public San {
public:
    GUID id{};
    // IsActive reports this flag as it stands, so a test can switch the San off between calls.
    std::atomic<bool> active{true};
    // AddRef and Release only count up and down: nothing is deleted when the count reaches zero,
    // and it can go below zero.
    std::atomic<int> usage{0};
    // Both the id and the stored type must match, so a known id asked about under another type is
    // rejected.
    std::map<GUID, VDS_OBJECT_TYPE> objects;       // what IsValidObject accepts
    // Query reads this with operator[], so a name with no entry is added with an empty list and
    // answers with no ids.
    std::map<std::string, std::vector<GUID>> ids;  // answers of the query operations, by name
    // A name with no entry gives S_OK, except QueryIfCreatedLun, which then gives S_FALSE.
    std::map<std::string, HRESULT> failures;       // operation name -> result
    // QueryExtents returns this whole list whatever type and id it is asked about.
    std::vector<ExtentRecord> extents;
    // 1ull << 40 is 1,099,511,627,776 bytes, so size checks pass unless a test lowers the limit.
    ULONGLONG maxCreateSize = 1ull << 40;
    ULONGLONG maxExtendSize = 1ull << 40;
    ULONGLONG driveSpace = 0;
    // 1ull << 30 is 1,073,741,824 bytes, the size GetLunProperties reports for every LUN.
    ULONGLONG lunSize = 1ull << 30;
    BOOL mpioInstalled = TRUE;
    ULONG lbPolicies = 1;
    VDS_LOADBALANCE_POLICY_ENUM lbPolicy = VDS_LBP_FAILOVER;
    GUID relatedId{};                             // the id GetDrive, GetLunFromPlex ... give
    HRESULT workResult = S_OK;                    // the result queued work completes with
    GUID workObjectId{};                          // the object id queued work reports
    // Each operation that takes a name or list overwrites this, such as CreateLun, SetName,
    // SetLunName, SetLunUnmask, SetTargetName and SetTargetSharedSecret, so only the latest one
    // survives.
    std::u16string lastText;                      // the last name or list passed in
    // CreateLun, SetSize and ExtendLun each overwrite this before their failure check, so it holds
    // the size even when the call fails.
    ULONGLONG lastSize = 0;
    std::vector<VDS_PATH_POLICY> pathPoliciesSet;

    std::function<void()> onDelete;  // runs when the provider deletes the San
    // onDelete runs during destruction, so a test learns of the deletion at the moment it happens,
    // without keeping a pointer to the fake.
    ~FakeSan() override {
        if (onDelete) onDelete();
    }

    // Returns a copy taken under m_mutex, so the test can go on reading it while other threads
    // record calls.
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Scans a fresh snapshot, so each call sees the calls recorded up to then.
    bool Called(const std::string& name) {
        for (const auto& call : Calls())
            if (call == name) return true;
        return false;
    }

    // Only records the call: it neither takes the San lock nor checks failures.
    void SetNotifier(Notifier*) override { Record("SetNotifier"); }
    GUID GetId() override { return id; }
    // The San's own lock, as a work holds it: a test that holds it keeps the
    // lookups that wait for the San waiting.
    std::recursive_mutex lock;
    std::atomic<int> waiting{0};  // operations waiting for the lock
    // waiting rises before the lock is requested and falls once it is held, so while a test holds
    // the lock, waiting counts the operations stuck here. The lock is recursive, so a thread that
    // already holds it gets through at once. The lock is released when the returned unique_lock is
    // destroyed.
    std::unique_lock<std::recursive_mutex> Enter() {
        ++waiting;
        std::unique_lock held(lock);
        --waiting;
        return held;
    }
    // Takes the lock directly rather than through Enter, so this lookup is not counted in waiting
    // and is not recorded.
    bool IsValidObject(VDS_OBJECT_TYPE type, const GUID& objectId) override {
        std::lock_guard held(lock);
        auto it = objects.find(objectId);
        return it != objects.end() && it->second == type;
    }
    // The ids the San named: its objects and those the test names besides.
    std::set<GUID> named;
    // Reads both sets without the lock and without recording a call.
    bool NamesObject(const GUID& objectId) override { return objects.contains(objectId) || named.contains(objectId); }
    HRESULT GetProperties(SubSystemProperties& properties) override {
        // The id is written before the failure check, so the caller gets it even when a failure is
        // set.
        properties.m_prop.id = id;
        return Result("GetProperties");
    }
    HRESULT SetStatus(VDS_SUB_SYSTEM_STATUS) override { return Result("SetStatus"); }
    HRESULT QueryControllers(std::vector<GUID>& out) override { return Query("QueryControllers", out); }
    HRESULT QueryTargets(std::vector<GUID>& out) override { return Query("QueryTargets", out); }
    HRESULT QueryPortals(std::vector<GUID>& out) override { return Query("QueryPortals", out); }
    HRESULT AddPortal(const GUID&, const GUID&, ZarvoAsync** async) override { return Queue("AddPortal", async); }
    HRESULT RemovePortal(const GUID&, const GUID&, ZarvoAsync** async) override {
        return Queue("RemovePortal", async);
    }
    HRESULT QueryLuns(std::vector<GUID>& out) override { return Query("QueryLuns", out); }
    HRESULT QueryDrives(std::vector<GUID>& out) override { return Query("QueryDrives", out); }
    HRESULT QueryExtents(LONG, const GUID&, std::vector<ExtentRecord>& out) override {
        out = extents;
        return Result("QueryExtents");
    }
    // Ignores the two coordinates and always gives relatedId.
    HRESULT GetDrive(SHORT, SHORT, GUID& driveId) override {
        driveId = relatedId;
        return Result("GetDrive");
    }
    HRESULT ReplaceDrive() override { return Result("ReplaceDrive"); }
    HRESULT Reenumerate() override { return Result("Reenumerate"); }
    // The size, list and drives are stored before Queue decides the result, so a test can inspect
    // them even when CreateLun is set to fail.
    HRESULT CreateLun(VDS_LUN_TYPE, ULONGLONG size, const std::vector<GUID>& drives, const std::u16string& list,
                      const VDS_HINTS*, ZarvoAsync** async) override {
        lastSize = size;
        lastText = list;
        createDrives = drives;
        return Queue("CreateLun", async);
    }
    std::vector<GUID> createDrives;
    HRESULT QueryIfCreatedLun(const std::u16string&, const VDS_LUN_INFORMATION&, GUID& lunId) override {
        lunId = relatedId;
        // S_FALSE is the default here, so a test must set an entry in failures to make this report
        // S_OK. lunId is filled either way.
        return ResultOr("QueryIfCreatedLun", S_FALSE);
    }
    HRESULT SetName(const std::u16string& name) override {
        lastText = name;
        return Result("SetName");
    }
    HRESULT GetLunProperties(const GUID& lunId, LunProperties& properties) override {
        properties.m_prop.id = lunId;
        properties.m_prop.ullSize = lunSize;
        return Result("GetLunProperties");
    }
    HRESULT SetLunName(const GUID&, const std::u16string& name) override {
        lastText = name;
        return Result("SetLunName");
    }
    HRESULT QueryMaxLunExtendSize(const GUID&, const GUID*, LONG, ULONGLONG& maxBytes) override {
        maxBytes = maxExtendSize;
        return Result("QueryMaxLunExtendSize");
    }
    HRESULT SetLunStatus(const GUID&, VDS_LUN_STATUS) override { return Result("SetLunStatus"); }
    HRESULT GetLunIdentification(const GUID&, VDS_LUN_INFORMATION&) override { return Result("GetLunIdentification"); }
    HRESULT GetLunLoadBalancePolicy(const GUID&, VDS_LOADBALANCE_POLICY_ENUM& policy) override {
        policy = lbPolicy;
        return Result("GetLunLoadBalancePolicy");
    }
    // The policy is stored before the failure check, and GetLunLoadBalancePolicy returns it, so a
    // set followed by a get round-trips even when the set is made to fail.
    HRESULT SetLunLoadBalancePolicy(const GUID&, VDS_LOADBALANCE_POLICY_ENUM policy) override {
        lbPolicy = policy;
        return Result("SetLunLoadBalancePolicy");
    }
    HRESULT GetPlexProperties(const GUID& plexId, VDS_LUN_PLEX_PROP& properties) override {
        properties.id = plexId;
        return Result("GetPlexProperties");
    }
    HRESULT GetDriveProperties(const GUID& driveId, DriveProperties& properties) override {
        properties.m_id = driveId;
        return Result("GetDriveProperties");
    }
    HRESULT SetDriveStatus(const GUID&, VDS_DRIVE_STATUS) override { return Result("SetDriveStatus"); }
    HRESULT DeleteLun(const GUID&, ZarvoAsync** async) override { return Queue("DeleteLun", async); }
    HRESULT SetLunUnmask(const GUID&, const std::u16string& list, ZarvoAsync** async) override {
        lastText = list;
        return Queue("SetLunUnmask", async);
    }
    HRESULT AddPlex(const GUID&, const GUID&, ZarvoAsync** async) override { return Queue("AddPlex", async); }
    HRESULT RemovePlex(const GUID&, const GUID&, ZarvoAsync** async) override { return Queue("RemovePlex", async); }
    HRESULT QueryPlexes(const GUID&, std::vector<GUID>& out) override { return Query("QueryPlexes", out); }
    HRESULT GetLunFromPlex(const GUID&, GUID& lunId) override {
        lunId = relatedId;
        return Result("GetLunFromPlex");
    }
    HRESULT AssociateControllerPorts(const GUID&, const std::vector<GUID>&, const std::vector<GUID>&) override {
        return Result("AssociateControllerPorts");
    }
    HRESULT QueryActiveControllerPorts(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryActiveControllerPorts", out);
    }
    HRESULT AssociateTargets(const GUID&, LONG, const GUID*) override { return Result("AssociateTargets"); }
    HRESULT QueryActiveLuns(const GUID&, std::vector<GUID>& out) override { return Query("QueryActiveLuns", out); }
    HRESULT SetControllerStatus(const std::vector<GUID>&, const std::vector<GUID>&) override {
        return Result("SetControllerStatus");
    }
    HRESULT SetControllerStatus(const GUID&, VDS_CONTROLLER_STATUS) override { return Result("SetControllerStatus"); }
    // Each call makes new allocations of both strings and stores them in properties.
    HRESULT GetControllerProperties(const GUID& controllerId, VDS_CONTROLLER_PROP& properties) override {
        properties.id = controllerId;
        properties.pwszFriendlyName = CoTaskMemStrDup(u"adapter 0a");
        properties.pwszIdentification = CoTaskMemStrDup(u"adapter 0a");
        return Result("GetControllerProperties");
    }
    HRESULT ResetController(const GUID&) override { return Result("ResetController"); }
    HRESULT GetPortProperties(const GUID& portId, VDS_PORT_PROP& properties) override {
        properties.id = portId;
        properties.pwszFriendlyName = CoTaskMemStrDup(u"adapter 0a");
        properties.pwszIdentification = CoTaskMemStrDup(u"adapter 0a");
        return Result("GetPortProperties");
    }
    HRESULT SetPortStatus(const GUID&, VDS_PORT_STATUS) override { return Result("SetPortStatus"); }
    HRESULT QueryAssociatedPorts(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryAssociatedPorts", out);
    }
    HRESULT QueryAssociatedController(const GUID&, GUID& controllerId) override {
        controllerId = relatedId;
        return Result("QueryAssociatedController");
    }
    HRESULT GetDiskSignature(const GUID&, GUID&) override { return Result("GetDiskSignature"); }
    HRESULT SetSize(const GUID&, ULONGLONG size, ZarvoAsync** async) override {
        lastSize = size;
        return Queue("SetSize", async);
    }
    HRESULT GetDriveSpace(const GUID&, ULONGLONG& freeBytes) override {
        freeBytes = driveSpace;
        return Result("GetDriveSpace");
    }
    HRESULT GetPathInfo(const GUID& portId, ULONG pathNumber, VDS_PATH_INFO& info) override {
        info.controllerPortId = portId;
        info.pathId.ullPathId = pathNumber;
        return Result("GetPathInfo");
    }
    HRESULT GetPathPolicy(const GUID&, ULONG pathNumber, VDS_PATH_POLICY& policy) override {
        policy.pathId.ullPathId = pathNumber;
        return Result("GetPathPolicy");
    }
    // Appends before the failure check, so failed sets are kept in the list too.
    HRESULT SetPathPolicy(const GUID&, VDS_PATH_POLICY policy) override {
        pathPoliciesSet.push_back(policy);
        return Result("SetPathPolicy");
    }
    // Not recorded and not locked; it returns lbPolicies as set.
    ULONG GetSupportedLbPolicies() override { return lbPolicies; }
    HRESULT SetAllPathStatusesFromHbaPort(VDS_HBAPORT_PROP, VDS_PATH_STATUS) override {
        return Result("SetAllPathStatusesFromHbaPort");
    }
    HRESULT GetPortalProperties(const GUID& portalId, VDS_ISCSI_PORTAL_PROP& properties) override {
        properties.id = portalId;
        return Result("GetPortalProperties");
    }
    HRESULT QueryAssociatedPortalGroups(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryAssociatedPortalGroups", out);
    }
    HRESULT GetPortalIpsecSecurity(const GUID&, ULONGLONG, ULONGLONG) override {
        return Result("GetPortalIpsecSecurity");
    }
    HRESULT GetPortalGroupProperties(const GUID& groupId, VDS_ISCSI_PORTALGROUP_PROP& properties) override {
        properties.id = groupId;
        return Result("GetPortalGroupProperties");
    }
    HRESULT QueryAssociatedPortals(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryAssociatedPortals", out);
    }
    HRESULT GetTargetFromPortalGroup(const GUID&, GUID& targetId) override {
        targetId = relatedId;
        return Result("GetTargetFromPortalGroup");
    }
    HRESULT GetTargetProperties(const GUID& targetId, VDS_ISCSI_TARGET_PROP& properties) override {
        properties.id = targetId;
        return Result("GetTargetProperties");
    }
    HRESULT GetTargetPropertiesRecord(const GUID&, IscsiTargetProperties&) override {
        return Result("GetTargetPropertiesRecord");
    }
    HRESULT QueryPortalGroups(const GUID&, std::vector<GUID>& out) override { return Query("QueryPortalGroups", out); }
    HRESULT QueryAssociatedLuns(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryAssociatedLuns", out);
    }
    HRESULT CreatePortalGroup(const GUID&, ZarvoAsync** async) override { return Queue("CreatePortalGroup", async); }
    HRESULT SetTargetName(const GUID&, const std::u16string& alias) override {
        lastText = alias;
        return Result("SetTargetName");
    }
    HRESULT SetTargetSharedSecret(const GUID&, const VDS_ISCSI_SHARED_SECRET* secret,
                                  const std::u16string& initiatorName) override {
        // Keeps the pointer exactly as passed, not a copy of the secret it points to.
        lastSecret = secret;
        lastText = initiatorName;
        return Result("SetTargetSharedSecret");
    }
    const VDS_ISCSI_SHARED_SECRET* lastSecret = nullptr;
    HRESULT SetInitiatorSharedSecret(const GUID&, const VDS_ISCSI_SHARED_SECRET*, const std::u16string&) override {
        return Result("SetInitiatorSharedSecret");
    }
    // The count and names come from initiators before the failure check. With an empty list only
    // *count is written (as 0) and *names is left unchanged. For two entries, an array of two
    // pointers is allocated, each pointing to a new copy of a name.
    HRESULT GetConnectedInitiators(const GUID&, WCHAR*** names, LONG* count) override {
        const auto& list = initiators;
        *count = static_cast<LONG>(list.size());
        if (!list.empty()) {
            *names = static_cast<WCHAR**>(CoTaskMemAlloc(list.size() * sizeof(WCHAR*)));
            for (size_t i = 0; i < list.size(); ++i) (*names)[i] = CoTaskMemStrDup(list[i].c_str());
        }
        return Result("GetConnectedInitiators");
    }
    std::vector<std::u16string> initiators;
    HRESULT ExtendAggregate(const GUID&, ULONGLONG, const GUID*, LONG) override { return Result("ExtendAggregate"); }
    HRESULT QueryAssociatedTargets(const GUID&, std::vector<GUID>& out) override {
        return Query("QueryAssociatedTargets", out);
    }
    HRESULT SendSyncNotification(LONG, const GUID&) override { return Result("SendSyncNotification"); }
    HRESULT QueryMaxLunCreateSize(VDS_LUN_TYPE, const GUID*, LONG, const VDS_HINTS*, ULONGLONG& maxBytes) override {
        maxBytes = maxCreateSize;
        return Result("QueryMaxLunCreateSize");
    }
    HRESULT IsMPIOInstalled(BOOL& installed) override {
        installed = mpioInstalled;
        return Result("IsMPIOInstalled");
    }
    // The San lock taken inside Result is released once Result returns, so over runs without it.
    // It runs even when a failure is set.
    HRESULT RefreshSubSystem(const std::function<void()>& over = {}) override {
        const HRESULT hr = Result("RefreshSubSystem");
        if (over) over();
        return hr;
    }
    void AddRef() override { ++usage; }
    void Release() override { --usage; }
    bool IsActive() override { return active; }
    // Stores bytes before queueing, so lastSize shows the requested size even when the extension
    // is set to fail.
    HRESULT ExtendLun(const GUID&, ULONGLONG bytes, ZarvoAsync** async) override {
        lastSize = bytes;
        return Queue("ExtendLun", async);
    }

private:
    // m_mutex is separate from the San lock, so a call can be recorded and read while a test holds
    // the San lock.
    void Record(const char* name) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
    }
    HRESULT ResultOr(const char* name, HRESULT fallback) {
        // The name is recorded only after the lock is acquired, so an operation stalled by a test
        // does not show in Calls until the test releases the lock.
        const auto held = Enter();
        Record(name);
        auto it = failures.find(name);
        return it == failures.end() ? fallback : it->second;
    }
    HRESULT Result(const char* name) { return ResultOr(name, S_OK); }
    // out is filled before the result is known, so a query set to fail still hands back the stored
    // ids.
    HRESULT Query(const char* name, std::vector<GUID>& out) {
        out = ids[name];
        return Result(name);
    }
    // Queued work that is already done when the call returns: the async holds
    // the work's result and object id.
    HRESULT Queue(const char* name, ZarvoAsync** async) {
        // On failure nothing is allocated and *async is left untouched. On success the caller
        // receives the new ZarvoAsync through *async.
        const HRESULT hr = Result(name);
        if (FAILED(hr)) return hr;
        auto* completion = new ZarvoAsync();
        // The result and object id are set before WakeUp, so whoever is woken reads the values the
        // test set.
        completion->SetResult(workResult);
        completion->SetId(workObjectId);
        completion->WakeUp();
        *async = completion;
        return hr;
    }

    // Guards only m_calls; the answer fields are read and written without it.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};
