// CryptoAPI stand-in: recorded key containers, MD5 through OpenSSL, RC4 in tree.
#include <platform/errors.h>
#include <platform/state_file.h>
#include <platform/state_root.h>
#include <platform/text.h>
#include <platform/unique_fd.h>
#include <platform/wincrypt.h>

#include <openssl/evp.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "rc4.h"

namespace {

// Holds the record file's path, never its contents, so each call needing the pairs reads the file
// again and sees pairs written through any other context.
struct Context {
    std::optional<std::filesystem::path> container;  // none for a verify context
};

// Bytes collect in data until finish computes the MD5 digest once; finished then stays true, data
// is emptied and further hashing is refused.
struct Hash {
    std::vector<uint8_t> data;  // hashed at the first read, so HashData may be called often
    bool finished = false;
    std::array<uint8_t, 16> digest{};
};

// An RC4 key from a hash digest; stream is built from key at the first encrypt or decrypt and
// dropped by a final call, so the next call starts the keystream over.
struct Rc4Key {
    std::vector<uint8_t> key;
    std::optional<platform::Rc4> stream;  // the running stream between non-final calls
};

// A handle for a pair recorded in a container; it holds only which pair, no key material.
struct KeyPair {
    DWORD spec;
};

using Object = std::variant<Context, Hash, Rc4Key, KeyPair>;

// Handles are numbers into one table, so a stale or foreign handle is refused
// rather than followed.
class HandleTable {
public:
    ULONG_PTR add(Object o) {
        std::lock_guard lock(m_mutex);
        // Handles count up from 0x1000 and are never reused, so a destroyed handle stays invalid.
        const ULONG_PTR h = m_next++;
        m_objects.emplace(h, std::move(o));
        return h;
    }
    // Runs f on the object while the mutex is held, so f must not call back into the table;
    // callers copy out what they need and do file work or add handles after with returns. A
    // missing handle or one of another kind fails with badHandleError; otherwise f's result is
    // returned, and f may set its own error through fail.
    template <typename T, typename F>
    BOOL with(ULONG_PTR h, DWORD badHandleError, F&& f) {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(h);
        if (it == m_objects.end() || !std::holds_alternative<T>(it->second)) return fail(badHandleError);
        return f(std::get<T>(it->second));
    }
    template <typename T>
    BOOL remove(ULONG_PTR h, DWORD badHandleError) {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(h);
        if (it == m_objects.end() || !std::holds_alternative<T>(it->second)) return fail(badHandleError);
        m_objects.erase(it);
        return TRUE;
    }
    // Sets the thread's last error and returns FALSE, so callers can write return fail(code).
    static BOOL fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

private:
    std::mutex m_mutex;
    std::map<ULONG_PTR, Object> m_objects;
    ULONG_PTR m_next = 0x1000;
};

HandleTable& handles() {
    // One table for the whole process, built on first use.
    static HandleTable table;
    return table;
}

BOOL fail(DWORD error) { return HandleTable::fail(error); }

// Any spec other than AT_SIGNATURE maps to keyexchange, so callers check the spec first.
const char* spec_name(DWORD spec) { return spec == AT_SIGNATURE ? "signature" : "keyexchange"; }

// A container names its key pairs, a word a line: a few dozen bytes. 64 KiB
// is far beyond any real one and small enough to read at every call.
constexpr size_t kContainerBound = size_t{64} << 10;

// A container's record as read: none, its pairs, or refused (what is at its
// name is not a container's file: a link, a FIFO, a device, a large file).
struct Container {
    // Missing means no file at the name, which alone is not an error; Refused carries its reason
    // for key_container_problem.
    enum class State { Missing, Read, Refused } state = State::Missing;
    std::set<std::string> pairs;
    std::string refusal;  // what is wrong with the file
};

// Read as untrusted input: never through a link, only a regular file, never
// waiting on a FIFO, never more than kContainerBound.
Container read_container(const std::filesystem::path& file) {
    Container container;
    platform::Refusal refusal;
    const platform::UniqueFd fd(platform::open_state_file_to_read(file, O_RDONLY, refusal));
    // An open that fails for lack of the file leaves the state Missing; any other failure, such as
    // a refused link or non-regular file, marks it Refused with a reason naming the file.
    if (fd.get() < 0) {
        if (errno == ENOENT) return container;
        container.state = Container::State::Refused;
        container.refusal = refusal.reason(file);
        return container;
    }
    const std::optional<std::string> text = platform::read_bounded(fd.get(), kContainerBound);
    // A read over the bound or any read error refuses the container; 65536 >> 10 gives the 64 in
    // the message.
    if (!text) {
        container.state = Container::State::Refused;
        container.refusal = errno == EFBIG ? "it holds more than the " + std::to_string(kContainerBound >> 10) +
                                                 " KiB a key container may hold"
                                           : std::generic_category().message(errno);
        return container;
    }
    container.state = Container::State::Read;
    // Splits on newlines, skipping empty lines and keeping a last line without a newline:
    // signature, two newlines, keyexchange gives {keyexchange, signature}. On the last line find
    // returns npos, min turns it into the size, and at = size + 1 ends the loop.
    for (size_t at = 0; at < text->size();) {
        const size_t end = std::min(text->find('\n', at), text->size());
        if (end > at) container.pairs.emplace(*text, at, end - at);
        at = end + 1;
    }
    return container;
}

// Writes the pairs one per line in set order; an empty set writes an empty file, which
// read_container reads as an existing container with no pairs.
bool write_pairs(const std::filesystem::path& file, const std::set<std::string>& pairs) {
    std::string text;
    for (const auto& p : pairs) text += p + '\n';
    return platform::write_private_file(file, text);
}

// The container's record file, or nothing for a name that cannot be a file name.
std::optional<std::filesystem::path> container_file(LPCWSTR container) {
    // A null or empty name is the default container. Names that fail UTF-8 conversion, contain a
    // slash or start with a dot get no file, so no name reaches outside the crypto directory; abc
    // maps to crypto/abc.keys.
    std::string name = "default";
    if (container && *container) {
        auto utf8 = platform::wide_to_utf8(container);
        if (!utf8 || utf8->find('/') != std::string::npos || (*utf8)[0] == '.') return std::nullopt;
        name = *utf8;
    }
    return platform::state_dir("crypto") / (name + ".keys");
}

// A null provider names the base provider; any other name must match it exactly.
bool is_base_provider(LPCWSTR provider) {
    return !provider || std::u16string_view(provider) == MS_DEF_PROV_W;
}

}  // namespace

