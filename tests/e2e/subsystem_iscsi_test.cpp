// An iSCSI subsystem against the simulated appliance: its target, portal
// groups and portals as discovery reads them, and the changes the container
// makes to them.
#include "subsystem_support.h"

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/iscsi_portal.h>
#include <model/iscsi_portal_group.h>
#include <model/iscsi_target.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <platform/comalloc.h>
#include <platform/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace subsystem_e2e;
namespace code = notification_code;

namespace {

// Written into the test root by SetUp, so the tests expect this name as the target's local
// initiator, as the host's only session, and as the auth entry that SetTargetSharedSecret creates
// for an empty initiator name.
const std::string kLocalInitiator = "iqn.1991-05.com.microsoft:host2.example.com";

// Each test gets a fresh root, simulated appliance and notifier. start() must run before
// current(), target(), id(), portal() or group(), since those dereference san_ without a check.
class IscsiSubsystem : public ::testing::Test {
protected:
    // Runs before any test calls start(), so discovery reads this initiator name and a single-node
    // appliance. A test that resets the simulator must set the cluster flag again.
    void SetUp() override {
        root_.write_initiator_name(kLocalInitiator);
        sim_.set(R"({"cluster/enabled": false})");
    }
    // Builds a new ZarvoSan on each call and replaces any earlier one. The notifier is attached
    // before Initialize, so notifications sent during discovery are recorded too.
    HRESULT start() {
        san_ = std::make_unique<ZarvoSan>();
        san_->SetNotifier(&notifier_);
        return san_->Initialize(record_for(sim_.address(), FILER_TYPE_ISCSI), FILER_TYPE_ISCSI, false);
    }
    FilerObjectContainer& current() { return *san_->GetContainer(); }
    // Takes the first entry of m_targetMap, so at least one target must have been discovered. The
    // discovery test asserts there is exactly one.
    ZarvoIscsiTarget& target() { return *current().m_targetMap.begin()->second; }
    // Maps a key (the appliance address, a group name or an interface name) to the GUID the model
    // uses for that object, through id_of_key.
    GUID id(const std::string& key) { return id_of_key(*san_, key); }
    // These use map::at, so an unknown name throws std::out_of_range instead of giving a null
    // reference.
    ZarvoIscsiPortal& portal(const std::string& name) { return *current().m_portalMap.at(id(name)); }
    ZarvoIscsiPortalGroup& group(const std::string& name) { return *current().m_portalGroupMap.at(id(name)); }
    // Waits for the queued work of a completion object and releases it.
    HRESULT wait(ZarvoAsync* async, GUID* objectId = nullptr) {
        // Starts as E_FAIL, so a Wait that leaves it untouched reads as a failure.
        HRESULT result = E_FAIL;
        // Lets callers pass no objectId while Wait still gets a valid pointer to write to.
        GUID ignored{};
        EXPECT_EQ(async->Wait(&result, objectId ? objectId : &ignored), S_OK);
        // The object is released here, so a caller must not touch async again. The tests reset or
        // reassign it before the next call.
        async->Release();
        return result;
    }
    // Reads the simulator's own state rather than the model. It returns the first tpgroup whose
    // interfaces list the name, or an empty string when no group does.
    std::string group_of_interface(const std::string& name) {
        const auto s = state(sim_);
        for (const auto& g : s["iscsi"]["tpgroups"])
            for (const auto& i : g["interfaces"])
                if (i == name) return g["name"];
        return "";
    }

