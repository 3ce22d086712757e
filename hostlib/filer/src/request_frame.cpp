/*
 * Wraps the korvex client calls (the kx_ functions) that carry requests to the appliance and read
 * its replies. open_server_handle creates a server record and sets its login style while holding
 * g_fapiLock. A fapi_request builds an element tree through add, add_ansi and add_bool, and invoke
 * sends it and hands the results to a fapi_reply that owns them. fapi_elem reads children as text
 * or numbers, and a missing child reads as empty text or 0. The conversion helpers move text
 * between wide strings, the system ANSI code page and UTF-8. reason() and fapi_unreadable_reply
 * describe failed replies.
 */
#include <filer/request_frame.h>
#include <hostlib/autolock.h>
#include <platform/errors.h>
#include <platform/text.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "fapi_kx.h"
#include "fapi_raise.h"

// Held by open_server_handle for the whole of creating a server record and setting its login.
CRITICAL_SECTION g_fapiLock;

namespace {

// Static construction gives the lock before the program's entry point runs.
struct fapi_lock_lifetime {
    fapi_lock_lifetime() { InitializeCriticalSection(&g_fapiLock); }
    ~fapi_lock_lifetime() { DeleteCriticalSection(&g_fapiLock); }
} g_fapiLockLifetime;

// The HRESULT comes from GetLastError, so this has to be called straight after the failing Win32
// call, before any other call can change the thread's last error.
[[noreturn]] void raise_last_error() { FAPI_RAISE(HRESULT_FROM_WIN32(GetLastError())); }

// The kx_ calls take non-const pointers even when they only read, so const is cast away just to
// pass read-only elements to them.
kx_elem_rec* mutable_elem(const kx_elem_rec* elem) { return const_cast<kx_elem_rec*>(elem); }

// The leading decimal number of a text: blanks, an optional sign, digits.
template <typename T>
T leading_decimal(const char* text) {
    // strtoull and strtoll stop at the first character that is not a digit. "42 MB" gives 42, and
    // text with no digits, including the empty text, gives 0.
    if constexpr (std::is_unsigned_v<T>) {
        return static_cast<T>(std::strtoull(text, nullptr, 10));
    } else {
        return static_cast<T>(std::strtoll(text, nullptr, 10));
    }
}

// The named child's text where it lies in the reply, the empty text when the
// child or its text is missing: values are read from it without a copy.
const char* child_text(const kx_elem_rec* elem, const char* name) {
    const char* text = elem ? kx_child_text(mutable_elem(elem), name) : nullptr;
    return text ? text : "";
}

// Any byte of 0x80 or above marks the text as non-ASCII. The empty text counts as ASCII here, so
// add_child_utf8 checks for emptiness on its own.
bool is_ascii(const char* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

}  // namespace

ServerHandlePtr& ServerHandlePtr::operator=(ServerHandlePtr&& other) noexcept {
    // Reset destroys the server this handle held before it takes over the other one's. A self-move
    // changes nothing.
    if (this != &other) Reset(other.release());
    return *this;
}

void ServerHandlePtr::Reset(kx_server_rec* server) {
    // Takes ownership of the new record and destroys only the old one.
    if (server_) kx_server_destroy(server_);
    server_ = server;
}

// The caller takes ownership. The handle is left empty, so a later Reset will not destroy the
// record.
kx_server_rec* ServerHandlePtr::release() { return std::exchange(server_, nullptr); }

ElemHandlePtr& ElemHandlePtr::operator=(ElemHandlePtr&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
}

// Same rules as ServerHandlePtr::Reset, applied to element records.
void ElemHandlePtr::Reset(kx_elem_rec* elem) {
    if (elem_) kx_elem_destroy(elem_);
    elem_ = elem;
}

kx_elem_rec* ElemHandlePtr::release() { return std::exchange(elem_, nullptr); }

// The result is UTF-8, made by platform::wide_to_utf8. Null and empty input both give the empty
// string. Text that cannot be converted raises ERROR_NO_UNICODE_TRANSLATION.
std::string wide_to_ansi(const WCHAR* text) {
    if (!text || !*text) return {};
    auto ansi = platform::wide_to_utf8(text);
    if (!ansi) FAPI_RAISE(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    return std::move(*ansi);
}

// Goes through UTF-16: the system ANSI code page (CP_ACP) is decoded to wide text, which is then
// encoded as UTF-8. A failure in either step raises the Win32 error of that step.
std::string ansi_to_utf8(std::string_view ansi) {
    std::u16string wide(ansi.size() + 1, u'\0');
    const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                          static_cast<int>(wide.size()));
    if (units == 0) raise_last_error();
    std::string utf8(2 * ansi.size() + 1, '\0');
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), static_cast<int>(utf8.size()),
                                          nullptr, nullptr);
    if (bytes == 0) raise_last_error();
    // The input length is passed explicitly, so no terminator is written or counted, and the byte
    // count is the exact length to keep.
    utf8.resize(bytes);
    return utf8;
}

