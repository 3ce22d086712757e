// The state root's records of started creations and deletions with lines
// damaged by hand: the other lines still count, the damaged ones are named in
// one event per file and kept as they are, and they stand for nothing. A
// record that cannot be read at all is neither taken for empty nor rewritten.
// A large record costs one rewrite per reading, and one subsystem's record
// work never holds up another's reading. openat is this program's own, which
// fails the record it is told to as a process out of descriptors does; rename
// counts the rewrites of a record and holds one when told to; both pass every
// other call on. read counts the bytes read of each record, so that a test
// tells how many passes a reading or a change made over it.
#include <model/filer_object_container.h>
#include <model/record_pass_stop.h>
#include <model/started_creates.h>
#include <model/started_deletes.h>
#include <model/zarvo_san.h>
#include <platform/event.h>
#include <platform/state_root.h>
#include <platform/text.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container_test_support.h"
#include "memory_appliance.h"
#include "test_root.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string g_failedFile;
std::atomic<bool> g_failing{false};

// The record's file is opened by its name in its directory, for reading only.
bool FailsOpen(const char* name, int flags) {
    return g_failing && (flags & O_ACCMODE) == O_RDONLY &&
           std::filesystem::path(g_failedFile).filename() == name;
}

// The record files whose reading is counted, and the bytes read of each.
constexpr const char* kCounted[] = {"started-creates", "started-igroups", "started-deletes"};
constexpr int kCountedFds = 4096;
std::atomic<int> g_countedAs[kCountedFds];  // 1 + the index in kCounted of what the descriptor reads; 0 none
std::atomic<long long> g_bytesRead[std::size(kCounted)];
thread_local long long t_bytesRead = 0;  // of every record, by this thread

void CountFrom(int fd, const char* name, int flags) {
    if (fd < 0 || fd >= kCountedFds) return;
    g_countedAs[fd] = 0;
    if ((flags & O_ACCMODE) != O_RDONLY) return;
    const std::string file = std::filesystem::path(name).filename().string();
    for (size_t i = 0; i < std::size(kCounted); ++i)
        if (file == kCounted[i]) g_countedAs[fd] = static_cast<int>(i) + 1;
}

template <typename Open>
int OpenUnlessFailed(const char* next, int dir, const char* name, int flags, mode_t mode) {
    if (FailsOpen(name, flags)) {
        errno = EMFILE;
        return -1;
    }
    const int fd = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, next))(dir, name, flags, mode);
    CountFrom(fd, name, flags);
    return fd;
}

mode_t ModeOf(int flags, va_list modes) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(modes, mode_t) : 0; }

}  // namespace

extern "C" int openat(int dir, const char* name, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    const mode_t mode = ModeOf(flags, modes);
    va_end(modes);
    return OpenUnlessFailed<int (*)(int, const char*, int, ...)>("openat", dir, name, flags, mode);
}
extern "C" int openat64(int dir, const char* name, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    const mode_t mode = ModeOf(flags, modes);
    va_end(modes);
    return OpenUnlessFailed<int (*)(int, const char*, int, ...)>("openat64", dir, name, flags, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t n = next(fd, buffer, size);
    if (n > 0 && fd >= 0 && fd < kCountedFds)
        if (const int counted = g_countedAs[fd]; counted > 0) {
            g_bytesRead[counted - 1] += n;
            t_bytesRead += n;
        }
    return n;
}

extern "C" int close(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    if (fd >= 0 && fd < kCountedFds) g_countedAs[fd] = 0;
    return next(fd);
}

namespace {

// The bytes read of a record file so far.
long long BytesRead(const std::filesystem::path& file) {
    for (size_t i = 0; i < std::size(kCounted); ++i)
        if (file.filename() == kCounted[i]) return g_bytesRead[i];
    return -1;
}

// The rewrites of each file, and the one file whose next rewrite waits until released.
struct Renames {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, int> count;
    std::string held;
    bool holding = false;  // a rewrite of `held` waits now
};

Renames& renames() {
    static Renames state;
    return state;
}

void CountAndHold(const char* to) {
    Renames& state = renames();
    std::unique_lock lock(state.mutex);
    ++state.count[to];
    if (state.held != to) return;
    state.holding = true;
    state.released.notify_all();
    state.released.wait(lock, [&] { return state.held != to; });
    state.holding = false;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    CountAndHold(to);
    return reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"))(from, to);
}

// A record's rewrite puts its file in place relative to its directory's descriptor.
extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
    std::string path = to;
    if (toDir != AT_FDCWD && path.front() != '/') {
        std::error_code error;
        const auto dir = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(toDir), error);
        if (!error) path = (dir / to).string();
    }
    CountAndHold(path.c_str());
    return reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"))(
        fromDir, from, toDir, to);
}

