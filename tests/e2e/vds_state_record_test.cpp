// The state root's records of started creations and deletions, damaged by
// hand before the service starts: every appliance is still read, the damaged
// lines are named in the event log and kept, and nothing on an appliance is
// changed on their account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;

namespace {

class DamagedRecords : public vdsctl_e2e::VdsctlFixture {};

}  // namespace

TEST_F(DamagedRecords, ADamagedLineInEitherRecordLeavesEveryApplianceReadAndIsNamed) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const std::vector<std::pair<std::string, std::vector<std::string>>> records = {
        {"started-creates", {"127.49.0.99\tZarvoVolume9%zz", fc.address() + "\tZarvoVolume8%g0"}},
        {"started-deletes",
         {"127.49.0.99\t/vol/ZarvoVolume9%zz/lun\tserial\t8388608\t", fc.address() + "\t/vol/vol0%zz/lun0\ts\t1\t"}},
    };
    fs::create_directories(m_root / "model");
    for (const auto& [file, lines] : records) {
        std::ofstream out(m_root / "model" / file);
        for (const std::string& line : lines) out << line << "\n";
    }

    const auto subsystems = Vdsctl("--json subsystems");
    ASSERT_EQ(0, subsystems.status) << subsystems.err;
    ASSERT_EQ(1u, subsystems.Json().size()) << subsystems.out;
    EXPECT_EQ(1u, LunsNamed("lun0").size());
    ASSERT_EQ(0, Vdsctl("refresh").status);

    const std::string log = vdsctl_e2e::ReadFile(m_root / "eventlog" / "SanProvD.jsonl");
    for (const auto& [file, lines] : records) {
        SCOPED_TRACE(file);
        const fs::path path = m_root / "model" / file;
        // One event for the file, naming each of its damaged lines.
        const std::string named = "Line 1 and 2 of " + path.string();
        const size_t at = log.find(named);
        EXPECT_NE(std::string::npos, at) << log;
        EXPECT_EQ(std::string::npos, log.find(named, at + 1)) << "named once";
        std::vector<std::string> kept;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) kept.push_back(line);
        EXPECT_EQ(lines, kept) << "kept as they are";
    }
    const auto requests = nlohmann::json::parse(fc.control("GET", "/sim/log").body, nullptr, false);
    for (const auto& entry : requests) {
        const std::string request = entry.value("request", nlohmann::json()).is_string() ? entry["request"] : "";
        EXPECT_EQ(std::string::npos, request.find("destroy")) << "nothing destroyed on their account";
        EXPECT_NE("volume-offline", request);
    }
}
