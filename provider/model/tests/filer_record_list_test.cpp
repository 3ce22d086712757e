// The stored appliance list: registry layout and bytes, protected passwords,
// load and save rules.
#include <model/filer_record_list.h>
#include <model/password_protection.h>

#include <platform/comalloc.h>
#include <platform/registry.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FilerList : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name joins the process id and the test name, so different tests and
        // concurrent test processes never share a root; pid 4242 running AtMost250RecordsAreLoaded
        // uses filer-list-4242-AtMost250RecordsAreLoaded.
        m_root = fs::temp_directory_path() / ("filer-list-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run with the same pid and name are removed, so every test
        // starts with no Filers key; the first Load in SavedRecords... relies on that to return
        // S_FALSE.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // The previous value is kept before it is overwritten, and an empty optional records that
        // the variable was unset, so TearDown can restore either case exactly.
        if (const char* before = std::getenv("SANPROV_ROOT")) m_rootBefore = before;
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        // Tests run after this one in the same process keep to the test root.
        if (m_rootBefore) ::setenv("SANPROV_ROOT", m_rootBefore->c_str(), 1);
        else ::unsetenv("SANPROV_ROOT");
        // The root is removed only after the variable is restored, so nothing later resolves paths
        // into a deleted directory.
        fs::remove_all(m_root);
    }

    // A type of REG_NONE with no bytes stands for a record key or value that is not there, so
    // callers can test the type alone.
    struct Value {
        DWORD type = REG_NONE;
        std::vector<BYTE> bytes;
    };
    // Reads one value of kFilersKey\key straight through the registry API, independent of
    // filer_record_list, into a 64 KiB buffer; the size left by the query is the stored byte
    // count, terminator included when one was written.
    static Value value(const std::u16string& key, const WCHAR* name) {
        const std::u16string path = std::u16string(kFilersKey) + u"\\" + key;
        HKEY h = nullptr;
        Value v;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
        v.bytes.resize(65536);
        DWORD size = static_cast<DWORD>(v.bytes.size());
        // A failed query may still have written the type, so it is forced back to REG_NONE to keep
        // the absent convention.
        if (RegQueryValueExW(h, name, nullptr, &v.type, v.bytes.data(), &size) != ERROR_SUCCESS) v.type = REG_NONE;
        // Trimming to the stored length lets hex() and size checks see exactly the value's bytes
        // and nothing of the buffer.
        v.bytes.resize(v.type == REG_NONE ? 0 : size);
        RegCloseKey(h);
        return v;
    }
    // Creates the record key when needed and writes raw bytes of any type, which lets tests store
    // values filer_record_list would never write itself.
    static void set_value(const std::u16string& key, const WCHAR* name, DWORD type, const void* data, DWORD size) {
        const std::u16string path = std::u16string(kFilersKey) + u"\\" + key;
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(h);
    }
    static void set_text(const std::u16string& key, const WCHAR* name, const std::u16string& text) {
        // The size counts two bytes per unit plus the terminator: "filer-a" has 7 units and is
        // written as (7 + 1) * 2 = 16 bytes.
        set_value(key, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * 2));
    }
    static void set_dword(const std::u16string& key, const WCHAR* name, DWORD v) {
        // The DWORD is written as its 4 host bytes, which is why type 3 reads back as "03000000"
        // on a little-endian machine.
        set_value(key, name, REG_DWORD, &v, 4);
    }
    // Lowercase, two digits per byte, high nibble first: a byte of value 58 becomes "3a".
    static std::string hex(const std::vector<BYTE>& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (BYTE b : bytes) s += {digits[b >> 4], digits[b & 15]};
        return s;
    }
    // Subkey names of kFilersKey in enumeration order; the loop ends at the first call that does
    // not succeed, and a missing Filers key gives an empty list.
    static std::vector<std::u16string> stored_keys() {
        std::vector<std::u16string> keys;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return keys;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD n = 256;
            if (RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            keys.emplace_back(name);
        }
        RegCloseKey(h);
        return keys;
    }

    // The hive file as raw bytes, used to compare the file before and after a save and to cut it
    // short by hand.
    std::string hive_text() const {
        std::ifstream in(m_root / "registry" / "HKLM.reg", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The lines of the service's event log that hold `text`.
    std::vector<std::string> events(const std::string& text) const {
        std::vector<std::string> found;
        // Matching is plain text on each JSON line, so a search string has to match the escaped
        // form, as the \" quotes around record names show.
        std::ifstream log(m_root / "eventlog" / "SanProvD.jsonl");
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    fs::path m_root;
    // Empty when SANPROV_ROOT was unset at SetUp.
    std::optional<std::string> m_rootBefore;
};

// Both keys are 36 units long, the same length Add gives a key it makes itself for an empty one.
constexpr const WCHAR* kKey1 = u"6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const WCHAR* kKey2 = u"9a2ef80f-58ee-4571-b499-8d7c4093f6de";

}  // namespace

TEST_F(FilerList, SavedRecordsHaveTheirValuesAndProtectedPasswordsAndLoadBack) {
    filer_record_list list;
    // S_FALSE here is not a failure: the fresh root has no Filers key, and the list stays empty.
    EXPECT_EQ(list.Load(), S_FALSE) << "no Filers key is an empty list";
    list.Add(kKey1, u"filer1.example", u"root", u"secret", 2);
    // This password's ciphertext holds a zero unit inside its length.
    list.Add(kKey2, u"10.0.0.7", u"admin", u"abedefgh", 3);
    ASSERT_EQ(list.Save(), S_OK);
    for (auto& [key, record] : list.m_map) EXPECT_EQ(record->m_iFlags, 0) << "saved records are no longer marked";

    const Value password1 = value(kKey1, u"password");
    EXPECT_EQ(password1.type, REG_SZ);
    // The expected hex is fixed, so encrypting this password under kKey1 must give the same bytes
    // on every fresh root; it stays REG_SZ because no zero unit falls inside it.
    EXPECT_EQ(hex(password1.bytes), "8130ab9a9f2fa5a63c3a21bb467eab2e5e7c93c84e6a2c82c48dd318dfd812d1" "0000");
    const Value password2 = value(kKey2, u"password");
    EXPECT_EQ(password2.type, REG_BINARY) << "stored whole, so it does not reload cut short";
    // 32 bytes is 16 units, the padded length of an 8-unit password, with no terminator added as
    // REG_SZ text would get.
    EXPECT_EQ(password2.bytes.size(), 32u);

    const Value name = value(kKey1, u"name");
    EXPECT_EQ(name.type, REG_SZ);
    // The text is read up to its first zero unit, which relies on the terminator having been
    // stored.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.bytes.data())), u"filer1.example");
    const Value type = value(kKey2, u"type");
    EXPECT_EQ(type.type, REG_DWORD);
    EXPECT_EQ(hex(type.bytes), "03000000");
    EXPECT_EQ(value(kKey2, u"username").type, REG_SZ);

    filer_record_list reloaded;
    ASSERT_EQ(reloaded.Load(), S_OK);
    ASSERT_EQ(reloaded.m_map.size(), 2u);
    // at() throws for a missing key, so an absent record fails the test instead of being
    // dereferenced.
    const CFilerRecord& r1 = *reloaded.m_map.at(kKey1);
    EXPECT_EQ(r1.m_strKey, kKey1);
    EXPECT_EQ(r1.m_strDnsName, u"filer1.example");
    EXPECT_EQ(r1.m_strUserName, u"root");
    EXPECT_EQ(r1.m_strPassword, u"secret");
    EXPECT_EQ(r1.m_iType, 2);
    EXPECT_EQ(r1.m_iFlags, 0);
    EXPECT_EQ(reloaded.m_map.at(kKey2)->m_strPassword, u"abedefgh");
    // Unchanged file means Load reports S_FALSE and leaves the map as it is.
    EXPECT_EQ(reloaded.Load(), S_FALSE) << "a list whose file did not change is not read again";

    // Nothing of either password is in the registry in clear.
    std::ifstream hive(m_root / "registry" / "HKLM.reg", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(hive)), {});
    using namespace std::string_literals;
    // Both the one-byte form and the two-byte little-endian form of "secret" are searched, so
    // neither encoding of the clear password may appear in the hive.
    for (const std::string& clear : {"secret"s, "abedefgh"s, "s\0e\0c\0r\0e\0t"s})
        EXPECT_EQ(text.find(clear), std::string::npos);
}

