/*
 * Tests the trace log. Each TraceLogTest starts with output closed, an empty Parameters key and a
 * directory of its own under the test root. It then writes LogFile or LogToDebugger values, calls
 * trace_open, writes with trace_printf and reads the file back. Values take effect at trace_open,
 * so each test sets them before opening and calls trace_close between cases. The tests pin the
 * line layout and length limit, the LogFile values accepted, the owner-only file mode,
 * symbolic-link handling in and around the state root, the debugger copy on stderr, whole lines
 * under concurrent writers, and the scope, assertion and banner texts.
 */
#include <hostlib/com_error.h>
#include <hostlib/trace.h>

#include <platform/registry.h>
#include <platform/text.h>
#include <platform/thread.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_root.h"

namespace {

// The key the trace reads its LogFile and LogToDebugger values from.
constexpr const WCHAR* kParameters = u"SYSTEM\\CurrentControlSet\\Services\\sanprovd\\Parameters";

// Each test starts with no trace output and an empty Parameters key.
class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Closes any log left open by an earlier test, so it cannot receive this test's lines.
        trace_close();
        // Deleting the whole tree drops values set by earlier tests, so each test starts with no
        // configuration.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                                  nullptr),
                  ERROR_SUCCESS);
        // The directory is named after the current test, so no two tests share a log file.
        m_dir = test_root::path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        trace_close();
        RegCloseKey(m_key);
    }

    void set_value(const WCHAR* name, DWORD type, const void* data, DWORD size) {
        // Stores the bytes exactly as given, with no NUL added, which lets a test write malformed
        // values.
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    // A REG_SZ-like value with its NUL.
    void set_text(const WCHAR* name, const std::u16string& text, DWORD type = REG_SZ) {
        // (size + 1) * sizeof(WCHAR) includes the NUL: 9 characters give 20 bytes.
        set_value(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    }
    std::filesystem::path log_path(const char* name = "trace.log") const { return m_dir / name; }
    // A directory of the test's own outside the state root (/tmp/sanprov-trace-<what>-XXXXXX)
    // holding "victim": the administrator's own file (mode 0644), which no link may let the trace
    // write through or tighten.
    static void make_outside(const std::string& what, std::filesystem::path& outside) {
        std::string pattern = "/tmp/sanprov-trace-" + what + "-XXXXXX";
        // mkdtemp replaces the six X's in place, hence the mutable buffer.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        outside = pattern;
        const std::filesystem::path victim = outside / "victim";
        std::ofstream(victim) << "the administrator's own\n";
        // Sets 0644 explicitly, so the later checks for tightening do not depend on the umask.
        std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
    }
    std::u16string wide(const std::filesystem::path& p) const { return platform::utf8_to_wide_lossy(p.string()); }

    // Held open for the whole test and closed in TearDown.
    HKEY m_key = nullptr;
    std::filesystem::path m_dir;
};

// The text of each line after its "]: ".
std::vector<std::string> texts_of(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        // Only the first "]: " counts, so text that itself contains the marker is kept whole.
        const size_t at = line.find("]: ");
        // Lines without the marker are kept unchanged, so stray lines still show in comparisons.
        // The +3 skips the marker itself.
        texts.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return texts;
}

}  // namespace

TEST_F(TraceLogTest, LineLayoutIsTimestampIdsAndText) {
    set_text(u"LogFile", wide(log_path()));
    trace_open();
    trace_printf("hello %d", 42);
    const auto lines = test_root::read_lines(log_path());
    ASSERT_EQ(lines.size(), 1u);
    // "YYYY-MM-DD hh:mm:ss.mmm [PID.TID]: text"
    EXPECT_EQ(lines[0][4], '-');
    // Offsets in the layout: '-' at 4, '.' at 19 before three millisecond digits, a space at 23,
    // and the ids from 24.
    EXPECT_EQ(lines[0][19], '.');
    EXPECT_EQ(lines[0][23], ' ');
    char expectedIds[64];
    // The ids are upper-case hex without leading zeros or 0x, as %X prints them.
    std::snprintf(expectedIds, sizeof expectedIds, "[%X.%X]: hello 42", static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<unsigned>(GetCurrentThreadId()));
    EXPECT_EQ(lines[0].substr(24), expectedIds);
}

TEST_F(TraceLogTest, ALineOfAtMost1022BytesIsKeptALongerOneDroppedWhole) {
    set_text(u"LogFile", wide(log_path()));
    trace_open();
    trace_printf("x");
    // The prefix is measured from a one-character line: its length minus that one text byte.
    const size_t prefix = test_root::read_lines(log_path()).at(0).size() - 1;
    // Line length with its line feed = prefix + text + 1.
    const std::string kept(1022 - 1 - prefix, 'k');
    trace_printf("%s", kept.c_str());
    trace_printf("%s", (kept + "d").c_str());   // 1023 bytes
    trace_printf("%s", (kept + "dd").c_str());  // 1024 bytes
    trace_printf("end");
    const auto texts = texts_of(test_root::read_lines(log_path()));
    // Only "x", kept and "end" remain; the over-long lines leave no partial line behind.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], kept);
    EXPECT_EQ(texts[2], "end");
}

