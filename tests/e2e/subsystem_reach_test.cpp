// What a subsystem makes of an appliance that is slow, that stops answering,
// that this host is not logged in to, and the changes it announces for masks
// and portal moves.
#include "san_fixture.h"

#include <model/appliance_contact.h>
#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_portal_group.h>
#include <model/iscsi_target.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <korvex/server.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace subsystem_e2e;
namespace code = notification_code;

namespace {

bool announced(const std::vector<std::vector<Delivered>>& batches, const Delivered& wanted) {
    for (const auto& batch : batches)
        if (std::find(batch.begin(), batch.end(), wanted) != batch.end()) return true;
    return false;
}

VDS_SUB_SYSTEM_PROP status_of(ZarvoSan& san) {
    SubSystemProperties properties;
    san.GetProperties(properties);
    return properties.m_prop;
}

// A Fibre Channel subsystem whose readings are bounded by a second to start
// with and a fifth of a second per request.
class SlowAppliance : public ::testing::Test {
protected:
    void SetUp() override {
        const auto sysfs = std::filesystem::path(root_.path()) / "sys";
        std::filesystem::create_directories(sysfs / "class/scsi_host");
        ::setenv("SANPROV_SYSFS_ROOT", sysfs.c_str(), 1);
        ReadingBound::SetLimits(1000, 200);
    }
    void TearDown() override {
        san_.reset();
        ReadingBound::SetLimits(0, 0);
        ::unsetenv("SANPROV_SYSFS_ROOT");
    }
    HRESULT Load() {
        san_ = std::make_unique<ZarvoSan>();
        san_->SetNotifier(&notifier_);
        return san_->Initialize(record_for(sim_.address(), FILER_TYPE_FCP), FILER_TYPE_FCP, true);
    }
    // Every request answered that many seconds late.
    void MakeSlow(int seconds = 2) const {
        sim_.fault(R"({"kind": "delay", "delay": )" + std::to_string(seconds) + R"(, "count": -1})");
    }
    static double Seconds(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }

    TestRoot root_;
    e2e::Appliance sim_;
    RecordingNotifier notifier_;
    std::unique_ptr<ZarvoSan> san_;
};

// Unbounded, a reading of an appliance that answers every request late
// takes as many delays as it sends requests (a score here). A reply later
// than the whole allowance of a request ends the reading as surely as one
// later than a fraction of it.
TEST_F(SlowAppliance, AReadingPastItsBoundFailsShowsTheSubsystemOfflineAndAGoodReadingBringsItBack) {
    const struct {
        unsigned baseMs;
        unsigned perRequestMs;
        int delay;
    } cases[] = {{1000, 200, 2}, {4000, 1000, 3}};
    ASSERT_EQ(Load(), S_OK);
    const GUID id = san_->GetId();
    EXPECT_EQ(status_of(*san_).status, VDS_SSS_ONLINE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perRequestMs);
        ReadingBound::SetLimits(c.baseMs, c.perRequestMs);
        notifier_.clear();
        clear_requests(sim_);
        MakeSlow(c.delay);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(FAILED(san_->RefreshSubSystem()));
        // Slow is not gone: the failure says how long the subsystem, by its name, was waited for.
        const std::string why = error_info_text();
        SubSystemProperties properties;
        san_->GetProperties(properties);
        const std::string name = WStringToString(properties.m_strFriendlyName);
        EXPECT_EQ(0u, why.find("Subsystem \"" + name + " (" + sim_.address() + ")\" did not answer within ")) << why;
        EXPECT_NE(std::string::npos, why.find(" seconds; its objects are as last read.")) << why;
        EXPECT_EQ(std::string::npos, why.find("offline or unreachable")) << why;
        EXPECT_LT(Seconds(start), 8.0);
        EXPECT_LE(requests(sim_).size(), 2u) << "past the bound no request is sent";
        EXPECT_EQ(status_of(*san_).status, VDS_SSS_OFFLINE);
        EXPECT_EQ(status_of(*san_).health, VDS_H_FAILED);
        EXPECT_TRUE(announced(notifier_.batches(), {code::SubSystemModify, id}));

        sim_.control("POST", "/sim/faults/clear");
        notifier_.clear();
        EXPECT_EQ(san_->RefreshSubSystem(), S_OK);
        EXPECT_EQ(status_of(*san_).status, VDS_SSS_ONLINE);
        EXPECT_EQ(status_of(*san_).health, VDS_H_HEALTHY);
        EXPECT_TRUE(announced(notifier_.batches(), {code::SubSystemModify, id}));
    }
}