    TestRoot root_;
    e2e::Appliance sim_;
    RecordingNotifier notifier_;
    std::unique_ptr<ZarvoSan> san_;
};

TEST_F(IscsiSubsystem, DiscoveryBuildsTheTargetItsPortalGroupsAndPortals) {
    ASSERT_EQ(start(), S_OK);
    ASSERT_EQ(current().m_targetMap.size(), 1u);
    ZarvoIscsiTarget& t = target();
    EXPECT_TRUE(IsEqualGUID(t.GetId(), id(sim_.address())));
    EXPECT_EQ(t.m_strNodeName, u"iqn.1992-08.com.korvex:sn.3003470");
    EXPECT_EQ(t.m_strAlias, u"zarvo-a");
    EXPECT_EQ(t.m_strLocalInitiatorName, wide(kLocalInitiator));
    // Registered with the host's initiator.
    EXPECT_EQ(root_.static_targets(), std::vector<std::string>{"iqn.1992-08.com.korvex:sn.3003470"});

    // Two default groups plus tpg_app. QueryPortalGroups returns them in the order e0a_default,
    // e0c_default, tpg_app.
    EXPECT_EQ(current().m_portalGroupMap.size(), 3u);
    EXPECT_EQ(group("tpg_app").GetTag(), 1);
    std::vector<GUID> groups;
    EXPECT_EQ(current().QueryPortalGroups(t.GetId(), groups), S_OK);
    EXPECT_EQ(groups, (std::vector<GUID>{id("e0a_default"), id("e0c_default"), id("tpg_app")}));

    ZarvoIscsiPortal& e0b = portal("e0b");
    EXPECT_TRUE(IsEqualGUID(e0b.m_portalGroupId, id("tpg_app")));
    EXPECT_EQ(e0b.m_status, VDS_IPS_ONLINE);
    VDS_ISCSI_PORTAL_PROP properties{};
    ASSERT_EQ(current().GetPortalProperties(id("e0b"), properties), S_OK);
    EXPECT_EQ(std::u16string(properties.address.wszTextAddress), u"10.10.2.10");
    EXPECT_EQ(properties.address.ulPort, 3260u);
    std::vector<GUID> portals;
    EXPECT_EQ(current().QueryAssociatedPortals(id("tpg_app"), portals), S_OK);
    EXPECT_EQ(portals, std::vector<GUID>{id("e0b")});

    // The host's own session only.
    std::vector<std::u16string> initiators;
    EXPECT_EQ(t.QueryCurrentInitiators(initiators), S_OK);
    EXPECT_EQ(initiators, std::vector<std::u16string>{wide(kLocalInitiator)});
}

// The quirk makes the appliance list every portal. With e0c_default emptied, e0c's portal still
// appears but has no group. Its associated groups are then a one-element list holding GUID_NULL,
// not an empty list.
TEST_F(IscsiSubsystem, AnInterfaceWithoutGroupGivesAPortalWithTheNilGroupAndStatusOffline) {
    // The appliance lists the portal of its disabled interface e0c, which is in no group.
    sim_.set(R"({"quirks/list-every-portal": true, "iscsi/tpgroups/e0c_default/interfaces": []})");
    ASSERT_EQ(start(), S_OK);
    EXPECT_EQ(portal("e0c").m_status, VDS_IPS_OFFLINE);
    std::vector<GUID> groupIds;
    EXPECT_EQ(current().QueryAssociatedPortalGroups(id("e0c"), groupIds), S_OK);
    EXPECT_EQ(groupIds, std::vector<GUID>{GUID_NULL});
}

TEST_F(IscsiSubsystem, PortalGroupCreationGetsTheNextFreeTagAndAnnouncesOnlyANewGroup) {
    ASSERT_EQ(start(), S_OK);
    // The same creation runs twice. The first pass returns S_OK, and the second returns
    // VDS_S_ISCSI_PORTAL_GROUP_EXISTS with the same GUID.
    for (HRESULT expected : {S_OK, VDS_S_ISCSI_PORTAL_GROUP_EXISTS}) {
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->CreatePortalGroup(target().GetId(), &async), S_OK);
        // Clearing after the call returns keeps only the notifications delivered while the work
        // completes.
        notifier_.clear();
        GUID created{};
        EXPECT_EQ(wait(async, &created), expected);
        EXPECT_TRUE(IsEqualGUID(created, id("VDSTPG")));
        // A group that already exists is named, not announced again.
        const auto arrival = expected == S_OK ? std::vector<std::vector<Delivered>>{{{code::PortalGroupArrive, id("VDSTPG")}}}
                                              : std::vector<std::vector<Delivered>>{};
        EXPECT_EQ(notifier_.batches(), arrival);
    }
    // tpg_app holds tag 1, so the lowest free tag, 2, is chosen. The second pass does not change
    // it.
    EXPECT_EQ(group("VDSTPG").GetTag(), 2) << "tag 1 is taken by tpg_app";
    const auto groups = state(sim_)["iscsi"]["tpgroups"];
    // Exactly one VDSTPG on the appliance shows the repeated creation did not add a duplicate.
    EXPECT_EQ(std::count_if(groups.begin(), groups.end(), [](const auto& g) { return g["name"] == "VDSTPG"; }), 1);
}

