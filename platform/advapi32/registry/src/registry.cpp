/*
 * Implements the registry calls over one store per hive, reached through numeric handles. A
 * process-wide handle table maps each handle to a hive index, a key path and the rights asked for.
 * The four predefined hive handles are recognized by their numeric range and need no table entry.
 * Every call resolves its handle, checks rights, then runs a lambda inside the hive store's read
 * or modify. Each lambda looks the key up by path afresh, so a key removed meanwhile yields
 * ERROR_KEY_DELETED, and modify lambdas set changed only when they alter the tree.
 */
#include <platform/registry.h>
#include <platform/state_root.h>

#include "hive_store.h"
#include "registry_tree.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>

using platform::reg::find_key;
using platform::reg::hive_store;
using platform::reg::KeyPath;
using platform::reg::RegKey;
using platform::reg::RegValue;

namespace {

// Predefined handles are the ids from here up to here plus the count of kHiveNames; the offset
// picks the hive, so kFirstPredefined + 2 is HKLM.
constexpr uintptr_t kFirstPredefined = 0x80000000u;
// The order is fixed by that offset; each name also selects the hive store and, in
// registry_hive_file, the file name.
constexpr const char* kHiveNames[] = {"HKCR", "HKCU", "HKLM", "HKU"};
// Limit on one path component, checked only when creating keys; a 256-unit name fails with
// ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameLength = 255;

// What a handle stands for: a key by its path, not by a node of a tree, so a
// change made by another process is seen through it.
struct KeyRef {
    // Index into kHiveNames.
    size_t hive = 0;
    // Components from the hive's root; empty for a predefined handle.
    KeyPath path;
    // Rights asked for when the handle was made; predefined handles carry KEY_ALL_ACCESS.
    REGSAM access = 0;

    // Every requested bit must be held, so a KEY_READ handle asked for KEY_SET_VALUE fails.
    bool allows(REGSAM rights) const { return (access & rights) == rights; }
    // Looked up by name on each use rather than held.
    platform::reg::HiveStore& store() const { return hive_store(kHiveNames[hive]); }
};

// Process-wide map from handle ids to KeyRefs, guarded by one mutex. Ids start at 0x1000 and grow
// by 4 with each add; closing removes the entry, so a closed id then answers ERROR_INVALID_HANDLE.
class HandleTable {
public:
    // Takes the next id and stores the ref under the lock, so concurrent adds get distinct ids.
    HKEY add(KeyRef ref) {
        std::lock_guard guard(m_lock);
        const uintptr_t id = m_next;
        m_next += 4;
        m_refs.emplace(id, std::move(ref));
        return reinterpret_cast<HKEY>(id);
    }
    // Predefined ids are answered without the lock, as a fresh ref to the hive root with full
    // rights. Others are copied out, so the caller keeps its KeyRef after the lock is released,
    // even if the handle is closed meanwhile.
    std::optional<KeyRef> find(HKEY key) const {
        const auto id = reinterpret_cast<uintptr_t>(key);
        if (id >= kFirstPredefined && id < kFirstPredefined + std::size(kHiveNames))
            return KeyRef{id - kFirstPredefined, {}, KEY_ALL_ACCESS};
        std::lock_guard guard(m_lock);
        auto it = m_refs.find(id);
        if (it == m_refs.end()) return std::nullopt;
        return it->second;
    }
    // Closing a predefined handle succeeds and changes nothing; an unknown or already closed id
    // gives ERROR_INVALID_HANDLE.
    LONG close(HKEY key) {
        const auto id = reinterpret_cast<uintptr_t>(key);
        if (id >= kFirstPredefined && id < kFirstPredefined + std::size(kHiveNames)) return ERROR_SUCCESS;
        std::lock_guard guard(m_lock);
        return m_refs.erase(id) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    }

private:
    // Mutable so the const find can lock it.
    mutable std::mutex m_lock;
    std::unordered_map<uintptr_t, KeyRef> m_refs;
    uintptr_t m_next = 0x1000;
};

// Function-local static, built on first use and shared by every thread.
HandleTable& handles() {
    static HandleTable table;
    return table;
}

// Appends sub to base; with a hive root's empty base the result is sub itself.
KeyPath joined(const KeyPath& base, const KeyPath& sub) {
    KeyPath path = base;
    path.insert(path.end(), sub.begin(), sub.end());
    return path;
}

// A null name stands for the key's default value, the same as an empty name.
std::u16string_view value_name(LPCWSTR name) { return name ? std::u16string_view(name) : std::u16string_view(); }

}  // namespace

