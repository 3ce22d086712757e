#include "state_record.h"

#include <model/record_pass_stop.h>

#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <platform/state_file.h>
#include <platform/unique_fd.h>
#include <platform/state_root.h>
#include <platform/text.h>
#include <res/message_ids.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace state_record {

namespace {

// How often a pass asks whether its thread is stopping: rarely enough to cost nothing.
constexpr size_t kStopCheckLines = 4096;

constexpr std::string_view kSeparators = "%\t\n\r;,";
// The damaged lines an event names by number and text; the rest it counts.
constexpr size_t kDamagedShown = 3;
// A damaged line may be of any length: the event shows its start.
constexpr size_t kShownLength = 200;
// Far longer than any entry: a longer line is damaged, and is never held whole.
constexpr size_t kLongestLine = size_t{1} << 20;
// What a reading asks of the file at a time, and what a rewrite gathers before writing.
constexpr size_t kChunk = size_t{64} << 10;

std::optional<char> HexPair(std::string_view two) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
    if (error != std::errc{} || end != two.data() + two.size() || two.size() != 2) return std::nullopt;
    return static_cast<char>(value);
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Once for each file and what is wrong with it in this process: the records
// are read at every reading of every appliance. Keys are file names and
// causes, never line texts.
bool FirstReport(const std::filesystem::path& file, const std::string& what) {
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> reported;
    std::lock_guard guard(lock);
    return reported.emplace(file.string(), what).second;
}

void ReportUnreadable(const std::filesystem::path& file, const std::string& cause) {
    trace_printf("state_record::Store: %s could not be read (%s)", file.c_str(), cause.c_str());
    if (!FirstReport(file, "unreadable: " + cause)) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         why = platform::utf8_to_wide_lossy(cause);
    const WCHAR* inserts[] = {name.c_str(), why.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_UNREADABLE, WORD{2}, inserts);
}

// The damaged lines of one pass: how many, and the start of the first few.
struct Damage {
    size_t count = 0;
    std::vector<std::pair<size_t, std::string>> shown;  // line number, text shown

    void Add(size_t number, std::string_view text, bool whole) {
        if (++count > kDamagedShown) return;
        std::string start(text.substr(0, kShownLength));
        if (!whole || text.size() > kShownLength) start += "...";
        shown.emplace_back(number, std::move(start));
    }
};

// "7", "7, 9 and 12", "7, 9, 12 and 9997 more (10000 damaged lines)".
std::string DamagedNumbers(const Damage& damage) {
    std::string numbers;
    for (size_t i = 0; i < damage.shown.size(); ++i) {
        if (i > 0) numbers += i + 1 == damage.shown.size() && damage.shown.size() == damage.count ? " and " : ", ";
        numbers += std::to_string(damage.shown[i].first);
    }
    const size_t more = damage.count - damage.shown.size();
    if (more > 0)
        numbers += " and " + std::to_string(more) + " more (" + std::to_string(damage.count) + " damaged lines)";
    return numbers;
}

// The texts the message quotes: the first line's, then `", "` before each next one.
std::string DamagedTexts(const Damage& damage) {
    std::string texts;
    for (const auto& [number, text] : damage.shown) {
        if (!texts.empty()) texts += "\", \"";
        texts += text;
    }
    return texts;
}

// One event for a file's damaged lines in this process, however many there
// are and however often the file is read.
void ReportDamaged(const std::filesystem::path& file, const Damage& damage) {
    if (damage.count == 0) return;
    trace_printf("state_record::Store: %zu damaged lines in %s", damage.count, file.c_str());
    if (!FirstReport(file, "damaged")) return;
    const std::u16string name = platform::utf8_to_wide_lossy(file.string()),
                         at = platform::utf8_to_wide_lossy(DamagedNumbers(damage)),
                         text = platform::utf8_to_wide_lossy(DamagedTexts(damage));
    const WCHAR* inserts[] = {name.c_str(), at.c_str(), text.c_str()};
    process_event_reporter().LogEvent(res::MSG_STATE_RECORD_LINE_UNREADABLE, WORD{3}, inserts);
}

// The record's file opened as every file of the state root is read
// (state_file.h): never through a link, only a regular file, and a FIFO put
// in its place does not hold the reading up. -1 with errno set (ENOENT: there
// is none); otherwise `named` and `cause` say what to name and why, without
// anything of what the file holds.
int OpenRecord(const std::filesystem::path& file, std::filesystem::path& named, std::string& cause) {
    platform::Refusal refusal;
    const int fd = platform::open_state_file_to_read(file, O_RDONLY, refusal);
    if (fd >= 0 || errno == ENOENT) return fd;
    const int error = errno;
    named = std::move(refusal.file);
    cause = std::move(refusal.what);
    errno = error;
    return -1;
}

// A file's lines one at a time, each whole up to kLongestLine bytes; a longer
// one comes in pieces, so that no more than that is ever held.
class LineReader {
public:
    struct Piece {
        std::string_view text;
        bool first = true;     // the start of its line
        bool last = true;      // the end of its line (a whole line: both)
        bool newline = false;  // followed by '\n' in the file
        uint64_t offset = 0;   // where it starts in the file
    };