TEST_F(SlowAppliance, ALoadOfASlowApplianceFailsWithinItsBound) {
    MakeSlow();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(FAILED(Load()));
    EXPECT_LT(Seconds(start), 12.0);
    EXPECT_FALSE(kx_thread_bounded()) << "the bound ends with the load";
}

// A command that cannot reach the appliance shows the subsystem offline, one
// the appliance answers (even with a refusal) brings it back.
TEST_F(FcSanTest, ACommandThatCannotReachTheApplianceShowsTheSubsystemOfflineUntilTheNextAnswer) {
    const GUID id = san_->GetId();
    SubSystemProperties properties;
    san_->GetProperties(properties);
    const std::u16string name = properties.m_strFriendlyName;  // set again: no change of its own to announce
    const std::vector<std::vector<Delivered>> subsystemChange{{{code::SubSystemModify, id}}};
    kx_set_reply_time_limit(300);
    const struct {
        const char* what;
        const char* fault;
    } lost[] = {
        {"connection reset", R"({"kind": "drop", "reset": true})"},
        {"no answer in time", R"({"kind": "delay", "delay": 2})"},
    };
    for (const auto& c : lost) {
        notifier_.clear();
        sim_.fault(c.fault);
        EXPECT_TRUE(FAILED(san_->SetName(name))) << c.what;
        EXPECT_EQ(status_of(*san_).status, VDS_SSS_OFFLINE) << c.what;
        EXPECT_EQ(notifier_.batches(), subsystemChange) << c.what;

        // Refused, but answered: the appliance is there.
        notifier_.clear();
        sim_.fault(R"({"kind": "errno", "errno": 13005, "reason": "busy"})");
        EXPECT_TRUE(FAILED(san_->SetName(name))) << c.what;
        EXPECT_EQ(status_of(*san_).status, VDS_SSS_ONLINE) << c.what;
        EXPECT_EQ(notifier_.batches(), subsystemChange) << c.what;
    }
    kx_set_reply_time_limit(KX_REPLY_TIME_LIMIT_DEFAULT_MS);
    // Answered while online: nothing to announce.
    notifier_.clear();
    EXPECT_EQ(san_->SetName(name), S_OK);
    EXPECT_TRUE(notifier_.batches().empty());
}

constexpr const char16_t* kHostPort = u"10000000C96B3D1B";  // a port of the host's HBA fixture, on adapter 0d

class HostAndMask : public FcSanTest {
protected:
    struct Outcome {
        HRESULT result;
        int waits;
        WorkStage stage;
    };
    Outcome Run(ZarvoAsync* async, GUID* id = nullptr) {
        HRESULT result = E_FAIL;
        GUID done{};
        async->Wait(&result, &done);
        if (id) *id = done;
        Outcome outcome{result, m_waits->Take(), async->Stage()};
        async->Release();
        return outcome;
    }
    void SetUp() override {
        FcSanTest::SetUp();
        m_waits = std::make_shared<RescanWaits>(platform::current_clock());
        m_previous = platform::set_test_clock(m_waits);
    }
    void TearDown() override {
        san_.reset();
        platform::set_test_clock(m_previous);
        FcSanTest::TearDown();
    }
    std::shared_ptr<RescanWaits> m_waits;
    std::shared_ptr<platform::Clock> m_previous;
};

