// Changes of one LUN asked by several vdsctl clients at once while the
// appliance answers every request late: each command waits its turn, runs in
// it and ends done, in the order the commands were asked; a client that goes
// away while its command waits takes no turn from the others; a command
// waiting behind this host's own rename runs on the renamed LUN, and one
// that another host renamed meanwhile is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace {

using namespace std::chrono_literals;
using vdsctl_e2e::Background;

class LunQueue : public vdsctl_e2e::VdsctlFixture {
protected:
    void SetUp() override {
        VdsctlFixture::SetUp();
        // A host that follows the appliance: a mask's or a deletion's rescan ends as its disk comes or goes.
        m_host = std::make_unique<e2e::SimulatedHost>(
            std::vector<std::string>{m_fc.address() + ":" + std::to_string(m_fc.port())}, vdsctl_e2e::kIscsiInitiator);
        m_host->Export();
        Store(m_fc.address(), 2);
        RequireSubsystems();
        if (IsSkipped()) return;
        const auto rows = LunsNamed("lun0");
        ASSERT_EQ(1u, rows.size());
        m_id = rows[0]["id"];
        m_watch = std::make_unique<Background>("--json watch 900", m_root / "watch", Background::Errors::apart);
        ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return m_watch->Err().find("watching") != std::string::npos; }, 120s));
    }
    void TearDown() override {
        m_watch.reset();
        VdsctlFixture::TearDown();
    }

    uint64_t Size() {
        const auto rows = LunsNamed("lun0");
        return rows.size() == 1 ? rows[0].value("size", uint64_t{0}) : 0;
    }
    // A client's extend of the LUN by 1 MiB, in the background; its output in `name`.
    std::unique_ptr<Background> Extend(const std::string& name) {
        return std::make_unique<Background>("extend-lun " + m_id + " --size 1M", m_root / name,
                                            Background::Errors::merged);
    }
    // The numbers of the extends watch saw end, in the order they ended;
    // `failed` those that failed.
    std::vector<uint64_t> Ended(bool failed) {
        std::vector<uint64_t> numbers;
        for (const auto& record : vdsctl_e2e::OperationRecords(m_watch->Output(), "extend-lun"))
            if (record.value("finished", false) || !record["failure"].is_null())
                if (record["failure"].is_null() != failed) numbers.push_back(record["operation_number"]);
        return numbers;
    }
    // Waits until watch has seen `count` extends end, done or failed.
    bool AllEnded(size_t count) {
        return vdsctl_e2e::WaitUntil([&] { return Ended(false).size() + Ended(true).size() >= count; }, 120s);
    }

    // A client's command on the LUN in the background ("%" stands for its id).
    std::unique_ptr<Background> OnLun(std::string pattern, const std::string& name) {
        pattern.replace(pattern.find('%'), 1, m_id);
        return std::make_unique<Background>(pattern, m_root / name, Background::Errors::merged);
    }
    // Whether the appliance holds a request named `request` at a gate.
    bool HeldAt(const std::string& request) const {
        const nlohmann::json log = nlohmann::json::parse(m_fc.control("GET", "/sim/log").body);
        return std::any_of(log.begin(), log.end(), [&](const nlohmann::json& entry) {
            return entry.value("request", nlohmann::json()) == nlohmann::json(request) && !entry["fault"].is_null();
        });
    }
    // The bodies of the logged requests named `request`, in the order they came.
    std::vector<std::string> Bodies(const std::string& request) const {
        std::vector<std::string> bodies;
        for (const auto& entry : nlohmann::json::parse(m_fc.control("GET", "/sim/log").body))
            if (entry.value("request", nlohmann::json()) == nlohmann::json(request)) bodies.push_back(entry["body"]);
        return bodies;
    }
    nlohmann::json State() const { return nlohmann::json::parse(m_fc.control("GET", "/sim/state").body); }

    e2e::Appliance m_fc;
    std::string m_id;
    std::unique_ptr<Background> m_watch;
};

bool Ascending(const std::vector<uint64_t>& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] <= numbers[i - 1]) return false;
    return true;
}

