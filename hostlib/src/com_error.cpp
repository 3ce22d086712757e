/*
 * Turns HRESULTs into message text and error information. message_source picks the message table
 * from the code's facility bits, and LookupModule holds that table's module for one FormatMessageW
 * call. get_message_text falls back to a fixed text when no message is found. message_error_info
 * wraps the text, and an optional appliance reason, in a new IErrorInfo. The raise functions throw
 * that IErrorInfo inside a _com_error, which set_error_info_from later completes and installs on
 * the thread at a COM boundary.
 */
#include <hostlib/com_error.h>

#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <platform/progid.h>
#include <platform/comalloc.h>
#include <platform/errorinfo.h>
#include <platform/library.h>
#include <platform/memory.h>

#include <cstring>
#include <string>

#include "com_holder.h"

namespace {

constexpr DWORD kUserDefaultLanguage = 0x400;
// A zero-filled buffer of 1024 wide characters, so a clipped fallback text of at most 1023
// characters still ends in a NUL.
constexpr SIZE_T kFallbackBytes = 2048;

struct MessageSource {
    const WCHAR* library;  // null: the program's own module
    DWORD id;
};

MessageSource message_source(HRESULT hr) {
    const DWORD code = static_cast<DWORD>(hr);
    // The facility is bits 16 to 28. For 0x80070005 it is 0x8007 & 0x1FFF = 7, so the id looked up
    // is 0x0005; for 0xD0000022 it is 0x1000, and clearing bit 28 gives the id 0xC0000022.
    switch ((code >> 16) & 0x1FFF) {
    case 7: return {u"KERNEL32.DLL", code & 0xFFFF};
    case 0xFFF: return {u"ISCSIDSC.DLL", code};
    case 0x1000: return {u"NTDLL.DLL", code & ~0x10000000u};
    default: return {nullptr, code};
    }
}

// Holds a library loaded for one lookup.
class LookupModule {
public:
    // With no library name this is the program's own module, which is only borrowed and never
    // freed. A library that fails to load leaves get() null, and the lookup goes straight to the
    // fallback text.
    explicit LookupModule(const WCHAR* library)
        : m_loaded(library ? LoadLibraryW(library) : nullptr),
          m_module(library ? m_loaded : GetModuleHandleW(nullptr)) {}
    ~LookupModule() {
        if (m_loaded) FreeLibrary(m_loaded);
    }
    LookupModule(const LookupModule&) = delete;
    LookupModule& operator=(const LookupModule&) = delete;
    HMODULE get() const { return m_module; }

private:
    HMODULE m_loaded;
    HMODULE m_module;
};

// The id shown in the text is the looked-up id, not the HRESULT, so facility 7 shows only its low
// 16 bits. When LocalAlloc fails, *text is null and the length is 0.
DWORD fallback_text(DWORD id, WCHAR** text) {
    auto* buffer = static_cast<WCHAR*>(LocalAlloc(LPTR, kFallbackBytes));
    *text = buffer;
    if (!buffer) return 0;
    const std::u16string message = hostlib::wsprintf_typed(u"Error 0x%x occurred. Description is not found.", id);
    const size_t chars = std::min(message.size(), kFallbackBytes / sizeof(WCHAR) - 1);
    std::memcpy(buffer, message.data(), chars * sizeof(WCHAR));
    return static_cast<DWORD>(chars);
}

}  // namespace

DWORD get_message_text(HRESULT hr, WCHAR** text, const platform::MessageArgs* inserts) {
    *text = nullptr;
    const MessageSource source = message_source(hr);
    const LookupModule module(source.library);
    DWORD length = 0;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW store a LocalAlloc'd buffer through
    // `text`, hence the cast. FORMAT_MESSAGE_FROM_SYSTEM also lets the system table answer when
    // the module has no such id.
    if (module.get())
        length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM,
                                module.get(), source.id, kUserDefaultLanguage, reinterpret_cast<WCHAR*>(text), 0,
                                inserts);
    if (length && *text) return length;
    // A zero length may still leave a buffer, which is freed before the fallback replaces it.
    if (*text) *text = static_cast<WCHAR*>(LocalFree(*text));
    return fallback_text(source.id, text);
}

