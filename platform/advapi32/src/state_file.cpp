#include <platform/state_file.h>

#include <platform/file_kind.h>
#include <platform/state_root.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace platform {

namespace {

constexpr char kTempMark[] = ".tmp.";
// Tries for a temporary name not yet taken: one left by an earlier process
// that had this pid (a crash, then a reboot) must not stop every write.
constexpr unsigned kNameTries = 64;
// The walk of the sweep: the state root's folders are at most a few deep.
constexpr int kSweepDepth = 4;

std::atomic<unsigned long> g_replacements{0};

// The root's text without trailing separators ("" for "/").
std::string root_text() {
    std::string root = state_root().string();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// The length of the root's text when `path` lies below (or at) the root.
std::optional<size_t> below_root(const std::string& path) {
    const std::string root = root_text();
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return std::nullopt;
    if (path.size() > root.size() && path[root.size()] != '/') return std::nullopt;
    if (root.empty() && (path.empty() || path[0] != '/')) return std::nullopt;
    return root.size();
}

int close_keeping_errno(int fd, int error) noexcept {
    ::close(fd);
    errno = error;
    return -1;
}

// The opened last component is of the kind asked for and the file's only
// name (another name of it may lie outside the root, and the file be someone
// else's); truncated only then; blocking again.
int checked_kind(int fd, int flags) noexcept {
    if (flags & O_DIRECTORY) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return close_keeping_errno(fd, errno);
    if (!S_ISREG(st.st_mode)) return close_keeping_errno(fd, EPERM);
    if (st.st_nlink > 1) return close_keeping_errno(fd, EMLINK);
    if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) return close_keeping_errno(fd, errno);
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Opens the component `name` of `dir` without following a link; the last one
// with the caller's flags. A link fails with ELOOP and sets `isLink`.
int open_component(int dir, const char* name, bool last, int flags, mode_t mode, bool& isLink) noexcept {
    // Non-blocking: a FIFO put where a file belongs must not hang the writer.
    const int extra = (flags & O_DIRECTORY) ? 0 : O_NONBLOCK;
    // Truncated once it is known to be the root's own file (checked_kind).
    const int fd = last ? ::openat(dir, name, (flags & ~O_TRUNC) | extra | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return last ? checked_kind(fd, flags) : fd;
    int error = errno;
    struct stat st {};
    // A link to a directory fails O_DIRECTORY|O_NOFOLLOW as "not a directory".
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        error = ELOOP;
        isLink = true;
    }
    errno = error;
    return -1;
}

// A number as std::to_string writes it.
bool canonical_number(std::string_view digits, unsigned long long limit, unsigned long long& value) {
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= limit;
}

// "<base>.tmp.<pid>.<n>" with both numbers as std::to_string writes them.
bool named_as_temp_file(std::string_view name) {
    const size_t lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos || lastDot == 0) return false;
    const size_t pidDot = name.rfind('.', lastDot - 1);
    constexpr size_t kMarkLength = sizeof kTempMark - 1;
    if (pidDot == std::string_view::npos || pidDot + 1 < kMarkLength) return false;
    const size_t mark = pidDot + 1 - kMarkLength;
    if (mark == 0 || name.substr(mark, kMarkLength) != kTempMark) return false;
    unsigned long long pid = 0, n = 0;
    return canonical_number(name.substr(pidDot + 1, lastDot - pidDot - 1), INT_MAX, pid) && pid != 0 &&
           canonical_number(name.substr(lastDot + 1), ULONG_MAX, n);
}

// Takes the writer's lock on its new temporary file (see below). False when a
// sweep removed the file before the lock was taken.
bool hold_lock(int fd) noexcept {
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    struct stat st {};
    return locked == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Whether the writer of the temporary file `name` of `dir` is gone: a writer
// holds a lock on its file until the file is renamed or removed, and the lock
// goes with the writer however it ends. A pid tells nothing here: a killed
// writer's pid answers while it is a zombie, and another process may have it
// since. Returns the file opened and locked, or -1.
int lock_of_gone_writer(int dir, const char* name, const struct stat& listed) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != listed.st_dev || st.st_ino != listed.st_ino ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return close_keeping_errno(fd, errno);
    return fd;
}

// Removes `name` when it still is the file locked as `fd`.
bool remove_locked(int dir, const char* name, int fd) {
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    return same && ::unlinkat(dir, name, 0) == 0;
}

size_t sweep(int dir, int depth) {
    const int listing = ::dup(dir);
    if (listing < 0) return 0;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth > 0) {
            const int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            removed += sweep(sub, depth - 1);
            ::close(sub);
        } else if (S_ISREG(st.st_mode)) {
            if (!named_as_temp_file(name)) continue;
            const int locked = lock_of_gone_writer(dir, entry->d_name, st);
            if (locked < 0) continue;
            if (remove_locked(dir, entry->d_name, locked)) ++removed;
            ::close(locked);
        }
    }
    ::closedir(entries);
    return removed;
}

}  // namespace