std::u16string ansi_to_wide(std::string_view ansi) { return platform::utf8_to_wide_lossy(ansi); }

kx_elem_rec* add_child_utf8(kx_elem_rec* parent, const char* name, const char* ansi_value) {
    // ASCII reads the same in every ANSI code page and in UTF-8: nearly every
    // value of a request is sent as it stands, without the two conversions.
    // An empty value still goes through them, which refuse it.
    const bool ascii = *ansi_value && is_ascii(ansi_value);
    const std::string utf8 = ascii ? std::string() : ansi_to_utf8(ansi_value);
    kx_elem_rec* child = kx_child_add_text(parent, name, ascii ? ansi_value : utf8.c_str());
    // A child that could not be added raises E_OUTOFMEMORY when errno says ENOMEM, and
    // E_INVALIDARG otherwise.
    if (!child) FAPI_RAISE(errno == ENOMEM ? E_OUTOFMEMORY : E_INVALIDARG);
    return child;
}

void login(kx_server_rec* server, const WCHAR* transport, const WCHAR* user_name, const WCHAR* password) {
    // Compares with "HTTP" exactly, in upper case. Any other transport, including a null one,
    // which converts to the empty text, gets RPC style and no credentials.
    if (wide_to_ansi(transport) != "HTTP") {
        kx_server_set_style(server, KX_AUTH_RPC);
        return;
    }
    kx_server_set_style(server, KX_AUTH_LOGIN);
    // A null user name or password is sent as the empty text, which is what wide_to_ansi gives for
    // null.
    if (!kx_server_set_login(server, wide_to_ansi(user_name).c_str(), wide_to_ansi(password).c_str()))
        FAPI_RAISE(E_OUTOFMEMORY);
}

ServerHandlePtr open_server_handle(const WCHAR* filer_name, const WCHAR* transport, const WCHAR* user_name,
                                   const WCHAR* password) {
    // The holder releases the lock when the function leaves, also when a raise comes from creation
    // or login.
    CCriticalSectionHolder hold(&g_fapiLock);
    ServerHandlePtr server(kx_server_create(wide_to_ansi(filer_name).c_str(), 1, 0));
    if (!server) FAPI_RAISE(E_OUTOFMEMORY);
    login(server.get(), transport, user_name, password);
    return server;
}

void trace_fapi_call(const WCHAR* request, const char* file, int line) {
    debug_print_ex(nullptr, u"The '%s' FAPI is being called.\n", ansi_to_wide(file).c_str(), line, request);
}

bool fapi_elem::has_child(const char* name) const { return kx_elem_find_child(mutable_elem(elem_), name) != nullptr; }

// A null element or a missing child gives a fapi_elem with a null element. Its text and number
// reads give the empty text and 0, so child() calls can be chained without checks.
fapi_elem fapi_elem::child(const char* name) const {
    return fapi_elem(elem_ ? kx_elem_find_child(mutable_elem(elem_), name) : nullptr);
}

// narrow_text gives the reply's bytes as they are. text() decodes them through ansi_to_wide.
std::string fapi_elem::narrow_text(const char* name) const { return child_text(elem_, name); }
std::u16string fapi_elem::text(const char* name) const { return ansi_to_wide(child_text(elem_, name)); }
int32_t fapi_elem::int32_value(const char* name) const { return leading_decimal<int32_t>(child_text(elem_, name)); }
int64_t fapi_elem::int64_value(const char* name) const { return leading_decimal<int64_t>(child_text(elem_, name)); }
uint64_t fapi_elem::uint64_value(const char* name) const { return leading_decimal<uint64_t>(child_text(elem_, name)); }
bool fapi_elem::bool_value(const char* name) const { return bool_from_string(child_text(elem_, name)); }

int32_t fapi_elem::enum_value(const enum_name_table& table, const char* name) const {
    return table.enum_from_name(child_text(elem_, name));
}

// first_child and next_sibling form the begin/advance pair for walking an element's children.
// next_sibling hands the client a copy of the pointer and returns where the client moved it.
const kx_elem_rec* fapi_elem::first_child() const { return elem_ ? kx_children_begin(mutable_elem(elem_)) : nullptr; }

const kx_elem_rec* fapi_elem::next_sibling(const kx_elem_rec* elem) {
    kx_elem_rec* cursor = mutable_elem(elem);
    kx_children_next(&cursor);
    return cursor;
}

fapi_reply::fapi_reply(ElemHandlePtr results, std::string request)
    : fapi_results(results.get()), results_(std::move(results)) {
    // Kept so that reason() can name the request in a parse failure.
    request_ = std::move(request);
}

