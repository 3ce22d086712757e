/*
 * Serves the administration object for the stored list of appliances: LoadFilerList hands out
 * task-memory copies of the records, CommitFilerList applies additions, changes and deletion marks
 * through the list's Change, and CheckFilerEntry tries one entry against its appliance. Every
 * object shares the one process-wide list and takes that list's lock to read or change its map. A
 * failure is kept as a last error, an HRESULT plus a message formatted with inserts, which
 * GetLastError copies out. A static factory makes the objects, and each object holds a module lock
 * while it lives.
 */
#include <service/provider_admin.h>

#include <vds/module_lock.h>

#include <hostlib/autolock.h>
#include <hostlib/trace.h>
#include <model/filer_control.h>
#include <platform/bstr.h>
#include <platform/comalloc.h>
#include <platform/errorinfo.h>
#include <platform/memory.h>
#include <platform/message.h>
#include <platform/probe.h>
#include <res/message_ids.h>

#include <cstdarg>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kInvalidSubsystemRecord = static_cast<HRESULT>(0xC0042501u);
constexpr DWORD kMessageChars = 65535;

// Traces the method's result and passes it through unchanged, so a return stays one expression.
HRESULT returning(const char* method, HRESULT hr) {
    trace_printf("CProviderAdmin::%s(): returning %08lX", method, trace_code(hr));
    return hr;
}

// Every argument check fails as E_INVALIDARG; the reason goes only to the trace.
HRESULT invalid(const char* method, const char* reason) {
    trace_printf("CProviderAdmin::%s(): %s", method, reason);
    return E_INVALIDARG;
}

template <typename T>
bool writable(T* p) {
    return !IsBadWritePtr(p, sizeof(T));
}

// A failed allocation as an HRESULT: the last error's form, never success.
HRESULT allocation_failure() {
    const DWORD error = ::GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
}

// Copies a terminated string into task memory that the caller frees with CoTaskMemFree; null in,
// or a failed allocation, gives null. Example: u"ab" takes n = 3 characters, the terminator
// included.
LPWSTR task_copy(const WCHAR* text) {
    if (!text) return nullptr;
    const size_t n = std::char_traits<char16_t>::length(text) + 1;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    if (copy) std::char_traits<char16_t>::copy(copy, text, n);
    return copy;
}

// The number of inserts a message uses: the highest %N of its text.
int inserts_used(HRESULT hr) {
    WCHAR* text = nullptr;
    constexpr DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    // The raw text, with its inserts left as %N; a code with no message counts as using none.
    if (!FormatMessageW(flags, nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<WCHAR*>(&text), 0, nullptr))
        return 0;
    int highest = 0;
    for (const WCHAR* p = text; *p; ++p) {
        if (*p != u'%') continue;
        // %% is a literal percent sign, not an insert.
        if (p[1] == u'%') {
            ++p;
            continue;
        }
        int n = 0;
        while (p[1] >= u'0' && p[1] <= u'9' && n < 100) n = n * 10 + (*++p - u'0');
        highest = std::max(highest, std::min(n, 99));
    }
    LocalFree(text);
    return highest;
}


}  // namespace


// Null when memory runs out; the factory turns that into E_OUTOFMEMORY.
CProviderAdmin* CProviderAdmin::Create() { return new (std::nothrow) CProviderAdmin; }

CProviderAdmin::CProviderAdmin() : m_pList(&process_filer_record_list()) {
    TraceScope scope("CProviderAdmin::CProviderAdmin");
    // A live object counts as a module lock, so the idle stop waits for it; the destructor gives
    // the lock back.
    ModuleLock();
}

CProviderAdmin::~CProviderAdmin() {
    TraceScope scope("CProviderAdmin::~CProviderAdmin");
    CoTaskMemFree(m_wszLastError);
    ModuleUnlock();
}

HRESULT CProviderAdmin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The pointer is cleared first, so a refusal leaves it null.
    if (riid != IID_IUnknown && riid != IID_IZarvoVdsProviderAdmin) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IZarvoVdsProviderAdmin*>(this);
    return S_OK;
}

