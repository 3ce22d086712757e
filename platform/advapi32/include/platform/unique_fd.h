/*
 * Owns one file descriptor and closes it when destroyed; copying is refused, and moving hands the
 * descriptor over, with -1 meaning none held.
 */
#pragma once
// One open file descriptor, closed when its owner goes.
#include <unistd.h>

#include <utility>

namespace platform {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Swapping passes this object's old descriptor to `other`, which closes it when it goes,
        // so none leaks.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

}  // namespace platform
