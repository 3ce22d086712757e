// Drives, controllers, controller ports and paths; the host's HBA ports
// through the fake HBA API library and its MPIO view through the WMI fixture.
#include <model/controller.h>
#include <model/controller_port.h>
#include <model/drive.h>
#include <model/filer_object_container.h>
#include <model/path.h>
#include <model/zarvo_san.h>

#include <platform/comalloc.h>
#include <platform/wbem.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "container_test_support.h"

namespace {

using container_test::id_of;
using container_test::ScopedEnv;
using container_test::TraceCapture;
using json = nlohmann::ordered_json;

// ---- Drives -------------------------------------------------------------------

TEST(ZarvoDriveState, RaidStateGivesStatusHealthFlagsAndLiveness) {
    // Each row gives a raw raid state and raid type, and the status, health, flags, reported size
    // and liveness the drive must derive from them.
    struct Case {
        int32_t raidState, raidType;
        VDS_DRIVE_STATUS status;
        VDS_HEALTH health;
        ULONG flags;
        ULONGLONG size;
        bool live;
    };
    // Every drive is built with 1 GiB, so a row that expects size 0 shows the size is dropped for
    // that state rather than carried over.
    const ULONGLONG g = 1ull << 30;
    // With type 4, state 4 is the only one that sets flag 1, and states 6 and 7 are the only live
    // ones. State 7 with type 1 is online yet not live. States 0 and 9 give unknown status and
    // health with size 0.
    const Case cases[] = {
        {1, 4, VDS_DRS_OFFLINE, VDS_H_HEALTHY, 0, g, false},   {2, 4, VDS_DRS_FAILED, VDS_H_FAILED, 0, g, false},
        {3, 4, VDS_DRS_NOT_READY, VDS_H_HEALTHY, 0, g, false}, {4, 4, VDS_DRS_ONLINE, VDS_H_HEALTHY, 1, g, false},
        {5, 4, VDS_DRS_NOT_READY, VDS_H_HEALTHY, 0, g, false}, {6, 4, VDS_DRS_ONLINE, VDS_H_HEALTHY, 0, g, true},
        {7, 4, VDS_DRS_ONLINE, VDS_H_HEALTHY, 0, g, true},     {7, 1, VDS_DRS_ONLINE, VDS_H_HEALTHY, 0, g, false},
        {0, 4, VDS_DRS_UNKNOWN, VDS_H_UNKNOWN, 0, 0, false},   {9, 4, VDS_DRS_UNKNOWN, VDS_H_UNKNOWN, 0, 0, false},
    };
    FilerObjectContainer container;
    for (const Case& c : cases) {
        fapi_disk_info_t d;
        d.name = u"0a.16";
        d.raid_state = c.raidState;
        d.raid_type = c.raidType;
        // The record is reused across rows with only raid state and type changed, so the friendly
        // name stays "0a.16" each time.
        ZarvoDrive drive(&container, id_of(1), g, &d);
        DriveProperties p;
        EXPECT_EQ(drive.GetProperties(p), S_OK);
        // The trace starts after the GetProperties check, so only the later expectations report
        // the raid state.
        SCOPED_TRACE(c.raidState);
        EXPECT_EQ(p.m_status, c.status);
        EXPECT_EQ(p.m_health, c.health);
        EXPECT_EQ(p.m_ulFlags, c.flags);
        EXPECT_EQ(p.m_ullSize, c.size);
        // Free space follows the reported size, so a drive in an unknown state reports neither
        // size nor free space.
        EXPECT_EQ(drive.m_ullFreeSpace, c.size);
        EXPECT_EQ(drive.IsLiveDataDisk(), c.live);
        EXPECT_EQ(p.m_strFriendlyName, u"0a.16");
    }
}

// IsEqual answers 0 for no change, 1 for a change, and E_FAIL when the other object is no
// comparable drive. Free space alone is not a change, but status is.
TEST(ZarvoDriveState, FreeSpaceIsNotAChangeButStatusIs) {
    FilerObjectContainer a, b;
    fapi_disk_info_t d;
    d.raid_state = 7;
    d.raid_type = 4;
    // Both drives have the same id and record in separate containers, so only the fields the test
    // alters differ.
    ZarvoDrive one(&a, id_of(1), 100, &d), two(&b, id_of(1), 100, &d);
    two.m_ullFreeSpace = 1;
    EXPECT_EQ(one.IsEqual(&two), 0);
    two.m_properties.m_status = VDS_DRS_OFFLINE;
    EXPECT_EQ(one.IsEqual(&two), 1);
    // Comparing with the container instead of a drive gives E_FAIL, not 0 or 1.
    EXPECT_EQ(one.IsEqual(&a), E_FAIL);
    EXPECT_EQ(one.GetModifyType(), 8);
}

// ---- Controllers and ports ------------------------------------------------------

TEST(ZarvoControllerState, StatusFollowsTypeThenStateText) {
    // A Partner adapter is online whatever its state text. For a Local one, "online" and "ONLINE"
    // give online, "OFFLINE" gives offline and "startup" gives not ready. Every other spelling,
    // including "Online", "Startup" and the empty string, falls to offline.
    struct Case {
        const char* type;
        const char* state;
        VDS_CONTROLLER_STATUS status;
    };
    const Case cases[] = {{"Partner", "offline", VDS_CS_ONLINE},  {"Local", "online", VDS_CS_ONLINE},
                          {"Local", "ONLINE", VDS_CS_ONLINE},     {"Local", "OFFLINE", VDS_CS_OFFLINE},
                          {"Local", "startup", VDS_CS_NOT_READY}, {"Local", "Startup", VDS_CS_OFFLINE},
                          {"Local", "Online", VDS_CS_OFFLINE},    {"Local", "", VDS_CS_OFFLINE}};
    for (const Case& c : cases) {
        fapi_fcp_adapter_info_t a;
        a.adapter_type = c.type;
        a.state = c.state;
        EXPECT_EQ(AdapterStatus(a), c.status) << c.type << "/" << c.state;
    }
}

// Both adapters are named "0a", so the key must still tell them apart, or a partner adapter would
// overwrite the local one in a map keyed this way.
TEST(ZarvoControllerState, APartnerAdapterNamedLikeALocalOneHasItsOwnKey) {
    fapi_fcp_adapter_info_t local, partner;
    local.adapter = partner.adapter = "0a";
    local.adapter_type = "Local";
    partner.adapter_type = "Partner";
    EXPECT_EQ(ControllerKey(local), "0a");
    EXPECT_NE(ControllerKey(partner), ControllerKey(local));
}

// SwitchToPartner points the filer control at the partner's address, not its name. Destroying the
// switch restores the own filer name even when an exception leaves the scope.
TEST(ZarvoControllerState, ThePartnerSwitchIsUndoneOnEveryWayOut) {
    FilerObjectContainer container;
    container.m_filerName = u"filer1";
    container.m_partnerName = u"filer2";
    container.m_partnerAddress = u"filer2.lab";  // the name discovery validated the partner by
    container.SetFacadeFiler(u"filer1");
    try {
        PartnerFacadeSwitch facade(container, "Test");
        facade.SwitchToPartner();
        EXPECT_EQ(container.m_filerControl.m_strFilerName, u"filer2.lab");
        throw std::runtime_error("appliance gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(container.m_filerControl.m_strFilerName, u"filer1");
    {
        PartnerFacadeSwitch unused(container, "Test");  // never switched: nothing to undo
        container.m_filerControl.m_strFilerName = u"other";
    }
    // Nothing was switched, so the change made while the switch lived survives its destruction.
    EXPECT_EQ(container.m_filerControl.m_strFilerName, u"other");
}

// The port's friendly name is the name passed in, the node name plus "1", while its identification
// is the adapter's node name. State text "ONLINE" gives VDS_PRS_ONLINE.
TEST(ZarvoControllerPortState, SetStatusKeepsKnownValuesAndIsNeverSupported) {
    FilerObjectContainer container;
    fapi_fcp_adapter_info_t a;
    a.adapter = "0c";
    a.node_name = "20:00:00:00:00:00:5e:2a";
    a.adapter_type = "Local";
    a.state = "ONLINE";
    ZarvoControllerPort port(&container, id_of(1), &a, a.node_name + "1");
    VDS_PORT_PROP p{};
    port.GetProperties(p);
    EXPECT_EQ(std::u16string(p.pwszFriendlyName), u"20:00:00:00:00:00:5e:2a1");
    EXPECT_EQ(std::u16string(p.pwszIdentification), u"20:00:00:00:00:00:5e:2a");
    EXPECT_EQ(p.status, VDS_PRS_ONLINE);
    struct Case {
        LONG requested, kept;
    };
    // SetStatus always answers VDS_E_NOT_SUPPORTED, yet it stores the requested value when it is
    // 0, 1, 2, 4 or 5. Values 3, -1 and 6 leave the previous one, so rows depend on order: 3 keeps
    // the 4 set just before, and 6 keeps the 2.
    const Case cases[] = {{4, 4}, {3, 4}, {0, 0}, {-1, 0}, {5, 5}, {2, 2}, {6, 2}, {1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(port.SetStatus(c.requested), VDS_E_NOT_SUPPORTED);
        port.GetProperties(p);
        EXPECT_EQ(p.status, c.kept) << c.requested;
    }
    // Ports announce arrival with type 12 but have no modify notification type.
    EXPECT_EQ(port.GetModifyType(), NotificationSet::InvalidType);
    EXPECT_EQ(port.GetArriveType(), 12);
}

// ---- Host HBA ports and MPIO ------------------------------------------------------

const char* const kHost = R"({
  "adapters": [
    { "name": "fake-2462-0", "node_wwn": "20000000c9a1b2c3",
      "ports": [
        { "node_wwn": "20000000c9a1b2c3", "port_wwn": "10000000c9a1b2c3", "type": 5, "state": 2,
          "speed": 8, "supported_speed": 11, "os_device_name": "/sys/class/scsi_host/host3" },
        { "node_wwn": "20000000c9a1b2c3", "port_wwn": "10000000c9a1b2c4", "type": 6, "state": 6,
          "speed": 0, "supported_speed": 11, "os_device_name": "/sys/class/scsi_host/host4" } ] },
    { "name": "fake-lpe-1", "node_wwn": "20000000c9ffee01",
      "ports": [
        { "node_wwn": "20000000c9ffee01", "port_wwn": "10000000c9ffee01", "type": 5, "state": 2,
          "speed": 16, "supported_speed": 28, "os_device_name": "\\\\.\\Scsi12:" } ] } ] })";

// One MPIO disk reached over SCSI ports 3 and 4; the DSM answers its methods.
json mpio_host(int returnCode = 0) {
    // The PDO on SCSI port 3 has path id 30000000, weight 40 and is not primary. The PDO on port 4
    // has 30000001, weight 100 and is primary. DsmUniqueId is the source id paths report.
    json host = json::parse(R"({ "classes": {
  "MPIO_CONTROLLER_CONFIGURATION": { "instances": [ {
      "InstanceName": "Root\\MPIO\\0000_0", "NumberControllers": 1,
      "ControllerInfo": [ { "AssociatedDsm": "Korvex Multi-Path Device Specific Module",
                            "ControllerState": 1, "IdentifierType": 1 } ] } ] },
  "MPIO_DISK_INFO": { "instances": [ {
      "InstanceName": "Root\\MPIO\\0000_0", "NumberDrives": 1,
      "DriveInfo": [ { "NumberPaths": 2, "Name": "MPIO Disk0",
                       "DsmName": "Korvex Multi-Path Device Specific Module", "SerialNumber": "C4e1" } ] } ] },
  "MPIO_GET_DESCRIPTOR": { "instances": [
      { "InstanceName": "MPIO\\Disk&Ven_KORVEX&Prod_LUN\\1&7f6ac24&0&3030_0", "NumberPdos": 2,
        "DeviceName": "MPIO Disk0",
        "PdoInformation": [
          { "PathIdentifier": { "$uint64": "30000000" },
            "ScsiAddress": { "PortNumber": { "$uint8": 3 }, "ScsiPathId": { "$uint8": 0 },
                             "TargetId": { "$uint8": 0 }, "Lun": { "$uint8": 0 } } },
          { "PathIdentifier": { "$uint64": "30000001" },
            "ScsiAddress": { "PortNumber": { "$uint8": 4 }, "ScsiPathId": { "$uint8": 0 },
                             "TargetId": { "$uint8": 1 }, "Lun": { "$uint8": 0 } } } ] } ] },
  "DSM_QueryUniqueId": { "instances": [ { "InstanceName": "Root\\MPIO\\0000_0", "DsmUniqueId": 305419896 } ] },
  "DSM_QueryLBPolicy": { "instances": [
      { "InstanceName": "MPIO\\Disk&Ven_KORVEX&Prod_LUN\\1&7f6ac24&0&3030_0",
        "LoadBalancePolicy": { "Version": 1, "LoadBalancePolicy": 1, "DSMPathCount": 2,
          "DSM_Paths": [
            { "DsmPathId": { "$uint64": "30000000" }, "PathWeight": 40, "PrimaryPath": false },
            { "DsmPathId": { "$uint64": "30000001" }, "PathWeight": 100, "PrimaryPath": true } ] } } ] },
  "KVXDSM_WMI_METHODS": {
      "instances": [ { "InstanceName": "Root\\MPIO\\0000_0", "Active": true } ],
      "methods": {
        "KVXDsmMakeActivePath": { "in": { "DsmPathId": "uint32" }, "out": { "ReturnCode": 0 } },
        "KVXDsmDisablePath": { "in": { "DsmPathId": "uint32" }, "out": { "ReturnCode": 0 } },
        "KVXDsmMakePassivePath": { "in": { "DsmPathId": "uint32" }, "out": { "ReturnCode": 0 } } } } } })");
    // Every DSM method's ReturnCode is overwritten, so one argument makes all three methods answer
    // the same code, 0 by default.
    for (auto& [name, method] : host["classes"]["KVXDSM_WMI_METHODS"]["methods"].items())
        method["out"]["ReturnCode"] = returnCode;
    return host;
}

