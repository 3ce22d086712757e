// One file of the state root, one line an entry, read and rewritten whole
// under a process-wide lock (a leaf: nothing is taken while it is held).
#include <model/started_deletes.h>

#include <platform/text.h>

#include <algorithm>
#include <mutex>

#include "state_record.h"

namespace started_deletes {

namespace {

std::mutex g_lock;

using state_record::Escape;
using state_record::Split;
using state_record::Unescape;

std::filesystem::path File() { return state_record::File("started-deletes"); }

// appliance TAB path TAB serial TAB size TAB groups; a group is
// "name,type,lun-id,initiator,…", groups separated by ";".
std::string Line(const StartedDelete& entry) {
    std::string groups;
    for (const fapi_igroup_info_t& group : entry.groups) {
        if (!groups.empty()) groups += ';';
        groups += Escape(group.name) + ',' + std::to_string(group.type) + ',' + std::to_string(group.lun_id);
        for (const std::u16string& initiator : group.initiators) groups += ',' + Escape(initiator);
    }
    return Escape(entry.appliance) + '\t' + Escape(entry.path) + '\t' +
           Escape(platform::utf8_to_wide_lossy(entry.serial)) + '\t' + std::to_string(entry.size) + '\t' + groups;
}

// A line that does not parse is dropped: it can only be a file written by hand.
bool Parse(const std::string& line, StartedDelete& entry) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 5) return false;
    try {
        entry.appliance = Unescape(fields[0]);
        entry.path = Unescape(fields[1]);
        entry.serial = platform::wide_to_utf8_lossy(Unescape(fields[2]));
        entry.size = std::stoull(fields[3]);
        if (!fields[4].empty())
            for (const std::string& text : Split(fields[4], ';')) {
                const std::vector<std::string> values = Split(text, ',');
                if (values.size() < 3) return false;
                fapi_igroup_info_t group;
                group.name = Unescape(values[0]);
                group.type = std::stoi(values[1]);
                group.lun_id = std::stoi(values[2]);
                for (size_t i = 3; i < values.size(); ++i) group.initiators.push_back(Unescape(values[i]));
                entry.groups.push_back(std::move(group));
            }
    } catch (...) {
        return false;
    }
    return !entry.appliance.empty() && !entry.path.empty();
}

std::vector<StartedDelete> Read() {
    std::vector<StartedDelete> entries;
    for (const std::string& line : state_record::ReadLines(File())) {
        StartedDelete entry;
        if (Parse(line, entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

bool Write(const std::vector<StartedDelete>& entries) {
    std::vector<std::string> lines;
    for (const StartedDelete& entry : entries) lines.push_back(Line(entry));
    return state_record::WriteLines(File(), lines);
}

}  // namespace

std::u16string VolumeOf(const std::u16string& path) {
    constexpr std::u16string_view kPrefix = u"/vol/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const size_t end = path.find(u'/', kPrefix.size());
    return path.substr(kPrefix.size(), end == std::u16string::npos ? end : end - kPrefix.size());
}

bool Add(const StartedDelete& entry) {
    std::lock_guard lock(g_lock);
    std::vector<StartedDelete> entries = Read();
    std::erase_if(entries,
                  [&](const StartedDelete& e) { return e.appliance == entry.appliance && e.path == entry.path; });
    entries.push_back(entry);
    return Write(entries);
}

void Remove(const std::u16string& appliance, const std::u16string& path) {
    std::lock_guard lock(g_lock);
    std::vector<StartedDelete> entries = Read();
    if (std::erase_if(entries, [&](const StartedDelete& e) { return e.appliance == appliance && e.path == path; }))
        Write(entries);
}

std::vector<StartedDelete> Of(const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::vector<StartedDelete> entries = Read();
    std::erase_if(entries, [&](const StartedDelete& e) { return e.appliance != appliance; });
    return entries;
}

void KeepOffline(const std::u16string& appliance, const std::vector<std::u16string>& offline) {
    std::lock_guard lock(g_lock);
    std::vector<StartedDelete> entries = Read();
    if (std::erase_if(entries, [&](const StartedDelete& e) {
            return e.appliance == appliance &&
                   std::find(offline.begin(), offline.end(), VolumeOf(e.path)) == offline.end();
        }))
        Write(entries);
}

}  // namespace started_deletes
