#include "state_record.h"

#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/state_root.h>
#include <platform/text.h>
#include <res/message_ids.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace state_record {

namespace {

constexpr std::string_view kSeparators = "%\t\n\r;,";

std::optional<char> HexPair(std::string_view two) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
    if (error != std::errc{} || end != two.data() + two.size() || two.size() != 2) return std::nullopt;
    return static_cast<char>(value);
}

// Once for each file and line text (or cause, which holds a line feed no line
// can) in this process: the records are read at every reading of every appliance.
bool FirstReport(const std::filesystem::path& file, const std::string& what) {
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> reported;
    std::lock_guard guard(lock);
    return reported.emplace(file.string(), what).second;
}

void ReportUnreadableFile(const std::filesystem::path& file, int error) {
    const std::string cause = std::generic_category().message(error);
    trace_printf("state_record::ReadLines(): %s could not be read (%s)", file.c_str(), cause.c_str());
    if (!FirstReport(file, '\n' + cause)) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         why = platform::utf8_to_wide_lossy(cause);
    const WCHAR* inserts[] = {name.c_str(), why.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_UNREADABLE, WORD{2}, inserts);
}

void ReportUnreadable(const std::filesystem::path& file, size_t number, const std::string& line) {
    if (!FirstReport(file, line)) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         at = platform::utf8_to_wide_lossy(std::to_string(number)),
                         text = platform::utf8_to_wide_lossy(line);
    const WCHAR* inserts[] = {name.c_str(), at.c_str(), text.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_LINE_UNREADABLE, WORD{3}, inserts);
}

// The whole text; nothing, and the cause in `error`, when the file exists and
// could not be read. A file not made yet holds no entry.
std::optional<std::string> ReadText(const std::filesystem::path& file, int& error) {
    const std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
    if (!in) {
        error = errno;
        return error == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) text.append(buffer, n);
    if (!std::ferror(in.get())) return text;
    error = errno;
    return std::nullopt;
}

}  // namespace

std::string Escape(const std::u16string& text) {
    std::string out;
    for (const char c : platform::wide_to_utf8_lossy(text)) {
        if (kSeparators.find(c) == std::string_view::npos) {
            out += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::optional<std::u16string> Unescape(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        const std::optional<char> c = HexPair(text.substr(at + 1, 2));
        if (!c) return std::nullopt;
        out += *c;
        at += 2;
    }
    return platform::utf8_to_wide_lossy(out);
}

template <typename T>
std::optional<T> Number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}
template std::optional<int32_t> Number(std::string_view);
template std::optional<uint64_t> Number(std::string_view);

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::filesystem::path File(const char* name) { return platform::state_dir("model") / name; }

std::optional<std::vector<std::string>> ReadLines(const std::filesystem::path& file,
                                                  const std::function<bool(const std::string&)>& take) {
    int error = 0;
    const std::optional<std::string> text = ReadText(file, error);
    if (!text) {
        ReportUnreadableFile(file, error);
        return std::nullopt;
    }
    std::vector<std::string> unreadable;
    size_t number = 0;
    for (std::string& line : Split(*text, '\n')) {
        ++number;
        if (line.empty() || take(line)) continue;
        ReportUnreadable(file, number, line);
        unreadable.push_back(std::move(line));
    }
    return unreadable;
}

bool WriteLines(const std::filesystem::path& file, const std::vector<std::string>& unreadable,
                const std::vector<std::string>& lines) {
    std::string text;
    for (const auto* part : {&unreadable, &lines})
        for (const std::string& line : *part) text += line + '\n';
    return platform::write_private_file(file, text);
}

}  // namespace state_record
