/*
 * Describes a file's kind in words and builds the messages that say why a path is not the file
 * asked for. kind_problem does the looking with lstat: wrong_kind_at lets a symbolic link pass,
 * wrong_kind_or_link_at names it, and open_failure_text uses the open error when the kind raises
 * no objection. An empty string means nothing was found wrong, including when lstat fails.
 */
#include <platform/file_kind.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace platform {
namespace {

struct KindName {
    mode_t kind;
    const char* name;
};
// Compared against mode & S_IFMT; a mode matching none is "a file of an unknown kind".
constexpr KindName kKinds[] = {
    {S_IFREG, "a regular file"},   {S_IFDIR, "a directory"},     {S_IFIFO, "a FIFO"}, {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"}, {S_IFLNK, "a symbolic link"},
};

}  // namespace

const char* file_kind_name(mode_t mode) {
    for (const auto& k : kKinds)
        if ((mode & S_IFMT) == k.kind) return k.name;
    return "a file of an unknown kind";
}

std::string hard_link_text(nlink_t links) {
    return "it is a hard link (one of " + std::to_string(links) + " names of one file)";
}

namespace {

std::string kind_problem(const std::filesystem::path& path, mode_t wanted, bool nameLink) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    const mode_t kind = st.st_mode & S_IFMT;
    // A matching regular file with several names is still refused, e.g. st_nlink 3 gives "p is a
    // hard link (one of 3 names of one file), not a file of its own".
    if (kind == S_IFREG && kind == (wanted & S_IFMT) && st.st_nlink > 1)
        return path.string() + " is a hard link (one of " + std::to_string(st.st_nlink) +
               " names of one file), not a file of its own";
    if (kind == (wanted & S_IFMT) || (kind == S_IFLNK && !nameLink)) return "";
    // A directory asked for as a regular file reads "p is a directory, not a regular file".
    return path.string() + " is " + file_kind_name(st.st_mode) + ", not " + file_kind_name(wanted);
}

}  // namespace

std::string wrong_kind_at(const std::filesystem::path& path, mode_t wanted) { return kind_problem(path, wanted, false); }

std::string wrong_kind_or_link_at(const std::filesystem::path& path, mode_t wanted) {
    return kind_problem(path, wanted, true);
}

std::string open_failure_text(const std::filesystem::path& path, mode_t wanted, int error) {
    // A link passes here, so its open error text is what is said.
    if (std::string kind = wrong_kind_at(path, wanted); !kind.empty()) return kind;
    return path.string() + " cannot be opened (" + std::strerror(error) + ")";
}

}  // namespace platform
