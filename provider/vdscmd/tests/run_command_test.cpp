// The service checks a command line as the client does: a line that a client
// sent unchecked is refused before any provider is loaded.
#include "../src/session.h"

#include <vdscmd/arguments.h>
#include <vdscmd/commands.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace {

class CollectedOutput final : public vdscmd::CommandOutput {
public:
    void Write(vdscmd::wire::Kind kind, std::string_view bytes) override {
        (kind == vdscmd::wire::Kind::Out ? out : err).append(bytes);
    }
    bool Gone() override { return false; }
    std::string out, err;
};

// The percentages of the progress frames, in order.
class ProgressOutput final : public vdscmd::CommandOutput {
public:
    void Write(vdscmd::wire::Kind kind, std::string_view bytes) override {
        if (kind != vdscmd::wire::Kind::Progress) {
            (kind == vdscmd::wire::Kind::Out ? out : err).append(bytes);
            return;
        }
        std::vector<uint8_t> frame{static_cast<uint8_t>(kind)};
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        if (const auto m = vdscmd::wire::DecodeMessage(frame)) percents.push_back(m->progress.percent);
    }
    bool Gone() override { return false; }
    std::string out, err;
    std::vector<uint32_t> percents;
};

}  // namespace

// A command that throws (no thread could be started for it) fails saying
// why, and the progress it showed does not end at 100% first.
TEST(VdsRunCommand, ACommandThatThrowsSaysWhyAndEndsNoProgressAtAHundred) {
    vdscmd::VdsHost host;
    const std::atomic<bool> stopping{false};
    ProgressOutput output;
    vdscmd::Arguments args;
    args.command = "refresh";
    int status = 0;
    {
        vdscmd::Session session(host, args, output, stopping);
        status = vdscmd::RunHandler(session, [](vdscmd::Session& s) -> int {
            s.ShowProgress({40, 0, {}});
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    }
    EXPECT_EQ(vdscmd::kExitFailed, status);
    EXPECT_EQ(std::vector<uint32_t>{40}, output.percents);
    EXPECT_EQ(0u, output.err.find("vdsctl: refresh failed: internal error: ")) << output.err;
    EXPECT_TRUE(output.out.empty()) << output.out;
}

TEST(VdsRunCommand, ARefusedLineOrHelpLoadsNoProvider) {
    vdscmd::VdsHost host;
    const std::atomic<bool> stopping{false};
    const struct {
        std::vector<std::string> line;
        int status;
        const char* said;
    } cases[] = {
        {{"create-lun", "--size", "nan"}, vdscmd::kExitUsage, "create-lun: --size \"nan\" is not a size"},
        {{"--provider", "xyz", "refresh"}, vdscmd::kExitUsage, "refresh: --provider \"xyz\""},
        {{"set-lb-policy", "lun0", "9"}, vdscmd::kExitUsage, "POLICY \"9\""},
        {{"refresh", "--help"}, vdscmd::kExitDone, "usage: vdsctl [OPTIONS] refresh"},
    };
    for (const auto& c : cases) {
        CollectedOutput output;
        EXPECT_EQ(c.status, vdscmd::RunCommand(host, {c.line, std::nullopt}, output, stopping)) << c.said;
        EXPECT_NE(std::string::npos, (output.out + output.err).find(c.said)) << output.out << output.err;
    }
    EXPECT_TRUE(host.Providers().empty());
}
