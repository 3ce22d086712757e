#include "two_host_lun_support.h"

#include <thread>

#include "vdsctl_support.h"

namespace two_host_e2e {

namespace {
nlohmann::json State(const e2e::Appliance& appliance) {
    return nlohmann::json::parse(appliance.control("GET", "/sim/state").body, nullptr, false);
}
}  // namespace

bool Received(const e2e::Appliance& appliance, const std::string& request, const std::function<bool()>& ended,
              std::chrono::seconds limit) {
    const auto received = [&] {
        const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
        if (!log.is_array()) return false;
        for (const auto& entry : log)
            if (entry.value("request", nlohmann::json()).is_string() && entry["request"] == request) return true;
        return false;
    };
    // A command that has ended sent what it was to send: the log is read once more after its end.
    vdsctl_e2e::WaitUntil([&] { return (ended && ended()) || received(); }, limit, std::chrono::milliseconds(20));
    return received();
}

nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path) {
    const auto state = State(appliance);
    for (const auto& lun : state.value("luns", nlohmann::json::array()))
        if (lun.value("path", "") == path) return lun;
    return nullptr;
}

namespace {
// Each volume with its name: the fixture form keeps volumes as a list, a map by name is read the same.
template <typename Visit>
void EachVolume(const e2e::Appliance& appliance, Visit visit) {
    const auto volumes = State(appliance).value("volumes", nlohmann::json());
    for (const auto& [key, volume] : volumes.items())
        visit(volume.value("name", volumes.is_object() ? key : ""), volume);
}
}  // namespace

std::string VolumeState(const e2e::Appliance& appliance, const std::string& name) {
    std::string state = "gone";
    EachVolume(appliance, [&](const std::string& named, const nlohmann::json& volume) {
        if (named == name) state = volume.value("state", "online");
    });
    return state;
}

std::vector<std::string> VolumeNames(const e2e::Appliance& appliance) {
    std::vector<std::string> names;
    EachVolume(appliance, [&](const std::string& named, const nlohmann::json&) { names.push_back(named); });
    return names;
}

}  // namespace two_host_e2e