TEST_F(FilerList, StoredPasswordLengthFollowsThePaddingRule) {
    struct Case {
        std::u16string password;
        size_t units;  // stored units without the terminator
    };
    // The cases show the rule: 0, 15 and 16 units all store 16 units, and 40 units store 40, so a
    // short password is padded up to 16 units.
    const Case cases[] = {{u"", 16}, {std::u16string(15, u'p'), 16}, {std::u16string(16, u'p'), 16},
                          {std::u16string(40, u'q'), 40}};
    for (const auto& c : cases) {
        std::vector<WCHAR> cipher;
        // The key material must exist before EncryptString and DecryptString are called for kKey1.
        ASSERT_TRUE(ensure_crypto_keys());
        ASSERT_TRUE(EncryptString(kKey1, c.password, cipher));
        // On a mismatch the clear length is printed, since the passwords themselves are runs of
        // one letter.
        EXPECT_EQ(cipher.size(), c.units) << c.password.size();
        std::u16string back;
        ASSERT_TRUE(DecryptString(kKey1, cipher, back));
        EXPECT_EQ(back, c.password);
    }
}

TEST_F(FilerList, LoadKeepsWhatItCanReadAndSkipsRecordsMissingAValue) {
    // A full record, a password written in clear by hand, an unknown type, a
    // name of the wrong type; then records left half written: no password,
    // a name and type only, a key with no values.
    set_text(u"a", u"name", u"filer-a");
    set_dword(u"a", u"type", 2);
    set_text(u"a", u"username", u"root");
    set_text(u"a", u"password", u"handwritten");
    set_text(u"b", u"name", u"filer-b");
    set_dword(u"b", u"type", 5);
    set_text(u"b", u"username", u"u");
    set_text(u"b", u"password", u"pw");
    // Record c holds only a name, and as a DWORD; it is still loaded because its read ends in
    // ERROR_INVALID_DATA rather than a missing value.
    set_dword(u"c", u"name", 7);
    // Records d and e stop before the username or password; their reads end in
    // ERROR_FILE_NOT_FOUND and they are skipped.
    set_text(u"d", u"name", u"filer-d");
    set_dword(u"d", u"type", 3);
    set_text(u"e", u"name", u"filer-e");
    set_dword(u"e", u"type", 3);
    set_text(u"e", u"username", u"u");
    // Record f is a key with no values at all, and is skipped like d and e.
    HKEY empty = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kFilersKey) + u"\\f").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &empty, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(empty);

    filer_record_list list;
    ASSERT_EQ(list.Load(), S_OK);
    std::vector<std::u16string> loaded;
    for (auto& [key, record] : list.m_map) loaded.push_back(key);
    EXPECT_EQ(loaded, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    const CFilerRecord& a = *list.m_map.at(u"a");
    EXPECT_EQ(a.m_iType, 2);
    // The hand-written REG_SZ text goes through decryption like a stored ciphertext, so clear text
    // placed in the registry does not come back unchanged.
    EXPECT_NE(a.m_strPassword, u"handwritten") << "stored text is decrypted like any other value";
    EXPECT_EQ(list.m_map.at(u"b")->m_iType, 0) << "a type above 3 is not a known type";
    EXPECT_EQ(list.m_map.at(u"c")->m_strDnsName, u"") << "a value of the wrong kind keeps the record";
    EXPECT_EQ(list.m_map.at(u"c")->m_strKey, u"c");
    for (auto& [key, record] : list.m_map) EXPECT_EQ(record->m_iFlags, 0);

    // The skipped records are named in one event with the file and their
    // number, however often the list is read.
    list.Clear();
    ASSERT_EQ(list.Load(), S_OK);
    const std::vector<std::string> reported = events("stored subsystem record(s)");
    ASSERT_EQ(reported.size(), 1u);
    // Three is d, e and f, and the file path printed is the hive under the test root.
    EXPECT_NE(reported[0].find("3 stored subsystem record(s) in " + (m_root / "registry" / "HKLM.reg").string()),
              std::string::npos)
        << reported[0];
    EXPECT_NE(reported[0].find(R"(\"d\", \"e\", \"f\")"), std::string::npos) << reported[0];

    // Calling LoadFromRegistry directly shows the return codes behind keep or skip: invalid data
    // keeps c, not found skips d, 0 loads a.
    CFilerRecord direct;
    HKEY filers = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, KEY_READ, &filers), ERROR_SUCCESS);
    EXPECT_EQ(direct.LoadFromRegistry(filers, u"c"), ERROR_INVALID_DATA);
    EXPECT_EQ(direct.LoadFromRegistry(filers, u"d"), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(direct.LoadFromRegistry(filers, u"a"), 0u);
    RegCloseKey(filers);
}

