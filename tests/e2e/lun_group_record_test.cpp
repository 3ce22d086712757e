// This host's record of the initiator groups and volumes its changes make,
// through the San of a subsystem read from the simulated appliance: a mask
// that cannot record its group sends no change, a recorded empty group goes
// only once it stayed empty longer than another host's mask could leave it,
// and a volume-create answered too late stays recorded as maybe made.
#include "san_fixture.h"

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/group_sweep.h>
#include <model/started_creates.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <korvex/server.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace subsystem_e2e;

namespace {

constexpr const char* kOwnLun = "/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1";
// A port of this host that is not logged in to the appliance, and the group a mask makes for it.
constexpr const char16_t* kNewPort = u"20000000C9ABCDEF";
constexpr const char* kNewGroup = "viaVDS.20:00:00:00:c9:ab:cd:ef";

class GroupRecord : public FcSanTest {
protected:
    std::u16string Appliance() { return san_->GetContainer()->m_filerName; }
    // The appliance's group of that name in fixture form (null when none).
    nlohmann::ordered_json Group(const std::string& name) {
        const auto all = state(sim_);
        for (const auto& group : all["igroups"])
            if (group.value("name", "") == name) return group;
        return nullptr;
    }
    void PutGroup(const std::string& name, std::vector<std::string> initiators) {
        auto s = state(sim_);
        auto& groups = s["igroups"];
        for (auto at = groups.begin(); at != groups.end();) at = (*at)["name"] == name ? groups.erase(at) : at + 1;
        nlohmann::ordered_json group;
        group["name"] = name;
        group["type"] = "fcp";
        group["os-type"] = "windows";
        group["initiators"] = initiators;
        groups.push_back(group);
        load_state(sim_, s);
    }
    bool Recorded(started_creates::Kind kind, const std::string& name) {
        const auto names = started_creates::Names(kind, Appliance());
        return std::find(names.begin(), names.end(), wide(name)) != names.end();
    }
    HRESULT Mask(const std::u16string& mask) {
        ZarvoAsync* async = nullptr;
        const HRESULT queued = san_->SetLunUnmask(id_of_key(*san_, kOwnLun), mask, &async);
        return FAILED(queued) ? queued : Finish(async);
    }
};

// A mask that needs a new group is refused before any change is sent when its
// creation cannot be recorded (the record a directory): the answer names the
// group and the record, and the appliance holds what it held.
TEST_F(GroupRecord, AMaskWhoseNewGroupCannotBeRecordedSendsNoChange) {
    const auto record = std::filesystem::path(root_.path()) / "model" / "started-igroups";
    std::filesystem::create_directories(record);
    const auto before = state(sim_);
    clear_requests(sim_);
    EXPECT_TRUE(FAILED(Mask(kNewPort)));
    const std::string text = error_info_text();
    EXPECT_NE(text.find(std::string("The initiator group '") + kNewGroup + "' is not created"), std::string::npos)
        << text;
    EXPECT_NE(text.find(record.string()), std::string::npos) << text;
    const auto sent = requests(sim_);
    for (const char* change : {"igroup-create", "igroup-add", "igroup-destroy", "lun-map", "lun-unmap"})
        EXPECT_EQ(std::count(sent.begin(), sent.end(), change), 0) << change;
    const auto after = state(sim_);
    EXPECT_TRUE(after["igroups"] == before["igroups"]) << "the groups as they were";
    EXPECT_TRUE(after["luns"] == before["luns"]) << "the maps as they were";
}

// A recorded group left empty by a mask of this host that was cut off is
// removed by a reading only once readings have seen it empty for longer than
// a mask can leave its group empty; one that got an initiator meanwhile (a
// host's mask filled it) stays, and its entry ends.
TEST_F(GroupRecord, ARecordedEmptyGroupGoesOnlyOnceItStayedEmptyLongEnough) {
    const ULONGLONG settle = group_sweep::SettleMs();
    ASSERT_GE(settle, 2ULL * KX_REPLY_TIME_LIMIT_DEFAULT_MS) << "longer than a mask leaves its group empty";
    for (const bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "filled meanwhile" : "left empty");
        PutGroup(kNewGroup, {});
        ASSERT_EQ(started_creates::Add(started_creates::Kind::Igroup, Appliance(), wide(kNewGroup)),
                  started_creates::Added::Recorded);
        started_creates::Leave(started_creates::Kind::Igroup, Appliance(), wide(kNewGroup));

        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        EXPECT_FALSE(Group(kNewGroup).is_null()) << "first seen empty";
        clock_.clock().advance(settle - 1000);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        EXPECT_FALSE(Group(kNewGroup).is_null()) << "not empty long enough";
        EXPECT_TRUE(Recorded(started_creates::Kind::Igroup, kNewGroup));

        if (filled) PutGroup(kNewGroup, {"20:00:00:00:c9:ab:cd:ef"});
        clock_.clock().advance(1000);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        EXPECT_EQ(Group(kNewGroup).is_null(), !filled);
        EXPECT_FALSE(Recorded(started_creates::Kind::Igroup, kNewGroup)) << "the entry ends";
    }
}

