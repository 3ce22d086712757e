/*
 * Exercises the registry calls end to end against a hive store placed in a fresh temporary state
 * root per test, named by an environment variable the fixture sets. Small helpers build
 * little-endian data, read values size first and list subkeys. The fixture records every handle it
 * opens so it can close them. reread_from_disk switches to a copy of the store so the next call
 * parses the hive file rather than this process's cache. Tests fork children to act as other
 * processes, use the commit hook to stall or kill a writer, and take the lock file with flock to
 * play a writer elsewhere.
 */
#include <platform/registry.h>
#include <platform/state_file.h>

#include <gtest/gtest.h>

#include "not_a_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<BYTE>;

// Each UTF-16 unit becomes two bytes, low first, with no terminator added; callers put the NULs in
// the string, so ab gives 61 00 62 00.
Bytes wide_bytes(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// Low n bytes of v, least significant first: le_bytes(7, 4) is 07 00 00 00.
Bytes le_bytes(uint64_t v, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
    return out;
}

// The whole file as raw bytes; a file that cannot be opened reads as empty.
std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A value's type and bytes, compared whole in expectations.
struct Stored {
    DWORD type;
    Bytes data;
    bool operator==(const Stored&) const = default;
};

// Reads a value the way the system does: size first, then the data.
std::optional<Stored> query(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    // The first call passes no buffer and learns the size.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    Bytes data(size);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    // Shrinks to the size the second call reports.
    data.resize(size);
    return Stored{type, data};
}

LONG set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Stores v as a 4-byte little-endian DWORD.
LONG set_dword(HKEY key, const char16_t* name, DWORD v) { return set(key, name, REG_DWORD, le_bytes(v, 4)); }

// Enumerates from index 0 until ERROR_NO_MORE_ITEMS; any other error turns the whole list into
// <error> so a comparison fails visibly.
std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        // Reset each round, since a successful call overwrites it with the name length; 256 units
        // hold a 255-unit name and its NUL.
        DWORD cch = 256;
        const LONG r = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return names;
        if (r != ERROR_SUCCESS) return {u"<error>"};
        // Built from the returned length, which excludes the NUL.
        names.emplace_back(name, cch);
    }
}

class Registry : public ::testing::Test {
protected:
    // Each test starts with an empty state root, and the variable is overwritten with the test's
    // own directory.
    void SetUp() override {
        m_root = make_root();
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        // Cleared first so a hook installed by this test cannot run in later ones.
        platform::set_hive_commit_hook(nullptr);
        // A handle a test already closed just returns an error here, which is ignored.
        for (HKEY key : m_open) RegCloseKey(key);
        ::unsetenv("SANPROV_ROOT");
        // Removes every root this test made, including the copies from reread_from_disk.
        for (const auto& dir : m_roots) fs::remove_all(dir);
    }

    // mkdtemp fills in the X's in place; the directory is recorded for removal either way.
    fs::path make_root() {
        std::string tmpl = (fs::temp_directory_path() / "sanprov-reg-XXXXXX").string();
        EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_roots.emplace_back(tmpl);
        return tmpl;
    }

    // Creates or opens a key below parent, by default HKLM with full rights, expecting success;
    // the handle is kept for TearDown.
    HKEY create(const char16_t* path, REGSAM sam = KEY_ALL_ACCESS, HKEY parent = HKEY_LOCAL_MACHINE) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (key) m_open.push_back(key);
        return key;
    }
    // Opens an existing key, by default read-only, expecting success.
    HKEY open(const char16_t* path, REGSAM sam = KEY_READ, HKEY parent = HKEY_LOCAL_MACHINE) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(parent, path, 0, sam, &key), ERROR_SUCCESS);
        if (key) m_open.push_back(key);
        return key;
    }

    fs::path hive() const { return current_root() / "registry" / "HKLM.reg"; }
    // Read from the environment each time, so it follows reread_from_disk.
    static fs::path current_root() { return ::getenv("SANPROV_ROOT"); }

    // Moves to a copy of the store, so the next call parses the hive file
    // afresh instead of using what this process has cached.
    void reread_from_disk() {
        const fs::path copy = make_root();
        // Copies the registry directory into the new root before the environment is pointed there.
        fs::copy(current_root() / "registry", copy / "registry");
        ::setenv("SANPROV_ROOT", copy.c_str(), 1);
    }

    fs::path m_root;
    std::vector<fs::path> m_roots;
    std::vector<HKEY> m_open;
};

