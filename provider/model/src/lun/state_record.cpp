#include "state_record.h"

#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/state_root.h>
#include <platform/text.h>
#include <res/message_ids.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <system_error>

namespace state_record {

namespace {

constexpr std::string_view kSeparators = "%\t\n\r;,";
// The damaged lines an event names by number and text; the rest it counts.
constexpr size_t kDamagedShown = 3;
// A damaged line may be of any length: the event shows its start.
constexpr size_t kShownLength = 200;

std::optional<char> HexPair(std::string_view two) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
    if (error != std::errc{} || end != two.data() + two.size() || two.size() != 2) return std::nullopt;
    return static_cast<char>(value);
}

// Once for each file and what is wrong with it in this process: the records
// are read at every reading of every appliance. Keys are file names and
// causes, never line texts.
bool FirstReport(const std::filesystem::path& file, const std::string& what) {
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> reported;
    std::lock_guard guard(lock);
    return reported.emplace(file.string(), what).second;
}

void ReportUnreadableFile(const std::filesystem::path& file, int error) {
    const std::string cause = std::generic_category().message(error);
    trace_printf("state_record::Store::Load(): %s could not be read (%s)", file.c_str(), cause.c_str());
    if (!FirstReport(file, "unreadable: " + cause)) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         why = platform::utf8_to_wide_lossy(cause);
    const WCHAR* inserts[] = {name.c_str(), why.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_UNREADABLE, WORD{2}, inserts);
}

// "7", "7, 9 and 12", "7, 9, 12 and 9997 more (10000 damaged lines)".
std::string DamagedNumbers(const Snapshot& snapshot) {
    const auto& shown = snapshot.FirstDamaged();
    std::string numbers;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) numbers += i + 1 == shown.size() && shown.size() == snapshot.DamagedCount() ? " and " : ", ";
        numbers += std::to_string(shown[i].first);
    }
    const size_t more = snapshot.DamagedCount() - shown.size();
    if (more > 0)
        numbers += " and " + std::to_string(more) + " more (" + std::to_string(snapshot.DamagedCount()) +
                   " damaged lines)";
    return numbers;
}

// The texts the message quotes: the first line's, then `", "` before each next one.
std::string DamagedTexts(const Snapshot& snapshot) {
    std::string texts;
    for (const auto& [number, line] : snapshot.FirstDamaged()) {
        if (!texts.empty()) texts += "\", \"";
        texts += line.substr(0, kShownLength);
        if (line.size() > kShownLength) texts += "...";
    }
    return texts;
}

// One event for a file's damaged lines in this process, however many there
// are and however often the file is read.
void ReportDamaged(const std::filesystem::path& file, const Snapshot& snapshot) {
    if (snapshot.DamagedCount() == 0) return;
    trace_printf("state_record::Store: %zu damaged lines in %s", snapshot.DamagedCount(), file.c_str());
    if (!FirstReport(file, "damaged")) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         at = platform::utf8_to_wide_lossy(DamagedNumbers(snapshot)),
                         text = platform::utf8_to_wide_lossy(DamagedTexts(snapshot));
    const WCHAR* inserts[] = {name.c_str(), at.c_str(), text.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_LINE_UNREADABLE, WORD{3}, inserts);
}

Identity IdentityOf(const struct stat& status) {
    return {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// False when the file's state could not be read (the reading names why).
bool Stat(const std::filesystem::path& file, Identity& identity) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        identity = IdentityOf(status);
        return true;
    }
    identity = {};
    return errno == ENOENT;
}

// The whole text and what the file was when read; nothing, and the cause in
// `error`, when the file exists and could not be read. A file not made yet
// holds no entry.
std::optional<std::string> ReadText(const std::filesystem::path& file, Identity& identity, int& error) {
    const std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
    identity = {};
    if (!in) {
        error = errno;
        return error == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::string text;
    struct stat status {};
    if (::fstat(::fileno(in.get()), &status) == 0) {
        identity = IdentityOf(status);
        if (S_ISREG(status.st_mode)) text.reserve(static_cast<size_t>(status.st_size));
    }
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) text.append(buffer, n);
    if (!std::ferror(in.get())) return text;
    error = errno;
    return std::nullopt;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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

Snapshot::Snapshot(std::string text, Classify classify) : m_text(std::move(text)) {
    const std::string_view all = m_text;
    m_lines.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
    size_t number = 0;
    for (size_t start = 0; start < all.size();) {
        const size_t end = std::min(all.find('\n', start), all.size());
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.empty()) continue;
        // More lines than an index holds: the rest stays in the file unread.
        if (m_lines.size() == std::numeric_limits<uint32_t>::max()) break;
        const auto index = static_cast<uint32_t>(m_lines.size());
        m_lines.push_back(line);
        if (std::optional<std::u16string> appliance = classify(line)) {
            m_byAppliance[std::move(*appliance)].push_back(index);
        } else if (++m_damagedCount <= kDamagedShown) {
            m_firstDamaged.emplace_back(number, line);
        }
    }
}