// Walks from the handle's key down the existing subkeys and creates the rest, all within one
// modify of the hive. Opening a key that already exists needs no right on the base handle, while
// creating any part of the path needs KEY_CREATE_SUB_KEY. For example, from SYSTEM with sub a\b
// where only a exists, the walk stops at depth 1 and makes b.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    // Unlike RegOpenKeyExW, a null subkey is refused here; the out handle is cleared before
    // anything else can fail.
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const auto base = handles().find(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    // Malformed paths, such as one with a leading or doubled backslash, are refused before the
    // hive is touched.
    const auto sub = platform::reg::split_path(lpSubKey);
    if (!sub) return ERROR_BAD_PATHNAME;
    for (const auto& name : *sub)
        if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;

    // Built before the hive is entered; it reaches the table only once the tree agrees.
    KeyRef ref{base->hive, joined(base->path, *sub), samDesired};
    bool created = false;
    const LONG status = base->store().modify([&](RegKey& root, bool& changed) -> LONG {
        RegKey* key = find_key(root, base->path);
        // The base handle's key has gone, possibly removed by another process.
        if (!key) return ERROR_KEY_DELETED;
        size_t depth = 0;
        for (; depth < sub->size(); ++depth) {
            RegKey* next = key->child((*sub)[depth]);
            if (!next) break;
            key = next;
        }
        // Every component already exists: nothing changes and created stays false.
        if (depth == sub->size()) return ERROR_SUCCESS;
        if (!base->allows(KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        for (; depth < sub->size(); ++depth) key = &key->make_child((*sub)[depth]);
        // Kept outside the lambda to choose the disposition.
        created = changed = true;
        return ERROR_SUCCESS;
    });
    // On failure no handle is made and the out handle stays null.
    if (status != ERROR_SUCCESS) return status;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = handles().add(std::move(ref));
    return ERROR_SUCCESS;
}

// Checks within one read of the hive that the handle's key still exists and then that the subkey
// does. A missing handle key gives ERROR_KEY_DELETED; a missing subkey gives ERROR_FILE_NOT_FOUND.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const auto base = handles().find(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    const auto sub = platform::reg::split_path(lpSubKey);
    if (!sub) return ERROR_BAD_PATHNAME;

    const LONG status = base->store().read([&](const RegKey& root) -> LONG {
        const RegKey* key = find_key(root, base->path);
        if (!key) return ERROR_KEY_DELETED;
        return find_key(*key, *sub) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (status != ERROR_SUCCESS) return status;
    *phkResult = handles().add(KeyRef{base->hive, joined(base->path, *sub), samDesired});
    return ERROR_SUCCESS;
}

namespace {

// Runs `read` on the key an open handle names, as its hive stands, once the
// handle is known to allow `access`.
template <typename Read>
LONG read_open_key(HKEY hKey, REGSAM access, Read&& read) {
    const auto ref = handles().find(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!ref->allows(access)) return ERROR_ACCESS_DENIED;
    return ref->store().read([&](const RegKey& root) -> LONG {
        const RegKey* key = find_key(root, ref->path);
        // A handle whose path no longer resolves gives ERROR_KEY_DELETED rather than
        // ERROR_FILE_NOT_FOUND.
        return key ? read(*key) : ERROR_KEY_DELETED;
    });
}

// A value's type and data as the query calls give them: the size always, the
// data when the buffer holds it.
LONG copy_value(const RegValue& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = value.type;
    // Without a size pointer only the type is reported.
    if (!lpcbData) return ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(value.data.size());
    // Whether the caller's buffer suffices is judged before its size is overwritten with the
    // value's.
    const bool fits = *lpcbData >= size;
    *lpcbData = size;
    if (!lpData) return ERROR_SUCCESS;
    // The needed size has been written and the buffer is untouched: an 8-byte value with a 7-byte
    // buffer leaves *lpcbData at 8 and returns ERROR_MORE_DATA.
    if (!fits) return ERROR_MORE_DATA;
    // An empty value copies nothing.
    if (size) std::memcpy(lpData, value.data.data(), size);
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    // A data buffer with no size pointer cannot be bounded, so it is refused.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return read_open_key(hKey, KEY_QUERY_VALUE, [&](const RegKey& key) -> LONG {
        const RegValue* value = key.values.find(value_name(lpValueName));
        return value ? copy_value(*value, lpType, lpData, lpcbData) : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    // Data may be null only when its count is zero; that stores an empty value.
    if (!lpData && cbData) return ERROR_NOACCESS;
    const auto ref = handles().find(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!ref->allows(KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;

    // The bytes are copied before the hive is entered.
    RegValue value{dwType, std::vector<BYTE>(lpData, lpData + cbData)};
    return ref->store().modify([&](RegKey& root, bool& changed) -> LONG {
        RegKey* key = find_key(root, ref->path);
        if (!key) return ERROR_KEY_DELETED;
        // A new value is a change even when it equals a default one (REG_NONE, no data).
        const auto [slot, created] = key->values.emplace(value_name(lpValueName));
        // Rewriting an existing value with the same type and bytes leaves changed false.
        if (!created && *slot == value) return ERROR_SUCCESS;
        *slot = std::move(value);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
    // The name buffer and its count are required; reserved must be null.
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    return read_open_key(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const RegKey& key) -> LONG {
        // An index past the last subkey ends enumeration.
        if (dwIndex >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const std::u16string& name = key.subkeys[dwIndex].first;
        // As the real call, a short buffer leaves the count as it was.
        if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
        // The count, checked above, exceeds the length, so the name and its NUL fit; a 6-unit name
        // needs 7.
        std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *lpcchName = static_cast<DWORD>(name.size());
        // Keys have no class here: an empty string is reported, but a class buffer of zero units
        // cannot hold its NUL.
        if (lpcchClass) {
            if (lpClass && *lpcchClass == 0) return ERROR_MORE_DATA;
            if (lpClass) lpClass[0] = u'\0';
            *lpcchClass = 0;
        }
        // No write times are kept; the time is zero.
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

// Handles the name as RegEnumKeyExW does, then the value. The name is written before the data, so
// a short data buffer still leaves the name in place.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return read_open_key(hKey, KEY_QUERY_VALUE, [&](const RegKey& key) -> LONG {
        if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
        // Values are indexed by position in the order the key keeps them.
        const auto& [name, value] = key.values[dwIndex];
        if (*lpcchValueName <= name.size()) return ERROR_MORE_DATA;
        std::memcpy(lpValueName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *lpcchValueName = static_cast<DWORD>(name.size());
        return copy_value(value, lpType, lpData, lpcbData);
    });
}

// Deletes only a key without subkeys; the key named is the handle's path joined with lpSubKey.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    const auto ref = handles().find(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    const auto sub = platform::reg::split_path(lpSubKey);
    if (!sub) return ERROR_BAD_PATHNAME;
    const KeyPath target = joined(ref->path, *sub);
    if (target.empty()) return ERROR_ACCESS_DENIED;  // a hive's root

    return ref->store().modify([&](RegKey& root, bool& changed) -> LONG {
        // The handle's own key must still exist before its child is looked for.
        if (!find_key(root, ref->path)) return ERROR_KEY_DELETED;
        // The parent is found from the hive root by every component but the last.
        RegKey* parent = find_key(root, KeyPath(target.begin(), target.end() - 1));
        const RegKey* key = parent ? parent->child(target.back()) : nullptr;
        if (!key) return ERROR_FILE_NOT_FOUND;
        // A key with subkeys is refused and left whole.
        if (!key->subkeys.empty()) return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(target.back());
        changed = true;
        return ERROR_SUCCESS;
    });
}

// A null name deletes the default value.
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    const auto ref = handles().find(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!ref->allows(KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;

    return ref->store().modify([&](RegKey& root, bool& changed) -> LONG {
        RegKey* key = find_key(root, ref->path);
        if (!key) return ERROR_KEY_DELETED;
        // erase returns how many values went, so zero means the name was absent.
        if (!key->values.erase(value_name(lpValueName))) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// With no subkey path it empties the handle's key in place, keeping the key; otherwise it removes
// the named subtree under that key.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    const auto ref = handles().find(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    const auto sub = platform::reg::split_path(lpSubKey);
    if (!sub) return ERROR_BAD_PATHNAME;

    return ref->store().modify([&](RegKey& root, bool& changed) -> LONG {
        RegKey* base = find_key(root, ref->path);
        if (!base) return ERROR_KEY_DELETED;
        if (sub->empty()) {
            // Emptying an already empty key counts as no change.
            changed = !base->subkeys.empty() || !base->values.empty();
            base->subkeys.clear();
            base->values.clear();
            return ERROR_SUCCESS;
        }
        // The parent is looked up below the handle's key, not from the root.
        RegKey* parent = find_key(*base, KeyPath(sub->begin(), sub->end() - 1));
        // A missing parent and a missing last component both give ERROR_FILE_NOT_FOUND.
        if (!parent || !parent->subkeys.erase(sub->back())) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY hKey) { return handles().close(hKey); }

namespace platform {
// Passed through to the store; the tests use it to run code when a writer reaches its commit, and
// pass null to clear it.
void set_hive_commit_hook(void (*hook)()) { reg::set_commit_hook(hook); }
}  // namespace platform

namespace platform {
// Only predefined handles name a hive file; any other handle gives an empty path. The HKLM handle
// maps to registry/HKLM.reg under the state root.
std::filesystem::path registry_hive_file(HKEY hive) {
    const auto id = reinterpret_cast<uintptr_t>(hive);
    if (id < kFirstPredefined || id >= kFirstPredefined + std::size(kHiveNames)) return {};
    return state_root() / "registry" / (std::string(kHiveNames[id - kFirstPredefined]) + ".reg");
}

LSTATUS registry_hive_error(HKEY hive, std::string* why) {
    const auto id = reinterpret_cast<uintptr_t>(hive);
    if (id < kFirstPredefined || id >= kFirstPredefined + std::size(kHiveNames)) return ERROR_INVALID_HANDLE;
    auto& store = hive_store(kHiveNames[id - kFirstPredefined]);
    // A read that does nothing still loads the hive, so its status is the hive's load status.
    const LSTATUS error = store.read([](const RegKey&) { return ERROR_SUCCESS; });
    // The reason is cleared on success.
    if (why) *why = error == ERROR_SUCCESS ? std::string() : store.unreadable_reason();
    return error;
}
}  // namespace platform
