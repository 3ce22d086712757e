/*
 * Runs a second host, B, beside the test's own host A against the same simulated appliances. B has
 * its own root directory and service process, and its FC initiators are logged in wherever A's
 * are. TwoHostTest::Serve builds A's simulated host, then B, and stores both appliances' records
 * on each host, so both hosts reach the same appliances. TearDown destroys B before the base
 * fixture's teardown, so B's service is stopped and its root removed first.
 */
#include "two_host_support.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <model/filer_record_list.h>
#include <platform/text.h>

namespace two_host_e2e {

namespace {

using namespace std::chrono_literals;

// Host B's ports beside host A's: logged in wherever A's port of the same
// position is, so each host reaches the appliance the same way.
const std::pair<const char*, const char*> kPortPairs[] = {
    {e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
    {"21:00:00:e0:8b:05:05:05", SecondHost::kOtherFcInitiator},
};

// For each adapter, adds B's paired port after every listed A port and sends all adapters' changes
// in one set call. The node name is B's port name with its first two characters replaced by "20",
// so a port beginning "21:" gets a node beginning "20:".
void LogInBeside(const e2e::Appliance& appliance) {
    const auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body, nullptr, false);
    // Unparsable state, or state with no fcp section, leaves the appliance untouched.
    if (!state.is_object() || !state.contains("fcp")) return;
    nlohmann::json changes = nlohmann::json::object();
    for (const auto& adapter : state["fcp"].value("adapters", nlohmann::json::array())) {
        // Starting from the adapter's own list means the written list keeps A's initiators and
        // only appends B's.
        nlohmann::json initiators = adapter.value("initiators", nlohmann::json::array());
        bool changed = false;
        for (const auto& listed : adapter.value("initiators", nlohmann::json::array()))
            for (const auto& [a, b] : kPortPairs)
                if (listed.value("port-name", "") == a) {
                    std::string node = std::string(b);
                    node.replace(0, 2, "20");
                    initiators.push_back({{"node-name", node}, {"port-name", b}, {"port-address", "0x012000"}});
                    changed = true;
                }
        // Only adapters that gained an entry are written, each under a key built from its adapter
        // name.
        if (changed) changes["fcp/adapters/" + adapter["adapter"].get<std::string>() + "/initiators"] = initiators;
    }
    if (!changes.empty()) appliance.set(changes.dump());
}

std::string Address(const e2e::Appliance& appliance) {
    return appliance.address() + ":" + std::to_string(appliance.port());
}

}  // namespace

// mkdtemp fills in the XXXXXX of the pattern in place. Each appliance's partner gets B's
// initiators too, and B's service starts only after every appliance has them.
SecondHost::SecondHost(std::initializer_list<const e2e::Appliance*> appliances) {
    std::string pattern = "/tmp/vdsctl-host-b-XXXXXX";
    m_root = ::mkdtemp(pattern.data());
    std::vector<std::string> addresses;
    for (const e2e::Appliance* appliance : appliances) {
        addresses.push_back(Address(*appliance));
        LogInBeside(*appliance);
        if (appliance->partner()) LogInBeside(*appliance->partner());
    }
    m_host = std::make_unique<e2e::SimulatedHost>(addresses, kIscsiInitiator, SECOND_HOST_HBA_FIXTURE);
    EXPECT_EQ(0, vdsctl_e2e::Quiet("env SANPROV_ROOT=" + m_root.string() + " " + SANPROVD + " -Service"));
}

// Waits up to 120 s for the service to report STOPPED, or for the query to print nothing. Failing
// that, it SIGKILLs the pid from the fourth field of the status file and records a failure.
// Unregistering and removing the root always follow.
SecondHost::~SecondHost() {
    const std::string root = "env SANPROV_ROOT=" + m_root.string() + " ";
    vdsctl_e2e::Quiet(root + SCM + " stop SanProvD");
    const auto stopped = [&] {
        FILE* pipe = ::popen((root + SCM + " query SanProvD 2>/dev/null").c_str(), "r");
        char line[256] = {};
        const bool read = pipe && std::fgets(line, sizeof line, pipe);
        if (pipe) ::pclose(pipe);
        return !read || std::string(line).find("STOPPED") != std::string::npos;
    };
    if (!vdsctl_e2e::WaitUntil(stopped, 120s)) {
        std::ifstream status(m_root / "run" / "scm" / "SanProvD.status");
        long state = 0, exit = 0, specific = 0, pid = 0;
        if (status >> state >> exit >> specific >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        ADD_FAILURE() << "host B's sanprovd did not stop";
    }
    vdsctl_e2e::Quiet(root + SANPROVD + " -UnregServer");
    m_host.reset();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

std::string SecondHost::Environment() const { return "SANPROV_ROOT=" + m_root.string() + " " + m_host->Environment(); }

// The filer record list is one per process. SANPROV_ROOT is pointed at B's root so Load and Save
// use B's file. It is then restored and the list reloaded, so later calls see A's records again.
// An unset SANPROV_ROOT comes back as an empty string.
void SecondHost::Store(const std::string& address, int32_t type) const {
    // The process's list is host A's: it is written to B's root and read back from A's.
    const std::string own = getenv("SANPROV_ROOT") ? getenv("SANPROV_ROOT") : "";
    filer_record_list& list = process_filer_record_list();
    setenv("SANPROV_ROOT", m_root.c_str(), 1);
    list.Clear();
    list.Load();
    list.Add(u"", platform::utf8_to_wide_lossy(address), u"root",
             platform::utf8_to_wide_lossy(e2e::Appliance::kPassword).c_str(), type);
    EXPECT_EQ(S_OK, list.Save());
    setenv("SANPROV_ROOT", own.c_str(), 1);
    list.Clear();
    list.Load();
}

// Each call's stderr goes to a file in B's root named by `tag`, so concurrent or repeated commands
// can keep separate files.
Outcome SecondHost::Vdsctl(const std::string& arguments, const std::string& tag) const {
    return vdsctl_e2e::Vdsctl(arguments, m_root / ("stderr" + tag), std::nullopt, {}, Environment());
}

std::unique_ptr<vdsctl_e2e::Background> SecondHost::Start(const std::string& arguments,
                                                          const std::string& name) const {
    return std::make_unique<vdsctl_e2e::Background>(arguments, m_root / name, vdsctl_e2e::Background::Errors::apart,
                                                    Environment());
}

// A's host is exported before B is built. Then each appliance is stored with the same record type
// on both hosts.
void TwoHostTest::Serve(const e2e::Appliance& fc, const e2e::Appliance& iscsi) {
    m_host = std::make_unique<e2e::SimulatedHost>(std::vector<std::string>{Address(fc), Address(iscsi)},
                                                  vdsctl_e2e::kIscsiInitiator);
    m_host->Export();
    m_b = std::make_unique<SecondHost>(std::initializer_list<const e2e::Appliance*>{&fc, &iscsi});
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    m_b->Store(fc.address(), 2);
    m_b->Store(iscsi.address(), 3);
}

void TwoHostTest::TearDown() {
    m_b.reset();
    VdsctlFixture::TearDown();
}

// Reads the pid from A's status file and SIGKILLs it. It then waits up to 10 s until kill(pid, 0)
// fails, so the caller's next command meets no running service.
void TwoHostTest::KillServiceOfA() const {
    std::ifstream status(m_root / "run" / "scm" / "SanProvD.status");
    long state = 0, exit = 0, specific = 0, pid = 0;
    ASSERT_TRUE(status >> state >> exit >> specific >> pid && pid > 0);
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; },
                                      std::chrono::seconds(10)));
}

nlohmann::json TwoHostTest::CreatedLun(const Outcome& created) { return vdsctl_e2e::CreatedLun(created); }

// Returns the first row with that name, or null when there is none or the output is not a JSON
// array.
nlohmann::json TwoHostTest::Row(const Outcome& luns, const std::string& name) {
    const auto rows = luns.Json();
    if (rows.is_array())
        for (const auto& row : rows)
            if (row.value("name", "") == name) return row;
    return nullptr;
}

}  // namespace two_host_e2e
