// CryptoAPI stand-in: the key containers are recorded state, the derived RC4
// key is the whole MD5 digest of the data hashed.
#include <platform/errors.h>
#include <platform/wincrypt.h>

#include <gtest/gtest.h>

#include "not_a_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own state root named by process id and test name, cleared before and after,
// so containers written by one test are never seen by another.
class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("wincrypt-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    fs::path m_root;
};

// Lower-case hex, two digits per byte, so buffers compare as one string.
std::string hex(const std::vector<BYTE>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (BYTE b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

// UTF-16 little-endian, low byte first, the layout the hashed and encrypted text takes.
std::vector<BYTE> utf16le(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) bytes.insert(bytes.end(), {BYTE(c & 0xFF), BYTE(c >> 8)});
    return bytes;
}

}  // namespace

TEST_F(Crypt, ContainerMustBeCreatedAndHoldsTheKeyPairsGeneratedInIt) {
    HCRYPTPROV prov = 0;
    // A fresh root has no default container yet, so opening it without CRYPT_NEWKEYSET fails.
    ASSERT_FALSE(CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // A new container holds no pairs until CryptGenKey records one.
    EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    // Another context (as another process would open it) sees the recorded pair.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    EXPECT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    // Provider type 24 is not PROV_RSA_FULL.
    EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, 24, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
    // A handle the table never issued is refused.
    EXPECT_FALSE(CryptReleaseContext(0xdead, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(Crypt, Rc4KeyIsTheWholeMd5DigestAndTheStreamRunsUntilFinal) {
    HCRYPTPROV prov = 0;
    // A verify context suffices for hashing and deriving; no container file is involved.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    const auto keyText = utf16le(u"6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // Hashing in two pieces gives the digest of the whole.
    ASSERT_TRUE(CryptHashData(hash, keyText.data(), 10, 0));
    ASSERT_TRUE(CryptHashData(hash, keyText.data() + 10, DWORD(keyText.size() - 10), 0));
    HCRYPTKEY key = 0;
    // CRYPT_EXPORTABLE leaves the upper 16 bits zero, so the key is the whole 16-byte digest.
    ASSERT_TRUE(CryptDeriveKey(prov, CALG_RC4, hash, CRYPT_EXPORTABLE, &key));

    auto data = utf16le(u"secret");
    data.resize(32, 0);
    DWORD n = 16;
    // 16 bytes without final, then the next 16 with final: the stream runs across both calls, so
    // the result matches one 32-byte pass.
    ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, data.data(), &n, 32));
    n = 16;
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data() + 16, &n, 16));
    EXPECT_EQ(hex(data), "813a01361524bf688d2a930d0fdbd4cb66390de0b60ca3c7eab854dc69f79f54");

    n = 32;  // after the final call the stream starts again
    // One final 32-byte decrypt from the restarted stream restores the text only because the two
    // encrypts continued one stream.
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &n));
    auto expected = utf16le(u"secret");
    expected.resize(32, 0);
    EXPECT_EQ(data, expected);

    EXPECT_FALSE(CryptHashData(hash, keyText.data(), 1, 0)) << "a hash that gave its key is finished";
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Something put at a container's name in place of its file: no call follows
// a link, waits on a FIFO or takes in more than a container may hold, nor
// makes a new container over it. Each call fails at once, and what is there
// is said for the caller to name.
TEST_F(Crypt, AContainerFileThatIsNotOneIsRefusedAtOnceAndLeftAsItIs) {
    // A directory beside the root, outside the state tree, that each case may use in making its
    // file.
    const fs::path outside = m_root.string() + "-outside";
    fs::create_directories(outside);
    std::vector<not_a_file::Case> cases(std::begin(not_a_file::kCases), std::end(not_a_file::kCases));
    cases.push_back({"a file larger than a container may hold",
                     [](const fs::path& file, const fs::path&) { not_a_file::make_large(file); },
                     "it holds more than the 64 KiB a key container may hold"});
    for (const not_a_file::Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = platform::key_container_file(nullptr);
        fs::remove(file);
        HCRYPTPROV held = 0;  // a context taken while the container was whole
        ASSERT_TRUE(CryptAcquireContextW(&held, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
        // The file is replaced while held still names it, so calls through held meet the
        // replacement.
        fs::remove(file);
        ASSERT_NO_FATAL_FAILURE(c.make(file, outside));
        const std::string before = not_a_file::kind_of(file);
        // The calls run inside run_bounded; its ended and took, checked below, show whether they
        // finished and how quickly.
        const not_a_file::Outcome outcome = not_a_file::run_bounded([held] {
            // Records ok or the last error in hex, each followed by a space.
            const auto code = [](BOOL ok) {
                char text[16];
                std::snprintf(text, sizeof text, "%x ", static_cast<unsigned>(GetLastError()));
                return ok ? std::string("ok ") : std::string(text);
            };
            HCRYPTPROV prov = 0;
            HCRYPTKEY key = 0;
            std::string result = code(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
            result += code(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
            result += code(CryptGetUserKey(held, AT_SIGNATURE, &key));
            result += code(CryptGenKey(held, AT_SIGNATURE, 0, &key));
            return result + platform::key_container_problem(nullptr);
        });
        EXPECT_TRUE(outcome.ended) << "it ends, within its memory";
        EXPECT_LT(outcome.took, std::chrono::seconds(5));
        // Both acquires, and GetUserKey and GenKey through the held context, fail with
        // NTE_KEYSET_ENTRY_BAD, followed by the reason each case names.
        EXPECT_EQ(outcome.result, std::string("8009001a 8009001a 8009001a 8009001a ") + c.named);
        // Neither CRYPT_NEWKEYSET nor CryptGenKey wrote over what was at the name.
        EXPECT_EQ(not_a_file::kind_of(file), before) << "left as it is";
        EXPECT_TRUE(CryptReleaseContext(held, 0));
        fs::remove(file);
    }
    fs::remove_all(outside);
}
