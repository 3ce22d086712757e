// The tools against a registry store whose files a hostile local user
// replaced: each tool answers within seconds and its memory, naming the file
// and what it is, and leaves it as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "not_a_file.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    bool ended = false;  // within the limit, by exiting
    int status = -1;
    std::string said;  // standard output and error
    std::chrono::duration<double> took{};
};

// Runs a tool under a memory bound far above what it needs, killed at the limit.
ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(20)) {
    char name[] = "/tmp/root-files-said-XXXXXX";
    const int out = ::mkstemp(name);
    ::unlink(name);
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, STDIN_FILENO);
        if (!not_a_file::kSanitized) {
            const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    bool killed = false;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - began > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.took = std::chrono::steady_clock::now() - began;
    run.ended = !killed && WIFEXITED(status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(out, buffer, sizeof buffer, at)) > 0; at += n) run.said.append(buffer, n);
    ::close(out);
    return run;
}

std::string last_line(std::string said) {
    while (!said.empty() && said.back() == '\n') said.pop_back();
    const size_t start = said.rfind('\n');
    return start == std::string::npos ? said : said.substr(start + 1);
}

// A file of the registry store, and the hive it belongs to.
struct Place {
    const char* file;
    const char* hive;
    bool isLock;
};

class RootFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/root-files-XXXXXX";
        m_base = ::mkdtemp(pattern);
        m_outside = m_base / "outside";
        fs::create_directories(m_outside);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_base);
    }
    // A fresh state root with the service installed.
    fs::path installed_root(const std::string& name) {
        const fs::path root = m_base / name;
        ::setenv("SANPROV_ROOT", root.c_str(), 1);
        const ToolRun install = run_tool({SANPROVD, "-Service"});
        EXPECT_EQ(install.status, 0) << install.said;
        return root;
    }

    void tools_answer_at_once(const Place& place);

    fs::path m_base, m_outside;
};

}  // namespace

// A FIFO, a device or a link at `place`: reg, scm and vdsctl each end within
// seconds, under 1 GiB, naming the file and what it is.
void RootFiles::tools_answer_at_once(const Place& place) {
    const std::vector<std::vector<std::string>> tools = {
        {REG, "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD"},
        {SCM, "query", "SanProvD"},
        {VDSCTL, "subsystems"},
    };
    int n = 0;
    for (const not_a_file::Case& c : not_a_file::kCases) {
        for (const auto& tool : tools) {
            // Only vdsctl reads the classes' hive (to start the service).
            if (std::string(place.hive) == "HKCR.reg" && tool[0] != VDSCTL) continue;
            SCOPED_TRACE(std::string(c.what) + ": " + tool[0] + " " + tool[1]);
            const fs::path root = installed_root("root" + std::to_string(n++));
            const fs::path file = root / "registry" / place.file;
            fs::remove(file);
            ASSERT_NO_FATAL_FAILURE(c.make(file, m_outside));
            const std::string before = not_a_file::kind_of(file);
            const ToolRun run = run_tool(tool);
            EXPECT_TRUE(run.ended) << "it ends, within its memory: " << run.said;
            EXPECT_LT(run.took, std::chrono::seconds(10));
            EXPECT_NE(run.status, 0) << run.said;
            const std::string why = place.isLock ? "its lock file " + file.string() + ": " + c.named : std::string(c.named);
            const std::string hive = (root / "registry" / place.hive).string();
            EXPECT_EQ(not_a_file::count(run.said, "registry hive " + hive + " cannot be read (" + why + ")"), 1u)
                << run.said;
            if (tool[0] == VDSCTL) {
                // As a command that could not read the registry: its last line says why.
                EXPECT_EQ(run.status, 1) << run.said;
                const std::string last = last_line(run.said);
                EXPECT_EQ(last.rfind("vdsctl: starting sanprovd failed: the registry cannot be read (" + hive + ": " +
                                         why + "): 0x",
                                     0),
                          0u)
                    << last;
            }
            EXPECT_EQ(not_a_file::kind_of(file), before) << "left as it is";
        }
    }
}

TEST_F(RootFiles, ToolsAnswerAtOnceNamingAHiveThatIsNotOne) { tools_answer_at_once({"HKLM.reg", "HKLM.reg", false}); }

