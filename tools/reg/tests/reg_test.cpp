// reg against the registry library: what it writes the service reads, and
// what the library holds it prints.
#include <platform/registry.h>
#include <platform/text.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "reg_command.h"

namespace fs = std::filesystem;

namespace {

// The same key twice: as the API's subkey of HKEY_LOCAL_MACHINE, and as the command line's KEY.
// The two must stay in step.
constexpr char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters";
constexpr char kParametersKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters";

class Reg : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so pattern then holds the directory's real path. The
        // tests expect the hive at m_root/registry/HKLM.reg.
        char pattern[] = "/tmp/reg-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::setenv("SANPROV_ROOT", pattern, 1);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    static int reg(std::vector<std::string> args, RegOutput* output = nullptr) {
        RegOutput local;
        // Output goes to a throwaway RegOutput unless the caller asks for it.
        return RunReg(args, output ? *output : local);
    }
    // A value as the service reads it: its type and bytes, or nothing.
    static std::optional<std::pair<DWORD, std::vector<BYTE>>> read(const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        DWORD type = 0, size = 256;
        std::vector<BYTE> data(size);
        const LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        RegCloseKey(key);
        if (s != ERROR_SUCCESS) return std::nullopt;
        data.resize(size);
        return std::make_pair(type, data);
    }
    // No terminator is copied, so cases that expect a stored NUL append u'\0' themselves.
    static std::vector<BYTE> wide(const std::u16string& s) {
        const auto* p = reinterpret_cast<const BYTE*>(s.data());
        return {p, p + s.size() * 2};
    }
    fs::path m_root;
};