bool fapi_results::passed() const { return kx_results_passed(mutable_elem(get())) != 0; }
int32_t fapi_results::error_number() const { return kx_results_errno_value(mutable_elem(get())); }

// A missing reason gives the empty text. Only a parse failure that runs over several lines is
// rewritten; any other reason is decoded unchanged. Example: for the request "lun-unmap", "Parsing
// error in results: bad token\r\n<...>\n^" becomes "Parsing error in results: the reply to
// lun-unmap could not be read (bad token)".
std::u16string fapi_results::reason() const {
    const char* reason = kx_results_reason_text(mutable_elem(get()));
    if (!reason) return std::u16string();
    static constexpr std::string_view kParseFailure = "Parsing error in results: ";
    const std::string_view text(reason);
    if (text.rfind(kParseFailure, 0) != 0 || text.find('\n') == std::string_view::npos) return ansi_to_wide(reason);
    // The parser's report runs over several lines (the message, the reply's
    // text, a caret): its first line says enough.
    std::string_view first = text.substr(kParseFailure.size());
    first = first.substr(0, first.find('\n'));
    while (!first.empty() && (first.back() == ' ' || first.back() == '\r')) first.remove_suffix(1);
    const std::string what = request_.empty() ? std::string("a reply") : "the reply to " + request_;
    return ansi_to_wide((std::string(kParseFailure) + what + " could not be read (" + std::string(first) + ")").c_str());
}

bool fapi_unreadable_reply(std::u16string_view failure) {
    // The client's own words for a reply it could not take apart, and the
    // beginnings of this library's raises for a value of no known form.
    static constexpr std::u16string_view kMarks[] = {
        u"Parsing error in results: ",
        u"No elements in response",
        u"No korvex element in response",
        u"No results element in response",
        u"Unrecognized boolean string value '",
        u"Unrecognized initiator group type: ",
        u"Unrecognized iSCSI adapter state: ",
        u"Unrecognized tandril state: ",
        u"Invalid ISID format '",
        kNoLunList,
        kNoLunAtPath,
    };
    // A mark counts wherever it appears in the failure text, not only at its start, so a reason
    // wrapped in a longer message still matches.
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](std::u16string_view mark) { return failure.find(mark) != std::u16string_view::npos; });
}

fapi_request::fapi_request(kx_server_rec* server, const char* name)
    : server_(server), name_(name), request_(kx_elem_create(name)) {
    if (!request_) FAPI_RAISE(E_OUTOFMEMORY);
}

fapi_request& fapi_request::add(const char* child, const WCHAR* value) {
    // A null value adds no child, so optional arguments can be passed as they are. An empty value
    // is converted and then refused by add_child_utf8.
    if (value) add_child_utf8(request_.get(), child, wide_to_ansi(value).c_str());
    return *this;
}

fapi_request& fapi_request::add_ansi(const char* child, const char* value) {
    if (value) add_child_utf8(request_.get(), child, value);
    return *this;
}

fapi_request& fapi_request::add_bool(const char* child, bool value) { return add_ansi(child, bool_to_string(value)); }

fapi_reply fapi_request::invoke(const char* file, int line) {
    // The trace line is written before sending, so it appears even when the call fails.
    trace_fapi_call(ansi_to_wide(name_).c_str(), file, line);
    ElemHandlePtr results(kx_server_invoke_elem(server_, request_.get()));
    // A null result from the client raises E_OUTOFMEMORY. Otherwise the reply owns the results and
    // keeps the request name.
    if (!results) FAPI_RAISE(E_OUTOFMEMORY);
    return fapi_reply(std::move(results), name_);
}

// Appends one record per entry of the list without clearing the vector, so callers that want only
// this reply clear it first.
void parse_igroup_info_list(const fapi_elem& list, std::vector<fapi_igroup_info_t>& groups) {
    list.for_each_child([&](const fapi_elem& entry) {
        auto& group = groups.emplace_back();
        group.name = entry.text("initiator-group-name");
        // The OS type is looked up in igroup_os_type_table, while the group type goes through
        // igroup_type_from_string.
        group.os_type = entry.enum_value(igroup_os_type_table, "initiator-group-os-type");
        group.type = igroup_type_from_string(entry.narrow_text("initiator-group-type"));
        entry.for_each_child("initiators", [&](const fapi_elem& initiator) {
            group.initiators.push_back(initiator.text("initiator-name"));
        });
        // A missing lun-id reads as 0.
        group.lun_id = entry.int32_value("lun-id");
    });
}

void read_system_info(const fapi_elem& info, fapi_system_info_t& record) {
    // The name and serial number stay as the reply's narrow bytes. The id, model and vendor are
    // decoded to wide text.
    record.system_name = info.narrow_text("system-name");
    record.system_serial_number = info.narrow_text("system-serial-number");
    record.system_id = info.text("system-id");
    record.system_model = info.text("system-model");
    record.vendor_id = info.text("vendor-id");
}
