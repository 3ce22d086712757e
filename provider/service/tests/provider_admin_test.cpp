// The administration class in process: argument checks, the stored error, and
// the commit rules over the stored list.
#include <service/provider_admin.h>
#include <vds/module_lock.h>

#include <model/filer_record_list.h>
#include <platform/comalloc.h>
#include <platform/registry.h>
#include <platform/text.h>

#include <res/message_ids.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The result expected when a commit names a key for deletion that is not stored; the whole commit
// is then refused.
constexpr HRESULT kInvalidSubsystemRecord = static_cast<HRESULT>(0xC0042501u);

class AdminClass : public ::testing::Test {
protected:
    // The directory is named after the pid and the test, so tests do not share state. The
    // process-wide list is cleared so records from an earlier test cannot leak into this one.
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("admin-class-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        process_filer_record_list().Clear();
        m_admin = CProviderAdmin::Create();
    }
    void TearDown() override {
        m_admin->Release();
        process_filer_record_list().Clear();
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }

    struct Entry {
        std::u16string dns, user, password;
        LONG type;
        DWORD flags;
    };
    // The stored list as a fresh process would read it from the registry.
    static std::map<std::u16string, Entry> stored() {
        filer_record_list list;
        list.Load();
        std::map<std::u16string, Entry> out;
        for (auto& [key, r] : list.m_map)
            out[key] = {r->m_strDnsName, r->m_strUserName, r->m_strPassword, r->m_iType, DWORD(r->m_iFlags)};
        return out;
    }
    // A null text is shown as "<null>", and the text returned is freed with CoTaskMemFree.
    std::pair<HRESULT, std::string> last_error() {
        HRESULT hr = 0;
        LPWSTR text = nullptr;
        EXPECT_EQ(m_admin->GetLastError(0, &hr, &text), S_OK);
        std::string s = text ? platform::wide_to_utf8_lossy(text) : "<null>";
        CoTaskMemFree(text);
        return {hr, s};
    }
    // FILER_RECORD fields are non-const, hence the casts. The user name is always "root".
    static FILER_RECORD record(const WCHAR* key, const WCHAR* dns, LONG type, DWORD flags,
                               const WCHAR* password = u"pw") {
        return {const_cast<LPWSTR>(key), const_cast<LPWSTR>(dns), const_cast<LPWSTR>(u"root"),
                const_cast<LPWSTR>(password), type, flags};
    }
    // The records are taken by value, so the pointers point into this vector, which lives for the
    // whole call.
    HRESULT commit(std::vector<FILER_RECORD> records) {
        std::vector<FILER_RECORD*> pointers;
        for (auto& r : records) pointers.push_back(&r);
        return m_admin->CommitFilerList(0, static_cast<ULONG>(pointers.size()), pointers.data());
    }

    fs::path m_root;
    CProviderAdmin* m_admin = nullptr;
};

constexpr const WCHAR* kA = u"aaaaaaaa-0000-0000-0000-000000000001";
constexpr const WCHAR* kB = u"bbbbbbbb-0000-0000-0000-000000000002";

}  // namespace

TEST_F(AdminClass, LoadGivesCopiesOfTheStoredRecordsInKeyOrder) {
    // Both outputs are seeded with junk values so the test can see that an empty load overwrites
    // them with 0 and nullptr.
    ULONG count = 5;
    FILER_RECORD** records = reinterpret_cast<FILER_RECORD**>(8);
    ASSERT_EQ(m_admin->LoadFilerList(0, &count, &records), S_OK) << "a missing Filers key is an empty list";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);

    // B is committed before A, and A has a null password. The load below returns A first, gives
    // the null password back as empty, and clears the update flags to 0.
    ASSERT_EQ(commit({record(kB, u"filer-b", 3, FILER_RECORD_CHANGED), record(kA, u"filer-a", 2, FILER_RECORD_CHANGED,
                                                                              nullptr)}),
              S_OK);
    ASSERT_EQ(m_admin->LoadFilerList(0, &count, &records), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(records[0]->wszKey), kA);
    EXPECT_EQ(std::u16string(records[0]->wszPassword), u"");
    EXPECT_EQ(std::u16string(records[1]->wszDnsName), u"filer-b");
    EXPECT_EQ(std::u16string(records[1]->wszPassword), u"pw");
    EXPECT_EQ(records[1]->hwpType, 3);
    EXPECT_EQ(records[1]->dwUpdateFlags, 0u);
    for (ULONG i = 0; i < count; ++i) free_filer_record(records[i]);
    CoTaskMemFree(records);

    const struct {
        DWORD flags;
        bool countOk, arrayOk;
    } bad[] = {{1, true, true}, {0, false, true}, {0, true, false}};
    for (const auto& b : bad) {
        EXPECT_EQ(m_admin->LoadFilerList(b.flags, b.countOk ? &count : nullptr, b.arrayOk ? &records : nullptr),
                  E_INVALIDARG);
    }
}