// Each WWN string must hold 16 hex digits, read two at a time into 8 bytes; "10000000c9a1b2c3"
// gives byte 7 = 0xc3. The default node WWN is the fixture's first adapter's.
VDS_HBAPORT_PROP hba_port(const char* portWwnHex, const char* nodeWwnHex = "20000000c9a1b2c3") {
    VDS_HBAPORT_PROP port{};
    for (int i = 0; i < 8; ++i) {
        port.wwnPort.rguchWwn[i] = static_cast<UCHAR>(std::stoul(std::string(portWwnHex + 2 * i, 2), nullptr, 16));
        port.wwnNode.rguchWwn[i] = static_cast<UCHAR>(std::stoul(std::string(nodeWwnHex + 2 * i, 2), nullptr, 16));
    }
    return port;
}

class HostAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory named after it, so one test's fixture files and call
        // log cannot leak into another.
        m_dir = container_test::state_root() /
                (std::string("host-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        // The HBA code loads the fake library named here, and the calls it makes are written to
        // hba-calls.log, which AnAdapterThatWillNotOpenEndsTheWalk reads back.
        m_library = std::make_unique<ScopedEnv>("SANPROV_LIB_HBAAPI", SANPROV_FAKE_HBAAPI);
        m_log = std::make_unique<ScopedEnv>("SANPROV_HBA_LOG", (m_dir / "hba-calls.log").string());
        serve_hba(kHost);
        // Clears WMI state left by an earlier test before any WMI fixture is served.
        platform::wmi_reset();
    }
    void TearDown() override {
        // Drops the WMI fixture variable, then resets the WMI layer so the next test starts
        // without it.
        m_wmi.reset();
        platform::wmi_reset();
    }

    void serve_hba(const std::string& fixture) {
        std::ofstream(m_dir / "hba.json") << fixture;
        m_hba.reset();  // before the next one, which would otherwise be undone by it
        m_hba = std::make_unique<ScopedEnv>("SANPROV_HBA_FIXTURE", (m_dir / "hba.json").string());
    }
    void serve_wmi(const json& fixture) {
        std::ofstream(m_dir / "wmi.json") << fixture.dump(2);
        m_wmi.reset();
        m_wmi = std::make_unique<ScopedEnv>("SANPROV_WMI_FIXTURE", (m_dir / "wmi.json").string());
    }
    std::vector<std::string> wmi_calls(const std::string& call) const {
        // Gathers "target detail" for each logged WMI call of the given kind, in log order.
        std::vector<std::string> targets;
        for (const auto& entry : platform::wmi_log())
            if (entry.call == call) targets.push_back(entry.target + " " + entry.detail);
        return targets;
    }

    std::filesystem::path m_dir;
    std::unique_ptr<ScopedEnv> m_library, m_log, m_hba, m_wmi;
    FilerObjectContainer m_container;
};

