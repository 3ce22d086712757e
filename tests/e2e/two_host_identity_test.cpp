// A LUN's id names that LUN for its life, on each host that lists it: a LUN
// made later at the same path gets an id of its own, and a rename on another
// host is a change of the same LUN.
#include <gtest/gtest.h>

#include <string>

#include "two_host_lun_support.h"
#include "two_host_support.h"

namespace {

using two_host_e2e::Outcome;
using two_host_e2e::TwoHostTest;

class TwoHostIdentity : public TwoHostTest {
protected:
    // The id a host lists the LUN of that name under ("" when none).
    static std::string IdIn(const Outcome& luns, const std::string& name) {
        const auto row = Row(luns, name);
        return row.is_object() ? row.value("id", "") : "";
    }
    // Growing the LUN by its id must not reach another LUN: the command fails
    // and the appliance's LUN at `path` keeps its size.
    void ExpectNamesNothing(const e2e::Appliance& appliance, const std::string& path, const Outcome& run) {
        EXPECT_NE(0, run.status) << run.out << run.err;
        EXPECT_EQ(8u << 20, two_host_e2e::ApplianceLun(appliance, path).value("size", 0ull));
    }
};

// Across a deletion and a creation at the same path, a rename on the other
// host and a restart of the service, each host's id of a LUN stays that
// LUN's, and an id that named a LUN that is gone names nothing.
TEST_F(TwoHostIdentity, ALunsIdIsItsOwnForItsLifeOnEveryHost) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const auto& [provider, appliance] : {std::pair{"fc", &fc}, std::pair{"iscsi", &iscsi}}) {
        SCOPED_TRACE(provider);
        const std::string on = std::string("--provider ") + provider + " ";
        const auto first = CreatedLun(A("--json " + on + "create-lun --size 8M"));
        ASSERT_TRUE(first.is_object());
        const std::string name = first["name"], path = first["identification"], firstOnA = first["id"];
        ASSERT_EQ(0, B(on + "refresh").status);
        const std::string firstOnB = IdIn(B("--json " + on + "luns"), name);
        ASSERT_FALSE(firstOnB.empty());

        // Deleted, and another LUN made at the same path.
        ASSERT_EQ(0, A("delete-lun " + firstOnA).status);
        const auto second = CreatedLun(A("--json " + on + "create-lun --size 8M"));
        ASSERT_TRUE(second.is_object());
        ASSERT_EQ(path, second.value("identification", ""));
        const std::string secondOnA = second["id"];
        EXPECT_NE(firstOnA, secondOnA);
        ExpectNamesNothing(*appliance, path, A("extend-lun " + firstOnA + " --size 4M"));
        ASSERT_EQ(0, B(on + "refresh").status);
        const std::string secondOnB = IdIn(B("--json " + on + "luns"), name);
        EXPECT_NE(firstOnB, secondOnB);
        ExpectNamesNothing(*appliance, path, B("extend-lun " + firstOnB + " --size 4M"));

        // Renamed on B: the same LUN, under the same id, on A too.
        const Outcome renamed = B("rename-lun " + secondOnB + " h2-name");
        ASSERT_EQ(0, renamed.status) << renamed.err;
        EXPECT_EQ(secondOnB, IdIn(B("--json " + on + "luns"), "h2-name"));
        ASSERT_EQ(0, A(on + "refresh").status);
        EXPECT_EQ(secondOnA, IdIn(A("--json " + on + "luns"), "h2-name"));

        // A restart gives the service's objects ids of this run; each stays
        // its LUN's through a rename on the other host as before.
        KillServiceOfA();
        ASSERT_EQ(0, A(on + "refresh").status);
        const std::string afterRestart = IdIn(A("--json " + on + "luns"), "h2-name");
        ASSERT_FALSE(afterRestart.empty());
        ASSERT_EQ(0, B("rename-lun " + secondOnB + " " + name).status);
        ASSERT_EQ(0, A(on + "refresh").status);
        EXPECT_EQ(afterRestart, IdIn(A("--json " + on + "luns"), name));
        EXPECT_EQ(secondOnB, IdIn(B("--json " + on + "luns"), name));
    }
}

// Host B renames its LUN, which host A read while another LUN carried the
// same serial number. A, not refreshed, changes it by its id: the change is
// refused naming the LUN's new path (never "no longer on the appliance"),
// nothing is written, and A lists it under its new name with the same id,
// which its deletion then takes.
TEST_F(TwoHostIdentity, AChangeAfterAnotherHostsRenameNamesTheNewPathAndTheIdStays) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const auto& [provider, applianceOf] : {std::pair{"fc", &fc}, std::pair{"iscsi", &iscsi}}) {
        SCOPED_TRACE(provider);
        e2e::Appliance* const appliance = applianceOf;  // a lambda may not capture a structured binding (clang 14)
        const std::string on = std::string("--provider ") + provider + " ";
        const auto made = CreatedLun(B("--json " + on + "create-lun --size 8M"));
        ASSERT_TRUE(made.is_object());
        const std::string name = made["name"], path = made["identification"], idOnB = made["id"];
        // The fixture's unmapped LUN carries the new LUN's serial number while A reads it, then no longer.
        const auto serialOf = [&](const std::string& at) {
            return two_host_e2e::ApplianceLun(*appliance, at).value("serial-number", "");
        };
        const std::string other = "/vol/vol_dr/dr_lun", otherSerial = serialOf(other);
        const auto setOtherSerial = [&](const std::string& serial) {
            const auto all = nlohmann::json::parse(appliance->control("GET", "/sim/state").body);
            for (size_t i = 0; i < all["luns"].size(); ++i)
                if (all["luns"][i].value("path", "") == other)
                    appliance->set(nlohmann::json{{"luns/" + std::to_string(i) + "/serial-number", serial}}.dump());
        };
        setOtherSerial(serialOf(path));
        ASSERT_EQ(0, A(on + "refresh").status);
        const std::string id = IdIn(A("--json " + on + "luns"), name);
        ASSERT_FALSE(id.empty());
        setOtherSerial(otherSerial);
        ASSERT_EQ(0, A(on + "refresh").status);
        ASSERT_EQ(id, IdIn(A("--json " + on + "luns"), name));

        ASSERT_EQ(0, B("rename-lun " + idOnB + " renamed-" + provider).status);
        const std::string renamed = path.substr(0, path.rfind('/') + 1) + "renamed-" + provider;
        ASSERT_TRUE(two_host_e2e::ApplianceLun(*appliance, renamed).is_object());
        appliance->control("POST", "/sim/log/clear");
        const Outcome extended = A("extend-lun " + id + " --size 4M");
        EXPECT_EQ(1, extended.status);
        EXPECT_NE(std::string::npos, extended.err.find("renamed to '" + renamed + "'")) << extended.err;
        EXPECT_EQ(std::string::npos, extended.err.find("no longer on the appliance")) << extended.err;
        EXPECT_EQ(8u << 20, two_host_e2e::ApplianceLun(*appliance, renamed).value("size", 0ull));
        const auto log = nlohmann::json::parse(appliance->control("GET", "/sim/log").body, nullptr, false);
        for (const auto& entry : log) EXPECT_NE(nlohmann::json("lun-resize"), entry.value("request", nlohmann::json()));

        EXPECT_EQ(id, IdIn(A("--json " + on + "luns"), "renamed-" + std::string(provider)));
        const Outcome deleted = A("delete-lun " + id);
        EXPECT_EQ(0, deleted.status) << deleted.err;
        EXPECT_TRUE(two_host_e2e::ApplianceLun(*appliance, renamed).is_null());
    }
}

}  // namespace