TEST_F(AdminClass, CommitAppliesEachRecordByItsFlags) {
    ASSERT_EQ(commit({record(kA, u"filer-a", 2, FILER_RECORD_CHANGED), record(kB, u"filer-b", 3, FILER_RECORD_CHANGED)}),
              S_OK);
    struct Case {
        const char* what;
        std::vector<FILER_RECORD> records;
        HRESULT result;
        std::map<std::u16string, std::u16string> names;  // stored key -> DNS name afterwards (new keys as "*")
    };
    // The cases run in order, each on the state the last one left. For example, the stale-deletion
    // case expects "filer-a2" from the update case, and shows that its own change to A is not
    // applied when the commit is refused.
    const Case cases[] = {
        {"flags 0 change nothing", {record(kA, u"other", 3, 0)}, S_OK, {{kA, u"filer-a"}, {kB, u"filer-b"}}},
        {"update", {record(kA, u"filer-a2", 3, FILER_RECORD_CHANGED)}, S_OK, {{kA, u"filer-a2"}, {kB, u"filer-b"}}},
        {"stale deletion key changes nothing",
         {record(kA, u"changed", 2, FILER_RECORD_CHANGED), record(u"gone", u"x", 2, FILER_RECORD_DELETE)},
         kInvalidSubsystemRecord,
         {{kA, u"filer-a2"}, {kB, u"filer-b"}}},
        {"both bits: the deletion wins", {record(kB, u"x", 2, FILER_RECORD_DELETE | FILER_RECORD_CHANGED)}, S_OK,
         {{kA, u"filer-a2"}}},
        {"add with an empty key", {record(u"", u"filer-c", 2, FILER_RECORD_CHANGED)}, S_OK,
         {{kA, u"filer-a2"}, {u"*", u"filer-c"}}},
        {"unknown type on an unchanged record does not block", {record(kA, u"x", 0, 0)}, S_OK,
         {{kA, u"filer-a2"}, {u"*", u"filer-c"}}},
        {"delete", {record(kA, u"", 2, FILER_RECORD_DELETE)}, S_OK, {{u"*", u"filer-c"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commit(c.records), c.result) << c.what;
        std::map<std::u16string, std::u16string> names;
        // Keys other than kA and kB are new generated keys, mapped to "*". Two new keys would
        // collapse into one entry, so each case adds at most one.
        for (auto& [key, e] : stored()) names[key == kA || key == kB ? key : u"*"] = e.dns;
        EXPECT_EQ(names, c.names) << c.what;
        // Only failures are checked against the stored error; a successful commit's last error is
        // not asserted.
        if (FAILED(c.result)) {
            EXPECT_EQ(last_error().first, c.result) << "the commit's failure is its last error";
        }
    }
    EXPECT_EQ(commit({}), S_OK) << "a commit of nothing only loads and saves";
}

TEST_F(AdminClass, CommitRefusesBadArgumentsBeforeAnythingChanges) {
    FILER_RECORD good = record(kA, u"filer-a", 2, FILER_RECORD_CHANGED);
    FILER_RECORD badKey = record(u"a\\b", u"filer", 2, FILER_RECORD_CHANGED);
    FILER_RECORD badType = record(kB, u"filer", 9, FILER_RECORD_CHANGED);
    FILER_RECORD* withBadKey[] = {&good, &badKey};
    FILER_RECORD* withBadType[] = {&good, &badType};
    FILER_RECORD* withNull[] = {&good, nullptr};
    // With a count of 1 only the good record is read, so nonzero flags alone cause the refusal.
    // The next calls cover a null array, a key containing a backslash, type 9 and a null entry.
    EXPECT_EQ(m_admin->CommitFilerList(1, 1, withBadKey), E_INVALIDARG);
    EXPECT_EQ(m_admin->CommitFilerList(0, 2, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_admin->CommitFilerList(0, 2, withBadKey), E_INVALIDARG);
    EXPECT_EQ(m_admin->CommitFilerList(0, 2, withBadType), E_INVALIDARG);
    EXPECT_EQ(m_admin->CommitFilerList(0, 2, withNull), E_INVALIDARG);
    // Even the good record, first in each array, is not stored: all checks run before any change.
    EXPECT_TRUE(stored().empty());
}

// A commit the disk refuses changes nothing: not the file, and not the list
// the running service reads (a fresh applet, the providers' next pass).
// Each way of refusing: a hive that cannot be read, a full file system, a
// read-only one. A hive that cannot be read is not answered from memory
// either: the applet is told the file, the providers keep what they had.
TEST_F(AdminClass, ACommitTheDiskRefusesChangesNothingInTheFileOrTheService) {
    const fs::path mounted = m_root / "small";
    fs::create_directories(mounted);
    // This needs root and a 32 KB tmpfs, which the dd filler can fill; otherwise the test is
    // skipped.
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=32k tmpfs " + mounted.string()).c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    struct Case {
        const char* what;
        const char* refuse;  // a shell command that makes the state root refuse the save
        bool unreadable;
    };
    const Case cases[] = {
        {"unreadable hive", "echo garbled > registry/HKLM.reg", true},
        {"full file system", "dd if=/dev/zero of=filler bs=1k >/dev/null 2>&1; true", false},
        {"read-only file system", "mount -o remount,ro .", false},
    };
    for (const Case& c : cases) {
        // Each case remounts read-write and empties the file system, since the previous case may
        // have left it read-only or full.
        ASSERT_EQ(0, std::system(("mount -o remount,rw " + mounted.string() + " && rm -rf " + mounted.string() +
                                  "/*").c_str()));
        ::setenv("SANPROV_ROOT", mounted.c_str(), 1);
        // Cleared so the baseline below is built from this fresh root alone.
        process_filer_record_list().Clear();
        ASSERT_EQ(commit({record(kA, u"filer-a", 2, FILER_RECORD_CHANGED, u"old-pw")}), S_OK) << c.what;
        ASSERT_EQ(0, std::system(("cd " + mounted.string() + " && " + c.refuse).c_str())) << c.what;

        // Changes A's password and adds B; the refused save must drop both.
        const HRESULT hr = commit({record(kA, u"filer-a", 2, FILER_RECORD_CHANGED, u"new-pw"),
                                   record(kB, u"filer-b", 3, FILER_RECORD_CHANGED)});
        EXPECT_TRUE(FAILED(hr)) << c.what;
        // When the hive cannot be read, the load fails with the same result rather than answering
        // from memory, and the process list keeps its one record with "old-pw".
        if (c.unreadable) {
            EXPECT_EQ(last_error().first, static_cast<HRESULT>(res::MSG_SUBSYSTEM_LIST_UNREADABLE)) << c.what;
            ULONG count = 0;
            FILER_RECORD** records = nullptr;
            EXPECT_EQ(m_admin->LoadFilerList(0, &count, &records), hr) << c.what;
            const auto& kept = process_filer_record_list().m_map;
            ASSERT_EQ(kept.size(), 1u) << c.what;
            EXPECT_EQ(kept.begin()->second->m_strPassword, u"old-pw") << c.what;
            continue;
        }
        // In the other cases the refusal is stored as the last error, and the service's list still
        // holds only A with its old password and flags 0.
        EXPECT_EQ(last_error().first, hr) << c.what;
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        ASSERT_EQ(m_admin->LoadFilerList(0, &count, &records), S_OK) << c.what;
        ASSERT_EQ(count, 1u) << c.what << ": the refused record is not in the service's list";
        EXPECT_EQ(std::u16string(records[0]->wszPassword), u"old-pw") << c.what;
        EXPECT_EQ(records[0]->dwUpdateFlags, 0u) << c.what;
        free_filer_record(records[0]);
        CoTaskMemFree(records);
    }
    ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    // The tmpfs sits inside m_root, so it is unmounted before TearDown removes the tree.
    std::system(("umount " + mounted.string()).c_str());
}

TEST_F(AdminClass, StoredErrorAndItsText) {
    // A new object has code 0 and no text.
    EXPECT_EQ(last_error(), std::make_pair(HRESULT(0), std::string("<null>")));
    HRESULT hr = 1;
    LPWSTR text = nullptr;
    // Nonzero flags are refused before any output is written, so hr keeps its 1.
    EXPECT_EQ(m_admin->GetLastError(1, &hr, &text), E_INVALIDARG);
    EXPECT_EQ(hr, 1) << "nothing is written";
    EXPECT_EQ(m_admin->GetLastError(0, nullptr, &text), E_INVALIDARG);

    // The code is stored with two insert strings, which fill its message. rfind(..., 0) == 0 tests
    // that the text starts with the expected prefix.
    EXPECT_EQ(m_admin->SetLastError(static_cast<HRESULT>(0xC0042505u), u"filer9", u"7.0.3.0"), S_OK);
    auto [code, message] = last_error();
    EXPECT_EQ(code, static_cast<HRESULT>(0xC0042505u));
    EXPECT_EQ(message.rfind("Subsystem \"filer9\" runs Zarvo 7.0.3.0, while iSCSI provider requires Zarvo 7.1 or later.",
                            0),
              0u)
        << message;
    EXPECT_EQ(m_admin->SetLastError(E_INVALIDARG), S_OK);
    EXPECT_EQ(last_error().second.rfind("The parameter is incorrect.", 0), 0u) << "the system's text";
    // Storing 0 clears the stored error back to code 0 with no text.
    EXPECT_EQ(m_admin->SetLastError(0), S_OK);
    EXPECT_EQ(last_error(), std::make_pair(HRESULT(0), std::string("<null>")));

    // A bad check stores E_INVALIDARG and hands it out with its text.
    FILER_RECORD r = record(kA, u"filer", 2, 0);
    EXPECT_EQ(m_admin->CheckFilerEntry(1, &r, &hr, &text), E_INVALIDARG);
    EXPECT_EQ(hr, E_INVALIDARG);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(platform::wide_to_utf8_lossy(text).rfind("The parameter is incorrect.", 0), 0u);
    CoTaskMemFree(text);
}

TEST(AdminModule, EveryLiveObjectHoldsAModuleLock) {
    // Creating an object through the factory adds one module lock, and releasing it removes that
    // lock.
    const LONG before = OwnModuleLockCount();
    IZarvoVdsProviderAdmin* admin = nullptr;
    ASSERT_EQ(ProviderAdminClassFactory()->CreateInstance(nullptr, IID_IZarvoVdsProviderAdmin,
                                                          reinterpret_cast<void**>(&admin)),
              S_OK);
    EXPECT_EQ(OwnModuleLockCount(), before + 1);
    admin->Release();
    EXPECT_EQ(OwnModuleLockCount(), before);
}

// A key store that cannot be used is named, with what is wrong with it, in
// one event and in the error the applet shows; the list is not used meanwhile,
// and what is there is left as it is (no new store is made over it).
TEST_F(AdminClass, AnUnusableKeyStoreIsNamedWithItsCause) {
    const fs::path store = m_root / "crypto" / "default.keys";
    // A file outside the root, so a hard link to it gives the store a second name.
    const fs::path linked = m_root.string() + "-keys";  // another's file, outside the root
    struct Case {
        const char* cause;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"it is a directory, not a file", [&] { fs::create_directories(store); }},
        {"it is a FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }},
        {"it is a character device", [&] { ASSERT_EQ(::mknod(store.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0); }},
        {"it is a symbolic link, which is not followed", [&] { fs::create_symlink("/dev/zero", store); }},
        {"it is a hard link (one of 2 names of one file)", [&] {
             std::ofstream(linked) << "signature\n";
             ASSERT_EQ(::link(linked.c_str(), store.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        fs::create_directories(store.parent_path());
        // This clears whatever the previous case left at the store path, whether file, directory,
        // FIFO, device or link.
        fs::remove_all(store);
        ASSERT_NO_FATAL_FAILURE(c.make());
        // symlink_status records the link itself, not its target, so the final check can see
        // whether the link was replaced.
        const fs::file_type before = fs::symlink_status(store).type();
        const std::string named = "The key store " + store.string() +
                                  " that protects the stored subsystem passwords could not be read (" + c.cause + ")";
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        // Each of two loads fails with the same error and text, but the check below expects only
        // one event.
        for (int call = 0; call < 2; ++call) {
            EXPECT_TRUE(FAILED(m_admin->LoadFilerList(0, &count, &records)));
            const auto [hr, text] = last_error();
            EXPECT_EQ(hr, static_cast<HRESULT>(res::MSG_KEY_STORE_UNREADABLE));
            EXPECT_EQ(text.rfind(named, 0), 0u) << text;
        }
        size_t events = 0;
        std::error_code ec;
        for (const auto& log : fs::directory_iterator(m_root / "eventlog", ec)) {
            std::ifstream in(log.path());
            // Counts every line in every event log that names the store and its cause.
            for (std::string line; std::getline(in, line);) events += line.find(named) != std::string::npos;
        }
        EXPECT_EQ(events, 1u) << "one event, however often the list is asked for";
        EXPECT_EQ(fs::symlink_status(store).type(), before) << "left as it is";
    }
    fs::remove(linked);
}
