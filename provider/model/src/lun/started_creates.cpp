// One file of the state root beside the started deletions, read and rewritten
// whole under a process-wide lock (a leaf: nothing is taken while it is held).
#include <model/started_creates.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "state_record.h"

namespace started_creates {

namespace {

using Entry = std::pair<std::u16string, std::u16string>;  // appliance, volume

std::mutex g_lock;
// The creations this service is running: their entries are not leftovers.
std::vector<Entry> g_running;

std::filesystem::path File() { return state_record::File("started-creates"); }

// appliance TAB volume; a line that does not parse is dropped.
std::vector<Entry> Read() {
    std::vector<Entry> entries;
    for (const std::string& line : state_record::ReadLines(File())) {
        const std::vector<std::string> fields = state_record::Split(line, '\t');
        if (fields.size() != 2) continue;
        Entry entry{state_record::Unescape(fields[0]), state_record::Unescape(fields[1])};
        if (!entry.first.empty() && !entry.second.empty()) entries.push_back(std::move(entry));
    }
    return entries;
}

bool Write(const std::vector<Entry>& entries) {
    std::vector<std::string> lines;
    for (const Entry& entry : entries)
        lines.push_back(state_record::Escape(entry.first) + '\t' + state_record::Escape(entry.second));
    return state_record::WriteLines(File(), lines);
}

}  // namespace

bool Add(const std::u16string& appliance, const std::u16string& volume) {
    const Entry entry{appliance, volume};
    std::lock_guard lock(g_lock);
    std::vector<Entry> entries = Read();
    std::erase(entries, entry);
    entries.push_back(entry);
    if (!Write(entries)) return false;
    g_running.push_back(entry);
    return true;
}

void Remove(const std::u16string& appliance, const std::u16string& volume) {
    const Entry entry{appliance, volume};
    std::lock_guard lock(g_lock);
    std::erase(g_running, entry);
    std::vector<Entry> entries = Read();
    if (std::erase(entries, entry)) Write(entries);
}

void Leave(const std::u16string& appliance, const std::u16string& volume) {
    std::lock_guard lock(g_lock);
    std::erase(g_running, Entry{appliance, volume});
}

std::vector<std::u16string> Interrupted(const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::vector<std::u16string> volumes;
    for (const Entry& entry : Read())
        if (entry.first == appliance && std::find(g_running.begin(), g_running.end(), entry) == g_running.end())
            volumes.push_back(entry.second);
    return volumes;
}

}  // namespace started_creates