// Ports are numbered from 0 across adapters in fixture order: the first adapter's ports are 0 and
// 1, and the second adapter's is 2. Both map overloads use this numbering, and state and speeds
// pass through as written in the fixture.
TEST_F(HostAdapterTest, PortsAreNumberedAcrossAdaptersInBothForms) {
    HbaPortPropertiesMap properties;
    ASSERT_EQ(m_container.GetHBAPortAttributes(properties), S_OK);
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties.at(1).wwnPort.rguchWwn[7], 0xc4);
    EXPECT_EQ(properties.at(1).status, 6);
    EXPECT_EQ(properties.at(2).wwnNode.rguchWwn[7], 0x01);
    EXPECT_EQ(properties.at(2).ulPortSpeed, 16u);
    EXPECT_EQ(properties.at(2).ulSupportedPortSpeed, 28u);

    HbaPortAttributesMap attributes;
    ASSERT_EQ(m_container.GetHBAPortAttributes(attributes), S_OK);
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_STREQ(attributes.at(0).OSDeviceName, "/sys/class/scsi_host/host3");
    EXPECT_STREQ(attributes.at(2).OSDeviceName, "\\\\.\\Scsi12:");
}

// If adapter 0 will not open, the whole call fails with no ports, and the log must not show
// adapter 1's name being read. If instead adapter 1's attributes fail, the two ports already read
// from adapter 0 stay in the map.
TEST_F(HostAdapterTest, AnAdapterThatWillNotOpenEndsTheWalk) {
    json host = json::parse(kHost);
    host["adapters"][0]["open"] = false;
    serve_hba(host.dump());
    HbaPortPropertiesMap ports;
    EXPECT_EQ(m_container.GetHBAPortAttributes(ports), E_FAIL);
    EXPECT_TRUE(ports.empty());
    for (const std::string& call : container_test::read_lines(m_dir / "hba-calls.log"))
        EXPECT_NE(call, "HBA_GetAdapterName 1") << "the next adapter was read";

    host["adapters"][0]["open"] = true;
    host["adapters"][1]["attributes_status"] = 1;
    serve_hba(host.dump());
    EXPECT_EQ(m_container.GetHBAPortAttributes(ports), E_FAIL);
    EXPECT_EQ(ports.size(), 2u) << "the ports read before stay";
}

