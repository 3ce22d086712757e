#include "record_cache.h"

#include <sys/stat.h>

#include <utility>

namespace state_record {

namespace {

// An appliance's own entries are a few dozen lines; past this many bytes they
// are the leftovers of something gone wrong, read from the file each time
// rather than held.
constexpr size_t kKeptBytes = size_t{1} << 20;
// What holding one line costs beside its text.
constexpr size_t kLineCost = sizeof(std::string) + 16;

int64_t Nanoseconds(const timespec& at) { return int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; }

}  // namespace

std::optional<FileIdentity> FileIdentity::Of(int fd) {
    if (fd < 0) return FileIdentity{};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return FileIdentity{true, status.st_dev, status.st_ino, status.st_size, Nanoseconds(status.st_mtim)};
}

void RecordCache::Gathering::Add(const std::u16string& appliance, std::string_view entry) {
    const auto of = m_of.find(appliance);
    if (of == m_of.end() || !of->second.whole) return;
    Entries& entries = of->second;
    entries.bytes += entry.size() + kLineCost;
    if (entries.bytes > kKeptBytes) {
        entries.whole = false;
        std::vector<std::string>().swap(entries.lines);
        return;
    }
    entries.lines.emplace_back(entry);
}

std::vector<std::u16string> RecordCache::Gathering::Appliances() const {
    std::vector<std::u16string> appliances;
    for (const auto& [appliance, entries] : m_of) appliances.push_back(appliance);
    return appliances;
}

void RecordCache::Gathering::Spoil() {
    for (auto& [appliance, entries] : m_of) {
        entries.whole = false;
        std::vector<std::string>().swap(entries.lines);
    }
}

bool RecordCache::Holds(const FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    return m_identity == identity;
}

RecordCache::Gathering RecordCache::Begin(const std::u16string& appliance) {
    Gathering gathering;
    std::lock_guard lock(m_lock);
    m_appliances.insert(appliance);
    for (const std::u16string& known : m_appliances) gathering.m_of.try_emplace(known);
    return gathering;
}

void RecordCache::Keep(const FileIdentity& identity, Gathering&& gathered) {
    std::map<std::u16string, std::vector<std::string>, std::less<>> entries;
    for (auto& [appliance, of] : gathered.m_of)
        if (of.whole) entries.emplace(appliance, std::move(of.lines));
    std::lock_guard lock(m_lock);
    // Passes over one file at once gather for the appliances known as each
    // began: what one kept of an appliance the other did not know stays.
    if (m_identity == identity)
        for (auto& [appliance, kept] : m_entries) entries.try_emplace(appliance, std::move(kept));
    m_identity = identity;
    m_entries.swap(entries);
}  // the entries of the file before go after the lock

std::optional<std::vector<std::string>> RecordCache::EntriesOf(const std::u16string& appliance,
                                                                const FileIdentity& identity) {
    std::lock_guard lock(m_lock);
    if (m_identity != identity) return std::nullopt;
    const auto of = m_entries.find(appliance);
    if (of == m_entries.end()) return std::nullopt;
    return of->second;
}

}  // namespace state_record
