// A private file's replacement outlives a power loss: the file and then the
// directory that holds its new name are synced. fsync is this program's own,
// which notes what it syncs and passes the call on.
#include <platform/state_root.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_noting{false};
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
