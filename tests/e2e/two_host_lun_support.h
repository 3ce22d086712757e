#pragma once
// What the two-host tests of LUN creation and deletion read of an appliance:
// its requests as they arrive, its LUNs and volumes as it holds them.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"

namespace two_host_e2e {

// How long a test waits at most for a step of a host's command: far more than
// any step takes on a machine however loaded, so that only a command that
// never makes it reaches the bound.
inline constexpr std::chrono::seconds kStepBound{300};

// Waits until the appliance has received a request of that name; false when
// `ended` (if given) says the command that was to send it has ended first,
// or at `limit`.
bool Received(const e2e::Appliance& appliance, const std::string& request,
              const std::function<bool()>& ended = {}, std::chrono::seconds limit = kStepBound);
// The appliance's LUN at `path` in fixture form (null when none).
nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path);
// The state of the appliance's volume of that name ("gone" when none).
std::string VolumeState(const e2e::Appliance& appliance, const std::string& name);
// The names of the appliance's volumes.
std::vector<std::string> VolumeNames(const e2e::Appliance& appliance);

}  // namespace two_host_e2e
