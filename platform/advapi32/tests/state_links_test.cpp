// The service runs as root: a link left in the state root (by a restore, a
// script or a mistake) never makes it write, create or truncate a file
// elsewhere, and the temporary files of writes a kill cut short are removed
// only where their writer is gone. Every link here points at a file of the
// test's own beside the state root.
#include <platform/errors.h>
#include <platform/eventlog.h>
#include <platform/registry.h>
#include <platform/state_file.h>
#include <platform/state_root.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char kOwnText[] = "the test's own file\n";

class StateLinks : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprov-state-links-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_base = pattern;
        m_root = m_base / "state";
        m_own = m_base / "own";
        fs::create_directories(m_own);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        platform::state_dir("eventlog");
        platform::state_dir("registry");
        m_victim = m_own / "victim";
        std::ofstream(m_victim) << kOwnText;
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_base);
    }
    static std::string content(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static BOOL report(const char16_t* source = u"SanProvD") {
        const HANDLE h = RegisterEventSourceW(nullptr, source);
        const WCHAR* inserts[] = {u"an event"};
        const BOOL ok = ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0x65, nullptr, 1, 0, inserts, nullptr);
        DeregisterEventSource(h);
        return ok;
    }
    static LSTATUS set_value() {
        HKEY key = nullptr;
        LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\links", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr);
        if (s != ERROR_SUCCESS) return s;
        const DWORD value = 7;
        s = RegSetValueExW(key, u"value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        return s;
    }
    static bool write_prepared() {
        platform::PreparedEvent event;
        const HANDLE h = RegisterEventSourceW(nullptr, u"SanProvD");
        const WCHAR* inserts[] = {u"prepared"};
        const bool prepared = platform::prepare_event(h, EVENTLOG_ERROR_TYPE, 0xC0000065, 1, inserts, event);
        DeregisterEventSource(h);
        return prepared && platform::write_prepared_event(event);
    }
    // Reports until the log is rotated at least once (its MaxSize is small).
    static bool rotate_log() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const DWORD size = 4096;
        RegSetValueExW(key, u"MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), sizeof size);
        RegCloseKey(key);
        bool ok = true;
        for (int i = 0; i < 40; ++i) ok = report() && ok;
        return ok;
    }

    fs::path m_base, m_root, m_own, m_victim;
};

}  // namespace

