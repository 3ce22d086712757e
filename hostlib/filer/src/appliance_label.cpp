/*
 * Keeps one process-wide map from an address to a subsystem name, guarded by a single mutex, and
 * builds display labels from it. Set replaces an entry, or removes it when the name is empty.
 * Learn adds an entry only when the address has none yet. Of returns the composed label, or the
 * bare address when no name is known.
 */
#include <filer/appliance_label.h>

#include <map>
#include <mutex>

namespace appliance_label {
namespace {

struct Labels {
    std::mutex lock;
    std::map<std::u16string, std::u16string> byAddress;
};

Labels& labels() {
    static Labels instance;
    return instance;
}

}  // namespace

std::u16string Compose(const std::u16string& subsystemName, const std::u16string& address) {
    // A name that is empty or equal to the address gives the address alone; otherwise the result
    // is the name followed by the address in parentheses.
    if (subsystemName.empty() || subsystemName == address) return address;
    return subsystemName + u" (" + address + u")";
}

void Set(const std::u16string& address, const std::u16string& subsystemName) {
    Labels& all = labels();
    const std::lock_guard<std::mutex> hold(all.lock);
    if (subsystemName.empty()) all.byAddress.erase(address);
    else all.byAddress[address] = subsystemName;
}

void Learn(const std::u16string& address, const std::u16string& subsystemName) {
    if (subsystemName.empty()) return;
    Labels& all = labels();
    const std::lock_guard<std::mutex> hold(all.lock);
    // emplace leaves an existing entry untouched, so a name from Set is never overwritten by
    // Learn.
    all.byAddress.emplace(address, subsystemName);
}

std::u16string Of(const std::u16string& address) {
    Labels& all = labels();
    const std::lock_guard<std::mutex> hold(all.lock);
    const auto found = all.byAddress.find(address);
    return found == all.byAddress.end() ? address : Compose(found->second, address);
}

}  // namespace appliance_label
