#pragma once
// The deletions of LUNs in volumes of this provider's naming that this host
// has started and not finished, kept in the state root. Another host's
// provider names its volumes the same way and takes them offline in its own
// deletions, and an offline volume hides what it holds: an entry is what
// tells a volume this host left offline (its service killed, or the appliance
// gone, between the volume's offline and its destruction) from another
// host's, and what the LUN was (its serial, size and maps).
#include <filer/records.h>
#include <platform/types.h>

#include <functional>
#include <string>
#include <vector>

struct StartedDelete {
    std::u16string appliance;  // the stored appliance's name
    std::u16string path;       // the LUN's path
    std::string serial;
    ULONGLONG size = 0;
    std::vector<fapi_igroup_info_t> groups;  // the LUN's maps
    // The path the deletion moves the LUN to before its last map read (empty:
    // none), so a map asked by its old path fails: while the entry lasts the
    // LUN is at one of the two.
    std::u16string fence;
    // The deletion took the LUN offline, and with it the host's disk: a
    // reading that finds the LUN back at its path (its deletion cut off)
    // brings it online and gives the host its disk again.
    bool tookOffline = false;
};

namespace started_deletes {

// Records the entry (in place of one of the same appliance and path: a LUN of
// the same serial that the replaced entry says was taken offline stays so
// recorded), written
// whole and synced before it returns; false when it could not be read or
// written. A record that cannot be read is changed by none of these (and gives
// no entry): rewritten from nothing, it would lose every other entry.
bool Add(const StartedDelete& entry);
void Remove(const std::u16string& appliance, const std::u16string& path);
// The LUN at `path` is back at its path: its entry ends, but for what its
// deletion took offline, which stays recorded (without the fence) until it
// is given back.
void EndFence(const std::u16string& appliance, const std::u16string& path);
// The entries of one appliance.
std::vector<StartedDelete> Of(const std::u16string& appliance);
// Each entry of one appliance in turn, none held: a record may hold millions
// that the reading is about to end.
void Each(const std::u16string& appliance, const std::function<void(StartedDelete&&)>& visit);
// Drops the appliance's entries whose volume is not among `offline` (the
// volumes it now lists offline): their deletion finished, or never took the
// volume offline, and the LUN is listed as the appliance shows it.
void KeepOffline(const std::u16string& appliance, const std::vector<std::u16string>& offline);
// The volume of a LUN path ("/vol/<volume>/…").
std::u16string VolumeOf(const std::u16string& path);

}  // namespace started_deletes