// A stored list that cannot be read, or one cut off in the middle of a
// record, is named in one event with the file and what could not be read;
// no later save writes over what could not be read.
TEST_F(FilerList, AnUnreadableOrCutListIsNamedInOneEventAndNoSaveWritesOverIt) {
    for (const WCHAR* key : {u"a", u"b", u"c"}) {
        set_text(key, u"name", std::u16string(u"filer-") + key);
        set_dword(key, u"type", 2);
        set_text(key, u"username", u"root");
        set_text(key, u"password", u"pw");
    }
    const std::string whole = hive_text();
    const fs::path file = m_root / "registry" / "HKLM.reg";
    // Cut after the name of record b: a is whole, b lacks its other values, c is gone.
    const size_t cut = whole.find('\n', whole.find("\"name\"", whole.find("Filers\\b]"))) + 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    filer_record_list cutList;
    ASSERT_EQ(cutList.Load(), S_OK);
    // Only a loads; b, now missing its type and other values, is skipped and reported as the one
    // record.
    EXPECT_EQ(cutList.m_map.size(), 1u);
    const auto incomplete = events("stored subsystem record(s)");
    ASSERT_EQ(incomplete.size(), 1u);
    EXPECT_NE(incomplete[0].find("1 stored subsystem record(s) in " + file.string()), std::string::npos) << incomplete[0];
    EXPECT_NE(incomplete[0].find(R"(\"b\")"), std::string::npos) << incomplete[0];
    // A record added and saved keeps what b still has in the file.
    cutList.Add(u"n", u"filer-n", u"root", u"pw", 3);
    // The save adds n but leaves b's key in the file even though b was never loaded, so records
    // the list could not read are not deleted.
    ASSERT_EQ(cutList.Save(), S_OK);
    EXPECT_EQ(stored_keys(), (std::vector<std::u16string>{u"a", u"b", u"n"}));
    EXPECT_EQ(value(u"b", u"name").type, DWORD(REG_SZ));

    // Overwriting the file with text that is not a hive makes the whole list unreadable.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbled\n";
    filer_record_list unreadable;
    const HRESULT hr = unreadable.Load();
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_EQ(unreadable.Unreadable(), hr);
    // A second Load returns the same error instead of S_FALSE, although the file did not change.
    EXPECT_EQ(unreadable.Load(), hr);
    const auto named = events("could not be read (");
    ASSERT_EQ(named.size(), 1u) << "one event, however often the list is read";
    EXPECT_NE(named[0].find("The stored subsystem list in " + file.string() +
                            " could not be read (The configuration registry database is corrupt)"),
              std::string::npos)
        << named[0];
    unreadable.Add(u"m", u"filer-m", u"root", u"pw", 3);
    // Saving an unreadable list fails, and the check below shows the file still holds exactly the
    // garbled text.
    EXPECT_TRUE(FAILED(unreadable.Save()));
    EXPECT_EQ(hive_text(), "garbled\n");
}

