#pragma once
// How far an operation is, and the board of every client's operations that
// `watch` follows.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <model/lun_identity.h>
#include <nlohmann/json.hpp>
#include <platform/vds.h>
#include <vdscmd/wire.h>

struct WorkStage;

namespace vdscmd {

// How far an operation is: its percentage and what it waits for now, as the
// wire carries it.
using Progress = wire::Progress;

// Reads an operation's progress (the stage where the async tells one).
Progress ProgressOf(IVdsAsync* async);
// The stage that work ended with, as an ended operation's progress.
Progress ProgressOf(const WorkStage& stage);

// The bar of one operation as it is looked at again and again: the clock's
// estimate until a host rescan begins, then the passes' share of what was
// left, never going back.
class BarPercent {
public:
    Progress Of(Progress progress);

private:
    std::optional<uint32_t> m_rescanFrom;  // the bar when the first pass began
    uint32_t m_last = 0;
};

// The progress of the work a provider runs now on one of its objects, for a
// direct call that waits on work it queued; none when nothing runs.
std::optional<Progress> RunningWorkOf(IUnknown* provider, const GUID& object);

// The operations of every client's commands, from their start to their end,
// so that `watch` shows them beside the notifications: the progress each
// command showed, and how it ended. A command that waits behind another on
// its subsystem learns which one.
class RunningOperations {
public:
    // One line of watch: an operation's progress, or its end.
    struct Record {
        uint64_t number;
        std::string what;
        nlohmann::ordered_json names;  // subsystem, and lun and lun_id (or object_id)
        Progress progress;
        bool ended = false;
        std::optional<std::string> failure;  // of an ended one: why it failed
        uint64_t delivered = 0;              // notifications delivered before it was posted
    };

    // A LUN this host's own change moved (a rename): where its caller listed
    // it, and where the change left it.
    struct LunMove {
        LunSighting from, to;
    };

    // `delivered`: how many notifications have reached the listeners, so that
    // a record takes its place among them.
    explicit RunningOperations(std::function<uint64_t()> delivered = {}) : m_delivered(std::move(delivered)) {}

    // Lists an operation while it lives. `object`: the one object it changes
    // (a LUN), whose earlier operations it may wait for; nil for none.
    class Entry {
    public:
        Entry(RunningOperations& board, std::string what, const GUID& provider, const GUID& subsystem,
              nlohmann::ordered_json names, const GUID& object = GUID{});
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        void Show(const Progress& progress);
        // Its work is over (what it waits for now is its own reading):
        // `delivered` notifications had reached the listeners by then.
        // `moved`: where its work left the LUN it moved, for those queued
        // behind it on that LUN.
        void WorkOver(uint64_t delivered, const std::optional<LunMove>& moved = std::nullopt);
        // How it ended; the entry's end posts it (finished when never said).
        void Fail(const std::string& failure);
        // What it changes turned out to be another object (the LUN a
        // creation made): its records name that from now on.
        void Rename(const nlohmann::ordered_json& names);
        // The earliest operation queued before this one on its subsystem that
        // has not done its work; none once this one's turn has come.
        std::optional<Record> Ahead() const;
        // Notifications numbered below this came while this one waited for
        // the work of those ahead of it.
        uint64_t NotBefore() const;
        // Waits until every operation queued before this one on its object
        // has done its work or ended: an object takes one change at a time,
        // and those that wait for it take their turns in the order they were
        // asked. The caller holds no lock.
        void AwaitTurn() const;
        // The LUN `listed` as this host's own changes of it left it: each
        // move of those queued before this one on its object (or done there
        // and not ended when this one was asked), in the order they were made,
        // that started from where `listed` was. Another host's change is no
        // move of these: a LUN it moved stays where it was listed.
        LunSighting AsLeft(LunSighting listed) const;
        // The mask (as a listing shows it) that its change of its LUN's maps
        // leaves; none: it changes no mask, or no longer (it failed, or what
        // it changed has been read again).
        void ChangesMask(std::optional<std::string> mask);

    private:
        RunningOperations& m_board;
        uint64_t m_number;
        std::vector<uint64_t> m_ahead;       // queued before it on its subsystem
        std::vector<uint64_t> m_sameObject;  // of those, the ones on its object
        std::optional<std::string> m_failure;
    };

    // A mask change of a LUN that has not ended: the LUN, the mask it
    // leaves, and whether its work is over (done: a failed one is not listed).
    struct MaskUnderWay {
        GUID provider;
        GUID lun;
        std::string mask;
        bool workOver;
    };
    std::vector<MaskUnderWay> MasksUnderWay();
    // The LUNs (provider, LUN) of the deletions that have not ended.
    std::vector<std::pair<GUID, GUID>> DeletionsUnderWay();

    // The records posted after `cursor`, moving it on (a watcher slower than
    // the log's bound misses the oldest).
    std::vector<Record> Since(uint64_t& cursor);
    uint64_t Posted();

private:
    struct Live {
        uint64_t number;
        std::string what;
        GUID provider;
        GUID subsystem;
        GUID object;
        nlohmann::ordered_json names;
        Progress progress;
        bool workOver = false;
        std::vector<uint64_t> ahead;  // queued before it on its subsystem
        uint64_t notBefore = 0;       // notifications delivered when the last of those did its work
        std::optional<LunMove> moved;  // where its work left the LUN it moved
        std::vector<LunMove> movesAhead;  // of those before it on its object, in the order made
        std::optional<std::string> mask;  // the mask its change leaves its LUN with
    };
    static constexpr size_t kLogBound = 4096;
    void PostLocked(const Live& live, bool ended, const std::optional<std::string>& failure, uint64_t delivered);
    uint64_t Delivered() const { return m_delivered ? m_delivered() : 0; }
    std::list<Live>::iterator FindLocked(uint64_t number);

    // Called before m_mutex is taken: the hub's lock is never taken under it.
    std::function<uint64_t()> m_delivered;
    std::mutex m_mutex;
    std::condition_variable m_turns;  // an operation did its work or ended
    std::list<Live> m_live;
    std::deque<std::pair<uint64_t, Record>> m_log;
    uint64_t m_next = 0;
    uint64_t m_posted = 0;
};

}  // namespace vdscmd
