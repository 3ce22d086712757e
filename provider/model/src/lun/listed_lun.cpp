/*
 * Holds, per thread, an optional LunSighting. An Arm installs a sighting for its lifetime and
 * restores the previous one when it is destroyed, so nested Arms stack. Armed reads the current
 * sighting, and Follow moves its path.
 */
#include <model/listed_lun.h>

#include <utility>

namespace {
thread_local std::optional<LunSighting> t_listed;
}  // namespace

ListedLun::Arm::Arm(std::optional<LunSighting> listed) : m_previous(std::exchange(t_listed, std::move(listed))) {}

ListedLun::Arm::~Arm() { t_listed = std::move(m_previous); }

const std::optional<LunSighting>& ListedLun::Armed() { return t_listed; }

void ListedLun::Follow(const std::u16string& path) {
    if (t_listed && !t_listed->path.empty()) t_listed->path = path;
}
