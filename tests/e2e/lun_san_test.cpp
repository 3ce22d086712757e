// A LUN's life through the San of a subsystem read from the simulated
// appliance: each request queues its work, the worker runs it, the completion
// object carries the result and the notifications.
#include "san_fixture.h"

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/lun.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <platform/clock.h>
#include <platform/critical_section.h>
#include <platform/errorinfo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

using namespace subsystem_e2e;
namespace code = notification_code;

namespace {

// The appliance's record of one LUN (null when it has none).
nlohmann::ordered_json appliance_lun(const e2e::Appliance& sim, const std::string& path) {
    const auto all = state(sim);
    for (const auto& lun : all["luns"])
        if (lun.value("path", "") == path) return lun;
    return nullptr;
}

bool listed(ZarvoSan& san, const GUID& id) {
    std::vector<GUID> luns;
    san.QueryLuns(luns);
    return std::count(luns.begin(), luns.end(), id) == 1;
}

// Leaves `text` as the calling thread's error information.
void leave_error_info(const char* text) {
    ICreateErrorInfo* creator = nullptr;
    ASSERT_EQ(CreateErrorInfo(&creator), S_OK);
    creator->SetDescription(const_cast<LPOLESTR>(wide(text).c_str()));
    IErrorInfo* info = nullptr;
    creator->QueryInterface(IID_PPV_ARGS(&info));
    creator->Release();
    SetErrorInfo(0, info);
    info->Release();
}

class LunThroughSan : public FcSanTest {
protected:
    // The appliance's own-named LUN paths, sorted, each followed by ";".
    std::string LunPaths() {
        std::vector<std::string> paths;
        const auto all = state(sim_);
        for (const auto& lun : all["luns"]) {
            const std::string path = lun.value("path", "");
            if (path.find("ZarvoVolume") != std::string::npos) paths.push_back(path);
        }
        std::sort(paths.begin(), paths.end());
        std::string text;
        for (const auto& path : paths) text += path + ";";
        return text;
    }
};

TEST_F(LunThroughSan, CreateMaskGrowRenameAndDelete) {
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"20000000C9ABCDEF", nullptr, &async), S_OK);
    GUID id{};
    ASSERT_EQ(Finish(async, &id), S_OK);
    // ZarvoLun1 is on the appliance: the first free number is 0.
    EXPECT_EQ(LunPaths(), "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0;/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1;");
    auto batches = notifier_.batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.front().front(), (Delivered{code::LunArrive, id}));
    const auto maps = state(sim_)["luns"];
    const auto created = std::find_if(maps.begin(), maps.end(), [](const auto& l) {
        return l.value("path", "") == "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0";
    });
    ASSERT_NE(created, maps.end());
    EXPECT_TRUE((*created)["maps"].contains("viaVDS.20:00:00:00:c9:ab:cd:ef"));

    ASSERT_EQ(san_->SetSize(id, 400ULL << 20, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    LunProperties properties;
    ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);
    EXPECT_EQ(properties.m_prop.ullSize, 400ULL << 20);

    EXPECT_EQ(san_->SetLunName(id, u"data"), S_OK);
    ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);

    notifier_.clear();
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(LunPaths(), "/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1;");
    EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunDepart, id}));
    std::vector<GUID> luns;
    san_->QueryLuns(luns);
    EXPECT_EQ(std::count(luns.begin(), luns.end(), id), 0);
}

TEST_F(LunThroughSan, QueuedCreationsTakeTheirOwnNumbersAndCannotBeResizedYet) {
    ZarvoAsync* first = nullptr;
    ZarvoAsync* second = nullptr;
    GUID firstId{}, secondId{};
    {
        // The worker waits for the San lock: both creations are queued before either runs.
        EnterCriticalSection(san_->GetLock());
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &first), S_OK);
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &second), S_OK);
        std::vector<GUID> luns;
        san_->QueryLuns(luns);
        ZarvoAsync* resize = reinterpret_cast<ZarvoAsync*>(1);
        for (const GUID& id : luns) {
            ZarvoLun* lun = nullptr;
            san_->GetContainer()->GetLun(id, lun);
            if (lun->Plexes().empty()) {
                EXPECT_EQ(san_->SetSize(id, 300ULL << 20, &resize), VDS_E_ANOTHER_CALL_IN_PROGRESS);
            }
        }
        EXPECT_EQ(resize, nullptr);
        LeaveCriticalSection(san_->GetLock());
    }
    EXPECT_EQ(Finish(first, &firstId), S_OK);
    EXPECT_EQ(Finish(second, &secondId), S_OK);
    EXPECT_EQ(LunPaths(), "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0;/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1;"
                          "/vol/ZarvoVolume2/ZarvoQtree2/ZarvoLun2;");
}

