// LUNs of the SAN model against the simulated appliance.
#include <model/drive.h>
#include <model/lun_fcp.h>
#include <model/plex.h>

#include <hostlib/conversions.h>
#include <platform/comalloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "lun_model_support.h"

namespace {

using lun_e2e::LunModel;
using lun_e2e::N;
using lun_e2e::W;

// The path CreateLun builds for number 7. The tests use it to query the simulator and to look up
// the LUN's id.
const std::u16string kPath7 = u"/vol/ZarvoVolume7/ZarvoQtree7/ZarvoLun7";
// The creation sequence expected from Names, which excludes version queries: aggregate lookup,
// then volume, qtree and LUN creation, then the serial number read.
const std::vector<std::string> kCreation = {"aggr-get-root-name", "aggr-list-info",     "volume-create",
                                            "volume-list-info",   "qtree-create",       "lun-create-by-size",
                                            "lun-get-serial-number"};

// True when any recorded entry has both the given type and the given id.
bool HasEvent(const std::vector<NotificationEntry>& events, NotificationType type, const GUID& id) {
    return std::any_of(events.begin(), events.end(),
                       [&](const NotificationEntry& e) { return e.type == type && e.id == id; });
}

// Event ids written to the service's event log since the test began.
std::vector<std::string> EventLogLines() {
    std::vector<std::string> lines;
    // SetUp points SANPROV_ROOT at a fresh directory, so only this test's lines are read. When the
    // variable is unset, the result is empty.
    const char* root = std::getenv("SANPROV_ROOT");
    if (!root) return lines;
    // Every file in the eventlog directory is read line by line, and the lines are concatenated in
    // directory order.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "eventlog")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

// Matches by substring, so an id such as "\"id\":..." may sit anywhere in a logged line.
bool EventLogged(const std::string& id) {
    const auto lines = EventLogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(id) != std::string::npos; });
}

class LunCreation : public LunModel {};

TEST_F(LunCreation, BuildsVolumeQtreeAndLunNamedAfterTheNumber) {
    struct Case {
        ULONGLONG size;
        const char* type;
    };
    LONG number = 7;
    // Two creations in one fixture, with numbers 7 and 8. The 50 MiB LUN is expected to get type
    // "image" and the 200 MiB LUN type "windows".
    for (const Case& c : {Case{50ULL << 20, "image"}, Case{200ULL << 20, "windows"}}) {
        const std::string n = std::to_string(number);
        const std::u16string path = W("/vol/ZarvoVolume" + n + "/ZarvoQtree" + n + "/ZarvoLun" + n);
        // Marking per case keeps the first creation's requests out of the second case's Names.
        Mark();
        const ULONGLONG freeBefore = DriveFreeSpace();
        const size_t extentsBefore = this->c->m_extents.size();
        ZarvoLun* lun = nullptr;
        ASSERT_EQ(CreateLun(number, c.size, u"", &lun), S_OK);
        EXPECT_EQ(Names(), kCreation);
        const auto requests = Requests();
        const auto volume = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.name == "volume-create"; });
        EXPECT_EQ(volume->child("volume"), "ZarvoVolume" + n);
        EXPECT_EQ(volume->child("containing-aggr-name"), "aggr1");
        EXPECT_EQ(volume->child("size"), "14716g");
        EXPECT_EQ(volume->child("space-reserve"), "file");
        const auto create = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.name == "lun-create-by-size"; });
        EXPECT_EQ(create->child("path"), N(path));
        EXPECT_EQ(create->child("type"), c.type);

        LunProperties properties;
        lun->GetProperties(properties);
        EXPECT_EQ(properties.m_strIdentification, path);
        EXPECT_EQ(properties.m_strFriendlyName, W("ZarvoLun" + n));
        EXPECT_EQ(lun->IsOwner(), 1);
        EXPECT_FALSE(lun->GetSerialNumber().empty());
        ASSERT_EQ(lun->Plexes().size(), 1u);
        // aggr1: one RAID-DP group of 6 data and 2 parity disks, each with one extent.
        EXPECT_EQ(this->c->m_extents.size() - extentsBefore, 8u);
        // Each of the 8 disks loses ceil(size/6). For 50 MiB (52428800 bytes) that is 8738134 per
        // disk, so 69905072 in all.
        EXPECT_EQ(freeBefore - DriveFreeSpace(), 8 * ((c.size + 5) / 6));
        // State evaluates the expression in the simulator. Exactly one appliance LUN at the path
        // must exist.
        EXPECT_EQ(State("len([l for l in d['luns'] if l['path'] == '" + N(path) + "'])"), "1");
        // The type-9 entry comes from the set that RunWork seeded for creation work and that was
        // delivered to the notifier.
        EXPECT_TRUE(HasEvent(notifier.events(), 9, lun->GetId()));
        ++number;
    }
}