TEST_F(RootFiles, ToolsAnswerAtOnceNamingAHiveLockFileThatIsNotOne) {
    tools_answer_at_once({"HKLM.lock", "HKLM.reg", true});
}

TEST_F(RootFiles, VdsctlAnswersAtOnceNamingAClassesLockFileThatIsNotOne) {
    tools_answer_at_once({"HKCR.lock", "HKCR.reg", true});
}

namespace {

// What a file outside the root is: its bytes, size and mode.
std::string outside_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "gone";
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return std::to_string(st.st_size) + " bytes, mode " + std::to_string(st.st_mode & 07777) + ": " + bytes.str();
}

}  // namespace

// A hard link at a file the service or a tool writes or locks in the root, to
// a file outside it: the file is a second name of another's, and stays as it
// was (bytes, size, mode) whatever runs: a start, a command, a stop. Where
// the command needs the file, its answer names the file as a hard link.
TEST_F(RootFiles, NoFileIsWrittenOrLockedThroughAHardLink) {
    struct HardLink {
        const char* file;    // below the state root
        bool namedInAnswer;  // the command cannot do without it
    };
    const HardLink cases[] = {
        {"run/sanprovd.lock", true},         {"run/scm/SanProvD.start", true},
        {"registry/HKLM.lock", true},        {"registry/HKLM.reg", true},
        {"registry/HKCR.lock", true},        {"eventlog/SanProvD.jsonl", false},
        {"sanprovd.log", false},             {"crypto/default.keys", false},
    };
    int n = 0;
    for (const HardLink& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path root = installed_root("hard" + std::to_string(n++));
        const ToolRun traced = run_tool({REG, "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters",
                                         "/v", "LogFile", "/t", "REG_SZ", "/d", (root / "sanprovd.log").string(), "/f"});
        ASSERT_EQ(traced.status, 0) << traced.said;
        const fs::path file = root / c.file;
        const fs::path victim = m_outside / ("victim" + std::to_string(n));
        { std::ofstream(victim) << "another's file, not the service's\n"; }
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
        const std::string before = outside_file(victim);
        fs::create_directories(file.parent_path());
        fs::remove(file);
        ASSERT_EQ(::link(victim.c_str(), file.c_str()), 0);
        const ToolRun run = run_tool({VDSCTL, "subsystems"});
        const ToolRun stop = run_tool({SCM, "stop", "SanProvD"});
        EXPECT_TRUE(run.ended) << run.said;
        EXPECT_LT(run.took, std::chrono::seconds(10));
        EXPECT_EQ(outside_file(victim), before) << run.said << stop.said;
        EXPECT_EQ(fs::hard_link_count(file), 2u) << "left as it is";
        if (c.namedInAnswer) {
            EXPECT_NE(run.status, 0) << run.said;
            EXPECT_NE(run.said.find(file.string()), std::string::npos) << run.said;
            EXPECT_NE(run.said.find("hard link"), std::string::npos) << run.said;
        }
    }
}

// The key store that protects the stored passwords, of another kind than a
// file: every command's own answer names it and what it is (as the event
// log does), not the bare code of the failure; it is left as it is.
TEST_F(RootFiles, VdsctlNamesAKeyStoreThatIsNotAFile) {
    int n = 0;
    for (const not_a_file::Case& c : not_a_file::kCases) {
        SCOPED_TRACE(c.what);
        const fs::path root = installed_root("keys" + std::to_string(n++));
        const fs::path file = root / "crypto" / "default.keys";
        fs::create_directories(file.parent_path());
        fs::remove(file);
        ASSERT_NO_FATAL_FAILURE(c.make(file, m_outside));
        const std::string before = not_a_file::kind_of(file);
        for (const char* command : {"subsystems", "luns"}) {
            const ToolRun run = run_tool({VDSCTL, command});
            EXPECT_TRUE(run.ended) << run.said;
            EXPECT_LT(run.took, std::chrono::seconds(10));
            EXPECT_EQ(run.status, 1) << run.said;
            EXPECT_NE(run.said.find("The key store " + file.string() +
                                    " that protects the stored subsystem passwords could not be read (" + c.named +
                                    ")"),
                      std::string::npos)
                << run.said;
        }
        run_tool({SCM, "stop", "SanProvD"});
        EXPECT_EQ(not_a_file::kind_of(file), before) << "left as it is";
    }
}
