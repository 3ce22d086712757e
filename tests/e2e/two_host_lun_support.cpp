#include "two_host_lun_support.h"

#include <thread>

#include "vdsctl_support.h"

namespace two_host_e2e {

namespace {
nlohmann::json State(const e2e::Appliance& appliance) {
    return nlohmann::json::parse(appliance.control("GET", "/sim/state").body, nullptr, false);
}
}  // namespace

bool Received(const e2e::Appliance& appliance, const std::string& request, std::chrono::seconds limit) {
    return vdsctl_e2e::WaitUntil(
        [&] {
            const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
            if (!log.is_array()) return false;
            for (const auto& entry : log)
                if (entry.value("request", nlohmann::json()).is_string() && entry["request"] == request) return true;
            return false;
        },
        limit, std::chrono::milliseconds(20));
}

nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path) {
    const auto state = State(appliance);
    for (const auto& lun : state.value("luns", nlohmann::json::array()))
        if (lun.value("path", "") == path) return lun;
    return nullptr;
}

std::string VolumeState(const e2e::Appliance& appliance, const std::string& name) {
    const auto state = State(appliance);
    const auto volumes = state.value("volumes", nlohmann::json());
    // The fixture form keeps volumes as a list; a map by name is read the same.
    for (const auto& [key, volume] : volumes.items()) {
        const std::string named = volume.value("name", volumes.is_object() ? key : "");
        if (named == name) return volume.value("state", "online");
    }
    return "gone";
}

}  // namespace two_host_e2e