TEST_F(HostAdapterTest, WithoutTheLibraryThereAreNoPorts) {
    // Overrides the fixture's library variable for this test only; a library that cannot be loaded
    // gives E_FAIL and no ports.
    ScopedEnv missing("SANPROV_LIB_HBAAPI", (m_dir / "no-such-library.so").string());
    HbaPortPropertiesMap ports;
    EXPECT_EQ(m_container.GetHBAPortAttributes(ports), E_FAIL);
    EXPECT_TRUE(ports.empty());
}

// GetPortNumber answers S_OK for every row and writes 0 over the 99 when no number is found.
// "\\.\ScsiN:" needs its trailing colon, and a sysfs scsi_host path gives its host number.
TEST(ZarvoPathText, PortNumberOfAnOsDeviceName) {
    struct Case {
        const char* name;
        ULONG number;
    };
    const Case cases[] = {{"\\\\.\\Scsi12:", 12}, {"\\\\.\\Scsi3:", 3},  {"\\\\.\\Scsi12", 0},
                          {"/sys/class/scsi_host/host7", 7}, {"/dev/sg0", 0}, {"", 0}};
    for (const Case& c : cases) {
        ULONG number = 99;
        EXPECT_EQ(ZarvoPath::GetPortNumber(c.name, number), S_OK);
        EXPECT_EQ(number, c.number) << c.name;
    }
    // Each byte is written in upper-case hex without padding or separators.
    // 20,00,00,01,00,0A,FF,01 become "20","0","0","1","0","A","FF","1", which is "200010AFF1".
    const BYTE wwn[8] = {0x20, 0x00, 0x00, 0x01, 0x00, 0x0A, 0xff, 0x01};
    EXPECT_EQ(ZarvoPath::WwnMatchText(wwn), "200010AFF1");
}

