// One file of the state root, one line an entry (a state_record store: one
// rewrite per change, readers never wait for a write).
#include <model/started_deletes.h>

#include <platform/text.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "state_record.h"

namespace started_deletes {

namespace {

using state_record::Escape;
using state_record::Split;
using state_record::Unescape;

constexpr std::string_view kTookOffline = "lun-offline";

// appliance TAB path TAB serial TAB size TAB groups [TAB fence [TAB marks]]; a
// group is "name,type,lun-id,initiator,…", groups separated by ";". A line
// without the fence was written before deletions moved their LUN, and has
// none; one without marks before deletions recorded what they took from the
// host. The fence may be empty where marks follow.
std::string Line(const StartedDelete& entry) {
    std::string groups;
    for (const fapi_igroup_info_t& group : entry.groups) {
        if (!groups.empty()) groups += ';';
        groups += Escape(group.name) + ',' + std::to_string(group.type) + ',' + std::to_string(group.lun_id);
        for (const std::u16string& initiator : group.initiators) groups += ',' + Escape(initiator);
    }
    return Escape(entry.appliance) + '\t' + Escape(entry.path) + '\t' +
           Escape(platform::utf8_to_wide_lossy(entry.serial)) + '\t' + std::to_string(entry.size) + '\t' + groups +
           (entry.fence.empty() && !entry.tookOffline ? std::string() : '\t' + Escape(entry.fence)) +
           (entry.tookOffline ? '\t' + std::string(kTookOffline) : std::string());
}

using state_record::Fate;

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

std::optional<StartedDelete> Parse(std::string_view line) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 5 || fields.size() > 7) return std::nullopt;
    auto appliance = Unescape(fields[0]), path = Unescape(fields[1]), serial = Unescape(fields[2]);
    const auto size = state_record::Number<uint64_t>(fields[3]);
    if (!appliance || !path || !serial || !size || appliance->empty() || path->empty()) return std::nullopt;
    StartedDelete entry{std::move(*appliance), std::move(*path), platform::wide_to_utf8_lossy(*serial), *size, {}, {},
                        false};
    if (!fields[4].empty())
        for (const std::string& text : Split(fields[4], ';')) {
            std::optional<fapi_igroup_info_t> group = ParseGroup(text);
            if (!group) return std::nullopt;
            entry.groups.push_back(std::move(*group));
        }
    if (fields.size() >= 6) {
        auto fence = Unescape(fields[5]);
        if (!fence) return std::nullopt;
        entry.fence = std::move(*fence);
    }
    if (fields.size() == 7) {
        // Marks this version does not know are left to a newer one's reading.
        for (const std::string& mark : Split(fields[6], ','))
            if (mark == kTookOffline) entry.tookOffline = true;
    }
    return entry;
}

std::optional<std::u16string> ApplianceOf(std::string_view text) {
    std::optional<StartedDelete> entry = Parse(text);
    return entry ? std::optional<std::u16string>(std::move(entry->appliance)) : std::nullopt;
}

state_record::Store& Record() { return state_record::StoreOf("started-deletes", ApplianceOf); }

// The appliance's entries that `ends` names end in a rewrite; the others stay.
template <typename Ends>
std::function<Fate(std::string_view)> Ending(const Ends& ends) {
    return [&ends](std::string_view text) {
        const std::optional<StartedDelete> entry = Parse(text);
        return entry && ends(*entry) ? Fate::Drop() : Fate::Keep();
    };
}

// Ends the appliance's entries `ends` names, in one rewrite.
template <typename Ends>
void Drop(const std::u16string& appliance, const Ends& ends) {
    Record().Rewrite(appliance, {.entry = Ending(ends)});
}

}  // namespace

std::u16string VolumeOf(const std::u16string& path) {
    constexpr std::u16string_view kPrefix = u"/vol/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const size_t end = path.find(u'/', kPrefix.size());
    return path.substr(kPrefix.size(), end == std::u16string::npos ? end : end - kPrefix.size());
}

bool Add(const StartedDelete& entry) {
    using Outcome = state_record::Store::Outcome;
    bool tookOffline = entry.tookOffline;
    const auto replaced = [&](const StartedDelete& e) {
        if (e.path != entry.path) return false;
        // What an earlier cut deletion of this LUN took is still to be given back.
        tookOffline = tookOffline || (e.tookOffline && e.serial == entry.serial);
        return true;
    };
    const auto added = [&] {
        StartedDelete written = entry;
        written.tookOffline = tookOffline;
        return std::vector{Line(written)};
    };
    const Outcome outcome = Record().Rewrite(
        entry.appliance, {.start = [&] { tookOffline = entry.tookOffline; }, .entry = Ending(replaced), .added = added});
    return outcome == Outcome::Written;
}

void Remove(const std::u16string& appliance, const std::u16string& path) {
    Drop(appliance, [&](const StartedDelete& e) { return e.path == path; });
}

void EndFence(const std::u16string& appliance, const std::u16string& path) {
    Record().Rewrite(appliance, {.entry = [&](std::string_view text) {
                                     std::optional<StartedDelete> entry = Parse(text);
                                     if (!entry || entry->path != path) return Fate::Keep();
                                     if (!entry->tookOffline) return Fate::Drop();
                                     if (entry->fence.empty()) return Fate::Keep();
                                     entry->fence.clear();
                                     return Fate::Replace(Line(*entry));
                                 }});
}

void Each(const std::u16string& appliance, const std::function<void(StartedDelete&&)>& visit) {
    Record().Read(appliance, [&](std::string_view text) {
        if (std::optional<StartedDelete> entry = Parse(text)) visit(std::move(*entry));
    });
}

std::vector<StartedDelete> Of(const std::u16string& appliance) {
    std::vector<StartedDelete> entries;
    Each(appliance, [&](StartedDelete&& entry) { entries.push_back(std::move(entry)); });
    return entries;
}

void KeepOffline(const std::u16string& appliance, const std::vector<std::u16string>& offline) {
    const std::unordered_set<std::u16string> kept(offline.begin(), offline.end());
    Drop(appliance, [&](const StartedDelete& e) { return !kept.contains(VolumeOf(e.path)); });
}

}  // namespace started_deletes