TEST_F(LunCreation, AFailedStepUndoesWhatWasBuiltAndAnnouncesNothing) {
    struct Case {
        const char* failing;
        std::vector<std::string> after;  // the requests from the failing one on
    };
    const Case cases[] = {
        // A refusal of a free name is the answer: nothing is removed or retried.
        {"volume-create", {"volume-create", "volume-list-info"}},
        // The volume made here goes, with whatever lies in it.
        {"qtree-create", {"qtree-create", "volume-offline", "volume-destroy"}},
        {"lun-create-by-size", {"lun-create-by-size", "volume-offline", "volume-destroy"}},
    };
    // Taken once before all cases, so each failed creation must return every byte it reserved for
    // the next case to pass.
    const ULONGLONG freeBefore = DriveFreeSpace();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // With the default count of 1, only the next request of that name is refused.
        FailNext(c.failing, 13001);
        Mark();
        EXPECT_TRUE(FAILED(CreateLun(7, 200ULL << 20, u"")));
        const auto names = Names();
        const auto at = std::find(names.begin(), names.end(), c.failing);
        ASSERT_NE(at, names.end());
        // Compares the requests from the failing one to the end, which are the undo steps that
        // follow it.
        EXPECT_EQ(std::vector<std::string>(at, names.end()), c.after);
        EXPECT_TRUE(this->c->m_lunMap.empty());
        EXPECT_TRUE(this->c->m_volumeMap.empty());
        EXPECT_TRUE(this->c->m_plexMap.empty());
        EXPECT_TRUE(this->c->m_extents.empty());
        EXPECT_EQ(DriveFreeSpace(), freeBefore);
        // at() also requires that number 7 is still present in the map.
        EXPECT_EQ(this->c->m_lunNumberMap.at(7), 0) << "the number goes back";
        EXPECT_EQ(State("[v['name'] for v in d['volumes'] if v['name'] == 'ZarvoVolume7']"), "[]");
        EXPECT_EQ(State("[l['path'] for l in d['luns'] if 'ZarvoLun7' in l['path']]"), "[]");
        // A work item still queued for the failed LUN must never match a LUN made later at its path.
        GUID again{};
        EXPECT_FALSE(san.CheckCreateGuid(N(kPath7), again)) << "the failed LUN's id is not given again";
    }
    // Checked over all three failed cases together.
    for (const auto& event : notifier.events()) EXPECT_NE(event.type, 9) << "no arrival for a LUN that is not there";
}

// A volume of the chosen name that is already there is someone's (another
// host's creation that has not made its LUN yet): it is left alone, and the
// LUN is made under the next free number, keeping its id.
TEST_F(LunCreation, AVolumeNameInUseTakesTheNextFreeNumber) {
    // Creates the volume directly through the filer control, so the model does not know it as its
    // own.
    ASSERT_EQ(this->c->m_filerControl.FilerCreateVolume(u"ZarvoVolume7", u"aggr1", u"1g"), S_OK);
    GUID before{};
    // Takes the id under the path of number 7 before creation, to show that the LUN keeps it even
    // though it moves to another number.
    san.CheckCreateGuid(N(kPath7), before);
    Mark();
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->GetId(), before);
    EXPECT_NE(lun->GetLunNumber(), 7);
    const std::string n = std::to_string(lun->GetLunNumber());
    EXPECT_EQ(N(lun->GetIdentificationText()), "/vol/ZarvoVolume" + n + "/ZarvoQtree" + n + "/ZarvoLun" + n);
    const auto names = Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "volume-offline"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "volume-destroy"), 0);
    EXPECT_EQ(State("[v['state'] for v in d['volumes'] if v['name'] == 'ZarvoVolume7']"), "['online']");
    EXPECT_EQ(State("[l['path'] for l in d['luns'] if 'ZarvoVolume7/' in l['path']]"), "[]");
}

TEST_F(LunCreation, AnAggregateWithoutAPlexBuildsNothing) {
    // The aggregate keeps a size but lists no plexes. Creation must stop after the two aggregate
    // queries.
    sim.set(R"({"aggregates/aggr1/size-total": 2000000000000, "aggregates/aggr1/plexes": []})");
    Mark();
    EXPECT_EQ(CreateLun(7, 200ULL << 20, u""), E_FAIL);
    EXPECT_EQ(Names(), (std::vector<std::string>{"aggr-get-root-name", "aggr-list-info"}));
    EXPECT_TRUE(c->m_lunMap.empty());
    EXPECT_TRUE(c->m_aggregateMap.empty());
}