// No reading removes a group while a mask change of this host runs on the
// appliance, and a mask change waits for a removal under way.
TEST(GroupSweep, NoGroupIsRemovedWhileAMaskChangeRuns) {
    {
        const group_sweep::MaskRun running(u"appliance-a");
        group_sweep::Sweep sweep(u"appliance-a");
        EXPECT_FALSE(sweep.Claim());
        group_sweep::Sweep other(u"appliance-b");
        EXPECT_TRUE(other.Claim()) << "another appliance's masks do not hold it";
    }
    auto sweep = std::make_unique<group_sweep::Sweep>(u"appliance-a");
    ASSERT_TRUE(sweep->Claim());
    std::atomic<bool> started{false};
    std::thread mask([&] {
        const group_sweep::MaskRun running(u"appliance-a");
        started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(started) << "waits for the removal under way";
    sweep.reset();
    mask.join();
    EXPECT_TRUE(started);
}

// A volume-create answered after the client's time limit may still be carried
// out: the creation fails naming the volume as maybe left, and its entry
// stays, through the listing right after and the readings before the
// appliance makes the volume. One the appliance makes stays this host's
// record's; one still not listed once the appliance would long have made it
// ends.
TEST_F(GroupRecord, AVolumeCreateAnsweredTooLateStaysRecordedAsMaybeMade) {
    struct Limit {
        Limit() { kx_set_reply_time_limit(500); }
        ~Limit() { kx_set_reply_time_limit(KX_REPLY_TIME_LIMIT_DEFAULT_MS); }
    } limit;
    const auto made = [&](const std::string& volume) {
        const auto all = state(sim_);
        for (const auto& v : all["volumes"])
            if (v.value("name", "") == volume) return true;
        return false;
    };
    const auto open = [&](const std::string& gate) {
        sim_.control("POST", "/sim/gates/open", R"({"gate": ")" + gate + "\"}");
    };
    // The create held at the gate: its reply comes after the client gave up.
    const auto createLate = [&](const std::string& gate) {
        sim_.fault(R"({"kind": "delay", "request": "volume-create", "gate": ")" + gate + "\"}");
        const auto before = started_creates::Names(started_creates::Kind::Volume, Appliance());
        ZarvoAsync* async = nullptr;
        EXPECT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, u"", nullptr, &async), S_OK);
        EXPECT_TRUE(FAILED(Finish(async)));
        const std::string text = error_info_text();
        EXPECT_NE(text.find("did not answer within 0.5 seconds"), std::string::npos) << text;
        auto names = started_creates::Names(started_creates::Kind::Volume, Appliance());
        for (const auto& name : before) std::erase(names, name);
        if (names.size() != 1u) return std::string();
        const std::string volume = WStringToString(names.front());
        EXPECT_NE(text.find("The volume '" + volume + "' may be left on the appliance"), std::string::npos) << text;
        // A reading before the appliance makes it keeps the entry.
        EXPECT_EQ(san_->RefreshSubSystem(), S_OK);
        EXPECT_FALSE(made(volume));
        EXPECT_TRUE(Recorded(started_creates::Kind::Volume, volume)) << "kept while the appliance may make it";
        return volume;
    };

    const std::string late = createLate("late");
    ASSERT_FALSE(late.empty()) << "the entry stays";
    // The appliance makes it late; it stays this host's record's, and the next creation takes another name.
    open("late");
    for (int i = 0; i < 100 && !made(late); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(made(late));
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_TRUE(Recorded(started_creates::Kind::Volume, late));
    GUID id{};
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, u"", nullptr, &async), S_OK);
    EXPECT_EQ(Finish(async, &id), S_OK) << error_info_text();

    // Never made: the entry stays until the appliance would long have made it.
    const std::string never = createLate("never");
    ASSERT_FALSE(never.empty()) << "the entry stays";
    clock_.clock().advance(group_sweep::SettleMs() - 1000);
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_TRUE(Recorded(started_creates::Kind::Volume, never)) << "within the bound";
    clock_.clock().advance(1000);
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_FALSE(Recorded(started_creates::Kind::Volume, never)) << "past the bound";
    open("never");
}

}  // namespace
