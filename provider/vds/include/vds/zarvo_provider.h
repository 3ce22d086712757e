#pragma once
// The hardware providers that the disk-management service loads: one for
// Fibre Channel, one for iSCSI. A provider owns one San per stored appliance
// of its protocol, keeps that list in step with the stored list, and turns
// object ids into COM objects.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <hostlib/general_thread.h>
#include <model/filer_record.h>
#include <model/san.h>
#include <platform/com_scoped.h>
#include <platform/critical_section.h>
#include <platform/errorinfo.h>
#include <platform/vds.h>
#include <vds/com_object.h>
#include <vds/san_reference.h>
#include <vds/vds_async.h>

class CZarvoNotifier;
class SubsystemFactory;
class WrapperBase;
struct ExtentRecord;

class CZarvoProvider : public ComObject<IVdsProvider, IVdsHwProvider, IVdsProviderPrivate, IVdsHwProviderPrivate,
                                        IVdsHwProviderPrivateMpio, IVdsHwProviderType, IVdsProviderSupport,
                                        IZarvoProviderWork> {
public:
    // IVdsProvider
    STDMETHODIMP GetProperties(VDS_PROVIDER_PROP* pProviderProp) override;
    // IVdsHwProvider
    STDMETHODIMP QuerySubSystems(IEnumVdsObject** ppEnum) override;
    STDMETHODIMP Reenumerate() override;
    STDMETHODIMP Refresh() override;
    // IVdsProviderPrivate
    STDMETHODIMP GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) override;
    STDMETHODIMP OnLoad(LPWSTR pwszMachineName, IUnknown* pCallbackObject) override;
    STDMETHODIMP OnUnload(BOOL bForceUnload) override;
    // IVdsHwProviderPrivate
    STDMETHODIMP QueryIfCreatedLun(LPWSTR pwszDevicePath, VDS_LUN_INFORMATION* pVdsLunInformation,
                                   VDS_OBJECT_ID* pLunId) override;
    // IVdsHwProviderPrivateMpio
    STDMETHODIMP SetAllPathStatusesFromHbaPort(VDS_HBAPORT_PROP hbaPortProp, VDS_PATH_STATUS status) override;
    // IVdsHwProviderType
    STDMETHODIMP GetProviderType(VDS_HWPROVIDER_TYPE* pType) override;
    // IVdsProviderSupport
    STDMETHODIMP GetVersionSupport(ULONG* ulVersionSupport) override;
    // IZarvoProviderWork
    STDMETHODIMP GetListPassResult() override { return ListPassResult(); }
    STDMETHODIMP GetRunningWork(VDS_OBJECT_ID objectId, IVdsAsync** ppAsync) override;
    STDMETHODIMP WaitFirstListPass(ULONG milliseconds) override;
    STDMETHODIMP GetAppliancesBeingRead(LPWSTR* ppwszNames) override;
    STDMETHODIMP RefreshFollowed(ZarvoRefreshFollower* follower) override;
    STDMETHODIMP GetAppliancesNotRead(LPWSTR* ppwszNames) override;

    ~CZarvoProvider() override;
    virtual const GUID& ProviderId() const = 0;
    virtual const GUID& VersionId() const = 0;
    virtual VDS_HWPROVIDER_TYPE HwType() const = 0;
    virtual const WCHAR* WszProviderName() const = 0;

    // For the enumerators, async objects and VDS objects.
    HRESULT MakeEnum(VDS_OBJECT_TYPE type, const std::vector<GUID>& ids, IEnumVdsObject** ppEnum);
    // Removes the live-object entry of `id` when it is `object`'s; the final
    // release of a VDS object calls it with the provider lock held.
    HRESULT DeleteObject(const GUID& id, IUnknown* object);
    HRESULT ConvertExtentVector(const std::vector<ExtentRecord>& extents, VDS_DRIVE_EXTENT** ppExtents, LONG* count);
    // A San that holds an object of this type and id, with a reference: an
    // active one before an inactive one. Called without the provider lock;
    // only the Sans that named the id are asked (and waited for when busy).
    SanReference FindSanObject(VDS_OBJECT_TYPE type, const GUID& id);
    // Puts `san` at `at` of the provider's Sans (at the end when past it).
    HRESULT AddSan(San* san, size_t at);
    // One list pass: the subsystems follow the stored appliance list. A
    // failure names the first appliance that got no subsystem in the calling
    // thread's error information; every other appliance still gets its own.
    HRESULT RefreshSubsystemsList();
    // The outcome of the latest list pass, after waiting for the first one
    // that OnLoad started (the loading side learns it without a pass of its
    // own, so one command never tries an appliance twice). A failure leaves
    // its description as the calling thread's error information.
    HRESULT ListPassResult();
    CRITICAL_SECTION* ProviderLock() { return &m_cs; }

protected:
    CZarvoProvider();
    // Stops the provider thread, makes every San inactive and deletes them.
    // The concrete classes run it first in their destructors, so nothing of
    // the provider runs while it is being destroyed.
    void Shutdown();

