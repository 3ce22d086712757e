// Two hosts, each with its own sanprovd, on the same appliances.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "two_host_support.h"

namespace {

using namespace std::chrono_literals;
using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;

// The LUN at `path` as the appliance holds it (null when none).
nlohmann::json ApplianceLun(const e2e::Appliance& appliance, const std::string& path) {
    const auto state = nlohmann::json::parse(appliance.control("GET", "/sim/state").body, nullptr, false);
    for (const auto& lun : state.value("luns", nlohmann::json::array()))
        if (lun.value("path", "") == path) return lun;
    return nullptr;
}

// The initiator groups the appliance maps the LUN at `path` to.
std::set<std::string> Maps(const e2e::Appliance& appliance, const std::string& path) {
    std::set<std::string> groups;
    const auto lun = ApplianceLun(appliance, path);
    if (lun.is_object() && lun.contains("maps") && lun["maps"].is_object())
        for (auto entry = lun["maps"].begin(); entry != lun["maps"].end(); ++entry) groups.insert(entry.key());
    return groups;
}

// The names of the requests the appliance logged since its log was cleared, in order.
std::vector<std::string> RequestNames(const e2e::Appliance& appliance) {
    std::vector<std::string> names;
    const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
    if (log.is_array())
        for (const auto& entry : log) names.push_back(entry.value("request", ""));
    return names;
}

// The requests that change the appliance's state.
bool AnyWrite(const std::vector<std::string>& names) {
    static const std::set<std::string> reads = {"lun-list-info", "lun-map-list-info", "lun-get-serial-number",
                                                "igroup-list-info", "volume-list-info", "qtree-list",
                                                "fcp-adapter-initiators-list-info", "system-get-info",
                                                "system-get-version", "aggr-list-info", "cf-status",
                                                "aggr-get-root-name", "file-read-file", "disk-list-info",
                                                "fcp-adapter-list-info", "iscsi-node-get-name",
                                                "iscsi-portal-list-info", "iscsi-tpgroup-list-info"};
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return !reads.count(name); });
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// Waits until the appliance has taken every pending fault (a held request has arrived).
bool FaultsTaken(const e2e::Appliance& appliance, std::chrono::seconds limit = 10s) {
    return vdsctl_e2e::WaitUntil(
        [&] { return nlohmann::json::parse(appliance.control("GET", "/sim/faults").body, nullptr, false).empty(); },
        limit, 20ms);
}

// The path of a LUN of the provider's naming ("ZarvoLun<N>").
std::string OwnPath(const std::string& name) {
    const std::string n = name.substr(std::string("ZarvoLun").size());
    return "/vol/ZarvoVolume" + n + "/ZarvoQtree" + n + "/" + name;
}

