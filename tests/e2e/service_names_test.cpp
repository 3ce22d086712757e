// Files of another kind (a FIFO, a directory, a character device) where the
// service keeps its own files: each is named at once, in the answer of the
// command that met it and once on the system log and in the event log, and
// nothing waits out a retry loop for a cause that will not go away.
#include <platform/registry.h>
#include <platform/text.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* name;  // as the answer says it
    std::function<int(const fs::path&)> make;
    const char* isNot = nullptr;  // what it is not, where not the kind that belongs there
};

const Kind kKinds[] = {
    {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
    {"a directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700); }},
    // The null device's numbers: opening it, had anything tried, harms nothing.
    {"a character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); }},
};
// At the names a client finds the service by: its connect would follow it.
const Kind kLink = {"a symbolic link", [](const fs::path& p) { return ::symlink("elsewhere", p.c_str()); }};

struct Answer {
    std::string said;  // standard output and error
    int status = -1;
    double seconds = 0;
};

size_t count_lines_with(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

class ServiceNames : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sanprovd-names-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_base = pattern;
        m_root = m_base / "state";
        fs::create_directories(m_root);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
#ifdef SYSLOG_CAPTURE
        m_syslog = m_base / "syslog";
        ::setenv("SANPROV_TEST_SYSLOG", m_syslog.c_str(), 1);
        const char* preload = std::getenv("LD_PRELOAD");
        m_preload = preload ? preload : "";
        ::setenv("LD_PRELOAD", ((preload ? m_preload + " " : "") + SYSLOG_CAPTURE).c_str(), 1);
#endif
        ASSERT_EQ(run(std::string(SANPROVD) + " -Service").status, 0);
    }
    void TearDown() override {
        run(std::string(SCM) + " stop SanProvD");
        run(std::string(SANPROVD) + " -UnregServer");
#ifdef SYSLOG_CAPTURE
        ::unsetenv("SANPROV_TEST_SYSLOG");
        if (m_preload.empty()) ::unsetenv("LD_PRELOAD");
        else ::setenv("LD_PRELOAD", m_preload.c_str(), 1);
#endif
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_base);
    }

    static Answer run(const std::string& line) {
        Answer answer;
        const auto begin = std::chrono::steady_clock::now();
        FILE* p = ::popen((line + " 2>&1").c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) answer.said += buf;
        const int raw = p ? ::pclose(p) : -1;
        answer.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return answer;
    }

    // Lines of every event log of the state root that hold `text`.
    size_t events_with(const std::string& text) const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& log : fs::directory_iterator(m_root / "eventlog", ec)) n += count_lines_with(log.path(), text);
        return n;
    }
    // Lines the programs said on the system log that hold `text`; -1 where
    // this build cannot count them.
    long syslog_with(const std::string& text) const {
        return m_syslog.empty() ? -1 : static_cast<long>(count_lines_with(m_syslog, text));
    }
    void forget_said() const {
        if (!m_syslog.empty()) fs::remove(m_syslog);
        std::error_code ec;
        for (const auto& log : fs::directory_iterator(m_root / "eventlog", ec)) fs::remove(log.path());
    }
    bool stopped() const {
        for (int i = 0; i < 100; ++i) {
            if (run(std::string(SCM) + " query SanProvD").said.find("STOPPED") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fs::path m_base, m_root, m_syslog;
    std::string m_preload;
};

// The service's own names: its instance lock, its two sockets, and the file
// the service manager locks a start with. Each kind at each, met by a
// vdsctl command and by a start of the service manager's tool.
TEST_F(ServiceNames, AFileOfAnotherKindAtOneOfTheServicesNamesIsNamedAtOnceAndOnce) {
    struct Name {
        const char* file;
        const char* belongs;  // the kind that belongs there
        bool service;         // one of the names clients find the service by
    };
    const Name names[] = {
        {"run/sanprovd-vds.sock", "a socket", true},
        {"run/sanprovd.sock", "a socket", true},
        {"run/sanprovd.lock", "a regular file", true},
        {"run/scm/SanProvD.start", "a regular file", false},
    };
    const std::string commands[] = {std::string(VDSCTL) + " subsystems", std::string(SCM) + " start SanProvD"};
    for (const Name& name : names) {
        std::vector<Kind> kinds(std::begin(kKinds), std::end(kKinds));
        if (name.service) kinds.push_back(kLink);
        for (const Kind& kind : kinds) {
            for (const std::string& command : commands) {
                const fs::path file = m_root / name.file;
                SCOPED_TRACE(std::string(kind.name) + " at " + name.file + ": " + command);
                fs::create_directories(file.parent_path());
                fs::remove(file);  // the regular file an earlier start left
                forget_said();
                ASSERT_EQ(kind.make(file), 0) << std::strerror(errno);
                const Answer answer = run(command);
                const std::string named = file.string() + " is " + kind.name + ", not " + name.belongs;
                EXPECT_NE(answer.status, 0);
                EXPECT_LT(answer.seconds, 5.0) << "the cause does not go away by waiting";
                EXPECT_NE(answer.said.find(named), std::string::npos) << answer.said;
                EXPECT_EQ(answer.said.find(named), answer.said.rfind(named)) << "said once: " << answer.said;
                EXPECT_TRUE(stopped());
                EXPECT_EQ(events_with(named), 1u);
                if (syslog_with(named) >= 0) {
                    EXPECT_EQ(syslog_with(named), 1) << "on the system log";
                }
                if (kind.name == kLink.name) {
                    EXPECT_TRUE(fs::is_symlink(file)) << "left as it is";
                }
                fs::remove(file);
            }
        }
    }
    // Nothing of them is left in the way: the service starts and serves.
    forget_said();
    const Answer served = run(std::string(VDSCTL) + " subsystems");
    EXPECT_EQ(served.status, 0) << served.said;
}

// A link at one of the service's names while it serves: vdsctl does not
// follow it, even to the live server, and says so at once; the link stays. A
// link at the lock keeps no client waiting: the serving process holds its
// lock open and answers.
TEST_F(ServiceNames, ALinkAtOneOfTheNamesOfARunningServiceIsNamedAtOnce) {
    struct Name {
        const char* file;
        bool refused;  // a vdsctl command is refused
    };
    const Name names[] = {{"run/sanprovd-vds.sock", true}, {"run/sanprovd.lock", false}};
    ASSERT_EQ(run(std::string(VDSCTL) + " subsystems").status, 0);
    for (const Name& name : names) {
        SCOPED_TRACE(name.file);
        const fs::path file = m_root / name.file;
        const fs::path aside = file.string() + ".aside";
        fs::rename(file, aside);
        // To the live server's own file: the worst a link can lead to.
        fs::create_symlink(aside, file);
        const Answer answer = run(std::string(VDSCTL) + " subsystems");
        EXPECT_LT(answer.seconds, 5.0) << "nothing waits on a link";
        if (name.refused) {
            EXPECT_NE(answer.status, 0) << answer.said;
            EXPECT_NE(answer.said.find(file.string() + " is a symbolic link, not a socket"), std::string::npos)
                << answer.said;
        } else {
            EXPECT_EQ(answer.status, 0) << answer.said;
        }
        EXPECT_TRUE(fs::is_symlink(file)) << "left as it is";
        fs::remove(file);
        fs::rename(aside, file);
    }
    EXPECT_EQ(run(std::string(VDSCTL) + " subsystems").status, 0) << "served again once the link is gone";
}

// The trace file and the event log are not the service's to refuse a start
// for: it runs without them, and says once why it does.
TEST_F(ServiceNames, ATraceFileOrEventLogOfAnotherKindIsNamedOnceAndTheServiceRunsWithoutIt) {
    const fs::path trace = m_root / "sanprovd.log";
    const std::u16string value = platform::utf8_to_wide_lossy(trace.string());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    struct File {
        fs::path path;
        const char* then;  // what the service does without it
    };
    const File files[] = {
        {trace, "nothing is traced"},
        {m_root / "eventlog" / "SanProvD.jsonl", "the events go to the system log only"},
    };
    // A second name of a file outside the root.
    int linked = 0;
    const Kind hardLink{"a hard link (one of 2 names of one file)",
                        [&](const fs::path& p) {
                            const fs::path outside = m_base / ("linked" + std::to_string(linked++));
                            std::ofstream(outside) << "another's file\n";
                            return ::link(outside.c_str(), p.c_str());
                        },
                        "not a file of its own"};
    std::vector<Kind> kinds(std::begin(kKinds), std::end(kKinds));
    kinds.push_back(hardLink);
    for (const File& file : files) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " at " + file.path.string());
            forget_said();
            fs::create_directories(file.path.parent_path());
            fs::remove(file.path);
            ASSERT_EQ(kind.make(file.path), 0) << std::strerror(errno);
            const Answer started = run(std::string(SCM) + " start SanProvD");
            EXPECT_EQ(started.status, 0) << started.said;
            EXPECT_EQ(run(std::string(SCM) + " stop SanProvD").status, 0);
            const std::string named = file.path.string() + " is " + kind.name + ", " +
                                      (kind.isNot ? kind.isNot : "not a regular file") + ": " + file.then;
            if (syslog_with(named) >= 0) {
                EXPECT_EQ(syslog_with(named), 1) << "named once, not at every line or event";
            } else {
                GTEST_SKIP() << "this build cannot count the system log's lines";
            }
            fs::remove(file.path);
        }
    }
}

}  // namespace