TEST_F(LunCreation, IdentificationAndDiskSignature) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
    GUID signature{};
    // Nonzero before the call, so the test proves the call overwrote it with zeros.
    signature.Data1 = 99;
    ASSERT_EQ(lun->GetDiskSignature(signature), S_OK);
    EXPECT_EQ(signature, GUID{}) << "an unsigned LUN has the all-zero signature";
    // Writes the signature straight through the appliance API, bypassing the LUN object.
    c->m_filerControl.FilerGetApi()->set_lun_signature(kPath7.c_str(), 0x12345678);
    ASSERT_EQ(lun->GetDiskSignature(signature), S_OK);
    GUID expected{};
    expected.Data1 = 0x12345678;
    EXPECT_EQ(signature, expected);

    VDS_LUN_INFORMATION information{};
    ASSERT_EQ(lun->GetIdentification(information), S_OK);
    EXPECT_EQ(static_cast<int>(information.m_BusType), 6);
    EXPECT_STREQ(information.m_szVendorId, "KORVEX");
    EXPECT_STREQ(information.m_szSerialNumber, lun->GetSerialNumber().c_str());
    // The first descriptor identifier is expected to hold 32 bytes: the vendor text, "LUN" and the
    // serial number.
    const VDS_STORAGE_IDENTIFIER& identifier = information.m_deviceIdDescriptor.m_rgIdentifiers[0];
    EXPECT_EQ(identifier.m_cbIdentifier, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(identifier.m_rgbIdentifier)),
              "KORVEX   LUN " + lun->GetSerialNumber());
    // Found again by the serial number the host reads.
    GUID found{};
    // Looks the LUN up again through the identification just returned. The device path string is
    // only a name passed in.
    EXPECT_EQ(c->QueryIfCreatedLun(u"\\\\?\\disk", information, found), S_OK);
    EXPECT_EQ(found, lun->GetId());
    // The identification's fields are COM allocations owned by the caller. The identifier's bytes
    // are freed before the array that holds them.
    CoTaskMemFree(identifier.m_rgbIdentifier);
    CoTaskMemFree(information.m_deviceIdDescriptor.m_rgIdentifiers);
    for (char* text : {information.m_szVendorId, information.m_szProductId, information.m_szProductRevision,
                       information.m_szSerialNumber})
        CoTaskMemFree(text);
}

class LunNumbering : public LunModel {};

TEST_F(LunNumbering, TheListingRebuildsTheTableWithCreationsStillQueued) {
    // Appliance: ZarvoLun1 (own); one path past the range; a creation of number 5 still queued.
    sim.set(R"({"luns/0/path": "/vol/vol1/q1/ZarvoQtree2000"})");
    // Numbers 3 and 4 are marked used with no LUN behind them. The refresh must clear them.
    for (LONG n : {3, 4}) c->SetLunNumber(n, 1);  // stale marks of LUNs long gone
    GUID id{};
    san.CheckCreateGuid("pending", id);
    // A LUN built only in the container, with number 5, stands for a creation still queued. Its
    // number must survive the refresh even though the appliance does not list it.
    auto* pending = new ZarvoLunFCP(c, c->m_lunPortAssoc, id, 1, 1 << 20);
    pending->SetLunNumber(5);
    pending->SetNameAndPath(u"/vol/ZarvoVolume5/ZarvoQtree5/ZarvoLun5");
    ASSERT_EQ(c->RefreshLunNumbers(), S_OK) << "a number out of range fails nothing";
    std::vector<LONG> used;
    for (const auto& [number, flag] : c->m_lunNumberMap)
        if (flag) used.push_back(number);
    EXPECT_EQ(used, (std::vector<LONG>{1, 5}));
    LONG next = -1;
    ASSERT_EQ(c->GetLunNumber(next), S_OK);
    // With only 1 and 5 used, 0 is the lowest free number.
    EXPECT_EQ(next, 0);
}

TEST_F(LunNumbering, AThousandQueuedCreationsUseEveryNumber) {
    // Numbers 0 through 1023 are each held by a queued LUN in the container, so no number is left
    // for a new one.
    for (LONG n = 0; n < 1024; ++n) {
        const std::string text = std::to_string(n);
        GUID id{};
        san.CheckCreateGuid("pending" + text, id);
        auto* pending = new ZarvoLunFCP(c, c->m_lunPortAssoc, id, 1, 1 << 20);
        pending->SetLunNumber(n);
        pending->SetNameAndPath(W("/vol/ZarvoVolume" + text + "/ZarvoQtree" + text + "/ZarvoLun" + text));
    }
    // A nonzero sentinel, so the test can see that CreateLun set the out-pointer to null.
    ZarvoAsync* async = reinterpret_cast<ZarvoAsync*>(1);
    Mark();
    EXPECT_EQ(c->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), E_FAIL);
    EXPECT_EQ(async, nullptr);
    EXPECT_EQ(Names(), std::vector<std::string>{"lun-list-info"}) << "one listing, nothing built";
    EXPECT_EQ(c->m_lunMap.size(), 1024u);
}

class LunLoading : public LunModel {};

