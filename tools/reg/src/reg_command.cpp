/*
 * Runs one `reg` command line against the registry API and collects its output in a RegOutput
 * instead of printing it. RunReg has parse turn the arguments into a Command, then hands that
 * Command to query, add or remove. encode turns /d text into the bytes of a value type and decode
 * turns stored bytes back into the same text form, so what add writes, query prints back. A line
 * that does not parse exits 2 with the usage text. Data that does not fit its type, or any failing
 * registry call, exits 1 with a message on err.
 */
#include "reg_command.h"

#include <platform/message.h>
#include <platform/registry.h>
#include <platform/text.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Appended after every parse error's reason, so each refused line also shows the accepted forms.
constexpr char kUsage[] =
    "usage: reg query KEY [/v NAME | /ve]\n"
    "       reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "       reg delete KEY [/v NAME | /ve] [/f]   (a KEY without /v goes whole, with /f only)\n"
    "KEY: HKLM\\..., HKCU\\..., HKCR\\..., HKU\\...; TYPE: REG_SZ (default), REG_EXPAND_SZ,\n"
    "REG_MULTI_SZ (entries split at \\0), REG_DWORD, REG_QWORD, REG_BINARY (hex), REG_NONE\n";

// Maps both spellings of a root to its predefined handle; parse compares either spelling without
// regard to case.
struct Root {
    const char* shortName;
    const char* longName;
    HKEY key;
};
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

struct Type {
    const char* name;
    DWORD type;
};
// Used both ways: type_named looks up /t names here, and type_name looks up stored types for
// printing. Each type appears once, so the two lookups agree.
constexpr Type kTypes[] = {
    {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
    {"REG_NONE", REG_NONE},
};

// Sizes are compared first, so strings of different lengths never match, even when one is a prefix
// of the other.
bool same_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

std::optional<DWORD> type_named(std::string_view name) {
    for (const Type& t : kTypes)
        if (same_nocase(name, t.name)) return t.type;
    return std::nullopt;
}

// A type missing from kTypes is printed as "REG_0x" followed by std::to_string of the number.
std::string type_name(DWORD type) {
    for (const Type& t : kTypes)
        if (t.type == type) return t.name;
    return "REG_0x" + std::to_string(type);
}

// Filled in only by parse. A null root means no root was recognised. An empty path names the root
// itself. An absent value means the command is about the whole key rather than one value.
struct Command {
    std::string verb;
    HKEY root = nullptr;
    std::u16string path;
    std::optional<std::u16string> value;  // /v NAME, or /ve: the default value ("")
    DWORD type = REG_SZ;
    std::optional<std::string> data;
    bool force = false;  // /f: delete without asking
};

// The command line, or the reason it is not one.
std::optional<Command> parse(const std::vector<std::string>& args, std::string& why) {
    Command c;
    if (args.size() < 2) return why = "a verb and a key are needed", std::nullopt;
    c.verb = args[0];
    // Lowercased so that "QUERY" is accepted; RunReg and the checks below compare only against the
    // lowercase verbs.
    std::transform(c.verb.begin(), c.verb.end(), c.verb.begin(), [](char ch) { return std::tolower(ch); });
    if (c.verb != "query" && c.verb != "add" && c.verb != "delete") return why = "unknown verb " + args[0], std::nullopt;
    const std::string& key = args[1];
    const auto slash = key.find('\\');
    // With no backslash, substr(0, npos) takes the whole argument, so "HKLM" alone is a root with
    // an empty path.
    const std::string_view rootName = std::string_view(key).substr(0, slash);
    // There is no break, but no two roots share a spelling, so at most one entry matches.
    for (const Root& r : kRoots)
        if (same_nocase(rootName, r.shortName) || same_nocase(rootName, r.longName)) c.root = r.key;
    if (!c.root) return why = "the key must start with HKLM, HKCU, HKCR or HKU: " + key, std::nullopt;
    // Everything after the first backslash: "HKLM\SYSTEM\X" gives the path u"SYSTEM\X", and
    // "HKLM\" gives an empty path.
    if (slash != std::string::npos) c.path = platform::utf8_to_wide_lossy(key.substr(slash + 1));
    bool typed = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasNext = i + 1 < args.size();
        // Without hasNext, a trailing "/v", "/t" or "/d" is not consumed and falls through to
        // "unexpected argument".
        if (same_nocase(a, "/v") && hasNext) c.value = platform::utf8_to_wide_lossy(args[++i]);
        else if (same_nocase(a, "/ve")) c.value = u"";
        else if (same_nocase(a, "/t") && hasNext) {
            const auto t = type_named(args[++i]);
            // i has already been advanced, so the message names the rejected type, not "/t".
            if (!t) return why = "unknown type " + args[i], std::nullopt;
            c.type = *t;
            // Tracked separately because c.type starts as REG_SZ, which cannot tell an explicit
            // "/t REG_SZ" from no /t at all.
            typed = true;
        } else if (same_nocase(a, "/d") && hasNext) c.data = args[++i];
        else if (same_nocase(a, "/f")) c.force = true;
        else return why = "unexpected argument " + a, std::nullopt;
    }
    if (c.verb != "add" && (typed || c.data)) return why = "/t and /d belong to add", std::nullopt;
    // add without /v only creates the key, so data given without a value name would have nowhere
    // to go.
    if (c.verb == "add" && c.data && !c.value) return why = "/d needs /v NAME or /ve", std::nullopt;
    // It cannot ask, so the whole tree goes only when the line says so.
    if (c.verb == "delete" && !c.value && !c.force)
        return why = "delete without /v removes " + key + " and everything below it; give /f to do so", std::nullopt;
    return c;
}