// A link where the state root has a file: what it points to is neither
// written, created nor truncated, whichever writer meets it. A writer that
// replaces its file whole (the hive, the private files) replaces the link; one
// that appends or locks in place (the event log, the hive's lock) refuses.
TEST_F(StateLinks, NoFileOfTheStateRootIsWrittenThroughALink) {
    struct Case {
        const char* what;
        const char* link;  // below the state root
        bool dangling;
        std::function<bool()> write;
        bool written;  // whether the write itself succeeds
    };
    const std::vector<Case> cases = {
        {"event log", "eventlog/SanProvD.jsonl", false, [] { return report() != FALSE; }, false},
        {"event log, dangling", "eventlog/SanProvD.jsonl", true, [] { return report() != FALSE; }, false},
        {"prepared event", "eventlog/SanProvD.jsonl", false, [] { return write_prepared(); }, false},
        {"prepared event, dangling", "eventlog/SanProvD.jsonl", true, [] { return write_prepared(); }, false},
        {"hive's temporary file", "registry/HKLM.reg.tmp", false, [] { return set_value() == ERROR_SUCCESS; }, true},
        {"hive's lock", "registry/HKLM.lock", false, [] { return set_value() == ERROR_SUCCESS; }, false},
        {"hive's lock, dangling", "registry/HKLM.lock", true, [] { return set_value() == ERROR_SUCCESS; }, false},
        {"log's rotation file", "eventlog/SanProvD.jsonl.tmp", false, [] { return rotate_log(); }, true},
        {"private file", "model/record", false,
         [] { return platform::write_private_file(platform::state_dir("model") / "record", "new\n"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        platform::state_dir("eventlog");
        platform::state_dir("registry");
        platform::state_dir("model");
        const fs::path target = c.dangling ? m_own / "never" : m_victim;
        fs::create_symlink(target, m_root / c.link);
        EXPECT_EQ(c.write(), c.written);
        if (c.dangling) EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the dangling link made its target";
        else EXPECT_EQ(content(target), kOwnText) << "written through the link";
    }
    // A hive that is itself a link is neither read through it nor replaced.
    fs::remove_all(m_root);
    platform::state_dir("registry");
    fs::create_symlink(m_victim, m_root / "registry" / "HKLM.reg");
    std::ofstream(m_victim, std::ios::trunc) << "";  // an empty hive
    EXPECT_EQ(set_value(), ERROR_CANTREAD);
    EXPECT_TRUE(fs::is_symlink(m_root / "registry" / "HKLM.reg"));
    EXPECT_EQ(content(m_victim), "");
}

// A hard link where the state root has a file: a second name of a file that
// may lie outside the root, someone else's. Whichever writer meets it, the
// file is neither written, truncated, locked nor read, and keeps its mode; a
// writer that replaces its file whole replaces the name.
TEST_F(StateLinks, NoFileOfTheStateRootIsWrittenOrReadThroughAHardLink) {
    struct Case {
        const char* what;
        const char* name;  // below the state root
        std::function<bool()> write;
        bool written;  // whether the write itself succeeds
        bool named;    // said on standard error (once a process: the prepared event's is the log's)
    };
    const auto opened = [](const char* name, int flags) {
        const int fd = platform::open_state_file(platform::state_root() / name, flags, 0600);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    const std::vector<Case> cases = {
        {"event log", "eventlog/SanProvD.jsonl", [] { return report() != FALSE; }, false, true},
        {"prepared event", "eventlog/SanProvD.jsonl", [] { return write_prepared(); }, false, false},
        {"hive's lock", "registry/HKLM.lock", [] { return set_value() == ERROR_SUCCESS; }, false, true},
        {"hive", "registry/HKLM.reg", [] { return set_value() == ERROR_SUCCESS; }, false, true},
        {"private file", "model/record", [] {
             return platform::write_private_file(platform::state_dir("model") / "record", "new\n");
         }, true, false},
        {"lock file opened to be locked", "run/sanprovd.lock",
         [&] { return opened("run/sanprovd.lock", O_RDWR | O_CREAT); }, false, false},
        {"file opened to be truncated", "model/truncated",
         [&] { return opened("model/truncated", O_WRONLY | O_CREAT | O_TRUNC); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        for (const char* dir : {"eventlog", "registry", "model", "run"}) platform::state_dir(dir);
        std::ofstream(m_victim, std::ios::trunc) << kOwnText;
        ASSERT_EQ(::chmod(m_victim.c_str(), 0644), 0);
        ASSERT_EQ(::link(m_victim.c_str(), (m_root / c.name).c_str()), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.write(), c.written);
        const std::string said = ::testing::internal::GetCapturedStderr();
        struct stat st {};
        ASSERT_EQ(::stat(m_victim.c_str(), &st), 0);
        EXPECT_EQ(content(m_victim), kOwnText) << "written through the hard link";
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        if (c.named) {
            EXPECT_NE(said.find((m_root / c.name).string()), std::string::npos) << "named: " << said;
            EXPECT_NE(said.find("hard link"), std::string::npos) << said;
        }
    }
    // What opens it says why.
    errno = 0;
    EXPECT_EQ(platform::open_state_file(m_root / "model/truncated", O_RDWR), -1);
    EXPECT_EQ(errno, EMLINK);
}

// A link met is named once, where an operator sees it; the event log cannot
// say it through itself.
TEST_F(StateLinks, ALinkIsNamedOnceOnStandardError) {
    const fs::path link = m_root / "eventlog" / "Named.jsonl";
    fs::create_symlink(m_victim, link);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(report(u"Named"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, link.string() + " is a symbolic link; it is not followed: the events go to the system log only\n");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A directory of the state root that is a link is not entered: nothing is
// made, written or tightened in the directory it points to.
TEST_F(StateLinks, ADirectoryOfTheStateRootThatIsALinkIsNotEntered) {
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    const std::vector<std::string> dirs = {"eventlog", "registry", "model", "run", "iscsi"};
    for (const auto& dir : dirs) {
        fs::create_directories(m_own / dir);
        fs::permissions(m_own / dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::create_symlink(m_own / dir, m_root / dir);
    }
    EXPECT_FALSE(report());
    EXPECT_FALSE(write_prepared());
    EXPECT_NE(set_value(), ERROR_SUCCESS);
    EXPECT_FALSE(platform::write_private_file(platform::state_dir("model") / "record", "new\n"));
    EXPECT_FALSE(platform::write_private_file(platform::state_dir("iscsi/static-targets") / "target", "t\n"));
    EXPECT_LT(platform::open_state_file(platform::state_dir("run") / "sanprovd.lock", O_RDWR | O_CREAT, 0600), 0);
    platform::state_dir("run/scm");
    for (const auto& dir : dirs) {
        EXPECT_TRUE(fs::is_empty(m_own / dir)) << dir;
        EXPECT_EQ(fs::status(m_own / dir).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
            << dir;
    }
}

namespace {

// A process that is gone, and its pid not yet taken again.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A process of this test that lives until the object goes.
class LiveProcess {
public:
    LiveProcess() : m_pid(::fork()) {
        if (m_pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// A writer of a replacement in another process: it makes its temporary file,
// writes, and waits there until killed.
class WriterProcess {
public:
    explicit WriterProcess(const fs::path& file) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            platform::ReplacementFile replacement(file);
            const char made = replacement.valid() && replacement.write("being written\n") ? 1 : 0;
            (void)!::write(ready[1], &made, 1);
            ::pause();
            ::_exit(0);
        }
        char made = 0;
        m_ready = m_pid > 0 && ::read(ready[0], &made, 1) == 1 && made == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~WriterProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;
    bool ready() const { return m_ready; }
    // Killed and left unreaped: a zombie, whose pid still answers.
    void kill_unreaped() {
        ::kill(m_pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// The temporary files in `dir` of replacements of `target`.
std::vector<fs::path> temp_files_of(const fs::path& dir, const std::string& target) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(target + ".tmp.")) found.push_back(entry.path());
    return found;
}

}  // namespace

// Temporary files of writes a kill cut short go, only those named exactly as
// the writers name them and only where no writer holds them. The pid in the
// name tells nothing: a killed writer answers kill() while it is a zombie,
// and another process may have its pid since; nothing else (a writer still
// writing, here or elsewhere, a link, a file named alike) is touched.
TEST_F(StateLinks, TheTemporaryFilesOfWritersThatAreGoneAreRemoved) {
    const std::string dead = std::to_string(dead_pid());
    const LiveProcess other;  // has the pid of a writer that is gone
    const std::string reused = std::to_string(other.pid());
    const std::string self = std::to_string(::getpid());
    platform::state_dir("model");
    platform::state_dir("run/scm");
    struct Entry {
        std::string name;
        bool removed;
    };
    const std::vector<Entry> files = {
        {"model/started-creates.tmp." + dead + ".0", true},
        {"registry/HKLM.reg.tmp." + dead + ".17", true},
        {"run/scm/SanProvD.status.tmp." + dead + ".3", true},
        {"eventlog/SanProvD.jsonl.tmp." + reused + ".0", true},
        {"model/started-creates.tmp." + self + ".900000", true},  // an earlier process of this pid
        {"model/started-creates.tmp." + dead, false},
        {"model/started-creates.tmp." + dead + ".0.bak", false},
        {"model/started-creates.tmp.0" + dead + ".0", false},
        {"model/started-creates.tmp." + dead + ".x", false},
        {"model/.tmp." + dead + ".0", false},
        {"registry/HKLM.reg.tmp", false},
    };
    for (const auto& f : files) std::ofstream(m_root / f.name) << "left\n";
    const fs::path link = m_root / "model" / ("started-igroups.tmp." + dead + ".1");
    fs::create_symlink(m_victim, link);
    fs::create_directories(m_root / "model" / ("folder.tmp." + dead + ".2"));

    const fs::path model = m_root / "model";
    WriterProcess writing(model / "started-volumes");
    WriterProcess zombie(model / "started-deletes");
    ASSERT_TRUE(writing.ready());
    ASSERT_TRUE(zombie.ready());
    zombie.kill_unreaped();
    platform::ReplacementFile own(model / "started-waits");
    ASSERT_TRUE(own.write("being written\n"));
    ASSERT_EQ(temp_files_of(model, "started-deletes").size(), 1u);

    EXPECT_EQ(platform::remove_abandoned_temp_files(), 6u);
    for (const auto& f : files) EXPECT_EQ(fs::exists(m_root / f.name), !f.removed) << f.name;
    EXPECT_TRUE(temp_files_of(model, "started-deletes").empty()) << "the zombie writer's file stays";
    EXPECT_EQ(temp_files_of(model, "started-volumes").size(), 1u) << "a writer's file was taken while it writes";
    EXPECT_EQ(temp_files_of(model, "started-waits").size(), 1u) << "this process's write was taken";
    EXPECT_TRUE(fs::is_symlink(link)) << "a link is no file of a writer";
    EXPECT_EQ(content(m_victim), kOwnText);
    EXPECT_TRUE(fs::is_directory(m_root / "model" / ("folder.tmp." + dead + ".2")));
    ASSERT_TRUE(own.finish());
    EXPECT_TRUE(own.put_in_place()) << "a write the sweep met is put in place";
    EXPECT_EQ(content(model / "started-waits"), "being written\n");
}
