// vdsctl against sanprovd: a LUN change that fails says why, in the
// appliance's words, and one that is refused changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Outcome;

class LunOutcome : public vdsctl_e2e::ServiceTest {
protected:
    LunOutcome()
        : ServiceTest({.rootPrefix = "vdsctl-outcome",
                       .initiator = "iqn.1994-05.com.example:outcome",
                       .stopLimit = 60s}) {}

    void FollowWithHost(const e2e::Appliance& appliance) {
        m_host = std::make_unique<e2e::SimulatedHost>(
            std::vector<std::string>{appliance.address() + ":" + std::to_string(appliance.port())},
            "iqn.1994-05.com.example:outcome");
        m_host->Export();
    }
    // The listed LUN rows of that name.
    std::vector<nlohmann::json> LunsNamed(const std::string& name) {
        std::vector<nlohmann::json> rows;
        const auto all = nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false);
        if (all.is_array())
            for (const auto& row : all)
                if (row.value("name", "") == name) rows.push_back(row);
        return rows;
    }
};

// The command line shows the appliance's own reason, for queued work and for
// calls made at once, and a subsystem whose appliance does not answer is not
// taken for one without space.
TEST_F(LunOutcome, AFailureShowsTheAppliancesReason) {
    e2e::Appliance fc;
    FollowWithHost(fc);
    Store(fc.address(), 2);
    ASSERT_EQ(0, Vdsctl("--json luns").status);

    const Outcome tiny = Vdsctl("--provider fc create-lun --size 10");
    EXPECT_EQ(1, tiny.status);
    EXPECT_NE(std::string::npos, tiny.err.find("Invalid LUN size 10")) << tiny.err;

    ASSERT_TRUE(fc.shutdown()) << "the appliance stops answering";
    const Outcome renamed = Vdsctl("rename-lun lun0 other");
    EXPECT_EQ(1, renamed.status);
    EXPECT_EQ(std::string::npos, renamed.err.find("Unspecified error")) << renamed.err;
    EXPECT_NE(std::string::npos, renamed.err.find(fc.address())) << renamed.err;

    const Outcome created = Vdsctl("--provider fc create-lun --size 64M");
    EXPECT_EQ(1, created.status);
    EXPECT_EQ(std::string::npos, created.err.find("0x8004240F")) << created.err;
    EXPECT_NE(std::string::npos, created.err.find(fc.address())) << created.err;
}

// The host side: a LUN of this host is a disk again after a failed delete,
// and a LUN mapped only to another host's port never makes anything wait.
TEST_F(LunOutcome, AFailedDeleteGivesTheHostItsDiskBackAndOtherHostsLunsCostNoWait) {
    e2e::Appliance fc;
    FollowWithHost(fc);
    Store(fc.address(), 2);
    ASSERT_EQ(0, Vdsctl("--json luns").status);
    const Outcome created =
        Vdsctl(std::string("--provider fc create-lun --size 64M --mask ") + e2e::SimulatedHost::kFcInitiator);
    ASSERT_EQ(0, created.status) << created.err;
    const auto rows = nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false);
    std::string name;
    for (const auto& row : rows)
        if (row.value("mask", nlohmann::json()) == nlohmann::json({e2e::SimulatedHost::kFcInitiator})) name = row["name"];
    ASSERT_FALSE(name.empty()) << rows.dump();
    const auto disks = m_host->Disks();
    ASSERT_EQ(1u, disks.size());

    fc.fault(R"({"kind": "errno", "request": "volume-destroy", "errno": 13041, "reason": "volume has clones"})");
    const Outcome refused = Vdsctl("delete-lun " + name);
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("volume has clones")) << refused.err;
    EXPECT_EQ(disks[0].serial, m_host->DiskWithSerial(disks[0].serial).serial) << "the disk is back";
    fc.control("POST", "/sim/faults/clear");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Vdsctl("delete-lun " + name).status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    EXPECT_TRUE(m_host->Disks().empty());

    ASSERT_EQ(0, Vdsctl(std::string("--provider fc create-lun --size 64M --mask ") +
                        e2e::SimulatedHost::kOtherFcInitiator)
                     .status);
    std::string other;
    for (const auto& row : nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false))
        if (row.value("mask", nlohmann::json()) == nlohmann::json({e2e::SimulatedHost::kOtherFcInitiator}) && row.value("name", "").find("ZarvoLun") == 0 &&
            row.value("name", "") != "ZarvoLun1")
            other = row["name"];
    ASSERT_FALSE(other.empty());
    // Another host's LUN is not deleted until it is unmasked.
    const Outcome refusedOther = Vdsctl("delete-lun " + other);
    EXPECT_EQ(1, refusedOther.status);
    EXPECT_NE(std::string::npos, refusedOther.err.find(e2e::SimulatedHost::kOtherFcInitiator)) << refusedOther.err;
    ASSERT_EQ(0, Vdsctl("mask-lun " + other + " ''").status);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Vdsctl("delete-lun " + other).status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "nothing on this host to wait for";
}

}  // namespace