TEST_F(LunThroughSan, AFailedCreationFreesItsNumberAndAnnouncesNothing) {
    sim_.fault(R"({"kind": "errno", "request": "lun-create-by-size", "errno": 28, "reason": "full"})");
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), S_OK);
    EXPECT_EQ(Finish(async), E_FAIL);
    EXPECT_TRUE(notifier_.batches().empty());
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(LunPaths(), "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0;/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1;");
}

TEST_F(LunThroughSan, AFailedDeletionAnnouncesNothingAndLeavesTheLunAsItWas) {
    struct Case {
        const char* path;
        const char* fault;
    };
    const Case cases[] = {
        {"/vol/vol_dr/dr_lun", R"({"kind": "errno", "request": "lun-destroy", "errno": 9013, "reason": "mapped"})"},
        {"/vol/vol1/q1/lun0", R"({"kind": "errno", "request": "lun-offline", "errno": 9017, "reason": "busy"})"},
        {"/vol/vol1/q1/lun0", R"({"kind": "errno", "request": "lun-destroy", "errno": 9013, "reason": "mapped"})"},
        {"/vol/vol1/q1/lun0", R"({"kind": "drop", "request": "lun-destroy", "execute": false})"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.path) + " / " + c.fault;
        const GUID id = id_of_key(*san_, c.path);
        LunProperties before;
        ASSERT_EQ(san_->GetLunProperties(id, before), S_OK) << what;
        sim_.fault(c.fault);
        notifier_.clear();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK) << what;
        EXPECT_TRUE(FAILED(Finish(async))) << what;
        EXPECT_TRUE(notifier_.batches().empty()) << what << ": no departure";
        EXPECT_TRUE(listed(*san_, id)) << what;
        const auto onAppliance = appliance_lun(sim_, c.path);
        ASSERT_FALSE(onAppliance.is_null()) << what;
        EXPECT_TRUE(onAppliance.value("online", true)) << what << ": a LUN the deletion took offline is online again";
        LunProperties after;
        ASSERT_EQ(san_->GetLunProperties(id, after), S_OK);
        EXPECT_EQ(after.m_strUnmaskingList, before.m_strUnmaskingList);
        sim_.control("POST", "/sim/faults/clear");
    }
    // Not busy: the LUN can be deleted once the appliance lets it.
    const GUID id = id_of_key(*san_, "/vol/vol_dr/dr_lun");
    notifier_.clear();
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    ASSERT_FALSE(notifier_.batches().empty());
    EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunDepart, id}));
    EXPECT_FALSE(listed(*san_, id));
}

TEST_F(LunThroughSan, AFailedVolumeDestroyBringsTheVolumeBackOnlineAndIsReported) {
    const std::string path = "/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1";
    const GUID id = id_of_key(*san_, path);
    const char* faults[] = {
        R"({"kind": "errno", "request": "volume-destroy", "errno": 13041, "reason": "volume has clones"})",
        R"({"kind": "drop", "request": "volume-destroy", "execute": false})",
    };
    for (const char* fault : faults) {
        sim_.fault(fault);
        notifier_.clear();
        const size_t before = events(root_).size();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK) << fault;
        EXPECT_EQ(Finish(async), E_FAIL) << fault;
        const std::string text = error_info_text();
        EXPECT_NE(text.find("destroy the volume 'ZarvoVolume1'"), std::string::npos) << fault << ": " << text;
        EXPECT_TRUE(notifier_.batches().empty()) << fault;
        EXPECT_TRUE(listed(*san_, id)) << fault;
        const auto appliance = state(sim_);
        for (const auto& volume : appliance["volumes"])
            if (volume["name"] == "ZarvoVolume1") {
                EXPECT_EQ(volume.value("state", "online"), "online") << fault;
            }
        const auto onAppliance = appliance_lun(sim_, path);
        ASSERT_FALSE(onAppliance.is_null()) << fault;
        EXPECT_TRUE(onAppliance.value("online", true)) << fault;
        const auto all = events(root_);
        EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const Event& e) {
            return !e.inserts.empty() && e.inserts[0].find("destroy the volume 'ZarvoVolume1'") != std::string::npos;
        })) << fault << ": the destroy's failure is reported";
        sim_.control("POST", "/sim/faults/clear");
    }
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_TRUE(appliance_lun(sim_, path).is_null());
}

