/*
 * Wraps a model Async operation as the COM IVdsAsync object a caller polls or blocks on, and keeps
 * the provider that can turn a finished operation's GUID into a COM object. Init stores the
 * provider with an AddRef, the output and object types, and the async reference, which it takes
 * over without an AddRef; the destructor releases both. The other methods dereference m_pAsync, so
 * Init must have supplied one before they run. Cancel, QueryStatus, GetStage and GetLunState
 * forward to the async, while Wait blocks and then fills a VDS_ASYNC_OUTPUT whose object field
 * depends on the output type.
 */
#include <vds/vds_async.h>

#include <algorithm>
#include <cstring>

#include <platform/comalloc.h>
#include <platform/text.h>

#include <hostlib/trace.h>
#include <vds/com_method.h>
#include <vds/zarvo_provider.h>

// Releases the provider reference Init added and the async reference it took over; a null member
// is skipped.
CVdsAsyncObject::~CVdsAsyncObject() {
    if (m_pAsync) m_pAsync->Release();
    if (m_pProvider) m_pProvider->Release();
}

void CVdsAsyncObject::Init(CZarvoProvider* provider, VDS_ASYNC_OUTPUT_TYPE outputType, VDS_OBJECT_TYPE objectType,
                           Async* async) {
    m_pProvider = provider;
    if (m_pProvider) m_pProvider->AddRef();
    m_outputType = outputType;
    m_objectType = objectType;
    // No AddRef is taken here, so the destructor's Release uses up the reference the caller handed
    // over.
    m_pAsync = async;
}

STDMETHODIMP CVdsAsyncObject::Cancel() {
    return RunComMethod("CVdsAsyncObject::Cancel", [&]() -> HRESULT { return m_pAsync->Cancel(); });
}

STDMETHODIMP CVdsAsyncObject::Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) {
    return RunComMethod("CVdsAsyncObject::Wait", [&]() -> HRESULT {
        if (!pHrResult || !pAsyncOut) return E_POINTER;
        // The output is zeroed and tagged with its type before the wait, so every early return
        // below leaves a clean record with only the type set.
        std::memset(pAsyncOut, 0, sizeof(*pAsyncOut));
        pAsyncOut->type = m_outputType;

        GUID id{};
        // The returned HRESULT reports only a failure to wait; the work's own outcome arrives in
        // *pHrResult, and a failed outcome still makes this method return S_OK.
        const HRESULT waited = m_pAsync->Wait(pHrResult, &id);
        if (FAILED(waited)) return waited;
        if (FAILED(*pHrResult)) return S_OK;

        IUnknown* object = nullptr;
        // EXTENDLUN work and unknown object types yield no object, so GetObject is skipped and
        // object stays null.
        if (m_objectType == VDS_OT_UNKNOWN || m_outputType == VDS_ASYNCOUT_EXTENDLUN) {
            trace_printf("Async Object NOT created. Object type %d , operation type %d ", static_cast<int>(m_objectType),
                         static_cast<int>(m_outputType));
        } else {
            trace_printf("Object Created Async Object type %d, Oeration  type %d  ", static_cast<int>(m_objectType),
                         static_cast<int>(m_outputType));
            // A success code of the work (a portal group that existed
            // already) stands once its object is found.
            const HRESULT found = m_pProvider->GetObject(id, m_objectType, &object);
            // A failed lookup replaces the work's result, so the caller sees the operation as
            // failed even though the work itself succeeded.
            if (FAILED(found)) *pHrResult = found;
        }
        if (FAILED(*pHrResult)) return S_OK;

        // CREATELUN and CREATEPORTALGROUP hand the found reference to the caller through the
        // union. For any other type the reference is released here, so ADDPORTAL work, for
        // example, finds its portal and then drops it.
        switch (m_outputType) {
            case VDS_ASYNCOUT_CREATELUN: pAsyncOut->cl.pLunUnk = object; break;
            case VDS_ASYNCOUT_CREATEPORTALGROUP: pAsyncOut->cpg.pPortalGroupUnk = object; break;
            case VDS_ASYNCOUT_EXTENDLUN: break;
            default:
                trace_printf("Warning:Async operation type %d, No Object is passed back to the caller",
                             static_cast<int>(m_outputType));
                if (object) object->Release();
                break;
        }
        return S_OK;
    });
}

STDMETHODIMP CVdsAsyncObject::QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) {
    return RunComMethod("CVdsAsyncObject::QueryStatus", [&]() -> HRESULT {
        if (!pHrResult || !pulPercentCompleted) return E_POINTER;
        return m_pAsync->QueryStatus(pHrResult, pulPercentCompleted);
    });
}

STDMETHODIMP CVdsAsyncObject::GetStage(ULONG* pulStage, LPWSTR* ppwszValues) {
    return RunComMethod("CVdsAsyncObject::GetStage", [&]() -> HRESULT {
        if (!pulStage || !ppwszValues) return E_POINTER;
        const WorkStage now = m_pAsync->Stage();
        std::string joined;
        // Stage values are joined with newlines, e.g. {"a","b"} becomes "a\nb", and no values
        // gives an empty string.
        for (size_t i = 0; i < now.values.size(); ++i) joined += (i ? "\n" : "") + now.values[i];
        const std::u16string stage = platform::utf8_to_wide_lossy(joined);
        // The UTF-16 copy comes from CoTaskMemAlloc with room for the terminator, and the caller
        // owns it; if allocation fails, neither output is written.
        auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((stage.size() + 1) * sizeof(WCHAR)));
        if (!copy) return E_OUTOFMEMORY;
        std::copy(stage.begin(), stage.end(), copy);
        copy[stage.size()] = u'\0';
        *pulStage = static_cast<ULONG>(now.code);
        *ppwszValues = copy;
        return S_OK;
    });
}

STDMETHODIMP CVdsAsyncObject::GetLunState(BOOL* pbDeleting, LPWSTR* ppwszMask) {
    return RunComMethod("CVdsAsyncObject::GetLunState", [&]() -> HRESULT {
        if (!pbDeleting || !ppwszMask) return E_POINTER;
        *ppwszMask = nullptr;
        // *ppwszMask was cleared first, so a LUN with no mask returns S_OK with a null string
        // while the deleting flag is still reported.
        const LunWorkState now = m_pAsync->LunState();
        *pbDeleting = now.deleting ? TRUE : FALSE;
        if (!now.mask) return S_OK;
        auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((now.mask->size() + 1) * sizeof(WCHAR)));
        if (!copy) return E_OUTOFMEMORY;
        std::copy(now.mask->begin(), now.mask->end(), copy);
        copy[now.mask->size()] = u'\0';
        *ppwszMask = copy;
        return S_OK;
    });
}
