/*
 * Names the server's lock file and its two sockets in the state directory's run folder, and
 * returns the text of the first one that is of the wrong kind or a link, or empty text when none
 * is.
 */
#include <platform/file_kind.h>
#include <platform/local_server.h>
#include <platform/server_names.h>
#include <platform/state_root.h>

#include <sys/stat.h>

namespace platform {

std::filesystem::path local_server_lock_file() { return state_dir("run") / "sanprovd.lock"; }

std::filesystem::path command_socket() { return state_dir("run") / "sanprovd-vds.sock"; }

std::string local_server_names_problem() {
    const std::pair<std::filesystem::path, mode_t> names[] = {
        {local_server_lock_file(), S_IFREG},
        {local_server_socket(), S_IFSOCK},
        {command_socket(), S_IFSOCK},
    };
    for (const auto& [path, kind] : names)
        if (std::string problem = wrong_kind_or_link_at(path, kind); !problem.empty()) return problem;
    return "";
}

}  // namespace platform
