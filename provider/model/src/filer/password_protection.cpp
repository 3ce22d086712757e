/*
 * Protects stored passwords through CryptoAPI, using an RC4 key derived from an MD5 hash of the
 * record key's UTF-16 bytes. EncryptString pads the plaintext to at least 32 bytes and returns the
 * ciphertext as 16-bit units. DecryptString reverses this and stops at the first zero unit, which
 * drops the padding. ensure_crypto_keys creates the default provider's key container and both key
 * pairs when they are missing. key_store_problem explains why the container's file cannot be used,
 * and crypto_failure turns the thread's last error into an HRESULT.
 */
#include <model/password_protection.h>

#include <platform/errors.h>
#include <platform/text.h>
#include <platform/wincrypt.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstring>

namespace {

// A 5-unit password (10 bytes) is zero-padded to 32 bytes, so it yields 16 cipher units.
constexpr size_t kMinPlainBytes = 32;
// Cap on units decrypted; a longer stored value is cut to this many units before decryption.
constexpr size_t kMaxStoredUnits = 16384;

// Context, hash and key of one operation; each released on every path.
class PasswordKey {
public:
    explicit PasswordKey(const std::u16string& keyText) {
        if (!CryptAcquireContextW(&m_prov, nullptr, nullptr, PROV_RSA_FULL, 0)) return;
        if (!CryptCreateHash(m_prov, CALG_MD5, 0, 0, &m_hash)) return;
        std::vector<BYTE> bytes;
        bytes.reserve(keyText.size() * 2);
        // Each unit goes in low byte first, e.g. u'A' becomes 0x41, 0x00, the same order to_bytes
        // uses.
        for (char16_t c : keyText) bytes.insert(bytes.end(), {BYTE(c & 0xFF), BYTE(c >> 8)});
        if (!CryptHashData(m_hash, bytes.data(), static_cast<DWORD>(bytes.size()), 0)) return;
        // m_ok is true only when every step succeeded; handles made before a failure are still
        // released by the destructor.
        m_ok = CryptDeriveKey(m_prov, CALG_RC4, m_hash, CRYPT_EXPORTABLE, &m_key);
    }
    ~PasswordKey() {
        const DWORD error = GetLastError();  // the failure that matters is the one before the clean-up
        if (m_key) CryptDestroyKey(m_key);
        if (m_hash) CryptDestroyHash(m_hash);
        if (m_prov) CryptReleaseContext(m_prov, 0);
        SetLastError(error);
    }
    PasswordKey(const PasswordKey&) = delete;
    PasswordKey& operator=(const PasswordKey&) = delete;

    bool ok() const { return m_ok; }
    HCRYPTKEY key() const { return m_key; }

private:
    HCRYPTPROV m_prov = 0;
    HCRYPTHASH m_hash = 0;
    HCRYPTKEY m_key = 0;
    bool m_ok = false;
};

void to_bytes(const WCHAR* units, size_t count, std::vector<BYTE>& bytes) {
    bytes.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<BYTE>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(units[i] >> 8);
    }
}

}  // namespace

BOOL EncryptString(const std::u16string& key, const std::u16string& password, std::vector<WCHAR>& cipher) {
    cipher.clear();
    std::vector<BYTE> bytes;
    to_bytes(password.data(), password.size(), bytes);
    bytes.resize(std::max(bytes.size(), kMinPlainBytes), 0);
    PasswordKey k(key);
    if (!k.ok()) return FALSE;
    DWORD length = static_cast<DWORD>(bytes.size());
    // RC4 keeps the length, so the buffer's own size is enough for the output.
    if (!CryptEncrypt(k.key(), 0, TRUE, 0, bytes.data(), &length, length)) return FALSE;
    cipher.resize(length / 2);
    for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<WCHAR>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return TRUE;
}

BOOL DecryptString(const std::u16string& key, const std::vector<WCHAR>& stored, std::u16string& password) {
    password.clear();
    std::vector<BYTE> bytes;
    // The stored value is passed in as-is, so a cut-short string form decrypts only as far as it
    // goes.
    to_bytes(stored.data(), std::min(stored.size(), kMaxStoredUnits), bytes);
    PasswordKey k(key);
    if (!k.ok()) return FALSE;
    DWORD length = static_cast<DWORD>(bytes.size());
    if (!CryptDecrypt(k.key(), 0, TRUE, 0, bytes.data(), &length)) return FALSE;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<WCHAR>(bytes[i] | bytes[i + 1] << 8);
        // Decoding stops at the first zero unit, which drops the padding zeros.
        if (unit == 0) break;
        password += unit;
    }
    return TRUE;
}

BOOL ensure_crypto_keys() {
    HCRYPTPROV prov = 0;
    // The container is opened, or created when opening fails.
    if (!CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return FALSE;
    BOOL ok = TRUE;
    for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        HCRYPTKEY key = 0;
        if (CryptGetUserKey(prov, spec, &key)) {
            CryptDestroyKey(key);
            continue;
        }
        // Only a missing key (NTE_NO_KEY) is generated; any other failure ends the loop with
        // FALSE.
        if (GetLastError() != NTE_NO_KEY || !CryptGenKey(prov, spec, 0, &key)) {
            ok = FALSE;
            break;
        }
        CryptDestroyKey(key);
    }
    // The last error is saved around the release, so crypto_failure sees the error that caused a
    // failure.
    const DWORD error = GetLastError();
    CryptReleaseContext(prov, 0);
    SetLastError(error);
    return ok;
}

std::u16string key_store_file() { return platform::utf8_to_wide_lossy(platform::key_container_file(nullptr).string()); }

std::u16string key_store_problem() {
    const auto file = platform::key_container_file(nullptr);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    // symlink_status does not follow a link, so the path itself is tested.
    if (std::filesystem::is_directory(status)) return u"it is a directory, not a file";
    if (const std::string refused = platform::key_container_problem(nullptr); !refused.empty())
        return platform::utf8_to_wide_lossy(refused);
    const std::filesystem::path folder = file.parent_path();
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec))
        return platform::utf8_to_wide_lossy(folder.string() + " is not a directory");
    // Access is tested only for a file that exists; errno from access gives the reason.
    if (std::filesystem::exists(status) && ::access(file.c_str(), R_OK | W_OK) != 0)
        return platform::utf8_to_wide_lossy(std::strerror(errno));
    return {};
}

HRESULT crypto_failure() {
    const DWORD error = GetLastError();
    // A zero last error gives E_FAIL, so a failure never maps to success.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
