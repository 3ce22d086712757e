// Two files of the state root beside the started deletions, one per kind
// (state_record's stores: one rewrite per change, readers never wait for a
// write), and the creations this service runs under a leaf lock of their own.
#include <model/started_creates.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "state_record.h"

namespace started_creates {

namespace {

using state_record::Change;
using state_record::Snapshot;
using Outcome = state_record::Store::Outcome;

struct Line {
    std::u16string appliance, name, uuid;
};

struct Running {
    Kind kind;
    std::u16string appliance, name;
    bool operator==(const Running&) const = default;
};

std::mutex g_runningLock;
// The creations this service is running: their entries are not leftovers.
std::vector<Running> g_running;

// The names of the appliance's creations running now (a few at most).
std::vector<std::u16string> RunningNames(Kind kind, const std::u16string& appliance) {
    std::lock_guard lock(g_runningLock);
    std::vector<std::u16string> names;
    for (const Running& running : g_running)
        if (running.kind == kind && running.appliance == appliance) names.push_back(running.name);
    return names;
}

void StopRunning(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    std::lock_guard lock(g_runningLock);
    std::erase(g_running, Running{kind, appliance, name});
}

// appliance TAB name [TAB uuid].
std::optional<Line> Parse(std::string_view text) {
    const std::vector<std::string> fields = state_record::Split(text, '\t');
    if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
    auto appliance = state_record::Unescape(fields[0]), name = state_record::Unescape(fields[1]);
    std::optional<std::u16string> uuid = std::u16string();
    if (fields.size() == 3) uuid = state_record::Unescape(fields[2]);
    if (!appliance || !name || !uuid || appliance->empty() || name->empty()) return std::nullopt;
    return Line{std::move(*appliance), std::move(*name), std::move(*uuid)};
}

std::optional<std::u16string> ApplianceOf(std::string_view text) {
    std::optional<Line> line = Parse(text);
    return line ? std::optional<std::u16string>(std::move(line->appliance)) : std::nullopt;
}

std::string Format(const Line& entry) {
    std::string text = state_record::Escape(entry.appliance) + '\t' + state_record::Escape(entry.name);
    if (!entry.uuid.empty()) text += '\t' + state_record::Escape(entry.uuid);
    return text;
}

state_record::Store& Record(Kind kind) {
    return state_record::StoreOf(kind == Kind::Volume ? "started-creates" : "started-igroups", ApplianceOf);
}

// Gives `take` each entry of the appliance with the index of its line.
template <typename Take>
void Walk(const Snapshot& snapshot, const std::u16string& appliance, const Take& take) {
    for (const uint32_t index : snapshot.Of(appliance))
        if (std::optional<Line> line = Parse(snapshot.Lines()[index])) take(index, *line);
}

}  // namespace

Added Add(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    {
        // One entry per name: a second creation of it must not end the first's.
        std::lock_guard lock(g_runningLock);
        if (std::find(g_running.begin(), g_running.end(), Running{kind, appliance, name}) != g_running.end())
            return Added::Taken;
        // Running before its entry is written, so that no reading takes the entry for a leftover.
        g_running.push_back({kind, appliance, name});
    }
    bool taken = false;
    const Outcome outcome = Record(kind).Rewrite([&](const Snapshot& snapshot) {
        taken = false;
        Walk(snapshot, appliance, [&](uint32_t, const Line& line) { taken = taken || line.name == name; });
        Change change;
        if (!taken) change.add.push_back(Format({appliance, name, {}}));
        return change;
    });
    if (outcome == Outcome::Written) return Added::Recorded;
    StopRunning(kind, appliance, name);
    return outcome == Outcome::Unchanged && taken ? Added::Taken : Added::NotWritten;
}

void SetUuid(const std::u16string& appliance, const std::u16string& volume, const std::u16string& uuid) {
    Record(Kind::Volume).Rewrite([&](const Snapshot& snapshot) {
        Change change;
        Walk(snapshot, appliance, [&](uint32_t index, const Line& line) {
            if (line.name == volume && line.uuid != uuid) change.replace.emplace_back(index, Format({appliance, volume, uuid}));
        });
        return change;
    });
}

void Remove(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    RemoveAll(kind, appliance, {name});
}

void RemoveAll(Kind kind, const std::u16string& appliance, const std::vector<std::u16string>& names) {
    if (names.empty()) return;
    for (const std::u16string& name : names) StopRunning(kind, appliance, name);
    const std::unordered_set<std::u16string> ending(names.begin(), names.end());
    Record(kind).Rewrite([&](const Snapshot& snapshot) {
        Change change;
        Walk(snapshot, appliance, [&](uint32_t index, const Line& line) {
            if (ending.contains(line.name)) change.drop.push_back(index);
        });
        return change;
    });
}

void Leave(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    StopRunning(kind, appliance, name);
}

std::vector<Entry> Interrupted(Kind kind, const std::u16string& appliance) {
    return EndInterrupted(kind, appliance, [](const Entry&) { return false; });
}

bool HasInterrupted(Kind kind, const std::u16string& appliance) {
    const std::shared_ptr<const Snapshot> snapshot = Record(kind).Current();
    if (!snapshot) return false;
    const std::vector<std::u16string> running = RunningNames(kind, appliance);
    bool found = false;
    Walk(*snapshot, appliance, [&](uint32_t, const Line& line) {
        found = found || std::find(running.begin(), running.end(), line.name) == running.end();
    });
    return found;
}

std::vector<Entry> EndInterrupted(Kind kind, const std::u16string& appliance,
                                  const std::function<bool(const Entry&)>& done) {
    std::vector<Entry> kept;
    const Outcome outcome = Record(kind).Rewrite([&](const Snapshot& snapshot) {
        kept.clear();
        // Read after the snapshot: a creation is running before its entry is written.
        const std::vector<std::u16string> running = RunningNames(kind, appliance);
        Change change;
        Walk(snapshot, appliance, [&](uint32_t index, Line& line) {
            if (std::find(running.begin(), running.end(), line.name) != running.end()) return;
            Entry entry{std::move(line.name), std::move(line.uuid)};
            if (done(entry))
                change.drop.push_back(index);
            else
                kept.push_back(std::move(entry));
        });
        return change;
    });
    if (outcome == Outcome::Unread) kept.clear();
    return kept;
}

std::filesystem::path RecordFile(Kind kind) { return Record(kind).File(); }

std::vector<std::u16string> Names(Kind kind, const std::u16string& appliance) {
    std::vector<std::u16string> names;
    if (const std::shared_ptr<const Snapshot> snapshot = Record(kind).Current())
        Walk(*snapshot, appliance, [&](uint32_t, Line& line) { names.push_back(std::move(line.name)); });
    return names;
}

}  // namespace started_creates