// The terminating NUL that c_str guarantees is included: u"ab" gives 6 bytes, in the host's
// char16_t byte order.
std::vector<BYTE> wide_bytes(const std::u16string& text) {
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    return {p, p + (text.size() + 1) * sizeof(char16_t)};
}

// The bytes of a value of `type` written as `data`; nullopt when they cannot be.
std::optional<std::vector<BYTE>> encode(DWORD type, const std::string& data) {
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return wide_bytes(platform::utf8_to_wide_lossy(data));
    case REG_MULTI_SZ: {
        std::u16string all;
        // "\0" here is the two characters backslash and zero, typed on the command line. Tracing
        // "a\0bc": the first piece "a" ends at 1, the next search starts at 3, and "bc" runs to
        // the end. That gives u"a\0bc\0", and wide_bytes adds the last NUL. Empty pieces are
        // skipped, so empty data stores a single NUL.
        for (size_t from = 0; from <= data.size();) {
            size_t at = data.find("\\0", from);
            if (at == std::string::npos) at = data.size();
            if (at > from) all += platform::utf8_to_wide_lossy(data.substr(from, at - from)) + u'\0';
            from = at + 2;
        }
        return wide_bytes(all);  // the list ends with an empty entry
    }
    case REG_DWORD:
    case REG_QWORD: {
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, 0x hex and leading-0 octal. Rejected are empty data, trailing
        // characters, ERANGE overflow, a leading '-' (which strtoull would otherwise wrap, turning
        // "-1" into the maximum), and, for a DWORD, anything above 4294967295.
        const unsigned long long v = std::strtoull(data.c_str(), &end, 0);
        if (data.empty() || *end || errno || data[0] == '-' || (type == REG_DWORD && v > UINT32_MAX))
            return std::nullopt;
        std::vector<BYTE> bytes(type == REG_DWORD ? 4 : 8);
        // Little-endian: 0x100000000 as a QWORD gives {0,0,0,0,1,0,0,0}.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(v >> (8 * i));
        return bytes;
    }
    // Two hex digits per byte, in either case: "0aff" gives {0x0a, 0xff}. An odd length such as
    // "abc" is refused, and empty data gives zero bytes.
    default: {  // REG_BINARY, REG_NONE: hex digits
        if (data.size() % 2) return std::nullopt;
        std::vector<BYTE> bytes;
        for (size_t i = 0; i < data.size(); i += 2) {
            const std::string pair = data.substr(i, 2);
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
                return std::nullopt;
            bytes.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
        }
        return bytes;
    }
    }
}

