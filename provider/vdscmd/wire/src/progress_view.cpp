#include <vdscmd/progress_view.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace vdscmd {
namespace {

using Values = std::vector<std::string>;

// The commands whose operation is the subsystem's own, not something on it.
bool OfTheSubsystem(const std::string& command) { return command == "refresh" || command == "rename-subsystem"; }

struct StageWords {
    size_t values;  // at least; one more may follow
    size_t optional;
    bool warning;
    std::function<std::string(const Values&)> text;
};

const std::map<uint32_t, StageWords>& Words() {
    static const std::map<uint32_t, StageWords> words{
        {static_cast<uint32_t>(wire::Stage::RescanPass),
         {2, 1, false,
          [](const Values& v) {
              return "host rescan pass " + v[0] + " of " + v[1] + (v.size() > 2 ? ", next pass within " + v[2] + " s" : "");
          }}},
        {static_cast<uint32_t>(wire::Stage::HostCannotSeeLun),
         {0, 0, true, [](const Values&) { return std::string("host cannot see the LUN"); }}},
        {static_cast<uint32_t>(wire::Stage::HostStillHasDisk),
         // The host's iSCSI initiator drops a disk only when told to.
         {1, 0, true,
          [](const Values& v) {
              return "host still has disk " + v[0] + "; rescan its iSCSI sessions (iscsiadm -m session -R) " +
                     "or remove the device (echo 1 > /sys/block/" + v[0] + "/device/delete)";
          }}},
        {static_cast<uint32_t>(wire::Stage::HostDiskKeepsSize),
         {1, 0, true,
          [](const Values& v) {
              return "host disk " + v[0] + " still has the LUN's old size; rescan it (echo 1 > /sys/block/" + v[0] +
                     "/device/rescan)";
          }}},
        {static_cast<uint32_t>(wire::Stage::ApplianceStep),
         {1, 0, false, [](const Values& v) { return "waiting for the appliance's " + v[0]; }}},
        {static_cast<uint32_t>(wire::Stage::HostDiskTakesSize),
         {1, 0, false,
          [](const Values& v) { return "waiting for host disk " + v[0] + " to show the LUN's new size"; }}},
        // An operation on a LUN ("mask-lun of lun0 on zarvo-a"), on the
        // subsystem itself ("refresh of zarvo-i"), or on something else of it
        // ("create-lun on zarvo-a").
        {static_cast<uint32_t>(wire::Stage::WaitingFor),
         {2, 1, false,
          [](const Values& v) {
              if (v.size() > 2) return "waiting for " + v[0] + " of " + v[2] + " on " + v[1];
              return "waiting for " + v[0] + (OfTheSubsystem(v[0]) ? " of " : " on ") + v[1];
          }}},
        {static_cast<uint32_t>(wire::Stage::Reading),
         {1, 2, false,
          [](const Values& v) {
              return "reading " + v[0] + (v.size() > 2 ? " (" + v[1] + " of " + v[2] + ")" : "");
          }}},
    };
    return words;
}

bool SameStage(const wire::Progress& a, const wire::Progress& b) { return a.stage == b.stage && a.values == b.values; }

}  // namespace

std::string StageText(const wire::Progress& progress) {
    if (progress.stage == static_cast<uint32_t>(wire::Stage::None)) return {};
    const auto at = Words().find(progress.stage);
    // A newer service's stage, or one short of its values: its code at least.
    if (at == Words().end() || progress.values.size() < at->second.values ||
        progress.values.size() > at->second.values + at->second.optional)
        return "stage " + std::to_string(progress.stage);
    return at->second.text(progress.values);
}

bool StageIsWarning(uint32_t stage) {
    const auto at = Words().find(stage);
    return at != Words().end() && at->second.warning;
}

void ProgressView::Show(const wire::Progress& progress) {
    const std::string words = StageText(progress);
    const bool warning = StageIsWarning(progress.stage);
    if (warning && std::find(m_warnings.begin(), m_warnings.end(), words) == m_warnings.end())
        m_warnings.push_back(words);
    if (m_terminal) {
        // An ending with no bar drawn draws none.
        if (progress.percent < 100 || m_open) DrawBar(progress, words);
    } else if (progress.percent < 100) {
        // The first line says the operation is under way; each later one, a new stage.
        if (!warning && (!m_printed || !SameStage(progress, m_last))) PrintLine(progress.percent, words);
    } else if (m_printed && !m_ended) {
        // The last line closes what the others began: the pass it ended in,
        // with no further pass named.
        wire::Progress last = m_last;
        if (last.stage != static_cast<uint32_t>(wire::Stage::RescanPass)) last = {};
        if (last.values.size() > 2) last.values.resize(2);
        PrintLine(100, StageText(last));
        m_ended = true;
    }
    if (!warning) m_last = progress;
}

void ProgressView::PrintLine(uint32_t percent, const std::string& words) {
    m_err << "progress: " << percent << "%" << (words.empty() ? "" : " " + words) << "\n" << std::flush;
    m_printed = true;
}

void ProgressView::DrawBar(const wire::Progress& progress, const std::string& words) {
    constexpr uint32_t kWidth = 30;
    const uint32_t percent = std::min<uint32_t>(progress.percent, 100);
    const uint32_t filled = percent * kWidth / 100;
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3u%%", static_cast<unsigned>(percent));
    std::string text = "[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + tail;
    if (!words.empty()) text += "  " + words;
    const size_t length = text.size();
    if (length < m_width) text += std::string(m_width - length, ' ');  // over what the longer line left
    m_width = length;
    m_err << "\r" << text;
    m_open = percent < 100;
    if (!m_open) {
        m_err << "\n";
        m_width = 0;
    }
    m_err << std::flush;
}

void ProgressView::EndLine() {
    if (!m_open) return;
    m_err << "\n" << std::flush;
    m_open = false;
    m_width = 0;
}

void ProgressView::Finish() {
    EndLine();
    for (const std::string& warning : m_warnings) m_err << "vdsctl: warning: " << warning << "\n";
    m_warnings.clear();
    m_err << std::flush;
}

}  // namespace vdscmd
