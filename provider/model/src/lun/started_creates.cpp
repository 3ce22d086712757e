// Two files of the state root beside the started deletions, one per kind
// (state_record's stores: one rewrite per change, readers never wait for a
// write), and the creations this service runs under a leaf lock of their own.
#include <model/started_creates.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "state_record.h"

namespace started_creates {

namespace {

using state_record::Edit;
using state_record::Fate;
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

// Gives `take` each entry of the appliance, `opened` first; false when the record could not be read.
template <typename Take>
bool Walk(Kind kind, const std::u16string& appliance, const Take& take, const std::function<void()>& opened = [] {}) {
    return Record(kind).Read(
        appliance,
        [&](std::string_view text) {
            if (std::optional<Line> line = Parse(text)) take(*line);
        },
        opened);
}

// What becomes of each entry of the appliance in a rewrite, as `decide` says of its parsed line.
template <typename Decide>
std::function<Fate(std::string_view)> Entries(const Decide& decide) {
    return [&decide](std::string_view text) {
        std::optional<Line> line = Parse(text);
        return line ? decide(*line) : Fate::Keep();
    };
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
    const auto see = [&](const Line& line) {
        taken = taken || line.name == name;
        return Fate::Keep();
    };
    const Outcome outcome = Record(kind).Rewrite(
        appliance, {.start = [&] { taken = false; },
                    .entry = Entries(see),
                    .added = [&] {
                        return taken ? std::vector<std::string>() : std::vector{Format({appliance, name, {}})};
                    }});
    if (outcome == Outcome::Written) return Added::Recorded;
    StopRunning(kind, appliance, name);
    return outcome == Outcome::Unchanged && taken ? Added::Taken : Added::NotWritten;
}

void SetUuid(const std::u16string& appliance, const std::u16string& volume, const std::u16string& uuid) {
    const auto set = [&](const Line& line) {
        return line.name == volume && line.uuid != uuid ? Fate::Replace(Format({appliance, volume, uuid})) : Fate::Keep();
    };
    Record(Kind::Volume).Rewrite(appliance, {.entry = Entries(set)});
}

void Remove(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    RemoveAll(kind, appliance, {name});
}

void RemoveAll(Kind kind, const std::u16string& appliance, const std::vector<std::u16string>& names) {
    if (names.empty()) return;
    for (const std::u16string& name : names) StopRunning(kind, appliance, name);
    const std::unordered_set<std::u16string> ending(names.begin(), names.end());
    const auto end = [&](const Line& line) { return ending.contains(line.name) ? Fate::Drop() : Fate::Keep(); };
    Record(kind).Rewrite(appliance, {.entry = Entries(end)});
}

void Leave(Kind kind, const std::u16string& appliance, const std::u16string& name) {
    StopRunning(kind, appliance, name);
}

std::vector<Entry> Interrupted(Kind kind, const std::u16string& appliance) {
    return EndInterrupted(kind, appliance, [](const Entry&) { return false; });
}

bool HasInterrupted(Kind kind, const std::u16string& appliance) {
    std::vector<std::u16string> running;
    bool found = false;
    // Running read once the file is open: a creation is running before its entry is written.
    const bool read = Walk(
        kind, appliance,
        [&](const Line& line) { found = found || std::find(running.begin(), running.end(), line.name) == running.end(); },
        [&] { running = RunningNames(kind, appliance); });
    return read && found;
}

std::vector<Entry> EndInterrupted(Kind kind, const std::u16string& appliance,
                                  const std::function<bool(const Entry&)>& done) {
    std::vector<Entry> kept;
    std::vector<std::u16string> running;
    // The entries that end are never held: they end in the rewrite's pass.
    const auto decide = [&](Line& line) {
        if (std::find(running.begin(), running.end(), line.name) != running.end()) return Fate::Keep();
        Entry entry{std::move(line.name), std::move(line.uuid)};
        if (done(entry)) return Fate::Drop();
        kept.push_back(std::move(entry));
        return Fate::Keep();
    };
    const auto start = [&] {
        kept.clear();
        // Read once the file is open: a creation is running before its entry is written.
        running = RunningNames(kind, appliance);
    };
    const Outcome outcome = Record(kind).Rewrite(appliance, {.start = start, .entry = Entries(decide)});
    if (outcome == Outcome::Unread) kept.clear();
    return kept;
}

std::filesystem::path RecordFile(Kind kind) { return Record(kind).File(); }

std::vector<std::u16string> Names(Kind kind, const std::u16string& appliance) {
    std::vector<std::u16string> names;
    Walk(kind, appliance, [&](Line& line) { names.push_back(std::move(line.name)); });
    return names;
}

}  // namespace started_creates