// Each host's LUN, made for its own initiator, is listed by the other host
// after a refresh, with the mask the appliance holds.
TEST_F(TwoHostTest, EachHostListsTheOthersLunAfterARefresh) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        std::string a, b;  // each host's initiator
    };
    const Case cases[] = {{"fc", e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
                          {"iscsi", vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const Outcome createdA = A("--json " + provider + "create-lun --size 8M --mask " + c.a);
        ASSERT_EQ(0, createdA.status) << createdA.err;
        const Outcome createdB = B("--json " + provider + "create-lun --size 8M --mask " + c.b);
        ASSERT_EQ(0, createdB.status) << createdB.err;
        const std::string nameA = CreatedLun(createdA).value("name", "");
        const std::string nameB = CreatedLun(createdB).value("name", "");
        ASSERT_NE(nameA, nameB);

        ASSERT_EQ(0, A(provider + "refresh").status);
        ASSERT_EQ(0, B(provider + "refresh").status);
        const auto seenByA = Row(A("--json " + provider + "luns"), nameB);
        const auto seenByB = Row(B("--json " + provider + "luns"), nameA);
        EXPECT_EQ(nlohmann::json({c.b}), seenByA.value("mask", nlohmann::json())) << seenByA;
        EXPECT_EQ(nlohmann::json({c.a}), seenByB.value("mask", nlohmann::json())) << seenByB;
    }
    EXPECT_EQ(1u, m_host->Disks().size()) << "host A's disk of its FC LUN";
    EXPECT_EQ(1u, m_b->host().Disks().size()) << "host B's disk of its FC LUN";
}

// The two protocols' appliances and each host's initiator on them.
struct Protocol {
    const char* provider;
    const e2e::Appliance& appliance;
    std::string a, b;
};

std::vector<Protocol> BothProtocols(const e2e::Appliance& fc, const e2e::Appliance& iscsi) {
    return {{"fc", fc, e2e::SimulatedHost::kFcInitiator, SecondHost::kFcInitiator},
            {"iscsi", iscsi, vdsctl_e2e::kIscsiInitiator, SecondHost::kIscsiInitiator}};
}

class TwoHostWrites : public TwoHostTest {
protected:
    // The listed row, or an empty object: its fields read as missing.
    static nlohmann::json RowOf(const Outcome& luns, const std::string& name) {
        const auto row = Row(luns, name);
        return row.is_null() ? nlohmann::json::object() : row;
    }
    // A LUN host A makes with `options`, and its id in host B's listing after a refresh.
    std::pair<std::string, std::string> MadeByA(const std::string& provider, const std::string& options) {
        const Outcome created = A("--json " + provider + "create-lun --size 8M" + options);
        const auto row = CreatedLun(created);
        const std::string name = row.is_object() ? row.value("name", "") : "";
        EXPECT_FALSE(name.empty()) << created.out << created.err;
        EXPECT_EQ(0, B(provider + "refresh").status);
        return {name, RowOf(B("--json " + provider + "luns"), name).value("id", "")};
    }
};

// Host A deletes its LUN and makes another, which takes the same path; host B,
// which read the first one, acts on it by its id: nothing is written, the
// command says the LUN has changed, and B lists the LUN the appliance holds
// under an id of its own.
TEST_F(TwoHostWrites, ACommandOnALunThatChangedOnTheApplianceWritesNothing) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const std::string mask = std::string(" --mask ") + e2e::SimulatedHost::kFcInitiator;
    const auto [name, first] = MadeByA("--provider fc ", mask);
    ASSERT_FALSE(first.empty()) << "host B read the LUN";
    const std::string path = OwnPath(name);
    ASSERT_TRUE(ApplianceLun(fc, path).is_object()) << name;

    for (const std::string& verb : {std::string("delete-lun"), std::string("extend-lun --size 4M"), std::string("rename-lun renamed"),
                                    std::string("mask-lun ") + SecondHost::kFcInitiator}) {
        // B's id of the LUN it read last, in the command's place.
        const std::string id = RowOf(B("--json --provider fc luns"), name).value("id", "");
        ASSERT_FALSE(id.empty());
        const size_t space = verb.find(' ');
        const std::string command =
            space == std::string::npos ? verb + " " + id : verb.substr(0, space) + " " + id + verb.substr(space);
        SCOPED_TRACE(command);
        // A's new LUN at the same path, online and mapped to A's host.
        ASSERT_EQ(0, A("delete-lun " + name).status);
        const auto again = CreatedLun(A("--json --provider fc create-lun --size 16M" + mask));
        ASSERT_TRUE(again.is_object());
        ASSERT_EQ(name, again.value("name", ""));
        const auto before = ApplianceLun(fc, path);
        ASSERT_TRUE(before.is_object());
        fc.control("POST", "/sim/log/clear");

        const Outcome run = B(command);
        const auto requests = RequestNames(fc);
        std::cout << "host B, " << command.substr(0, command.find(' ')) << " of a changed LUN: " << Joined(requests)
                  << "\n";
        EXPECT_EQ(1, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("has changed on the appliance")) << run.err;
        EXPECT_FALSE(AnyWrite(requests)) << Joined(requests);
        EXPECT_EQ(before, ApplianceLun(fc, path));
        EXPECT_FALSE(m_host->DiskWithSerial(before["serial-number"]).name.empty()) << "host A keeps its disk";
        const auto row = RowOf(B("--json --provider fc luns"), name);
        EXPECT_EQ(16u << 20, row.value("size", 0ull)) << row;
        EXPECT_EQ(nlohmann::json({e2e::SimulatedHost::kFcInitiator}), row.value("mask", nlohmann::json())) << row;
        EXPECT_NE(id, row.value("id", "")) << "the LUN at the path is another one";
        EXPECT_NE(0, B("extend-lun " + id + " --size 4M").status) << "the old id names no LUN";
        EXPECT_EQ(before, ApplianceLun(fc, path));
    }
}