TEST_F(LunThroughSan, AFailureNamesItsOwnRequestAndASuccessLeavesNoStaleText) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    LunProperties properties;
    ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);
    const ULONGLONG grown = properties.m_prop.ullSize + (200ULL << 20);
    leave_error_info("An attempt to read file '/vol/vol0/etc/FilerVDSName.vds' failed");
    sim_.fault(R"({"kind": "errno", "request": "lun-resize", "errno": 13001, "reason": "resize refused"})");
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetSize(id, grown, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    const std::string text = error_info_text();
    EXPECT_NE(text.find("resize lun '/vol/vol1/q1/lun0'"), std::string::npos) << text;
    EXPECT_NE(text.find("resize refused"), std::string::npos) << text;

    leave_error_info("stale");
    ASSERT_EQ(san_->SetSize(id, grown, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(error_info_text(), "") << "a success leaves no error text";

    leave_error_info("stale");
    const GUID unknown{1, 0, 0, {}};
    EXPECT_EQ(san_->SetLunName(unknown, u"x"), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(error_info_text(), "") << "an operation starts without the thread's older failure";
}

TEST_F(LunThroughSan, RenamingALunToTheNameItHasSendsNothingAndAnnouncesNothing) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    clear_requests(sim_);
    EXPECT_EQ(san_->SetLunName(id, u"lun0"), S_OK);
    const auto sent = requests(sim_);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "lun-move"), 0);
    EXPECT_TRUE(notifier_.batches().empty());
    EXPECT_TRUE(listed(*san_, id));
    EXPECT_FALSE(appliance_lun(sim_, "/vol/vol1/q1/lun0").is_null());
}

}  // namespace

