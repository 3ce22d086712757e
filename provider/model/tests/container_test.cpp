// The object container on hand-built readings: registry, teardown,
// comparison, queries and dumps.
#include <model/controller.h>
#include <model/controller_port.h>
#include <model/drive.h>
#include <model/filer_object_container.h>
#include <model/lun_fcp.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "container_test_support.h"

// Found by argument lookup: the entries are compared as whole events.
inline bool operator==(const NotificationEntry& a, const NotificationEntry& b) {
    // Entries match on id and event code alone, which is all the expected vectors below spell out.
    return a.id == b.id && a.type == b.type;
}

namespace {

using container_test::id_of;
using container_test::TraceCapture;

// Only the name and the RAID fields are set; everything else in the record keeps its default.
fapi_disk_info_t disk(const char16_t* name, int32_t raidState, int32_t raidType = 4) {
    fapi_disk_info_t d;
    d.name = name;
    d.raid_state = raidState;
    d.raid_type = raidType;
    return d;
}

// Every adapter shares one node name, so ports built from it are told apart only by what port()
// appends.
fapi_fcp_adapter_info_t adapter(const std::string& name, const std::string& state = "ONLINE",
                                const std::string& type = "Local") {
    fapi_fcp_adapter_info_t a;
    a.adapter = name;
    a.node_name = "20:00:00:00:00:00:5e:2a";
    a.adapter_type = type;
    a.state = state;
    return a;
}

// A container of a San, as a refresh leaves it: the owner set, the id given.
class ContainerTest : public ::testing::Test {
protected:
    // The San is the owner and id 0x40 the subsystem's own id; the filer name and credentials go
    // to the container's filer control.
    void SetUp() override {
        m_container.InitializeContainer(&m_san, id_of(0x40), u"filer1", u"root", u"secret");
    }

    // The drive enters itself in the container's drive map when built, so callers may drop the
    // returned pointer.
    ZarvoDrive* drive(uint8_t id, int32_t raidState = 7, ULONGLONG size = 1ull << 30) {
        const fapi_disk_info_t d = disk(u"0a.16", raidState);
        return new ZarvoDrive(&m_container, id_of(id), size, &d);
    }
    // A controller without an adapter record builds no ports.
    ZarvoController* controller(uint8_t id) { return new ZarvoController(&m_container, id_of(id), 1, nullptr); }
    // The port is named by the shared node name plus 0, entered by hand in the ports map and tied
    // to a controller id, which need not belong to a built controller.
    ZarvoControllerPort* port(uint8_t id, uint8_t controllerId) {
        const fapi_fcp_adapter_info_t a = adapter("0a");
        auto* p = new ZarvoControllerPort(&m_container, id_of(id), &a, a.node_name + "0");
        m_container.AddPortObject(id_of(id), p);
        m_container.AssociateControllerToPort(id_of(controllerId), id_of(id));
        return p;
    }