TEST_F(LunLoading, ReadsEveryLunWithItsObjectsOwnerAndMapping) {
    LoadLuns();
    // The appliance starts with five LUNs. Only three are checked case by case, and lun0 is used
    // below.
    ASSERT_EQ(c->m_lunMap.size(), 5u);
    struct Case {
        const char16_t* path;
        LONG owner;
        int32_t state;
        const char16_t* list;
    };
    for (const Case& x :
         {Case{u"/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1", 1, LUN_STATE_ATTACHED, u"10:00:00:00:c9:6b:3d:1a"},
          Case{u"/vol/vol1/q1/lun1", 0, LUN_STATE_ATTACHED,
               u"10:00:00:00:c9:6b:3d:1a;10:00:00:00:c9:6b:3d:1b;10:00:00:00:c9:6b:3d:1a;21:00:00:e0:8b:12:34:56"},
          Case{u"/vol/vol_dr/dr_lun", 0, LUN_STATE_DETACHED, u""}}) {
        ZarvoLun* lun = LunAt(x.path);
        ASSERT_NE(lun, nullptr);
        EXPECT_EQ(lun->IsOwner(), x.owner);
        EXPECT_EQ(lun->GetState(), x.state);
        LunProperties properties;
        lun->GetProperties(properties);
        EXPECT_EQ(properties.m_strUnmaskingList, x.list);
        EXPECT_EQ(properties.m_prop.ulFlags, 1u);
        EXPECT_EQ(lun->Plexes().size(), 1u);
    }
    EXPECT_EQ(c->m_lunNumberMap.at(1), 1) << "the own LUN's number is taken";
    // lun0 and lun1 share vol1 and q1; five LUNs in four volumes.
    EXPECT_EQ(c->m_volumeMap.size(), 4u);
    std::vector<GUID> lun0Volumes, lun1Volumes;
    c->QueryAssociatedVolumes(LunAt(u"/vol/vol1/q1/lun0")->GetId(), lun0Volumes);
    c->QueryAssociatedVolumes(LunAt(u"/vol/vol1/q1/lun1")->GetId(), lun1Volumes);
    EXPECT_EQ(lun0Volumes, lun1Volumes);
    EXPECT_EQ(c->m_aggregateMap.size(), 1u);
}

TEST_F(LunLoading, ALunThatCannotBeReadLeavesNoExtents) {
    const ULONGLONG freeBefore = DriveFreeSpace();
    const ULONGLONG subsystemFree = c->m_freespace;
    // An older appliance: the LUN's serial number is its own request, which fails.
    sim.set(R"({"quirks/lun-list-serial-number": false})");
    FailNext("lun-get-serial-number", 13001);
    EXPECT_EQ(LoadLun(u"/vol/vol1/q1/lun1"), nullptr);
    EXPECT_TRUE(c->m_lunMap.empty());
    EXPECT_TRUE(c->m_extents.empty()) << "no extent of a LUN the model does not hold";
    EXPECT_EQ(DriveFreeSpace(), freeBefore);
    // The subsystem's total is compared with the value read before the failed load.
    EXPECT_EQ(c->m_freespace, subsystemFree) << "the reading never counted them in";
}

class FcMasking : public LunModel {};

TEST_F(FcMasking, AttachRequestsPerList) {
    struct Case {
        const char* name;
        std::u16string list;
        std::vector<std::string> names;
        std::vector<std::string> groupsMapped;
    };
    // The group expected for the first logged-in initiator, named "viaVDS." plus its
    // colon-separated WWN.
    const std::string known = "viaVDS.10:00:00:00:c9:6b:3d:1a";
    const Case cases[] = {
        {"one WWN", u"20000000C9ABCDEF",
         {"lun-list-info", "lun-map-list-info", "igroup-list-info", "igroup-create", "igroup-add", "lun-map",
          "lun-map-list-info"},
         {"viaVDS.20:00:00:00:c9:ab:cd:ef"}},
        {"wildcard", u"*",
         {"lun-list-info", "lun-map-list-info", "igroup-list-info", "lun-map", "igroup-create", "igroup-add", "lun-map",
          "lun-map-list-info"},
         {known, "viaVDS.21:00:00:e0:8b:12:34:56"}},
    };
    for (const Case& x : cases) {
        SCOPED_TRACE(x.name);
        // Each case starts from the simulator's start-up state and a fresh container, so the
        // groups made by one case cannot satisfy the next.
        Reset();
        // The two logged-in initiators. The wildcard case expects a group mapped for each of them.
        c->m_strMaskingList = u"10:00:00:00:c9:6b:3d:1a;21:00:00:e0:8b:12:34:56";
        ZarvoLun* lun = nullptr;
        ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
        lun->SetUnmask(x.list, nullptr);
        Mark();
        EXPECT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {x.list}), S_OK);
        EXPECT_EQ(lun->GetState(), LUN_STATE_ATTACHED);
        EXPECT_EQ(Names(), x.names);
        LunProperties properties;
        lun->GetProperties(properties);
        EXPECT_EQ(SplitUnmaskingList(properties.m_strUnmaskingList).size(), x.groupsMapped.size())
            << "the LUN shows the initiators it is mapped to";
        for (const auto& group : x.groupsMapped)
            EXPECT_EQ(State("'" + group + "' in [g for l in d['luns'] if l['path'] == '" + N(kPath7) +
                            "' for g in l['maps']]"),
                      "True")
                << group;
    }
}

// A list the provider could never map is refused before anything is queued or sent.
TEST_F(FcMasking, AnEntryThatIsNotAPortNameIsRefused) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
    // Three lists expected to be refused: one with an entry that is not hex, one with 17 hex
    // digits, and one joining two names with a comma.
    for (const char16_t* list : {u"*;xyz;20000000C9ABCDEF", u"100000000C96B3D1A", u"20000000C9ABCDEF,20000000C9ABCDEE"}) {
        Mark();
        EXPECT_EQ(lun->SetUnmask(list, nullptr), E_INVALIDARG) << N(list);
        EXPECT_EQ(lun->GetState(), LUN_STATE_DETACHED);
        // A refused list must send nothing to the appliance at all.
        EXPECT_TRUE(Names().empty());
    }
}