namespace {

struct DamagedCase {
    const char* file;
    std::vector<std::string> damaged;  // lines that cannot be read, each a cause of its own
    std::string good;                  // a line of appliance "a" that reads
    // The entries of appliance `appliance` that the record gives, in a word each.
    std::function<std::vector<std::u16string>(const std::u16string& appliance)> entries;
    // Rewrites the file through the record's own changes.
    std::function<void()> rewrite;
};

std::vector<std::string> Events(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : test_root::read_lines(platform::state_root() / "eventlog" / "SanProvD.jsonl"))
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// The JSON form of a line in an event's text: its tab and quotes escaped.
std::string Json(const std::string& line) {
    std::string out;
    for (char c : line) out += c == '\t' ? std::string("\\t") : c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

const DamagedCase kCases[] = {
    {"started-creates",
     {"127.49.0.99\tZarvoVolume9%zz", "a\tZarvoVolume7%4", "a\tZarvoVolume6%-1", "a"},
     "a\tZarvoVolume8",
     [](const std::u16string& appliance) {
         std::vector<std::u16string> names;
         for (const started_creates::Entry& entry : started_creates::Interrupted(started_creates::Kind::Volume, appliance))
             names.push_back(entry.name);
         return names;
     },
     [] {
         started_creates::Add(started_creates::Kind::Volume, u"b", u"ZarvoVolume5");
         started_creates::Remove(started_creates::Kind::Volume, u"b", u"ZarvoVolume5");
     }},
    {"started-deletes",
     {"127.49.0.99\t/vol/ZarvoVolume9%zz/lun\tserial\t8388608\t", "a\t/vol/ZarvoVolume7/lun\tserial\t12abc\t",
      "a\t/vol/ZarvoVolume6/lun\tserial\t8388608\tgroup,1", "a\t/vol/ZarvoVolume5/lun\tserial\t8388608\tgroup,x,0"},
     "a\t/vol/ZarvoVolume8/lun\tserial\t8388608\tgroup%3B,1,0,iqn.1994-05.com.example:host",
     [](const std::u16string& appliance) {
         std::vector<std::u16string> paths;
         for (const StartedDelete& entry : started_deletes::Of(appliance)) paths.push_back(entry.path);
         return paths;
     },
     [] {
         started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}, {}});
         started_deletes::Remove(u"b", u"/vol/ZarvoVolume5/lun");
     }},
};

}  // namespace

TEST(StartedRecords, ADamagedLineIsNamedOnceSkippedAndKeptWhileTheOthersCount) {
    for (const DamagedCase& c : kCases) {
        SCOPED_TRACE(c.file);
        // Where the service keeps them: another test may have moved the state root.
        const fs::path file = platform::state_root() / "model" / c.file;
        fs::create_directories(file.parent_path());
        {
            std::ofstream out(file);
            for (const std::string& line : c.damaged) out << line << "\n";
            out << c.good << "\n";
        }
        for (int reading = 0; reading < 3; ++reading) {
            std::vector<std::u16string> entries;
            ASSERT_NO_THROW(entries = c.entries(u"a"));
            EXPECT_EQ(1u, entries.size()) << "only the line that reads counts";
            EXPECT_TRUE(c.entries(u"127.49.0.99").empty()) << "a damaged line stands for nothing";
        }
        const auto events = Events(" of " + file.string() + " could not be read");
        ASSERT_EQ(1u, events.size()) << "one event for the file, however often it is read";
        EXPECT_NE(std::string::npos, events[0].find("Line 1, 2, 3 and 1 more (4 damaged lines) of "))
            << events[0];
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NE(std::string::npos, events[0].find(Json(c.damaged[i]))) << "the first lines named: " << events[0];
        EXPECT_EQ(std::string::npos, events[0].find(Json("\"" + c.damaged[3] + "\""))) << "the others only counted";

        c.rewrite();
        std::vector<std::string> expected = c.damaged;
        expected.push_back(c.good);
        EXPECT_EQ(expected, test_root::read_lines(file)) << "a rewrite keeps the damaged lines as they were";
        EXPECT_EQ(1u, Events(" of " + file.string() + " could not be read").size()) << "nor names them again";
        EXPECT_EQ(1u, c.entries(u"a").size());
    }
}

namespace {

struct UnreadableCase {
    const char* file;
    std::string entry;  // appliance "a"'s line, the one the changes below name
    // The record's changes: each is refused (false; one that answers nothing
    // gives false) and leaves the file as it is.
    std::vector<std::pair<const char*, std::function<bool()>>> changes;
    std::function<bool()> readsNothing;
};

const UnreadableCase kUnreadable[] = {
    {"started-deletes",
     "a\t/vol/ZarvoVolume8/lun\tserial\t8388608\t",
     {{"Add", [] { return started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}, {}}); }},
      {"Remove", [] { return started_deletes::Remove(u"a", u"/vol/ZarvoVolume8/lun"), false; }},
      {"KeepOffline", [] { return started_deletes::KeepOffline(u"a", {}), false; }}},
     [] { return started_deletes::Of(u"a").empty(); }},
    {"started-creates",
     "a\tZarvoVolume8",
     {{"Add",
       [] {
           return started_creates::Add(started_creates::Kind::Volume, u"b", u"ZarvoVolume5") !=
                  started_creates::Added::NotWritten;
       }},
      {"SetUuid", [] { return started_creates::SetUuid(u"a", u"ZarvoVolume8", u"uuid"), false; }},
      {"Remove", [] { return started_creates::Remove(started_creates::Kind::Volume, u"a", u"ZarvoVolume8"), false; }}},
     [] {
         return started_creates::Interrupted(started_creates::Kind::Volume, u"a").empty() &&
                started_creates::Names(started_creates::Kind::Volume, u"a").empty();
     }},
    {"started-igroups",
     "a\tgroup8",
     {{"Add",
       [] {
           return started_creates::Add(started_creates::Kind::Igroup, u"b", u"group5") !=
                  started_creates::Added::NotWritten;
       }}},
     [] { return started_creates::Interrupted(started_creates::Kind::Igroup, u"a").empty(); }},
};