// The host's port is in the LUN's mask but not logged in to the appliance:
// no disk can come, so one pass and the stage says so; logged in, it waits.
TEST_F(HostAndMask, TheHostIsWaitedForOnlyWhenItsPortIsLoggedInToTheAppliance) {
    sim_.set(R"({"fcp/adapters/0d/initiators": []})");
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kHostPort, nullptr, &async), S_OK);
    GUID id{};
    Outcome created = Run(async, &id);
    EXPECT_EQ(created.result, S_OK);
    EXPECT_EQ(created.waits, 0);
    EXPECT_EQ(created.stage.code, StageCode::HostCannotSeeLun);

    ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
    Outcome unmasked = Run(async);
    EXPECT_EQ(unmasked.waits, 0);
    EXPECT_EQ(unmasked.stage.code, StageCode::HostCannotSeeLun);

    sim_.set(R"({"fcp/adapters/0d/initiators": [{"node-name": "20:00:00:00:c9:6b:3d:1b",
                                                   "port-name": "10:00:00:00:c9:6b:3d:1b"}]})");
    ASSERT_EQ(san_->SetLunUnmask(id, kHostPort, &async), S_OK);
    Outcome seen = Run(async);
    EXPECT_EQ(seen.waits, 2) << "three passes, the host sees no disk come";
    EXPECT_NE(seen.stage.code, StageCode::HostCannotSeeLun);
}

TEST_F(HostAndMask, AMaskChangeAnnouncesTheLunAndAnUnchangedMaskDoesNot) {
    const GUID lun0 = id_of_key(*san_, "/vol/vol1/q1/lun0");
    LunProperties before;
    ASSERT_EQ(san_->GetLunProperties(lun0, before), S_OK);
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetLunUnmask(lun0, u"20000000C9ABCDEF", &async), S_OK);
    EXPECT_EQ(Run(async).result, S_OK);
    EXPECT_TRUE(announced(notifier_.batches(), {code::LunModify, lun0}));

    notifier_.clear();
    ASSERT_EQ(san_->SetLunUnmask(lun0, u"20000000C9ABCDEF", &async), S_OK);
    EXPECT_EQ(Run(async).result, S_OK);
    EXPECT_FALSE(announced(notifier_.batches(), {code::LunModify, lun0}));

    // Refused: the mask stays, nothing to announce.
    sim_.fault(R"({"kind": "errno", "request": "lun-map", "errno": 9007, "reason": "refused"})");
    ASSERT_EQ(san_->SetLunUnmask(lun0, kHostPort, &async), S_OK);
    EXPECT_EQ(Run(async).result, E_FAIL);
    EXPECT_FALSE(announced(notifier_.batches(), {code::LunModify, lun0}));
}

class PortalMove : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write_initiator_name("iqn.1991-05.com.microsoft:host2.example.com");
        sim_.set(R"({"cluster/enabled": false, "iscsi/tpgroups": [
            {"name": "e0a_default", "tag": 1000, "interfaces": ["e0a"], "user-defined": false},
            {"name": "tpg_app", "tag": 1, "interfaces": ["e0b"], "user-defined": true},
            {"name": "tpg_two", "tag": 2, "interfaces": [], "user-defined": true},
            {"name": "e0c_default", "tag": 1002, "interfaces": ["e0c"], "user-defined": false}]})");
        san_ = std::make_unique<ZarvoSan>();
        san_->SetNotifier(&notifier_);
        ASSERT_EQ(san_->Initialize(record_for(sim_.address(), FILER_TYPE_ISCSI), FILER_TYPE_ISCSI, false), S_OK);
        notifier_.clear();
    }
    GUID id(const std::string& key) { return id_of_key(*san_, key); }
    HRESULT Move(const std::string& portal, const std::string& group) {
        ZarvoAsync* async = nullptr;
        const HRESULT hr = san_->AddPortal(id(portal), id(group), &async);
        if (async) {
            HRESULT result = E_FAIL;
            GUID ignored{};
            async->Wait(&result, &ignored);
            async->Release();
        }
        return hr;
    }
    std::vector<GUID> Groups() {
        std::vector<GUID> groups;
        san_->QueryPortalGroups(san_->GetContainer()->m_targetMap.begin()->second->GetId(), groups);
        return groups;
    }

    TestRoot root_;
    e2e::Appliance sim_;
    RecordingNotifier notifier_;
    std::unique_ptr<ZarvoSan> san_;
};