private:
    struct LiveObject {
        VDS_OBJECT_TYPE type;
        IUnknown* object;
        San* san;
    };

    // Under the provider lock: the stored records of the provider's protocol
    // that no active San runs go to `newRecords`; the active Sans whose record
    // is gone come back, held.
    std::vector<SanReference> MatchStoredList(std::vector<CFilerRecord>& newRecords);
    // Makes a subsystem of each record; those that got none go to `unread`.
    HRESULT CreateSubSystemsFromLogonVector(const std::vector<CFilerRecord>& records,
                                            std::vector<CFilerRecord>& unread);
    // Tries again the stored appliances that the last pass could not read
    // and that still have no subsystem; its outcome is the latest pass's.
    // While a pass runs, or the first one has yet to begin, waits for it and
    // answers its outcome.
    HRESULT ReadUnreadAppliances();
    // Loaded, and no list pass has ended yet.
    bool FirstPassPending();
    // Where a pass's new Sans go: after those it found, in its records' order;
    // and which record each subsystem it made is read through. Under the
    // provider lock.
    struct PassOrder {
        size_t base = 0;
        std::vector<size_t> added;  // the indexes of the records that got one
        std::map<GUID, std::pair<size_t, San*>> owners;  // subsystem -> its record's index and San
    };
    // What reading one stored appliance came to: its subsystem, and the
    // address it is listed through when that is another.
    struct ApplianceReading {
        HRESULT hr = E_FAIL;
        GUID id{};
        std::u16string listedAs;
        // Of one cut by its bound: its own words (the subsystem did not answer in time).
        platform::com_unique_ptr<IErrorInfo> late;
    };
    HRESULT ReadAppliance(const CFilerRecord& record, Notifier* notifier, PassOrder& order, size_t index,
                          ApplianceReading& reading);
    // The failure of a reading that ended by an exception, with its event.
    static HRESULT ReadingThrew(const CFilerRecord& record);
    void PassEnded(HRESULT result, IErrorInfo* failure);
    HRESULT CreateSubSystems();
    static unsigned ProviderThreadEntry(void* provider);
    unsigned ProviderThreadWork();
    void SetAllSANInactive();
    HRESULT DeleteAllSans();
    void JoinProviderThread();
    HRESULT CreateObject(VDS_OBJECT_TYPE type, San* san, const GUID& id, IUnknown** ppObject);
    // Every San of the provider with a reference, taken under the provider
    // lock, so that the calls into them run without it: a San's lock may be
    // held for a whole work, and nothing else of the provider waits for that.
    std::vector<SanReference> ReferenceEverySan();
    // Under the provider lock: the San is still one of the provider's.
    bool OwnsSan(const San* san) const;

    CRITICAL_SECTION m_cs;
    SubsystemFactory& m_factory;  // the one that made this provider's Sans
    CGeneralThread m_providerThread;
    CZarvoNotifier* m_pNotifier = nullptr;
    std::map<GUID, LiveObject> m_liveObjects;
    std::map<GUID, San*> m_subsystemMap;
    std::vector<San*> m_sans;
    bool m_bFirstEnumerationDone = false;
    bool m_bSubsystemsQueried = false;  // VDS asked for them: any made later is announced
    bool m_bShutDown = false;
    // One list pass at a time, and none while the Sans are made inactive at
    // unload: a pass makes Sans inactive without the provider lock. Taken
    // before the provider lock.
    std::mutex m_passRun;
    std::vector<CFilerRecord> m_unread;  // what the latest pass could not read; under m_passRun
    // The latest list pass; its own lock comes after the provider lock.
    std::mutex m_passLock;
    std::condition_variable m_passEnded;
    bool m_bPassEnded = false;
    HRESULT m_lastPass = S_OK;
    platform::com_unique_ptr<IErrorInfo> m_lastPassFailure;
    std::multiset<std::u16string> m_beingRead;  // under m_passLock
    std::vector<CFilerRecord> m_takenUp;        // under m_passLock: each logon a pass has read, read or not
    bool m_bPassBegun = false;                  // under m_passLock: a pass has taken up the stored list
};

class CZarvoProviderFC final : public CZarvoProvider {
public:
    CZarvoProviderFC() = default;
    ~CZarvoProviderFC() override;
    const GUID& ProviderId() const override;
    const GUID& VersionId() const override;
    VDS_HWPROVIDER_TYPE HwType() const override { return VDS_HWT_FIBRE_CHANNEL; }
    const WCHAR* WszProviderName() const override;
};

class CZarvoProviderIscsi final : public CZarvoProvider {
public:
    CZarvoProviderIscsi() = default;
    ~CZarvoProviderIscsi() override;
    const GUID& ProviderId() const override;
    const GUID& VersionId() const override;
    VDS_HWPROVIDER_TYPE HwType() const override { return VDS_HWT_ISCSI; }
    const WCHAR* WszProviderName() const override;

protected:
    bool RefusesInterface(REFIID riid) override { return IsEqualIID(riid, IID_IVdsHwProviderPrivateMpio); }
};

// The class object of a provider class (CLSID_ZarvoVdsProviderFC or
// CLSID_ZarvoVdsProviderIscsi) queried for `riid`; CLASS_E_CLASSNOTAVAILABLE
// for another class.
HRESULT GetProviderClassObject(REFCLSID clsid, REFIID riid, void** ppv);
