// Two hosts creating LUNs on the same appliance at the same moment.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "two_host_lun_support.h"
#include "two_host_support.h"

namespace {

using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;

// Host A's creation is held at one of its steps while host B creates: both
// read the same free number, and B finds A's volume there. Each ends with a
// LUN of its own, online and mapped to its own host alone; nothing of the
// other's is taken offline or destroyed.
TEST_F(TwoHostTest, TwoCreatesAtOnceEachMakeALunOfTheirOwn) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        const e2e::Appliance* appliance;
        std::string a, b;  // each host's initiator
        const char* held;  // A's step held while B creates
    };
    const Case cases[] = {
        {"fc", &fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator, "qtree-create"},
        {"fc", &fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator, "lun-create-by-size"},
        {"iscsi", &iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator, "qtree-create"},
        {"iscsi", &iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator, "lun-create-by-size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + ", A held at " + c.held);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        ASSERT_EQ(0, A(provider + "refresh").status);
        ASSERT_EQ(0, B(provider + "refresh").status);
        c.appliance->control("POST", "/sim/log/clear");
        c.appliance->fault(std::string(R"({"kind": "delay", "delay": 6, "request": ")") + c.held + "\"}");
        Outcome createdA;
        std::thread hostA([&] { createdA = A("--json " + provider + "create-lun --size 8M --mask " + c.a, "a"); });
        const bool held = two_host_e2e::Received(*c.appliance, c.held);
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        hostA.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(0, createdA.status) << createdA.err;
        EXPECT_EQ(0, createdB.status) << createdB.err;
        const auto lunA = CreatedLun(createdA), lunB = CreatedLun(createdB);
        ASSERT_FALSE(lunA.is_null()) << createdA.out;
        ASSERT_FALSE(lunB.is_null()) << createdB.out;
        EXPECT_NE(lunA["identification"], lunB["identification"]);
        // On the appliance: both LUNs, online, each mapped to its own host's group alone.
        for (const auto& [lun, initiator] : {std::pair{lunA, c.a}, std::pair{lunB, c.b}}) {
            const auto held = two_host_e2e::ApplianceLun(*c.appliance, lun.value("identification", ""));
            ASSERT_FALSE(held.is_null()) << lun;
            EXPECT_TRUE(held.value("online", false)) << held;
            ASSERT_EQ(1u, held.value("maps", nlohmann::json::object()).size()) << held;
            EXPECT_NE(std::string::npos, held["maps"].begin().key().find(initiator)) << held;
        }
        // And each host lists its own LUN with its own mask.
        const auto maskOf = [](const Outcome& luns, const nlohmann::json& lun) {
            return Row(luns, lun["name"]).value("mask", nlohmann::json());
        };
        EXPECT_EQ(nlohmann::json({c.a}), maskOf(A("--json " + provider + "luns"), lunA));
        EXPECT_EQ(nlohmann::json({c.b}), maskOf(B("--json " + provider + "luns"), lunB));
        c.appliance->control("POST", "/sim/faults/clear");
    }
}

}  // namespace