    // Declared before the container, the San is destroyed after it.
    ZarvoSan m_san;
    FilerObjectContainer m_container;
};

// ---- Registry and teardown --------------------------------------------------

TEST_F(ContainerTest, APlainAddKeepsTheFirstObjectAndRemoveErasesIt) {
    ZarvoDrive* first = drive(1);
    const fapi_disk_info_t d = disk(u"second", 7);
    // Built on the stack under id 1, it leaves the map holding the first drive; removal goes by
    // id, so it takes whichever entry the id holds.
    ZarvoDrive second(&m_container, id_of(1), 10, &d);  // registers under a taken id
    ASSERT_EQ(m_container.m_driveMap.size(), 1u);
    EXPECT_EQ(m_container.m_driveMap.at(id_of(1)), first);
    EXPECT_EQ(m_container.RemoveDriveObject(id_of(1)), S_OK) << "second's own removal erases the first's entry";
    EXPECT_TRUE(m_container.m_driveMap.empty());
    EXPECT_EQ(m_container.RemoveDriveObject(id_of(1)), VDS_E_OBJECT_NOT_FOUND);
    // With its entry already erased, the first drive is deleted here by hand.
    delete first;
}

TEST_F(ContainerTest, RemovalsDropTheAssociationsOfTheirKindOnly) {
    const GUID lun = id_of(1), portId = id_of(2), volume = id_of(3), qtree = id_of(4), aggregate = id_of(5),
               target = id_of(6), controllerId = id_of(7);
    // A null object is accepted; the removal below works on the id and its associations.
    m_container.AddLunObject(lun, nullptr);
    m_container.AssociateLunToPort(lun, portId);
    m_container.AssociateLunToVolume(lun, volume);
    m_container.AssociateLunToQtree(lun, qtree);
    m_container.AssociateLunToAggregate(lun, aggregate);
    m_container.AssociateLunToTarget(lun, target);

    // Removing the LUN clears its port, volume, qtree and aggregate associations but keeps its
    // target association.
    EXPECT_EQ(m_container.RemoveLunObject(lun), S_OK);
    EXPECT_TRUE(m_container.m_lunPortAssoc.Query(lun).empty());
    EXPECT_TRUE(m_container.m_lunVolumeAssoc.Query(lun).empty());
    EXPECT_TRUE(m_container.m_lunQtreeAssoc.Query(lun).empty());
    EXPECT_TRUE(m_container.m_lunAggregateAssoc.Query(lun).empty());
    EXPECT_EQ(m_container.m_lunTargetAssoc.Query(lun), std::vector<GUID>{target}) << "targets outlive a reading";
    EXPECT_EQ(m_container.RemoveLunObject(lun), VDS_E_OBJECT_NOT_FOUND);

    // A port takes its LUN associations with it but keeps its controller's.
    ZarvoControllerPort* p = port(0x21, 7);
    m_container.AssociateLunToPort(id_of(9), id_of(0x21));
    // Deleting the port removes it from the ports map and drops its LUN associations; the tie to
    // controller 7 stays, though no controller 7 was built.
    delete p;
    EXPECT_TRUE(m_container.m_portsMap.empty());
    EXPECT_TRUE(m_container.m_lunPortAssoc.Query(id_of(9)).empty());
    EXPECT_EQ(m_container.m_controllerPortAssoc.Query(controllerId), std::vector<GUID>{id_of(0x21)});
}

TEST_F(ContainerTest, DeleteCacheDeletesEveryObjectOnceAndKeepsTheTables) {
    // The bus map and LUN number map are filled here to check that DeleteCache leaves them.
    m_container.SetBusAdapterMap({disk(u"a", 7)});
    m_container.m_lunNumberMap = {{0, 1}, {1, 0}};
    for (uint8_t i = 1; i <= 3; ++i) drive(i);
    controller(0x10);
    controller(0x11);
    port(0x20, 0x10);
    port(0x21, 0x11);
    m_container.m_extents.push_back({id_of(1), id_of(2), id_of(3), 1});
    m_container.m_partnerUp = true;
    m_container.m_strMaskingList = u"iqn.a";

    // Objects, extents, the partner flag and the masking list are cleared; the LUN number and bus
    // maps keep their sizes.
    EXPECT_EQ(m_container.DeleteCache(), S_OK);  // AddressSanitizer catches a second delete
    EXPECT_TRUE(m_container.m_driveMap.empty());
    EXPECT_TRUE(m_container.m_controllerMap.empty());
    EXPECT_TRUE(m_container.m_portsMap.empty());
    EXPECT_TRUE(m_container.m_extents.empty());
    EXPECT_FALSE(m_container.m_partnerUp);
    EXPECT_TRUE(m_container.m_strMaskingList.empty());
    EXPECT_EQ(m_container.m_lunNumberMap.size(), 2u);
    EXPECT_EQ(m_container.m_busAdapterMap.size(), 1u);
    EXPECT_EQ(m_container.DeleteCache(), S_OK) << "an empty container empties again";
}

TEST_F(ContainerTest, BusNumbersFollowTheFirstAppearanceOfOwnAdapters) {
    // Builds a disk on a named adapter with a given RAID state.
    auto on = [](const char16_t* adapterName, int32_t raidState) {
        fapi_disk_info_t d = disk(u"d", raidState);
        d.host_adapter = adapterName;
        return d;
    };
    // Worked through: 8b with state 0 and 9a with state 1 are skipped, 0c with state 7 gets bus 1,
    // 0a with state 4 gets 2, and the second 0c keeps its number.
    m_container.SetBusAdapterMap({on(u"8b", 0), on(u"0c", 7), on(u"9a", 1), on(u"0a", 4), on(u"0c", 2)});
    const std::map<std::u16string, SHORT> expected = {{u"0c", 1}, {u"0a", 2}};
    EXPECT_EQ(m_container.m_busAdapterMap, expected) << "unknown and partner disks make no bus";
}

TEST_F(ContainerTest, InitializationNamesTheSubsystem) {
    SubSystemProperties p;
    // The container fills the subsystem's properties from InitializeContainer: the friendly name
    // is the filer name and the identification is the id's text.
    m_container.GetProperties(p);
    EXPECT_EQ(p.m_prop.id, id_of(0x40));
    EXPECT_EQ(p.m_strFriendlyName, u"filer1");
    EXPECT_EQ(p.m_strIdentification, GuidToWString(id_of(0x40)));
    EXPECT_EQ(p.m_prop.ulFlags, 0x820Fu);
    EXPECT_EQ(p.m_prop.status, VDS_SSS_NOT_READY);
    // Initialization also sets the San's delay, and the user name reaches the filer control.
    EXPECT_EQ(m_san.GetDelay(), 3000);
    EXPECT_EQ(m_container.m_filerControl.m_strUserName, u"root");
}

// ---- Comparison -------------------------------------------------------------

class CompareTest : public ContainerTest {
protected:
    // m_old stands for the previous reading: a second container with the same San and subsystem
    // id.
    void SetUp() override {
        ContainerTest::SetUp();
        m_old.InitializeContainer(&m_san, id_of(0x40), u"filer1", u"root", u"secret");
    }
    ZarvoDrive* oldDrive(uint8_t id, int32_t raidState = 7) {
        const fapi_disk_info_t d = disk(u"0a.16", raidState);
        return new ZarvoDrive(&m_old, id_of(id), 1ull << 30, &d);
    }
    // Compares the current reading against m_old and returns the events, failing the test if the
    // comparison does not return S_OK.
    std::vector<NotificationEntry> compare() {
        std::vector<NotificationEntry> events;
        EXPECT_EQ(m_container.CompareContainers(m_old, events), S_OK);
        return events;
    }