TEST_F(TraceLogTest, LogFileValueMustBeAWellFormedString) {
    const std::u16string path = wide(log_path());
    const std::u16string multi = path + u'\0' + u"x.log" + u'\0';
    const std::u16string expandable = wide(log_path("%NOT_EXPANDED%.log"));
    // m_dir, a separator and 130 - size - 1 'n's make exactly 130 characters, one more than
    // allowed.
    const std::u16string tooLong = wide(m_dir / std::string(130 - wide(m_dir).size() - 1, 'n'));
    const struct {
        const char* name;
        DWORD type;
        std::u16string data;  // written whole, without an added NUL
        size_t bytes;
        const char* opened;   // file expected, or null
    } cases[] = {
        {"sz", REG_SZ, path + u'\0', (path.size() + 1) * 2, "trace.log"},
        {"expand sz used unexpanded", REG_EXPAND_SZ, expandable + u'\0', (expandable.size() + 1) * 2,
         "%NOT_EXPANDED%.log"},
        {"multi sz: first string", REG_MULTI_SZ, multi + u'\0', (multi.size() + 1) * 2, "trace.log"},
        {"sz without its NUL", REG_SZ, path, path.size() * 2, nullptr},
        {"sz of odd size", REG_SZ, path + u'\0', (path.size() + 1) * 2 - 1, nullptr},
        {"dword", REG_DWORD, u"\x0001\x0000", 4, nullptr},
        {"multi sz shorter than 4 bytes", REG_MULTI_SZ, std::u16string(1, u'\0'), 2, nullptr},
        {"longer than 129 characters", REG_SZ, tooLong + u'\0', (tooLong.size() + 1) * 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_close();
        // Each case starts from an empty directory, so the file count shows whether this case
        // alone created a file.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        // c.bytes may be odd or short of the NUL; set_value stores them unchanged.
        set_value(u"LogFile", c.type, c.data.data(), static_cast<DWORD>(c.bytes));
        trace_open();
        trace_printf("probe");
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_dir)) ++files;
        if (c.opened) {
            // One file, holding only this case's probe line.
            EXPECT_EQ(files, 1u);
            EXPECT_EQ(texts_of(test_root::read_lines(log_path(c.opened))), std::vector<std::string>{"probe"});
        } else {
            EXPECT_EQ(files, 0u);
        }
    }
}

TEST_F(TraceLogTest, EmptyLogFileSelectsTheWindowsDirectoryDefault) {
    std::filesystem::create_directories(m_dir / "system32");
    const char* saved = std::getenv("WINDIR");
    const std::string previous = saved ? saved : "";
    // WINDIR points at the test directory, so the default file lands in its system32.
    setenv("WINDIR", m_dir.c_str(), 1);
    set_text(u"LogFile", u"");
    trace_open();
    trace_printf("default");
    // Restored right after the write so later tests see the old value; if WINDIR was unset before,
    // it is removed rather than set empty.
    saved ? setenv("WINDIR", previous.c_str(), 1) : unsetenv("WINDIR");
    EXPECT_EQ(texts_of(test_root::read_lines(m_dir / "system32" / "$sanprovd$.log")),
              std::vector<std::string>{"default"});
}

TEST_F(TraceLogTest, AppendsToAnExistingFile) {
    std::ofstream(log_path()) << "earlier\n";
    set_text(u"LogFile", wide(log_path()));
    trace_open();
    trace_printf("later");
    const auto lines = test_root::read_lines(log_path());
    // The earlier content is kept and the new line follows it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
}