// A state root of the test's own, so that its events and the damaged lines it
// names are its alone.
class OwnStateRoot : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = platform::state_root();
        m_root = test_root::path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_root);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("SANPROV_ROOT", m_saved.c_str(), 1);
        fs::remove_all(m_root);
    }

private:
    fs::path m_saved, m_root;
};

class UnreadableRecords : public OwnStateRoot {};

}  // namespace

class DeleteRecords : public OwnStateRoot {};

// A deletion's entry names where it set its LUN aside; an entry written
// before deletions did so still reads, with no fence.
TEST_F(DeleteRecords, AnEntryKeepsItsFenceAndOneWithoutItStillReads) {
    const fs::path file = platform::state_root() / "model" / "started-deletes";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "a\t/vol/ZarvoVolume8/lun\tserial\t8388608\tgroup,1,0,iqn.1994-05.com.example:host\n";
    auto entries = started_deletes::Of(u"a");
    ASSERT_EQ(1u, entries.size());
    EXPECT_TRUE(entries[0].fence.empty());
    ASSERT_EQ(1u, entries[0].groups.size());

    const std::u16string fence = u"/vol/ZarvoVolume5/q/{deleting.0a1b}";
    ASSERT_TRUE(started_deletes::Add({u"a", u"/vol/ZarvoVolume5/q/lun", "s2", 4096, {}, fence}));
    entries = started_deletes::Of(u"a");
    ASSERT_EQ(2u, entries.size());
    const auto fenced = std::find_if(entries.begin(), entries.end(),
                                     [](const StartedDelete& e) { return e.path == u"/vol/ZarvoVolume5/q/lun"; });
    ASSERT_NE(entries.end(), fenced);
    EXPECT_EQ(fence, fenced->fence);
    EXPECT_EQ("s2", fenced->serial);
}

// Out of descriptors for a moment, say: a change must not rewrite the record
// from nothing, losing every other entry and every damaged line kept in it.
TEST_F(UnreadableRecords, ARecordThatCannotBeOpenedIsNeitherEmptyNorRewritten) {
    for (const UnreadableCase& c : kUnreadable) {
        SCOPED_TRACE(c.file);
        const fs::path file = platform::state_root() / "model" / c.file;
        fs::create_directories(file.parent_path());
        const std::vector<std::string> lines = {"a\tdamaged%zz", c.entry};
        {
            std::ofstream out(file);
            for (const std::string& line : lines) out << line << "\n";
        }
        g_failedFile = file.string();
        for (const auto& [name, change] : c.changes) {
            SCOPED_TRACE(name);
            g_failing = true;
            const bool done = change();
            const bool readNothing = c.readsNothing();
            g_failing = false;
            EXPECT_FALSE(done) << "an entry that cannot be recorded is refused";
            EXPECT_TRUE(readNothing) << "a record that cannot be read stands for nothing";
            EXPECT_EQ(lines, test_root::read_lines(file)) << "the file is left as it is";
        }
        EXPECT_FALSE(c.readsNothing()) << "read again once it opens";
        EXPECT_EQ(1u, Events(file.string() + " could not be read (Too many open files)").size())
            << "named once, however often it is read";
    }
}

// Opened but not read (an I/O error; here a directory in the file's place).
TEST_F(UnreadableRecords, ARecordThatCannotBeReadIsNamedAndStandsForNothing) {
    const fs::path file = platform::state_root() / "model" / "started-deletes";
    fs::create_directories(file);
    EXPECT_FALSE(started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}, {}}));
    EXPECT_TRUE(started_deletes::Of(u"b").empty());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(1u, Events(file.string() + " could not be read (Is a directory)").size());
}

namespace {

fs::path RecordFile(const char* name) { return platform::state_root() / "model" / name; }

void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    for (const std::string& line : lines) out << line << "\n";
}

// `count` entries of the appliance whose volumes and groups are long gone.
std::vector<std::string> StaleLines(const std::string& appliance, const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(appliance + "\t" + prefix + std::to_string(i) + "\t1234abcd-0000-0000-0000-" + std::to_string(i));
    return lines;
}

