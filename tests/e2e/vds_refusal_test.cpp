// A change refused before any work (a LUN name that several subsystems
// hold): watch, which a script follows to learn what happened, never shows it
// done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using vdsctl_e2e::Background;
using vdsctl_e2e::OperationRecords;
using vdsctl_e2e::Outcome;

namespace {

class VdsRefusalTest : public vdsctl_e2e::VdsctlFixture {};

}  // namespace

TEST_F(VdsRefusalTest, AnAmbiguousLunNameShowsNoOperationDoneInWatch) {
    e2e::Appliance fc, iscsi;
    MakeDistinct(fc, "zarvo-f", "3003519");
    MakeDistinct(iscsi, "zarvo-i", "3003520");
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    ASSERT_EQ(2u, LunsNamed("lun0").size());
    Background watch("--json watch 120", m_root / "watch", Background::Errors::apart);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; }, 30s));

    const std::vector<std::string> refused = {"delete-lun lun0", "extend-lun lun0 --size 64M", "rename-lun lun0 other"};
    for (const std::string& line : refused) {
        const Outcome run = Vdsctl(line);
        EXPECT_EQ(1, run.status) << line << "\n" << run.err;
        EXPECT_NE(std::string::npos, run.err.find("the name matches 2 LUNs")) << line << "\n" << run.err;
    }
    // A change that runs after them: once watch shows its end, it has shown theirs.
    ASSERT_EQ(0, Vdsctl("--provider iscsi set-alias after-the-refusals").status);
    ASSERT_TRUE(vdsctl_e2e::WaitUntil(
        [&] {
            const auto records = OperationRecords(watch.Output(), "set-alias");
            return !records.empty() && records.back().value("finished", false);
        },
        30s))
        << watch.Output();
    for (const char* operation : {"delete-lun", "extend-lun", "rename-lun"})
        for (const json& record : OperationRecords(watch.Output(), operation))
            EXPECT_TRUE(!record.value("finished", false) || record["failure"].is_string())
                << "a refused " << operation << " shown done: " << record;
    EXPECT_EQ(2u, LunsNamed("lun0").size()) << "nothing was changed";
}