TEST_F(TraceLogTest, TheFileIsOwnerOnlyWhateverTheUmaskOrAnEarlierRunLeft) {
    // It names the appliances and every call made to them.
    const mode_t umask = ::umask(0);
    std::ofstream(log_path("earlier.log")) << "earlier\n";
    // The earlier file gets every permission bit, to show an existing file is tightened too.
    std::filesystem::permissions(log_path("earlier.log"), std::filesystem::perms::all);
    for (const char* name : {"new.log", "earlier.log"}) {
        set_text(u"LogFile", wide(log_path(name)));
        trace_open();
        trace_printf("probe");
        // Closed before stat, so each name is opened fresh on the next pass.
        trace_close();
        struct stat st {};
        ASSERT_EQ(::stat(log_path(name).c_str(), &st), 0) << name;
        // 07777 keeps the setuid, setgid and sticky bits as well as the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    ::umask(umask);
}

// A trace file the registry names inside the state root is a file of the
// state root: a link there is named once and never written through, nor is
// its target created or tightened. Outside it the administrator chooses: a
// link is followed, and a pipe or a device (/dev/stdout) keeps its mode.
TEST_F(TraceLogTest, ATraceFileInTheStateRootIsNeverWrittenThroughALink) {
    std::filesystem::path outside;
    ASSERT_NO_FATAL_FAILURE(make_outside("outside", outside));
    const std::filesystem::path victim = outside / "victim";
    struct Case {
        const char* what;
        std::filesystem::path target;
    };
    // One link to the administrator's file and one dangling link; both must be refused.
    for (const Case& c : {Case{"a link to a file", victim}, Case{"a dangling link", outside / "never"}}) {
        SCOPED_TRACE(c.what);
        const auto link = log_path(c.what);
        std::filesystem::create_symlink(c.target, link);
        set_text(u"LogFile", wide(link));
        ::testing::internal::CaptureStderr();
        trace_open();
        // Opening twice with the same link must still print the message only once, which the exact
        // comparison below checks.
        trace_open();
        trace_printf("probe");
        trace_close();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  link.string() + " is a symbolic link; it is not followed: nothing is written through it\n");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    // The dangling link's target must not have been created by the open.
    EXPECT_FALSE(std::filesystem::exists(outside / "never")) << "the dangling link made its target";
    EXPECT_EQ(test_root::read_lines(victim), std::vector<std::string>{"the administrator's own"});
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link's target was tightened";

    // Outside the state root: a link is followed, a pipe is not tightened.
    const auto chosen = outside / "chosen.log";
    // chosen lies outside the root, so this link is followed and the line lands in victim.
    std::filesystem::create_symlink(victim, chosen);
    set_text(u"LogFile", wide(chosen));
    trace_open();
    trace_printf("chosen");
    trace_close();
    EXPECT_EQ(texts_of(test_root::read_lines(victim)).back(), "chosen");
    const auto pipe = outside / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // The reader is opened first, without blocking, so the fifo has a reader when the trace opens
    // it for writing.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    set_text(u"LogFile", wide(pipe));
    trace_open();
    trace_printf("piped");
    trace_close();
    char piped[256] = {};
    // The fifo holds the bytes until they are read; getting the text back shows the line arrived.
    EXPECT_GT(::read(reader, piped, sizeof piped - 1), 0);
    EXPECT_NE(std::string(piped).find("piped"), std::string::npos);
    ::close(reader);
    ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a pipe was tightened";
    // Removes the test's own directory outside the root.
    std::filesystem::remove_all(outside);
}

// A trace file whose path reaches the state root by another way (a link to
// the root, to a directory in it, or to the file itself) is the root's file
// all the same: a link met inside the root is named once and not written
// through, nor is the file it points to tightened.
TEST_F(TraceLogTest, ATraceFileReachingTheStateRootThroughALinkIsNeverWrittenThroughALinkThere) {
    std::filesystem::path outside;
    ASSERT_NO_FATAL_FAILURE(make_outside("alias", outside));
    const std::filesystem::path victim = outside / "victim";
    // The root's trace file, made a link to the victim; a directory of the root made a link outside.
    const auto rootLog = log_path("sanprovd.log");
    // rootLog sits inside the root but points to the victim.
    std::filesystem::create_symlink(victim, rootLog);
    // m_dir/out is a directory of the root that is a link leading outside.
    std::filesystem::create_symlink(outside, m_dir / "out");
    std::filesystem::create_symlink(test_root::path(), outside / "root");
    std::filesystem::create_symlink(m_dir, outside / "dir");
    // outside/root, outside/dir and outside/file lead back to the root, its test directory and its
    // file.
    std::filesystem::create_symlink(rootLog, outside / "file");
    // The test directory relative to the root, used to reach it through outside/root.
    const auto inRoot = std::filesystem::relative(m_dir, test_root::path());
    struct Case {
        const char* what;
        std::filesystem::path logFile;
        std::filesystem::path named;  // the link met in the root
    };
    const Case cases[] = {
        {"a link to the root", outside / "root" / inRoot / "sanprovd.log", rootLog},
        {"a link to a directory of the root", outside / "dir" / "sanprovd.log", rootLog},
        {"a link to the root's file", outside / "file", rootLog},
        {"a directory of the root that is a link", outside / "dir" / "out" / "made.log", m_dir / "out"},
    };
    // Collects stderr across all cases, so the final check can count each message.
    std::string said;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_text(u"LogFile", wide(c.logFile));
        ::testing::internal::CaptureStderr();
        trace_open();
        trace_printf("probe");
        trace_close();
        said += ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.named.string() + " is a symbolic link; it is not followed: nothing is written through it\n"),
                  std::string::npos)
            << said;
    }
    // Two messages in all across four cases: rootLog once for the first three cases and m_dir/out
    // once for the last.
    EXPECT_EQ(said, rootLog.string() + " is a symbolic link; it is not followed: nothing is written through it\n" +
                        (m_dir / "out").string() +
                        " is a symbolic link; it is not followed: nothing is written through it\n")
        << "each named once";
    EXPECT_EQ(test_root::read_lines(victim), std::vector<std::string>{"the administrator's own"});
    // made.log would only exist outside if the write had gone through the root's link.
    EXPECT_FALSE(std::filesystem::exists(outside / "made.log")) << "made through the root's link";
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link's target was tightened";
    std::filesystem::remove_all(outside);
}