namespace {

// As many links as the kernel follows in one path.
constexpr int kLinkHops = 40;
constexpr char kLinkText[] = "it is a symbolic link, which is not followed";

// `path` with every link resolved; nothing when it does not exist.
std::optional<std::string> resolved(const std::filesystem::path& path) {
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string text(real);
    std::free(real);
    return text;
}

// The part of the resolved `path` below the resolved `root` ("" for the root).
std::optional<std::string> part_below(const std::string& path, const std::string& root) {
    if (path == root) return "";
    const size_t skip = root == "/" ? 1 : root.size() + 1;
    if (path.size() < skip || path.compare(0, root.size(), root) != 0 || path[skip - 1] != '/') return std::nullopt;
    return path.substr(skip);
}

// Where `link` leads, one step, as a path from the current directory.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& link) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
}

// What stands at `file` instead of a regular file, as found without following it.
std::string kind_at(const std::string& file, int error) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::generic_category().message(error);
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR: return std::generic_category().message(EISDIR);
    case S_IFLNK: return kLinkText;
    case S_IFREG: return error == EMLINK ? hard_link_text(st.st_nlink) : std::generic_category().message(error);
    default: return std::string("it is ") + file_kind_name(st.st_mode);  // a FIFO, a device, a socket
    }
}

}  // namespace

std::optional<std::string> in_state_root(const std::string& path) {
    if (below_root(path)) return path;
    const std::string root = root_text();
    const std::optional<std::string> realRoot = resolved(root.empty() ? "/" : root);
    if (!realRoot) return std::nullopt;
    std::filesystem::path file = path;
    for (int hop = 0; hop < kLinkHops; ++hop) {
        // Its directories, the shortest first: the first that leads into the
        // root is where the path enters it.
        const std::filesystem::path dir = file.parent_path();
        std::filesystem::path prefix;
        for (auto part = dir.begin(); part != dir.end(); ++part) {
            prefix /= *part;
            const std::optional<std::string> real = resolved(prefix);
            if (!real) return std::nullopt;  // nothing can be below a directory that is not there
            const std::optional<std::string> below = part_below(*real, *realRoot);
            if (!below) continue;
            std::string spelt = root;
            for (const std::filesystem::path& piece : {std::filesystem::path(*below),
                                                       dir.lexically_relative(prefix),
                                                       file.filename()})
                if (!piece.empty() && piece != ".") spelt += "/" + piece.string();
            return spelt;
        }
        // Its directory lies elsewhere: the file itself may be a link into the root.
        const std::optional<std::filesystem::path> target = link_target(file);
        if (!target) return std::nullopt;
        file = *target;
        if (below_root(file.string())) return file.string();
    }
    return std::nullopt;
}

size_t walk_start_of(const std::string& file) {
    if (const auto root = below_root(file)) return *root;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? 0 : slash;
}

