#pragma once
// The stored appliance list: one per process, loaded from the service's
// Parameters\Filers key on first use and saved after each commit. The
// providers read it at every list pass; the administration class changes it.
#include <hostlib/autolock.h>
#include <model/filer_record.h>
#include <platform/critical_section.h>
#include <platform/provider_admin.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline constexpr const WCHAR* kFilersKey = u"SYSTEM\\CurrentControlset\\Services\\SanProvD\\Parameters\\Filers";
// At most this many records are read from the registry.
inline constexpr DWORD kMaxFilerRecords = 250;

class filer_record_list {
public:
    filer_record_list();
    ~filer_record_list();
    filer_record_list(const filer_record_list&) = delete;
    filer_record_list& operator=(const filer_record_list&) = delete;

    // Reads the registry into the list when the file that holds it changed
    // since the list was last read (S_FALSE when it did not, or the Filers key
    // does not exist: the list is then empty). Another writer's change (reg,
    // a restored file) replaces the whole list, so no one sees two versions;
    // a read that fails leaves the list as it was. The records missing
    // one of their values are skipped and named in one event; a file that
    // cannot be read is named in one event with why, and its failure returned.
    HRESULT Load();
    // Why the last load could not read the stored list (S_OK: it could).
    HRESULT Unreadable() const { return m_unreadable.hr; }
    // What could not be read, for the messages that say so: the message
    // (the list's file, or the key store that protects its passwords), the
    // file and the cause in words.
    struct Failure {
        HRESULT hr = S_OK;
        DWORD message = 0;
        std::u16string file, reason;
    };
    const Failure& UnreadableFile() const { return m_unreadable; }
    // The file that holds the list, for the messages that name it.
    static std::u16string StoredFile();
    // The system's words for a failure, or its code when it has none.
    static std::u16string FailureText(HRESULT hr);
    // Applies deletions and writes changed records, all in one replacement of
    // the hive. When any record cannot be deleted or written nothing is
    // written, every record keeps its marks and that failure is returned.
    HRESULT Save();
    // A new record marked changed; an empty key gets a new one. Only for keys
    // the list does not hold. A NULL password is "".
    // Runs `change` on the list and saves what it changed, as one step under
    // the list's lock. A change that fails, or that cannot be saved, is
    // undone: the list stays as it was on disk and in memory, so what the
    // disk refused is not used by the running service either.
    template <typename Changes>
    HRESULT Change(Changes&& change);
    CFilerRecord* Add(const std::u16string& key, const std::u16string& dnsName, const std::u16string& userName,
                      const WCHAR* password, int32_t type);
    void Clear();

    // Every walk of the map and every change of a record in it holds the lock.
    CRITICAL_SECTION m_lock;
    std::map<std::u16string, std::unique_ptr<CFilerRecord>> m_map;

private:
    using Records = std::map<std::u16string, std::unique_ptr<CFilerRecord>>;
    Records Copy() const;
    HRESULT ReportUnreadable(HRESULT hr);
    HRESULT ReportKeyStoreUnusable(HRESULT hr);
    HRESULT Report(Failure failure);
    void ReportIncomplete(const std::vector<std::u16string>& keys);
    // What identifies one version of the stored file: each write replaces it.
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        long long modified = 0, changed = 0;  // ns
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StoredStamp();
    HRESULT Read(Records& records);
    std::optional<FileStamp> m_readStamp;           // the version the list holds
    std::set<std::u16string> m_reportedIncomplete;  // each is reported once per process
    Failure m_unreadable;                           // why the list could not be read at the last load
};

template <typename Changes>
HRESULT filer_record_list::Change(Changes&& change) {
    CCriticalSectionHolder hold(&m_lock);
    Records before = Copy();
    HRESULT hr = change();
    if (SUCCEEDED(hr)) hr = Save();
    if (FAILED(hr)) m_map.swap(before);
    return hr;
}

// The process's list.
filer_record_list& process_filer_record_list();

// Record utilities of the administration interface.
// TRUE when the record must be refused; the reason is traced.
bool IsBadFilerRecReadPtr(const FILER_RECORD* pfr);
// What a commit accepts: as above, except that the type is checked only for a
// record to be added or changed, and a key must be usable as a registry key
// name (at most 254 units, no "\" or "/").
bool IsBadFilerRecForCommit(const FILER_RECORD* pfr);
// Frees the readable strings, then the record when it is readable.
void free_filer_record(FILER_RECORD* pfr);
// A new key: a GUID in text, lower case, no braces; empty when none can be made.
std::u16string new_guid_key();