// The caller must ensure that from + units*2 bytes exist. memcpy is used instead of casting the
// byte pointer, so the bytes need no char16_t alignment.
std::string utf16_text(const std::vector<BYTE>& bytes, size_t from, size_t units) {
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), bytes.data() + from, units * sizeof(char16_t));
    return platform::wide_to_utf8_lossy(text);
}

// A value's data as `reg query` prints it.
std::string decode(DWORD type, const std::vector<BYTE>& bytes) {
    // An odd trailing byte is dropped from the text forms. Only the hex default below shows every
    // byte.
    const size_t units = bytes.size() / 2;
    auto number = [&](size_t n) {
        uint64_t v = 0;
        // Reads at most n bytes, little-endian, and fewer if the stored data is shorter: {1,0,0,0}
        // prints "0x1".
        for (size_t i = 0; i < n && i < bytes.size(); ++i) v |= uint64_t(bytes[i]) << (8 * i);
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::string text = utf16_text(bytes, 0, units);
        // Cut at the first NUL, so the stored terminator and anything after it are not printed.
        return text.substr(0, text.find('\0'));
    }
    case REG_MULTI_SZ: {
        std::string all = utf16_text(bytes, 0, units), out;
        // Entries are joined with a literal backslash-zero, the form encode reads, so "a\0bc"
        // round-trips. The empty entry that ends the list stops the loop.
        for (size_t from = 0; from < all.size();) {
            const size_t end = std::min(all.find('\0', from), all.size());
            if (end == from) break;
            out += (out.empty() ? "" : "\\0") + all.substr(from, end - from);
            from = end + 1;
        }
        return out;
    }
    case REG_DWORD: return number(4);
    case REG_QWORD: return number(8);
    default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string hex;
        // Uppercase, two digits per byte: {0x0a, 0xff} prints "0AFF". This also covers REG_NONE
        // and any type not listed above.
        for (BYTE b : bytes) hex += {kHex[b >> 4], kHex[b & 0xF]};
        return hex;
    }
    }
}

std::string error_text(LSTATUS status) {
    WCHAR text[512] = {};
    // n is 0 when the system has no text for the code; the result is then "error N". Trailing line
    // ends from the system text are stripped.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(status), 0, text, 512, nullptr);
    std::string said = platform::wide_to_utf8_lossy(std::u16string(text, n));
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said.empty() ? "error " + std::to_string(status) : said;
}

using Key = platform::RegKeyHolder;

std::string value_line(const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
    // The default value has an empty name, so it is shown as "(Default)".
    const std::string shown = name.empty() ? "(Default)" : platform::wide_to_utf8_lossy(name);
    return "    " + shown + "    " + type_name(type) + "    " + decode(type, data) + "\n";
}

// The value at `index`: its size first, then its data. A value that grew in
// between (another process wrote it) is read again at its new size.
LSTATUS value_at(HKEY key, DWORD index, std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    constexpr DWORD kNameUnits = 16384;  // the longest value name and its NUL
    std::vector<WCHAR> buffer(kNameUnits);
    DWORD length = kNameUnits, size = 0;
    LSTATUS s = RegEnumValueW(key, index, buffer.data(), &length, nullptr, &type, nullptr, &size);
    for (int attempt = 0; s == ERROR_SUCCESS || (s == ERROR_MORE_DATA && attempt < 8); ++attempt) {
        data.assign(size, 0);
        // Reset before every call, because each call overwrites length with the length of the name
        // it returned.
        length = kNameUnits;
        s = RegEnumValueW(key, index, buffer.data(), &length, nullptr, &type, data.data(), &size);
        if (s == ERROR_SUCCESS) {
            data.resize(size);
            name.assign(buffer.data(), length);
            return s;
        }
    }
    return s;
}

