#pragma once
// A record of this host's started changes kept in the state root: one file,
// one line an entry of tab-separated fields, rewritten whole (written
// atomically and synced, so a service killed while writing leaves the old
// record or the new one, never half of one).
//
// The file is read once and kept as read (its text and an index of its lines
// by appliance) until it changes on disk, so a reading of one appliance costs
// the lines of that appliance, and a change of any size is one rewrite.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace state_record {

// The characters that separate values, and '%' itself, travel as %XX.
std::string Escape(const std::u16string& text);
// Nothing for a '%' not followed by two hex digits: the line was damaged.
std::optional<std::u16string> Unescape(std::string_view text);
std::vector<std::string> Split(std::string_view text, char separator);
// A decimal number and nothing else.
template <typename T>
std::optional<T> Number(std::string_view text);

// The appliance of a line that reads as an entry; nothing for a damaged line.
using Classify = std::optional<std::u16string> (*)(std::string_view line);

// One reading of a record file. Never changed once made: readers share it
// without a lock. Its views point into its own text, so it is neither copied
// nor moved.
class Snapshot {
public:
    Snapshot(std::string text, Classify classify);
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Every line but the blank ones, in file order.
    const std::vector<std::string_view>& Lines() const { return m_lines; }
    // The lines of the appliance's entries (indices into Lines()).
    const std::vector<uint32_t>& Of(const std::u16string& appliance) const;
    // The damaged lines: how many, and the first few with their line numbers.
    size_t DamagedCount() const { return m_damagedCount; }
    const std::vector<std::pair<size_t, std::string_view>>& FirstDamaged() const { return m_firstDamaged; }

private:
    const std::string m_text;
    std::vector<std::string_view> m_lines;
    std::unordered_map<std::u16string, std::vector<uint32_t>> m_byAppliance;
    size_t m_damagedCount = 0;
    std::vector<std::pair<size_t, std::string_view>> m_firstDamaged;
};

// What a rewrite does to the lines of a snapshot; the damaged lines and the
// other appliances' stay as they are.
struct Change {
    std::vector<uint32_t> drop;                              // lines that go
    std::vector<std::pair<uint32_t, std::string>> replace;  // lines written anew
    std::vector<std::string> add;                            // lines added at the end
    bool Empty() const { return drop.empty() && replace.empty() && add.empty(); }
};

// What a file is now: a change on disk (this process's or another's write, a
// hand's edit) shows as another identity.
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const Identity& other) const;
};

// One record file. Three locks, none held across an appliance request:
// `m_write` orders the rewrites, `m_load` one reading of the file at a time,
// and the cache lock (a leaf) only the hand-over of the snapshot.
class Store {
public:
    Store(std::filesystem::path file, Classify classify);

    // The record as the file holds it now (read again only when it changed on
    // disk); nothing when the file could not be read whole (too many open
    // files, no access, an I/O error; named in the event log): such a record is
    // neither empty nor to be rewritten. A file that does not exist is empty.
    std::shared_ptr<const Snapshot> Current();
    const std::filesystem::path& File() const { return m_file; }

    enum class Outcome { Unread, Unchanged, Written, NotWritten };
    // `edit` says what changes in the record as the file holds it. It runs
    // first without the write lock, and a change of nothing ends there (so a
    // reading with nothing to change waits for no one's write); otherwise it
    // runs again under the write lock on the record as it is then, and the
    // file is rewritten once. `edit` must start afresh each time it runs.
    Outcome Rewrite(const std::function<Change(const Snapshot&)>& edit);

private:
    std::shared_ptr<const Snapshot> Cached(const Identity& identity);
    std::shared_ptr<const Snapshot> Load();
    void Install(std::shared_ptr<const Snapshot> snapshot, const Identity& identity);
    std::string Compose(const Snapshot& snapshot, const Change& change) const;

    const std::filesystem::path m_file;
    const Classify m_classify;
    std::mutex m_write, m_load, m_cacheLock;
    std::shared_ptr<const Snapshot> m_snapshot;  // under m_cacheLock
    Identity m_identity;                          // of m_snapshot
};

// The store of a record of the model's part of the state root (one per file
// for the life of the process).
Store& StoreOf(const char* name, Classify classify);

}  // namespace state_record
