#pragma once
// The creations of volumes of this provider's naming that this host has
// started and not finished, kept in the state root. Another host's provider
// names its volumes the same way, and its creation in progress shows an empty
// volume just as this host's interrupted one does (its service killed, or the
// appliance gone, between the volume's creation and the LUN's): an entry is
// what tells this host's leftover, which a reading removes, from another
// host's, which is left alone.
#include <string>
#include <vector>

namespace started_creates {

// Records the creation of `volume` before it is asked for, written whole and
// synced before it returns; false when it could not be written.
bool Add(const std::u16string& appliance, const std::u16string& volume);
// The creation ended with nothing of it left: the entry goes.
void Remove(const std::u16string& appliance, const std::u16string& volume);
// The creation ended leaving its volume on the appliance: the entry stays,
// for a later reading to remove the volume.
void Leave(const std::u16string& appliance, const std::u16string& volume);
// The appliance's volumes whose creation was started here and was cut off:
// recorded, and not in progress in this service.
std::vector<std::u16string> Interrupted(const std::u16string& appliance);

}  // namespace started_creates
