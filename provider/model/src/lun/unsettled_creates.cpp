// One process-wide table of the notes, by appliance and volume, with the tick
// each create ended at. Its lock is a leaf: no request is sent and nothing
// else is taken under it.
#include <model/unsettled_creates.h>

#include <model/group_sweep.h>
#include <platform/clock.h>

#include <map>
#include <mutex>
#include <utility>

namespace unsettled_creates {

namespace {

using Key = std::pair<std::u16string, std::u16string>;  // appliance, volume

std::mutex g_lock;
std::map<Key, ULONGLONG> g_noted;

// An appliance carries a request it took out within the client's reply time
// limit of it; a note lasts as long as a recorded group is waited for (three
// such limits), well past that.
bool Expired(ULONGLONG noted, ULONGLONG now) { return now - noted >= group_sweep::SettleMs(); }

}  // namespace

void Note(const std::u16string& appliance, const std::u16string& volume) {
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(g_lock);
    // The notes no reading came to ask of go here, so that the table stays small.
    std::erase_if(g_noted, [&](const auto& noted) { return Expired(noted.second, now); });
    g_noted.insert_or_assign(Key{appliance, volume}, now);
}

bool MayStillBeMade(const std::u16string& appliance, const std::u16string& volume) {
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(g_lock);
    const auto noted = g_noted.find(Key{appliance, volume});
    if (noted == g_noted.end()) return false;
    if (!Expired(noted->second, now)) return true;
    g_noted.erase(noted);
    return false;
}

void Forget(const std::u16string& appliance, const std::u16string& volume) {
    std::lock_guard lock(g_lock);
    g_noted.erase(Key{appliance, volume});
}

}  // namespace unsettled_creates
