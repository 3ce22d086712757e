// Two hosts, each with its own sanprovd, on the same appliances.
#include <gtest/gtest.h>

#include <string>

#include "two_host_support.h"

namespace {

using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;

// Each host's LUN, made for its own initiator, is listed by the other host
// after a refresh, with the mask the appliance holds.
TEST_F(TwoHostTest, EachHostListsTheOthersLunAfterARefresh) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        std::string a, b;  // each host's initiator
    };
    const Case cases[] = {{"fc", e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
                          {"iscsi", vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const Outcome createdA = A("--json " + provider + "create-lun --size 8M --mask " + c.a);
        ASSERT_EQ(0, createdA.status) << createdA.err;
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        ASSERT_EQ(0, createdB.status) << createdB.err;
        const std::string nameA = CreatedLun(createdA).value("name", "");
        const std::string nameB = CreatedLun(createdB).value("name", "");
        ASSERT_NE(nameA, nameB);

        ASSERT_EQ(0, A(provider + "refresh").status);
        ASSERT_EQ(0, B(provider + "refresh").status);
        const auto seenByA = Row(A("--json " + provider + "luns"), nameB);
        const auto seenByB = Row(B("--json " + provider + "luns"), nameA);
        EXPECT_EQ(nlohmann::json({c.b}), seenByA.value("mask", nlohmann::json())) << seenByA;
        EXPECT_EQ(nlohmann::json({c.a}), seenByB.value("mask", nlohmann::json())) << seenByB;
    }
    EXPECT_EQ(1u, m_host->Disks().size()) << "host A's disk of its FC LUN";
    EXPECT_EQ(1u, m_b->host().Disks().size()) << "host B's disk of its FC LUN";
}

}  // namespace