// The i-th entry of each record kind on the appliance, of a volume or group long gone.
const std::map<std::string, std::function<std::string(const std::string&, long long)>> kEntries = {
    {"started-creates",
     [](const std::string& appliance, long long i) {
         return appliance + "\tZarvoVolume" + std::to_string(i) + "\t1234abcd-0000-0000-0000-" + std::to_string(i);
     }},
    {"started-igroups",
     [](const std::string& appliance, long long i) { return appliance + "\tviaVDS.host" + std::to_string(i); }},
    {"started-deletes",
     [](const std::string& appliance, long long i) {
         return appliance + "\t/vol/ZarvoVolume" + std::to_string(i) + "/lun\tserial\t8388608\t";
     }},
};

int Rewrites(const fs::path& file) {
    std::lock_guard lock(renames().mutex);
    return renames().count[file.string()];
}

// A subsystem's container reading its appliance (in memory, listing nothing:
// every recorded volume and group is gone).
class Reading {
public:
    explicit Reading(const std::string& host) : m_appliance(host) {
        m_san.SetProviderType(3);  // iSCSI: no adapter of the host is read
        m_appliance.SetReply("iscsi-node-get-name", model_test::Text("node-name", "iqn.1992-08.com.example:sn.1"));
        m_appliance.SetReply("iscsi-service-status", model_test::Text("is-available", "true"));
        m_appliance.SetReply("volume-list-info",
                             model_test::Element("volumes", model_test::Element("volume-info",
                                                                                model_test::Text("name", "vol0") +
                                                                                    model_test::Text("state", "online"))));
        m_appliance.SetReply("lun-list-info", model_test::Element("luns", ""));
        m_container.InitializeContainer(&m_san, container_test::id_of(0x40), platform::utf8_to_wide_lossy(host),
                                        u"root", u"secret");
    }
    HRESULT Run() { return m_container.RefreshContainer(); }

private:
    model_test::MemoryAppliance m_appliance;
    ZarvoSan m_san;
    FilerObjectContainer m_container;
};

class LargeRecords : public OwnStateRoot {};

}  // namespace

// Every stale entry of the appliance ends in the reading, all of them in one
// rewrite of each record; the other appliances' entries and the damaged lines stay.
TEST_F(LargeRecords, AReadingEndsAllItsStaleEntriesInOneRewrite) {
    constexpr int kStale = 2000;
    const std::vector<std::string> kept = {"filer9\tZarvoVolume3\tuuid3", "filer1\tdamaged%zz"};
    const fs::path creates = RecordFile("started-creates"), groups = RecordFile("started-igroups");
    for (const fs::path& file : {creates, groups}) {
        std::vector<std::string> lines = StaleLines("filer1", file == creates ? "ZarvoVolume" : "viaVDS.host", kStale);
        lines.insert(lines.begin() + kStale / 2, kept.begin(), kept.end());
        WriteLines(file, lines);
    }
    Reading reading("filer1");
    ASSERT_EQ(S_OK, reading.Run());
    for (const fs::path& file : {creates, groups}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(1, Rewrites(file)) << "one rewrite for all the entries the reading ends";
        EXPECT_EQ(kept, test_root::read_lines(file));
    }
    ASSERT_EQ(S_OK, reading.Run());
    EXPECT_EQ(1, Rewrites(creates)) << "nothing left to end, nothing written";
}

// A reading on a thread whose stop has been asked leaves its passes over
// large records: they stay as they were, with no replacement left beside
// them, and a reading on another thread meanwhile ends their entries as usual.
TEST_F(LargeRecords, AReadingWhoseThreadIsStoppingLeavesTheRecordsAsTheyWere) {
    constexpr int kStale = 20000;
    const fs::path creates = RecordFile("started-creates"), groups = RecordFile("started-igroups");
    const std::vector<std::string> createLines = StaleLines("filer1", "ZarvoVolume", kStale),
                                   groupLines = StaleLines("filer1", "viaVDS.host", kStale);
    WriteLines(creates, createLines);
    WriteLines(groups, groupLines);
    const HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(nullptr, stop);
    {
        const record_pass_stop::StopsWith stops(stop);
        Reading("filer1").Run();
        EXPECT_EQ(createLines, test_root::read_lines(creates));
        EXPECT_EQ(groupLines, test_root::read_lines(groups));
        EXPECT_EQ(0, Rewrites(creates) + Rewrites(groups));
        for (const auto& entry : fs::directory_iterator(creates.parent_path()))
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp.")) << entry.path();

        auto other = std::async(std::launch::async, [] { return Reading("filer1").Run(); });
        EXPECT_EQ(S_OK, other.get());
    }
    CloseHandle(stop);
    EXPECT_EQ(1, Rewrites(creates));
    EXPECT_EQ(1, Rewrites(groups));
    EXPECT_TRUE(test_root::read_lines(creates).empty());
    EXPECT_TRUE(test_root::read_lines(groups).empty());
}