TEST_F(FilerList, AtMost250RecordsAreLoaded) {
    platform::RegistryTransaction transaction;  // one hive write for them all
    HKEY filers = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &filers, nullptr),
              ERROR_SUCCESS);
    for (int i = 0; i < 251; ++i) {
        // Names are zero-padded, k000 to k250, so text order matches number order and k250 is the
        // 251st record.
        const std::string name = "k" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(filers, std::u16string(name.begin(), name.end()).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                  ERROR_SUCCESS);
        const DWORD type = 2;
        for (const WCHAR* text : {u"name", u"username", u"password"})
            RegSetValueExW(sub, text, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
        RegSetValueExW(sub, u"type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
        RegCloseKey(sub);
    }
    RegCloseKey(filers);
    // Records become visible to Load only once the transaction is committed.
    ASSERT_EQ(transaction.Commit(), ERROR_SUCCESS);
    filer_record_list list;
    ASSERT_EQ(list.Load(), S_OK);
    EXPECT_EQ(list.m_map.size(), 250u);
    EXPECT_EQ(list.m_map.count(u"k250"), 0u) << "the first 250 in enumeration order";
}

TEST_F(FilerList, SaveDeletesMarkedRecordsAndAFailureWritesNothing) {
    filer_record_list list;
    // A null password is accepted and stored as an empty one.
    list.Add(kKey1, u"one", u"u", nullptr, 2);
    list.Add(kKey2, u"two", u"u", u"pw", 3);
    ASSERT_EQ(list.Save(), S_OK);
    EXPECT_EQ(list.m_map.at(kKey1)->m_strPassword, u"") << "a NULL password is empty";

    list.m_map.at(kKey1)->m_iFlags = FILER_RECORD_DELETE;
    list.m_map.at(kKey2)->m_strDnsName = u"two-changed";
    list.m_map.at(kKey2)->m_iFlags = FILER_RECORD_CHANGED;
    // Adding with an empty key makes a fresh 36-unit key; the record is erased at once so the only
    // keyless record is the one built by hand below.
    const CFilerRecord* added = list.Add(u"", u"three", u"u", u"", 2);
    EXPECT_EQ(added->m_strKey.size(), 36u) << "an empty key gets a new one";
    list.m_map.erase(added->m_strKey);
    // A record whose key could not be made cannot be written.
    auto keyless = std::make_unique<CFilerRecord>();
    keyless->m_strDnsName = u"three";
    keyless->m_iFlags = FILER_RECORD_CHANGED;
    list.m_map[u""] = std::move(keyless);

    const std::string before = hive_text();
    EXPECT_EQ(list.Save(), E_INVALIDARG) << "a record that could not be written fails the save";
    // The save is all or nothing: a record that cannot be written leaves the hive byte for byte as
    // before.
    EXPECT_EQ(hive_text(), before) << "and nothing of the save reaches the registry";
    ASSERT_EQ(list.m_map.size(), 3u) << "the deletion waits for the next save";
    EXPECT_EQ(list.m_map.at(u"")->m_iFlags, FILER_RECORD_CHANGED);
    EXPECT_EQ(list.m_map.at(kKey1)->m_iFlags, FILER_RECORD_DELETE);
    EXPECT_EQ(list.m_map.at(kKey2)->m_iFlags, FILER_RECORD_CHANGED) << "written before the failure, still marked";

    // Marking the keyless record for deletion lets the save pass without writing anything for it.
    list.m_map.at(u"")->m_iFlags = FILER_RECORD_DELETE;
    EXPECT_EQ(list.Save(), S_OK);
    EXPECT_EQ(stored_keys(), std::vector<std::u16string>{kKey2});
    // sizeof counts the terminator: 11 units plus 1, times 2, is 24 bytes.
    EXPECT_EQ(value(kKey2, u"name").bytes.size(), sizeof(u"two-changed"));

    list.m_map.at(kKey2)->m_iFlags = FILER_RECORD_DELETE;
    EXPECT_EQ(list.Save(), S_OK);
    // Records deleted by a successful save also leave the map.
    EXPECT_TRUE(list.m_map.empty());
    EXPECT_TRUE(stored_keys().empty());
    HKEY filers = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, KEY_READ, &filers), ERROR_SUCCESS)
        << "an empty Filers key stays";
    RegCloseKey(filers);
}