int open_no_follow(const char* path, size_t walkStart, int flags, mode_t mode, size_t* linkLength) noexcept {
    const size_t length = std::strlen(path);
    char buffer[PATH_MAX];
    if (length >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (walkStart > length) walkStart = length;
    const char* base = path[0] == '/' ? "/" : ".";
    if (walkStart > 0) {
        std::memcpy(buffer, path, walkStart);
        buffer[walkStart] = '\0';
        base = buffer;
    }
    int dir = ::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    for (size_t at = walkStart;;) {
        while (path[at] == '/') ++at;
        size_t end = at;
        while (path[end] != '\0' && path[end] != '/') ++end;
        if (end == at) return (flags & O_DIRECTORY) ? dir : close_keeping_errno(dir, EISDIR);
        size_t next = end;
        while (path[next] == '/') ++next;
        const bool last = path[next] == '\0';
        if (end - at > NAME_MAX) return close_keeping_errno(dir, ENAMETOOLONG);
        char name[NAME_MAX + 1];
        std::memcpy(name, path + at, end - at);
        name[end - at] = '\0';
        if (std::strcmp(name, "..") == 0) return close_keeping_errno(dir, EINVAL);
        if (std::strcmp(name, ".") == 0 && !last) {
            at = next;
            continue;
        }
        bool isLink = false;
        const int fd = open_component(dir, name, last, flags, mode, isLink);
        if (fd < 0) {
            if (isLink && linkLength) *linkLength = end;
            return close_keeping_errno(dir, errno);
        }
        ::close(dir);
        if (last) return fd;
        dir = fd;
        at = next;
    }
}

namespace {

// Says `text` unless something was said of `subject` before in this process.
void say_once(const std::string& subject, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> named;
    {
        std::lock_guard lock(mutex);
        if (!named.insert(subject).second) return;
    }
    ::syslog(LOG_USER | LOG_WARNING, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void name_once(const std::string& text) { say_once(text, text); }

std::string Refusal::reason(const std::filesystem::path& asked) const {
    return file == asked ? what : file.string() + ": " + what;
}

int open_state_file_to_read(const std::filesystem::path& file, int flags, Refusal& refusal, mode_t mode) {
    const std::string text = file.string();
    size_t linkLength = 0;
    const int fd = open_no_follow(text.c_str(), walk_start_of(text), flags, mode, &linkLength);
    if (fd >= 0 || errno == ENOENT) return fd;
    const int error = errno;
    if (error == ELOOP && linkLength > 0) refusal = {text.substr(0, linkLength), kLinkText};
    else refusal = {file, kind_at(text, error)};
    errno = error;
    return -1;
}

std::optional<std::string> read_bounded(int fd, size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        errno = EFBIG;
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        // One byte past the limit tells a file that grew since.
        const size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
}

void name_link_once(const std::filesystem::path& link, std::string_view instead) {
    say_once(link.string(), link.string() + " is a symbolic link; it is not followed: " + std::string(instead));
}

int open_state_file(const std::filesystem::path& file, int flags, mode_t mode, std::filesystem::path* link) {
    const std::string text = file.string();
    size_t linkLength = 0;
    const int fd = open_no_follow(text.c_str(), walk_start_of(text), flags, mode, &linkLength);
    if (fd < 0 && errno == ELOOP && linkLength > 0) {
        if (link) *link = text.substr(0, linkLength);
        name_link_once(text.substr(0, linkLength), "nothing is written through it");
        errno = ELOOP;
    }
    return fd;
}

StateDirectory::StateDirectory(const std::filesystem::path& dir) : m_path(dir.empty() ? "." : dir) {
    const std::string text = m_path.string();
    size_t linkLength = 0;
    m_fd = open_no_follow(text.c_str(), below_root(text).value_or(text.size()), O_RDONLY | O_DIRECTORY, 0,
                          &linkLength);
    if (m_fd >= 0) return;
    m_error = errno;
    if (m_error == ELOOP && linkLength > 0)
        name_link_once(text.substr(0, linkLength), "nothing is written in the directory it points to");
}

StateDirectory::~StateDirectory() {
    if (m_fd >= 0) ::close(m_fd);
}

int StateDirectory::open_file(const std::string& name, int flags, mode_t mode) const {
    if (m_fd < 0) {
        errno = m_error;
        return -1;
    }
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    bool isLink = false;
    const int fd = open_component(m_fd, name.c_str(), true, flags, mode, isLink);
    if (isLink) {
        name_link_once(m_path / name, "nothing is written through it");
        errno = ELOOP;
    }
    return fd;
}

int StateDirectory::sync() const {
    if (m_fd < 0) return m_error;
    return ::fsync(m_fd) == 0 || errno == EINVAL ? 0 : errno;
}

namespace {

// The name of `file` in the directory held open as `dir`, as the kernel
// resolves it in a socket address: through the descriptor, not the path.
bool held_socket_address(const StateDirectory& dir, const std::string& file, sockaddr_un& addr) {
    const std::string held = "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + file;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (held.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, held.c_str(), held.size() + 1);
    return true;
}

// Not waiting: a live server whose backlog is full answers EAGAIN, and is live.
bool live_server_at(const sockaddr_un& addr) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(probe);
    return live;
}

// Held on the socket's directory while a server looks at the name, removes
// what a dead one left and binds, and while a stopping one removes its own:
// two starters at once would each find no live server, and one remove the
// socket the other had just bound.
class NamesLock {
public:
    explicit NamesLock(int dir) : m_dir(dir) {
        while (::flock(m_dir, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~NamesLock() { ::flock(m_dir, LOCK_UN); }
    NamesLock(const NamesLock&) = delete;
    NamesLock& operator=(const NamesLock&) = delete;

private:
    int m_dir;
};

// Clears the name for a new socket: a socket nothing answers at goes; a live
// server is EADDRINUSE; anything else, a link too, is left as it is (EEXIST):
// a client would follow the link.
bool clear_socket_name(const StateDirectory& dir, const std::string& name, const sockaddr_un& addr) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISSOCK(st.st_mode) && live_server_at(addr)) {
        errno = EADDRINUSE;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return ::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

int listen_state_socket(const std::filesystem::path& path, int backlog, ino_t* inode) {
    const StateDirectory dir(path.parent_path());
    if (!dir.valid()) {
        errno = dir.error();
        return -1;
    }
    const std::string name = path.filename().string();
    sockaddr_un addr{};
    if (name.empty() || !held_socket_address(dir, name, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const NamesLock names(dir.fd());
    if (!clear_socket_name(dir, name, addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    struct stat st {};
    // Listening at once: a client that finds the file is not refused.
    if (!bound || ::listen(fd, backlog) != 0 || ::fchmodat(dir.fd(), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return close_keeping_errno(fd, errno);
    if (inode) *inode = st.st_ino;
    return fd;
}

void remove_state_socket(const std::filesystem::path& path, ino_t inode) {
    const StateDirectory dir(path.parent_path());
    if (!dir.valid()) return;
    const NamesLock names(dir.fd());
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == inode)
        ::unlinkat(dir.fd(), name.c_str(), 0);
}

ReplacementFile::ReplacementFile(const std::filesystem::path& file)
    : m_dir(file.parent_path()), m_target(file.filename().string()) {
    if (!m_dir.valid()) {
        m_error = m_dir.error();
        return;
    }
    for (unsigned tries = 0; m_fd < 0 && tries < kNameTries; ++tries) {
        m_name = m_target + kTempMark + std::to_string(::getpid()) + "." + std::to_string(g_replacements.fetch_add(1));
        m_fd = ::openat(m_dir.fd(), m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0 && errno != EEXIST) break;
        if (m_fd >= 0 && !hold_lock(m_fd)) m_fd = close_keeping_errno(m_fd, EEXIST);  // a sweep took it: another name
    }
    if (m_fd < 0) {
        m_error = errno;
        m_name.clear();
    } else if (::fchmod(m_fd, 0600) != 0) {  // whatever the umask
        m_error = errno;
    }
}

ReplacementFile::~ReplacementFile() {
    if (!m_placed && !m_name.empty()) ::unlinkat(m_dir.fd(), m_name.c_str(), 0);
    // The lock goes last: until the file is renamed or removed, a sweep keeps it.
    for (const int fd : {m_fd, m_finished})
        if (fd >= 0) ::close(fd);
}

bool ReplacementFile::write(std::string_view bytes) {
    while (m_fd >= 0 && m_error == 0 && !bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) m_error = n < 0 ? errno : EIO;
        else bytes.remove_prefix(static_cast<size_t>(n));
    }
    return m_fd >= 0 && m_error == 0;
}

bool ReplacementFile::finish() {
    if (m_fd < 0 || m_error != 0) return false;
    if (::fsync(m_fd) != 0) m_error = errno;
    // A delayed write error shows up at a close; the file itself stays open,
    // its lock held, until it is renamed.
    m_finished = std::exchange(m_fd, -1);
    const int other = ::dup(m_finished);
    if ((other < 0 || ::close(other) != 0) && m_error == 0) m_error = errno;
    return m_error == 0;
}

bool ReplacementFile::put_in_place(bool* synced) {
    if (m_fd >= 0 || m_error != 0 || m_name.empty()) {
        if (m_error == 0) m_error = EINVAL;  // not finished
        return false;
    }
    struct stat st {};
    if (::fstatat(m_dir.fd(), m_target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        name_link_once(m_dir.path() / m_target, "the file written replaces it, and what it points to is left as it is");
    if (::renameat(m_dir.fd(), m_name.c_str(), m_dir.fd(), m_target.c_str()) != 0) {
        m_error = errno;
        return false;
    }
    m_placed = true;
    const bool dirSynced = m_dir.sync() == 0;
    if (synced) *synced = dirSynced;
    return true;
}

size_t remove_abandoned_temp_files() {
    const StateDirectory root(state_root());
    if (!root.valid()) return 0;
    const size_t removed = sweep(root.fd(), kSweepDepth);
    if (removed > 0)
        ::syslog(LOG_USER | LOG_INFO, "%zu temporary files of writes cut short removed from %s", removed,
                 root.path().c_str());
    return removed;
}

}  // namespace platform