TEST_F(Reg, AddedValuesAreWhatTheRegistryLibraryReadsAndQueryPrintsThemBack) {
    struct Case {
        const char* name;
        const char* type;  // nullptr: the default, REG_SZ
        const char* data;
        DWORD stored;
        std::vector<BYTE> bytes;
        const char* printed;
    };
    // "reg_qword" checks that type names match in any case, and 0x100000000 is one past the DWORD
    // range. In source, "a\\0bc" is backslash-zero, stored as u"a\0bc\0\0" (12 bytes). The two
    // UTF-8 bytes C3 A9 become the single unit u00e9.
    const Case cases[] = {
        {"LogFile", nullptr, "/tmp/sanprovd.log", REG_SZ, wide(std::u16string(u"/tmp/sanprovd.log") + u'\0'),
         "    LogFile    REG_SZ    /tmp/sanprovd.log\n"},
        {"LogToDebugger", "REG_DWORD", "1", REG_DWORD, {1, 0, 0, 0}, "    LogToDebugger    REG_DWORD    0x1\n"},
        {"Big", "reg_qword", "0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0},
         "    Big    REG_QWORD    0x100000000\n"},
        {"Raw", "REG_BINARY", "0aff", REG_BINARY, {0x0a, 0xff}, "    Raw    REG_BINARY    0AFF\n"},
        {"List", "REG_MULTI_SZ", "a\\0bc", REG_MULTI_SZ, wide(std::u16string(u"a\0bc\0\0", 6)),
         "    List    REG_MULTI_SZ    a\\0bc\n"},
        {"Unicode", nullptr, "caf\xc3\xa9", REG_SZ, wide(std::u16string(u"caf\u00e9") + u'\0'),
         "    Unicode    REG_SZ    caf\xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        // /f is accepted on add even though nothing here depends on it.
        std::vector<std::string> args = {"add", kParametersKey, "/v", c.name, "/d", c.data, "/f"};
        if (c.type) args.insert(args.end(), {"/t", c.type});
        ASSERT_EQ(reg(args), 0) << c.name;
        const auto value = read(platform::utf8_to_wide_lossy(c.name).c_str());
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(value->first, c.stored) << c.name;
        EXPECT_EQ(value->second, c.bytes) << c.name;
        RegOutput said;
        ASSERT_EQ(reg({"query", kParametersKey, "/v", c.name}, &said), 0) << c.name;
        // The key line comes first, echoed exactly as it was given.
        EXPECT_EQ(said.out, std::string(kParametersKey) + "\n" + c.printed) << c.name;
    }
    // Without /v, every value by name, then the subkeys.
    ASSERT_EQ(reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters\\Sub"}), 0);
    RegOutput all;
    ASSERT_EQ(reg({"query", kParametersKey}, &all), 0);
    std::string expected = std::string(kParametersKey) + "\n";
    std::vector<std::pair<std::string, std::string>> byName;
    for (const Case& c : cases) byName.emplace_back(c.name, c.printed);
    // The expected listing puts values in name order, so the library is expected to enumerate them
    // sorted.
    std::sort(byName.begin(), byName.end());
    for (const auto& [name, printed] : byName) expected += printed;
    expected += std::string(kParametersKey) + "\\Sub\n";
    EXPECT_EQ(all.out, expected);

    // The hive stays a file of the store's own, private.
    EXPECT_EQ(fs::status(m_root / "registry" / "HKLM.reg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Reg, DeleteRemovesAValueOrAKeyAndMissingOnesFailWithTheSystemsText) {
    ASSERT_EQ(reg({"add", kParametersKey, "/v", "LogFile", "/d", "x"}), 0);
    ASSERT_EQ(reg({"add", kParametersKey, "/v", "Keep", "/d", "y"}), 0);
    ASSERT_EQ(reg({"delete", kParametersKey, "/v", "LogFile", "/f"}), 0);
    EXPECT_FALSE(read(u"LogFile"));
    EXPECT_TRUE(read(u"Keep"));
    RegOutput missing;
    EXPECT_EQ(reg({"query", kParametersKey, "/v", "LogFile"}, &missing), 1);
    // 2 is ERROR_FILE_NOT_FOUND: the deleted value is gone, and the system's text follows in
    // parentheses.
    EXPECT_NE(missing.err.find("failed: 2 ("), std::string::npos) << missing.err;
    RegOutput unasked;
    // Exit 2 is parse's refusal, so nothing has been opened or deleted yet.
    EXPECT_EQ(reg({"delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD"}, &unasked), 2);
    EXPECT_NE(unasked.err.find("/f"), std::string::npos) << unasked.err;
    EXPECT_TRUE(read(u"Keep")) << "a whole tree goes only when /f says so";
    ASSERT_EQ(reg({"delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD", "/f"}), 0);
    EXPECT_FALSE(read(u"Keep"));
    // The tree is already gone, so RegDeleteTreeW fails and reg exits 1.
    EXPECT_EQ(reg({"delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SanProvD", "/f"}), 1);
}

// Another process may rewrite a value while reg reads it: a listing either
// shows every value or fails, never ends early with success.
TEST_F(Reg, AQueryListsEveryValueWhileAnotherWriterResizesOne) {
    ASSERT_EQ(reg({"add", kParametersKey, "/v", "A", "/d", "a"}), 0);
    ASSERT_EQ(reg({"add", kParametersKey, "/v", "Z", "/d", "z"}), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_SET_VALUE, &key);
        // 4 bytes against 8002 bytes, so the size value_at learns first is often too small by the
        // time it reads the data.
        const std::u16string sizes[] = {u"a", std::u16string(4000, u'x')};
        for (size_t i = 0; !stop; ++i) {
            const std::u16string& v = sizes[i % 2];
            RegSetValueExW(key, u"A", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2));
        }
        RegCloseKey(key);
    });
    // Counts only listings that succeeded yet lack A or Z. A failed query is allowed, but a short
    // listing that passes for complete is not.
    int silentlyShort = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Bounded by both 2000 runs and 3 seconds, so a slow machine still ends.
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
        RegOutput said;
        const int status = reg({"query", kParametersKey}, &said);
        if (status == 0 && (said.out.find("    A    REG_SZ") == std::string::npos ||
                            said.out.find("    Z    REG_SZ    z") == std::string::npos))
            ++silentlyShort;
    }
    // Set before join; the writer checks stop on each pass and only then leaves its loop.
    stop = true;
    writer.join();
    EXPECT_EQ(silentlyShort, 0);
}

TEST_F(Reg, MalformedCommandsChangeNothing) {
    // Each case is refused for its own reason: a missing key, an unknown verb, an unknown root, an
    // unknown type, 4294967296 (one past the DWORD range), a leading '-', an odd hex length, /d
    // without a value name, /d on query, and a whole-root delete without /f.
    const std::vector<std::vector<std::string>> cases = {
        {"add"},
        {"frob", kParametersKey},
        {"add", "HKXX\\Software"},
        {"add", kParametersKey, "/v", "N", "/t", "REG_WHATEVER", "/d", "1"},
        {"add", kParametersKey, "/v", "N", "/t", "REG_DWORD", "/d", "4294967296"},
        {"add", kParametersKey, "/v", "N", "/t", "REG_DWORD", "/d", "-1"},
        {"add", kParametersKey, "/v", "N", "/t", "REG_BINARY", "/d", "abc"},
        {"add", kParametersKey, "/d", "no name"},
        {"query", kParametersKey, "/d", "x"},
        {"delete", "HKLM"},
    };
    for (const auto& args : cases) {
        RegOutput said;
        EXPECT_NE(reg(args, &said), 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(said.err.empty());
    }
    // Parse refusals come before any registry call, and add encodes its data before creating the
    // key, so no hive file is ever made.
    EXPECT_FALSE(fs::exists(m_root / "registry" / "HKLM.reg")) << "nothing was written";
}

}  // namespace