namespace {

// Two lists a commit moves between: three records deleted, three changed and
// three added, each with its own password.
struct Entry {
    // Key, name and password of one record in the lists two processes move between.
    std::u16string key, name, password;
};
// List 'A' holds indices 0 to 5 and 'B' 3 to 8, so 0 to 2 are deleted, 3 to 5 changed and 6 to 8
// added; for 'A', index 4 gives key ...000000000004, name "A-filer-4" and password "A-pw-4".
std::vector<Entry> list_entries(char which) {
    const int first = which == 'A' ? 0 : 3;
    std::vector<Entry> entries;
    for (int i = first; i < first + 6; ++i) {
        const std::u16string n(1, static_cast<char16_t>(u'0' + i));
        const std::u16string w(1, static_cast<char16_t>(which));
        // The key prefix has 35 units, so with one digit each key is 36 units long.
        entries.push_back({u"00000000-0000-0000-0000-00000000000" + n, w + u"-filer-" + n, w + u"-pw-" + n});
    }
    return entries;
}

// Turns the list in memory into the other one and saves it, forever; says
// so on `saved` after each save.
[[noreturn]] void commit_forever(int saved) {
    // The child starts from whichever list is stored at fork time, which may be A or B after
    // earlier rounds.
    filer_record_list list;
    list.Load();
    for (;;) {
        // Index 3 is in both lists, so the first letter of its name tells which list is in memory
        // and therefore which to turn it into.
        const char to = list.m_map.at(list_entries('B').front().key)->m_strDnsName[0] == u'A' ? 'B' : 'A';
        // All records are first marked for deletion; those in the target list are then marked
        // changed or added, so only records of the old list stay marked.
        for (auto& [key, record] : list.m_map) record->m_iFlags = FILER_RECORD_DELETE;
        for (const Entry& e : list_entries(to)) {
            auto it = list.m_map.find(e.key);
            if (it == list.m_map.end()) {
                list.Add(e.key, e.name, u"root", e.password.c_str(), 2);
                continue;
            }
            it->second->m_strDnsName = e.name;
            it->second->m_strPassword = e.password;
            it->second->m_iFlags = FILER_RECORD_CHANGED;
        }
        // The save result is not checked; a byte on the pipe after every save lets the parent know
        // the writer is running.
        list.Save();
        (void)!::write(saved, "s", 1);
    }
}

}  // namespace

