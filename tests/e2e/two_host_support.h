#pragma once
// Two hosts on the same simulated appliances, each with its own sanprovd:
// host A is the fixture's own (its state root, the default simulated host),
// host B has a state root, sockets and service of its own and a simulated
// host with other HBA ports and another iSCSI initiator name. Both providers
// name their volumes the same way, so each lists the other's LUNs after a
// refresh.
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace two_host_e2e {

namespace fs = std::filesystem;
using vdsctl_e2e::Outcome;

// The second host: its state root with sanprovd installed, its simulated
// host, and vdsctl run with its environment. Gone, it stops and uninstalls
// its service and removes its root.
class SecondHost {
public:
    static constexpr const char* kFcInitiator = "21:00:00:e0:8b:0b:0b:04";
    static constexpr const char* kOtherFcInitiator = "21:00:00:e0:8b:0b:0b:05";
    static constexpr const char* kIscsiInitiator = "iqn.1994-05.com.example:second-host";

    // Follows these appliances; its HBA ports are logged in to the Fibre
    // Channel adapters of each (the first port to the local adapter, the
    // second to the partner's, as host A's are).
    explicit SecondHost(std::initializer_list<const e2e::Appliance*> appliances);
    ~SecondHost();
    SecondHost(const SecondHost&) = delete;
    SecondHost& operator=(const SecondHost&) = delete;

    // Stores an appliance in this host's list (type 2 Fibre Channel, 3 iSCSI).
    void Store(const std::string& address, int32_t type) const;
    // One vdsctl of this host; threads running at once give each a `tag`.
    Outcome Vdsctl(const std::string& arguments, const std::string& tag = "") const;
    // One vdsctl of this host in the background.
    std::unique_ptr<vdsctl_e2e::Background> Start(const std::string& arguments, const std::string& name) const;
    // "NAME=value …": the state root and the simulated host.
    std::string Environment() const;

    const fs::path& root() const { return m_root; }
    const e2e::SimulatedHost& host() const { return *m_host; }

private:
    fs::path m_root;
    std::unique_ptr<e2e::SimulatedHost> m_host;
};

// Host A's fixture with host B beside it.
class TwoHostTest : public vdsctl_e2e::VdsctlFixture {
protected:
    // Both hosts follow both appliances and hold them in their lists: `fc` as
    // a Fibre Channel subsystem, `iscsi` as an iSCSI one.
    void Serve(const e2e::Appliance& fc, const e2e::Appliance& iscsi);
    void TearDown() override;

    Outcome A(const std::string& arguments, const std::string& tag = "") { return Vdsctl(arguments, "", tag); }
    Outcome B(const std::string& arguments, const std::string& tag = "") const { return m_b->Vdsctl(arguments, tag); }
    // One vdsctl of host A in the background, its output in the file `name` of A's root.
    std::unique_ptr<vdsctl_e2e::Background> StartA(const std::string& arguments, const std::string& name) const {
        return std::make_unique<vdsctl_e2e::Background>(arguments, m_root / name,
                                                        vdsctl_e2e::Background::Errors::apart);
    }

    // Kills host A's service as kill -9 does; its next command starts it again.
    void KillServiceOfA() const;

    // The LUN row that a create-lun printed with --json (null when none).
    static nlohmann::json CreatedLun(const Outcome& created);
    // The row of the LUN of that name in a host's listing (null when none).
    static nlohmann::json Row(const Outcome& luns, const std::string& name);

    std::unique_ptr<SecondHost> m_b;
};

}  // namespace two_host_e2e