TEST_F(FcMasking, AStaleGroupIsReplacedOnlyWhenEmpty) {
    const std::string group = "viaVDS.20:00:00:00:c9:ab:cd:ef";
    // The group is made with another OS type, either left empty or given a member. An empty group
    // is expected to be destroyed and recreated. A group with a member is expected to be reused
    // with an extra member, followed by a trailing lun-unmap.
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty);
        Reset();
        // The group exists with another OS type.
        c->m_filerControl.FilerCreateIgroup(W(group), 0);
        sim.set(R"({"igroups/)" + group + R"(/os-type": "linux"})");
        if (!empty) c->m_filerControl.FilerAddIgroup(W(group), u"20:00:00:00:c9:ab:cd:00");
        ZarvoLun* lun = nullptr;
        ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
        lun->SetUnmask(u"20000000C9ABCDEF", nullptr);
        Mark();
        RunWork(lun, LUN_ATTACH_STORAGE, {u"20000000C9ABCDEF"});
        const std::vector<std::string> expected =
            empty ? std::vector<std::string>{"lun-list-info", "lun-map-list-info", "igroup-list-info", "igroup-destroy",
                                             "igroup-create", "igroup-add", "lun-map", "lun-map-list-info"}
                  : std::vector<std::string>{"lun-list-info", "lun-map-list-info", "igroup-list-info", "igroup-add",
                                             "lun-map", "lun-map-list-info", "lun-unmap"};
        EXPECT_EQ(Names(), expected);
    }
}

// A LUN 7 mapped to one port of this host, H0.
class FcMapped : public FcMasking {
protected:
    static constexpr const char16_t* kH0 = u"20000000C9ABCDEF";
    static constexpr const char* kGroupH0 = "['viaVDS.20:00:00:00:c9:ab:cd:ef']";
    // Each FcMapped test starts with LUN 7 mapped only to H0's group. The assertions here stop the
    // test if that state is not reached.
    void SetUp() override {
        FcMasking::SetUp();
        ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
        lun->SetUnmask(kH0, nullptr);
        ASSERT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {kH0}), S_OK);
        ASSERT_EQ(Maps(), kGroupH0);
    }
    // Sorts the group names so the comparison does not depend on map order.
    std::string Maps() const {
        return State("sorted(g for l in d['luns'] if l['path'] == '" + N(kPath7) + "' for g in l['maps'])");
    }
    ZarvoLun* lun = nullptr;
};

// A change the read-back finds not as asked (the group of the new initiator
// holds another one too) is taken back before the old maps go: H0 keeps the LUN.
TEST_F(FcMapped, AChangeNotAsAskedKeepsTheOldMaps) {
    const std::string group = "viaVDS.20:00:00:00:c9:ab:cd:01";
    // The group of the new initiator is made beforehand with two members, cd:01 and cd:03, so the
    // read-back finds more than was asked for.
    c->m_filerControl.FilerCreateIgroup(W(group), 0);
    c->m_filerControl.FilerAddIgroup(W(group), u"20:00:00:00:c9:ab:cd:01");
    c->m_filerControl.FilerAddIgroup(W(group), u"20:00:00:00:c9:ab:cd:03");
    lun->SetUnmask(u"20000000C9ABCD01", nullptr);
    Mark();
    EXPECT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {u"20000000C9ABCD01"}), E_FAIL);
    EXPECT_EQ(Maps(), kGroupH0);
    const std::vector<std::string> names = Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "lun-unmap"), 1) << "only the new map is taken back";
    LunProperties properties;
    lun->GetProperties(properties);
    // H0 stays in the LUN's list in colon form, the form the groups use.
    EXPECT_EQ(properties.m_strUnmaskingList, u"20:00:00:00:c9:ab:cd:ef");
}

// "*" when no initiator is logged in would unmap every host: refused, nothing sent.
TEST_F(FcMapped, AWildcardOfNoLoggedInInitiatorIsRefused) {
    // Clearing the logged-in list leaves "*" with no initiator to stand for.
    c->m_strMaskingList.clear();
    lun->SetUnmask(u"*", nullptr);
    Mark();
    EXPECT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {u"*"}), VDS_E_INVALID_OPERATION);
    EXPECT_EQ(Maps(), kGroupH0);
    for (const std::string& name : Names()) EXPECT_NE(name, "lun-unmap");
    EXPECT_EQ(lun->GetState(), LUN_STATE_ATTACHED);
}