const std::vector<uint32_t>& Snapshot::Of(const std::u16string& appliance) const {
    static const std::vector<uint32_t> kNone;
    const auto found = m_byAppliance.find(appliance);
    return found == m_byAppliance.end() ? kNone : found->second;
}

bool Identity::operator==(const Identity& other) const {
    if (exists != other.exists) return false;
    return !exists || (device == other.device && inode == other.inode && size == other.size &&
                       SameTime(modified, other.modified) && SameTime(changed, other.changed));
}

Store::Store(std::filesystem::path file, Classify classify) : m_file(std::move(file)), m_classify(classify) {}

std::shared_ptr<const Snapshot> Store::Cached(const Identity& identity) {
    std::lock_guard guard(m_cacheLock);
    return m_snapshot && m_identity == identity ? m_snapshot : nullptr;
}

void Store::Install(std::shared_ptr<const Snapshot> snapshot, const Identity& identity) {
    std::lock_guard guard(m_cacheLock);
    m_snapshot = std::move(snapshot);
    m_identity = identity;
}

std::shared_ptr<const Snapshot> Store::Current() {
    Identity now;
    if (Stat(m_file, now))
        if (std::shared_ptr<const Snapshot> cached = Cached(now)) return cached;
    std::lock_guard load(m_load);
    // Read meanwhile by the reader this one waited for.
    if (Stat(m_file, now))
        if (std::shared_ptr<const Snapshot> cached = Cached(now)) return cached;
    return Load();
}

std::shared_ptr<const Snapshot> Store::Load() {
    int error = 0;
    Identity identity;
    std::optional<std::string> text = ReadText(m_file, identity, error);
    if (!text) {
        ReportUnreadableFile(m_file, error);
        return nullptr;
    }
    auto snapshot = std::make_shared<const Snapshot>(std::move(*text), m_classify);
    ReportDamaged(m_file, *snapshot);
    Install(snapshot, identity);
    return snapshot;
}

std::string Store::Compose(const Snapshot& snapshot, const Change& change) const {
    enum : uint8_t { kKeep, kDrop, kReplace };
    const std::vector<std::string_view>& lines = snapshot.Lines();
    std::vector<uint8_t> action(lines.size(), kKeep);
    std::unordered_map<uint32_t, const std::string*> replaced;
    for (const uint32_t index : change.drop) action.at(index) = kDrop;
    for (const auto& [index, line] : change.replace) {
        action.at(index) = kReplace;
        replaced[index] = &line;
    }
    const auto text = [&](size_t i) -> std::string_view {
        return action[i] == kReplace ? std::string_view(*replaced.at(static_cast<uint32_t>(i))) : lines[i];
    };
    size_t size = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (action[i] != kDrop) size += text(i).size() + 1;
    for (const std::string& line : change.add) size += line.size() + 1;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i)
        if (action[i] != kDrop) (out += text(i)) += '\n';
    for (const std::string& line : change.add) (out += line) += '\n';
    return out;
}

Store::Outcome Store::Rewrite(const std::function<Change(const Snapshot&)>& edit) {
    {
        const std::shared_ptr<const Snapshot> snapshot = Current();
        if (!snapshot) return Outcome::Unread;
        if (edit(*snapshot).Empty()) return Outcome::Unchanged;
    }
    std::lock_guard write(m_write);
    std::string text;
    {
        const std::shared_ptr<const Snapshot> snapshot = Current();
        if (!snapshot) return Outcome::Unread;
        const Change change = edit(*snapshot);
        if (change.Empty()) return Outcome::Unchanged;
        text = Compose(*snapshot, change);
    }
    if (!platform::write_private_file(m_file, text)) return Outcome::NotWritten;
    // The old reading goes before the new one is indexed, so that at most one
    // text of each is held.
    Install(nullptr, {});
    auto written = std::make_shared<const Snapshot>(std::move(text), m_classify);
    Identity identity;
    if (Stat(m_file, identity)) Install(std::move(written), identity);
    return Outcome::Written;
}

Store& StoreOf(const char* name, Classify classify) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::unique_ptr<Store>> stores;
    const std::filesystem::path file = platform::state_dir("model") / name;
    std::lock_guard guard(lock);
    std::unique_ptr<Store>& store = stores[file];
    if (!store) store = std::make_unique<Store>(file, classify);
    return *store;
}

}  // namespace state_record
