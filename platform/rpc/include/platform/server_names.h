#pragma once
// The local server's own names in the state root's run/: its instance lock,
// the administration socket (local_server.h) and the disk-management socket.
// The process that holds the lock owns the names: it takes the lock before it
// deals with a socket another server left, and holds it while it serves.
// Anything of another kind at one of them (a FIFO, a directory, a device, a
// symbolic link, a hard link at the lock) keeps the server from starting; the server and the client that started it
// name it in the same words.
#include <filesystem>
#include <string>

namespace platform {

// run/sanprovd.lock: a regular file.
std::filesystem::path local_server_lock_file();
// run/sanprovd-vds.sock: vdsctl's socket.
std::filesystem::path command_socket();

// "<path> is a directory, not a socket" for the first of the names that holds
// a file of the wrong kind; "" when none does.
std::string local_server_names_problem();

}  // namespace platform