TEST_F(IscsiSubsystem, APortalMovesBetweenGroupsAndBack) {
    ASSERT_EQ(start(), S_OK);
    clear_requests(sim_);
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->AddPortal(id("e0a"), id("tpg_app"), &async), S_OK);
    // A successful add completes with VDS_S_ISCSI_PORTAL_GROUP_EXISTS, not S_OK. The repeat below
    // expects the same code.
    EXPECT_EQ(wait(async), VDS_S_ISCSI_PORTAL_GROUP_EXISTS);
    EXPECT_EQ(group_of_interface("e0a"), "tpg_app");
    EXPECT_TRUE(IsEqualGUID(portal("e0a").m_portalGroupId, id("tpg_app")));
    std::vector<GUID> portals;
    current().QueryAssociatedPortals(id("tpg_app"), portals);
    // e0b was already in tpg_app, so adding e0a gives two portals.
    EXPECT_EQ(portals.size(), 2u);

    // Already in the group: no request, the work is still queued.
    clear_requests(sim_);
    ASSERT_EQ(san_->AddPortal(id("e0a"), id("tpg_app"), &async), S_OK);
    EXPECT_EQ(wait(async), VDS_S_ISCSI_PORTAL_GROUP_EXISTS);
    EXPECT_TRUE(requests(sim_).empty());

    // Removing e0a sends it back to its default group, e0a_default, rather than leaving it without
    // a group.
    ASSERT_EQ(san_->RemovePortal(id("e0a"), id("tpg_app"), &async), S_OK);
    EXPECT_EQ(wait(async), S_OK);
    EXPECT_EQ(group_of_interface("e0a"), "e0a_default");
    current().QueryAssociatedPortals(id("tpg_app"), portals);
    EXPECT_EQ(portals, std::vector<GUID>{id("e0b")});

    // The appliance's own group of an interface cannot be left: nothing changes.
    async = nullptr;
    // Either outcome passes: the call is refused at once, or the queued work leaves e0b in
    // tpg_app. The wait runs only if something was queued, so the completion object is released.
    EXPECT_TRUE(FAILED(san_->RemovePortal(id("e0b"), id("e0a_default"), &async)) ||
                group_of_interface("e0b") == "tpg_app");
    if (async) wait(async);
    EXPECT_EQ(group_of_interface("e0b"), "tpg_app");

    // Each case is tried with both AddPortal and RemovePortal. A nil portal gives different codes
    // for add and remove, while an unknown group gives VDS_E_OBJECT_NOT_FOUND for both.
    const struct {
        const char* what;
        GUID portal, group;
        HRESULT add, remove;
    } refused[] = {
        {"nil portal", GUID_NULL, id("tpg_app"), VDS_E_OBJECT_NOT_FOUND, E_INVALIDARG},
        {"unknown group", id("e0a"), id("no-such-group"), VDS_E_OBJECT_NOT_FOUND, VDS_E_OBJECT_NOT_FOUND},
    };
    for (const auto& r : refused) {
        async = nullptr;
        EXPECT_EQ(san_->AddPortal(r.portal, r.group, &async), r.add) << r.what;
        EXPECT_EQ(san_->RemovePortal(r.portal, r.group, &async), r.remove) << r.what;
        // async is reset only once per case, so a null value here shows that neither call queued
        // any work.
        EXPECT_EQ(async, nullptr) << r.what;
    }
}