// Three, then five clients extend the LUN 0.3 s apart while the appliance
// answers 2 s late: those after the first wait for it, and then for each
// other; every one ends done, and they end in the order they were asked.
TEST_F(LunQueue, ClientsQueuedOnOneLunEachRunInTheirTurn) {
    if (IsSkipped()) return;
    size_t ended = 0;
    for (const size_t clients : {3u, 5u}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        const uint64_t before = Size();
        m_fc.fault(R"({"kind": "delay", "delay": 2, "count": -1})");
        std::vector<std::unique_ptr<Background>> extends;
        for (size_t i = 0; i < clients; ++i) {
            if (i) std::this_thread::sleep_for(300ms);
            extends.push_back(Extend("extend-" + std::to_string(clients) + "-" + std::to_string(i)));
        }
        EXPECT_TRUE(extends.back()->WaitFor("waiting for extend-lun of lun0")) << extends.back()->Output();
        for (auto& extend : extends) {
            EXPECT_EQ(0, extend->Wait()) << extend->Output();
            EXPECT_NE(std::string::npos, extend->Output().find("extend-lun: done")) << extend->Output();
        }
        m_fc.control("POST", "/sim/faults/clear");
        ended += clients;
        ASSERT_TRUE(AllEnded(ended)) << m_watch->Output();
        EXPECT_TRUE(Ended(true).empty()) << m_watch->Output();
        const std::vector<uint64_t> done = Ended(false);
        EXPECT_EQ(ended, done.size());
        EXPECT_TRUE(Ascending(done)) << m_watch->Output();
        EXPECT_EQ(before + (clients << 20), Size());
    }
}

// Of five extends asked in turn, the three in the middle have their clients
// killed while they wait: they are not begun, and the two live ones each run
// in their turn and end done, the last right after the first.
TEST_F(LunQueue, ClientsGoneWhileTheyWaitTakeNoTurnFromTheOthers) {
    if (IsSkipped()) return;
    const uint64_t before = Size();
    m_fc.fault(R"({"kind": "delay", "delay": 2, "count": -1})");
    auto first = Extend("first");
    std::vector<std::unique_ptr<Background>> departed;
    for (size_t i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        departed.push_back(Extend("departed-" + std::to_string(i)));
    }
    std::this_thread::sleep_for(300ms);
    auto last = Extend("last");
    for (auto& client : departed) {
        EXPECT_TRUE(client->WaitFor("waiting for extend-lun of lun0")) << client->Output();
        client->Kill();
        client->Wait();
    }
    EXPECT_EQ(0, first->Wait()) << first->Output();
    EXPECT_EQ(0, last->Wait()) << last->Output();
    EXPECT_NE(std::string::npos, last->Output().find("extend-lun: done")) << last->Output();
    m_fc.control("POST", "/sim/faults/clear");
    ASSERT_TRUE(AllEnded(5)) << m_watch->Output();
    const std::vector<uint64_t> done = Ended(false), failed = Ended(true);
    ASSERT_EQ(2u, done.size()) << m_watch->Output();
    EXPECT_TRUE(Ascending(done)) << m_watch->Output();
    EXPECT_EQ(3u, failed.size()) << m_watch->Output();
    for (const uint64_t number : failed) {
        EXPECT_GT(number, done.front());
        EXPECT_LT(number, done.back());
    }
    EXPECT_EQ(before + (2u << 20), Size()) << "only the live clients' extends ran";
}

// The value of an element of a request's body ("" when it has none).
std::string Element(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t from = body.find(open);
    if (from == std::string::npos) return "";
    const size_t to = body.find("</" + name + ">", from);
    return to == std::string::npos ? "" : body.substr(from + open.size(), to - from - open.size());
}