constexpr const char16_t* kParameters = u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters";

// Writes every case into one key and adds a subkey with an awkward name. It then checks the values
// and subkey list twice: once as written, then after reread_from_disk makes the store parse the
// hive file.
TEST_F(Registry, EveryTypeAndAwkwardNameRoundTripsThroughTheHiveFile) {
    // Four units with unpaired surrogates and a trailing NUL; the explicit length keeps the NUL.
    const std::u16string loneSurrogates(u"\xD800" u"a" u"\xDC00" u"\0", 4);  // as an RC4 ciphertext may be
    struct Case {
        std::u16string name;
        DWORD type;
        Bytes data;
    };
    // The cases cover each common type, empty and odd-length data, and an unknown type. The names
    // include the empty default-value name and names with quotes, brackets, line breaks, control
    // units, lone surrogates and a character outside the BMP.
    const std::vector<Case> cases = {
        {u"LogFile", REG_SZ, wide_bytes(std::u16string(u"C:\\logs\\sanprovd.log\0", 21))},
        {u"Expand", REG_EXPAND_SZ, wide_bytes(std::u16string(u"%WINDIR%\\x\0", 11))},
        {u"MPIOSupportedDeviceList", REG_MULTI_SZ,
         wide_bytes(std::u16string(u"KORVEX  LUN\0MSFT2005iSCSIBusType_0x9\0\0", 38))},
        {u"Binary", REG_BINARY, {0x00, 0x01, 0xFF, '\n', ']', '"'}},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"TypesSupported", REG_DWORD, le_bytes(7, 4)},
        {u"Big", REG_QWORD, le_bytes(0x0123456789ABCDEFull, 8)},
        {u"None", REG_NONE, {}},
        {u"OddSizedString", REG_SZ, {'a', 0, 'b'}},
        {u"OddType", 0x12345678, {1, 2}},
        {u"password", REG_SZ, wide_bytes(loneSurrogates)},
        {u"", REG_SZ, wide_bytes(std::u16string(u"Zarvo VDS Hardware Provider\0", 28))},
        {u"\"quoted\" [x] 100% back\\slash = ; @", REG_DWORD, le_bytes(1, 4)},
        {std::u16string(u"line\nbreak\r\x01\x7f", 14), REG_DWORD, le_bytes(2, 4)},
        {u"\xDC00lone\xD800", REG_DWORD, le_bytes(3, 4)},
        {u"Gr\u00FC\u00DFe \U0001F600", REG_DWORD, le_bytes(4, 4)},
    };
    HKEY key = create(kParameters);
    for (const auto& c : cases) ASSERT_EQ(set(key, c.name.c_str(), c.type, c.data), ERROR_SUCCESS) << c.type;
    // A subkey name with a bracket, a percent sign, a control unit and a lone surrogate.
    const std::u16string oddKey = u"we]ird%key [\x01\xD801]";
    create((std::u16string(kParameters) + u"\\" + oddKey).c_str());

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "parsed from the file" : "as written");
        HKEY k = open(kParameters);
        for (const auto& c : cases) EXPECT_EQ(query(k, c.name.c_str()), (Stored{c.type, c.data})) << c.type;
        EXPECT_EQ(subkeys(k), std::vector<std::u16string>{oddKey});
        // After the first pass, the next open parses the copied hive file.
        reread_from_disk();
    }
}