// Host B grows a LUN by 4M while its reading of the LUN is held, and host A
// grows it by 4M meanwhile: the LUN holds both growths.
TEST_F(TwoHostWrites, AnExtendAddsToTheSizeTheApplianceHoldsWhenItRuns) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const auto [name, id] = MadeByA("--provider fc ", "");
    ASSERT_FALSE(id.empty());

    fc.control("POST", "/sim/log/clear");
    fc.fault(R"({"kind": "delay", "request": "lun-list-info", "delay": 3})");
    auto extend = m_b->Start("extend-lun " + id + " --size 4M", "extend.out");
    // B's reading of the LUN is held (a change that reads nothing first is not).
    FaultsTaken(fc, 5s);
    const Outcome byA = A("extend-lun " + name + " --size 4M");
    EXPECT_EQ(0, byA.status) << byA.err;
    EXPECT_EQ(0, extend->Wait()) << extend->Err();
    std::cout << "hosts A and B, extend-lun at once: " << Joined(RequestNames(fc)) << "\n";

    const std::string path = OwnPath(name);
    EXPECT_EQ(16u << 20, ApplianceLun(fc, path).value("size", 0ull));
    EXPECT_EQ(16u << 20, RowOf(B("--json --provider fc luns"), name).value("size", 0ull));
}

// A mask change is made against the maps its host showed: one that another
// host's change overtook since is refused, naming the initiators the LUN is
// mapped to, and writes nothing; one against the maps as they are does what
// was asked, `mask-lun LUN ''` included.
TEST_F(TwoHostWrites, AMaskChangeActsOnlyOnTheMapsItsHostShowed) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const Protocol& c : BothProtocols(fc, iscsi)) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const std::string groupA = "viaVDS." + c.a, groupB = "viaVDS." + c.b;
        const auto [name, id] = MadeByA(provider, "");
        ASSERT_FALSE(id.empty());
        const std::string path = OwnPath(name);

        struct Step {
            const char* what;
            std::string mask;
        };
        for (const Step& step : {Step{"mask-lun", c.b}, Step{"mask-lun ''", "''"}}) {
            SCOPED_TRACE(step.what);
            // B's picture shows the LUN unmasked, and A masks it.
            ASSERT_EQ(0, A(provider + "mask-lun " + name + " ''").status);
            ASSERT_EQ(0, B(provider + "refresh").status);
            ASSERT_EQ(0, A(provider + "mask-lun " + name + " " + c.a).status);
            c.appliance.control("POST", "/sim/log/clear");
            const Outcome stale = B("mask-lun " + id + " " + step.mask);
            const auto requests = RequestNames(c.appliance);
            std::cout << "host B, " << step.what << " from a stale picture (" << c.provider
                      << "): " << Joined(requests) << "\n";
            EXPECT_EQ(1, stale.status) << stale.err;
            EXPECT_NE(std::string::npos, stale.err.find("maps changed on the appliance")) << stale.err;
            // Named by the initiator the administrator gave, not by the service's group for it.
            EXPECT_NE(std::string::npos, stale.err.find("mapped to '" + c.a + "'.")) << stale.err;
            EXPECT_EQ(std::string::npos, stale.err.find("viaVDS.")) << stale.err;
            EXPECT_NE(std::find(requests.begin(), requests.end(), "lun-map-list-info"), requests.end());
            EXPECT_FALSE(AnyWrite(requests)) << Joined(requests);
            EXPECT_EQ(std::set<std::string>{groupA}, Maps(c.appliance, path));
            EXPECT_EQ(nlohmann::json({c.a}), RowOf(B("--json " + provider + "luns"), name).value("mask", nlohmann::json()));
        }
        // Now that B shows the maps as they are, its changes are made.
        c.appliance.control("POST", "/sim/log/clear");
        const Outcome toB = B("mask-lun " + id + " " + c.b);
        std::cout << "host B, mask-lun (" << c.provider << "): " << Joined(RequestNames(c.appliance)) << "\n";
        EXPECT_EQ(0, toB.status) << toB.err;
        EXPECT_EQ(std::set<std::string>{groupB}, Maps(c.appliance, path));
        c.appliance.control("POST", "/sim/log/clear");
        const Outcome none = B("mask-lun " + id + " ''");
        std::cout << "host B, mask-lun '' (" << c.provider << "): " << Joined(RequestNames(c.appliance)) << "\n";
        EXPECT_EQ(0, none.status) << none.err;
        EXPECT_EQ(std::set<std::string>{}, Maps(c.appliance, path));
    }
}

