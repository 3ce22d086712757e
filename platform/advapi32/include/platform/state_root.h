#pragma once
// The state root: $SANPROV_ROOT (default /var/lib/sanprov) holds the registry
// store, the event log, the run socket and iSCSI state. Read on every call so
// tests can point it at a fresh directory.
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {
std::filesystem::path state_root();
// <root>/<sub>: every directory from the root down to it is mode 0700 (made so
// when missing, tightened when open to others; an existing root is left as it
// is). A level that is a link is named, left as it is, and nothing is made
// below it. Throws nothing; returns the path even when it could not be made (the
// caller's open then fails).
std::filesystem::path state_dir(const std::string& sub);
// Writes `content` beside `file` (mode 0600 whatever the umask, a
// ReplacementFile of state_file.h), syncs it, renames it over `file` and
// syncs the directory, so a reader sees the old
// file or the whole new one, only the owner can read either, and the new one
// outlives a power loss once this returns. False when the new file could not
// be put in place; a directory that could not be synced after the rename is
// named in the system log, and the file counts as written.
bool write_private_file(const std::filesystem::path& file, std::string_view content);
}  // namespace platform