// The WWN is the first adapter's first port, whose device name ends in host3, so the path finds
// SCSI port 3. The PDO on port 3 has path id 30000000, and the DSM policy for it gives weight 40
// and not primary. The source id is the DsmUniqueId.
TEST_F(HostAdapterTest, APathLearnsItsMpioStateFromTheMatchingHbaPort) {
    serve_wmi(mpio_host());
    ZarvoPath path(&m_container, id_of(1), hba_port("10000000c9a1b2c3"));
    EXPECT_EQ(path.GetScsiPortNumber(), 3u);
    EXPECT_EQ(path.GetStatus(), VDS_MPS_ONLINE) << "the MPIO view reports the path active";
    VDS_PATH_POLICY policy{};
    EXPECT_EQ(path.GetPathPolicy(policy), S_OK);
    EXPECT_EQ(policy.pathId.ullSourceId, 305419896u);
    EXPECT_EQ(policy.pathId.ullPathId, 30000000u);
    EXPECT_EQ(policy.bPrimaryPath, FALSE);
    EXPECT_EQ(policy.ulWeight, 40u);

    VDS_PATH_INFO info{};
    EXPECT_EQ(path.GetPathInfo(info), S_OK);
    ASSERT_NE(info.pHbaPortProp, nullptr);
    EXPECT_EQ(info.type, VDS_HWT_FIBRE_CHANNEL);
    EXPECT_EQ(info.pHbaPortProp->wwnPort.rguchWwn[7], 0xc3);
    // GetPathInfo hands the HBA port properties out in CoTaskMem memory that the caller frees.
    CoTaskMemFree(info.pHbaPortProp);
}