// The appliance drops its own group of an interface when the move empties
// it, and keeps a group of the user's.
TEST_F(PortalMove, AMoveAnnouncesBothGroupsAndTheDepartureOfAGroupTheApplianceDropped) {
    ASSERT_EQ(Move("e0a", "tpg_app"), S_OK);
    EXPECT_EQ(notifier_.batches(), (std::vector<std::vector<Delivered>>{
                                       {{code::PortalGroupModify, id("tpg_app")},
                                        {code::PortalGroupDepart, id("e0a_default")}}}));
    const auto groups = Groups();
    EXPECT_EQ(std::count(groups.begin(), groups.end(), id("e0a_default")), 0);
    EXPECT_FALSE(san_->IsValidObject(VDS_OT_PORTAL_GROUP, id("e0a_default")));

    notifier_.clear();
    ASSERT_EQ(Move("e0b", "tpg_two"), S_OK);
    EXPECT_EQ(Move("e0a", "tpg_two"), S_OK);
    EXPECT_EQ(notifier_.batches(), (std::vector<std::vector<Delivered>>{
                                       {{code::PortalGroupModify, id("tpg_two")},
                                        {code::PortalGroupModify, id("tpg_app")}},
                                       {{code::PortalGroupModify, id("tpg_two")},
                                        {code::PortalGroupModify, id("tpg_app")}}}));
    EXPECT_TRUE(san_->IsValidObject(VDS_OT_PORTAL_GROUP, id("tpg_app")));

    // Already there: nothing moved, nothing announced.
    notifier_.clear();
    EXPECT_EQ(Move("e0a", "tpg_two"), S_OK);
    EXPECT_TRUE(notifier_.batches().empty());
}

// iSCSI LUNs leave the host's disks to its initiator: no rescan, but a LUN
// that leaves the host while the host still has its disk names the disk.
TEST_F(PortalMove, AnIscsiLunThatLeavesTheHostNamesTheDiskTheHostStillHas) {
    const auto sys = std::filesystem::path(root_.path()) / "sys";
    std::filesystem::create_directories(sys / "class/scsi_host");
    ::setenv("SANPROV_SYSFS_ROOT", sys.c_str(), 1);
    const GUID lun = id("/vol/vol2/db_lun");
    const auto finish = [&](ZarvoAsync* async) {
        HRESULT result = E_FAIL;
        GUID ignored{};
        async->Wait(&result, &ignored);
        const WorkStage stage = async->Stage();
        async->Release();
        return std::make_pair(result, stage);
    };
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetLunUnmask(lun, u"", &async), S_OK);
    EXPECT_EQ(finish(async), std::make_pair(S_OK, WorkStage{})) << "the host has no disk of it";
    ASSERT_EQ(san_->SetLunUnmask(lun, u"iqn.1991-05.com.microsoft:host2.example.com", &async), S_OK);
    EXPECT_EQ(finish(async).first, S_OK);

    // The disk as the host shows it: its unit serial number page.
    std::filesystem::create_directories(sys / "block/sdb/device");
    std::ofstream(sys / "block/sdb/device/vpd_pg80", std::ios::binary) << std::string("\x00\x80\x00\x0c", 4)
                                                                        << "P3OoG4bN8qYz";
    ASSERT_EQ(san_->DeleteLun(lun, &async), S_OK);
    EXPECT_EQ(finish(async).second, (WorkStage{StageCode::HostStillHasDisk, {"sdb"}}));
    EXPECT_TRUE(std::filesystem::is_empty(sys / "class/scsi_host")) << "nothing rescanned";
    ::unsetenv("SANPROV_SYSFS_ROOT");
}

}  // namespace