// Another subsystem's reading, which reads its own entry (a creation cut off
// whose volume is still there, so it stays) and ends nothing, goes on while
// this one's rewrite of the record is held half-way (before its rename).
TEST_F(LargeRecords, ASubsystemsReadingDoesNotWaitForAnothersRecordWork) {
    const fs::path creates = RecordFile("started-creates");
    std::vector<std::string> lines = StaleLines("filer1", "ZarvoVolume", 50);
    lines.push_back("filer2\tvol0");
    WriteLines(creates, lines);
    {
        std::lock_guard lock(renames().mutex);
        renames().held = creates.string();
    }
    Reading first("filer1"), second("filer2");
    auto held = std::async(std::launch::async, [&] { return first.Run(); });
    {
        std::unique_lock lock(renames().mutex);
        ASSERT_TRUE(renames().released.wait_for(lock, std::chrono::seconds(30), [] { return renames().holding; }));
    }
    auto other = std::async(std::launch::async, [&] { return second.Run(); });
    const bool otherDone = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard lock(renames().mutex);
        renames().held.clear();
        renames().released.notify_all();
    }
    EXPECT_TRUE(otherDone) << "filer2's reading waited for filer1's rewrite";
    EXPECT_EQ(S_OK, held.get());
    EXPECT_EQ(S_OK, other.get());
}

// Distinct damaged lines by the thousand: one event, with their count.
TEST_F(LargeRecords, ManyDamagedLinesGiveOneEventWithTheirCount) {
    constexpr int kDamaged = 10000;
    std::vector<std::string> lines;
    for (int i = 0; i < kDamaged; ++i) lines.push_back("filer1\tviaVDS.x" + std::to_string(i) + "%zz");
    lines.push_back("filer1\tviaVDS.kept");
    const fs::path groups = RecordFile("started-igroups");
    WriteLines(groups, lines);
    for (int reading = 0; reading < 2; ++reading)
        EXPECT_EQ(1u, started_creates::Interrupted(started_creates::Kind::Igroup, u"filer1").size());
    const auto events = Events(" of " + groups.string() + " could not be read");
    ASSERT_EQ(1u, events.size());
    EXPECT_NE(std::string::npos, events[0].find("Line 1, 2, 3 and 9997 more (10000 damaged lines) of ")) << events[0];
}

namespace {

// A kilobyte field of /proc/self/status, in bytes.
long long StatusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
    return -1;
}

// The peak resident memory of `run` above what was resident before it.
long long PeakAbove(const std::function<void()>& run) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const long long before = StatusBytes("VmRSS");
    run();
    return StatusBytes("VmHWM") - before;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

}  // namespace

// A record of tens of megabytes of stale entries, with damaged lines among
// them (a line of megabytes, binary bytes, blank lines, a last line that does
// not end): the reading ends the stale entries in one rewrite holding none of
// them, so its memory does not follow the file's size, and every byte that is
// not a stale entry stays as it was.
TEST_F(LargeRecords, AReadingsMemoryFollowsTheEntriesItKeepsNotTheFile) {
    constexpr long long kStaleBytes = 40'000'000;
    for (const auto& [name, entry] : kEntries) {
        SCOPED_TRACE(name);
        const fs::path file = RecordFile(name.c_str()), expected = file.string() + ".expected";
        fs::create_directories(file.parent_path());
        {
            std::ofstream out(file, std::ios::binary), kept(expected, std::ios::binary);
            const auto keep = [&](const std::string& bytes) { out << bytes, kept << bytes; };
            std::mt19937 random(7);
            std::string binary(64 << 10, '\0');
            for (char& c : binary) c = static_cast<char>(random() % 256);
            for (long long i = 0, written = 0; written < kStaleBytes; ++i) {
                const std::string line = entry("filer1", i) + "\n";
                out << line;
                written += static_cast<long long>(line.size());
                if (i % 100'000 == 0) keep(entry("filer9", i) + "\n" + "filer1\tdamaged%zz\n\n\n");
                if (i == 200'000) keep(std::string(8 << 20, 'x') + "\n" + binary + "\n");
            }
            keep(binary);
        }
        Reading reading("filer1");
        HRESULT hr = E_FAIL;
        const long long peak = PeakAbove([&] { hr = reading.Run(); });
        EXPECT_EQ(S_OK, hr);
        std::printf("%s: reading of a %.0f MB record: peak %.1f MiB above the resident memory before it\n",
                    name.c_str(), kStaleBytes / 1e6, peak / 1048576.0);
        // A sanitizer keeps freed memory a while: its figures say nothing of the reading.
        if (!kSanitized) {
            EXPECT_LT(peak, 16ll << 20) << "the reading held what it read";
        }
        EXPECT_TRUE(SameBytes(expected, file)) << "the bytes that are not stale entries stay as they were";
        EXPECT_EQ(1, Rewrites(file));
        fs::remove(expected);
    }
}

// Not a test of its own: the first reading of a record of SANPROV_RECORD_MB
// megabytes of stale entries (SANPROV_RECORD_KIND: started-creates, the
// default, started-igroups or started-deletes), timed and measured from outside
// (/usr/bin/time -v model_tests --gtest_filter=LargeRecords.FirstReadingOfAMeasuredRecord).
TEST_F(LargeRecords, FirstReadingOfAMeasuredRecord) {
    const char* megabytes = std::getenv("SANPROV_RECORD_MB");
    if (!megabytes) GTEST_SKIP() << "SANPROV_RECORD_MB not set";
    const char* kindName = std::getenv("SANPROV_RECORD_KIND");
    const std::string kind = kindName ? kindName : "started-creates";
    ASSERT_TRUE(kEntries.contains(kind)) << kind;
    const fs::path file = RecordFile(kind.c_str());
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file);
        const long long bytes = std::atoll(megabytes) * 1000 * 1000;
        for (long long i = 0, written = 0; written < bytes; ++i) {
            const std::string line = kEntries.at(kind)("filer1", i) + "\n";
            out << line;
            written += static_cast<long long>(line.size());
        }
    }
    Reading reading("filer1");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(S_OK, reading.Run());
    std::printf("first reading: %.2f s, record now %llu bytes\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                static_cast<unsigned long long>(fs::file_size(file)));
}

namespace {

// What a reading in a child of this test did, the child bounded in time (and,
// where no sanitizer reserves the address space, in memory): a reading that
// hangs on a FIFO or takes in a file without end must fail the test, not hold
// up or exhaust the machine.
enum class ChildEnd { Passed, Failed, KilledAtLimit };

ChildEnd RunBounded(const std::function<bool()>& body, std::chrono::seconds limit) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!kSanitized) {
            const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};  // far above what a reading needs
            ::setrlimit(RLIMIT_AS, &memory);
        }
        bool passed = false;
        try {
            passed = body();
        } catch (...) {
        }
        ::_exit(passed ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ChildEnd::KilledAtLimit;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Passed : ChildEnd::Failed;
}