    explicit LineReader(int fd) : m_fd(fd), m_buffer(kChunk, '\0') {}

    // False at the end of the file, or on an error (error() says which).
    bool Next(Piece& piece) {
        for (;;) {
            if (m_error != 0) return false;
            const char* data = m_buffer.data();
            const size_t held = m_end - m_begin;
            if (const void* found = std::memchr(data + m_begin, '\n', held)) {
                const size_t at = static_cast<size_t>(static_cast<const char*>(found) - data);
                piece = {{data + m_begin, at - m_begin}, !m_inLong, true, true, Offset()};
                m_begin = at + 1;
                m_inLong = false;
                return true;
            }
            if (held > kLongestLine || (m_inLong && held > 0)) {
                piece = {{data + m_begin, held}, !m_inLong, false, false, Offset()};
                m_begin = m_end;
                m_inLong = true;
                return true;
            }
            if (m_eof) {
                if (held == 0) return false;
                piece = {{data + m_begin, held}, !m_inLong, true, false, Offset()};
                m_begin = m_end;
                return true;
            }
            Fill();
        }
    }
    int error() const { return m_error; }
    // The bytes read so far: the file's size once Next has said it ended.
    uint64_t Read() const { return m_read; }

private:
    uint64_t Offset() const { return m_read - (m_end - m_begin); }

    void Fill() {
        const size_t held = m_end - m_begin;
        if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, held);
            m_begin = 0;
            m_end = held;
        }
        if (m_buffer.size() - held < kChunk) m_buffer.resize(std::min(m_buffer.size() * 2, kLongestLine + kChunk + 1));
        ssize_t n;
        do n = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
        while (n < 0 && errno == EINTR);
        if (n < 0) m_error = errno;
        else if (n == 0) m_eof = true;
        else {
            m_end += static_cast<size_t>(n);
            m_read += static_cast<uint64_t>(n);
        }
    }

    const int m_fd;
    std::string m_buffer;
    size_t m_begin = 0, m_end = 0;
    bool m_inLong = false, m_eof = false;
    int m_error = 0;
    uint64_t m_read = 0;
};

}  // namespace

// The replacement's text, gathered a chunk at a time.
class Store::Output {
public:
    explicit Output(platform::ReplacementFile& file) : m_file(file) {}

    void Copy(std::string_view text, bool newline) {
        m_buffer += text;
        if (newline) m_buffer += '\n';
        if (m_buffer.size() >= kChunk) Flush();
    }
    // The lines added at the end go before a last line the file did not end,
    // which stays the last, byte for byte: `tail` is where it starts in the
    // replacement, and `rest` writes it again after them.
    void Add(const std::vector<std::string>& lines, std::optional<uint64_t> tail,
             const std::function<bool()>& rest) {
        if (lines.empty()) return;
        if (tail && !CutAt(*tail)) return;
        for (const std::string& line : lines) Copy(line, true);
        if (tail) m_whole = rest();
    }
    uint64_t Written() const { return m_flushed + m_buffer.size(); }
    // False when anything of the replacement could not be written.
    bool Flush() {
        m_whole = m_file.write(m_buffer) && m_whole;
        m_flushed += m_buffer.size();
        m_buffer.clear();
        return m_whole;
    }

private:
    bool CutAt(uint64_t at) {
        if (at >= m_flushed) {
            m_buffer.resize(static_cast<size_t>(at - m_flushed));
            return true;
        }
        m_buffer.clear();
        m_flushed = at;
        const auto offset = static_cast<off_t>(at);
        m_whole = m_whole && ::ftruncate(m_file.fd(), offset) == 0 && ::lseek(m_file.fd(), offset, SEEK_SET) == offset;
        return m_whole;
    }

