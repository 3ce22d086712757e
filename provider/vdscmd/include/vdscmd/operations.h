#pragma once
// The operations that commands wait for now, async or direct, so that
// `watch` shows their progress beside the notifications. Each is listed by
// the provider and the object it acts on: one appliance served by both
// providers has the same object ids in each.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class RunningOperations {
public:
    using Source = std::function<std::optional<Progress>()>;
    struct Seen {
        uint64_t number;
        std::string what;
        GUID provider;
        GUID object;
        Progress progress;
    };

    // Lists an operation while it lives; `source` tells its progress (none
    // while it has not started).
    class Entry {
    public:
        Entry(RunningOperations& board, std::string what, const GUID& provider, const GUID& object, Source source);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        RunningOperations& m_board;
        uint64_t m_number;
    };

    std::vector<Seen> Now();

private:
    struct Held {
        uint64_t number;
        std::string what;
        GUID provider;
        GUID object;
        std::shared_ptr<const Source> source;  // kept by a look that runs while the entry goes
    };
    std::mutex m_mutex;
    std::list<Held> m_held;
    uint64_t m_next = 0;
};

}  // namespace vdscmd