struct NotARecordCase {
    const char* what;
    // Puts something other than a record at `file`; `outside` is a folder of the test's own.
    std::function<void(const fs::path& file, const fs::path& outside)> make;
};

constexpr char kSecret[] = "root:x:0:0:root:/root:/bin/bash";

const NotARecordCase kNotARecord[] = {
    {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600)); }},
    {"a link to a large file",
     [](const fs::path& file, const fs::path& outside) {
         const fs::path large = outside / "large";
         { std::ofstream{large}; }
         fs::resize_file(large, std::uintmax_t{2} << 30);  // sparse: no disk taken
         fs::create_symlink(large, file);
     }},
    {"a link to a file only root reads",
     [](const fs::path& file, const fs::path& outside) {
         const fs::path secret = outside / "secret";
         std::ofstream(secret) << kSecret << "\n";
         fs::permissions(secret, fs::perms::owner_read);
         fs::create_symlink(secret, file);
     }},
    // A second name of another's file: neither read nor replaced through.
    {"a hard link to a file only root reads",
     [](const fs::path& file, const fs::path& outside) {
         const fs::path secret = outside / "linked-secret";
         std::ofstream(secret) << kSecret << "\n";
         ASSERT_EQ(0, ::link(secret.c_str(), file.c_str()));
     }},
};

// The kind of thing at `file`, not followed, with what a link points to.
std::string KindOf(const fs::path& file) {
    const fs::file_status status = fs::symlink_status(file);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(file).string();
    return fs::is_fifo(status) ? "FIFO" : fs::is_regular_file(status) ? "file" : "other";
}

// An entry added to each record: true when written.
const std::map<std::string, std::function<bool()>> kAdds = {
    {"started-igroups",
     [] {
         return started_creates::Add(started_creates::Kind::Igroup, u"filer1", u"viaVDS.new") !=
                started_creates::Added::NotWritten;
     }},
    {"started-creates",
     [] {
         return started_creates::Add(started_creates::Kind::Volume, u"filer1", u"ZarvoVolume1") !=
                started_creates::Added::NotWritten;
     }},
    {"started-deletes", [] { return started_deletes::Add({u"filer1", u"/vol/ZarvoVolume1/lun", "serial", 1, {}, {}}); }},
};

class NotARecord : public OwnStateRoot {};

}  // namespace

// Something put in a record's place by hand or by a restore: the reading
// neither follows a link nor waits on a FIFO nor takes in a file of any size;
// it names the file once, quotes nothing of it, leaves it as it is, and every
// appliance is still read.
TEST_F(NotARecord, IsNamedOnceLeftAsItIsAndHoldsNoReadingUp) {
    const fs::path outside = platform::state_root() / "outside";
    fs::create_directories(outside);
    const fs::path eventLog = platform::state_root() / "eventlog" / "SanProvD.jsonl";
    for (const char* name : {"started-igroups", "started-creates", "started-deletes"}) {
        for (const NotARecordCase& c : kNotARecord) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            const fs::path file = RecordFile(name);
            fs::create_directories(file.parent_path());
            fs::remove(file);
            fs::remove(eventLog);
            ASSERT_NO_FATAL_FAILURE(c.make(file, outside));
            const std::string before = KindOf(file);
            const ChildEnd end = RunBounded(
                [&] {
                    Reading reading("filer1");
                    const bool read = reading.Run() == S_OK && reading.Run() == S_OK;
                    return read && !kAdds.at(name)();
                },
                std::chrono::seconds(60));
            EXPECT_EQ(ChildEnd::Passed, end) << "every appliance is read, and a change that needs the record refused";
            EXPECT_EQ(before, KindOf(file)) << "left as it is";
            EXPECT_EQ(1u, Events(file.string() + " could not be read").size()) << "named once";
            EXPECT_TRUE(Events(kSecret).empty()) << "nothing of what it holds is quoted";
            fs::remove(file);
        }
    }
    EXPECT_EQ(kSecret, test_root::read_lines(outside / "secret").at(0));
    EXPECT_EQ(std::uintmax_t{2} << 30, fs::file_size(outside / "large"));
}

