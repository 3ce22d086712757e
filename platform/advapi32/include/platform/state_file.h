#pragma once
// Writing the state root's files without following a symbolic link. The
// service runs as root: a link left in the state root by a restore, a script
// or a mistake must never make it write, create or truncate a file elsewhere.
// Every directory below the root is entered without following a link (the
// root itself may be one: that is where the administrator put it), a file is
// opened without following one and only a regular file is written, and a
// file replaced as a whole is written to a temporary file of its own name
// (made exclusively) and renamed over it. A link found is named once on the
// system log and standard error and left as it is.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `path` spelt from the state root's own text when the file lies in the
// root: by its text, or by where it leads, as a link to the root or to a
// directory in it (a directory of the path, or the file itself) reaches the
// root by another path. Nothing when it lies elsewhere. Once the path is in
// the root it is not resolved further: a link met there is the opener's to
// refuse.
std::optional<std::string> in_state_root(const std::string& path);

// Where the walk of `file` starts: the length of the state root's text when
// `file` lies below it, else of its own directory's (a file elsewhere has
// only its last component checked).
size_t walk_start_of(const std::string& file);

// Opens `path` as open(2) would with `flags`, but every component after the
// first `walkStart` characters is reached without following a link, and only
// a regular file of one name is opened (a directory with O_DIRECTORY), and
// O_TRUNC truncates only such a file. -1 with errno set: ELOOP for a link
// (`linkLength`, when given, receives the length of the path up to the link),
// EPERM for another kind of file, EMLINK for a hard link. Only system calls:
// safe in a signal handler.
int open_no_follow(const char* path, size_t walkStart, int flags, mode_t mode = 0,
                   size_t* linkLength = nullptr) noexcept;

// Why a file of the state root was not opened to be read: the file to name
// (a link met on the way, else the file itself) and what it is instead of a
// regular file ("it is a FIFO"), or the system's words for the failure.
struct Refusal {
    std::filesystem::path file;
    std::string what;
    // `what`, preceded by the file when it is not `asked` (a directory on the way).
    std::string reason(const std::filesystem::path& asked) const;
};

// Opens a file of the state root to read it as untrusted input, as
// open_no_follow does (no link followed, only a regular file, a FIFO or a
// device put in its place refused at once, never waited on). -1 with errno
// set; unless there is none (ENOENT), `refusal` says what to name and why.
int open_state_file_to_read(const std::filesystem::path& file, int flags, Refusal& refusal, mode_t mode = 0);

// The rest of the regular file `fd` when it holds at most `limit` bytes: a
// larger one (EFBIG) is never held whole, whatever its size said. Nothing
// with errno set on a failure.
std::optional<std::string> read_bounded(int fd, size_t limit);

// Says `text` on the system log and standard error, once per process.
void name_once(const std::string& text);

// Says on the system log and standard error that `link` is a symbolic link
// and what is done instead of following it; once per link and process.
void name_link_once(const std::filesystem::path& link, std::string_view instead);

// open_no_follow for a file of the state root (or elsewhere: see
// walk_start_of), naming once a link met on the way (and giving it in `link`
// when asked).
int open_state_file(const std::filesystem::path& file, int flags, mode_t mode = 0,
                    std::filesystem::path* link = nullptr);

// A directory of the state root held open (see above).
class StateDirectory {
public:
    explicit StateDirectory(const std::filesystem::path& dir);
    ~StateDirectory();
    StateDirectory(const StateDirectory&) = delete;
    StateDirectory& operator=(const StateDirectory&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int error() const { return m_error; }  // why it could not be opened
    const std::filesystem::path& path() const { return m_path; }
    // A file in it opened without following a link; a link is named once.
    // -1 with errno set as open_no_follow sets it.
    int open_file(const std::string& name, int flags, mode_t mode = 0) const;
    // 0 or an errno value; a file system that cannot sync a directory keeps
    // its renames as it keeps them.
    int sync() const;

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    int m_error = 0;
};

// A listening Unix socket at `path`, a file of the state root: its directory
// entered without following a link, a socket file a server that died left
// there removed, the socket bound and tightened to 0600 within the directory
// opened, all under a lock on the directory that every starter and
// remove_state_socket take, so no starter removes the socket another has just
// bound. -1 with errno set: EADDRINUSE when a live server answers there,
// EEXIST when a file of another kind (a FIFO, a directory, a device, a
// symbolic link, which a client would follow) holds the name: it is left as
// it is. `inode` receives the socket file's, for remove_state_socket.
int listen_state_socket(const std::filesystem::path& path, int backlog, ino_t* inode);
// Removes the socket file `path` when it still is the one of `inode`.
void remove_state_socket(const std::filesystem::path& path, ino_t inode);

// A new file that replaces `file` whole: written to "<file>.tmp.<pid>.<n>",
// a name of its own made exclusively, so two writers of one file never write
// into, or rename away, each other's; locked (flock) by its writer from its
// making until it is renamed or removed, so a sweep tells a writer that is
// gone; synced, then renamed over `file` (a link there is replaced, never
// followed). Removed when not put in place.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::filesystem::path& file);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool valid() const { return m_fd >= 0; }
    int error() const { return m_error; }  // errno of the first step that failed
    int fd() const { return m_fd; }
    const StateDirectory& directory() const { return m_dir; }
    bool write(std::string_view bytes);
    // Syncs and closes the new file; false (error() set) when it may not be whole.
    bool finish();
    // Renames the finished file over the target; false (error() set) when it
    // could not. The directory is synced afterwards: `synced` says whether it
    // was, and the file counts as in place either way.
    bool put_in_place(bool* synced = nullptr);

private:
    StateDirectory m_dir;
    std::string m_target;
    std::string m_name;
    int m_fd = -1;
    int m_finished = -1;  // the file synced, still open: its lock is held until it is renamed
    int m_error = 0;
    bool m_placed = false;
};

// Removes the temporary files of replacements cut short (the writer was
// killed between the temporary file and its rename) anywhere below the state
// root: only regular files named exactly as ReplacementFile names them, and
// only where no writer holds the file's lock (another process on this state
// root, a service or a tool, may be writing one right now). The pid in the
// name is not asked: a killed writer's pid answers while it is a zombie, and
// another process may have it since.
// Links are neither followed nor removed. Returns how many were removed.
size_t remove_abandoned_temp_files();

}  // namespace platform
