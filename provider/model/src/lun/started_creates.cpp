// One file of the state root beside the started deletions, read and rewritten
// whole under a process-wide lock (a leaf: nothing is taken while it is held).
#include <model/started_creates.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "state_record.h"

namespace started_creates {

namespace {

using Entry = std::pair<std::u16string, std::u16string>;  // appliance, volume

std::mutex g_lock;
// The creations this service is running: their entries are not leftovers.
std::vector<Entry> g_running;

std::filesystem::path File() { return state_record::File("started-creates"); }

using Record = state_record::Record<Entry>;

// appliance TAB volume.
std::optional<Entry> Parse(const std::string& line) {
    const std::vector<std::string> fields = state_record::Split(line, '\t');
    if (fields.size() != 2) return std::nullopt;
    auto appliance = state_record::Unescape(fields[0]), volume = state_record::Unescape(fields[1]);
    if (!appliance || !volume || appliance->empty() || volume->empty()) return std::nullopt;
    return Entry{std::move(*appliance), std::move(*volume)};
}

Record Read() { return state_record::Read<Entry>(File(), Parse); }

bool Write(const Record& record) {
    return state_record::Write(File(), record, [](const Entry& entry) {
        return state_record::Escape(entry.first) + '\t' + state_record::Escape(entry.second);
    });
}

}  // namespace

bool Add(const std::u16string& appliance, const std::u16string& volume) {
    const Entry entry{appliance, volume};
    std::lock_guard lock(g_lock);
    Record record = Read();
    std::erase(record.entries, entry);
    record.entries.push_back(entry);
    if (!Write(record)) return false;
    g_running.push_back(entry);
    return true;
}

void Remove(const std::u16string& appliance, const std::u16string& volume) {
    const Entry entry{appliance, volume};
    std::lock_guard lock(g_lock);
    std::erase(g_running, entry);
    Record record = Read();
    if (std::erase(record.entries, entry)) Write(record);
}

void Leave(const std::u16string& appliance, const std::u16string& volume) {
    std::lock_guard lock(g_lock);
    std::erase(g_running, Entry{appliance, volume});
}

std::vector<std::u16string> Interrupted(const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::vector<std::u16string> volumes;
    for (const Entry& entry : Read().entries)
        if (entry.first == appliance && std::find(g_running.begin(), g_running.end(), entry) == g_running.end())
            volumes.push_back(entry.second);
    return volumes;
}

}  // namespace started_creates