namespace {

std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `bytes` of real entries of `appliance` in the kind's record: its size.
long long WriteEntries(const std::string& kind, const std::string& appliance, long long bytes) {
    const fs::path file = RecordFile(kind.c_str());
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string chunk;
    for (long long i = 0, written = 0; written < bytes; ++i) {
        chunk += kEntries.at(kind)(appliance, i) + "\n";
        if (chunk.size() < (1u << 20)) continue;
        out << chunk;
        written += static_cast<long long>(chunk.size());
        chunk.clear();
    }
    out << chunk;
    out.close();
    return static_cast<long long>(fs::file_size(file));
}

std::map<std::string, long long> AllRead() {
    std::map<std::string, long long> read;
    for (const auto& [kind, entry] : kEntries) read[kind] = BytesRead(RecordFile(kind.c_str()));
    return read;
}

// What a create changes in its volume's record: the entry made before the
// volume, its uuid once made, and its end with the LUN made.
void CreatesChanges() {
    ASSERT_EQ(started_creates::Added::Recorded, started_creates::Add(started_creates::Kind::Volume, u"filer1", u"ZarvoVolume1"));
    EXPECT_EQ(1u, started_creates::Names(started_creates::Kind::Volume, u"filer1").size());
    started_creates::SetUuid(u"filer1", u"ZarvoVolume1", u"uuid1");
    started_creates::Remove(started_creates::Kind::Volume, u"filer1", u"ZarvoVolume1");
}

}  // namespace

// Records of entries that stay (an appliance this service does not read): a
// reading passes over each at most once, a reading after it that finds them
// unchanged reads none, and each change of a create reads and writes its
// record once, leaving it as it was.
TEST_F(LargeRecords, ARecordIsReadOnceAndNotAgainUntilItChanges) {
    constexpr long long kBytes = 8'000'000;
    std::map<std::string, long long> sizes;
    for (const auto& [kind, entry] : kEntries) sizes[kind] = WriteEntries(kind, "filer9", kBytes);
    const fs::path creates = RecordFile("started-creates");
    const std::string original = Bytes(creates);
    // The passes over each record since `before` (a create's entry adds a line to its record).
    const auto check = [&](const char* what, const std::map<std::string, long long>& before, int most) {
        for (const auto& [kind, size] : sizes) {
            const fs::path file = RecordFile(kind.c_str());
            const double passes = static_cast<double>(BytesRead(file) - before.at(kind)) / static_cast<double>(size);
            std::printf("%s: %s read %.2f times, %d rewrites so far\n", what, kind.c_str(), passes, Rewrites(file));
            EXPECT_LE(std::lround(passes), kind == "started-creates" ? most : std::min(most, 1)) << what << ": " << kind;
        }
    };
    Reading reading("filer1");
    auto before = AllRead();
    ASSERT_EQ(S_OK, reading.Run());
    check("first reading", before, 1);
    for (const auto& [kind, size] : sizes) EXPECT_EQ(0, Rewrites(RecordFile(kind.c_str()))) << kind;

    before = AllRead();
    ASSERT_EQ(S_OK, reading.Run());
    check("reading again", before, 0);

    before = AllRead();
    CreatesChanges();
    ASSERT_EQ(S_OK, reading.Run());
    check("a create's changes and a reading", before, 3);
    EXPECT_EQ(3, Rewrites(creates)) << "one rewrite a change";
    EXPECT_EQ(original, Bytes(creates));
}

// The size of each record of damaged lines: SANPROV_TEST_LARGE_RECORD_MB
// megabytes where it is set, else a few, well past what the cache keeps of
// an appliance.
long long DamagedBytes() {
    const char* mb = std::getenv("SANPROV_TEST_LARGE_RECORD_MB");
    return (mb && std::atoi(mb) > 0 ? std::atoll(mb) : 8) << 20;
}

