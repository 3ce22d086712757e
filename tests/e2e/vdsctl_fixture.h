#pragma once
// The fixture of the tests that run vdsctl against sanprovd holding both
// providers: one vdsctl at a time or in threads of their own, the LUN rows of
// a listing, and appliances made subsystems of their own.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_support.h"

namespace vdsctl_e2e {

inline constexpr const char* kIscsiInitiator = "iqn.1994-05.com.example:vdsctl-e2e";

class VdsctlFixture : public ServiceTest {
protected:
    VdsctlFixture()
        : ServiceTest({.rootPrefix = "vdsctl-e2e",
                       .initiator = kIscsiInitiator,
                       .stopLimit = std::chrono::seconds(120),
                       .stopOnlyIfRunning = true,
                       .killIfStuck = true}) {}

    // One vdsctl; `input` becomes its standard input. Threads that run vdsctl
    // at once give each a `tag` of its own.
    Outcome Vdsctl(const std::string& arguments, const std::string& input = "", const std::string& tag = "") {
        return vdsctl_e2e::Vdsctl(arguments, m_root / ("stderr" + tag), input, m_root / ("stdin" + tag));
    }
    // The rows of `luns` with this name.
    std::vector<nlohmann::json> LunsNamed(const std::string& name, const std::string& options = "") {
        std::vector<nlohmann::json> rows;
        for (const auto& row : Vdsctl("--json " + options + " luns").Json())
            if (row["name"] == name) rows.push_back(row);
        return rows;
    }
    // Skips the test while the model cannot bring up a subsystem of a reachable appliance.
    void RequireSubsystems() {
        const Outcome providers = Vdsctl("--json providers");
        ASSERT_EQ(0, providers.status) << providers.err;
        if (providers.out.find("0x80004001") != std::string::npos)
            GTEST_SKIP() << "the SAN model does not bring up subsystems yet";
    }
    // A LUN made with `options` (which choose its subsystem), then renamed,
    // grown (listed under its new name meanwhile) and deleted, each command
    // succeeding; gives the slowest command's seconds.
    double LunCommandsAnswer(const std::string& options) {
        const Outcome created = Vdsctl("--json " + options + " create-lun --size 32M");
        EXPECT_EQ(0, created.status) << created.err;
        double slowest = created.seconds;
        std::string id;
        for (const auto& document : Documents(created.out))
            if (document.is_array() && document.size() == 1) id = document[0]["id"];
        EXPECT_FALSE(id.empty()) << created.out;
        if (id.empty()) return slowest;
        for (const std::string& command :
             {"rename-lun " + id + " while-held", "extend-lun " + id + " --size 16M", "delete-lun " + id}) {
            const Outcome run = Vdsctl(command);
            EXPECT_EQ(0, run.status) << command << ": " << run.err;
            slowest = std::max(slowest, run.seconds);
            if (command.starts_with("extend")) {
                EXPECT_EQ(1u, LunsNamed("while-held", options).size());
            }
        }
        EXPECT_TRUE(LunsNamed("while-held").empty());
        return slowest;
    }
    // An appliance of its own: every simulator starts with the same serial
    // number, and so the same subsystem id.
    static void MakeDistinct(const e2e::Appliance& appliance, const std::string& name, const std::string& serial) {
        appliance.set(R"({"cluster/enabled": false, "system-info/system-name": ")" + name +
                      R"(", "system-info/system-serial-number": ")" + serial + R"("})");
    }
};

}  // namespace vdsctl_e2e
