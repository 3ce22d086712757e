#include <vdscmd/operations.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <model/async.h>

#include <platform/com_scoped.h>
#include <platform/comalloc.h>
#include <vds/vds_async.h>
#include <vdscmd/output.h>
#include <vdscmd/progress_view.h>

namespace vdscmd {

static_assert(static_cast<uint32_t>(StageCode::RescanPass) == static_cast<uint32_t>(wire::Stage::RescanPass) &&
              static_cast<uint32_t>(StageCode::HostCannotSeeLun) ==
                  static_cast<uint32_t>(wire::Stage::HostCannotSeeLun) &&
              static_cast<uint32_t>(StageCode::HostStillHasDisk) ==
                  static_cast<uint32_t>(wire::Stage::HostStillHasDisk),
              "the wire carries the model's stage codes");

Progress ProgressOf(IVdsAsync* async) {
    Progress progress;
    HRESULT status = S_OK;
    ULONG percent = 0;
    async->QueryStatus(&status, &percent);
    progress.percent = std::min<ULONG>(percent, 100);
    IZarvoAsyncStage* staged = nullptr;
    if (SUCCEEDED(async->QueryInterface(IID_PPV_ARGS(&staged))) && staged) {
        ULONG code = 0;
        LPWSTR text = nullptr;
        if (SUCCEEDED(staged->GetStage(&code, &text))) {
            progress.stage = code;
            std::istringstream values(text ? Utf8(text) : std::string());
            for (std::string value; std::getline(values, value);) progress.values.push_back(value);
        }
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

Progress BarPercent::Of(Progress progress) {
    if (progress.percent >= 100) return progress;
    uint32_t pass = 0, passes = 0;
    const bool rescan = progress.stage == static_cast<uint32_t>(wire::Stage::RescanPass) &&
                        progress.values.size() >= 2 &&
                        std::sscanf(progress.values[0].c_str(), "%u", &pass) == 1 &&
                        std::sscanf(progress.values[1].c_str(), "%u", &passes) == 1 && pass >= 1 && pass <= passes;
    // The clock's estimate is made for the appliance's part; the rescan's
    // passes wait for the host, each pass a share of what is left, the
    // appliance's part counted as one share done.
    if (rescan) {
        if (!m_rescanFrom) m_rescanFrom = m_last;
        progress.percent = *m_rescanFrom + (100 - *m_rescanFrom) * pass / (passes + 1);
    }
    progress.percent = std::min<uint32_t>(std::max(progress.percent, m_last), 99);
    m_last = progress.percent;
    return progress;
}

Progress ProgressOf(const WorkStage& stage) {
    return {100, static_cast<uint32_t>(stage.code), stage.values};
}

std::optional<Progress> RunningWorkOf(IUnknown* provider, const GUID& object) {
    IZarvoProviderWork* work = nullptr;
    if (!provider || FAILED(provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return std::nullopt;
    platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    IVdsAsync* raw = nullptr;
    if (work->GetRunningWork(object, &raw) != S_OK || !raw) return std::nullopt;
    platform::com_unique_ptr<IVdsAsync> async(raw);
    return ProgressOf(async.get());
}

RunningOperations::Entry::Entry(RunningOperations& board, std::string what, const GUID& provider,
                                const GUID& object, Source source)
    : m_board(board) {
    auto held = std::make_shared<const Source>(std::move(source));
    std::lock_guard lock(board.m_mutex);
    m_number = ++board.m_next;
    board.m_held.push_back({m_number, std::move(what), provider, object, std::move(held)});
}

RunningOperations::Entry::~Entry() {
    std::shared_ptr<const Source> source;  // let go of outside the lock
    std::lock_guard lock(m_board.m_mutex);
    const auto at = std::find_if(m_board.m_held.begin(), m_board.m_held.end(),
                                 [this](const Held& h) { return h.number == m_number; });
    source = std::move(at->source);
    m_board.m_held.erase(at);
}

std::vector<RunningOperations::Seen> RunningOperations::Now() {
    std::vector<Held> held;
    {
        std::lock_guard lock(m_mutex);
        held.assign(m_held.begin(), m_held.end());
    }
    std::vector<Seen> seen;
    for (const Held& h : held)
        if (const auto progress = (*h.source)())
            seen.push_back({h.number, h.what, h.provider, h.object, *progress});
    return seen;
}

}  // namespace vdscmd