// Only separators unmask as an empty list does; text that names no initiator
// (one name past the list's window) changes nothing and says so.
TEST_F(FcMapped, AnUnmaskingListOfNoNameUnmasksOnlyWhenItHoldsOnlySeparators) {
    struct Case {
        std::u16string list;
        HRESULT hr;
        const char* maps;
    };
    // Separators alone clear every map. The last list is a "2" followed by 299 zeros, 300
    // characters in all, and it is refused with H0's map kept.
    const Case cases[] = {
        {u";", S_OK, "[]"},
        {u";;;", S_OK, "[]"},
        {u"2" + std::u16string(299, u'0'), E_INVALIDARG, kGroupH0},
    };
    for (const Case& x : cases) {
        SCOPED_TRACE(N(x.list.substr(0, 8)));
        // Each case first maps H0 again, so every case starts mapped.
        lun->SetUnmask(kH0, nullptr);
        ASSERT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {kH0}), S_OK);
        lun->SetUnmask(x.list, nullptr);
        EXPECT_EQ(RunWork(lun, LUN_DETACH_STORAGE, {x.list}), x.hr);
        EXPECT_EQ(Maps(), x.maps);
    }
}

TEST_F(FcMasking, DetachUnmapsEveryGroupAndKeepsThem) {
    LoadLuns();
    // lun1 on the appliance is mapped through two groups, ig_host1_fc and ig_cluster_fc, so the
    // detach is expected to send two lun-unmap requests.
    ZarvoLun* lun = LunAt(u"/vol/vol1/q1/lun1");
    ASSERT_NE(lun, nullptr);
    // Any answer passes except VDS_E_ANOTHER_CALL_IN_PROGRESS.
    EXPECT_NE(lun->SetUnmask(u"", nullptr), VDS_E_ANOTHER_CALL_IN_PROGRESS);
    Mark();
    EXPECT_EQ(RunWork(lun, LUN_DETACH_STORAGE, {u""}), S_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "lun-unmap", "lun-unmap",
                                                 "lun-map-list-info"}));
    EXPECT_EQ(lun->GetState(), LUN_STATE_DETACHED);
    // Both groups must still exist after the LUN is unmapped from them.
    EXPECT_EQ(State("len([g for g in d['igroups'] if g['name'] in ('ig_host1_fc', 'ig_cluster_fc')])"), "2");
    // Nothing mapped any more: the LUN is as asked.
    EXPECT_EQ(RunWork(lun, LUN_DETACH_STORAGE, {u""}), S_OK);
}

class IscsiMasking : public LunModel {
protected:
    // Provider type 3 makes every LUN of these tests iSCSI.
    IscsiMasking() : LunModel(3) {}
};

TEST_F(IscsiMasking, AttachAndDetach) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
    lun->SetUnmask(u"*", nullptr);
    Mark();
    // The wildcard is refused for iSCSI before any request is sent.
    EXPECT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {u"*"}), VDS_E_NOT_SUPPORTED);
    EXPECT_TRUE(Names().empty()) << "refused before the appliance is asked anything";
    lun->SetUnmask(u"", nullptr);
    RunWork(lun, LUN_DETACH_STORAGE, {u""});
    lun->SetUnmask(u"iqn.1991-05.com.microsoft:host9", nullptr);
    Mark();
    EXPECT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {u"iqn.1991-05.com.microsoft:host9"}), S_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "igroup-list-info",
                                                 "igroup-create", "igroup-add", "lun-map", "lun-map-list-info"}));
    const auto requests = Requests();
    // Index 3 is expected to be the igroup-create request of the sequence above, which carries the
    // group type.
    EXPECT_EQ(requests[3].child("initiator-group-type"), "iscsi");
    lun->SetUnmask(u"", nullptr);
    Mark();
    EXPECT_EQ(RunWork(lun, LUN_DETACH_STORAGE, {u""}), S_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "lun-unmap", "lun-map-list-info"}));
    EXPECT_EQ(RunWork(lun, LUN_DETACH_STORAGE, {u""}), S_OK) << "an iSCSI detach of an unmapped LUN reports no failure";
}

TEST_F(IscsiMasking, ARefusedUnmapFailsTheDetachAndTheLunKeepsThatGroup) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &lun), S_OK);
    lun->SetUnmask(u"iqn.1991-05.com.microsoft:host8;iqn.1991-05.com.microsoft:host9", nullptr);
    // The LUN is mapped to two initiators, so the detach below has two groups to unmap.
    ASSERT_EQ(RunWork(lun, LUN_ATTACH_STORAGE, {u"iqn.1991-05.com.microsoft:host8;iqn.1991-05.com.microsoft:host9"}), S_OK);
    // Only the first lun-unmap is refused. The second still goes through.
    FailNext("lun-unmap", 9007);
    lun->SetUnmask(u"", nullptr);
    Mark();
    EXPECT_TRUE(FAILED(RunWork(lun, LUN_DETACH_STORAGE, {u""}))) << "a LUN still mapped is not reported detached";
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "lun-unmap", "lun-unmap"}))
        << "the other group is unmapped all the same";
    EXPECT_EQ(lun->GetState(), LUN_STATE_ATTACHED);
    LunProperties properties;
    lun->GetProperties(properties);
    // No ';' means at most one initiator is left. Together with the non-empty check, exactly one
    // initiator remains.
    EXPECT_EQ(std::count(properties.m_strUnmaskingList.begin(), properties.m_strUnmaskingList.end(), u';'), 0)
        << "one initiator stays: " << N(properties.m_strUnmaskingList);
    EXPECT_FALSE(properties.m_strUnmaskingList.empty());
}