// When MPIO cannot match the path, it keeps path id 0, primary, weight 100, standby and port 0.
// The source id still comes from DSM_QueryUniqueId whenever WMI answers, even for an unknown port.
TEST_F(HostAdapterTest, APathKeepsItsDefaultsWhatMpioCannotTell) {
    struct Case {
        const char* name;
        bool wmi;
        const char* portWwn;
        ULONGLONG sourceId;
    };
    const Case cases[] = {
        {"no MPIO", false, "10000000c9a1b2c3", 0},
        {"an HBA port the host does not have", true, "10000000c9a1b2ff", 305419896},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row runs before any WMI fixture is served and the second serves one, so row
        // order matters.
        if (c.wmi) serve_wmi(mpio_host());
        ZarvoPath path(&m_container, id_of(1), hba_port(c.portWwn));
        VDS_PATH_POLICY policy{};
        path.GetPathPolicy(policy);
        EXPECT_EQ(policy.pathId.ullSourceId, c.sourceId);
        EXPECT_EQ(policy.pathId.ullPathId, 0u);
        EXPECT_EQ(policy.bPrimaryPath, TRUE);
        EXPECT_EQ(policy.ulWeight, 100u);
        EXPECT_EQ(path.GetStatus(), VDS_MPS_STANDBY);
        EXPECT_EQ(path.GetScsiPortNumber(), 0u);
    }
}