// Both hosts mask the same LUN at once, each to itself, from the same
// picture: A's map is held until B's whole change is done. B is told done
// and the LUN ends mapped as B asked; A fails naming B's initiator, and takes
// back the map it made.
TEST_F(TwoHostWrites, TwoMasksAtOnceEachEndTrue) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const Protocol& c : BothProtocols(fc, iscsi)) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const std::string groupB = "viaVDS." + c.b;
        const auto [name, id] = MadeByA(provider, "");
        ASSERT_FALSE(id.empty());
        const std::string path = OwnPath(name);

        c.appliance.control("POST", "/sim/log/clear");
        c.appliance.fault(R"({"kind": "delay", "request": "lun-map", "delay": 3})");
        auto byA = StartA(provider + "mask-lun " + name + " " + c.a, "mask-a.out");
        ASSERT_TRUE(FaultsTaken(c.appliance));
        const Outcome byB = B("mask-lun " + id + " " + c.b);
        EXPECT_EQ(0, byB.status) << byB.err;
        EXPECT_EQ(1, byA->Wait()) << byA->Err();
        std::cout << "hosts A and B, mask-lun at once (" << c.provider << "): " << Joined(RequestNames(c.appliance))
                  << "\n";
        EXPECT_NE(std::string::npos, byA->Err().find("not mapped as asked")) << byA->Err();
        EXPECT_NE(std::string::npos, byA->Err().find("mapped to '" + c.b + "'.")) << byA->Err();
        EXPECT_EQ(std::string::npos, byA->Err().find("viaVDS.")) << byA->Err();
        EXPECT_EQ(std::set<std::string>{groupB}, Maps(c.appliance, path));
        EXPECT_EQ(nlohmann::json({c.b}), RowOf(A("--json " + provider + "luns"), name).value("mask", nlohmann::json()));
    }
}

// A Fibre Channel unmask whose first reading of the LUN fails changed
// nothing: it answers at once, without waiting for the host's disk to go.
TEST_F(TwoHostWrites, AnUnmaskWhoseReadingFailsAnswersAtOnce) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const auto [name, id] = MadeByA("--provider fc ", std::string(" --mask ") + e2e::SimulatedHost::kFcInitiator);
    ASSERT_FALSE(id.empty());
    const std::string path = OwnPath(name);
    const auto before = Maps(fc, path);
    ASSERT_FALSE(before.empty());
    fc.fault(R"({"kind": "errno", "errno": 13005, "reason": "Injected failure", "request": "lun-list-info"})");
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = A("mask-lun " + name + " ''");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Injected failure")) << run.err;
    EXPECT_LT(took, 20s);
    EXPECT_EQ(before, Maps(fc, path));
    EXPECT_EQ(1u, m_host->Disks().size()) << "host A keeps its disk";
}

// A load-balance policy picks among the host's paths to a LUN: for a LUN
// mapped to no initiator it is refused, saying so; once mapped it is set.
TEST_F(TwoHostWrites, APolicyOfALunWithNoMapIsRefused) {
    ::setenv("SANPROV_WMI_FIXTURE", MPIO_FIXTURE, 1);
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const auto [name, id] = MadeByA("--provider fc ", "");
    ASSERT_FALSE(id.empty());
    const Outcome refused = A("set-lb-policy " + name + " round-robin");
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("has no path to this host")) << refused.err;
    ASSERT_EQ(0, A("mask-lun " + name + " " + e2e::SimulatedHost::kFcInitiator).status);
    const Outcome set = A("set-lb-policy " + name + " round-robin");
    ::unsetenv("SANPROV_WMI_FIXTURE");
    EXPECT_EQ(0, set.status) << set.err;
}

// A LUN that another host's initiators are mapped to is not deleted: the
// refusal names them and nothing changes on the appliance.
TEST_F(TwoHostWrites, ADeleteOfALunMappedToAnotherHostIsRefused) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const Protocol& c : BothProtocols(fc, iscsi)) {
        SCOPED_TRACE(c.provider);
        const std::string provider = std::string("--provider ") + c.provider + " ";
        const auto [name, id] = MadeByA(provider, " --mask " + c.a);
        ASSERT_FALSE(id.empty());
        const std::string path = OwnPath(name);
        const auto before = ApplianceLun(c.appliance, path);

        c.appliance.control("POST", "/sim/log/clear");
        const Outcome deleted = B("delete-lun " + id);
        const auto requests = RequestNames(c.appliance);
        std::cout << "host B, delete-lun of a LUN mapped to host A (" << c.provider << "): " << Joined(requests)
                  << "\n";
        EXPECT_EQ(1, deleted.status) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find(c.a)) << deleted.err;
        // With the command that does it, by the LUN's id (its name may be another subsystem's LUN's).
        EXPECT_NE(std::string::npos, deleted.err.find("Unmask it first: vdsctl mask-lun " + id + " ''\n"))
            << deleted.err;
        EXPECT_FALSE(AnyWrite(requests)) << Joined(requests);
        EXPECT_EQ(before, ApplianceLun(c.appliance, path));
        EXPECT_FALSE(RowOf(B("--json " + provider + "luns"), name).empty());
    }
}

}  // namespace