ULONG CProviderAdmin::AddRef() { return ++m_refs; }

ULONG CProviderAdmin::Release() {
    const ULONG left = --m_refs;
    // left is a local, so returning it after delete reads nothing of the freed object.
    if (left == 0) delete this;
    return left;
}

HRESULT CProviderAdmin::GetLastError(DWORD dwFlags, HRESULT* phr, LPWSTR* ppwszMessage) {
    TraceScope scope("CProviderAdmin::GetLastError");
    // Nonzero flags or an output that cannot be written refuse the call with the outputs
    // untouched; on success the message is a fresh copy, null when none is stored, and the stored
    // error stays.
    if (dwFlags != 0 || !writable(phr) || !writable(ppwszMessage)) return returning("GetLastError", E_INVALIDARG);
    *ppwszMessage = task_copy(m_wszLastError);
    *phr = m_hrLastError;
    return returning("GetLastError", S_OK);
}

HRESULT CProviderAdmin::SetLastError(HRESULT hr, ...) {
    // The old message goes first, so every return below leaves the new message or none; hr 0
    // clears the error entirely.
    CoTaskMemFree(m_wszLastError);
    m_wszLastError = nullptr;
    m_hrLastError = hr;
    if (hr == 0) return S_OK;

    platform::MessageArgs inserts;
    va_list args;
    va_start(args, hr);
    // Reads exactly as many const WCHAR* arguments as the message's highest insert, so a caller
    // passes at least that many; a null insert becomes an empty string.
    for (int i = inserts_used(hr); i > 0; --i) {
        const WCHAR* insert = va_arg(args, const WCHAR*);
        inserts.items.emplace_back(std::u16string(insert ? insert : u""));
    }
    va_end(args);

    // A failed allocation or format keeps m_hrLastError as hr but leaves no message.
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(kMessageChars * sizeof(WCHAR)));
    if (!text) return allocation_failure();
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    if (!FormatMessageW(flags, nullptr, static_cast<DWORD>(hr), 0, text, kMessageChars, &inserts)) {
        const DWORD error = ::GetLastError();
        CoTaskMemFree(text);
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    m_wszLastError = text;
    return S_OK;
}

HRESULT CProviderAdmin::LoadFilerList(DWORD dwFlags, ULONG* pcpFiler, FILER_RECORD*** prgpFiler) {
    TraceScope scope("CProviderAdmin::LoadFilerList");
    if (dwFlags != 0) return invalid("LoadFilerList", "bad flags");
    if (!writable(pcpFiler)) return invalid("LoadFilerList", "bad pcpFiler");
    if (!writable(prgpFiler)) return invalid("LoadFilerList", "bad prgpFiler");
    *pcpFiler = 0;
    *prgpFiler = nullptr;
    // Load runs before every read, so the copy reflects the list as it is now; any success is
    // reported as S_OK.
    HRESULT hr = m_pList->Load();
    if (SUCCEEDED(hr)) hr = CopyOutList(pcpFiler, prgpFiler);
    // The applet shows the stored error of a failed load.
    if (FAILED(hr)) SetLoadError(hr);
    return returning("LoadFilerList", SUCCEEDED(hr) ? S_OK : hr);
}

// A stored list that cannot be read is named with why, so that the applet
// says what to repair rather than blaming the installation.
void CProviderAdmin::SetLoadError(HRESULT hr) {
    // The list remembers the failure of a file it could not read; only when hr is that failure is
    // its message used, with the file as insert 1 and the reason as insert 2.
    const filer_record_list::Failure& failure = m_pList->UnreadableFile();
    if (hr != failure.hr) {
        SetLastError(hr);
        return;
    }
    SetLastError(static_cast<HRESULT>(failure.message), failure.file.c_str(), failure.reason.c_str());
}

