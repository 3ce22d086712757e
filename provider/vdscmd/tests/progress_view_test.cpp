// How vdsctl shows the progress that the service sends as data: a bar drawn
// over itself on a terminal, a line per stage change anywhere else, other
// text never glued to a bar, and what stays true said again at the end.
#include <vdscmd/progress_view.h>
#include <vdscmd/operations.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace wire = vdscmd::wire;

namespace {

constexpr auto kPass = static_cast<uint32_t>(wire::Stage::RescanPass);
constexpr auto kCannotSee = static_cast<uint32_t>(wire::Stage::HostCannotSeeLun);
constexpr auto kStillHas = static_cast<uint32_t>(wire::Stage::HostStillHasDisk);

// What the client gets: progress, other text (an error, a result), the end.
struct Step {
    enum What { Show, Text, Finish } what;
    wire::Progress progress{};
    std::string text{};
};

Step Shown(uint32_t percent, uint32_t stage = 0, std::vector<std::string> values = {}) {
    return {Step::Show, {percent, stage, std::move(values)}};
}
Step Text(std::string text) { return {Step::Text, {}, std::move(text)}; }
Step End() { return {Step::Finish}; }

std::string Bar(unsigned filled, const char* tail) {
    return "\r[" + std::string(filled, '#') + std::string(30 - filled, ' ') + tail;
}

const std::string kPass1 = "host rescan pass 1 of 3, next pass within 5 s";
const std::string kPass2 = "host rescan pass 2 of 3, next pass within 10 s";

}  // namespace