// A portal group made, or a portal moved, whose reply is lost, cut short or
// unreadable after the appliance did the work is read back: the answer and
// the model are what the appliance holds.
TEST_F(IscsiSubsystem, APortalGroupChangeWhoseOutcomeIsUnknownIsReadBack) {
    // Each entry is an unfinished JSON fault spec. The request name and the closing quote and
    // brace are appended below. The drop and malformed kinds set execute, so the appliance
    // performs the change before its reply goes wrong.
    const std::string kinds[] = {R"({"kind": "drop", "execute": true, "request": ")",
                                 R"({"kind": "truncate", "request": ")",
                                 R"({"kind": "malformed", "body": "<korvex", "execute": true, "request": ")"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        // The reset also clears SetUp's cluster setting, so it is set again before a new ZarvoSan
        // is started for this kind.
        sim_.control("POST", "/sim/reset");
        sim_.set(R"({"cluster/enabled": false})");
        ASSERT_EQ(start(), S_OK);

        sim_.fault(kind + R"(iscsi-tpgroup-create"})");
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->CreatePortalGroup(target().GetId(), &async), S_OK);
        notifier_.clear();
        GUID created{};
        // Even though the reply was faulted, the result is S_OK with the group's GUID. The tag is
        // the one read back from the appliance, and the arrival is announced exactly once.
        EXPECT_EQ(wait(async, &created), S_OK);
        EXPECT_TRUE(IsEqualGUID(created, id("VDSTPG")));
        EXPECT_EQ(group("VDSTPG").GetTag(), 2) << "the tag the appliance chose";
        EXPECT_EQ(notifier_.batches(), (std::vector<std::vector<Delivered>>{{{code::PortalGroupArrive, id("VDSTPG")}}}));

        sim_.fault(kind + R"(iscsi-tpgroup-interface-add"})");
        async = nullptr;
        ASSERT_EQ(san_->AddPortal(id("e0a"), id("tpg_app"), &async), S_OK);
        // The add is read back in the same way. It still completes with the success code, and both
        // the appliance and the model place e0a in tpg_app.
        EXPECT_EQ(wait(async), VDS_S_ISCSI_PORTAL_GROUP_EXISTS);
        EXPECT_EQ(group_of_interface("e0a"), "tpg_app");
        EXPECT_TRUE(IsEqualGUID(portal("e0a").m_portalGroupId, id("tpg_app")));
    }
}

// An interface is in one group at a time: the group it left no longer lists
// its portal, so moving it back asks the appliance again.
TEST_F(IscsiSubsystem, APortalIsInTheGroupTheApplianceSaysAndMovingItBackSendsItsRequest) {
    // tpg_two starts empty, so e0b moves tpg_app to tpg_two, back to tpg_app, then to tpg_two
    // again.
    sim_.set(R"({"iscsi/tpgroups": [
        {"name": "e0a_default", "tag": 1000, "interfaces": ["e0a"], "user-defined": false},
        {"name": "tpg_app", "tag": 1, "interfaces": ["e0b"], "user-defined": true},
        {"name": "tpg_two", "tag": 2, "interfaces": [], "user-defined": true},
        {"name": "e0c_default", "tag": 1002, "interfaces": ["e0c"], "user-defined": false}]})");
    ASSERT_EQ(start(), S_OK);
    const auto portals_of = [&](const std::string& group) {
        std::vector<GUID> portals;
        current().QueryAssociatedPortals(id(group), portals);
        return portals;
    };
    // Each move must send exactly an interface-add followed by a list-info, with no separate
    // remove request for the group being left.
    for (const char* to : {"tpg_two", "tpg_app", "tpg_two"}) {
        clear_requests(sim_);
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->AddPortal(id("e0b"), id(to), &async), S_OK) << to;
        EXPECT_EQ(wait(async), VDS_S_ISCSI_PORTAL_GROUP_EXISTS) << to;
        // The group the move emptied is looked up: the appliance may have dropped it.
        EXPECT_EQ(requests(sim_), (std::vector<std::string>{"iscsi-tpgroup-interface-add", "iscsi-tpgroup-list-info"}))
            << to;
        EXPECT_EQ(group_of_interface("e0b"), to);
        // The group e0b just left. For example, when to is tpg_app, from is tpg_two, and that
        // group must now list no portals.
        const std::string from = std::string(to) == "tpg_two" ? "tpg_app" : "tpg_two";
        EXPECT_EQ(portals_of(to), std::vector<GUID>{id("e0b")}) << to;
        EXPECT_TRUE(portals_of(from).empty()) << to;
    }
}