HRESULT CProviderAdmin::CopyOutList(ULONG* pcpFiler, FILER_RECORD*** prgpFiler) {
    // Under the list's lock, so the count and the records copied agree.
    CCriticalSectionHolder hold(&m_pList->m_lock);
    const auto count = static_cast<ULONG>(m_pList->m_map.size());
    // An empty list is success with the zero and null already set.
    if (count == 0) return S_OK;
    auto** array = static_cast<FILER_RECORD**>(CoTaskMemAlloc(count * sizeof(FILER_RECORD*)));
    if (!array) return allocation_failure();
    ULONG made = 0;
    for (const auto& [key, record] : m_pList->m_map) {
        // A failed copy frees the copies made so far and the array, so the caller gets the whole
        // list or nothing.
        if (!(array[made] = record->CopyOut())) {
            const HRESULT hr = allocation_failure();
            for (ULONG i = 0; i < made; ++i) free_filer_record(array[i]);
            CoTaskMemFree(array);
            return hr;
        }
        ++made;
    }
    *pcpFiler = count;
    *prgpFiler = array;
    return S_OK;
}

HRESULT CProviderAdmin::CommitFilerList(DWORD dwFlags, ULONG cpFiler, FILER_RECORD** rgpFiler) {
    TraceScope scope("CProviderAdmin::CommitFilerList");
    if (dwFlags != 0) return invalid("CommitFilerList", "bad flags");
    // The array is checked only when it has elements; the count is widened before the multiply.
    if (cpFiler != 0 && IsBadReadPtr(rgpFiler, UINT_PTR(cpFiler) * sizeof(FILER_RECORD*)))
        return invalid("CommitFilerList", "bad rgpFiler");
    for (ULONG i = 0; i < cpFiler; ++i)
        if (IsBadFilerRecForCommit(rgpFiler[i])) return invalid("CommitFilerList", "bad element in rgpFiler");
    // The list is loaded first, then ApplyCommit runs inside the list's Change.
    HRESULT hr = m_pList->Load();
    if (SUCCEEDED(hr)) hr = m_pList->Change([&] { return ApplyCommit(cpFiler, rgpFiler); });
    if (FAILED(hr)) SetLoadError(hr);
    return returning("CommitFilerList", hr);
}

HRESULT CProviderAdmin::ApplyCommit(ULONG cpFiler, FILER_RECORD** rgpFiler) {
    CCriticalSectionHolder hold(&m_pList->m_lock);
    auto& map = m_pList->m_map;
    // A null or empty key never matches, so such a record can only be added.
    const auto find = [&](const FILER_RECORD& r) -> CFilerRecord* {
        if (!r.wszKey || !*r.wszKey) return nullptr;
        auto it = map.find(r.wszKey);
        return it == map.end() ? nullptr : it->second.get();
    };
    // Every deletion must name a stored record before anything changes, so a
    // stale list changes nothing.
    for (ULONG i = 0; i < cpFiler; ++i)
        if ((rgpFiler[i]->dwUpdateFlags & FILER_RECORD_DELETE) && !find(*rgpFiler[i])) return kInvalidSubsystemRecord;
    for (ULONG i = 0; i < cpFiler; ++i) {
        const FILER_RECORD& r = *rgpFiler[i];
        CFilerRecord* stored = find(r);
        // Deletion only marks the stored record; stored is set here because the first pass matched
        // every deletion.
        if (r.dwUpdateFlags & FILER_RECORD_DELETE) stored->m_iFlags |= FILER_RECORD_DELETE;
        // A record with both flags is marked deleted and still has its fields overwritten.
        if (!(r.dwUpdateFlags & FILER_RECORD_CHANGED)) continue;
        // A changed record with no stored match is added as new, a null key as an empty one.
        if (!stored) {
            m_pList->Add(r.wszKey ? r.wszKey : u"", r.wszDnsName, r.wszUserName, r.wszPassword, r.hwpType);
            continue;
        }
        stored->m_strDnsName = r.wszDnsName;
        stored->m_strUserName = r.wszUserName;
        stored->m_strPassword = r.wszPassword ? r.wszPassword : u"";
        stored->m_iType = r.hwpType;
        stored->m_iFlags |= FILER_RECORD_CHANGED;
    }
    return S_OK;
}

