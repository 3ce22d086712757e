#pragma once
// IVdsAsync over the model's completion object; hands the disk-management
// service the object that the operation created.
#include <model/async.h>
#include <platform/vds.h>
#include <vds/com_object.h>

class CZarvoProvider;

// What an operation waits for now, as a stage code (a StageCode, 0 when
// nothing in particular) and its values, for a caller that shows more than
// the percentage and says it in its own words.
struct IZarvoAsyncStage : IUnknown {
    // The values come one per line; the text is the caller's to free with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetStage(ULONG* pulStage, LPWSTR* ppwszValues) = 0;
};
DEFINE_GUID(IID_IZarvoAsyncStage, 0x5b0e61d2, 0x3c47, 0x4f18, 0x9a, 0x2e, 0x71, 0xd4, 0x0c, 0x8b, 0x56, 0x13);
PLATFORM_INTERFACE_ID(IZarvoAsyncStage, IID_IZarvoAsyncStage);

// What work on a LUN has done to it on the appliance so far (LunWorkState),
// for a listing while the work holds its subsystem.
struct IZarvoAsyncLun : IUnknown {
    // `pbDeleting`: its deletion has begun to take the LUN. `ppwszMask`: the
    // mask the appliance holds once it accepted the work's maps (the caller's
    // to free with CoTaskMemFree), null before.
    virtual HRESULT STDMETHODCALLTYPE GetLunState(BOOL* pbDeleting, LPWSTR* ppwszMask) = 0;
};
DEFINE_GUID(IID_IZarvoAsyncLun, 0x2d8a4f60, 0x91c3, 0x4e7b, 0xa5, 0x0d, 0x3f, 0x6e, 0x18, 0xc2, 0x94, 0x7a);
PLATFORM_INTERFACE_ID(IZarvoAsyncLun, IID_IZarvoAsyncLun);

// What the disk-management side asks of a provider beyond the published
// interfaces: how its list passes went, and the work running on an object
// that a direct call (a mask, a deletion) waits for.
// Follows a refresh as it goes, in the caller's process: each subsystem is
// announced before it is read and again with the reading's outcome, on the
// refreshing thread. Between the two, the reading's end is told on the thread
// that ran it, before the subsystem takes the work queued behind it: what
// happens from then on is that work's.
class ZarvoRefreshFollower {
public:
    virtual void Reading(const VDS_OBJECT_ID& subsystem, ULONG index, ULONG count) = 0;
    virtual void ReadingOver(const VDS_OBJECT_ID& subsystem) = 0;
    virtual void Read(const VDS_OBJECT_ID& subsystem, HRESULT hr) = 0;

protected:
    ~ZarvoRefreshFollower() = default;
};

struct IZarvoProviderWork : IUnknown {
    // The outcome of the latest list pass, after waiting for the first one
    // that loading started; a failure's description is the calling thread's
    // error information.
    virtual HRESULT STDMETHODCALLTYPE GetListPassResult() = 0;
    // The work running now on one of the provider's objects: S_OK with its
    // async (the caller's to release), S_FALSE and null when none runs.
    virtual HRESULT STDMETHODCALLTYPE GetRunningWork(VDS_OBJECT_ID objectId, IVdsAsync** ppAsync) = 0;
    // Waits up to `milliseconds` for the first list pass: S_OK once it has
    // ended, S_FALSE while appliances are still being read.
    virtual HRESULT STDMETHODCALLTYPE WaitFirstListPass(ULONG milliseconds) = 0;
    // The stored appliances being read now, "; "-separated (the caller's to
    // free with CoTaskMemFree): S_OK with them, S_FALSE and null when none is.
    virtual HRESULT STDMETHODCALLTYPE GetAppliancesBeingRead(LPWSTR* ppwszNames) = 0;
    // IVdsHwProvider::Refresh, told to `follower` (null: to none) as it goes.
    virtual HRESULT STDMETHODCALLTYPE RefreshFollowed(ZarvoRefreshFollower* follower) = 0;
    // The stored appliances of its type that no list pass has taken up yet
    // (stored since the last one), "; "-separated (the caller's to free with
    // CoTaskMemFree): S_OK with them, S_FALSE and null when there is none.
    virtual HRESULT STDMETHODCALLTYPE GetAppliancesNotRead(LPWSTR* ppwszNames) = 0;
};
DEFINE_GUID(IID_IZarvoProviderWork, 0x7c2f4e91, 0x0d3a, 0x4b6e, 0x8f, 0x15, 0x2a, 0x9c, 0x61, 0xe4, 0x37, 0xb8);
PLATFORM_INTERFACE_ID(IZarvoProviderWork, IID_IZarvoProviderWork);

class CVdsAsyncObject final : public ComObject<IVdsAsync, IZarvoAsyncStage, IZarvoAsyncLun> {
public:
    CVdsAsyncObject() = default;
    ~CVdsAsyncObject() override;

    // Takes a reference on the provider; `async` comes with the reference that
    // this object now owns.
    void Init(CZarvoProvider* provider, VDS_ASYNC_OUTPUT_TYPE outputType, VDS_OBJECT_TYPE objectType, Async* async);

    STDMETHODIMP Cancel() override;
    STDMETHODIMP Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) override;
    STDMETHODIMP QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) override;
    STDMETHODIMP GetStage(ULONG* pulStage, LPWSTR* ppwszValues) override;
    STDMETHODIMP GetLunState(BOOL* pbDeleting, LPWSTR* ppwszMask) override;

private:
    CZarvoProvider* m_pProvider = nullptr;
    VDS_OBJECT_TYPE m_objectType = VDS_OT_UNKNOWN;
    VDS_ASYNC_OUTPUT_TYPE m_outputType = VDS_ASYNCOUT_UNKNOWN;
    Async* m_pAsync = nullptr;
};
