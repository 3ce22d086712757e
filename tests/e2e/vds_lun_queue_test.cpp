// Changes of one LUN asked by several vdsctl clients at once while the
// appliance answers every request late: each command waits its turn, runs in
// it and ends done, in the order the commands were asked; a client that goes
// away while its command waits takes no turn from the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace {

using namespace std::chrono_literals;
using vdsctl_e2e::Background;

class LunQueue : public vdsctl_e2e::VdsctlFixture {
protected:
    void SetUp() override {
        VdsctlFixture::SetUp();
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

}  // namespace