HRESULT CProviderAdmin::CheckFilerEntry(DWORD dwFlags, FILER_RECORD* pfr, HRESULT* phr, LPWSTR* ppwszMessage) {
    TraceScope scope("CProviderAdmin::CheckFilerEntry");
    HRESULT hr = S_OK;
    // Bad arguments store E_INVALIDARG; otherwise the stored error is cleared first, so the
    // outputs describe this check alone.
    if (dwFlags != 0 || IsBadFilerRecReadPtr(pfr) || !writable(phr) || !writable(ppwszMessage)) {
        hr = E_INVALIDARG;
        SetLastError(E_INVALIDARG);
    } else {
        SetLastError(0);
        hr = CheckAppliance(*pfr);
    }
    // A failure whose facility bits (16 to 28) equal 4, the interface facility, returns S_FALSE:
    // the call worked and the failure travels through phr and the message.
    if (FAILED(hr) && (static_cast<uint32_t>(hr) & 0x1FFF0000u) == 0x00040000u) hr = S_FALSE;
    // Hands the stored error to the outputs; its own result is not used.
    GetLastError(0, phr, ppwszMessage);
    return returning("CheckFilerEntry", hr);
}

HRESULT CProviderAdmin::CheckAppliance(const FILER_RECORD& record) {
    CFilerControl control;
    control.m_strFilerName = record.wszDnsName;
    control.m_strUserName = record.wszUserName;
    control.m_strPassword = record.wszPassword ? record.wszPassword : u"";
    const WCHAR* dns = record.wszDnsName;

    // Each failing step stores its error with the DNS name as insert 1.
    HRESULT hr = control.FilerValidateConnection();
    if (FAILED(hr)) {
        SetLastError(hr, dns);
        return hr;
    }
    std::u16string versionText;
    if (FAILED(hr = control.FilerGetVersion(control.m_strFilerName, versionText))) {
        // The facade reported why (an unsupported or unreadable release): keep
        // that error for the applet, which shows it.
        IErrorInfo* info = nullptr;
        // The error info's help context carries an HRESULT: only a failure code there replaces hr
        // and the stored error, with the description as the message.
        if (GetErrorInfo(0, &info) == S_OK && info) {
            DWORD code = 0;
            BSTR description = nullptr;
            info->GetHelpContext(&code);
            info->GetDescription(&description);
            if (code && FAILED(static_cast<HRESULT>(code))) {
                hr = static_cast<HRESULT>(code);
                m_hrLastError = hr;
                CoTaskMemFree(m_wszLastError);
                m_wszLastError = task_copy(description);
            }
            SysFreeString(description);
            info->Release();
        }
        return hr;
    }
    filer_version version;
    try {
        version = filer_version::from_string(versionText);
    } catch (...) {
        return E_FAIL;
    }
    // The version's text is insert 2.
    if (FAILED(hr = CheckMinimumZarvoVersion(record.hwpType, version))) SetLastError(hr, dns, version.c_str());
    return hr;
}

namespace {

class CProviderAdminFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // No AddRef here: the factory is static and its counts are constants.
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // A process-wide static: the class table's references do not own it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is not supported.
        if (outer) return CLASS_E_NOAGGREGATION;
        CProviderAdmin* admin = CProviderAdmin::Create();
        if (!admin) return E_OUTOFMEMORY;
        const HRESULT hr = admin->QueryInterface(riid, ppv);
        admin->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // The same module lock a live object holds.
        if (lock) ModuleLock();
        else ModuleUnlock();
        return S_OK;
    }
};

}  // namespace

IClassFactory* ProviderAdminClassFactory() {
    // Made on first use and returned for every call, so each caller gets the same factory.
    static CProviderAdminFactory factory;
    return &factory;
}
