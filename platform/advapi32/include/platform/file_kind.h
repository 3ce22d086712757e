#pragma once
// What a name of the state root holds when it is not the kind of file its
// owner makes there (a FIFO, a directory or a device where a regular file or a
// socket belongs), in the words the administrator reads it in.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

// "a FIFO", "a directory", "a character device", ... for a file's st_mode.
const char* file_kind_name(mode_t mode);

// "it is a hard link (one of 2 names of one file)": a regular file of the
// state root with more than one name is not used, as its other name may lie
// outside the root and the file be another's (it is not written, truncated,
// locked or read).
std::string hard_link_text(nlink_t links);

// "<path> is a FIFO, not a regular file" when `path` (its last component not
// followed) holds a file of another kind than `wanted` (S_IFREG or S_IFSOCK),
// or "<path> is a hard link (...), not a file of its own" where a regular
// file is wanted; "" when nothing is there, when it is of that kind, or when
// it is a symbolic link (named as such where it is met).
std::string wrong_kind_at(const std::filesystem::path& path, mode_t wanted);

// As wrong_kind_at, a symbolic link named too ("<path> is a symbolic link,
// not a socket"): for the names a client finds the service by, which it
// never reaches through a link.
std::string wrong_kind_or_link_at(const std::filesystem::path& path, mode_t wanted);

// Why `path` could not be opened as a `wanted` file, `error` the errno of the
// open: wrong_kind_at when the kind was at fault, else "<path> cannot be
// opened (<the system's words for error>)".
std::string open_failure_text(const std::filesystem::path& path, mode_t wanted, int error);

}  // namespace platform