TEST(ProgressView, ATerminalGetsABarAnythingElseALinePerStage) {
    const struct {
        const char* what;
        bool terminal;
        std::vector<Step> steps;
        std::string expected;
    } cases[] = {
        {"a log: the start, then each stage once; no carriage return",
         false,
         {Shown(5), Shown(10), Shown(20, kPass, {"1", "3", "5"}), Shown(40, kPass, {"1", "3", "5"}),
          Shown(60, kPass, {"2", "3", "10"}), Shown(80, kPass, {"3", "3"}), Shown(100), End()},
         "progress: 5%\nprogress: 20% " + kPass1 + "\nprogress: 60% " + kPass2 +
             "\nprogress: 80% host rescan pass 3 of 3\nprogress: 100% host rescan pass 3 of 3\n"},
        {"a log: the pass a disk came in is the last, at 100%, naming no further pass",
         false,
         {Shown(5), Shown(60, kPass, {"2", "3", "10"}), Shown(100), Shown(100), End()},
         "progress: 5%\nprogress: 60% " + kPass2 + "\nprogress: 100% host rescan pass 2 of 3\n"},
        {"a log: an ending with no line before it prints none",
         false,
         {Shown(100), Text("done\n"), End()},
         "done\n"},
        {"a terminal: the bar over itself, the shorter line covering the longer, a new line at the end",
         true,
         {Shown(20, kPass, {"1", "3", "5"}), Shown(40), Shown(100), End()},
         Bar(6, "]  20%  ") + kPass1 + Bar(12, "]  40%") + std::string(2 + kPass1.size(), ' ') + Bar(30, "] 100%") +
             "\n"},
        {"a terminal: an error after a bar starts on a line of its own",
         true,
         {Shown(50), Text("vdsctl: sanprovd went away before the command ended\n"), End()},
         Bar(15, "]  50%") + "\nvdsctl: sanprovd went away before the command ended\n"},
        {"a terminal: an operation that ended before any bar draws none",
         true,
         {Shown(100), Text("done\n"), End()},
         "done\n"},
        {"a log: a disk left behind is a warning at the end, after the result",
         false,
         {Shown(100, kStillHas, {"sdb"}), Text("vdsctl: delete-lun: done\n"), End()},
         "vdsctl: delete-lun: done\nvdsctl: warning: host still has disk sdb; rescan its iSCSI sessions "
         "(iscsiadm -m session -R) or remove the device (echo 1 > /sys/block/sdb/device/delete)\n"},
        {"a terminal: the warning on the bar and again at the end, once",
         true,
         {Shown(50), Shown(100, kCannotSee), End(), End()},
         Bar(15, "]  50%") + Bar(30, "] 100%  host cannot see the LUN") +
             "\nvdsctl: warning: host cannot see the LUN\n"},
        {"a log: a stage this client has no words for shows its code",
         false,
         {Shown(30, 99, {"x"}), End()},
         "progress: 30% stage 99\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        vdscmd::ProgressView view(out, c.terminal);
        for (const Step& step : c.steps) {
            switch (step.what) {
            case Step::Show: view.Show(step.progress); break;
            case Step::Text:
                view.EndLine();
                out << step.text;
                break;
            case Step::Finish: view.Finish(); break;
            }
        }
        EXPECT_EQ(c.expected, out.str()) << c.what;
    }
}

// The bar of one operation looked at again and again: the clock's estimate
// until the host rescan, then each pass a share of what was left, never back,
// below 100 until it ends; values it cannot read leave the estimate alone.
TEST(BarPercent, MovesWithTheRescanPassesAndNeverGoesBack) {
    const struct {
        const char* what;
        std::vector<wire::Progress> looks;
        std::vector<uint32_t> bar;
    } cases[] = {
        {"passes from the start: a share each, the appliance's part counted as one",
         {{10, kPass, {"1", "3", "5"}}, {85, kPass, {"1", "3", "5"}}, {85, kPass, {"2", "3", "10"}}, {85, kPass, {"3", "3"}},
          {100, 0, {}}},
         {25, 25, 50, 75, 100}},
        {"an estimate first: the passes share what it left",
         {{40, 0, {}}, {85, kPass, {"1", "8", "5"}}, {85, kPass, {"2", "8", "10"}}},
         {40, 46, 53}},
        {"the estimate never takes the bar back, nor to 100 while it runs",
         {{60, 0, {}}, {30, 0, {}}, {100, kCannotSee, {}}},
         {60, 60, 100}},
        {"a pass it cannot read is the estimate",
         {{20, kPass, {"x", "3"}}, {30, kPass, {"4", "3"}}, {35, kPass, {"1"}}},
         {20, 30, 35}},
    };
    for (const auto& c : cases) {
        vdscmd::BarPercent bar;
        std::vector<uint32_t> shown;
        for (const wire::Progress& look : c.looks) shown.push_back(bar.Of(look).percent);
        EXPECT_EQ(c.bar, shown) << c.what;
    }
}

// What a queued command waits for, and what a refresh reads, in words: an
// operation on a LUN is "of" it "on" its subsystem, the subsystem's own
// operation "of" it, anything else "on" it; a reading names which of how many;
// a grown LUN's disk is named while it is waited for, and with what to run
// when it kept its size.
TEST(StageText, SaysWhatAnOperationIsOfAndOn) {
    constexpr auto kWaiting = static_cast<uint32_t>(wire::Stage::WaitingFor);
    constexpr auto kReading = static_cast<uint32_t>(wire::Stage::Reading);
    const struct {
        wire::Progress progress;
        std::string text;
    } cases[] = {
        {{0, kWaiting, {"mask-lun", "zarvo-a", "ZarvoLun2"}}, "waiting for mask-lun of ZarvoLun2 on zarvo-a"},
        {{0, kWaiting, {"create-lun", "zarvo-a"}}, "waiting for create-lun on zarvo-a"},
        {{0, kWaiting, {"create-portal-group", "zarvo-i"}}, "waiting for create-portal-group on zarvo-i"},
        {{0, kWaiting, {"refresh", "zarvo-a"}}, "waiting for refresh of zarvo-a"},
        {{0, kWaiting, {"rename-subsystem", "zarvo-a"}}, "waiting for rename-subsystem of zarvo-a"},
        {{0, kReading, {"zarvo-i", "1", "1"}}, "reading zarvo-i (1 of 1)"},
        {{50, kReading, {"zarvo-a", "2", "2"}}, "reading zarvo-a (2 of 2)"},
        {{22, static_cast<uint32_t>(wire::Stage::ApplianceStep), {"volume-offline"}},
         "waiting for the appliance's volume-offline"},
        {{33, static_cast<uint32_t>(wire::Stage::HostDiskTakesSize), {"sdb"}},
         "waiting for host disk sdb to show the LUN's new size"},
        {{100, static_cast<uint32_t>(wire::Stage::HostDiskKeepsSize), {"sdb"}},
         "host disk sdb still has the LUN's old size; rescan it (echo 1 > /sys/block/sdb/device/rescan)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, vdscmd::StageText(c.progress));
}
