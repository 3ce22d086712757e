// A private file's replacement outlives a power loss: the file and then the
// directory that holds its new name are synced. fsync is this program's own,
// which notes what it syncs and passes the call on, or fails a directory's.
#include <platform/state_root.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_noting{false};
std::atomic<bool> g_failDirectories{false};
std::mutex g_mutex;
std::vector<std::string> g_synced;

}  // namespace

extern "C" int fsync(int fd) {
    if (g_noting) {
        std::error_code ec;
        const fs::path what = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        std::lock_guard lock(g_mutex);
        g_synced.push_back(what.string());
    }
    struct stat st {};
    if (g_failDirectories && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

TEST(StateRootSync, AReplacedPrivateFileIsSyncedAndThenItsDirectory) {
    char pattern[] = "/tmp/state-sync-XXXXXX";
    const fs::path dir = fs::canonical(::mkdtemp(pattern));
    const fs::path file = dir / "record";
    g_noting = true;
    const bool written = platform::write_private_file(file, "entry\n");
    g_noting = false;
    EXPECT_TRUE(written);
    EXPECT_EQ(std::vector<std::string>({file.string() + ".tmp", dir.string()}), g_synced)
        << "the directory is synced after the rename";
    fs::remove_all(dir);
}

// The rename has put the new file in place: a directory that cannot be synced
// afterwards does not make the caller report, or undo, a change that stands.
TEST(StateRootSync, AFileInPlaceIsWrittenThoughItsDirectoryCannotBeSynced) {
    char pattern[] = "/tmp/state-sync-XXXXXX";
    const fs::path dir = fs::canonical(::mkdtemp(pattern));
    const fs::path file = dir / "record";
    ASSERT_TRUE(platform::write_private_file(file, "old\n"));
    g_failDirectories = true;
    const bool written = platform::write_private_file(file, "new\n");
    g_failDirectories = false;
    EXPECT_TRUE(written);
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_EQ("new\n", text.str());
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    fs::remove_all(dir);
}
