/*
 * Allows one running server per state root: the constructor takes an exclusive, non-blocking flock
 * on the lock file and writes its own pid into it, or else reads the pid of the process that holds
 * it; the destructor empties the file before it releases the lock.
 */
#include <service/instance_lock.h>

#include <platform/state_file.h>
#include <platform/server_names.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

InstanceLock::InstanceLock() {
    const auto path = platform::local_server_lock_file();
    // Never through a link, nor in a run/ that is one: the sockets follow it.
    m_fd = platform::open_state_file(path, O_RDWR | O_CREAT, 0600);
    if (m_fd < 0) {
        m_openError = errno;
        return;
    }
    int locked;
    do locked = ::flock(m_fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    m_held = locked == 0;
    if (m_held) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        // Truncated first, so a shorter pid leaves no digits of an older one behind it.
        if (::ftruncate(m_fd, 0) == 0) (void)!::pwrite(m_fd, pid.data(), pid.size(), 0);
        return;
    }
    char text[32] = {};
    if (::pread(m_fd, text, sizeof text - 1, 0) > 0) m_holder = static_cast<pid_t>(std::atol(text));
}

InstanceLock::~InstanceLock() {
    if (m_fd < 0) return;
    if (m_held) {
        (void)!::ftruncate(m_fd, 0);
        ::flock(m_fd, LOCK_UN);
    }
    ::close(m_fd);
}