// Each accepted status calls exactly one DSM method, and the requested status is kept although
// every method returns 5. VDS_MPS_UNKNOWN is rejected with no call and leaves the STANDBY set by
// the row before.
TEST_F(HostAdapterTest, PathStatusCallsTheDsmAndKeepsWhatWasAsked) {
    serve_wmi(mpio_host(/*returnCode=*/5));  // the DSM refuses: the path still reports success
    ZarvoPath path(&m_container, id_of(1), hba_port("10000000c9a1b2c3"));
    struct Case {
        VDS_PATH_STATUS status;
        HRESULT result;
        const char* method;
        VDS_PATH_STATUS kept;
    };
    const Case cases[] = {{VDS_MPS_ONLINE, S_OK, "KVXDsmMakeActivePath", VDS_MPS_ONLINE},
                          {VDS_MPS_FAILED, S_OK, "KVXDsmDisablePath", VDS_MPS_FAILED},
                          {VDS_MPS_STANDBY, S_OK, "KVXDsmMakePassivePath", VDS_MPS_STANDBY},
                          {VDS_MPS_UNKNOWN, E_INVALIDARG, nullptr, VDS_MPS_STANDBY}};
    for (const Case& c : cases) {
        // Clears the WMI log so wmi_calls sees only this row's call.
        platform::wmi_reset();
        EXPECT_EQ(path.SetStatus(c.status), c.result);
        EXPECT_EQ(path.GetStatus(), c.kept);
        const auto calls = wmi_calls("ExecMethod");
        if (c.method) {
            ASSERT_EQ(calls.size(), 1u) << c.method;
            EXPECT_NE(calls[0].find(c.method), std::string::npos) << calls[0];
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(HostAdapterTest, ANewPathPolicyIsKeptEvenWhenMpioRefusesIt) {
    ZarvoPath path(&m_container, id_of(1), hba_port("10000000c9a1b2c3"));  // no WMI: MPIO cannot be reached
    const VDS_PATH_POLICY wanted{{7, 30000001}, FALSE, 55};
    // SetPathPolicy fails without MPIO, yet GetPathPolicy then returns the rejected policy field
    // for field.
    EXPECT_TRUE(FAILED(path.SetPathPolicy(wanted)));
    VDS_PATH_POLICY now{};
    path.GetPathPolicy(now);
    EXPECT_EQ(now.pathId.ullSourceId, 7u);
    EXPECT_EQ(now.pathId.ullPathId, 30000001u);
    EXPECT_EQ(now.bPrimaryPath, FALSE);
    EXPECT_EQ(now.ulWeight, 55u);
}

// The library path points nowhere, so building the path reads no HBA. The dump writes WWNN
// 0a0b0c0d0e0f1011 as "ABCDEF1011" and ends with an exit line carrying hr=0; an empty list also
// succeeds.
TEST(ZarvoPathDump, WwnBytesAreWrittenWithoutPaddingOrSeparators) {
    FilerObjectContainer container;
    ScopedEnv noHba("SANPROV_LIB_HBAAPI", "/nonexistent/libHBAAPI.so");
    TraceCapture trace;
    const std::vector<ZarvoPath> paths = {ZarvoPath(&container, id_of(1), hba_port("20000001000aff01", "0a3c9dd425ce94ec"))};
    EXPECT_EQ(DumpPaths(paths), S_OK);
    EXPECT_TRUE(trace.has("Dump(m_paths), WWNN=ABCDEF1011 , WWPN=200010AFF1")) << trace.texts().size();
    EXPECT_TRUE(trace.has("Dump(m_paths):: exited. hr=0"));
    EXPECT_EQ(DumpPaths({}), S_OK);
}

}  // namespace