namespace {

// Each command sends what its work needs and no more: the host's login to the
// appliance and its cluster partner is checked once, only when this host's
// ports gain or lose the LUN, and neither appliance is logged in to again
// after a switch to the partner.
TEST_F(LunOutcome, EachCommandSendsOnlyTheRequestsItsWorkNeeds) {
    e2e::Appliance fc{e2e::Appliance::WithPartner{}};
    FollowWithHost(fc);
    Store(fc.address(), 2);
    ASSERT_EQ(0, Vdsctl("--json luns").status);
    const auto names = [](const e2e::Appliance& appliance) {
        const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
        std::string text;
        for (const auto& entry : log) text += entry.value("request", "-") + " ";
        appliance.control("POST", "/sim/log/clear");
        return text;
    };
    const auto sent = [&](const std::string& command) {
        names(fc);
        names(*fc.partner());
        const Outcome outcome = Vdsctl(command);
        EXPECT_EQ(0, outcome.status) << command << "\n" << outcome.err;
        return names(fc) + "| " + names(*fc.partner());
    };
    const std::string mask = e2e::SimulatedHost::kFcInitiator;
    const std::string login = "fcp-adapter-initiators-list-info ";
    EXPECT_EQ(sent("--provider fc create-lun --size 64M --mask " + mask),
              "aggr-get-root-name aggr-list-info lun-list-info aggr-get-root-name aggr-list-info volume-create "
              "volume-list-info qtree-create lun-create-by-size lun-get-serial-number igroup-list-info igroup-create igroup-add "
              "lun-map lun-map-list-info " + login + "| " + login);
    std::string name;
    for (const auto& row : nlohmann::json::parse(Vdsctl("--json luns").out, nullptr, false))
        if (row.value("mask", nlohmann::json()) == nlohmann::json({mask})) name = row["name"];
    ASSERT_FALSE(name.empty());
    // Every change reads the LUN (and a mask or a delete its maps) as the
    // appliance holds it first; a mask reads its maps back after, and a
    // delete reads its volume, then the maps again at the name it sets the
    // LUN aside under, while its volume is online, and what the volume holds
    // last, with the volume itself.
    const std::string read = "lun-list-info ", maps = "lun-map-list-info ";
    EXPECT_EQ(sent("extend-lun " + name + " --size 4M"), read + "lun-resize | ");
    EXPECT_EQ(sent("mask-lun " + name + " ''"), read + maps + "lun-unmap " + maps + login + "| " + login);
    EXPECT_EQ(sent("mask-lun " + name + " " + mask), read + maps + "igroup-list-info lun-map " + maps + login + "| " + login);
    EXPECT_EQ(sent("rename-lun " + name + " renamed"), read + "lun-move | ");
    EXPECT_EQ(sent("delete-lun renamed"),
              read + maps + "lun-offline " + login + "volume-list-info lun-move " + maps + read +
                  "volume-list-info volume-offline volume-destroy | " + login);
}

}  // namespace
