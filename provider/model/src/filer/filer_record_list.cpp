/*
 * Keeps the list of filer logon records in the registry, one subkey per record under kFilersKey,
 * holding name, type, username and a password encrypted with the record's key. CFilerRecord loads
 * and saves one subkey and copies itself out as a FILER_RECORD in COM task memory.
 * filer_record_list holds the records in m_map under a critical section. Load re-reads only when
 * the hive file's stamp has changed. Add marks a record changed, and Save writes changed records
 * and deletes marked ones inside one registry transaction, then resets the stamp. Read and Save
 * failures go to the event log once for each distinct failure.
 */
#include <model/filer_record_list.h>

#include <hostlib/autolock.h>
#include <hostlib/com_error.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <model/password_protection.h>
#include <platform/comalloc.h>
#include <platform/errors.h>
#include <platform/guid.h>
#include <platform/memory.h>
#include <platform/probe.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <res/message_ids.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Longest record key a commit accepts; Read's enumeration buffer is this plus one unit for the
// terminating zero.
constexpr DWORD kMaxKeyUnits = 254;
// Buffer size offered to RegQueryValueExW; a longer value makes the query fail with its own status
// instead of being cut short.
constexpr DWORD kMaxValueBytes = 16384;

std::string narrow(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }

using RegKey = platform::RegKeyHolder;



// A string value as the list accepts it: REG_SZ or REG_EXPAND_SZ ending in a
// zero unit, REG_MULTI_SZ ending in two, of even length and at most 16,384
// bytes. `binary` also accepts REG_BINARY of even length (a protected
// password that holds a zero unit).
DWORD read_string(HKEY key, const WCHAR* name, std::u16string& text, bool binary = false, DWORD* typeOut = nullptr) {
    // The value is read into bytes first and checked before anything reaches `text`, so a rejected
    // value leaves the caller's string as it was.
    std::vector<BYTE> data(kMaxValueBytes);
    DWORD type = 0;
    DWORD size = kMaxValueBytes;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    // An odd byte count cannot be whole UTF-16 units, so it is refused before the copy.
    if (size % 2) return ERROR_INVALID_DATA;
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data.data(), size);
    // ends_in(n) is true when the last n units are all zero; e.g. "a\0\0" passes ends_in(2), but
    // "a\0" does not.
    const auto ends_in = [&](size_t zeros) {
        if (units.size() < zeros) return false;
        for (size_t i = 0; i < zeros; ++i)
            if (units[units.size() - 1 - i] != 0) return false;
        return true;
    };
    const bool ok = ((type == REG_SZ || type == REG_EXPAND_SZ) && ends_in(1)) || (type == REG_MULTI_SZ && ends_in(2)) ||
                    (binary && type == REG_BINARY);
    if (!ok) return ERROR_INVALID_DATA;
    // String types are cut at their first zero unit, so a REG_MULTI_SZ keeps only its first
    // string; REG_BINARY keeps every unit, zeros included, so the whole ciphertext reaches
    // DecryptString.
    if (type != REG_BINARY) units.resize(std::char_traits<char16_t>::length(units.c_str()));
    text = std::move(units);
    if (typeOut) *typeOut = type;
    return ERROR_SUCCESS;
}