// A rename, held at its move until the others wait behind it, then two
// extends, a mask and a delete of the same LUN by its id from other clients,
// the appliance 1 s late on every other reply: each runs in its turn on the
// LUN as the rename left it. Every write names the new path, the LUN grew by
// both extends, and it is gone at the end.
TEST_F(LunQueue, CommandsQueuedBehindThisHostsRenameRunOnTheRenamedLun) {
    if (IsSkipped()) return;
    const vdsctl_e2e::Outcome created = Vdsctl("--json --provider fc create-lun --size 32M");
    ASSERT_EQ(0, created.status) << created.err;
    std::string path;
    for (const auto& document : vdsctl_e2e::Documents(created.out))
        if (document.is_array() && document.size() == 1) {
            m_id = document[0]["id"];
            path = document[0]["identification"];
        }
    ASSERT_FALSE(path.empty()) << created.out;
    const std::string renamed = path.substr(0, path.rfind('/') + 1) + "queued-renamed";
    m_fc.control("POST", "/sim/log/clear");
    m_fc.fault(R"({"kind": "delay", "gate": "rename", "request": "lun-move"})");
    m_fc.fault(R"({"kind": "delay", "delay": 1, "count": -1})");
    auto rename = OnLun("rename-lun % queued-renamed", "rename");
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return HeldAt("lun-move"); }, 60s)) << rename->Output();
    std::vector<std::unique_ptr<Background>> queued;
    const std::vector<std::string> commands = {"extend-lun % --size 1M", "extend-lun % --size 1M",
                                               std::string("mask-lun % ") + e2e::SimulatedHost::kFcInitiator,
                                               "delete-lun %"};
    for (const std::string& command : commands) {
        // Each waits behind the rename before the next is asked: their turns follow in this order.
        queued.push_back(OnLun(command, "queued-" + std::to_string(queued.size())));
        ASSERT_TRUE(queued.back()->WaitFor("waiting for rename-lun of ")) << command << ": " << queued.back()->Output();
    }
    m_fc.control("POST", "/sim/gates/open", R"({"gate": "rename"})");
    EXPECT_EQ(0, rename->Wait()) << rename->Output();
    for (size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        EXPECT_EQ(0, queued[i]->Wait()) << queued[i]->Output();
        EXPECT_NE(std::string::npos, queued[i]->Output().find(": done")) << queued[i]->Output();
    }
    m_fc.control("POST", "/sim/faults/clear");

    const std::vector<std::string> resizes = Bodies("lun-resize");
    ASSERT_EQ(2u, resizes.size());
    for (size_t i = 0; i < resizes.size(); ++i) {
        EXPECT_EQ(renamed, Element(resizes[i], "path")) << resizes[i];
        EXPECT_EQ(std::to_string((32u << 20) + ((i + 1) << 20)), Element(resizes[i], "size")) << resizes[i];
    }
    const std::vector<std::string> maps = Bodies("lun-map");
    ASSERT_FALSE(maps.empty());
    for (const std::string& body : maps) EXPECT_EQ(renamed, Element(body, "path")) << body;
    const nlohmann::json after = State();
    for (const auto& lun : after["luns"]) {
        EXPECT_NE(renamed, lun.value("path", "")) << "deleted";
        EXPECT_NE(path, lun.value("path", ""));
    }
    EXPECT_TRUE(vdsctl_e2e::Documents(Vdsctl("--json luns " + m_id).out).empty());
}

// This host renames the LUN while an extend waits behind the rename; then
// another host renames it again before the extend's work reads it. The
// extend follows this host's rename only: it is refused, naming the path the
// rename left and the other host's, and nothing is resized.
TEST_F(LunQueue, AnotherHostsRenameAfterThisHostsRenameIsStillRefused) {
    if (IsSkipped()) return;
    const uint64_t before = Size();
    const std::string ours = "/vol/vol1/q1/lun0-ours", theirs = "/vol/vol1/q1/lun0-theirs";
    m_fc.fault(R"({"kind": "delay", "gate": "rename", "request": "lun-move"})");
    auto rename = OnLun("rename-lun % lun0-ours", "rename");
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return HeldAt("lun-move"); }, 60s)) << rename->Output();
    auto extend = OnLun("extend-lun % --size 1M", "extend");
    ASSERT_TRUE(extend->WaitFor("waiting for rename-lun of lun0")) << extend->Output();
    // The extend's work reads the LUN first: that reading waits at a gate of its own.
    m_fc.control("POST", "/sim/log/clear");
    m_fc.fault(R"({"kind": "delay", "gate": "extend", "request": "lun-list-info"})");
    m_fc.control("POST", "/sim/gates/open", R"({"gate": "rename"})");
    // The rename's client is not waited for here: its last reading of the LUN
    // may come after the extend's work has begun, and then waits for the
    // subsystem that work holds while its read is held.
    ASSERT_TRUE(vdsctl_e2e::WaitUntil([&] { return HeldAt("lun-list-info"); }, 60s)) << extend->Output();
    const std::vector<std::string> reads = Bodies("lun-list-info");
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(ours, Element(reads[0], "path")) << "the held read is the extend's";
    nlohmann::json state = State();
    for (auto& lun : state["luns"])
        if (lun["path"] == ours) lun["path"] = theirs;
    ASSERT_EQ(200, m_fc.control("POST", "/sim/state", state.dump()).status);
    m_fc.control("POST", "/sim/gates/open", R"({"gate": "extend"})");

    EXPECT_EQ(0, rename->Wait()) << rename->Output();
    EXPECT_EQ(1, extend->Wait()) << extend->Output();
    EXPECT_NE(std::string::npos, extend->Output().find("'" + ours + "' was renamed to '" + theirs + "'"))
        << extend->Output();
    EXPECT_TRUE(Bodies("lun-resize").empty());
    m_fc.control("POST", "/sim/faults/clear");
    const nlohmann::json after = State();
    for (const auto& lun : after["luns"])
        if (lun["path"] == theirs) {
            EXPECT_EQ(before, lun.value("size", uint64_t{0}));
        }
}

}  // namespace
