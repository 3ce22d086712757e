// One process-wide table, per appliance: the mask changes running, whether a
// reading removes groups, and when each recorded group was first seen empty.
// Its lock is a leaf: no request is sent and nothing else is taken under it.
#include <model/group_sweep.h>

#include <korvex/server.h>
#include <platform/clock.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_set>

namespace group_sweep {

namespace {

struct Appliance {
    int masks = 0;
    bool sweeping = false;
    std::map<std::u16string, ULONGLONG> emptySince;  // the tick of the first reading that saw it empty
};

std::mutex g_lock;
std::condition_variable g_swept;
std::map<std::u16string, Appliance> g_appliances;

}  // namespace

ULONGLONG SettleMs() { return 3ULL * KX_REPLY_TIME_LIMIT_DEFAULT_MS; }

MaskRun::MaskRun(std::u16string appliance) : m_appliance(std::move(appliance)) {
    std::unique_lock lock(g_lock);
    // A removal under way ends within its request's time limit.
    g_swept.wait(lock, [&] { return !g_appliances[m_appliance].sweeping; });
    ++g_appliances[m_appliance].masks;
}

MaskRun::~MaskRun() {
    std::lock_guard lock(g_lock);
    --g_appliances[m_appliance].masks;
}

Sweep::Sweep(std::u16string appliance) : m_appliance(std::move(appliance)) {}

Sweep::~Sweep() {
    if (!m_claimed) return;
    {
        std::lock_guard lock(g_lock);
        g_appliances[m_appliance].sweeping = false;
    }
    g_swept.notify_all();
}

bool Sweep::Settled(const std::u16string& group) {
    const ULONGLONG now = GetTickCount64();
    std::lock_guard lock(g_lock);
    const auto [seen, first] = g_appliances[m_appliance].emptySince.try_emplace(group, now);
    return !first && now - seen->second >= SettleMs();
}

void Sweep::Forget(const std::u16string& group) {
    std::lock_guard lock(g_lock);
    g_appliances[m_appliance].emptySince.erase(group);
}

void Sweep::KeepOnly(const std::vector<std::u16string>& groups) {
    // A record may hold thousands of groups: one pass over each side.
    const std::unordered_set<std::u16string> kept(groups.begin(), groups.end());
    std::lock_guard lock(g_lock);
    std::erase_if(g_appliances[m_appliance].emptySince, [&](const auto& seen) { return !kept.contains(seen.first); });
}

bool Sweep::Claim() {
    std::lock_guard lock(g_lock);
    Appliance& appliance = g_appliances[m_appliance];
    if (appliance.masks > 0 || appliance.sweeping) return false;
    appliance.sweeping = m_claimed = true;
    return true;
}

}  // namespace group_sweep