namespace {

// The groups the appliance maps the LUN to, sorted.
std::vector<std::string> maps_of(const e2e::Appliance& sim, const std::string& path) {
    std::vector<std::string> names;
    const auto lun = appliance_lun(sim, path);
    if (!lun.is_null() && lun.contains("maps"))
        for (const auto& [name, id] : lun["maps"].items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string path_of(ZarvoSan& san, const GUID& id) {
    LunProperties properties;
    san.GetLunProperties(id, properties);
    return WStringToString(properties.m_strIdentification);
}

std::u16string mask_of(ZarvoSan& san, const GUID& id) {
    LunProperties properties;
    san.GetLunProperties(id, properties);
    return properties.m_strUnmaskingList;
}

constexpr const char16_t* kHostPort = u"10000000C96B3D1B";     // a port of the host's HBA fixture
constexpr const char16_t* kOtherPort = u"20000000C9ABCDEF";    // this host's, not logged in to the appliance

TEST_F(LunThroughSan, AMaskChangeOfAMappedLunMapsExactlyTheNewListOrShowsWhatTheApplianceHolds) {
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kOtherPort, nullptr, &async), S_OK);
    GUID id{};
    ASSERT_EQ(Finish(async, &id), S_OK);
    const std::string path = path_of(*san_, id);
    EXPECT_EQ(mask_of(*san_, id), u"20:00:00:00:c9:ab:cd:ef");

    ASSERT_EQ(san_->SetLunUnmask(id, kHostPort, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(maps_of(sim_, path), std::vector<std::string>{"viaVDS.10:00:00:00:c9:6b:3d:1b"});
    EXPECT_EQ(mask_of(*san_, id), u"10:00:00:00:c9:6b:3d:1b");

    // Refused on the appliance: the call fails and the LUN shows the maps it still has.
    sim_.fault(R"({"kind": "errno", "request": "lun-map", "errno": 9007, "reason": "refused"})");
    ASSERT_EQ(san_->SetLunUnmask(id, kOtherPort, &async), S_OK);
    EXPECT_EQ(Finish(async), E_FAIL);
    EXPECT_EQ(maps_of(sim_, path), std::vector<std::string>{"viaVDS.10:00:00:00:c9:6b:3d:1b"});
    EXPECT_EQ(mask_of(*san_, id), u"10:00:00:00:c9:6b:3d:1b");
    sim_.control("POST", "/sim/faults/clear");

    // A group the LUN shares with another initiator goes when that initiator is not listed.
    const GUID lun1 = id_of_key(*san_, "/vol/vol1/q1/lun1");
    ASSERT_EQ(san_->SetLunUnmask(lun1, u"10000000C96B3D1A", &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(maps_of(sim_, "/vol/vol1/q1/lun1"), std::vector<std::string>{"viaVDS.10:00:00:00:c9:6b:3d:1a"});
    EXPECT_EQ(mask_of(*san_, lun1), u"10:00:00:00:c9:6b:3d:1a");
}

TEST_F(LunThroughSan, AFibreChannelMaskItCannotUseIsRefusedNamingTheEntry) {
    const GUID lun0 = id_of_key(*san_, "/vol/vol1/q1/lun0");
    const std::u16string before = mask_of(*san_, lun0);
    struct Case {
        const char16_t* list;
        const char* named;
    };
    for (const Case& c : {Case{u"20000000C9ABCDEF,21000000C9ABCDEF", "20000000C9ABCDEF,21000000C9ABCDEF"},
                          Case{u"20000000C9ABCDEF;xyz", "xyz"}, Case{u"*;20000000C9ABCDEF", "*"},
                          Case{u"20:00:00:00:c9:ab:cd:ef", "20:00:00:00:c9:ab:cd:ef"}}) {
        const std::string what = WStringToString(c.list);
        clear_requests(sim_);
        const size_t luns = state(sim_)["luns"].size();
        ZarvoAsync* async = reinterpret_cast<ZarvoAsync*>(1);
        EXPECT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, c.list, nullptr, &async), E_INVALIDARG) << what;
        EXPECT_EQ(async, nullptr) << what;
        EXPECT_NE(error_info_text().find(std::string("\"") + c.named + "\""), std::string::npos) << what;
        async = reinterpret_cast<ZarvoAsync*>(1);
        EXPECT_EQ(san_->SetLunUnmask(lun0, c.list, &async), E_INVALIDARG) << what;
        EXPECT_EQ(async, nullptr) << what << ": a refused change hands out nothing to wait on";
        EXPECT_NE(error_info_text().find(c.named), std::string::npos) << what;
        EXPECT_TRUE(requests(sim_).empty()) << what;
        EXPECT_EQ(state(sim_)["luns"].size(), luns) << what;
        EXPECT_EQ(mask_of(*san_, lun0), before) << what;
    }
    std::vector<GUID> luns;
    san_->QueryLuns(luns);
    EXPECT_EQ(luns.size(), 5u) << "no LUN object was made for a refused list";
}

// Two extends of one LUN: the second never starts from the size the first is
// changing; a LUN being created or resized is busy; a refused resize announces nothing.
TEST_F(LunThroughSan, ExtendsOfABusyLunAreRefusedAndAFailedOneAnnouncesNothing) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    LunProperties properties;
    ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);
    const ULONGLONG size = properties.m_prop.ullSize;
    ZarvoAsync* first = nullptr;
    ZarvoAsync* second = reinterpret_cast<ZarvoAsync*>(1);
    ZarvoAsync* creating = nullptr;
    GUID created{};
    {
        EnterCriticalSection(san_->GetLock());
        ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &first), S_OK);
        EXPECT_EQ(san_->ExtendLun(id, 4ULL << 20, &second), VDS_E_ANOTHER_CALL_IN_PROGRESS);
        EXPECT_EQ(second, nullptr);
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &creating), S_OK);
        ULONGLONG max = 0;
        EXPECT_EQ(san_->QueryMaxLunExtendSize(id, nullptr, 0, max), VDS_E_ANOTHER_CALL_IN_PROGRESS);
        LeaveCriticalSection(san_->GetLock());
    }
    EXPECT_EQ(Finish(first), S_OK);
    ASSERT_EQ(Finish(creating, &created), S_OK);
    ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);
    EXPECT_EQ(properties.m_prop.ullSize, size + (4ULL << 20));
    EXPECT_EQ(state(sim_)["luns"][0].value("size", 0ULL), size + (4ULL << 20));

    notifier_.clear();
    sim_.fault(R"({"kind": "errno", "request": "lun-resize", "errno": 13001, "reason": "resize refused"})");
    ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &first), S_OK);
    EXPECT_TRUE(FAILED(Finish(first)));
    EXPECT_TRUE(notifier_.batches().empty()) << "nothing changed";
    sim_.control("POST", "/sim/faults/clear");
    ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &first), S_OK);
    EXPECT_EQ(Finish(first), S_OK);
    ASSERT_FALSE(notifier_.batches().empty());
    EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunModify, id}));
}

