// The state root's records of started creations and deletions with a line
// damaged by hand: the other lines still count, the damaged one is named once
// in the event log and kept as it is, and it stands for nothing. A record that
// cannot be read at all is neither taken for empty nor rewritten. fopen is
// this program's own, which fails the record it is told to as a process out
// of descriptors does, and passes every other call on.
#include <model/started_creates.h>
#include <model/started_deletes.h>
#include <platform/state_root.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_root.h"

namespace fs = std::filesystem;

namespace {

std::string g_failedFile;
std::atomic<bool> g_failing{false};

FILE* OpenUnlessFailed(const char* next, const char* path, const char* mode) {
    if (g_failing && path == g_failedFile) {
        errno = EMFILE;
        return nullptr;
    }
    return reinterpret_cast<FILE* (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, next))(path, mode);
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) { return OpenUnlessFailed("fopen", path, mode); }
extern "C" FILE* fopen64(const char* path, const char* mode) { return OpenUnlessFailed("fopen64", path, mode); }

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
         started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}});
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
        for (size_t i = 0; i < c.damaged.size(); ++i) {
            SCOPED_TRACE(c.damaged[i]);
            const auto events = Events("Line " + std::to_string(i + 1) + " of " + file.string());
            ASSERT_EQ(1u, events.size()) << "named once, however often the record is read";
            EXPECT_NE(std::string::npos, events[0].find(Json(c.damaged[i]))) << events[0];
        }

        c.rewrite();
        std::vector<std::string> expected = c.damaged;
        expected.push_back(c.good);
        EXPECT_EQ(expected, test_root::read_lines(file)) << "a rewrite keeps the damaged lines as they were";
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
     {{"Add", [] { return started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}}); }},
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
class UnreadableRecords : public ::testing::Test {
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

}  // namespace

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
    EXPECT_FALSE(started_deletes::Add({u"b", u"/vol/ZarvoVolume5/lun", "serial", 1, {}}));
    EXPECT_TRUE(started_deletes::Of(u"b").empty());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(1u, Events(file.string() + " could not be read (Is a directory)").size());
}