TEST_F(IscsiMasking, CreateLunWithoutATargetBuildsNothing) {
    // No iSCSI target was set on the container for this direct call. The sentinel shows that the
    // out-pointer is cleared.
    ZarvoAsync* async = reinterpret_cast<ZarvoAsync*>(1);
    EXPECT_EQ(c->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), E_FAIL);
    EXPECT_EQ(async, nullptr);
    EXPECT_TRUE(c->m_lunMap.empty());
    LONG next = -1;
    ASSERT_EQ(c->GetLunNumber(next), S_OK);
    EXPECT_EQ(next, 0) << "the number picked for it is free again";
}

class LunResize : public LunModel {};

TEST_F(LunResize, GrowsOnTheApplianceAndInTheExtents) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 600ULL << 20, u"", &lun), S_OK);
    EXPECT_NE(lun->SetSize(1200ULL << 20, nullptr), VDS_E_ANOTHER_CALL_IN_PROGRESS);
    Mark();
    // Resize gives a growth of 600 MiB with `grows` true. The appliance is asked one lun-resize
    // after the listing.
    EXPECT_EQ(RunWork(lun, LUN_EXTEND, Resize(lun, 1200ULL << 20)), S_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-resize"}));
    LunProperties properties;
    lun->GetProperties(properties);
    EXPECT_EQ(properties.m_prop.ullSize, 1200ULL << 20);
    // Creation gave 8 extents, one per disk of the group, and the growth adds 8 more.
    EXPECT_EQ(c->m_extents.size(), 16u) << "growth adds extents for the difference";
}

TEST_F(LunResize, ApplianceRefusalsBecomeTheirCodesAndEvents) {
    struct Case {
        int errorNumber;
        HRESULT hr;
        const char* event;
    };
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(7, 600ULL << 20, u"", &lun), S_OK);
    // Each appliance error number maps to the HRESULT and to the event-log id string listed with
    // it.
    for (const Case& x : {Case{9035, VDS_E_NOT_SUPPORTED, "\"id\":3221497095"}, Case{28, VDS_E_NOT_ENOUGH_SPACE, "\"id\":3221497096"},
                          Case{9042, VDS_E_NOT_SUPPORTED, "\"id\":3221497097"}}) {
        SCOPED_TRACE(x.errorNumber);
        FailNext("lun-resize", x.errorNumber);
        // The size is asked for again in every case. The refused resize must leave 600 MiB in the
        // properties.
        lun->SetSize(700ULL << 20, nullptr);
        EXPECT_EQ(RunWork(lun, LUN_EXTEND, Resize(lun, 700ULL << 20)), x.hr);
        LunProperties properties;
        lun->GetProperties(properties);
        EXPECT_EQ(properties.m_prop.ullSize, 600ULL << 20);
        EXPECT_TRUE(EventLogged(x.event));
    }
}

class LunRename : public LunModel {
protected:
    // The release passed in lets subclasses run the same tests against another appliance release.
    // The provider type stays 2.
    explicit LunRename(filer_version release = filer_version(7, 2, 4)) : LunModel(2, release) {}
};
class LunRename71 : public LunRename {
protected:
    LunRename71() : LunRename(filer_version(7, 1)) {}
};

// A name with characters the appliance cannot take is refused, never silently changed.
TEST_F(LunRename, CharacterRuleFromRelease72) {
    ZarvoLun* lun = nullptr;
    ASSERT_EQ(CreateLun(3, 200ULL << 20, u"", &lun), S_OK);
    const GUID id = lun->GetId();
    // A name with a space and '#' is refused, and neither the path, the id nor the appliance
    // changes.
    EXPECT_EQ(lun->SetName(u"my disk#1"), E_INVALIDARG);
    EXPECT_EQ(lun->GetIdentificationText(), u"/vol/ZarvoVolume3/ZarvoQtree3/ZarvoLun3");
    EXPECT_EQ(lun->GetId(), id);
    EXPECT_EQ(State("[l['path'] for l in d['luns'] if 'ZarvoVolume3' in l['path']]"),
              "['/vol/ZarvoVolume3/ZarvoQtree3/ZarvoLun3']");
    EXPECT_EQ(lun->SetName(u"my-disk_1"), S_OK);
    // Only the last path component changes. The volume and qtree stay.
    EXPECT_EQ(lun->GetIdentificationText(), u"/vol/ZarvoVolume3/ZarvoQtree3/my-disk_1");
    EXPECT_EQ(lun->GetId(), id) << "the id follows the path";
}