// A reading that runs while a change of a LUN is queued (here one that
// follows another call) keeps the LUN busy with it: a second change is
// refused, and the queued one runs once.
TEST_F(LunThroughSan, AReadingWhileAChangeIsQueuedKeepsTheLunBusyWithIt) {
    constexpr ULONGLONG kGrowth = 8ULL << 20;
    const struct {
        const char* what;
        const char* path;
        std::function<HRESULT(const GUID&, ZarvoAsync**)> queue;
    } cases[] = {
        {"resize", "/vol/vol1/q1/lun0", [&](const GUID& id, ZarvoAsync** a) { return san_->ExtendLun(id, kGrowth, a); }},
        {"mask change", "/vol/vol1/q1/lun1", [&](const GUID& id, ZarvoAsync** a) { return san_->SetLunUnmask(id, u"", a); }},
        {"deletion", "/vol/vol_dr/dr_lun", [&](const GUID& id, ZarvoAsync** a) { return san_->DeleteLun(id, a); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GUID id = id_of_key(*san_, c.path);
        const ULONGLONG size = appliance_lun(sim_, c.path).value("size", 0ULL);
        ZarvoAsync* first = nullptr;
        ZarvoAsync* second = nullptr;
        LunProperties properties;
        {
            EnterCriticalSection(san_->GetLock());
            ASSERT_EQ(c.queue(id, &first), S_OK);
            san_->ListingOutdated();
            ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);  // reads the appliance again
            EXPECT_EQ(san_->ExtendLun(id, kGrowth, &second), VDS_E_ANOTHER_CALL_IN_PROGRESS);
            LeaveCriticalSection(san_->GetLock());
        }
        Finish(first);
        if (second) Finish(second);
        if (c.queue(id, &first) == VDS_E_ANOTHER_CALL_IN_PROGRESS) ADD_FAILURE() << "the LUN stays busy";
        if (first) Finish(first);
        if (std::string(c.what) == "resize") {
            EXPECT_EQ(properties.m_prop.TransitionState, 2) << "still growing";
            EXPECT_EQ(appliance_lun(sim_, c.path).value("size", 0ULL), size + 2 * kGrowth) << "each resize once";
        }
    }
}

// Serial numbers can be set on the appliance: LUNs that share one keep ids
// and plexes of their own whatever the order of the listing, and the LUN
// that had the serial number first keeps its id when another is given it.
TEST_F(LunThroughSan, LunsSharingASerialNumberKeepTheirOwnIdsWhateverTheListingOrder) {
    const std::string a = "/vol/vol1/q1/lun0", b = "/vol/vol1/q1/lun1";
    const GUID first = id_of_key(*san_, a);
    const auto reorder = [&](bool bFirst) {
        auto all = state(sim_);
        auto& luns = all["luns"];
        nlohmann::ordered_json listed = nlohmann::ordered_json::array(), others = nlohmann::ordered_json::array();
        for (auto lun : luns) {
            if (lun.value("path", "") == b) {
                lun["serial-number"] = appliance_lun(sim_, a).value("serial-number", "");
                lun["maps"] = nlohmann::ordered_json::object();
            }
            (lun.value("path", "") == (bFirst ? b : a) ? listed : others).push_back(lun);
        }
        for (const auto& lun : others) listed.push_back(lun);
        luns = listed;
        load_state(sim_, all);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    };
    const auto plex = [&](const GUID& lun) {
        std::vector<GUID> plexes;
        EXPECT_EQ(san_->QueryPlexes(lun, plexes), S_OK);
        return plexes.empty() ? GUID{} : plexes.front();
    };
    reorder(true);
    EXPECT_EQ(id_of_key(*san_, a), first);
    const GUID second = id_of_key(*san_, b);
    EXPECT_NE(second, first);
    EXPECT_NE(plex(first), plex(second));
    reorder(false);
    EXPECT_EQ(id_of_key(*san_, a), first);
    EXPECT_EQ(id_of_key(*san_, b), second);

    // The deletion of one takes only its own id.
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(second, &async), S_OK);
    ASSERT_EQ(Finish(async), S_OK) << error_info_text();
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_EQ(id_of_key(*san_, a), first);
    EXPECT_FALSE(listed(*san_, second));
}