// The buffer holds exactly four bytes, so a longer value comes back as ERROR_MORE_DATA and is
// reported as invalid data, like a wrong type or size.
DWORD read_type(HKEY key, int32_t& type) {
    DWORD value = 0, valueType = 0, size = sizeof value;
    const LSTATUS status =
        RegQueryValueExW(key, u"type", nullptr, &valueType, reinterpret_cast<BYTE*>(&value), &size);
    if (status == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    if (valueType != REG_DWORD || size != sizeof value) return ERROR_INVALID_DATA;
    // For values above 3, `type` keeps whatever it held before and the read still succeeds.
    if (value <= 3) type = static_cast<int32_t>(value);  // a larger value is not a known type
    return ERROR_SUCCESS;
}

// The size counts the terminating zero: "ab" is written as 6 bytes, which read_string's ends_in(1)
// check requires on reload.
LSTATUS write_string(HKEY key, const WCHAR* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The protected password as a value. A ciphertext with a zero unit inside the
// password's length would reload cut short as a string, so it is stored whole
// as binary; every other one keeps the string form.
LSTATUS write_password(HKEY key, const std::vector<WCHAR>& cipher, size_t passwordUnits) {
    bool zeroInside = false;
    // Only units within the password's length are scanned; zeros in the padding that EncryptString
    // adds past that length do not force binary.
    for (size_t i = 0; i < passwordUnits && i < cipher.size(); ++i) zeroInside |= cipher[i] == 0;
    if (zeroInside)
        return RegSetValueExW(key, u"password", 0, REG_BINARY, reinterpret_cast<const BYTE*>(cipher.data()),
                              static_cast<DWORD>(cipher.size() * sizeof(WCHAR)));
    std::u16string text(cipher.begin(), cipher.end());
    // The string is cut at its first zero unit; none lies within the password's length, so at
    // least passwordUnits units survive. RC4 is a stream cipher, so that prefix still decrypts to
    // the password.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return write_string(key, u"password", text);
}

// Returns a zero-terminated copy in COM task memory, or null when allocation fails.
LPWSTR task_copy(const std::u16string& text) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

// Returns true when the record must be refused, tracing the reason. With commit set, the key is
// also checked as a registry key name, and the type is checked only for records marked changed.
bool bad_record(const FILER_RECORD* pfr, bool commit) {
    const auto refuse = [](const char* reason) {
        trace_printf("IsBadFilerRecReadPtr(): %s", reason);
        return true;
    };
    if (IsBadReadPtr(pfr, sizeof(FILER_RECORD))) return refuse("bad FILER_RECORD*");
    // The key may be null in both modes; the DNS name and user name may not.
    if (pfr->wszKey && IsBadStringPtrW(pfr->wszKey, UINT_PTR(-1))) return refuse("bad pfr->wszKey");
    if (commit && pfr->wszKey) {
        // The key names a registry key: no separators, no more units than a key name may have.
        const std::u16string_view key(pfr->wszKey);
        if (key.size() > kMaxKeyUnits || key.find_first_of(u"\\/") != key.npos) return refuse("bad pfr->wszKey");
    }
    if (IsBadStringPtrW(pfr->wszDnsName, UINT_PTR(-1))) return refuse("bad pfr->wszDnsName");
    if (IsBadStringPtrW(pfr->wszUserName, UINT_PTR(-1))) return refuse("bad pfr->wszUserName");
    if (pfr->wszPassword && IsBadStringPtrW(pfr->wszPassword, UINT_PTR(-1))) return refuse("bad pfr->wszPassword");
    // For a commit, a record carrying only FILER_RECORD_DELETE passes whatever its hwpType, e.g.
    // 0.
    const bool typeMatters = !commit || (pfr->dwUpdateFlags & FILER_RECORD_CHANGED);
    if (typeMatters && pfr->hwpType != 2 && pfr->hwpType != 3) return refuse("invalid pfr->hwpType");
    // Any flag bit other than DELETE and CHANGED is refused, in both modes.
    if (pfr->dwUpdateFlags & ~(FILER_RECORD_DELETE | FILER_RECORD_CHANGED)) return refuse("invalid pfr->dwUpdateFlags");
    return false;
}

}  // namespace

// Values are read in the order name, type, username, password; the first failure stops the chain
// and its status is returned.
DWORD CFilerRecord::LoadFromRegistry(HKEY filers, const std::u16string& name) {
    DWORD result = ERROR_SUCCESS;
    RegKey key;
    result = static_cast<DWORD>(RegOpenKeyExW(filers, name.c_str(), 0, KEY_READ, key.out()));
    if (result == ERROR_SUCCESS) {
        m_strKey = name;
        std::u16string stored;
        if ((result = read_string(key.get(), u"name", m_strDnsName)) == ERROR_SUCCESS &&
            (result = read_type(key.get(), m_iType)) == ERROR_SUCCESS &&
            (result = read_string(key.get(), u"username", m_strUserName)) == ERROR_SUCCESS &&
            (result = read_string(key.get(), u"password", stored, true)) == ERROR_SUCCESS) {
            // When decryption fails, the stored units become the password and the result is 1.
            // Read skips only ERROR_FILE_NOT_FOUND, so such a record is still listed.
            if (!DecryptString(m_strKey, std::vector<WCHAR>(stored.begin(), stored.end()), m_strPassword)) {
                trace_printf("DecryptString() failed with code 0x%0lx, assuming cleartext (in %s(%d))",
                             trace_code(crypto_failure()), "provider\\filerlogondata", 104);
                m_strPassword = stored;
                result = 1;
            }
        }
    }
    // Flags are cleared on every path, so a loaded record counts as unchanged until something
    // marks it.
    m_iFlags = 0;
    trace_printf("CFilerRecord::LoadFromRegistry(): returning %08lX", trace_code(result));
    return result;
}

HRESULT CFilerRecord::SaveToRegistry(HKEY filers) {
    HRESULT hr = S_OK;
    RegKey key;
    std::vector<WCHAR> cipher;
    // Everything that can fail without the registry comes first, so such a
    // failure leaves no key behind.
    if (m_strKey.empty()) {
        hr = E_INVALIDARG;
    } else if (!EncryptString(m_strKey, m_strPassword, cipher)) {
        hr = crypto_failure();
        trace_printf("CFilerRecord::SaveToRegistry(): EncryptString() failed with code 0x%0lx (in %s(%d))",
                     trace_code(hr), "provider\\filerlogondata", __LINE__);
    } else if (LSTATUS s = RegCreateKeyExW(filers, m_strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
               s != ERROR_SUCCESS) {
        hr = HRESULT_FROM_WIN32(static_cast<DWORD>(s));
    } else {
        // The stored type DWORD is the same one that read_type accepts on reload only when it is 0
        // to 3.
        const DWORD type = static_cast<DWORD>(m_iType);
        LSTATUS w = write_string(key.get(), u"name", m_strDnsName);
        if (w == ERROR_SUCCESS)
            w = RegSetValueExW(key.get(), u"type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
        if (w == ERROR_SUCCESS) w = write_string(key.get(), u"username", m_strUserName);
        // The plaintext length is passed so write_password can tell whether a zero unit falls
        // inside the password.
        if (w == ERROR_SUCCESS) w = write_password(key.get(), cipher, m_strPassword.size());
        hr = w == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(w));
    }
    // Only a complete write clears the marks; on failure the record stays marked, and Save's undo
    // restores the marks of records written earlier.
    if (SUCCEEDED(hr)) m_iFlags = 0;
    trace_printf("CFilerRecord::SaveToRegistry(): returning %08lX", trace_code(hr));
    return hr;
}

// If any string copy fails, free_filer_record releases the partial record (it skips null fields)
// and null is returned.
FILER_RECORD* CFilerRecord::CopyOut() const {
    auto* r = static_cast<FILER_RECORD*>(CoTaskMemAlloc(sizeof(FILER_RECORD)));
    if (!r) return nullptr;
    *r = FILER_RECORD{task_copy(m_strKey), task_copy(m_strDnsName), task_copy(m_strUserName),
                      task_copy(m_strPassword), m_iType, static_cast<DWORD>(m_iFlags)};
    if (!r->wszKey || !r->wszDnsName || !r->wszUserName || !r->wszPassword) {
        free_filer_record(r);
        return nullptr;
    }
    return r;
}

filer_record_list::filer_record_list() { InitializeCriticalSection(&m_lock); }

filer_record_list::~filer_record_list() {
    Clear();
    DeleteCriticalSection(&m_lock);
}

// Device, inode, size and the modification and status-change times in nanoseconds identify the
// hive file's contents; e.g. 5 s and 20 ns give 5,000,000,020. A failed stat yields a default
// stamp.
filer_record_list::FileStamp filer_record_list::StoredStamp() {
    struct stat st{};
    if (::stat(platform::registry_hive_file(HKEY_LOCAL_MACHINE).c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

HRESULT filer_record_list::Load() {
    CCriticalSectionHolder hold(&m_lock);
    // Taken before the read: a change made while it runs is read next time.
    const FileStamp stamp = StoredStamp();
    // The stamp of the last successful read means nothing has changed, so the map is kept and
    // S_FALSE is returned.
    if (m_readStamp == stamp) return S_FALSE;
    trace_printf("Loading filer information from registry...");
    Records records;
    const HRESULT hr = Read(records);
    // On failure the previous map and stamp stay, so the next call tries again.
    if (FAILED(hr)) return hr;
    // The new records replace the old ones in one swap; the old ones are destroyed with `records`
    // when it goes out of scope.
    m_map.swap(records);
    m_readStamp = stamp;
    return hr;
}

HRESULT filer_record_list::Read(Records& records) {
    // The keys must exist before any password is decrypted; failure is logged as an unusable key
    // store.
    if (!ensure_crypto_keys()) {
        const HRESULT hr = crypto_failure();
        trace_printf("Can't setup crypto client (0x%0lx)", trace_code(hr));
        return ReportKeyStoreUnusable(hr);
    }
    RegKey filers;
    if (LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, KEY_READ, filers.out()); s != ERROR_SUCCESS) {
        trace_printf("Can't open registry key %s (0x%0lx)", narrow(kFilersKey).c_str(), trace_code(s));
        // A missing list key is not a failure: records stays empty and S_FALSE comes back, so Load
        // installs an empty list and stores the stamp.
        if (s == ERROR_FILE_NOT_FOUND) return S_FALSE;
        return ReportUnreadable(HRESULT_FROM_WIN32(static_cast<DWORD>(s)));
    }
    // A successful open clears the last reported failure, so the same failure is logged again if
    // it returns later.
    m_unreadable = {};
    std::vector<std::u16string> incomplete;
    DWORD index = 0;
    // `index` counts every subkey visited, skipped ones included, up to kMaxFilerRecords.
    for (; index < kMaxFilerRecords; ++index) {
        WCHAR name[kMaxKeyUnits + 1] = {};
        DWORD length = kMaxKeyUnits + 1;
        const LSTATUS s = RegEnumKeyExW(filers.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) {
            trace_printf("Failed to read Filer information from registry key  %s (0x%0lx), Index %d ",
                         narrow(kFilersKey).c_str(), trace_code(s), static_cast<int>(index));
            // An enumeration error ends the loop but still returns S_OK with the records read so
            // far.
            break;
        }
        auto record = std::make_unique<CFilerRecord>();
        // A record missing one of its values was left half written: it names
        // no appliance that can be reached, so it is not offered as one.
        if (record->LoadFromRegistry(filers.get(), name) == ERROR_FILE_NOT_FOUND) {
            trace_printf("Filer record %s in the registry is incomplete, skipped", narrow(name).c_str());
            incomplete.emplace_back(name);
            continue;
        }
        // Any result other than ERROR_FILE_NOT_FOUND keeps the record, holding whatever fields
        // were read before a failure.
        records[name] = std::move(record);
    }
    ReportIncomplete(incomplete);
    if (index == 0) trace_printf("No Filer records found in the registry");
    if (index == kMaxFilerRecords)
        trace_printf("Loaded only first %d filer records from the  registry %s", static_cast<int>(kMaxFilerRecords),
                     narrow(kFilersKey).c_str());
    return S_OK;
}

HRESULT filer_record_list::Save() {
    CCriticalSectionHolder hold(&m_lock);
    // An empty map writes nothing at all, not even the list key.
    if (m_map.empty()) return S_OK;
    if (!ensure_crypto_keys()) {
        const HRESULT hr = crypto_failure();
        trace_printf("Can't setup crypto client (0x%0lx)", trace_code(hr));
        return ReportKeyStoreUnusable(hr);
    }
    // The whole save is one replacement of the hive: a crash leaves the old
    // list or the new one, and a record that cannot be written leaves the
    // stored list as it was (every record keeps its marks for the next save).
    platform::RegistryTransaction transaction;
    RegKey filers;
    if (LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, filers.out(), nullptr);
        s != ERROR_SUCCESS) {
        trace_printf("Can't open registry key %s (0x%0lx)", narrow(kFilersKey).c_str(), trace_code(s));
        return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
    }
    // Records are erased from the map only after the commit, so a failed save keeps deleted
    // records and their DELETE marks.
    std::vector<decltype(m_map)::iterator> deleted;
    std::vector<std::pair<CFilerRecord*, int32_t>> written;  // with the marks it had
    // undo gives back the marks that SaveToRegistry cleared on records already written, so the
    // next save writes them again.
    const auto undo = [&](HRESULT hr) {
        for (auto& [record, flags] : written) record->m_iFlags = flags;
        return hr;
    };
    for (auto it = m_map.begin(); it != m_map.end(); ++it) {
        CFilerRecord& record = *it->second;
        if (record.m_iFlags & FILER_RECORD_DELETE) {
            // A record with an empty key has no subkey to remove and is only dropped from the map.
            if (!record.m_strKey.empty()) {
                const LSTATUS s = RegDeleteTreeW(filers.get(), record.m_strKey.c_str());
                // A subkey that is already gone counts as deleted.
                if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return undo(HRESULT_FROM_WIN32(static_cast<DWORD>(s)));
            }
            deleted.push_back(it);
        } else if (record.m_iFlags & FILER_RECORD_CHANGED) {
            const int32_t flags = record.m_iFlags;
            if (const HRESULT hr = record.SaveToRegistry(filers.get()); FAILED(hr)) return undo(hr);
            written.emplace_back(&record, flags);
        }
    }
    if (const LSTATUS s = transaction.Commit(); s != ERROR_SUCCESS) {
        trace_printf("Can't write registry key %s (0x%0lx)", narrow(kFilersKey).c_str(), trace_code(s));
        return undo(HRESULT_FROM_WIN32(static_cast<DWORD>(s)));
    }
    for (auto it : deleted) m_map.erase(it);
    m_readStamp.reset();  // the file is new: the next load reads what it holds
    return S_OK;
}

// Field by field: a record's own copy drops the key and marks the copy changed.
filer_record_list::Records filer_record_list::Copy() const {
    // Each record is rebuilt as a new object with the same six fields, so changing the copy leaves
    // the records in m_map untouched.
    Records copy;
    for (const auto& [key, record] : m_map) {
        auto same = std::make_unique<CFilerRecord>();
        same->m_iFlags = record->m_iFlags;
        same->m_strKey = record->m_strKey;
        same->m_strDnsName = record->m_strDnsName;
        same->m_strUserName = record->m_strUserName;
        same->m_strPassword = record->m_strPassword;
        same->m_iType = record->m_iType;
        copy.emplace(key, std::move(same));
    }
    return copy;
}

// The system's words for a failure, or its code when it has none.
std::u16string filer_record_list::FailureText(HRESULT hr) {
    WCHAR* text = nullptr;
    get_message_text(hr, &text, nullptr);
    std::u16string words = text ? text : u"";
    // The text is freed with LocalFree whether or not any was returned.
    LocalFree(text);
    while (!words.empty() && (words.back() == u'\n' || words.back() == u'\r' || words.back() == u'.')) words.pop_back();
    if (!words.empty()) return words;
    char code[16];
    // e.g. E_FAIL gives "0x80004005".
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return platform::utf8_to_wide_lossy(code);
}

std::u16string filer_record_list::StoredFile() {
    return platform::utf8_to_wide_lossy(platform::registry_hive_file(HKEY_LOCAL_MACHINE).string());
}

// One event for each state of the file: a list read at every pass and
// every command must not flood the log with the same words.
HRESULT filer_record_list::Report(Failure failure) {
    // A failure equal to the last one in code, message and reason returns without logging; the
    // file is not compared.
    if (failure.hr == m_unreadable.hr && failure.message == m_unreadable.message && failure.reason == m_unreadable.reason)
        return failure.hr;
    m_unreadable = std::move(failure);
    const WCHAR* inserts[] = {m_unreadable.file.c_str(), m_unreadable.reason.c_str()};
    // The event's two inserts are the file, then the reason.
    process_event_reporter().LogEvent(m_unreadable.message, WORD{2}, inserts);
    return m_unreadable.hr;
}

HRESULT filer_record_list::ReportUnreadable(HRESULT hr) {
    return Report({hr, static_cast<DWORD>(res::MSG_SUBSYSTEM_LIST_UNREADABLE), StoredFile(), FailureText(hr)});
}

// The key store is named with what is wrong with its file, else with the
// failure's own words.
HRESULT filer_record_list::ReportKeyStoreUnusable(HRESULT hr) {
    std::u16string reason = key_store_problem();
    // The key store's own file problem is preferred to the generic text for hr.
    if (reason.empty()) reason = FailureText(hr);
    return Report({hr, static_cast<DWORD>(res::MSG_KEY_STORE_UNREADABLE), key_store_file(), std::move(reason)});
}

// One event names every record a load left out, when one of them is new to
// this process.
void filer_record_list::ReportIncomplete(const std::vector<std::u16string>& keys) {
    bool fresh = false;
    // |= inserts every key, not just up to the first new one, so all are remembered; an empty list
    // logs nothing.
    for (const std::u16string& key : keys) fresh |= m_reportedIncomplete.insert(key).second;
    if (!fresh) return;
    std::u16string named;
    // e.g. keys a and b are named as "a", "b".
    for (const std::u16string& key : keys) named += (named.empty() ? u"\"" : u", \"") + key + u"\"";
    const std::u16string file = StoredFile(), count = platform::utf8_to_wide_lossy(std::to_string(keys.size()));
    const WCHAR* inserts[] = {file.c_str(), count.c_str(), named.c_str()};
    process_event_reporter().LogEvent(res::MSG_SUBSYSTEM_RECORD_INCOMPLETE, WORD{3}, inserts);
}

CFilerRecord* filer_record_list::Add(const std::u16string& key, const std::u16string& dnsName,
                                     const std::u16string& userName, const WCHAR* password, int32_t type) {
    CCriticalSectionHolder hold(&m_lock);
    auto record = std::make_unique<CFilerRecord>();
    // new_guid_key returns empty on failure; such a record is later refused by SaveToRegistry with
    // E_INVALIDARG.
    record->m_strKey = key.empty() ? new_guid_key() : key;
    record->m_strDnsName = dnsName;
    record->m_strUserName = userName;
    record->m_strPassword = password ? password : u"";
    record->m_iType = type;
    record->m_iFlags = FILER_RECORD_CHANGED;
    CFilerRecord* added = record.get();
    // A record already held under the same key is replaced and destroyed. The returned pointer
    // stays owned by the map.
    m_map[added->m_strKey] = std::move(record);
    return added;
}

void filer_record_list::Clear() {
    CCriticalSectionHolder hold(&m_lock);
    m_map.clear();
    // Resetting the stamp makes the next Load read the registry even if the file is unchanged.
    m_readStamp.reset();
}

filer_record_list& process_filer_record_list() {
    // Function-local static: one list per process, built on first call.
    static filer_record_list list;
    return list;
}

bool IsBadFilerRecReadPtr(const FILER_RECORD* pfr) { return bad_record(pfr, false); }

bool IsBadFilerRecForCommit(const FILER_RECORD* pfr) { return bad_record(pfr, true); }

// An unreadable record is left alone; each readable string field is freed, then the record itself.
void free_filer_record(FILER_RECORD* pfr) {
    if (IsBadReadPtr(pfr, sizeof(FILER_RECORD))) return;
    for (LPWSTR text : {pfr->wszKey, pfr->wszDnsName, pfr->wszUserName, pfr->wszPassword})
        if (text && !IsBadStringPtrW(text, UINT_PTR(-1))) CoTaskMemFree(text);
    CoTaskMemFree(pfr);
}

std::u16string new_guid_key() {
    GUID id{};
    // Returns empty when either GUID creation or its formatting fails.
    if (FAILED(CoCreateGuid(&id))) return {};
    WCHAR* text = nullptr;
    if (UuidToStringW(&id, &text) != RPC_S_OK || !text) return {};
    std::u16string key(text);
    RpcStringFreeW(&text);
    return key;
}
