#include "admin_client.h"

#include <platform/classtable.h>
#include <platform/local_server_start.h>
#include <platform/message.h>
#include <platform/registry.h>
#include <platform/text.h>

#include "filer_record_memory.h"
#include "resource.h"

namespace {
constexpr DWORD kAdminContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr int kStringBuffer = 1024;
}  // namespace

HRESULT ActivateAdmin(AdminPtr& admin) {
    IZarvoVdsProviderAdmin* object = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, kAdminContexts, IID_IZarvoVdsProviderAdmin,
                                        reinterpret_cast<void**>(&object));
    admin.reset(SUCCEEDED(hr) ? object : nullptr);
    return hr;
}

namespace {

// The hive of the classes or of the service's records that cannot be read,
// in the order the activation reads them.
HKEY unreadable_hive() {
    for (const HKEY hive : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE})
        if (platform::registry_hive_error(hive) != ERROR_SUCCESS) return hive;
    return HKEY_LOCAL_MACHINE;
}

}  // namespace

CString ActivationFailureText(HRESULT hr) {
    // The registry that holds the service's records cannot be read: the file
    // is named, as reinstalling would not help.
    if (hr == HRESULT_FROM_WIN32(ERROR_BADDB) || hr == HRESULT_FROM_WIN32(ERROR_CANTREAD)) {
        const std::u16string file = platform::utf8_to_wide_lossy(platform::registry_hive_file(unreadable_hive()).string());
        std::u16string text = LoadStringResource(IDS_REGISTRY_UNREADABLE).str();
        std::u16string cause = SystemMessage(hr);
        while (!cause.empty() && cause.back() == u'.') cause.pop_back();
        for (const auto& [insert, value] : {std::pair{u"%1", file}, std::pair{u"%2", cause}})
            if (const size_t at = text.find(insert); at != std::u16string::npos) text.replace(at, 2, value);
        return CString(text);
    }
    // The service could not be started, or stopped without serving, for a
    // cause the activation knows: a file at one of its names, say.
    if (const std::string cause = platform::local_server_failure(); !cause.empty()) {
        std::u16string text = LoadStringResource(IDS_SERVICE_NOT_STARTED).str();
        if (const size_t at = text.find(u"%1"); at != std::u16string::npos)
            text.replace(at, 2, platform::utf8_to_wide_lossy(cause));
        return CString(text);
    }
    return LoadStringResource(hr == HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY) ? IDS_SERVICE_BUSY
                                                                                 : IDS_SERVICE_UNREACHABLE);
}

CString LoadStringResource(UINT id) {
    WCHAR buffer[kStringBuffer];
    AfxLoadString(id, buffer, kStringBuffer);
    return CString(buffer);
}

std::u16string SystemMessage(HRESULT hr) {
    WCHAR buffer[kStringBuffer];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(hr), 0, buffer, kStringBuffer, nullptr);
    std::u16string text(buffer, n);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    return text;
}

CString FailureText(HRESULT hr, std::u16string_view text) {
    if (!text.empty()) return CString(text);
    const std::u16string system = SystemMessage(hr);
    return system.empty() ? LoadStringResource(IDS_SERVICE_UNREACHABLE) : CString(system);
}

HRESULT ServiceFailure(IZarvoVdsProviderAdmin& admin, HRESULT callResult, CString& text) {
    HRESULT status = S_OK;
    LPWSTR message = nullptr;
    const HRESULT hr = admin.GetLastError(0, &status, &message);
    const CoTaskText owned(message);
    // A call that failed without storing an error keeps its own result, so
    // a failure is never taken for success.
    if (FAILED(hr) || status == S_OK) {
        text = FailureText(callResult, {});
        return callResult;
    }
    text = FailureText(status, text_of(message));
    return status;
}