// Another host's LUN at the path a queued creation reserved, its serial
// number unread, is not taken for the creation, which stays queued.
TEST_F(LunThroughSan, ALunAtTheReservedPathOfAQueuedCreationIsNotTakenForIt) {
    ZarvoAsync* create = nullptr;
    EnterCriticalSection(san_->GetLock());
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &create), S_OK);
    GUID creation{};
    for (const auto& [id, lun] : san_->GetContainer()->m_lunMap)
        if (lun->CreationQueued()) creation = id;
    auto all = state(sim_);
    for (const char* list : {"volumes", "luns"}) {
        auto& entries = all[list];
        for (auto entry : entries) {
            if (entry.value("name", "") == "ZarvoVolume1") {
                entry["name"] = "ZarvoVolume0";
                entry["qtrees"][0]["name"] = "ZarvoQtree0";
                entries.push_back(entry);
                break;
            }
            if (entry.value("path", "") == "/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1") {
                entry["path"] = "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0";
                entry["serial-number"] = "OtherHost000";
                entry["maps"] = nlohmann::ordered_json::object();
                entries.push_back(entry);
                break;
            }
        }
    }
    all["quirks"]["lun-list-serial-number"] = false;
    load_state(sim_, all);
    sim_.fault(R"({"kind": "errno", "request": "lun-get-serial-number", "errno": 13001, "count": -1, "reason": "busy"})");
    san_->ListingOutdated();
    LunProperties properties;
    san_->GetLunProperties(creation, properties);  // reads the appliance again
    ZarvoLun* lun = nullptr;
    EXPECT_EQ(san_->GetContainer()->GetLun(creation, lun), S_OK);
    EXPECT_TRUE(lun && lun->CreationQueued());
    sim_.control("POST", "/sim/faults/clear");
    LeaveCriticalSection(san_->GetLock());
    Finish(create);
}

// Work queued for a LUN runs only on that LUN. While it waits (the San held),
// the LUN is removed on the appliance and another LUN is given its serial
// number, as a restore does, and the subsystem is read again: the work is
// refused, the other LUN is left as it is and is listed under an id of its
// own, and the removed LUN's id names nothing.
TEST_F(LunThroughSan, QueuedWorkNeverRunsOnAnotherLunGivenItsSerialNumber) {
    const struct {
        const char* what;
        std::string removed, given;  // the given LUN shares the volume, or lies in another
        std::function<HRESULT(const GUID&, ZarvoAsync**)> queue;
    } cases[] = {
        {"extend", "/vol/vol1/q1/lun0", "/vol/vol1/q1/lun1",
         [&](const GUID& id, ZarvoAsync** a) { return san_->ExtendLun(id, 8ULL << 20, a); }},
        {"delete", "/vol/vol1/q1/lun1", "/vol/vol_dr/dr_lun",
         [&](const GUID& id, ZarvoAsync** a) { return san_->DeleteLun(id, a); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GUID id = id_of_key(*san_, c.removed);
        ZarvoAsync* async = nullptr;
        nlohmann::ordered_json given;
        {
            EnterCriticalSection(san_->GetLock());
            ASSERT_EQ(c.queue(id, &async), S_OK);
            auto all = state(sim_);
            auto& luns = all["luns"];
            const auto removed = std::find_if(luns.begin(), luns.end(),
                                              [&](const auto& l) { return l.value("path", "") == c.removed; });
            ASSERT_NE(removed, luns.end());
            const std::string serial = (*removed)["serial-number"];
            luns.erase(removed);
            for (auto& lun : luns)
                if (lun.value("path", "") == c.given) lun["serial-number"] = serial;
            load_state(sim_, all);
            given = appliance_lun(sim_, c.given);
            san_->ListingOutdated();
            LunProperties properties;
            san_->GetLunProperties(id, properties);  // reads the appliance again while the work waits
            LeaveCriticalSection(san_->GetLock());
        }
        EXPECT_EQ(Finish(async), VDS_E_OBJECT_DELETED);
        EXPECT_NE(error_info_text().find("'" + c.removed + "' is no longer on the appliance"), std::string::npos);
        EXPECT_EQ(appliance_lun(sim_, c.given), given) << "the other LUN is untouched";
        EXPECT_FALSE(listed(*san_, id));
        EXPECT_TRUE(listed(*san_, id_of_key(*san_, c.given)));
        EXPECT_NE(id_of_key(*san_, c.given), id);
    }
}

// A deletion that finds its LUN already deleted by another host says the
// object is gone, not that the appliance failed.
TEST_F(LunThroughSan, ADeletionOfALunAnotherHostDeletedAnswersObjectDeleted) {
    const std::string path = "/vol/vol_dr/dr_lun";
    const GUID id = id_of_key(*san_, path);
    auto all = state(sim_);
    auto& luns = all["luns"];
    luns.erase(std::find_if(luns.begin(), luns.end(), [&](const auto& l) { return l.value("path", "") == path; }));
    load_state(sim_, all);
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), VDS_E_OBJECT_DELETED);
    EXPECT_NE(error_info_text().find("is no longer on the appliance"), std::string::npos);
    EXPECT_FALSE(listed(*san_, id));
}