std::filesystem::path platform::key_container_file(LPCWSTR container) {
    // A name container_file rejects gives an empty path.
    return container_file(container).value_or(std::filesystem::path());
}

std::string platform::key_container_problem(LPCWSTR container) {
    // Empty for a rejected name, a missing file or a readable one; only a refused file yields
    // text.
    const auto file = container_file(container);
    return file ? read_container(*file).refusal : std::string();
}

// Checks in order the output pointer, provider type, provider name and flags. A verify context
// touches no file; otherwise the container must be absent with CRYPT_NEWKEYSET and present without
// it.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags) {
    if (!phProv) return fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    if (provType != PROV_RSA_FULL) return fail(NTE_PROV_TYPE_NOT_DEF);
    if (!is_base_provider(provider)) return fail(NTE_KEYSET_NOT_DEF);
    // Only CRYPT_VERIFYCONTEXT and CRYPT_NEWKEYSET are accepted; CRYPT_DELETEKEYSET fails here
    // with NTE_BAD_FLAGS.
    if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) return fail(NTE_BAD_FLAGS);
    // A verify context has no container, so it is granted even when the default container's file
    // is refused.
    if (flags & CRYPT_VERIFYCONTEXT) {
        *phProv = handles().add(Context{});
        return TRUE;
    }
    const auto file = container_file(container);
    if (!file) return fail(NTE_BAD_KEYSET);
    // A file refused is left as it is: a new container does not replace it.
    const Container found = read_container(*file);
    if (found.state == Container::State::Refused) return fail(NTE_KEYSET_ENTRY_BAD);
    const bool exists = found.state == Container::State::Read;
    // Creating writes an empty pair set, which later reads as an existing container.
    if (flags & CRYPT_NEWKEYSET) {
        if (exists) return fail(NTE_EXISTS);
        if (!write_pairs(*file, {})) return fail(NTE_FAIL);
    } else if (!exists) {
        return fail(NTE_BAD_KEYSET);
    }
    *phProv = handles().add(Context{*file});
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags) {
    // Hashes and keys made through this context hold no reference to it and stay usable after
    // release.
    if (flags) return fail(NTE_BAD_FLAGS);
    return handles().remove<Context>(hProv, NTE_BAD_UID);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD keySpec, HCRYPTKEY* phUserKey) {
    if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
    std::optional<std::filesystem::path> file;
    // The path is copied out so the file is read after the table's lock is released.
    if (!handles().with<Context>(hProv, NTE_BAD_UID, [&](Context& c) {
            file = c.container;
            return TRUE;
        }))
        return FALSE;
    // A verify context has no pairs and an unknown spec names none: both give NTE_NO_KEY.
    if (!file || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE)) return fail(NTE_NO_KEY);
    const Container found = read_container(*file);
    if (found.state == Container::State::Refused) return fail(NTE_KEYSET_ENTRY_BAD);
    // A file removed since the context was acquired reads as Missing with no pairs, so it also
    // gives NTE_NO_KEY.
    if (!found.pairs.count(spec_name(keySpec))) return fail(NTE_NO_KEY);
    *phUserKey = handles().add(KeyPair{keySpec});
    return TRUE;
}

