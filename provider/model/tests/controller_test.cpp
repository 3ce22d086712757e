// Controllers discovering their ports: only host HBA ports logged in to the
// adapter become ports, and a partner adapter is asked through the partner.
#include <model/controller.h>
#include <model/controller_port.h>
#include <model/filer_object_container.h>
#include <model/zarvo_san.h>

#include <platform/wbem.h>

#include <gtest/gtest.h>

#include <fstream>

#include "container_test_support.h"
#include "memory_appliance.h"

namespace {

using container_test::id_of;
using container_test::ScopedEnv;
using model_test::Element;
using model_test::MemoryAppliance;
using model_test::Text;

// One host adapter with two ports.
const char* const kHost = R"({ "adapters": [ { "name": "fake-2462-0", "node_wwn": "20000000c9a1b2c3",
  "ports": [
    { "node_wwn": "20000000c9a1b2c3", "port_wwn": "10000000c9a1b2c3", "type": 5, "state": 2,
      "os_device_name": "/sys/class/scsi_host/host3" },
    { "node_wwn": "20000000c9a1b2c3", "port_wwn": "10000000c9a1b2c4", "type": 5, "state": 2,
      "os_device_name": "/sys/class/scsi_host/host4" } ] } ] })";

// The appliance's adapter `adapter` with the host's second port logged in.
std::string initiators(const std::string& adapter) {
    return Element("fcp-adapters",
                   Element("fcp-adapter-initiators-info",
                           Text("adapter", adapter) +
                               Element("fcp-connected-initiators",
                                       Element("fcp-connected-initiator-info",
                                               Text("port-name", "10:00:00:00:c9:a1:b2:c4") +
                                                   Text("node-name", "20:00:00:00:c9:a1:b2:c3")))));
}

fapi_fcp_adapter_info_t adapter(const std::string& name, const std::string& type) {
    fapi_fcp_adapter_info_t a;
    a.adapter = name;
    a.node_name = "20:00:00:00:00:00:5e:2a";
    a.adapter_type = type;
    a.state = "ONLINE";
    return a;
}

class ControllerDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory under the state root, named after the running test, so
        // the fixture written by one test is never read by another.
        m_dir = container_test::state_root() /
                (std::string("ctl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        // The temporary stream is destroyed at the end of this statement, so the JSON is flushed
        // and closed before any controller loads it through the fake HBA library.
        std::ofstream(m_dir / "hba.json") << kHost;
        // Both ScopedEnv objects are held in fixture members, so the library path and the fixture
        // path stay set for the whole test while controllers enumerate host ports.
        m_library = std::make_unique<ScopedEnv>("SANPROV_LIB_HBAAPI", SANPROV_FAKE_HBAAPI);
        m_hba = std::make_unique<ScopedEnv>("SANPROV_HBA_FIXTURE", (m_dir / "hba.json").string());
        platform::wmi_reset();
        // The container is bound to filer1. The partner name and address are set afterwards, so a
        // partner lookup goes to the filer2 MemoryAppliance.
        m_container.InitializeContainer(&m_san, id_of(0x40), u"filer1", u"root", u"secret");
        m_container.m_partnerName = u"filer2";
        m_container.m_partnerAddress = u"filer2";
        // The two appliances name different adapters, 0c and 0d, so each test can tell which
        // appliance answered for a controller's adapter.
        m_filer.SetReply("fcp-adapter-initiators-list-info", initiators("0c"));
        m_partner.SetReply("fcp-adapter-initiators-list-info", initiators("0d"));
    }

    std::filesystem::path m_dir;
    std::unique_ptr<ScopedEnv> m_library, m_hba;
    // The names given here match the container's filer name and partner address, which is how a
    // request reaches one appliance or the other.
    MemoryAppliance m_filer{"filer1"};
    MemoryAppliance m_partner{"filer2"};
    // m_san is declared before m_container, so it is destroyed after the container that holds its
    // address.
    ZarvoSan m_san;
    FilerObjectContainer m_container;
};

// kHost has two ports, but initiators() logs in only 10000000c9a1b2c4 (host4), so exactly one port
// is expected from the local adapter 0c.
TEST_F(ControllerDiscoveryTest, OnlyALoggedInHostPortBecomesAPort) {
    const fapi_fcp_adapter_info_t local = adapter("0c", "Local");
    // Construction runs discovery: it fills the container's m_portsMap and its controller-port
    // association with the ports it finds.
    auto* controller = new ZarvoController(&m_container, id_of(1), 1, &local);
    ASSERT_EQ(m_container.m_portsMap.size(), 1u);
    ZarvoControllerPort* port = m_container.m_portsMap.begin()->second;
    VDS_PORT_PROP p{};
    port->GetProperties(p);
    // The expected friendly name is the adapter's node_name from adapter() with "1" appended.
    EXPECT_EQ(std::u16string(p.pwszFriendlyName), u"20:00:00:00:00:00:5e:2a1");
    EXPECT_EQ(m_container.m_controllerPortAssoc.Query(id_of(1)), std::vector<GUID>{p.id});
    ASSERT_EQ(port->Paths().size(), 1u);
    EXPECT_EQ(port->Paths()[0].GetScsiPortNumber(), 0u) << "MPIO unreachable: the path keeps its defaults";
    VDS_CONTROLLER_PROP c{};
    controller->GetProperties(c);
    EXPECT_EQ(c.sNumberOfPorts, 1);
    // A local adapter is read from the own appliance only, so the partner has received no request
    // at all.
    EXPECT_TRUE(m_partner.Requests("fcp-adapter-initiators-list-info").empty());

    // Path status from the HBA port: the matching path takes it, a wrong value is refused.
    VDS_HBAPORT_PROP hba{};
    // The HBA port properties read from the path itself identify that path to SetPathStatus.
    port->Paths()[0].GetHbaPortProperties(hba);
    EXPECT_EQ(port->SetPathStatus(hba, VDS_MPS_FAILED), S_OK);
    EXPECT_EQ(port->Paths()[0].GetStatus(), VDS_MPS_FAILED);
    // VDS_MPS_UNKNOWN is not accepted as a status to set, even for the matching path.
    EXPECT_EQ(port->SetPathStatus(hba, VDS_MPS_UNKNOWN), E_INVALIDARG);
}

TEST_F(ControllerDiscoveryTest, APartnerAdapterIsAskedThroughThePartnerOnlyWhenItIsUp) {
    const fapi_fcp_adapter_info_t partner = adapter("0d", "Partner");
    // m_partnerUp has not been set yet in this test, so the partner adapter yields no ports and no
    // request to filer2.
    new ZarvoController(&m_container, id_of(1), 1, &partner);
    EXPECT_TRUE(m_container.m_portsMap.empty());
    EXPECT_TRUE(m_partner.Requests("fcp-adapter-initiators-list-info").empty());
    // Even after the partner case, the filer control still points at filer1.
    EXPECT_EQ(m_container.m_filerControl.m_strFilerName, u"filer1");

    // Once the partner is up, a second controller with the same partner adapter queries filer2 and
    // finds the logged-in host port.
    m_container.m_partnerUp = true;
    new ZarvoController(&m_container, id_of(2), 1, &partner);
    EXPECT_EQ(m_container.m_portsMap.size(), 1u);
    EXPECT_FALSE(m_partner.Requests("fcp-adapter-initiators-list-info").empty());
    // After asking the partner, the control's filer name is filer1 again, so later calls go back
    // to the own appliance.
    EXPECT_EQ(m_container.m_filerControl.m_strFilerName, u"filer1") << "back at the own appliance";
}

}  // namespace
