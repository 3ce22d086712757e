#include <platform/state_root.h>
#include <platform/state_file.h>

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
// tightened when an earlier run left it open to others. False when it is not
// a directory of its own (a link, say): nothing is made below it.
bool make_private(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), kPrivate) == 0) {
        ::chmod(dir.c_str(), kPrivate);  // the umask may have taken owner bits too
        return true;
    }
    // lstat: a link is not followed, so its target's mode is left as it is
    // (and nothing is written there: see state_file.h).
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) name_link_once(dir, "nothing is written in the directory it points to");
    else if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), kPrivate);
    return S_ISDIR(st.st_mode);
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
    bool making = true;
    for (const auto& part : std::filesystem::path(sub).relative_path()) {
        if (part.empty() || part == "." || part == "..") continue;
        dir /= part;
        if (making) making = make_private(dir);
    }
    return dir;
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
