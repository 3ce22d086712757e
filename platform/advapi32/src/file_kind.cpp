#include <platform/file_kind.h>

#include <sys/stat.h>

#include <cstring>

namespace platform {
namespace {

struct KindName {
    mode_t kind;
    const char* name;
};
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

std::string wrong_kind_at(const std::filesystem::path& path, mode_t wanted) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    const mode_t kind = st.st_mode & S_IFMT;
    if (kind == (wanted & S_IFMT) || kind == S_IFLNK) return "";
    return path.string() + " is " + file_kind_name(st.st_mode) + ", not " + file_kind_name(wanted);
}

std::string open_failure_text(const std::filesystem::path& path, mode_t wanted, int error) {
    if (std::string kind = wrong_kind_at(path, wanted); !kind.empty()) return kind;
    return path.string() + " cannot be opened (" + std::strerror(error) + ")";
}

}  // namespace platform
