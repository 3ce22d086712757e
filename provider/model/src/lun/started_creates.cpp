// Two files of the state root beside the started deletions, one per kind,
// read and rewritten whole under a process-wide lock (a leaf: nothing is
// taken while it is held).
#include <model/started_creates.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "state_record.h"

namespace started_creates {

namespace {

struct Line {
    std::u16string appliance, name, uuid;
    bool Names(const std::u16string& a, const std::u16string& n) const { return appliance == a && name == n; }
};

struct Running {
    Kind kind;
    std::u16string appliance, name;
    bool operator==(const Running&) const = default;
};

std::mutex g_lock;
// The creations this service is running: their entries are not leftovers.
std::vector<Running> g_running;

std::filesystem::path File(Kind kind) {
    return state_record::File(kind == Kind::Volume ? "started-creates" : "started-igroups");
}

using Record = state_record::Record<Line>;

// appliance TAB name [TAB uuid].
std::optional<Line> Parse(const std::string& text) {
    const std::vector<std::string> fields = state_record::Split(text, '\t');
    if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
    auto appliance = state_record::Unescape(fields[0]), name = state_record::Unescape(fields[1]);
    std::optional<std::u16string> uuid = std::u16string();
    if (fields.size() == 3) uuid = state_record::Unescape(fields[2]);
    if (!appliance || !name || !uuid || appliance->empty() || name->empty()) return std::nullopt;
    return Line{std::move(*appliance), std::move(*name), std::move(*uuid)};
}

// Nothing when the file could not be read (named in the event log).
std::optional<Record> Read(Kind kind) { return state_record::Read<Line>(File(kind), Parse); }

bool Write(Kind kind, const Record& record) {
    return state_record::Write(File(kind), record, [](const Line& entry) {
        std::string text = state_record::Escape(entry.appliance) + '\t' + state_record::Escape(entry.name);
        if (!entry.uuid.empty()) text += '\t' + state_record::Escape(entry.uuid);
        return text;
    });
}

// Drops the entry of that name from the file (nothing written when it holds none).
void Erase(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    std::optional<Record> record = Read(kind);
    if (record && std::erase_if(record->entries, [&](const Line& line) { return line.Names(appliance, name); }))
        Write(kind, *record);
}

}  // namespace

Added Add(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read(kind);
    if (!record) return Added::NotWritten;
    std::vector<Line>& entries = record->entries;
    // One entry per name: a second creation of it must not end the first's.
    if (std::any_of(entries.begin(), entries.end(), [&](const Line& line) { return line.Names(appliance, name); }) ||
        std::find(g_running.begin(), g_running.end(), Running{kind, appliance, name}) != g_running.end())
        return Added::Taken;
    entries.push_back({appliance, name, {}});
    if (!Write(kind, *record)) return Added::NotWritten;
    g_running.push_back({kind, appliance, name});
    return Added::Recorded;
}

void SetUuid(const std::u16string& appliance, const std::u16string& volume, const std::u16string& uuid) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read(Kind::Volume);
    if (!record) return;
    for (Line& line : record->entries)
        if (line.Names(appliance, volume)) line.uuid = uuid;
    Write(Kind::Volume, *record);
}

void Remove(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    std::lock_guard lock(g_lock);
    std::erase(g_running, Running{kind, appliance, name});
    Erase(kind, appliance, name);
}

void Leave(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    std::lock_guard lock(g_lock);
    std::erase(g_running, Running{kind, appliance, name});
}

std::vector<Entry> Interrupted(Kind kind, const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::vector<Entry> interrupted;
    std::optional<Record> record = Read(kind);
    if (!record) return interrupted;
    for (Line& line : record->entries)
        if (line.appliance == appliance &&
            std::find(g_running.begin(), g_running.end(), Running{kind, appliance, line.name}) == g_running.end())
            interrupted.push_back({std::move(line.name), std::move(line.uuid)});
    return interrupted;
}

std::filesystem::path RecordFile(Kind kind) { return File(kind); }

std::vector<std::u16string> Names(Kind kind, const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::vector<std::u16string> names;
    std::optional<Record> record = Read(kind);
    if (!record) return names;
    for (Line& line : record->entries)
        if (line.appliance == appliance) names.push_back(std::move(line.name));
    return names;
}

}  // namespace started_creates