    FilerObjectContainer m_old;
};

TEST_F(CompareTest, AFirstReadingAnnouncesNothing) {
    drive(1);
    controller(2);
    m_container.m_subSystemProperties.m_strFriendlyName = u"renamed";
    // With m_old holding no objects nothing is announced, not even the rename.
    EXPECT_TRUE(compare().empty());
}

TEST_F(CompareTest, SubsystemChangeFirstThenArrivalsAndChangesThenDeparturesInIdOrder) {
    // Old drives are built out of id order, so the expected list shows the comparison sorts by id
    // rather than by creation.
    oldDrive(2);
    oldDrive(3);
    oldDrive(5);
    oldDrive(1);
    drive(4);           // arrives
    drive(3, 2);        // broken now: changes
    drive(2);           // unchanged
    m_container.m_subSystemProperties.m_strFriendlyName = u"renamed";
    // The subsystem entry comes first for the rename, then ids 3 and 4 (changed and arrived) in id
    // order, then departed ids 1 and 5; unchanged drive 2 gives nothing.
    const std::vector<NotificationEntry> expected = {
        {id_of(0x40), 3}, {id_of(3), 8}, {id_of(4), 6}, {id_of(1), 7}, {id_of(5), 7}};
    EXPECT_EQ(compare(), expected);
}

TEST_F(CompareTest, FreeSpaceIsNoChangeAndAControllerChangeHasNoEvent) {
    oldDrive(1);
    // Only free space differs for drive 1, and it yields no entry.
    drive(1)->m_ullFreeSpace = 5;
    new ZarvoController(&m_old, id_of(2), 1, nullptr);
    // The controller's status change is listed with code 0, which the message says the sender
    // skips.
    controller(2)->SetStatus(VDS_CS_OFFLINE);
    const std::vector<NotificationEntry> expected = {{id_of(2), 0}};
    EXPECT_EQ(compare(), expected) << "the sender skips code 0";
}

TEST_F(CompareTest, ALunOnlyInTheOldReadingDepartsAfterTheArrivals) {
    oldDrive(1);
    // The LUN is built on m_old's own port association table.
    new ZarvoLunFCP(&m_old, m_old.m_lunPortAssoc, id_of(0x30), 1, 1ull << 30);
    drive(1);
    drive(9);
    const std::vector<NotificationEntry> expected = {{id_of(9), 6}, {id_of(0x30), 10}};
    EXPECT_EQ(compare(), expected);
}

TEST_F(CompareTest, AnIdThatChangedItsKindIsNeitherChangedNorDeparted) {
    new ZarvoController(&m_old, id_of(1), 1, nullptr);
    oldDrive(2);
    drive(1);  // the controller's id is a drive's now: the two cannot be compared
    drive(2);
    // An id that changed kind gives no entry at all, not even an arrival.
    EXPECT_TRUE(compare().empty());
}

TEST_F(CompareTest, AnIdHeldByTwoKindsIsComparedAsTheFirstKindOnly) {
    new ZarvoController(&m_old, id_of(1), 1, nullptr);
    controller(1);
    drive(1);  // the same id as a drive: gathered after the controller, dropped
    EXPECT_TRUE(compare().empty());
    // IsEqual on the dropped drive fails, as the container compares that id as a controller.
    EXPECT_EQ(m_container.IsEqual(m_container.m_driveMap.at(id_of(1))), E_FAIL);
}

// ---- Queries ----------------------------------------------------------------

TEST_F(ContainerTest, LookupsFindOnlyTheirOwnKind) {
    drive(1);
    controller(2);
    ZarvoDrive* found = nullptr;
    EXPECT_EQ(m_container.GetDrive(id_of(1), found), S_OK);
    EXPECT_NE(found, nullptr);
    // A pointer value never dereferenced, there to show that a miss leaves the out parameter
    // alone.
    ZarvoDrive* untouched = reinterpret_cast<ZarvoDrive*>(0x1);
    EXPECT_EQ(m_container.GetDrive(id_of(2), untouched), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(untouched, reinterpret_cast<ZarvoDrive*>(0x1));

    struct Case {
        VDS_OBJECT_TYPE type;
        GUID id;
        bool valid;
    };
    // The subsystem's own id is no valid object, nor is a type value no case handles; a controller
    // lookup with the drive's id fails too.
    const Case cases[] = {{VDS_OT_DRIVE, id_of(1), true},        {VDS_OT_CONTROLLER, id_of(2), true},
                          {VDS_OT_CONTROLLER, id_of(1), false},  {VDS_OT_SUB_SYSTEM, id_of(0x40), false},
                          {static_cast<VDS_OBJECT_TYPE>(39), id_of(1), false}};
    for (const Case& c : cases)
        EXPECT_EQ(m_container.IsValidObject(c.type, c.id), c.valid) << c.type << " " << GuidToString(c.id);
}

TEST_F(ContainerTest, ListingsAreInByteOrderAndReplaceTheVector) {
    for (uint8_t i : {3, 1, 2}) drive(i);
    // Id 9 is there to show the listing replaces the vector's contents rather than appending.
    std::vector<GUID> ids = {id_of(9)};
    EXPECT_EQ(m_container.QueryDrives(ids), S_OK);
    EXPECT_EQ(ids, (std::vector<GUID>{id_of(1), id_of(2), id_of(3)}));
    // For these ids the text forms sort the other way, so the order checked above is by bytes.
    EXPECT_GT(GuidToString(id_of(1)), GuidToString(id_of(2))) << "text order differs";
    // With no LUNs the listing still succeeds and empties the vector.
    EXPECT_EQ(m_container.QueryLuns(ids), S_OK);
    EXPECT_TRUE(ids.empty());
}

TEST_F(ContainerTest, AssociationQueries) {
    controller(1);
    controller(2);
    port(0x12, 1);
    port(0x11, 1);
    std::vector<GUID> ids = {id_of(9)};
    EXPECT_EQ(m_container.QueryAssociatedPorts(id_of(1), ids), S_OK);
    EXPECT_EQ(ids, (std::vector<GUID>{id_of(0x11), id_of(0x12)}));
    // A controller with no ports succeeds with an empty vector; an unknown one fails and keeps it.
    EXPECT_EQ(m_container.QueryAssociatedPorts(id_of(2), ids), S_OK);
    EXPECT_TRUE(ids.empty());
    ids = {id_of(9)};
    EXPECT_EQ(m_container.QueryAssociatedPorts(id_of(3), ids), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(ids, std::vector<GUID>{id_of(9)}) << "a miss leaves the vector";

    GUID owner{};
    EXPECT_EQ(m_container.QueryAssociatedController(id_of(0x11), owner), S_OK);
    EXPECT_EQ(owner, id_of(1));
    m_container.AssociateControllerToPort(id_of(2), id_of(0x11));
    // Once a port has two controllers it has no single owner, and the query fails.
    EXPECT_EQ(m_container.QueryAssociatedController(id_of(0x11), owner), E_FAIL) << "two controllers";

    EXPECT_EQ(m_container.QueryAssociatedLuns(id_of(5), ids), VDS_E_OBJECT_NOT_FOUND);
    // Zero targets with a null list is accepted.
    EXPECT_EQ(m_container.AssociateTargets(id_of(5), 0, nullptr), S_OK);
}

TEST_F(ContainerTest, ControllerPortsOfALunMustBeNamedExactlyOnce) {
    m_container.AddLunObject(id_of(1), nullptr);
    controller(2);
    port(0x11, 2);
    port(0x12, 2);
    m_container.AssociateLunToPort(id_of(1), id_of(0x11));
    struct Case {
        std::vector<GUID> active, inactive;
        HRESULT result;
        std::vector<GUID> after;
    };
    const GUID a = id_of(0x11), b = id_of(0x12);
    // Cases run in order on the same LUN and build on each other; each failure leaves the active
    // list as it was. Naming a port in both lists, leaving port b out of both, or naming an
    // unknown port fails; swapping the two, or marking both inactive, succeeds.
    const Case cases[] = {
        {{a}, {a}, E_INVALIDARG, {a}},
        {{a}, {}, E_INVALIDARG, {a}},
        {{a}, {id_of(0x13)}, VDS_E_OBJECT_NOT_FOUND, {a}},
        {{b}, {a}, S_OK, {b}},
        {{}, {a, b}, S_OK, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_container.AssociateControllerPorts(id_of(1), c.active, c.inactive), c.result);
        std::vector<GUID> active;
        m_container.QueryActiveControllerPorts(id_of(1), active);
        EXPECT_EQ(active, c.after);
    }
    // Valid port lists for an unknown LUN still give not found.
    EXPECT_EQ(m_container.AssociateControllerPorts(id_of(7), {a}, {b}), VDS_E_OBJECT_NOT_FOUND);
}

TEST_F(ContainerTest, StatusSettersTakeOnlineAndOffline) {
    ZarvoController* c = controller(1);
    controller(2);
    struct Case {
        LONG status;
        HRESULT result;
        VDS_SUB_SYSTEM_STATUS subsystemAfter;
    };
    // Rows run in order: 4 and 1 are accepted and set the values the table pairs with OFFLINE and
    // ONLINE, while 2 and 5 are refused and leave the previous status on both subsystem and
    // controller.
    const Case cases[] = {{4, S_OK, VDS_SSS_OFFLINE}, {2, E_INVALIDARG, VDS_SSS_OFFLINE}, {1, S_OK, VDS_SSS_ONLINE},
                          {5, E_INVALIDARG, VDS_SSS_ONLINE}};
    for (const Case& k : cases) {
        EXPECT_EQ(m_container.SetStatus(static_cast<VDS_SUB_SYSTEM_STATUS>(k.status)), k.result);
        EXPECT_EQ(m_container.m_subSystemProperties.m_prop.status, k.subsystemAfter);
        EXPECT_EQ(m_container.SetControllerStatus(id_of(1), static_cast<VDS_CONTROLLER_STATUS>(k.status)), k.result);
        VDS_CONTROLLER_PROP p{};
        c->GetProperties(p);
        EXPECT_EQ(static_cast<LONG>(p.status), static_cast<LONG>(k.subsystemAfter));
    }
    EXPECT_EQ(m_container.SetControllerStatus(id_of(3), VDS_CS_ONLINE), VDS_E_OBJECT_NOT_FOUND);

    // The list form: every controller exactly once.
    EXPECT_EQ(m_container.SetControllerStatus({id_of(1)}, {}), E_INVALIDARG);
    // Leaving controller 2 out failed above; naming 2 active and 1 inactive succeeds and sets
    // controller 1 offline.
    EXPECT_EQ(m_container.SetControllerStatus({id_of(2)}, {id_of(1)}), S_OK);
    VDS_CONTROLLER_PROP p{};
    c->GetProperties(p);
    EXPECT_EQ(p.status, VDS_CS_OFFLINE);
}

TEST_F(ContainerTest, ExtentsAreSelectedByTheChosenId) {
    const GUID drive1 = id_of(1), drive2 = id_of(2), plex = id_of(3), lun = id_of(4);
    m_container.m_extents = {{drive1, plex, lun, 10}, {drive2, plex, lun, 20}, {drive1, id_of(5), id_of(6), 30}};
    std::vector<ExtentRecord> found;
    // Filtering is by the chosen field only: drive1 matches its plex-3 extent and its other one,
    // in stored order.
    EXPECT_EQ(m_container.QueryExtents(EXTENT_BY_DRIVE, drive1, found), S_OK);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].size, 30u);
    EXPECT_EQ(m_container.QueryExtents(EXTENT_BY_PLEX, plex, found), S_OK);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(m_container.QueryExtents(EXTENT_BY_LUN, id_of(6), found), S_OK);
    ASSERT_EQ(found.size(), 1u);
    // No match gives S_OK and an empty vector, replacing what the last query left.
    EXPECT_EQ(m_container.QueryExtents(EXTENT_BY_LUN, id_of(9), found), S_OK);
    EXPECT_TRUE(found.empty());
}

TEST_F(ContainerTest, GetFcpAdapterFallsBackToTheLastControllersName) {
    container_test::ScopedEnv hba("SANPROV_LIB_HBAAPI", SANPROV_FAKE_HBAAPI);  // a host without HBAs
    const fapi_fcp_adapter_info_t a = adapter("0c"), b = adapter("0a");
    // SetDefaults asks the host for HBA ports; with none the controllers have no ports.
    new ZarvoController(&m_container, id_of(2), 1, &a);
    // Controller 2 carries adapter 0c and controller 1 adapter 0a, so the fallback below shows the
    // pick is by id, not by creation order.
    new ZarvoController(&m_container, id_of(1), 1, &b);
    std::u16string name = u"unchanged";
    EXPECT_EQ(m_container.GetFCPAdapter("0c", name), S_OK);
    EXPECT_EQ(name, u"0c");
    // An unknown adapter still succeeds, filling in a fallback name.
    EXPECT_EQ(m_container.GetFCPAdapter("9z", name), S_OK);
    EXPECT_EQ(name, u"0c") << "the controller with the highest id";
}

// ---- Dumps --------------------------------------------------------------------

TEST_F(ContainerTest, AnEmptyContainerDumpsNoObjectLine) {
    TraceCapture trace;
    EXPECT_EQ(m_container.DumpAll(), S_OK);
    // DumpAll on no objects writes no trace line at all.
    EXPECT_TRUE(trace.texts().empty());
}

TEST_F(ContainerTest, DumpLines) {
    auto* lun = new ZarvoLunFCP(&m_container, m_container.m_lunPortAssoc, id_of(5), 1, 1ull << 30);
    fapi_lun_info_t record;
    record.path = u"/vol/ZarvoVolume5/ZarvoQtree5/ZarvoLun5";
    // The dump names the LUN ZarvoLun5, the last part of the path set here.
    lun->SetDefaults(&record);
    controller(1);
    port(0x11, 1);
    const fapi_disk_info_t d = disk(u"0b.17", 4);  // a spare: online, hot spare, not live
    new ZarvoDrive(&m_container, id_of(2), 3ull << 30, &d);
    // Sizes print in whole GB rounded down: 3 << 29 bytes is 1.5 GB and prints 1, and 1000 bytes
    // prints 0.
    m_container.m_extents = {{id_of(2), id_of(3), id_of(4), 3ull << 29}, {id_of(2), id_of(3), id_of(4), 1000}};
    TraceCapture trace;
    EXPECT_EQ(m_container.DumpAll(), S_OK);
    // Expected order: the LUN, its extents, the drive with its status line, the controller, then
    // the port named by the node name plus 0; the free size is the drive's 3 << 30 bytes.
    const std::vector<std::string> expected = {
        "lun <ZarvoLun5> = " + GuidToString(id_of(5)),
        "extent  drive = " + GuidToString(id_of(2)) + ", lun = " + GuidToString(id_of(4)) +
            ", splex = " + GuidToString(id_of(3)) + ", size = 1  GB ",
        "extent  drive = " + GuidToString(id_of(2)) + ", lun = " + GuidToString(id_of(4)) +
            ", splex = " + GuidToString(id_of(3)) + ", size = 0  GB ",
        "drive <0b.17> = " + GuidToString(id_of(2)),
        "status  = 1,  Flag = 1 ,  IsLiveDataDisk=  0  Freesize 3221225472",
        "controller <ZarvoController> = " + GuidToString(id_of(1)),
        "port <20:00:00:00:00:00:5e:2a0> = " + GuidToString(id_of(0x11)),
    };
    std::vector<std::string> lines;
    // Trace lines that ZarvoControllerPort::GetProperties writes during the dump are left out of
    // the comparison.
    for (const std::string& line : trace.texts())
        if (!line.starts_with("ZarvoControllerPort::GetProperties")) lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

}  // namespace