namespace {

// Error information whose description is the message text of `hr` with the
// inserts; the caller owns the reference (null when none could be made).
IErrorInfo* message_error_info(HRESULT hr, const platform::MessageArgs& inserts, const WCHAR* reason = nullptr) {
    WCHAR* text = nullptr;
    get_message_text(hr, &text, &inserts);
    std::u16string withReason;
    // The reason is appended only when the text does not already contain it; the text's trailing
    // line breaks are stripped first so the reason sits on its own line. Once appended, withReason
    // becomes the description and the original buffer is released.
    if (reason && *reason && text) {
        withReason = text;
        while (!withReason.empty() && (withReason.back() == u'\n' || withReason.back() == u'\r')) withReason.pop_back();
        if (withReason.find(reason) == std::u16string::npos) {
            withReason += u"\r\n";
            withReason += reason;
            withReason += u"\r\n";
            LocalFree(text);
            text = nullptr;
        }
    }

    com_holder<IErrorInfo> info;
    com_holder<ICreateErrorInfo> creator;
    if (SUCCEEDED(CreateErrorInfo(creator.receive())) && creator) {
        // If no text could be made at all, withReason is empty and the description is the empty
        // string.
        creator->SetDescription(text ? text : withReason.data());
        // The message id as the help topic: a caller that only receives the
        // error information (set_error_info_from) can still tell which error it was.
        creator->SetHelpContext(static_cast<DWORD>(hr));
        creator->QueryInterface(IID_PPV_ARGS(info.receive()));
    }
    LocalFree(text);
    return info.detach();
}

}  // namespace

void raise_com_error_args(const WCHAR* /*file*/, int /*line*/, HRESULT hr, const platform::MessageArgs& inserts) {
    if (hr == S_OK) throw _com_error(E_FAIL);
    // The thrown error takes the holder's reference.
    throw _com_error(hr, message_error_info(hr, inserts));
}

void raise_com_error_with_reason_args(HRESULT hr, const WCHAR* reason, const platform::MessageArgs& inserts) {
    if (hr == S_OK) throw _com_error(E_FAIL);
    throw _com_error(hr, message_error_info(hr, inserts, reason));
}

// The id is used as an HRESULT, so its facility bits choose the table just as they do for a raised
// error.
void set_error_info_message_args(DWORD messageId, const platform::MessageArgs& inserts) {
    com_holder<IErrorInfo> info(message_error_info(static_cast<HRESULT>(messageId), inserts));
    SetErrorInfo(0, info.get());
}

// An error without error information only yields its HRESULT, and the thread's error information
// is left untouched.
HRESULT set_error_info_from(REFCLSID clsid, REFIID iid, const _com_error& error) {
    com_holder<IErrorInfo> info(error.ErrorInfo());
    if (!info) return error.Error();
    com_holder<ICreateErrorInfo> creator;
    // The GUID and the source are filled only where empty, through ICreateErrorInfo on the same
    // object, so anything the raising site set is kept. If that interface is unavailable, the
    // information is installed as it came.
    if (SUCCEEDED(info->QueryInterface(IID_PPV_ARGS(creator.receive()))) && creator) {
        GUID guid = GUID_NULL;
        if (SUCCEEDED(info->GetGUID(&guid)) && guid == GUID_NULL) creator->SetGUID(iid);
        BSTR source = nullptr;
        info->GetSource(&source);
        if (!source || !*source) {
            LPOLESTR progId = nullptr;
            if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) {
                creator->SetSource(progId);
                CoTaskMemFree(progId);
            }
        }
        SysFreeString(source);
    }
    SetErrorInfo(0, info.get());
    return error.Error();
}

void ReportAssertion(const char* /*file*/, int /*line*/, bool condition) {
    trace_assert(condition, "assertion", "provider\\localerror", 164);
}
