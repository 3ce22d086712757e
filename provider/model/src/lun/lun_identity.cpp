/*
 * Decides what became of a LUN seen earlier (path, serial number, volume) by looking at a newer
 * reading. It can still be at its path, have moved to one new path in the same volume under its
 * serial number, have been replaced by another LUN at its path, or be gone. LunReading indexes its
 * sightings by path and by serial number, and Judge uses both indexes.
 */
#include <model/lun_identity.h>

namespace {

// Unknown on either side tells nothing apart.
bool Agrees(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }
// Because an empty value agrees with anything, a sighting with no serial number matches whatever
// LUN now sits at its path.
bool Agrees(const std::u16string& a, const std::u16string& b) { return a.empty() || b.empty() || a == b; }

bool SameVolume(const LunSighting& a, const LunSighting& b) {
    // The sightings' own volumes are used when both are known; otherwise the volume comes from the
    // path, for example "/vol/v1/lun0" gives "v1".
    if (!a.volume.empty() && !b.volume.empty()) return a.volume == b.volume;
    return VolumeOfPath(a.path) == VolumeOfPath(b.path);
}

}  // namespace

std::u16string VolumeOfPath(const std::u16string& path) {
    constexpr std::u16string_view prefix = u"/vol/";
    // A path without the "/vol/" prefix, or without a slash after the volume name (as in
    // "/vol/v1"), gives "". Two such paths count as the same volume.
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    const size_t end = path.find(u'/', prefix.size());
    return end == std::u16string::npos ? std::u16string() : path.substr(prefix.size(), end - prefix.size());
}

void LunReading::Add(LunSighting lun) {
    if (!lun.serial.empty()) m_bySerial.emplace(lun.serial, lun.path);
    const std::u16string path = lun.path;
    m_byPath.insert_or_assign(path, std::move(lun));
}

const LunSighting* LunReading::At(const std::u16string& path) const {
    const auto found = m_byPath.find(path);
    return found == m_byPath.end() ? nullptr : &found->second;
}

LunVerdict LunReading::Judge(const LunSighting& seen, const LunReading* before) const {
    const LunSighting* at = At(seen.path);
    // Example: seen {"/vol/v1/a", "S1"} against a reading that holds "/vol/v1/a" with "S1", or
    // with no serial number, is the same LUN.
    if (at && Agrees(seen.serial, at->serial) && Agrees(seen.volume, at->volume)) return {LunFate::same, at};
    if (!seen.serial.empty()) {
        const LunSighting* moved = nullptr;
        int candidates = 0;
        const auto [first, last] = m_bySerial.equal_range(seen.serial);
        for (auto it = first; it != last; ++it) {
            const LunSighting* lun = At(it->second);
            if (!lun || lun->path == seen.path || !SameVolume(seen, *lun)) continue;
            // Paths that the earlier reading already held are skipped, so a LUN that was already
            // known elsewhere is not taken for this one's new name.
            if (before && before->At(lun->path)) continue;
            moved = lun;
            ++candidates;
        }
        // Two new paths with its serial number: neither can be told to be it.
        if (candidates == 1) return {LunFate::moved, moved};
    }
    // Example: "/vol/v1/a" now has serial "S2", and "S1" appears at no single new path in v1, so
    // the verdict is replaced.
    if (at) return {LunFate::replaced, at};
    return {LunFate::gone, nullptr};
}
