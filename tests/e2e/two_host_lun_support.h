#pragma once
// What the two-host tests of LUN creation and deletion read of an appliance:
// its requests as they arrive, its LUNs and volumes as it holds them.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"

namespace two_host_e2e {

// Waits (up to `limit`) until the appliance has received a request of that name.
bool Received(const e2e::Appliance& appliance, const std::string& request,
              std::chrono::seconds limit = std::chrono::seconds(60));
// The appliance's LUN at `path` in fixture form (null when none).
nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path);
// The state of the appliance's volume of that name ("gone" when none).
std::string VolumeState(const e2e::Appliance& appliance, const std::string& name);
// The names of the appliance's volumes.
std::vector<std::string> VolumeNames(const e2e::Appliance& appliance);

}  // namespace two_host_e2e