TEST_F(TraceLogTest, DebuggerCopyHasNoTimestamp) {
    const DWORD on = 1;
    // LogToDebugger is on and there is no LogFile, so output goes to stderr only.
    set_value(u"LogToDebugger", REG_DWORD, &on, sizeof on);
    trace_open();
    ::testing::internal::CaptureStderr();
    trace_printf("to the debugger");
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), '[');
    EXPECT_NE(out.find("]: to the debugger\n"), std::string::npos);
    // No file was created, because no LogFile was set.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

TEST_F(TraceLogTest, ConcurrentLinesStayWholeWithTheirOwnThreadIds) {
    set_text(u"LogFile", wide(log_path()));
    trace_open();
    constexpr int kLines = 200;
    // Each writer puts its own thread id in the text, to be compared with the id in the prefix.
    auto writer = [](char tag) {
        const std::string text(300, tag);
        for (int i = 0; i < kLines; ++i) trace_printf("%X %s", static_cast<unsigned>(GetCurrentThreadId()), text.c_str());
    };
    std::thread first(writer, 'a'), second(writer, 'b');
    first.join();
    second.join();
    const auto lines = test_root::read_lines(log_path());
    // 200 lines from each thread: none lost or merged.
    ASSERT_EQ(lines.size(), 2u * kLines);
    for (const std::string& line : lines) {
        // "[pid.tid]: tid text": the id in the prefix is the writer's own.
        const size_t dot = line.find('.', 24), close = line.find("]: ");
        ASSERT_NE(close, std::string::npos) << line;
        const std::string tid = line.substr(dot + 1, close - dot - 1);
        const std::string text = line.substr(close + 3);
        EXPECT_EQ(text.substr(0, tid.size() + 1), tid + " ") << line;
        EXPECT_EQ(text.size(), tid.size() + 1 + 300) << line;
        // After the id, the text is one tag character throughout, so no line mixes bytes from two
        // writers.
        EXPECT_EQ(text.find_first_not_of(text.back(), tid.size() + 1), std::string::npos) << line;
    }
}

TEST_F(TraceLogTest, ScopesAssertionsAndBanners) {
    set_text(u"LogFile", wide(log_path()));
    trace_open();
    // The scope writes its leaving line even when an exception passes through it.
    EXPECT_THROW(
        {
            TraceScope scope("CThing::Work");
            throw std::runtime_error("passes through");
        },
        std::runtime_error);
    // Writes only because the condition is false; the true call below writes nothing.
    trace_assert(false, "count > 1", "thing.cpp", 12);
    trace_assert(true, "never", "thing.cpp", 13);
    // Written with its own fixed expression and site, as texts[3] shows, not with caller.cpp(99).
    ReportAssertion("caller.cpp", 99, false);
    { trace_session session; }
    const auto texts = texts_of(test_root::read_lines(log_path()));
    const std::string rule(79, '*');
    // Ten lines: two scope lines, two assertions, a three-line start banner and a three-line stop
    // banner from the session.
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[0], "CThing::Work(): entering.");
    EXPECT_EQ(texts[1], "CThing::Work(): leaving.");
    EXPECT_EQ(texts[2], "ASSERTION FAILED: (count > 1) AT thing.cpp(12)");
    EXPECT_EQ(texts[3], "ASSERTION FAILED: (assertion) AT provider\\localerror(164)");
    EXPECT_EQ(texts[4], rule);
    // rfind at position 0 checks the prefix only; the host name follows it.
    EXPECT_EQ(texts[5].rfind("**** SANPROVD version 1.0.1094.0 starting on host ", 0), 0u) << texts[5];
    EXPECT_EQ(texts[6], rule);
    EXPECT_EQ(texts[7], rule);
    EXPECT_EQ(texts[8], "**** SANPROVD stopped ");
    EXPECT_EQ(texts[9], rule);
}

TEST(TraceOff, NothingIsWrittenWithBothOutputsOff) {
    trace_close();
    ::testing::internal::CaptureStderr();
    // With no output open, not even stderr receives the line.
    trace_printf("nowhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