// Flags are ignored. The pair's name is added to whatever the file holds, so generating an
// existing pair rewrites the same set and a removed file is written anew.
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID algid, DWORD, HCRYPTKEY* phKey) {
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    if (algid != AT_SIGNATURE && algid != AT_KEYEXCHANGE) return fail(NTE_BAD_ALGID);
    std::optional<std::filesystem::path> file;
    if (!handles().with<Context>(hProv, NTE_BAD_UID, [&](Context& c) {
            file = c.container;
            return TRUE;
        }))
        return FALSE;
    if (!file) return fail(NTE_BAD_KEYSET);
    Container found = read_container(*file);
    if (found.state == Container::State::Refused) return fail(NTE_KEYSET_ENTRY_BAD);
    auto pairs = std::move(found.pairs);
    pairs.insert(spec_name(algid));
    if (!write_pairs(*file, pairs)) return fail(NTE_FAIL);
    *phKey = handles().add(KeyPair{algid});
    return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID algid, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) {
    if (!phHash) return fail(ERROR_INVALID_PARAMETER);
    // Keyed hashes and flags are refused; the context is only checked to be live, and the hash
    // keeps no link to it.
    if (hKey || flags) return fail(NTE_BAD_FLAGS);
    if (algid != CALG_MD5) return fail(NTE_BAD_ALGID);
    if (!handles().with<Context>(hProv, NTE_BAD_UID, [](Context&) { return TRUE; })) return FALSE;
    *phHash = handles().add(Hash{});
    return TRUE;
}