TEST_F(FilerList, AWriterKilledAnywhereInASaveLeavesTheOldListOrTheNew) {
    // The time of one save sets how far into the writer's work the kill may fall.
    std::chrono::microseconds save{};
    {
        filer_record_list list;
        for (const Entry& e : list_entries('A')) list.Add(e.key, e.name, u"root", e.password.c_str(), 2);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(list.Save(), S_OK);
        save = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    // A fixed seed makes the sequence of sleeps the same on every run.
    std::mt19937 random(20240229);
    std::set<char> seen;
    for (int round = 0; round < 40; ++round) {
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(saved[0]);
            // The child never returns from this call; it runs until the parent kills it.
            commit_forever(saved[1]);
        }
        ::close(saved[1]);
        // Once the writer is under way, anywhere within its next saves.
        char first;
        // Blocking until the first save is done makes every kill fall after the writer has loaded
        // and saved once.
        ASSERT_EQ(::read(saved[0], &first, 1), 1);
        // With a 3000 µs save, the sleep is 0 to 6999 µs, which can span a few saves.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * save.count() + 1000)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(saved[0]);

        filer_record_list list;
        ASSERT_EQ(list.Load(), S_OK);
        std::vector<std::u16string> loaded;
        for (auto& [key, record] : list.m_map) loaded.push_back(key);
        // Matching stored keys with loaded keys shows no record key was left without all its
        // values.
        ASSERT_EQ(stored_keys(), loaded) << "round " << round << ": no record is left half written";
        ASSERT_FALSE(list.m_map.empty());
        // The first letter of a name, 'A' or 'B', tells which list the file holds; every record
        // must then belong to that list.
        const char which = static_cast<char>(list.m_map.begin()->second->m_strDnsName[0]);
        seen.insert(which);
        std::vector<Entry> got;
        for (auto& [key, record] : list.m_map) got.push_back({key, record->m_strDnsName, record->m_strPassword});
        const std::vector<Entry> want = list_entries(which);
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].key, want[i].key) << "round " << round;
            EXPECT_EQ(got[i].name, want[i].name) << "round " << round << ": one list, not a mix";
            EXPECT_EQ(got[i].password, want[i].password) << "round " << round;
        }
    }
    // Seeing both letters shows kills landed both before and after a save took effect.
    EXPECT_EQ(seen.size(), 2u) << "the kills fell on both sides of a save";
}

