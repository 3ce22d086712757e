#include <platform/state_root.h>

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr mode_t kPrivate = 0700;

// A directory only its owner can enter: made 0700 whatever the umask, and
// tightened when an earlier run left it open to others.
void make_private(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), kPrivate) == 0) {
        ::chmod(dir.c_str(), kPrivate);  // the umask may have taken owner bits too
        return;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), kPrivate);
}

// The rename itself made durable: until the directory is synced, a power loss
// may bring back the old file. A file system that cannot sync a directory
// (EINVAL) keeps its renames as it keeps them. 0, or the errno of the step
// that failed.
int sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

std::filesystem::path state_root() {
    const char* root = std::getenv("SANPROV_ROOT");
    return (root && *root) ? std::filesystem::path(root) : std::filesystem::path("/var/lib/sanprov");
}

std::filesystem::path state_dir(const std::string& sub) {
    const auto root = state_root();
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) {
        std::filesystem::create_directories(root.parent_path(), ec);
        make_private(root);
    }
    // Every level below the root, not just the last: "run/scm" made first
    // must not leave "run" open.
    auto dir = root;
    for (const auto& part : std::filesystem::path(sub).relative_path()) {
        if (part.empty() || part == "." || part == "..") continue;
        dir /= part;
        make_private(dir);
    }
    return dir;
}

bool write_private_file(const std::filesystem::path& file, std::string_view content) {
    const std::string temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // An earlier run's temporary file keeps its mode through O_CREAT.
    bool written = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; written && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The new file is in place from here on: a caller told "not written" would
    // report failed, or undo, a change that stands.
    if (const int error = sync_directory(file.parent_path()); error != 0)
        ::syslog(LOG_USER | LOG_WARNING,
                 "%s written, but its directory could not be synced (%s): a power loss may bring back the old file",
                 file.c_str(), std::generic_category().message(error).c_str());
    return true;
}

}  // namespace platform