// The stored string is four units, so 8 bytes.
TEST_F(Registry, ValueSizesFollowTheRealCall) {
    HKEY key = create(kParameters);
    const Bytes data = wide_bytes(std::u16string(u"abc\0", 4));
    ASSERT_EQ(set(key, u"LogFile", REG_SZ, data), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"LogFile", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);

    // A 7-byte buffer filled with 0xEE: the call must report 8 and the type yet leave the buffer
    // as it was.
    BYTE small[7];
    std::memset(small, 0xEE, sizeof small);
    type = 0;
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"LogFile", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(small[0], 0xEE);

    BYTE exact[8];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExW(key, u"LogFile", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(exact, exact + 8), data);

    // No type, data or size pointer just tests that the value exists.
    EXPECT_EQ(RegQueryValueExW(key, u"LogFile", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // A buffer with no size pointer is refused.
    EXPECT_EQ(RegQueryValueExW(key, u"LogFile", nullptr, nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
    // A null buffer with a nonzero count is ERROR_NOACCESS, not an empty value.
    EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// Runs a table of calls that should fail and checks each result against the one the real registry
// gives. The handles cover read-only, write-only and closed access.
TEST_F(Registry, FailuresGiveTheRealResults) {
    HKEY params = create(kParameters);
    create(u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters\\Filers\\one");
    HKEY readOnly = open(kParameters, KEY_READ);
    HKEY writeOnly = open(kParameters, KEY_WRITE);
    // Opened and closed at once, so it names nothing.
    HKEY closed = open(kParameters);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    HKEY out = nullptr;
    DWORD size = 0;
    WCHAR name[64];
    DWORD cch = 64;

    struct Case {
        const char* what;
        std::function<LONG()> call;
        DWORD expected;
    };
    const std::vector<Case> cases = {
        {"open a missing key", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nope", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"open below a missing key",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nope\\Deeper", 0, KEY_READ, &out); },
         ERROR_FILE_NOT_FOUND},
        {"query a missing value", [&] { return RegQueryValueExW(params, u"Nope", nullptr, nullptr, nullptr, &size); },
         ERROR_FILE_NOT_FOUND},
        {"query an unset default value",
         [&] { return RegQueryValueExW(params, nullptr, nullptr, nullptr, nullptr, &size); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing value", [&] { return RegDeleteValueW(params, u"Nope"); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing key", [&] { return RegDeleteKeyW(params, u"Nope"); }, ERROR_FILE_NOT_FOUND},
        {"delete a missing tree", [&] { return RegDeleteTreeW(params, u"Nope\\Deeper"); }, ERROR_FILE_NOT_FOUND},
        {"delete a key that has subkeys", [&] { return RegDeleteKeyW(params, u"Filers"); }, ERROR_ACCESS_DENIED},
        {"delete a hive's root", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""); }, ERROR_ACCESS_DENIED},
        {"path with a leading backslash",
         [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SYSTEM", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
        {"path with a doubled backslash",
         [&] {
             return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\\\x", 0, nullptr, 0, KEY_READ, nullptr, &out,
                                    nullptr);
         },
         ERROR_BAD_PATHNAME},
        {"key name over 255 characters",
         [&] {
             // 256 units, one over the limit on a key name.
             const std::u16string longName(256, u'k');
             return RegCreateKeyExW(params, longName.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"set through a read handle", [&] { return set_dword(readOnly, u"x", 1); }, ERROR_ACCESS_DENIED},
        {"delete a value through a read handle", [&] { return RegDeleteValueW(readOnly, u"x"); },
         ERROR_ACCESS_DENIED},
        {"create a new subkey through a read handle",
         [&] { return RegCreateKeyExW(readOnly, u"New", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
         ERROR_ACCESS_DENIED},
        {"query through a write handle",
         [&] { return RegQueryValueExW(writeOnly, u"x", nullptr, nullptr, nullptr, &size); }, ERROR_ACCESS_DENIED},
        {"enumerate through a write handle",
         [&] { return RegEnumKeyExW(writeOnly, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); },
         ERROR_ACCESS_DENIED},
        {"use a closed handle", [&] { return set_dword(closed, u"x", 1); }, ERROR_INVALID_HANDLE},
        {"close a closed handle", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
        {"close a predefined key", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
    };
    // Every case runs even after one fails, labeled by its description.
    for (const auto& c : cases) EXPECT_EQ(c.call(), static_cast<LONG>(c.expected)) << c.what;

    // A read handle still opens an existing subkey through RegCreateKeyEx.
    DWORD disposition = 0;
    // FILERS differs only in case from Filers, so the key exists and no create right is needed.
    ASSERT_EQ(RegCreateKeyExW(readOnly, u"FILERS", 0, nullptr, 0, KEY_READ, nullptr, &out, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(out);
    EXPECT_EQ(subkeys(params), std::vector<std::u16string>{u"Filers"});  // the refused delete left it
}

// A forked child deletes the key's tree after this process has read the hive; every call through
// the old handle must then see the deletion.
TEST_F(Registry, HandleToAKeyDeletedByAnotherProcessReportsKeyDeleted) {
    HKEY filer = create(u"SYSTEM\\Filers\\one");
    ASSERT_EQ(set_dword(filer, u"type", 2), ERROR_SUCCESS);
    ASSERT_TRUE(query(filer, u"type"));  // this process has the hive cached

    const pid_t child = ::fork();
    // The child's exit status carries whether its delete succeeded.
    if (child == 0) ::_exit(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Filers") == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    HKEY out = nullptr;
    DWORD size = 0, cch = 8;
    WCHAR name[8];
    EXPECT_EQ(RegQueryValueExW(filer, u"type", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(set_dword(filer, u"type", 3), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(filer, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(filer, u"sub", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(filer, nullptr, 0, KEY_READ, &out), ERROR_KEY_DELETED);
    // A fresh open from the hive root finds the path simply missing.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Filers", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
}

// Five subkeys created in scrambled order must list in the registry's case-insensitive order.
TEST_F(Registry, SubkeysEnumerateInRegistryOrderUntilNoMoreItems) {
    HKEY parent = create(u"Order");
    for (const char16_t* name : {u"beta", u"_under", u"gamma", u"ALPHA2", u"Alpha"}) create(name, KEY_READ, parent);
    // By upper-case units, as the registry sorts: '_' comes after the letters.
    EXPECT_EQ(subkeys(parent), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"_under"}));

    WCHAR name[8];
    DWORD cch = 6;  // "ALPHA2" needs 7 with its NUL
    // Index 1 is ALPHA2, and a count of 6 leaves no room for its NUL.
    EXPECT_EQ(RegEnumKeyExW(parent, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The failed call left the count as given.
    EXPECT_EQ(cch, 6u);
    cch = 7;
    EXPECT_EQ(RegEnumKeyExW(parent, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // On success the count is the length without the NUL.
    EXPECT_EQ(cch, 6u);
    EXPECT_EQ(std::u16string(name), u"ALPHA2");
    cch = 8;
    // Index 5 is one past the fifth and last subkey.
    EXPECT_EQ(RegEnumKeyExW(parent, 5, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// Reusing a holder's out() for a second open must close the first key, so closing that key again
// reports an invalid handle.
TEST_F(Registry, AKeyHolderClosesTheKeyItHeldWhenItTakesAnother) {
    create(u"Held");
    platform::RegKeyHolder key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Held", 0, KEY_READ, key.out()), ERROR_SUCCESS);
    const HKEY first = key.get();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Held", 0, KEY_READ, key.out()), ERROR_SUCCESS);
    EXPECT_NE(key.get(), first);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE) << "the first key was closed, not left open";
    // After reset the holder holds nothing.
    key.reset();
    EXPECT_EQ(key.get(), nullptr);
}

// One key reached by two spellings: the second create, with a trailing backslash, opens the first.
// The file keeps the first spelling of each name.
TEST_F(Registry, NamesMatchCaseInsensitivelyAndKeepTheirFirstCase) {
    HKEY key = create(u"Software\\Zarvo");
    HKEY again = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\zarvo\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &again, &disposition),
              ERROR_SUCCESS);
    m_open.push_back(again);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Only one top-level key, under its first spelling.
    EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), std::vector<std::u16string>{u"Software"});

    ASSERT_EQ(set_dword(key, u"LogToDebugger", 0), ERROR_SUCCESS);
    // Names the same value in another case, so it overwrites the one set above.
    ASSERT_EQ(set_dword(again, u"LOGTODEBUGGER", 1), ERROR_SUCCESS);
    EXPECT_EQ(query(key, u"logtodebugger"), (Stored{REG_DWORD, le_bytes(1, 4)}));
    const std::string text = file_text(hive());
    // In the hive file the value keeps its first spelling, and the DWORD 1 appears as its
    // little-endian bytes 01000000.
    EXPECT_NE(text.find("\"LogToDebugger\"=REG_DWORD:01000000"), std::string::npos) << text;
    EXPECT_EQ(text.find("LOGTODEBUGGER"), std::string::npos) << text;
}

// A null subkey empties the key but keeps it; a path in another case then removes a whole subtree.
TEST_F(Registry, DeleteTreeRemovesASubtreeOrEmptiesAKey) {
    HKEY clsid = create(u"CLSID\\{fc}");
    create(u"LocalServer32", KEY_ALL_ACCESS, clsid);
    ASSERT_EQ(set_dword(clsid, u"AppId", 1), ERROR_SUCCESS);
    // The clsid handle still names an existing, now empty key.
    ASSERT_EQ(RegDeleteTreeW(clsid, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(subkeys(clsid).empty());
    EXPECT_FALSE(query(clsid, u"AppId"));

    create(u"CLSID\\{fc}\\ProgID\\deep");
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"clsid\\{FC}"), ERROR_SUCCESS);
    // CLSID remains, with nothing under it.
    EXPECT_TRUE(subkeys(open(u"CLSID")).empty());
}

// Three writers, the parent and two forked children, each set 30 distinct values in one key at
// once. Afterwards all 90 must be present, so no writer's save lost another's.
TEST_F(Registry, WritersInSeveralProcessesAllSurvive) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"before", 0), ERROR_SUCCESS);  // the parent holds a parsed hive
    constexpr int kWriters = 3, kValues = 30;
    std::vector<pid_t> children;
    for (int w = 1; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kValues; ++i) {
                // Names like w1-A: the writer digit, then a letter for the index.
                const std::u16string name = u"w" + std::u16string(1, u'0' + w) + u"-" + std::u16string(1, u'A' + i);
                if (set_dword(key, name.c_str(), static_cast<DWORD>(w * 100 + i)) != ERROR_SUCCESS) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (int i = 0; i < kValues; ++i) {
        const std::u16string name = u"w0-" + std::u16string(1, u'A' + i);
        ASSERT_EQ(set_dword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValues; ++i) {
            const std::u16string name = u"w" + std::u16string(1, u'0' + w) + u"-" + std::u16string(1, u'A' + i);
            // Each value is writer*100 + index, so writer 2's eleventh value holds 210.
            EXPECT_EQ(query(key, name.c_str()), (Stored{REG_DWORD, le_bytes(w * 100 + i, 4)})) << w << ' ' << i;
        }
}

// Four threads share one parent handle and the handle table. Each, 25 times, creates or opens its
// own subkey, sets and reads back a value and closes, while enumerating the parent.
TEST_F(Registry, ThreadsShareHivesAndHandles) {
    HKEY shared = create(u"Threads");
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::u16string sub(1, u'a' + t);
            for (int i = 0; i < 25; ++i) {
                HKEY key = nullptr;
                // Any nonzero result or wrong read counts as a failure, ERROR_SUCCESS being zero;
                // each thread counts into its own slot.
                if (RegCreateKeyExW(shared, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ||
                    set_dword(key, std::u16string(1, u'A' + i).c_str(), static_cast<DWORD>(i)) ||
                    query(key, std::u16string(1, u'A' + i).c_str()) != Stored{REG_DWORD, le_bytes(i, 4)} ||
                    RegCloseKey(key))
                    ++failures[t];
                // Its result is ignored; it only adds reads alongside the writes.
                subkeys(shared);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // Each thread's subkey exists once, in order.
    EXPECT_EQ(subkeys(shared), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
}

// A forked writer kills itself at its commit hook. The hive file must stay as before, and the
// writer's temporary file must remain until the service's cleanup removes it.
TEST_F(Registry, CrashBeforeRenameLeavesTheOldHive) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"type", 2), ERROR_SUCCESS);
    const std::string before = file_text(hive());

    const pid_t child = ::fork();
    if (child == 0) {
        // The checks below expect the temporary file to exist with new content by the time this
        // hook runs.
        platform::set_hive_commit_hook([] { ::raise(SIGKILL); });
        set_dword(key, u"type", 3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The dead writer's temporary file, of its own name.
    fs::path temp;
    // Temporary files are named after the hive, then .tmp., the writer's process id and a dot.
    const std::string prefix = fs::path(hive()).filename().string() + ".tmp." + std::to_string(child) + ".";
    for (const auto& entry : fs::directory_iterator(fs::path(hive()).parent_path()))
        if (entry.path().filename().string().starts_with(prefix)) temp = entry.path();
    ASSERT_FALSE(temp.empty()) << "the writer died before its new hive was written";
    EXPECT_NE(file_text(temp), before);
    EXPECT_EQ(file_text(hive()), before);
    // The parent still reads the old value.
    EXPECT_EQ(query(key, u"type"), (Stored{REG_DWORD, le_bytes(2, 4)}));

    // The next writer goes on from the old hive.
    ASSERT_EQ(set_dword(key, u"name", 1), ERROR_SUCCESS);
    // This process's write did not remove the dead writer's file.
    EXPECT_TRUE(fs::exists(temp)) << "another writer's temporary file is never its own";
    // Returns how many abandoned temporary files it removed.
    EXPECT_EQ(platform::remove_abandoned_temp_files(), 1u) << "a start of the service removes it";
    EXPECT_FALSE(fs::exists(temp));
    // Parsing the file afresh shows the old value kept and the later write added.
    reread_from_disk();
    HKEY reread = open(kParameters);
    EXPECT_EQ(query(reread, u"type"), (Stored{REG_DWORD, le_bytes(2, 4)}));
    EXPECT_EQ(query(reread, u"name"), (Stored{REG_DWORD, le_bytes(1, 4)}));
}

// Counts commit-hook calls; it is a global because the hook is a plain function pointer, so its
// lambda cannot capture.
std::atomic<int> g_replacements{0};

// Inside a transaction, with a nested one joining it, the thread sees its own changes while
// another thread and the file see the old hive. The outer commit then replaces the hive once.
TEST_F(Registry, ATransactionReplacesTheHiveOnceAtItsCommitAndOnlyItsThreadSeesItBefore) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"kept", 1), ERROR_SUCCESS);
    const std::string before = file_text(hive());
    platform::set_hive_commit_hook([] { ++g_replacements; });
    std::optional<Stored> otherThreadSaw;
    {
        platform::RegistryTransaction transaction;
        HKEY sub = create(u"Sub", KEY_ALL_ACCESS, key);
        ASSERT_EQ(set_dword(sub, u"a", 1), ERROR_SUCCESS);
        ASSERT_EQ(set_dword(key, u"kept", 2), ERROR_SUCCESS);
        {
            platform::RegistryTransaction inner;  // joins the outer one
            ASSERT_EQ(RegDeleteValueW(key, u"kept"), ERROR_SUCCESS);
            ASSERT_EQ(set_dword(key, u"kept", 3), ERROR_SUCCESS);
            // Committing the inner transaction does not write; the counter is still zero below.
            EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
        }
        EXPECT_EQ(query(sub, u"a"), (Stored{REG_DWORD, le_bytes(1, 4)})) << "its own thread reads its changes";
        EXPECT_EQ(query(key, u"kept"), (Stored{REG_DWORD, le_bytes(3, 4)}));
        // Runs on a separate thread and is joined, so its result is ready for the check after the
        // block.
        std::thread([&] { otherThreadSaw = query(key, u"kept"); }).join();
        EXPECT_EQ(file_text(hive()), before) << "nothing reaches the file before the commit";
        EXPECT_EQ(g_replacements, 0);
        EXPECT_EQ(transaction.Commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(otherThreadSaw, (Stored{REG_DWORD, le_bytes(1, 4)})) << "other threads read the hive as it was";
    // Five changes, one replacement.
    EXPECT_EQ(g_replacements, 1) << "one replacement for the whole transaction";
    reread_from_disk();
    HKEY reread = open(kParameters);
    EXPECT_EQ(query(reread, u"kept"), (Stored{REG_DWORD, le_bytes(3, 4)}));
    EXPECT_EQ(subkeys(reread), std::vector<std::u16string>{u"Sub"});
}

// A transaction destroyed without Commit drops all its changes, including the deletion of SYSTEM,
// and another thread's write waits until it ends.
TEST_F(Registry, ATransactionEndedWithoutCommitLeavesTheHiveAndHoldsOffOtherWriters) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    std::atomic<bool> otherWrote{false};
    std::thread other;
    {
        platform::RegistryTransaction transaction;
        ASSERT_EQ(set_dword(key, u"v", 2), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM"), ERROR_SUCCESS);
        other = std::thread([&] {
            EXPECT_EQ(set_dword(key, u"w", 7), ERROR_SUCCESS);
            otherWrote = true;
        });
        // Gives the other thread time to have written if it were not held off.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(otherWrote) << "a writer waits for the open transaction";
    }
    // The transaction has ended here, letting the other write through.
    other.join();
    reread_from_disk();
    HKEY reread = open(kParameters);
    EXPECT_EQ(query(reread, u"v"), (Stored{REG_DWORD, le_bytes(1, 4)})) << "the dropped changes never landed";
    // The waiting write landed after the dropped transaction.
    EXPECT_EQ(query(reread, u"w"), (Stored{REG_DWORD, le_bytes(7, 4)}));
}

// Under a umask that denies the owner write and everyone else everything, both the hive and its
// lock file must end up as 0600.
TEST_F(Registry, StoreFilesAreOwnerOnlyWhateverTheUmask) {
    const mode_t old = ::umask(0277);
    HKEY key = create(kParameters);
    // Two writes: the first creates the files, the second replaces the hive.
    const LONG first = set_dword(key, u"a", 1), second = set_dword(key, u"b", 2);
    ::umask(old);
    ASSERT_EQ(first, ERROR_SUCCESS);
    ASSERT_EQ(second, ERROR_SUCCESS);
    for (const char* file : {"HKLM.reg", "HKLM.lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat((current_root() / "registry" / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

// A hand-written hive must be read: it has CRLF line endings, a comment line, a key section and a
// trailing comment after a value. A garbled one must then make reads and writes fail with
// ERROR_BADDB and be left unchanged.
TEST_F(Registry, ReadsAHandWrittenHiveAndLeavesAGarbledOneAlone) {
    fs::create_directories(hive().parent_path());
    {
        std::ofstream out(hive(), std::ios::binary);
        out << "sanprov registry hive 1\r\n"
               "; written by hand\r\n"
               "[SYSTEM\\CurrentControlSet\\Control\\MPDEV]\r\n"
               "\"MPIOSupportedDeviceList\"=REG_MULTI_SZ:51005400580000000000  ; \"QTX\"\r\n";
    }
    HKEY mpdev = open(u"SYSTEM\\CurrentControlSet\\Control\\MPDEV");
    EXPECT_EQ(query(mpdev, u"MPIOSupportedDeviceList"),
              (Stored{REG_MULTI_SZ, wide_bytes(std::u16string(u"QTX\0\0", 5))}));

    const std::string garbled = "sanprov registry hive 1\n[SYSTEM]\n\"half\"=REG_DWORD:0100";
    {
        std::ofstream out(hive(), std::ios::binary | std::ios::trunc);
        // The DWORD's hex then has five digits, an odd count.
        out << garbled << "0\n";
    }
    DWORD size = 0;
    ::testing::internal::CaptureStderr();
    // The handle opened earlier now fails, since the hive file changed under it.
    EXPECT_EQ(RegQueryValueExW(mpdev, u"MPIOSupportedDeviceList", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
    // Writes are refused too, so the file is not overwritten.
    EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, u"x", 1), ERROR_BADDB);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_text(hive()), garbled + "0\n");
    // Said where an operator sees it, naming the file, once for this state of it.
    const std::string line = "registry hive " + hive().string() + " cannot be read";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // The first and last positions match only if the line appears once.
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
}

// Something put at the hive's name or its lock file's, by hand or by a
// hostile user: no reader or writer follows a link, waits on a FIFO or takes
// in more than a hive may hold. Each call fails at once, the file is named
// once with what it is, and it is left as it is.
TEST_F(Registry, AHiveOrLockFileThatIsNotOneIsNamedOnceAndRefusedAtOnce) {
    const fs::path outside = make_root();
    // Added to the shared cases for the hive file only.
    const not_a_file::Case large{"a file larger than a hive may hold",
                                 [](const fs::path& file, const fs::path&) { not_a_file::make_large(file); },
                                 "it holds more than the 64 MiB a hive may hold"};
    struct Place {
        const char* file;
        bool isLock;
    };
    for (const Place& place : {Place{"HKLM.reg", false}, Place{"HKLM.lock", true}}) {
        std::vector<not_a_file::Case> cases(std::begin(not_a_file::kCases), std::end(not_a_file::kCases));
        if (!place.isLock) cases.push_back(large);  // the lock file's size is never read
        for (const not_a_file::Case& c : cases) {
            SCOPED_TRACE(std::string(place.file) + ": " + c.what);
            ::setenv("SANPROV_ROOT", make_root().c_str(), 1);
            const fs::path file = current_root() / "registry" / place.file;
            fs::create_directories(file.parent_path());
            ASSERT_NO_FATAL_FAILURE(c.make(file, outside));
            // The kind of file is recorded first, to check it is left as it was.
            const std::string before = not_a_file::kind_of(file);
            // Opens a key and sets a value under not_a_file::run_bounded. Its outcome reports
            // whether the calls ended, how long they took, the returned text and what was said.
            const not_a_file::Outcome outcome = not_a_file::run_bounded([] {
                HKEY key = nullptr;
                const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key);
                const LSTATUS set = set_dword(HKEY_LOCAL_MACHINE, u"x", 1);
                return std::to_string(opened) + " " + std::to_string(set);
            });
            EXPECT_TRUE(outcome.ended) << "it ends, within its memory";
            EXPECT_LT(outcome.took, std::chrono::seconds(5));
            EXPECT_EQ(outcome.result, "1012 1012") << "neither read nor written";
            // For the lock file, the reason names that file too, inside the hive's message.
            const std::string why = place.isLock ? "its lock file " + file.string() + ": " + c.named : c.named;
            EXPECT_EQ(not_a_file::count(outcome.said, "registry hive " + hive().string() + " cannot be read (" + why +
                                                          "); nothing is read from it or written to it"),
                      1u)
                << outcome.said;
            // No other message about the hive at all.
            EXPECT_EQ(not_a_file::count(outcome.said, "registry hive "), 1u) << "named once: " << outcome.said;
            EXPECT_EQ(not_a_file::kind_of(file), before) << "left as it is";
        }
    }
}

// A new REG_NONE value with no data must survive a reread from the file.
TEST_F(Registry, ANewEmptyValueOfNoTypeReachesTheFile) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set(key, u"None", REG_NONE, {}), ERROR_SUCCESS);
    reread_from_disk();
    EXPECT_EQ(query(open(kParameters), u"None"), (Stored{REG_NONE, {}}));
}

// Generous: reached only when a reader does wait for the writer.
constexpr auto kWriterHoldsAtMost = std::chrono::seconds(30);

// A one-way signal between threads.
class Gate {
public:
    void open() { m_opened.set_value(); }
    // Waits up to bound; false on timeout.
    bool opened_within(std::chrono::seconds bound) { return m_future.wait_for(bound) == std::future_status::ready; }

private:
    std::promise<void> m_opened;
    // Shared so the future can be waited on more than once.
    std::shared_future<void> m_future = m_opened.get_future().share();
};

// Reached from the captureless commit hook, hence globals.
Gate* g_writerOnDisk = nullptr;
Gate* g_readerDone = nullptr;
// Set by the hook: true when the reader finished within kWriterHoldsAtMost.
std::atomic<bool> g_writerHeldUntilReaderDone{false};

// A writer thread parks in the commit hook, its new hive not yet in place; a read on this thread
// must meanwhile return the old value without waiting for it.
TEST_F(Registry, ReadersDoNotWaitForAWriterOfTheirOwnProcess) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"type", 2), ERROR_SUCCESS);
    Gate writerOnDisk, readerDone;
    g_writerOnDisk = &writerOnDisk;
    g_readerDone = &readerDone;
    // The writer stalls on its way to the disk, its new hive not yet in place,
    // until the reader has its answer.
    platform::set_hive_commit_hook([] {
        g_writerOnDisk->open();
        g_writerHeldUntilReaderDone = g_readerDone->opened_within(kWriterHoldsAtMost);
    });
    // The hook blocks this thread's set until readerDone opens.
    std::thread writer([key] { EXPECT_EQ(set_dword(key, u"type", 3), ERROR_SUCCESS); });
    const bool stalled = writerOnDisk.opened_within(kWriterHoldsAtMost);
    EXPECT_TRUE(stalled);
    // Reads only once the writer is known to be parked, so the read overlaps it.
    if (stalled) {
        EXPECT_EQ(query(key, u"type"), (Stored{REG_DWORD, le_bytes(2, 4)}));
    }
    readerDone.open();
    writer.join();
    // False means the hook gave up after its bound because the reader was stuck behind the writer.
    EXPECT_TRUE(g_writerHeldUntilReaderDone) << "the reader waited for the writer";
    // After the commit, the new value is read.
    EXPECT_EQ(query(key, u"type"), (Stored{REG_DWORD, le_bytes(3, 4)}));
}

// An exclusive flock on the lock file, taken through a separate descriptor, plays a writer in
// another process; a reader with no cached hive must still answer from the file.
TEST_F(Registry, ReadersDoNotWaitForAWriter) {
    HKEY key = create(kParameters);
    ASSERT_EQ(set_dword(key, u"type", 2), ERROR_SUCCESS);
    // Switching to a copy leaves this process nothing cached, so the read must go to the file.
    reread_from_disk();
    // Another process's writer holds the hive's lock until the reader has its answer.
    const int lockFd = ::open((current_root() / "registry" / "HKLM.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    // flock locks belong to the open file description, so this one conflicts with the store's own
    // even within one process.
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    Gate readerDone;
    bool heldUntilReaderDone = false;
    std::thread writer([&] {
        heldUntilReaderDone = readerDone.opened_within(kWriterHoldsAtMost);
        ::close(lockFd);
    });
    HKEY reader = open(kParameters);
    EXPECT_EQ(query(reader, u"type"), (Stored{REG_DWORD, le_bytes(2, 4)}));
    readerDone.open();
    writer.join();
    // False means the reader was blocked until the thread's wait ran out.
    EXPECT_TRUE(heldUntilReaderDone) << "the reader waited for the writer";
}

}  // namespace
