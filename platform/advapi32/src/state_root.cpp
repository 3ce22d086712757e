#include <platform/state_root.h>
#include <platform/state_file.h>
#include <platform/unique_fd.h>

#include <cstdlib>
#include <utility>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr mode_t kPrivate = 0700;

// Only its owner may enter it: made 0700 whatever the umask, and tightened
// when an earlier run left it open to others; changed through the directory
// opened, never by its name.
void tighten(int dir, bool made) {
    struct stat st {};
    if (made || (::fstat(dir, &st) == 0 && (st.st_mode & 077) != 0)) ::fchmod(dir, kPrivate);
}

// The directory `name` of `parent` (`path` names it), made when missing, as a
// directory only its owner can enter; entered without following a link. -1
// when it is not a directory of its own (a link, say: named): nothing is made
// below it.
int open_private(int parent, const std::filesystem::path& path, const char* name) {
    const bool made = ::mkdirat(parent, name, kPrivate) == 0;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            name_link_once(path, "nothing is written in the directory it points to");
        return -1;
    }
    tighten(fd, made);
    return fd;
}

// The root, made private when missing; an existing root (or a link to one:
// that is where the administrator put it) is left as it is.
int open_root(const std::filesystem::path& root) {
    std::error_code ec;
    bool made = false;
    if (!std::filesystem::exists(root, ec)) {
        std::filesystem::create_directories(root.parent_path(), ec);
        made = ::mkdir(root.c_str(), kPrivate) == 0;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && made) ::fchmod(fd, kPrivate);  // the umask may have taken owner bits too
    return fd;
}

}  // namespace

std::filesystem::path state_root() {
    const char* root = std::getenv("SANPROV_ROOT");
    return (root && *root) ? std::filesystem::path(root) : std::filesystem::path("/var/lib/sanprov");
}

std::filesystem::path state_dir(const std::string& sub) {
    const auto root = state_root();
    // Every level below the root, not just the last: "run/scm" made first
    // must not leave "run" open.
    UniqueFd dir(open_root(root));  // held open for as long as the walk needs it
    auto path = root;
    for (const auto& part : std::filesystem::path(sub).relative_path()) {
        if (part.empty() || part == "." || part == "..") continue;
        path /= part;
        if (dir.get() >= 0) dir = UniqueFd(open_private(dir.get(), path, part.c_str()));
    }
    return path;
}

bool write_private_file(const std::filesystem::path& file, std::string_view content) {
    ReplacementFile replacement(file);
    bool synced = true;
    if (!replacement.valid() || !replacement.write(content) || !replacement.finish() ||
        !replacement.put_in_place(&synced))
        return false;
    // The new file is in place from here on: a caller told "not written" would
    // report failed, or undo, a change that stands.
    if (!synced)
        ::syslog(LOG_USER | LOG_WARNING,
                 "%s written, but its directory could not be synced: a power loss may bring back the old file",
                 file.c_str());
    return true;
}

}  // namespace platform
