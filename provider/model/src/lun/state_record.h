#pragma once
// A record of this host's started changes kept in the state root: one file,
// one line an entry of tab-separated fields, read and rewritten whole (written
// atomically and synced, so a service killed while writing leaves the old
// record or the new one, never half of one).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The record's file in the model's part of the state root.
std::filesystem::path File(const char* name);
// Gives each line of the file to `take`; a line it cannot read (false) is
// named once in the event log with the file and the line and given back, so
// that each rewrite keeps it as it is for a hand to mend. Blank lines are
// neither. A file that does not exist has no line. Nothing when the file could
// not be read whole (too many open files, no access, an I/O error; named in
// the event log): such a record is neither empty nor to be rewritten.
std::optional<std::vector<std::string>> ReadLines(const std::filesystem::path& file,
                                                  const std::function<bool(const std::string&)>& take);
// The unreadable lines first, where they were read, then the entries' lines.
bool WriteLines(const std::filesystem::path& file, const std::vector<std::string>& unreadable,
                const std::vector<std::string>& lines);

// What a record file holds: the entries, and the lines that could not be read.
template <typename Entry>
struct Record {
    std::vector<Entry> entries;
    std::vector<std::string> unreadable;
};

// `parse`: a line to its entry, or nothing. Nothing when the file could not
// be read: a change that needs it is refused, and a reader finds no entry.
template <typename Entry, typename Parse>
std::optional<Record<Entry>> Read(const std::filesystem::path& file, const Parse& parse) {
    Record<Entry> record;
    std::optional<std::vector<std::string>> unreadable = ReadLines(file, [&](const std::string& line) {
        std::optional<Entry> entry = parse(line);
        if (entry) record.entries.push_back(std::move(*entry));
        return entry.has_value();
    });
    if (!unreadable) return std::nullopt;
    record.unreadable = std::move(*unreadable);
    return record;
}

// `format`: an entry to its line.
template <typename Entry, typename Format>
bool Write(const std::filesystem::path& file, const Record<Entry>& record, const Format& format) {
    std::vector<std::string> lines;
    for (const Entry& entry : record.entries) lines.push_back(format(entry));
    return WriteLines(file, record.unreadable, lines);
}

}  // namespace state_record