// The host is waited for only when its own ports gain or lose the LUN, and a
// step the appliance refuses fails at once. The empty host never shows a
// change, so a wait runs all its passes.
TEST_F(LunThroughSan, TheHostIsWaitedForOnlyWhenItsPortsSeeTheChange) {
    auto waits = std::make_shared<RescanWaits>(platform::current_clock());
    const auto previous = platform::set_test_clock(waits);
    const auto waited = [&](const char16_t* mask, GUID& id, HRESULT deleted) {
        ZarvoAsync* async = nullptr;
        if (mask) {
            EXPECT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, mask, nullptr, &async), S_OK);
            EXPECT_EQ(Finish(async, &id), S_OK);
        } else {
            EXPECT_EQ(san_->DeleteLun(id, &async), S_OK);
            EXPECT_EQ(Finish(async), deleted);
        }
        return waits->Take();
    };
    GUID other{}, own{};
    EXPECT_EQ(waited(kOtherPort, other, S_OK), 0) << "a LUN of a port not logged in";
    EXPECT_EQ(waited(nullptr, other, S_OK), 0);
    EXPECT_EQ(waited(kHostPort, own, S_OK), 2) << "this host's LUN: three passes";

    sim_.fault(R"({"kind": "errno", "request": "lun-offline", "errno": 9017, "reason": "busy"})");
    EXPECT_EQ(waited(nullptr, own, E_FAIL), 0) << "a refused offline fails at once";
    sim_.control("POST", "/sim/faults/clear");
    // The deletion fails after the LUN went offline: the host is waited for
    // as it goes, and once the undo brought it back, as it comes back (three
    // passes, as for a creation; a host that shows the disk ends them early).
    sim_.fault(R"({"kind": "errno", "request": "volume-destroy", "errno": 13041, "reason": "volume has clones"})");
    EXPECT_EQ(waited(nullptr, own, E_FAIL), 7 + 2);
    sim_.control("POST", "/sim/faults/clear");
    // The offline done with its reply lost: the undo brings the LUN back before the host ever lost it.
    sim_.fault(R"({"kind": "drop", "request": "lun-offline", "execute": true})");
    EXPECT_EQ(waited(nullptr, own, E_FAIL), 0);
    sim_.control("POST", "/sim/faults/clear");
    EXPECT_EQ(waited(nullptr, own, S_OK), 7);
    platform::set_test_clock(previous);
}

}  // namespace

namespace {

// Changes queued while refreshes wait before them: the first reading replaces
// every object of the subsystem and the second deletes the replaced ones, yet
// each change runs on the LUN the live reading holds, a creation's LUN
// included, and shows in the listing when it is said done.
class QueuedBehindRefreshes : public LunThroughSan, public ::testing::WithParamInterface<int32_t> {
protected:
    int32_t Protocol() const override { return GetParam(); }
    // Queued as a refresh queues itself, without waiting for it.
    ZarvoAsync* QueueRefresh() {
        auto* async = new ZarvoAsync();
        EXPECT_EQ(san_->GetWorkerThread()->QueueWork(
                      WorkItem{SUBSYSTEM_REFRESH, 0, VDS_OT_SUB_SYSTEM, GUID_NULL, {}, async, nullptr, {}}),
                  S_OK);
        return async;
    }
    GUID Created() {
        ZarvoAsync* async = nullptr;
        GUID id{};
        EXPECT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), S_OK);
        EXPECT_EQ(Finish(async, &id), S_OK);
        return id;
    }
};

