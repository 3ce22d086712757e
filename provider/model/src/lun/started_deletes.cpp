// One file of the state root, one line an entry, read and rewritten whole
// under a process-wide lock (a leaf: nothing is taken while it is held).
#include <model/started_deletes.h>

#include <platform/state_root.h>
#include <platform/text.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace started_deletes {

namespace {

std::mutex g_lock;

std::filesystem::path File() { return platform::state_dir("model") / "started-deletes"; }

// The characters that separate values, and '%' itself, travel as %XX.
constexpr std::string_view kSeparators = "%\t\n\r;,";

std::string Escape(const std::u16string& text) {
    std::string out;
    for (const char c : platform::wide_to_utf8_lossy(text)) {
        if (kSeparators.find(c) == std::string_view::npos) {
            out += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::u16string Unescape(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return platform::utf8_to_wide_lossy(out);
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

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
    std::ifstream in(File());
    for (std::string line; std::getline(in, line);) {
        StartedDelete entry;
        if (Parse(line, entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

bool Write(const std::vector<StartedDelete>& entries) {
    std::string text;
    for (const StartedDelete& entry : entries) text += Line(entry) + '\n';
    return platform::write_private_file(File(), text);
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