TEST_F(FilerList, AFailedKeyContainerCheckReadsAndWritesNothing) {
    filer_record_list list;
    list.Add(kKey1, u"one", u"u", u"pw", 2);
    // A plain file where the crypto directory is expected makes the key container check fail.
    std::ofstream(m_root / "crypto") << "not a directory";
    EXPECT_TRUE(FAILED(list.Save()));
    // The failed save wrote no record, and a fresh list cannot load either.
    EXPECT_TRUE(stored_keys().empty());
    filer_record_list other;
    EXPECT_TRUE(FAILED(other.Load()));
}

TEST(FilerRecordExchange, RecordChecksAndCopies) {
    struct Case {
        const char* what;
        FILER_RECORD record;
        bool entryBad;
        bool commitBad;
    };
    const std::u16string longKey(255, u'k');
    // Fields are key, DNS name, user name, password, type and flags; the key can be null for the
    // entry check but bad keys fail only the commit check.
    const Case cases[] = {
        {"complete", {nullptr, (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 2, 0}, false, false},
        {"no DNS name", {nullptr, nullptr, (LPWSTR)u"u", nullptr, 2, 0}, true, true},
        {"no user name", {nullptr, (LPWSTR)u"f", nullptr, nullptr, 3, 0}, true, true},
        {"unknown type, unchanged", {nullptr, (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 0, 1}, true, false},
        {"unknown type, changed", {nullptr, (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 5, 2}, true, true},
        {"other flag bits", {nullptr, (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 2, 4}, true, true},
        {"key with a separator", {(LPWSTR)u"a\\b", (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 2, 2}, false, true},
        {"key with a slash", {(LPWSTR)u"a/b", (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 2, 2}, false, true},
        {"key too long", {(LPWSTR)longKey.c_str(), (LPWSTR)u"f", (LPWSTR)u"u", nullptr, 2, 2}, false, true},
        {"unreadable password", {nullptr, (LPWSTR)u"f", (LPWSTR)u"u", reinterpret_cast<LPWSTR>(8), 2, 2}, true,
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBadFilerRecReadPtr(&c.record), c.entryBad) << c.what;
        EXPECT_EQ(IsBadFilerRecForCommit(&c.record), c.commitBad) << c.what;
    }
    // A null record pointer fails the entry check.
    EXPECT_TRUE(IsBadFilerRecReadPtr(nullptr));

    CFilerRecord r;
    r.m_strKey = u"k";
    r.m_strDnsName = u"f";
    r.m_iType = 3;
    r.m_iFlags = FILER_RECORD_CHANGED;
    // CopyOut returns a new FILER_RECORD whose strings are separate blocks, released together by
    // free_filer_record.
    FILER_RECORD* out = r.CopyOut();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::u16string(out->wszKey), u"k");
    EXPECT_EQ(std::u16string(out->wszUserName), u"") << "an empty string is a block holding the terminator";
    EXPECT_EQ(std::u16string(out->wszPassword), u"");
    EXPECT_EQ(out->hwpType, 3);
    EXPECT_EQ(out->dwUpdateFlags, FILER_RECORD_CHANGED);
    free_filer_record(out);
    // free_filer_record accepts a null record.
    free_filer_record(nullptr);
}