namespace {
bool finish(Hash& h) {
    if (h.finished) return true;
    unsigned int n = 0;
    // The digest must fill all 16 bytes; the hashed data is then cleared, as a finished hash takes
    // no more.
    if (!EVP_Digest(h.data.data(), h.data.size(), h.digest.data(), &n, EVP_md5(), nullptr) || n != h.digest.size())
        return false;
    h.finished = true;
    h.data.clear();
    return true;
}
}  // namespace

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD length, DWORD flags) {
    if (flags) return fail(NTE_BAD_FLAGS);
    // A null buffer with length 0 is accepted and appends nothing.
    if (!data && length) return fail(ERROR_INVALID_PARAMETER);
    return handles().with<Hash>(hHash, NTE_BAD_HASH, [&](Hash& h) {
        if (h.finished) return fail(NTE_BAD_HASH_STATE);
        h.data.insert(h.data.end(), data, data + length);
        return TRUE;
    });
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (flags || !length) return fail(NTE_BAD_FLAGS);
    return handles().with<Hash>(hHash, NTE_BAD_HASH, [&](Hash& h) {
        // The size query writes 16 as a 4-byte DWORD when the buffer has room, always reports 4,
        // and leaves the hash open for more data.
        if (param == HP_HASHSIZE) {
            if (data && *length >= 4) {
                const DWORD size = 16;
                std::memcpy(data, &size, 4);
            }
            *length = 4;
            return TRUE;
        }
        if (param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
        // Asking for the value finishes the hash, even when data is null and only the length is
        // wanted.
        if (!finish(h)) return fail(NTE_FAIL);
        if (!data) {
            *length = 16;
            return TRUE;
        }
        // A short buffer gets the needed 16 in length and ERROR_MORE_DATA, with nothing copied.
        if (*length < 16) {
            *length = 16;
            return fail(ERROR_MORE_DATA);
        }
        std::memcpy(data, h.digest.data(), 16);
        *length = 16;
        return TRUE;
    });
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) { return handles().remove<Hash>(hHash, NTE_BAD_HASH); }

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID algid, HCRYPTHASH hBaseData, DWORD flags, HCRYPTKEY* phKey) {
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    if (algid != CALG_RC4) return fail(NTE_BAD_ALGID);
    if (!handles().with<Context>(hProv, NTE_BAD_UID, [](Context&) { return TRUE; })) return FALSE;
    // The key length in bits sits in the upper 16 bits of flags; lower bits such as
    // CRYPT_EXPORTABLE are not examined. Zero asks for the whole digest; otherwise a multiple of 8
    // from 40 to 128 is needed: 0x00280000 gives 40 bits, a 5-byte key.
    const DWORD bits = flags >> 16;
    if (bits % 8 || bits > 128 || (bits && bits < 40)) return fail(NTE_BAD_FLAGS);
    Rc4Key key;
    if (!handles().with<Hash>(hBaseData, NTE_BAD_HASH, [&](Hash& h) {
            // Deriving finishes the hash, so later CryptHashData calls on it fail.
            if (!finish(h)) return fail(NTE_FAIL);
            key.key.assign(h.digest.begin(), h.digest.begin() + (bits ? bits / 8 : 16));
            return TRUE;
        }))
        return FALSE;
    *phKey = handles().add(std::move(key));
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    // Either kind of key handle is destroyed; a handle of neither kind fails with NTE_BAD_KEY.
    if (handles().remove<Rc4Key>(hKey, NTE_BAD_KEY)) return TRUE;
    return handles().remove<KeyPair>(hKey, NTE_BAD_KEY);
}

namespace {
// Encryption and decryption share the key's one stream, since RC4 applies the same keystream both
// ways; a non-final encrypt followed by a decrypt continues that stream rather than starting over.
BOOL rc4_in_place(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen) {
    if (hHash || flags) return fail(NTE_BAD_FLAGS);
    if (!dataLen || (!data && *dataLen)) return fail(ERROR_INVALID_PARAMETER);
    return handles().with<Rc4Key>(hKey, NTE_BAD_KEY, [&](Rc4Key& k) {
        if (!k.stream) k.stream.emplace(k.key);
        k.stream->apply({data, *dataLen});
        if (final) k.stream.reset();
        return TRUE;
    });
}
}  // namespace

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen,
                  DWORD bufLen) {
    // The buffer check runs only when both pointers are given; rc4_in_place rejects the null
    // cases.
    if (data && dataLen && bufLen < *dataLen) return fail(ERROR_MORE_DATA);
    return rc4_in_place(hKey, hHash, final, flags, data, dataLen);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLen) {
    return rc4_in_place(hKey, hHash, final, flags, data, dataLen);
}