// Each record holds only damaged lines of an appliance the service reads:
// they are named once and read once, and a refresh after a change of the
// record reads none of it, as with any record that did not change. The
// changes (an entry added and ended) leave every byte as it was.
TEST_F(LargeRecords, ARecordOfDamagedLinesIsReadOnceAndNotAgainUntilItChanges) {
    std::map<std::string, long long> sizes;
    std::map<std::string, std::string> originals;
    for (const auto& [kind, entry] : kEntries) {
        const fs::path file = RecordFile(kind.c_str());
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::string chunk;
        for (long long i = 0, written = 0; written < DamagedBytes(); ++i) {
            chunk += "filer1\tdamaged" + std::to_string(i) + "%zz\n";
            if (chunk.size() < (1u << 20)) continue;
            out << chunk;
            written += static_cast<long long>(chunk.size());
            chunk.clear();
        }
        out.close();
        sizes[kind] = static_cast<long long>(fs::file_size(file));
        originals[kind] = Bytes(file);
    }
    Reading reading("filer1"), other("filer2");
    const auto refresh = [&] {
        EXPECT_EQ(S_OK, reading.Run());
        EXPECT_EQ(S_OK, other.Run());
    };
    refresh();
    for (const auto& [kind, add] : kAdds) {
        ASSERT_TRUE(add()) << kind;
        if (kind == "started-deletes") started_deletes::Remove(u"filer1", u"/vol/ZarvoVolume1/lun");
        else if (kind == "started-creates") started_creates::Remove(started_creates::Kind::Volume, u"filer1", u"ZarvoVolume1");
        else started_creates::Remove(started_creates::Kind::Igroup, u"filer1", u"viaVDS.new");
    }
    for (int round = 0; round < 2; ++round) {
        const auto before = AllRead();
        refresh();
        for (const auto& [kind, size] : sizes) {
            const long long read = BytesRead(RecordFile(kind.c_str())) - before.at(kind);
            std::printf("%s of %.0f MB damaged lines: a refresh after a change read %.1f MB\n", kind.c_str(),
                        static_cast<double>(size) / 1e6, static_cast<double>(read) / 1e6);
            EXPECT_EQ(0, read) << kind << ": the record did not change, and was read again";
        }
    }
    for (const auto& [kind, size] : sizes) {
        const fs::path file = RecordFile(kind.c_str());
        EXPECT_EQ(1u, Events(" of " + file.string() + " could not be read").size()) << kind << ": named once";
        EXPECT_TRUE(originals.at(kind) == Bytes(file)) << kind << ": the damaged lines are kept byte for byte";
    }
}

// A record whose last line has no line end (a write cut short) keeps it the
// last and without one through the rewrites that add and end an entry: each
// byte kept stays as it was, short or long (past the longest line held whole).
TEST_F(LargeRecords, ARewriteKeepsALastLineWithoutItsEndAsItWas) {
    const std::map<std::string, std::string> tails = {{"a cut entry", "filer1\tZarvoVol"},
                                                      {"a long damaged line", std::string(3 << 20, 'x')}};
    for (const auto& [kind, add] : kAdds) {
        for (const auto& [what, tail] : tails) {
            SCOPED_TRACE(kind + ", " + what);
            const fs::path file = RecordFile(kind.c_str());
            fs::create_directories(file.parent_path());
            const std::string head = kEntries.at(kind)("filer9", 1) + "\n", original = head + tail;
            std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
            ASSERT_TRUE(add());
            const std::string added = Bytes(file);
            EXPECT_TRUE(added.starts_with(head));
            EXPECT_TRUE(added.ends_with("\n" + tail)) << "the unended line stays last, as it was (" << added.size()
                                                       << " bytes)";
            if (kind == "started-deletes") started_deletes::Remove(u"filer1", u"/vol/ZarvoVolume1/lun");
            else started_creates::Remove(kind == "started-creates" ? started_creates::Kind::Volume : started_creates::Kind::Igroup,
                                         u"filer1", kind == "started-creates" ? u"ZarvoVolume1" : u"viaVDS.new");
            const std::string after = Bytes(file);
            EXPECT_TRUE(original == after) << "added and ended: every byte as it was (" << original.size() << " bytes, now "
                                           << after.size() << ")";
        }
    }
}

// One subsystem's reading passes over its large records of stale entries and
// ends them, while another subsystem is read: the other's reading passes over
// each record once at most, and ends long before.
TEST_F(LargeRecords, AnotherSubsystemIsReadWhileOnesLargeRecordIs) {
    constexpr long long kBytes = 30'000'000;
    long long total = 0;
    for (const auto& [kind, entry] : kEntries) total += WriteEntries(kind, "filer1", kBytes);
    Reading large("filer1"), other("filer2");
    const auto began = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    std::atomic<bool> largeDone{false};
    double largeTook = 0;
    std::thread first([&] {
        EXPECT_EQ(S_OK, large.Run());
        largeTook = seconds();
        largeDone = true;
    });
    while (BytesRead(RecordFile("started-igroups")) == 0 && !largeDone) std::this_thread::yield();
    const long long before = t_bytesRead;
    EXPECT_EQ(S_OK, other.Run());
    const double otherTook = seconds();
    const bool otherFirst = !largeDone;
    const double passes = static_cast<double>(t_bytesRead - before) / static_cast<double>(total);
    first.join();
    std::printf("the large records' reading took %.2f s; the other's ended at %.2f s, reading them %.2f times\n",
                largeTook, otherTook, passes);
    EXPECT_LE(std::lround(passes), 1) << "the other subsystem's reading passed over the records again and again";
    EXPECT_TRUE(otherFirst) << "the other subsystem waited for the large records' reading";
}