LSTATUS query(const Command& c, const std::string& keyName, RegOutput& output) {
    Key key;
    if (const LSTATUS s = RegOpenKeyExW(c.root, c.path.c_str(), 0, KEY_READ, key.out()); s != ERROR_SUCCESS) return s;
    // Printed exactly as typed (args[1]), not in a normalised form, so "hklm\x" is echoed in lower
    // case.
    output.out += keyName + "\n";
    if (c.value) {
        DWORD type = 0, size = 0;
        // Size first, then data. Unlike value_at, this path does not retry: a size change between
        // the two calls comes back as that call's error.
        if (const LSTATUS s = RegQueryValueExW(key.get(), c.value->c_str(), nullptr, &type, nullptr, &size);
            s != ERROR_SUCCESS)
            return s;
        std::vector<BYTE> data(size);
        if (const LSTATUS s = RegQueryValueExW(key.get(), c.value->c_str(), nullptr, &type, data.data(), &size);
            s != ERROR_SUCCESS)
            return s;
        output.out += value_line(*c.value, type, data);
        return ERROR_SUCCESS;
    }
    for (DWORD i = 0;; ++i) {
        std::u16string name;
        DWORD type = 0;
        std::vector<BYTE> data;
        const LSTATUS s = value_at(key.get(), i, name, type, data);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) return s;  // never a listing cut short that passes for whole
        output.out += value_line(name, type, data);
    }
    for (DWORD i = 0;; ++i) {
        // Room for 255 units and a NUL; a longer subkey name makes RegEnumKeyExW fail, and the
        // whole query fails with it.
        WCHAR name[256];
        DWORD length = 256;
        const LSTATUS s = RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) return s;
        output.out += keyName + "\\" + platform::wide_to_utf8_lossy(std::u16string(name, length)) + "\n";
    }
    return ERROR_SUCCESS;
}

LSTATUS add(const Command& c, RegOutput& output) {
    std::vector<BYTE> bytes;
    if (c.value) {
        // Encoded before any key is opened, so data that does not fit its type leaves the store
        // untouched. With no /d, the data is "": a REG_SZ then stores a lone NUL, while a DWORD is
        // refused.
        const auto encoded = encode(c.type, c.data.value_or(""));
        if (!encoded) {
            output.err += "reg: the data is not a " + type_name(c.type) + ": " + c.data.value_or("") + "\n";
            // Paired with the non-empty err, this tells RunReg that the message has already been
            // written.
            return ERROR_INVALID_DATA;
        }
        bytes = *encoded;
    }
    Key key;
    // Opens the key if it exists and otherwise creates it, along with any missing keys on the
    // path.
    if (const LSTATUS s = RegCreateKeyExW(c.root, c.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                          nullptr, key.out(), nullptr);
        s != ERROR_SUCCESS)
        return s;
    if (!c.value) return ERROR_SUCCESS;
    return RegSetValueExW(key.get(), c.value->c_str(), 0, c.type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS remove(const Command& c) {
    // An empty path (a bare root with /f) is refused with ERROR_ACCESS_DENIED, so RegDeleteTreeW
    // is never handed a root.
    if (!c.value) return c.path.empty() ? ERROR_ACCESS_DENIED : RegDeleteTreeW(c.root, c.path.c_str());
    Key key;
    if (const LSTATUS s = RegOpenKeyExW(c.root, c.path.c_str(), 0, KEY_SET_VALUE, key.out()); s != ERROR_SUCCESS) return s;
    return RegDeleteValueW(key.get(), c.value->c_str());
}

}  // namespace

int RunReg(const std::vector<std::string>& args, RegOutput& output) {
    std::string why;
    const auto command = parse(args, why);
    if (!command) {
        output.err += "reg: " + why + "\n" + kUsage;
        return 2;
    }
    LSTATUS status = ERROR_SUCCESS;
    // args[1] exists because parse refuses fewer than two arguments.
    if (command->verb == "query") status = query(*command, args[1], output);
    else if (command->verb == "add") status = add(*command, output);
    else status = remove(*command);
    // Avoids a second, generic failure line after add has already explained the bad data.
    if (status == ERROR_INVALID_DATA && !output.err.empty()) return 1;
    if (status != ERROR_SUCCESS) {
        output.err += "reg: " + command->verb + " " + args[1] + " failed: " + std::to_string(status) + " (" +
                      error_text(status) + ")\n";
        return 1;
    }
    // Only add and delete report success, so query output holds nothing but the listing.
    if (command->verb != "query") output.out += "The operation completed successfully.\n";
    return 0;
}
