// One file of the state root, one line an entry, read and rewritten whole
// under a process-wide lock (a leaf: nothing is taken while it is held).
#include <model/started_deletes.h>

#include <platform/text.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

using Record = state_record::Record<StartedDelete>;

// "name,type,lun-id,initiator,…"
std::optional<fapi_igroup_info_t> ParseGroup(const std::string& text) {
    const std::vector<std::string> values = Split(text, ',');
    if (values.size() < 3) return std::nullopt;
    auto name = Unescape(values[0]);
    const auto type = state_record::Number<int32_t>(values[1]), lunId = state_record::Number<int32_t>(values[2]);
    if (!name || !type || !lunId) return std::nullopt;
    fapi_igroup_info_t group;
    group.name = std::move(*name);
    group.type = *type;
    group.lun_id = *lunId;
    for (size_t i = 3; i < values.size(); ++i) {
        auto initiator = Unescape(values[i]);
        if (!initiator) return std::nullopt;
        group.initiators.push_back(std::move(*initiator));
    }
    return group;
}

std::optional<StartedDelete> Parse(const std::string& line) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 5) return std::nullopt;
    auto appliance = Unescape(fields[0]), path = Unescape(fields[1]), serial = Unescape(fields[2]);
    const auto size = state_record::Number<uint64_t>(fields[3]);
    if (!appliance || !path || !serial || !size || appliance->empty() || path->empty()) return std::nullopt;
    StartedDelete entry{std::move(*appliance), std::move(*path), platform::wide_to_utf8_lossy(*serial), *size, {}};
    if (!fields[4].empty())
        for (const std::string& text : Split(fields[4], ';')) {
            std::optional<fapi_igroup_info_t> group = ParseGroup(text);
            if (!group) return std::nullopt;
            entry.groups.push_back(std::move(*group));
        }
    return entry;
}

// Nothing when the file could not be read (named in the event log).
std::optional<Record> Read() { return state_record::Read<StartedDelete>(File(), Parse); }

bool Write(const Record& record) { return state_record::Write(File(), record, Line); }

}  // namespace

std::u16string VolumeOf(const std::u16string& path) {
    constexpr std::u16string_view kPrefix = u"/vol/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const size_t end = path.find(u'/', kPrefix.size());
    return path.substr(kPrefix.size(), end == std::u16string::npos ? end : end - kPrefix.size());
}

bool Add(const StartedDelete& entry) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read();
    if (!record) return false;
    std::erase_if(record->entries,
                  [&](const StartedDelete& e) { return e.appliance == entry.appliance && e.path == entry.path; });
    record->entries.push_back(entry);
    return Write(*record);
}

void Remove(const std::u16string& appliance, const std::u16string& path) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read();
    if (record && std::erase_if(record->entries,
                                [&](const StartedDelete& e) { return e.appliance == appliance && e.path == path; }))
        Write(*record);
}

std::vector<StartedDelete> Of(const std::u16string& appliance) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read();
    if (!record) return {};
    std::vector<StartedDelete> entries = std::move(record->entries);
    std::erase_if(entries, [&](const StartedDelete& e) { return e.appliance != appliance; });
    return entries;
}

void KeepOffline(const std::u16string& appliance, const std::vector<std::u16string>& offline) {
    std::lock_guard lock(g_lock);
    std::optional<Record> record = Read();
    if (record && std::erase_if(record->entries, [&](const StartedDelete& e) {
            return e.appliance == appliance &&
                   std::find(offline.begin(), offline.end(), VolumeOf(e.path)) == offline.end();
        }))
        Write(*record);
}

}  // namespace started_deletes
