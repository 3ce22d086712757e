#pragma once
// A record of this host's started changes kept in the state root: one file,
// one line an entry of tab-separated fields, rewritten whole (written
// atomically and synced, so a service killed while writing leaves the old
// record or the new one, never half of one).
//
// The file is read as it is written: without following a link, and only a
// regular file. A reading is one pass over it holding one line at a time (a
// line longer than any entry is damaged and passes in pieces), and a rewrite
// streams the file through into its replacement, so a record costs the
// memory of the entries its reader keeps, whatever its size. The lines a
// rewrite does not change, damaged ones included, go through byte for byte,
// and a last line without a line end stays the last and without one (the
// lines a rewrite adds go before it).
//
// A record changes only by a rewrite, and is read at every reading of every
// appliance: what the last pass found of the appliances this process reads
// (record_cache.h) serves the readings and rewrites that follow for as long
// as the file is the one that pass read, so a record that did not change is
// not read again, and a change reads it once, in the pass that writes it. A
// pass over a file read whole before (its damaged lines named then) parses
// only the lines of the appliances it gathers: another appliance's line is
// told by its first field.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/unique_fd.h>

#include "record_cache.h"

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

// What a rewrite does with one of the appliance's entries.
struct Fate {
    enum class Kind : uint8_t { Keep, Drop, Replace };
    Kind kind = Kind::Keep;
    std::string line;  // written in its place (Replace)

    static Fate Keep() { return {}; }
    static Fate Drop() { return {Kind::Drop, {}}; }
    static Fate Replace(std::string line) { return {Kind::Replace, std::move(line)}; }
};

// A rewrite's decisions, asked afresh at each pass over the file.
struct Edit {
    // The file is open and no entry seen yet.
    std::function<void()> start = [] {};
    // Each of the appliance's entries, in file order.
    std::function<Fate(std::string_view entry)> entry = [](std::string_view) { return Fate::Keep(); };
    // After the last line: the lines added at the end.
    std::function<std::vector<std::string>()> added = [] { return std::vector<std::string>(); };
};

// One record file. Its lock (`m_write`) orders the rewrites and is never held
// across an appliance request; a reading takes none but its cache's (a leaf,
// held only to look entries up or keep them).
class Store {
public:
    Store(std::filesystem::path file, Classify classify);

    // Gives `take` each of the appliance's entries in file order, `opened`
    // first once the file is open. False when the file could not be read (a
    // link, not a regular file, too many open files, no access, an I/O error;
    // named once in the event log): such a record is neither empty nor to be
    // rewritten. A file that does not exist is empty. Also false, with
    // nothing named, when the calling thread's stop was asked meanwhile
    // (record_pass_stop).
    bool Read(const std::u16string& appliance, const std::function<void(std::string_view entry)>& take,
              const std::function<void()>& opened = [] {});
    const std::filesystem::path& File() const { return m_file; }

    enum class Outcome { Unread, Unchanged, Written, NotWritten };
    // `edit` says what changes in the appliance's entries as the file holds
    // them. It runs first without the write lock, over the entries the cache
    // holds of the file as it is (or in a pass over it), and a change of
    // nothing ends there (so a reading with nothing to change waits for no
    // one's write); otherwise it runs again under the write lock in the pass
    // that writes the file anew, once.
    Outcome Rewrite(const std::u16string& appliance, const Edit& edit);

private:
    class Output;
    // The file as a pass reads it (no descriptor: there is none).
    struct Opened {
        platform::UniqueFd fd;
        FileIdentity identity;
    };
    // The file opened for a pass; nothing when it cannot be read (named in the event log).
    std::optional<Opened> Open();
    // One pass over what `Open` gave: false when it could not be read (named
    // in the event log). It gathers the entries the cache keeps of the file,
    // or, writing, of its replacement.
    bool Pass(const Opened& file, const std::u16string& appliance, const Edit& edit, Output* out, bool& changed,
              RecordCache::Gathering& gathered);
    // The edit run over the cached entries of the file as opened; nothing when the cache holds none.
    std::optional<bool> ChangesCached(const Opened& file, const std::u16string& appliance, const Edit& edit);
    Outcome Write(const std::u16string& appliance, const Edit& edit);

    const std::filesystem::path m_file;
    const Classify m_classify;
    std::mutex m_write;
    RecordCache m_cache;
};

// The store of a record of the model's part of the state root (one per file
// for the life of the process).
Store& StoreOf(const char* name, Classify classify);

}  // namespace state_record