TEST_F(LunRename71, NameSentAsGivenAndFailedRenameKeepsThePath) {
    LoadLuns();
    // A LUN that lies directly in its volume, with no qtree, as read from the appliance.
    ZarvoLun* lun = LunAt(u"/vol/vol2/db_lun");
    ASSERT_NE(lun, nullptr);
    FailNext("lun-move", 9034);
    Mark();
    EXPECT_EQ(lun->SetName(u"x y"), E_FAIL);
    const auto requests = Requests();
    // The appliance refused the move: its outcome is known, nothing is read back.
    ASSERT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-move"}));
    // Release 7.1 sends the name unchanged, space included, in the volume of the old path.
    EXPECT_EQ(requests[1].child("new-path"), "/vol/vol2/x y") << "as given, directly in its volume";
    EXPECT_EQ(lun->GetPath(), u"/vol/vol2/db_lun") << "nothing moves without the appliance";
    EXPECT_EQ(lun->SetName(u"x_y"), S_OK);
    EXPECT_EQ(lun->GetPath(), u"/vol/vol2/x_y");
}

class LunRemoval : public LunModel {};

TEST_F(LunRemoval, OwnLunGoesWithItsVolumeForeignLunAlone) {
    // The same on an appliance that hides everything of an offline volume's LUNs and on one that lists their maps.
    for (const bool mapsListed : {false, true}) {
        SCOPED_TRACE(mapsListed ? "offline maps listed" : "offline volume hides all");
        sim.set(std::string(R"({"quirks/offline-lun-maps-listed": )") + (mapsListed ? "true" : "false") + "}");
        ZarvoLun* own = nullptr;
        // Each pass creates LUN 7 again. This works because the previous pass freed number 7, as
        // checked below.
        ASSERT_EQ(CreateLun(7, 200ULL << 20, u"", &own), S_OK);
        const ULONGLONG freeAfterCreate = DriveFreeSpace();
        Mark();
        EXPECT_EQ(RunWork(own, LUN_DELETE_DETACHED), S_OK);
        // Its volume read (the one it was made in), set aside under another
        // name, so nothing maps it by its path, its maps are read again while
        // its volume is online (another host may have mapped it meanwhile),
        // and what the volume holds last, with the volume again, before it goes.
        EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "volume-list-info",
                                                     "lun-move", "lun-map-list-info", "lun-list-info",
                                                     "volume-list-info", "volume-offline", "volume-destroy"}));
        EXPECT_EQ(State("[v['name'] for v in d['volumes'] if v['name'] == 'ZarvoVolume7']"), "[]");
        EXPECT_EQ(c->m_lunNumberMap.at(7), 0);
        EXPECT_GT(DriveFreeSpace(), freeAfterCreate) << "the plex's extents are freed";
    }

    const std::u16string path = u"/vol/vol1/q1/plain";
    ULONGLONG actual = 0;
    // Created straight on the appliance in vol1, which is not one of the model's own volumes, then
    // read into the container.
    ASSERT_EQ(c->m_filerControl.FilerCreateLun(path, 200ULL << 20, actual), S_OK);
    ZarvoLun* foreign = LoadLun(path);
    ASSERT_NE(foreign, nullptr);
    const ULONGLONG freeWithForeign = DriveFreeSpace();
    // Only the next lun-destroy is refused, so the second deletion succeeds.
    FailNext("lun-destroy", 9013);
    EXPECT_EQ(RunWork(foreign, LUN_DELETE_DETACHED), E_FAIL) << "the deletion's own result";
    EXPECT_EQ(LunAt(path), foreign) << "a LUN the appliance kept stays";
    EXPECT_EQ(DriveFreeSpace(), freeWithForeign) << "with its extents";
    Mark();
    EXPECT_EQ(RunWork(foreign, LUN_DELETE_DETACHED), S_OK);
    // A LUN the model does not own is destroyed alone: no move, no volume requests.
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "lun-destroy"}));
    EXPECT_EQ(State("'vol1' in [v['name'] for v in d['volumes']]"), "True") << "a foreign volume stays";
}

TEST_F(LunRemoval, AnOwnVolumeThatHoldsAnotherLunStays) {
    const std::u16string path = u"/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1";
    ULONGLONG actual = 0;
    // A second LUN is placed in ZarvoVolume1 beside the own LUN.
    ASSERT_EQ(c->m_filerControl.FilerCreateLun(u"/vol/ZarvoVolume1/ZarvoQtree1/other", 200ULL << 20, actual), S_OK);
    // The own LUN's map through its initiator group is removed first.
    ASSERT_EQ(c->m_filerControl.FilerUnassignLun(path, u"viaVDS.10:00:00:00:c9:6b:3d:1a"), S_OK);
    LoadLuns();
    ZarvoLun* own = LunAt(path);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->IsOwner(), 1);
    Mark();
    EXPECT_EQ(RunWork(own, LUN_DELETE_DETACHED), S_OK);
    // What the volume holds is read on the appliance, last: the LUN goes alone, from where it was set aside.
    EXPECT_EQ(Names(), (std::vector<std::string>{"lun-list-info", "lun-map-list-info", "volume-list-info", "lun-move",
                                                 "lun-map-list-info", "lun-list-info", "lun-destroy"}));
    // Only the other LUN remains, and its volume stays online with it.
    EXPECT_EQ(State("[l['path'] for l in d['luns'] if 'ZarvoVolume1/' in l['path']]"),
              "['/vol/ZarvoVolume1/ZarvoQtree1/other']");
}

}  // namespace
