/*
 * Tracks the provider operations this process runs and turns their progress into records for
 * display. ProgressOf reads an IVdsAsync's percent and, where the object also offers
 * IZarvoAsyncStage, a stage code with newline-separated values; BarPercent turns that into a bar
 * that does not go back. RunningOperations keeps its live entries and a bounded log of numbered
 * records under one mutex, and Since hands readers the records posted past their cursor. An Entry
 * is built when an operation starts, notes which live operations on the same provider and
 * subsystem are ahead of it, and posts a final record and erases itself when destroyed. WorkOver
 * wakes AwaitTurn waiters through m_turns and passes LUN moves on to later operations on the same
 * object.
 */
#include <vdscmd/operations.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <model/async.h>

#include <platform/com_scoped.h>
#include <platform/comalloc.h>
#include <vds/vds_async.h>
#include <vdscmd/output.h>
#include <vdscmd/progress_view.h>

namespace vdscmd {

// Stops the build if any of these six StageCode values differs from its wire::Stage value, since
// ProgressOf stores the wire code as a plain number that is later compared with these stages.
static_assert(static_cast<uint32_t>(StageCode::RescanPass) == static_cast<uint32_t>(wire::Stage::RescanPass) &&
              static_cast<uint32_t>(StageCode::HostCannotSeeLun) ==
                  static_cast<uint32_t>(wire::Stage::HostCannotSeeLun) &&
              static_cast<uint32_t>(StageCode::HostStillHasDisk) ==
                  static_cast<uint32_t>(wire::Stage::HostStillHasDisk) &&
              static_cast<uint32_t>(StageCode::HostDiskKeepsSize) ==
                  static_cast<uint32_t>(wire::Stage::HostDiskKeepsSize) &&
              static_cast<uint32_t>(StageCode::ApplianceStep) == static_cast<uint32_t>(wire::Stage::ApplianceStep) &&
              static_cast<uint32_t>(StageCode::HostDiskTakesSize) ==
                  static_cast<uint32_t>(wire::Stage::HostDiskTakesSize),
              "the wire carries the model's stage codes");

Progress ProgressOf(IVdsAsync* async) {
    Progress progress;
    HRESULT status = S_OK;
    ULONG percent = 0;
    async->QueryStatus(&status, &percent);
    // A provider reporting above 100 still reads as done; 130 becomes 100.
    progress.percent = std::min<ULONG>(percent, 100);
    IZarvoAsyncStage* staged = nullptr;
    if (SUCCEEDED(async->QueryInterface(IID_PPV_ARGS(&staged))) && staged) {
        ULONG code = 0;
        LPWSTR text = nullptr;
        if (SUCCEEDED(staged->GetStage(&code, &text))) {
            progress.stage = code;
            // Each line of the stage text becomes one value, so "2\n5" gives {"2", "5"}; a null
            // text gives none.
            std::istringstream values(text ? Utf8(text) : std::string());
            for (std::string value; std::getline(values, value);) progress.values.push_back(value);
        }
        // Freed whether or not GetStage succeeded; CoTaskMemFree accepts null.
        CoTaskMemFree(text);
        staged->Release();
    }
    // Done: what it waited for is over (a warning stays true after it).
    if (progress.percent >= 100 && !StageIsWarning(progress.stage)) {
        progress.stage = 0;
        progress.values.clear();
    }
    return progress;
}

// At 100 the progress passes through untouched and m_last stays as it was; below 100 the percent
// is held between the last shown value and 99.
Progress BarPercent::Of(Progress progress) {
    if (progress.percent >= 100) return progress;
    uint32_t pass = 0, passes = 0;
    // Holds only when both values parse as unsigned numbers and the pass lies in 1..passes;
    // anything else is shown as an ordinary stage.
    const bool rescan = progress.stage == static_cast<uint32_t>(wire::Stage::RescanPass) &&
                        progress.values.size() >= 2 &&
                        std::sscanf(progress.values[0].c_str(), "%u", &pass) == 1 &&
                        std::sscanf(progress.values[1].c_str(), "%u", &passes) == 1 && pass >= 1 && pass <= passes;
    // The clock's estimate is made for the appliance's part; the rescan's
    // passes wait for the host, each pass a share of what is left, the
    // appliance's part counted as one share done.
    if (rescan) {
        // The bar's position when the first rescan pass is seen is the base for every later pass.
        if (!m_rescanFrom) m_rescanFrom = m_last;
        // With a base of 40 and 3 passes, pass 1 gives 40 + 60 * 1 / 4 = 55, pass 2 gives 70 and
        // pass 3 gives 85, in integer arithmetic.
        progress.percent = *m_rescanFrom + (100 - *m_rescanFrom) * pass / (passes + 1);
    }
    // A drop from 70 to 50 still shows 70, and 100 is never shown here before the provider reports
    // done.
    progress.percent = std::min<uint32_t>(std::max(progress.percent, m_last), 99);
    m_last = progress.percent;
    return progress;
}

// A finished stage shows as 100 with that stage's code and values.
Progress ProgressOf(const WorkStage& stage) {
    return {100, static_cast<uint32_t>(stage.code), stage.values};
}

// Gives nullopt when the provider is null, lacks IZarvoProviderWork, or GetRunningWork returns
// anything other than S_OK or a null object.
std::optional<Progress> RunningWorkOf(IUnknown* provider, const GUID& object) {
    IZarvoProviderWork* work = nullptr;
    if (!provider || FAILED(provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return std::nullopt;
    platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    IVdsAsync* raw = nullptr;
    if (work->GetRunningWork(object, &raw) != S_OK || !raw) return std::nullopt;
    platform::com_unique_ptr<IVdsAsync> async(raw);
    return ProgressOf(async.get());
}

namespace {
// Compares the GUIDs byte for byte.
bool SameId(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

RunningOperations::Entry::Entry(RunningOperations& board, std::string what, const GUID& provider,
                                const GUID& subsystem, nlohmann::ordered_json names, const GUID& object)
    : m_board(board) {
    // Delivered is read before m_mutex is taken.
    const uint64_t delivered = board.Delivered();
    std::lock_guard lock(board.m_mutex);
    m_number = ++board.m_next;
    // A null subsystem puts nothing ahead of this operation; a null object gives no same-object
    // waits and no inherited moves.
    const bool known = !SameId(subsystem, GUID_NULL);
    const bool named = !SameId(object, GUID_NULL);
    // A move done before this one was asked, by an operation that has not
    // ended, may not have reached the picture this one was looked up in.
    std::vector<LunMove> moves;
    for (const Live& live : board.m_live) {
        if (!SameId(live.provider, provider)) continue;
        if (known && !live.workOver && SameId(live.subsystem, subsystem)) {
            m_ahead.push_back(live.number);
            if (named && SameId(live.object, object)) m_sameObject.push_back(live.number);
        }
        // Moves are taken only from operations whose work is over but which have not yet ended.
        if (named && live.workOver && live.moved && SameId(live.object, object)) moves.push_back(*live.moved);
    }
    board.m_live.push_back({m_number, std::move(what), provider, subsystem, object, std::move(names), {}, false,
                            m_ahead, 0, std::nullopt, std::move(moves), std::nullopt});
    // Posts the first record, not ended, at the new entry's state.
    board.PostLocked(board.m_live.back(), false, std::nullopt, delivered);
}

RunningOperations::Entry::~Entry() {
    const uint64_t delivered = m_board.Delivered();
    {
        std::lock_guard lock(m_board.m_mutex);
        const auto at = m_board.FindLocked(m_number);
        // A failed operation keeps its last percent; any other is shown as complete.
        if (!m_failure) at->progress.percent = 100;
        at->progress.stage = 0;
        at->progress.values.clear();
        m_board.PostLocked(*at, true, m_failure, delivered);
        // Once erased, this number is no longer found by AwaitTurn or Ahead, so it counts as done
        // there.
        m_board.m_live.erase(at);
    }
    m_board.m_turns.notify_all();
}

void RunningOperations::Entry::Show(const Progress& progress) {
    const uint64_t delivered = m_board.Delivered();
    std::lock_guard lock(m_board.m_mutex);
    const auto at = m_board.FindLocked(m_number);
    // An unchanged progress posts no record.
    if (at->progress == progress) return;
    at->progress = progress;
    m_board.PostLocked(*at, false, std::nullopt, delivered);
}

void RunningOperations::Entry::Rename(const nlohmann::ordered_json& names) {
    std::lock_guard lock(m_board.m_mutex);
    // Posts nothing; the names reach readers with the next posted record.
    m_board.FindLocked(m_number)->names = names;
}

// Only the first call has any effect, and a repeated call returns before notifying.
void RunningOperations::Entry::WorkOver(uint64_t delivered, const std::optional<LunMove>& moved) {
    {
        std::lock_guard lock(m_board.m_mutex);
        const auto at = m_board.FindLocked(m_number);
        if (at->workOver) return;
        at->workOver = true;
        at->moved = moved;
        // Those queued behind it that have not done their own work yet got
        // nothing of their own so far; those on its LUN find it where it was left.
        for (Live& follower : m_board.m_live) {
            if (follower.workOver) continue;
            if (std::find(follower.ahead.begin(), follower.ahead.end(), m_number) != follower.ahead.end())
                follower.notBefore = std::max(follower.notBefore, delivered);
            // Only later-numbered operations on the same provider and the same non-null object
            // inherit the move.
            if (moved && follower.number > m_number && !SameId(at->object, GUID_NULL) &&
                SameId(follower.provider, at->provider) && SameId(follower.object, at->object))
                follower.movesAhead.push_back(*moved);
        }
    }
    m_board.m_turns.notify_all();
}

void RunningOperations::Entry::Fail(const std::string& failure) {
    // The first failure is kept; later ones are ignored.
    if (!m_failure) m_failure = failure;
}

// Returns the first operation, in m_ahead order, that is still live and has not done its work; its
// record reads as not ended with delivered 0.
std::optional<RunningOperations::Record> RunningOperations::Entry::Ahead() const {
    std::lock_guard lock(m_board.m_mutex);
    for (const uint64_t number : m_ahead)
        if (const auto at = m_board.FindLocked(number); at != m_board.m_live.end() && !at->workOver)
            return Record{at->number, at->what, at->names, at->progress, false, std::nullopt, 0};
    return std::nullopt;
}

void RunningOperations::Entry::AwaitTurn() const {
    std::unique_lock lock(m_board.m_mutex);
    // Blocks until every same-object operation ahead has ended or called WorkOver; operations on
    // other objects of the subsystem do not hold it back.
    m_board.m_turns.wait(lock, [this] {
        return std::none_of(m_sameObject.begin(), m_sameObject.end(), [this](uint64_t number) {
            const auto at = m_board.FindLocked(number);
            return at != m_board.m_live.end() && !at->workOver;
        });
    });
}

LunSighting RunningOperations::Entry::AsLeft(LunSighting listed) const {
    std::lock_guard lock(m_board.m_mutex);
    for (const LunMove& move : m_board.FindLocked(m_number)->movesAhead) {
        LunReading from;
        from.Add(move.from);
        // Moves apply in order, so moves A to B then B to C turn a sighting of A into C.
        if (from.Judge(listed, nullptr).fate == LunFate::same) listed = move.to;
    }
    return listed;
}

void RunningOperations::Entry::ChangesMask(std::optional<std::string> mask) {
    std::lock_guard lock(m_board.m_mutex);
    // nullopt clears the mask.
    m_board.FindLocked(m_number)->mask = std::move(mask);
}

// Includes operations whose work is over but which have not ended; the last field tells which.
std::vector<RunningOperations::MaskUnderWay> RunningOperations::MasksUnderWay() {
    std::lock_guard lock(m_mutex);
    std::vector<MaskUnderWay> masks;
    for (const Live& live : m_live)
        if (live.mask && !SameId(live.object, GUID_NULL))
            masks.push_back({live.provider, live.object, *live.mask, live.workOver});
    return masks;
}

std::vector<std::pair<GUID, GUID>> RunningOperations::DeletionsUnderWay() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<GUID, GUID>> luns;
    for (const Live& live : m_live)
        if (live.what == "delete-lun" && !SameId(live.object, GUID_NULL)) luns.emplace_back(live.provider, live.object);
    return luns;
}

uint64_t RunningOperations::Entry::NotBefore() const {
    std::lock_guard lock(m_board.m_mutex);
    // 0 until an operation ahead of this one calls WorkOver; then the largest delivered value
    // passed to it.
    return m_board.FindLocked(m_number)->notBefore;
}

// With cursor 5 and a log holding 4..9, returns 6..9 and sets cursor to 9; records already dropped
// from the front of the bounded log are not returned.
std::vector<RunningOperations::Record> RunningOperations::Since(uint64_t& cursor) {
    std::lock_guard lock(m_mutex);
    std::vector<Record> records;
    for (const auto& [posted, record] : m_log)
        if (posted > cursor) records.push_back(record);
    cursor = m_posted;
    return records;
}

uint64_t RunningOperations::Posted() {
    std::lock_guard lock(m_mutex);
    // A reader can start its cursor here to see only records posted later.
    return m_posted;
}

void RunningOperations::PostLocked(const Live& live, bool ended, const std::optional<std::string>& failure,
                                   uint64_t delivered) {
    // The caller holds m_mutex; each record takes the next number, and the oldest are dropped past
    // kLogBound.
    m_log.emplace_back(++m_posted, Record{live.number, live.what, live.names, live.progress, ended, failure, delivered});
    while (m_log.size() > kLogBound) m_log.pop_front();
}

std::list<RunningOperations::Live>::iterator RunningOperations::FindLocked(uint64_t number) {
    // The caller holds m_mutex; returns m_live.end() when the number is not live.
    return std::find_if(m_live.begin(), m_live.end(), [number](const Live& l) { return l.number == number; });
}

}  // namespace vdscmd