// A non-empty name sets the alias on the appliance. An empty name instead sends the clear-alias
// request and leaves the model's alias empty.
TEST_F(IscsiSubsystem, AliasIsSetAndClearedOnTheAppliance) {
    ASSERT_EQ(start(), S_OK);
    const GUID t = target().GetId();
    ASSERT_EQ(current().SetTargetName(t, u"new-alias"), S_OK);
    EXPECT_EQ(state(sim_)["iscsi"]["alias"], "new-alias");
    ASSERT_EQ(current().SetTargetName(t, u""), S_OK);
    EXPECT_EQ(requests(sim_).back(), "iscsi-target-alias-clear-alias");
    EXPECT_EQ(target().m_strAlias, u"");
}

TEST_F(IscsiSubsystem, ChapSecretsReachTheApplianceAndNeverTheTraceOrEventLog) {
    ASSERT_EQ(start(), S_OK);
    const GUID t = target().GetId();
    std::string secret = "chap-secret-0123";
    // The secret is the string's 16 bytes, with no terminator, passed through a non-const pointer
    // into the std::string.
    VDS_ISCSI_SHARED_SECRET shared{reinterpret_cast<UCHAR*>(secret.data()), static_cast<ULONG>(secret.size())};
    ASSERT_EQ(current().SetTargetSharedSecret(t, &shared, u"iqn.1998-01.com.example:other"), S_OK);
    // An empty initiator name stands for the host itself. The check below looks for an auth entry
    // under kLocalInitiator.
    ASSERT_EQ(current().SetTargetSharedSecret(t, &shared, u""), S_OK);  // the host's own initiator
    const auto after = state(sim_);
    std::string stored;
    // The appliance keeps each initiator's secret in hex under password-hex. The entry is found by
    // its initiator name.
    for (const auto& entry : after["iscsi"]["auth"])
        if (entry["initiator"] == "iqn.1998-01.com.example:other") stored = entry["password-hex"];
    EXPECT_EQ(stored, "636861702d7365637265742d30313233");
    bool own = false;
    for (const auto& entry : after["iscsi"]["auth"]) own = own || entry["initiator"] == kLocalInitiator;
    EXPECT_TRUE(own);

    // A null, zero-length secret removes the auth entry, so the last request is the delete.
    VDS_ISCSI_SHARED_SECRET empty{nullptr, 0};
    ASSERT_EQ(current().SetTargetSharedSecret(t, &empty, u"iqn.1998-01.com.example:other"), S_OK);
    EXPECT_EQ(requests(sim_).back(), "iscsi-initiator-delete-auth");
    // HRESULT is signed, so it is cast to uint32_t to compare against the unsigned literal.
    EXPECT_EQ(static_cast<uint32_t>(current().SetInitiatorSharedSecret(t, &shared, u"iqn.1998-01.com.example:other")),
              0x80042705u);

    // A refused request puts its text in the event log: still without the secret.
    sim_.fault(R"({"kind": "errno", "errno": 13065, "reason": "refused", "request": "iscsi-initiator-add-auth"})");
    EXPECT_TRUE(FAILED(current().SetTargetSharedSecret(t, &shared, u"iqn.1998-01.com.example:other")));
    for (const Event& e : events(root_))
        for (const std::string& insert : e.inserts) EXPECT_EQ(insert.find(secret), std::string::npos) << insert;
}