    platform::ReplacementFile& m_file;
    std::string m_buffer;
    uint64_t m_flushed = 0;
    bool m_whole = true;
};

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

Store::Store(std::filesystem::path file, Classify classify) : m_file(std::move(file)), m_classify(classify) {}

std::optional<Store::Opened> Store::Open() {
    std::filesystem::path named;
    std::string cause;
    platform::UniqueFd fd(OpenRecord(m_file, named, cause));
    if (fd.get() < 0 && errno != ENOENT) {
        ReportUnreadable(named, cause);
        return std::nullopt;
    }
    const std::optional<FileIdentity> identity = FileIdentity::Of(fd.get());
    if (!identity) {
        ReportUnreadable(m_file, ErrorText(errno));
        return std::nullopt;
    }
    return Opened{std::move(fd), *identity};
}

namespace {

// The bytes of `fd` from `from` to `to`, through `copy` a chunk at a time.
bool CopyRange(int fd, uint64_t from, uint64_t to, const std::function<void(std::string_view)>& copy) {
    std::string chunk(kChunk, '\0');
    while (from < to) {
        const ssize_t n = ::pread(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, to - from)),
                                  static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        copy(std::string_view(chunk.data(), static_cast<size_t>(n)));
        from += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// A file the last pass read whole had its damaged lines named then: a line
// whose first field spells plainly (no escape in it) a name other than those
// gathered is another appliance's, told by that field alone, unparsed, so a
// pass over such a file parses only the lines of the appliances it gathers.
// Those lines are classified in full, so that a damaged one is never taken
// for an entry and gathered (past the cache's bound, a record of them would
// be read again at every reading).
class PlainNames {
public:
    PlainNames(bool named, const std::u16string& appliance, const std::vector<std::u16string>& gathered) {
        if (!named) return;
        m_names.insert(Escape(appliance));
        for (const std::u16string& name : gathered) m_names.insert(Escape(name));
        m_named = true;
    }
    // True for another appliance's line; false: classify the line in full.
    bool Another(std::string_view line) const {
        if (!m_named) return false;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        const std::string_view field = line.substr(0, tab);
        return field.find('%') == std::string_view::npos && !m_names.contains(field);
    }

private:
    bool m_named = false;
    std::set<std::string, std::less<>> m_names;
};

}  // namespace

bool Store::Pass(const Opened& file, const std::u16string& appliance, const Edit& edit, Output* out, bool& changed,
                 RecordCache::Gathering& gathered) {
    changed = false;
    edit.start();
    Damage damage;
    // The line being passed: where it starts in the file and in the replacement, and what became of it.
    uint64_t lineAt = 0, lineOut = 0;
    Fate lineFate;
    bool ended = true;  // the last line had its line end
    const PlainNames plain(m_cache.Holds(file.identity), appliance, gathered.Appliances());
    LineReader reader(file.fd.get());
    if (file.fd.get() >= 0) {
        size_t number = 0;
        for (LineReader::Piece piece; reader.Next(piece);) {
            if (piece.first) {
                if (++number % kStopCheckLines == 0 && record_pass_stop::Asked()) {
                    trace_printf("state_record: the pass over %s is left at line %zu: the thread is stopping",
                                 m_file.c_str(), number);
                    return false;
                }
                lineAt = piece.offset;
                lineOut = out ? out->Written() : 0;
            }
            Fate fate;
            std::optional<std::u16string> of;
            if (!piece.first || !piece.last) {
                if (piece.first) damage.Add(number, piece.text, false);
            } else if (!piece.text.empty()) {
                if (!plain.Another(piece.text) && !(of = m_classify(piece.text))) damage.Add(number, piece.text, true);
                if (of && *of == appliance) fate = edit.entry(piece.text);
            }
            changed = changed || fate.kind != Fate::Kind::Keep;
            const std::string_view kept = fate.kind == Fate::Kind::Replace ? std::string_view(fate.line) : piece.text;
            if (of && fate.kind != Fate::Kind::Drop) gathered.Add(*of, out ? kept : piece.text);
            if (out && fate.kind != Fate::Kind::Drop) out->Copy(kept, piece.newline);
            ended = piece.newline;
            if (piece.first) lineFate = std::move(fate);
        }
        if (reader.error() != 0) {
            ReportUnreadable(m_file, ErrorText(reader.error()));
            return false;
        }
    }
    ReportDamaged(m_file, damage);
    const std::vector<std::string> added = edit.added();
    changed = changed || !added.empty();
    if (!out) return true;
    for (const std::string& line : added) gathered.Add(appliance, line);
    // A last line without its line end (a write cut short) stays last, as it
    // was: the lines gathered are then not in the replacement's order.
    if (!ended && !added.empty()) gathered.Spoil();
    const auto rest = [&] {
        if (lineFate.kind == Fate::Kind::Replace) return out->Copy(lineFate.line, false), true;
        if (lineFate.kind == Fate::Kind::Drop) return true;
        return CopyRange(file.fd.get(), lineAt, reader.Read(), [&](std::string_view bytes) { out->Copy(bytes, false); });
    };
    out->Add(added, ended ? std::nullopt : std::optional<uint64_t>(lineOut), rest);
    return true;
}

std::optional<bool> Store::ChangesCached(const Opened& file, const std::u16string& appliance, const Edit& edit) {
    const std::optional<std::vector<std::string>> entries = m_cache.EntriesOf(appliance, file.identity);
    if (!entries) return std::nullopt;
    edit.start();
    bool changed = false;
    size_t passed = 0;
    for (const std::string& entry : *entries) {
        // Left for the pass over the file, which leaves at once.
        if (++passed % kStopCheckLines == 0 && record_pass_stop::Asked()) return std::nullopt;
        changed = edit.entry(entry).kind != Fate::Kind::Keep || changed;
    }
    return !edit.added().empty() || changed;
}

bool Store::Read(const std::u16string& appliance, const std::function<void(std::string_view)>& take,
                 const std::function<void()>& opened) {
    Edit edit;
    if (opened) edit.start = opened;
    edit.entry = [&](std::string_view entry) {
        take(entry);
        return Fate::Keep();
    };
    return Rewrite(appliance, edit) != Outcome::Unread;
}

Store::Outcome Store::Rewrite(const std::u16string& appliance, const Edit& edit) {
    const std::optional<Opened> file = Open();
    if (!file) return Outcome::Unread;
    std::optional<bool> changed = ChangesCached(*file, appliance, edit);
    if (!changed) {
        RecordCache::Gathering gathered = m_cache.Begin(appliance);
        bool passed = false;
        if (!Pass(*file, appliance, edit, nullptr, passed, gathered)) return Outcome::Unread;
        // Kept only when nothing changed the file while it was read.
        if (FileIdentity::Of(file->fd.get()) == file->identity) m_cache.Keep(file->identity, std::move(gathered));
        changed = passed;
    }
    return *changed ? Write(appliance, edit) : Outcome::Unchanged;
}

Store::Outcome Store::Write(const std::u16string& appliance, const Edit& edit) {
    std::lock_guard write(m_write);
    // The file as it is now: another rewrite may have put a new one in place meanwhile.
    const std::optional<Opened> file = Open();
    if (!file) return Outcome::Unread;
    platform::ReplacementFile replacement(m_file);
    if (!replacement.valid()) return Outcome::NotWritten;
    Output out(replacement);
    RecordCache::Gathering gathered = m_cache.Begin(appliance);
    bool changed = false;
    if (!Pass(*file, appliance, edit, &out, changed, gathered)) return Outcome::Unread;
    if (!changed) return Outcome::Unchanged;
    if (!out.Flush()) return Outcome::NotWritten;
    const std::optional<FileIdentity> written = FileIdentity::Of(replacement.fd());
    bool synced = true;
    if (!replacement.finish() || !replacement.put_in_place(&synced)) return Outcome::NotWritten;
    // In place from here on: a caller told "not written" would undo a change that stands.
    if (written) m_cache.Keep(*written, std::move(gathered));
    if (!synced)
        ::syslog(LOG_USER | LOG_WARNING,
                 "%s written, but its directory could not be synced: a power loss may bring back the old file",
                 m_file.c_str());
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