TEST_P(QueuedBehindRefreshes, EachChangeRunsOnTheLiveReadingAndShowsInTheListing) {
    const GUID grown = Created();
    const GUID removed = Created();
    ZarvoAsync* extend = nullptr;
    ZarvoAsync* create = nullptr;
    ZarvoAsync* remove = nullptr;
    std::vector<ZarvoAsync*> refreshes;
    notifier_.clear();
    {
        // The worker waits for the San lock: everything is queued before anything runs.
        EnterCriticalSection(san_->GetLock());
        refreshes = {QueueRefresh(), QueueRefresh()};
        ASSERT_EQ(san_->ExtendLun(grown, 64ULL << 20, &extend), S_OK);
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &create), S_OK);
        refreshes.push_back(QueueRefresh());
        ASSERT_EQ(san_->DeleteLun(removed, &remove), S_OK);
        refreshes.push_back(QueueRefresh());
        LeaveCriticalSection(san_->GetLock());
    }
    EXPECT_EQ(Finish(extend), S_OK);
    GUID created{};
    EXPECT_EQ(Finish(create, &created), S_OK) << error_info_text();
    EXPECT_EQ(Finish(remove), S_OK);
    for (ZarvoAsync* refresh : refreshes) EXPECT_EQ(Finish(refresh), S_OK);

    LunProperties properties;
    ASSERT_EQ(san_->GetLunProperties(grown, properties), S_OK);
    EXPECT_EQ(properties.m_prop.ullSize, 264ULL << 20);
    EXPECT_TRUE(listed(*san_, created));
    EXPECT_FALSE(listed(*san_, removed));
    EXPECT_EQ(LunPaths(), "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0;/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1;"
                          "/vol/ZarvoVolume3/ZarvoQtree3/ZarvoLun3;");
    const auto batches = notifier_.batches();
    const auto announced = [&](Delivered what) {
        return std::any_of(batches.begin(), batches.end(), [&](const auto& batch) {
            return std::find(batch.begin(), batch.end(), what) != batch.end();
        });
    };
    EXPECT_TRUE(announced({code::LunArrive, created}));
    EXPECT_TRUE(announced({code::LunDepart, removed}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, QueuedBehindRefreshes, ::testing::Values(FILER_TYPE_FCP, FILER_TYPE_ISCSI),
                         [](const auto& info) { return info.param == FILER_TYPE_FCP ? "Fc" : "Iscsi"; });

// A change whose LUN the live reading no longer holds fails saying so and
// announces nothing; the listing stays as the appliance holds it.
TEST_P(QueuedBehindRefreshes, AChangeWhoseLunLeftTheApplianceFailsAsGoneAndAnnouncesNothing) {
    const GUID id = Created();
    ZarvoAsync* extend = nullptr;
    ZarvoAsync* refresh = nullptr;
    {
        EnterCriticalSection(san_->GetLock());
        refresh = QueueRefresh();
        ASSERT_EQ(san_->ExtendLun(id, 64ULL << 20, &extend), S_OK);
        // Another host deletes the LUN before the refresh reads the appliance.
        auto all = state(sim_);
        auto& luns = all["luns"];
        for (auto it = luns.begin(); it != luns.end(); ++it)
            if (it->value("path", "") == "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0") {
                luns.erase(it);
                break;
            }
        load_state(sim_, all);
        notifier_.clear();
        LeaveCriticalSection(san_->GetLock());
    }
    EXPECT_EQ(Finish(refresh), S_OK);
    EXPECT_EQ(Finish(extend), VDS_E_OBJECT_DELETED);
    EXPECT_NE(error_info_text().find("the subsystem's latest reading does not hold it"), std::string::npos);
    EXPECT_FALSE(listed(*san_, id));
    const auto batches = notifier_.batches();
    for (const auto& batch : batches)
        EXPECT_EQ(std::count(batch.begin(), batch.end(), Delivered{code::LunModify, id}), 0);
}

// A refresh queued before its subsystem departed reads nothing and announces
// nothing after the departure.
TEST_F(LunThroughSan, ARefreshQueuedBeforeTheSubsystemDepartedNeitherReadsNorAnnounces) {
    ZarvoAsync* refresh = nullptr;
    {
        EnterCriticalSection(san_->GetLock());
        refresh = new ZarvoAsync();
        ASSERT_EQ(san_->GetWorkerThread()->QueueWork(
                      WorkItem{SUBSYSTEM_REFRESH, 0, VDS_OT_SUB_SYSTEM, GUID_NULL, {}, refresh, nullptr, {}}),
                  S_OK);
        san_->SetSANInactive();
        clear_requests(sim_);
        LeaveCriticalSection(san_->GetLock());
    }
    EXPECT_EQ(Finish(refresh), VDS_E_OBJECT_DELETED);
    EXPECT_TRUE(requests(sim_).empty());
    const auto batches = notifier_.batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back(), (std::vector<Delivered>{{code::SubSystemDepart, san_->GetId()}}));
}

}  // namespace