TEST_F(IscsiSubsystem, ConnectedInitiatorsAreCopiedOutAfterTheirWait) {
    ASSERT_EQ(start(), S_OK);
    WCHAR** names = nullptr;
    // Starting at -1 shows whether the call actually wrote the count.
    LONG count = -1;
    ASSERT_EQ(current().GetConnectedInitiators(target().GetId(), &names, &count), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::u16string(names[0]), wide(kLocalInitiator));
    // The caller owns the copies. Each name and then the array are freed with CoTaskMemFree.
    CoTaskMemFree(names[0]);
    CoTaskMemFree(names);

    // With no sessions, the call still succeeds, with a count of 0 and no array allocated.
    sim_.set(R"({"iscsi/sessions": []})");
    names = nullptr;
    ASSERT_EQ(current().GetConnectedInitiators(target().GetId(), &names, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(current().GetConnectedInitiators(id("no-such-target"), &names, &count), VDS_E_OBJECT_NOT_FOUND);
}

// One edited state changes three things at once: a new alias, a new group tpg_new with tag 7, and
// tpg_app retagged from 1 to 5.
TEST_F(IscsiSubsystem, SecondRefreshAnnouncesPortalGroupAndTargetChanges) {
    ASSERT_EQ(start(), S_OK);
    notifier_.clear();
    auto s = state(sim_);
    s["iscsi"]["alias"] = "renamed";
    auto& groups = s["iscsi"]["tpgroups"];
    groups.push_back({{"name", "tpg_new"}, {"tag", 7}, {"interfaces", nlohmann::ordered_json::array()},
                      {"user-defined", true}});
    for (auto& g : groups)
        if (g["name"] == "tpg_app") g["tag"] = 5;
    load_state(sim_, s);
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    const auto batches = notifier_.batches();
    // A single refresh delivers all of its changes in one batch.
    ASSERT_EQ(batches.size(), 1u);
    std::set<std::pair<NotificationType, std::string>> announced;
    // The batch is collected into a set, so its order does not matter. The target is identified by
    // the appliance address.
    for (const Delivered& d : batches.front()) announced.insert({d.type, GuidToString(d.id)});
    EXPECT_EQ(announced, (std::set<std::pair<NotificationType, std::string>>{
                             {code::TargetModify, GuidToString(id(sim_.address()))},
                             {code::PortalGroupArrive, GuidToString(id("tpg_new"))},
                             {code::PortalGroupModify, GuidToString(id("tpg_app"))},
                         }));
}

// This test builds its own root, simulator and ZarvoSan instead of using the fixture. The library
// path comes from the environment variable, which is overwritten for each case.
TEST(IscsiDiscoveryLibrary, AMissingLibraryOrEntryLeavesTheSubsystemWithoutTargetAndReportsIt) {
    const struct {
        const char* what;
        std::string library;
        uint32_t event;
    } cases[] = {
        {"library not found", "/nonexistent/libsanprov_iscsidsc.so", 0xC0000BCB},
        {"entry point not found", "libc.so.6", 0xC0000BCC},  // loads, but has no discovery entry
    };
    for (const auto& c : cases) {
        TestRoot root;
        ::setenv("SANPROV_LIB_ISCSIDSC", c.library.c_str(), 1);
        e2e::Appliance sim;
        sim.set(R"({"cluster/enabled": false})");
        ZarvoSan san;
        // In both cases Initialize fails. The log must hold that case's own event id plus
        // 0xC0000BC4, which both cases share.
        EXPECT_TRUE(FAILED(san.Initialize(record_for(sim.address(), FILER_TYPE_ISCSI), FILER_TYPE_ISCSI, false)))
            << c.what;
        const auto all = events(root);
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.id == c.event; })) << c.what;
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Event& e) { return e.id == 0xC0000BC4u; }))
            << c.what;
    }
}

}  // namespace

namespace {

TEST_F(IscsiSubsystem, ConnectedInitiatorsOutOfMemoryReportNoneAndKeepNothing) {
    ASSERT_EQ(start(), S_OK);
    // The array, then the one name: each allocation failing in turn.
    for (int pass : {0, 1}) {
        WCHAR** names = nullptr;
        LONG count = -1;
        platform::fail_task_allocations(pass, 1);
        EXPECT_EQ(current().GetConnectedInitiators(target().GetId(), &names, &count), E_OUTOFMEMORY) << pass;
        // The allocation failure is turned off again before the assertions, so later allocations
        // in the test behave normally.
        platform::fail_task_allocations(0, 0);
        // Even when an allocation fails partway, the caller gets a count of 0 and a null array,
        // and nothing is left for it to free.
        EXPECT_EQ(count, 0) << pass;
        EXPECT_EQ(names, nullptr) << pass;
    }
}

}  // namespace
