#pragma once
// What the last pass over a record file found of the appliances this process
// reads, kept with the identity of the file it read, so that the readings and
// rewrites that follow while the file stays that one need not read it again.
//
// Only the entries of appliances this process has asked the record about are
// kept (those of appliances it does not read, however many, never are), and
// none of an appliance whose entries pass a bound: such an appliance's
// readings go to the file, as they would with no cache. Its lock is a leaf,
// held only to look entries up or to keep a pass's.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace state_record {

// A rewrite puts a new file in place; a change made in place moves its size
// or its modification time. A file that does not exist is one identity of its
// own.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;

    bool operator==(const FileIdentity&) const = default;
    // The identity of an open file (nothing when it cannot be asked).
    static std::optional<FileIdentity> Of(int fd);
};

class RecordCache {
public:
    // The entries of the appliances known when a pass began, in file order,
    // as the pass meets them.
    class Gathering {
    public:
        // Kept only when `appliance` is among those gathered.
        void Add(const std::u16string& appliance, std::string_view entry);
        std::vector<std::u16string> Appliances() const;
        // Nothing of this pass is to be kept.
        void Spoil();

    private:
        friend class RecordCache;
        struct Entries {
            std::vector<std::string> lines;
            size_t bytes = 0;
            bool whole = true;  // false once past the bound: none kept
        };
        std::map<std::u16string, Entries, std::less<>> m_of;
    };

    // Marks `appliance` as one this process reads, and begins a pass that
    // gathers the entries of each such appliance.
    Gathering Begin(const std::u16string& appliance);
    // What a pass gathered is the content of the file of `identity` (the file
    // read, unchanged through the pass, or the replacement written).
    void Keep(const FileIdentity& identity, Gathering&& gathered);
    // Whether the last pass read the file of `identity`: each of its lines
    // was read then, and its damaged lines named.
    bool Holds(const FileIdentity& identity);
    // The appliance's entries in the file of `identity`; nothing when they are not kept.
    std::optional<std::vector<std::string>> EntriesOf(const std::u16string& appliance, const FileIdentity& identity);

private:
    std::mutex m_lock;
    std::set<std::u16string, std::less<>> m_appliances;  // those asked about
    std::optional<FileIdentity> m_identity;
    std::map<std::u16string, std::vector<std::string>, std::less<>> m_entries;
};

}  // namespace state_record
