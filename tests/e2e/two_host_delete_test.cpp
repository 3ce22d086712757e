// Deletions cut off half-way, and the other host's look at what they leave.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "two_host_lun_support.h"
#include "two_host_support.h"

namespace {

using two_host_e2e::Outcome;
using two_host_e2e::SecondHost;
using two_host_e2e::TwoHostTest;
namespace fs = std::filesystem;

// The volume of a LUN path ("/vol/<volume>/…").
std::string VolumeOf(const std::string& path) {
    const size_t start = std::string("/vol/").size();
    return path.substr(start, path.find('/', start) - start);
}

// Lets the requests held at `gate` go on.
void Open(const e2e::Appliance& appliance, const std::string& gate) {
    appliance.control("POST", "/sim/gates/open", R"({"gate": ")" + gate + "\"}");
}

class TwoHostDelete : public TwoHostTest {
protected:
    // Host A's LUN of 8 MiB of that provider, masked to A; the row its create-lun printed.
    nlohmann::json CreateOnA(const std::string& provider) {
        // A command that starts A's service may find its first reading still
        // running: the creation waits until it has ended.
        EXPECT_TRUE(vdsctl_e2e::WaitUntil(
            [&] { return A("--provider " + provider + " subsystems").err.find("still reading") == std::string::npos; },
            std::chrono::seconds(300)));
        const Outcome created =
            A("--json --provider " + provider + " create-lun --size 8M --mask " + Initiator(provider));
        EXPECT_EQ(0, created.status) << created.err;
        return CreatedLun(created);
    }
    // A's deletion of `name`, held at the (skip+1)-th `request` (in the host's
    // rescan after the LUN's offline when `request` is empty) and killed there
    // with A's service; false when the deletion never got that far.
    bool KillDeletionAt(e2e::Appliance& appliance, const std::string& name, const char* request, int skip);
    static std::string Initiator(const std::string& provider) {
        return provider == "fc" ? e2e::SimulatedHost::kFcInitiator : vdsctl_e2e::kIscsiInitiator;
    }
    // B's look at A's LUN hidden in its offline volume: listed offline, its
    // size and mask unknown (null), and its deletion refused with how to
    // remove it, without a request that changes the appliance.
    void ExpectBLeavesIt(const e2e::Appliance& appliance, const std::string& provider, const std::string& name) {
        ASSERT_EQ(0, B("--provider " + provider + " refresh").status);
        const auto row = Row(B("--json --provider " + provider + " luns"), name);
        ASSERT_FALSE(row.is_null()) << "host B lists the LUN of the offline volume";
        EXPECT_EQ("offline", row.value("status", "")) << row;
        EXPECT_TRUE(row["size"].is_null()) << row;
        EXPECT_TRUE(row["mask"].is_null()) << row;
        EXPECT_NE(std::string::npos, B("--provider " + provider + " luns").out.find("unknown"));
        appliance.control("POST", "/sim/log/clear");
        // Every change of it is refused alike, saying why and what to do.
        for (const std::string& command : {"delete-lun " + name, "extend-lun " + name + " --size 4M",
                                           "mask-lun " + name + " ''", "rename-lun " + name + " other"}) {
            SCOPED_TRACE(command);
            const Outcome refused = B("--provider " + provider + " " + command);
            EXPECT_EQ(1, refused.status);
            EXPECT_NE(std::string::npos, refused.err.find("volume-destroy")) << refused.err;
            EXPECT_EQ(std::string::npos, refused.err.find("Another operation")) << refused.err;
        }
        const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
        for (const auto& entry : log)
            EXPECT_TRUE(entry.value("request", nlohmann::json()).is_null() ||
                        entry["request"].get<std::string>().find("list") != std::string::npos)
                << entry.value("request", nlohmann::json());
    }
};

// A deletion cut off between its volume's offline and destroy (host A's
// service killed, or the appliance down at the destroy) leaves a volume that
// A lists as the LUN it was (its size and mask) and finishes at its next
// delete-lun, after a restart too; host B lists it with its size and mask
// unknown and refuses to touch it.
TEST_F(TwoHostDelete, ADeletionCutOffHalfWayIsFinishedByItsOwnHostOnly) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Case {
        const char* provider;
        const e2e::Appliance* appliance;
        bool kill;  // else the appliance goes down at the destroy
    };
    const Case cases[] = {{"fc", &fc, true}, {"fc", &fc, false}, {"iscsi", &iscsi, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + (c.kill ? ", service killed" : ", appliance down"));
        const auto lun = CreateOnA(c.provider);
        ASSERT_FALSE(lun.is_null());
        const std::string name = lun["name"], path = lun["identification"];
        c.appliance->control("POST", "/sim/log/clear");
        if (c.kill) {
            c.appliance->fault(R"({"kind": "drop", "delay": 6, "execute": false, "request": "volume-destroy"})");
            auto deleting = std::make_unique<vdsctl_e2e::Background>(
                "delete-lun " + name, m_root / "delete.out", vdsctl_e2e::Background::Errors::apart);
            ASSERT_TRUE(two_host_e2e::Received(*c.appliance, "volume-destroy"));
            KillServiceOfA();
            deleting->Wait();
        } else {
            c.appliance->fault(R"({"kind": "drop", "down": true, "request": "volume-destroy"})");
            EXPECT_EQ(1, A("delete-lun " + name).status);
            c.appliance->control("POST", "/sim/faults/clear");
        }
        ASSERT_EQ("offline", two_host_e2e::VolumeState(*c.appliance, VolumeOf(path)));
        // A's record of the deletion, in its state root, for its owner only.
        const auto record = m_root / "model" / "started-deletes";
        EXPECT_NE(std::string::npos, vdsctl_e2e::ReadFile(record).find(path));
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(record).permissions());

        ExpectBLeavesIt(*c.appliance, c.provider, name);
        EXPECT_EQ("offline", two_host_e2e::VolumeState(*c.appliance, VolumeOf(path)));

        ASSERT_EQ(0, A("--provider " + std::string(c.provider) + " refresh").status);
        const auto row = Row(A("--json --provider " + std::string(c.provider) + " luns"), name);
        ASSERT_FALSE(row.is_null());
        EXPECT_EQ("offline", row.value("status", ""));
        EXPECT_EQ(8u << 20, row.value("size", 0u)) << row;
        EXPECT_EQ(nlohmann::json({Initiator(c.provider)}), row.value("mask", nlohmann::json())) << row;
        const Outcome extended = A("extend-lun " + name + " --size 4M");
        EXPECT_EQ(1, extended.status);
        EXPECT_NE(std::string::npos, extended.err.find("(delete-lun) to finish")) << extended.err;
        const Outcome finished = A("delete-lun " + name);
        EXPECT_EQ(0, finished.status) << finished.err;
        EXPECT_EQ("gone", two_host_e2e::VolumeState(*c.appliance, VolumeOf(path)));
        EXPECT_TRUE(Row(A("--json --provider " + std::string(c.provider) + " luns"), name).is_null());
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find(path)) << "its entry goes";
    }
}

// Host B looks at A's deletion while A's destroy is held: B lists the LUN
// with what it did not read unknown and never brings the volume online, so
// A's deletion ends done, the volume gone.
TEST_F(TwoHostDelete, TheOtherHostsLookLeavesADeletionInProgressAlone) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const auto& each : {std::pair{"fc", &fc}, std::pair{"iscsi", &iscsi}}) {
        // Named, not bound: a lambda below takes them.
        const char* const provider = each.first;
        auto* const appliance = each.second;
        SCOPED_TRACE(provider);
        const auto lun = CreateOnA(provider);
        ASSERT_FALSE(lun.is_null());
        const std::string name = lun["name"], path = lun["identification"];
        appliance->control("POST", "/sim/log/clear");
        // Held until B has looked, however long that takes on a busy machine.
        appliance->fault(R"({"kind": "delay", "gate": "destroy", "delay": 300, "request": "volume-destroy"})");
        Outcome deleted;
        std::atomic<bool> ended{false};
        std::thread hostA([&] {
            deleted = A("delete-lun " + name, "a");
            ended = true;
        });
        const bool held = two_host_e2e::Received(*appliance, "volume-destroy", [&] { return ended.load(); });
        if (held) ExpectBLeavesIt(*appliance, provider, name);
        Open(*appliance, "destroy");
        hostA.join();
        appliance->control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held) << deleted.err;
        EXPECT_EQ(0, deleted.status) << deleted.err;
        EXPECT_EQ("gone", two_host_e2e::VolumeState(*appliance, VolumeOf(path)));
        EXPECT_TRUE(Row(A("--json --provider " + std::string(provider) + " luns"), name).is_null());
    }
}

// Host B deletes a LUN that host A destroyed since B read it: the LUN is no
// longer on the appliance, B says so and lists it no more, and writes nothing.
TEST_F(TwoHostDelete, ADeleteOfALunAnotherHostDestroyedSaysItLeavesTheListing) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    for (const auto& each : {std::pair{"fc", &fc}, std::pair{"iscsi", &iscsi}}) {
        // Named, not bound: a lambda below takes them.
        const char* const provider = each.first;
        auto* const appliance = each.second;
        SCOPED_TRACE(provider);
        const std::string on = std::string("--provider ") + provider + " ";
        const auto lun = CreatedLun(A("--json " + on + "create-lun --size 8M"));
        ASSERT_TRUE(lun.is_object());
        const std::string name = lun["name"];
        ASSERT_EQ(0, B(on + "refresh").status);
        ASSERT_FALSE(Row(B("--json " + on + "luns"), name).is_null());
        ASSERT_EQ(0, A("delete-lun " + name).status);

        appliance->control("POST", "/sim/log/clear");
        const Outcome deleted = B(on + "delete-lun " + name);
        EXPECT_EQ(1, deleted.status) << deleted.err;
        EXPECT_NE(std::string::npos, deleted.err.find("is no longer on the appliance: it leaves the listing"))
            << deleted.err;
        // Read again after it, the subsystem is read whole; nothing is written.
        const auto log = nlohmann::json::parse(appliance->control("GET", "/sim/log").body, nullptr, false);
        for (const auto& entry : log)
            for (const char* write : {"volume-offline", "volume-destroy", "lun-destroy", "lun-offline", "lun-unmap"})
                EXPECT_NE(nlohmann::json(write), entry.value("request", nlohmann::json()));
        EXPECT_TRUE(Row(B("--json " + on + "luns"), name).is_null());
    }
}

// The requests of that name the appliance received since its log was cleared.
size_t Count(const e2e::Appliance& appliance, const std::string& request) {
    const auto log = nlohmann::json::parse(appliance.control("GET", "/sim/log").body, nullptr, false);
    size_t count = 0;
    if (log.is_array())
        for (const auto& entry : log) count += entry.value("request", nlohmann::json()) == request;
    return count;
}

bool TwoHostDelete::KillDeletionAt(e2e::Appliance& appliance, const std::string& name, const char* request,
                                   int skip) {
    const std::string held = *request ? request : "lun-offline";
    appliance.control("POST", "/sim/log/clear");
    if (*request)
        appliance.fault(R"({"kind": "drop", "gate": "cut", "request": ")" + held + R"(", "skip": )" +
                        std::to_string(skip) + "}");
    else
        m_host->Pause();
    auto deleting = StartA("delete-lun " + name, "delete.out");
    const bool reached = vdsctl_e2e::WaitUntil([&] { return Count(appliance, held) > static_cast<size_t>(skip); },
                                               two_host_e2e::kStepBound, std::chrono::milliseconds(20));
    // In the rescan: its first pass finds no change on the held host and waits.
    if (!*request) std::this_thread::sleep_for(std::chrono::seconds(1));
    KillServiceOfA();
    deleting->Wait();
    appliance.control("POST", "/sim/faults/clear");
    m_host->Resume();
    return reached;
}

// Host B meets a LUN that host A's deletion has set aside under its fence
// name (A held at its volume-offline): B's mask of the LUN as B listed it says
// another host is deleting it, not that it was renamed; read again, B lists it
// as being deleted by another host, and refuses every change of it alike,
// writing nothing. A's deletion then ends done.
TEST_F(TwoHostDelete, ALunAnotherHostIsDeletingIsListedSoAndRefusesEveryChange) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const std::string deleting = "is being deleted by another host";
    for (const auto& each : {std::pair{"fc", &fc}, std::pair{"iscsi", &iscsi}}) {
        // Named, not bound: a lambda below takes them.
        const char* const provider = each.first;
        auto* const appliance = each.second;
        SCOPED_TRACE(provider);
        const std::string on = std::string("--provider ") + provider + " ";
        const auto lun = CreateOnA(provider);
        ASSERT_FALSE(lun.is_null());
        const std::string name = lun["name"], path = lun["identification"];
        ASSERT_EQ(0, B(on + "refresh").status);
        ASSERT_FALSE(Row(B("--json " + on + "luns"), name).is_null());
        appliance->control("POST", "/sim/log/clear");
        appliance->fault(R"({"kind": "delay", "gate": "offline", "delay": 300, "request": "volume-offline"})");
        Outcome deleted;
        std::atomic<bool> ended{false};
        std::thread hostA([&] {
            deleted = A(on + "delete-lun " + name, "a");
            ended = true;
        });
        const bool held = two_host_e2e::Received(*appliance, "volume-offline", [&] { return ended.load(); });
        // Asserted within, it returns to let A go on.
        if (held) [&] {
            const std::string b = provider == std::string("fc") ? SecondHost::kFcInitiator : SecondHost::kIscsiInitiator;
            const Outcome masked = B(on + "mask-lun " + name + " " + b);
            EXPECT_EQ(1, masked.status) << masked.err;
            EXPECT_NE(std::string::npos, masked.err.find("The LUN '" + path + "' " + deleting + ", whose deletion set it aside as '"))
                << masked.err;
            EXPECT_EQ(std::string::npos, masked.err.find("was renamed")) << masked.err;

            ASSERT_EQ(0, B(on + "refresh").status);
            std::string aside;
            const auto rows = nlohmann::json::parse(B("--json " + on + "luns").out, nullptr, false);
            for (const auto& row : rows.is_array() ? rows : nlohmann::json::array())
                if (row.value("name", "").starts_with("_deleting.")) aside = row.value("name", "");
            ASSERT_FALSE(aside.empty()) << rows;
            EXPECT_EQ("being deleted by another host", Row(B("--json " + on + "luns"), aside).value("status", ""));
            EXPECT_NE(std::string::npos, B(on + "luns " + aside).out.find("being deleted by another host"));
            appliance->control("POST", "/sim/log/clear");
            for (const std::string& command : {"extend-lun " + aside + " --size 4M", "delete-lun " + aside,
                                               "mask-lun " + aside + " " + b, "mask-lun " + aside + " ''",
                                               "rename-lun " + aside + " back"}) {
                SCOPED_TRACE(command);
                const Outcome refused = B(on + command);
                EXPECT_EQ(1, refused.status) << refused.err;
                EXPECT_NE(std::string::npos, refused.err.find(deleting)) << refused.err;
                EXPECT_EQ(std::string::npos, refused.err.find("Unmask it first")) << refused.err;
            }
            for (const char* write : {"lun-map", "lun-unmap", "lun-resize", "lun-move", "lun-destroy", "lun-offline",
                                      "volume-destroy", "igroup-create", "igroup-add"})
                EXPECT_EQ(0u, Count(*appliance, write)) << write;
        }();
        Open(*appliance, "offline");
        hostA.join();
        appliance->control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held) << deleted.err;
        EXPECT_EQ(0, deleted.status) << deleted.err;
        EXPECT_EQ("gone", two_host_e2e::VolumeState(*appliance, VolumeOf(path)));
    }
}

// The simulator's two ways with an offline volume's LUNs: hidden whole (its
// default), or with their maps still listed (a quirk).
void ListOfflineMaps(const e2e::Appliance& appliance, bool listed) {
    appliance.control("POST", "/sim/set",
                      std::string(R"({"quirks/offline-lun-maps-listed": )") + (listed ? "true" : "false") + "}");
}

// Host A deletes an unmapped LUN while host B masks it to itself: whichever
// way their requests interleave, the end is one of the two orders that make
// sense one after the other. B's map made before A sets the LUN aside under
// another name (B done, also when B reads its map back only after A is done)
// keeps the LUN: A's deletion is refused naming B's initiator, and the LUN is
// online at its path and mapped to B. B's map asked once A has set the LUN
// aside fails (gone, or renamed), and A destroys it.
TEST_F(TwoHostDelete, ADeleteBesideAnotherHostsMaskEndsInOneOrderOrTheOther) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    enum class Order {
        maskBeforeFence,     // B masks whole while A's lun-move is held
        readBackAfterFence,  // B maps before A's lun-move, reads back after A is done
        mapAfterFence,       // B's lun-map is held while A deletes
        maskBetweenFenceAndRead,  // B masks while A's map read at the fence is held
    };
    struct Case {
        const char* provider;
        const e2e::Appliance* appliance;
        std::string initiator;  // B's
        Order order;
    };
    std::vector<Case> cases;
    for (const Order order : {Order::maskBeforeFence, Order::readBackAfterFence, Order::mapAfterFence,
                              Order::maskBetweenFenceAndRead}) {
        cases.push_back({"fc", &fc, SecondHost::kFcInitiator, order});
        cases.push_back({"iscsi", &iscsi, SecondHost::kIscsiInitiator, order});
    }
    for (const bool mapsListed : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.provider) + ", order " + std::to_string(static_cast<int>(c.order)) +
                         (mapsListed ? ", offline maps listed" : ", offline volume hides all"));
            const e2e::Appliance& appliance = *c.appliance;
            ListOfflineMaps(appliance, mapsListed);
            const std::string on = std::string("--provider ") + c.provider + " ";
            const auto lun = CreatedLun(A("--json " + on + "create-lun --size 8M"));
            ASSERT_TRUE(lun.is_object());
            const std::string name = lun["name"], path = lun["identification"];
            ASSERT_EQ(0, B(on + "refresh").status);
            ASSERT_FALSE(Row(B("--json " + on + "luns"), name).is_null());
            appliance.control("POST", "/sim/log/clear");
            const std::string mask = on + "mask-lun " + name + " " + c.initiator;
            Outcome deleted, masked;
            bool held = false;
            if (c.order == Order::mapAfterFence) {
                appliance.fault(R"({"kind": "delay", "gate": "map", "request": "lun-map"})");
                std::thread hostB([&] { masked = B(mask, "b"); });
                held = two_host_e2e::Received(appliance, "lun-map");
                if (held) deleted = A(on + "delete-lun " + name);
                Open(appliance, "map");
                hostB.join();
            } else if (c.order == Order::maskBetweenFenceAndRead) {
                // A's second map read is the one at the fence (its first reads the LUN as listed).
                appliance.fault(R"({"kind": "delay", "gate": "read", "request": "lun-map-list-info", "skip": 1})");
                std::thread hostA([&] { deleted = A(on + "delete-lun " + name, "a"); });
                held = vdsctl_e2e::WaitUntil([&] { return Count(appliance, "lun-map-list-info") == 2; },
                                             two_host_e2e::kStepBound, std::chrono::milliseconds(20));
                if (held) masked = B(mask);
                Open(appliance, "read");
                hostA.join();
            } else {
                appliance.fault(R"({"kind": "delay", "gate": "fence", "request": "lun-move"})");
                std::thread hostA([&] { deleted = A(on + "delete-lun " + name, "a"); });
                held = two_host_e2e::Received(appliance, "lun-move");
                if (held && c.order == Order::maskBeforeFence) {
                    masked = B(mask);
                    Open(appliance, "fence");
                } else if (held) {
                    // B's read-back is the second map read since A is held (its first read the maps before it mapped).
                    appliance.control("POST", "/sim/log/clear");
                    appliance.fault(R"({"kind": "delay", "gate": "readback", "request": "lun-map-list-info", "skip": 1})");
                    std::thread hostB([&] { masked = B(mask, "b"); });
                    held = vdsctl_e2e::WaitUntil([&] { return Count(appliance, "lun-map-list-info") == 2; },
                                                 two_host_e2e::kStepBound, std::chrono::milliseconds(20));
                    Open(appliance, "fence");
                    hostA.join();
                    Open(appliance, "readback");
                    hostB.join();
                }
                Open(appliance, "fence");
                if (hostA.joinable()) hostA.join();
            }
            appliance.control("POST", "/sim/faults/clear");
            ASSERT_TRUE(held) << deleted.err << masked.err;
            const auto kept = two_host_e2e::ApplianceLun(appliance, path);
            if (c.order == Order::mapAfterFence || c.order == Order::maskBetweenFenceAndRead) {
                // Deleted, then masked: the mask fails, the LUN having left its path.
                EXPECT_EQ(0, deleted.status) << deleted.err;
                EXPECT_EQ(1, masked.status) << masked.err;
                // Met at the aside name, the LUN is said to be another host's deletion, not renamed.
                if (c.order == Order::maskBetweenFenceAndRead) {
                    EXPECT_NE(std::string::npos, masked.err.find("' is being deleted by another host, whose deletion "
                                                                 "set it aside as '"))
                        << masked.err;
                    EXPECT_EQ(std::string::npos, masked.err.find("under its new name")) << masked.err;
                }
                EXPECT_TRUE(kept.is_null()) << kept;
                EXPECT_EQ("gone", two_host_e2e::VolumeState(appliance, VolumeOf(path)));
                ASSERT_EQ(0, B(on + "refresh").status);
                EXPECT_TRUE(Row(B("--json " + on + "luns"), name).is_null());
                continue;
            }
            // Masked, then deleted: the deletion is refused, the LUN stays B's.
            EXPECT_EQ(0, masked.status) << masked.err;
            EXPECT_EQ(1, deleted.status) << deleted.err;
            EXPECT_NE(std::string::npos, deleted.err.find("is mapped to initiators that are not this host's"))
                << deleted.err;
            EXPECT_NE(std::string::npos, deleted.err.find(c.initiator)) << deleted.err;
            if (kept.is_null()) {
                ADD_FAILURE() << "the LUN B masked was destroyed or left aside";
                continue;
            }
            EXPECT_TRUE(kept.value("online", false)) << kept;
            EXPECT_EQ(1u, kept.value("maps", nlohmann::json::object()).size()) << kept;
            EXPECT_EQ("online", two_host_e2e::VolumeState(appliance, VolumeOf(path)));
            EXPECT_EQ(nlohmann::json({c.initiator}),
                      Row(A("--json " + on + "luns"), name).value("mask", nlohmann::json()));
            EXPECT_EQ(nlohmann::json({c.initiator}),
                      Row(B("--json " + on + "luns"), name).value("mask", nlohmann::json()));
        }
}

}  // namespace

namespace {

// kill -9 of host A's service at each step of the deletion of a LUN mapped
// to A (held at the step's request before the appliance acts on it, or in
// the host's rescan after the LUN went offline): after the restart, the first
// reading gives back what the deletion took and lists the LUN as before
// (online at its path, mapped as it was, its volume online, the host's disk
// back), or, cut once its volume was offline, lists it offline as recorded.
// Either way the next delete-lun finishes.
TEST_F(TwoHostDelete, AKilledDeletionOfAMappedLunIsUndoneByTheNextReading) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    struct Step {
        const char* request;  // held there ("" : killed in the host's rescan after the LUN's offline)
        int skip;             // requests of that name that go by first
    };
    const Step steps[] = {{"lun-list-info", 0},  {"lun-map-list-info", 0}, {"lun-offline", 0},
                          {"", 0},               {"lun-move", 0},          {"lun-map-list-info", 1},
                          {"lun-list-info", 1},  {"volume-list-info", 1},  {"volume-offline", 0},
                          {"volume-destroy", 0}};
    const auto record = m_root / "model" / "started-deletes";
    for (const Step& step : steps) {
        const std::string request = *step.request ? step.request : "lun-offline";
        SCOPED_TRACE(*step.request ? request + " #" + std::to_string(step.skip + 1) : "the host's rescan");
        const auto lun = CreateOnA("fc");
        ASSERT_FALSE(lun.is_null());
        const std::string name = lun["name"], path = lun["identification"];
        const auto hasDisk = [&] {
            const auto disks = m_host->Disks();
            return std::any_of(disks.begin(), disks.end(), [&](const auto& disk) { return disk.path == path; });
        };
        ASSERT_TRUE(hasDisk());
        const auto before = two_host_e2e::ApplianceLun(fc, path);
        ASSERT_TRUE(KillDeletionAt(fc, name, step.request, step.skip));

        ASSERT_EQ(0, A("--provider fc refresh").status);
        auto row = Row(A("--json --provider fc luns"), name);
        ASSERT_FALSE(row.is_null());
        // The host's rescans give the disk back after the reading.
        if (row.value("status", "") == "being given back")
            vdsctl_e2e::WaitUntil(
                [&] { return (row = Row(A("--json --provider fc luns"), name)).value("status", "") != "being given back"; },
                std::chrono::seconds(120), std::chrono::milliseconds(200));
        if (request == "volume-destroy") {
            EXPECT_EQ("offline", two_host_e2e::VolumeState(fc, VolumeOf(path)));
            EXPECT_EQ("offline", row.value("status", "")) << row;
        } else {
            EXPECT_EQ("online", row.value("status", "")) << row;
            EXPECT_EQ(nlohmann::json({Initiator("fc")}), row.value("mask", nlohmann::json())) << row;
            const auto now = two_host_e2e::ApplianceLun(fc, path);
            ASSERT_FALSE(now.is_null()) << "the LUN is back at its path";
            EXPECT_TRUE(now.value("online", false)) << now;
            EXPECT_EQ(before.value("maps", nlohmann::json()), now.value("maps", nlohmann::json())) << now;
            EXPECT_EQ("online", two_host_e2e::VolumeState(fc, VolumeOf(path)));
            EXPECT_TRUE(hasDisk()) << "the host has its disk again";
            EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find(path)) << "its entry ends";
        }
        const Outcome finished = A("delete-lun " + name);
        EXPECT_EQ(0, finished.status) << finished.err;
        EXPECT_EQ("gone", two_host_e2e::VolumeState(fc, VolumeOf(path)));
        EXPECT_TRUE(Row(A("--json --provider fc luns"), name).is_null());
        EXPECT_EQ(std::string::npos, vdsctl_e2e::ReadFile(record).find(path));
    }
}

}  // namespace

namespace {

// A restart after kill -9 lists the appliance as soon as its first reading
// has read it, whatever the killed deletion left to give back: after a kill
// at each step of the deletion of a LUN mapped to the host (its record marked
// as having taken the LUN from the host), the first listing comes as soon as
// after a kill in the deletion of an unmapped LUN, with the subsystem's other
// LUN; the deleted LUN lists as being given back while the host's rescans run,
// then online with the host's disk back.
TEST_F(TwoHostDelete, ARestartAfterAKilledMappedDeletionListsAtOnceWhileItGivesTheDiskBack) {
    e2e::Appliance fc, iscsi;
    Serve(fc, iscsi);
    const Outcome other = A("--json --provider fc create-lun --size 8M");
    ASSERT_EQ(0, other.status) << other.err;
    const std::string kept = CreatedLun(other)["name"];
    struct Cut {
        bool mapped;
        const char* request;  // held there ("": killed in the host's rescan after the LUN's offline)
        int skip;             // requests of that name that go by first
    };
    const Cut cuts[] = {{false, "lun-move", 0},       {true, "lun-offline", 0}, {true, "", 0},
                        {true, "lun-move", 0},        {true, "lun-map-list-info", 1},
                        {true, "volume-offline", 0}};
    std::optional<std::chrono::duration<double>> unmapped;
    for (const Cut& cut : cuts) {
        const std::string request = *cut.request ? cut.request : "lun-offline";
        const std::string label = std::string(cut.mapped ? "mapped, " : "unmapped, ") +
                                  (*cut.request ? request + " #" + std::to_string(cut.skip + 1) : "the host's rescan");
        SCOPED_TRACE(label);
        const Outcome created = A("--json --provider fc create-lun --size 8M" +
                                  (cut.mapped ? " --mask " + Initiator("fc") : std::string()));
        ASSERT_EQ(0, created.status) << created.err;
        const std::string name = CreatedLun(created)["name"], path = CreatedLun(created)["identification"];
        ASSERT_TRUE(KillDeletionAt(fc, name, cut.request, cut.skip));

        // The host held, no rescan of the give-back sees the disk come back
        // before the listing is looked at: the rescans' passes run their course.
        if (cut.mapped) m_host->Pause();
        const struct Resume {
            const e2e::SimulatedHost& host;
            ~Resume() { host.Resume(); }
        } resume{*m_host};
        // The first listing that holds the appliance's LUNs, from the command that starts the service.
        const auto began = std::chrono::steady_clock::now();
        nlohmann::json row;
        const bool listed = vdsctl_e2e::WaitUntil(
            [&] {
                const Outcome luns = A("--json --provider fc luns");
                row = Row(luns, name);
                return !row.is_null() && !Row(luns, kept).is_null();
            },
            std::chrono::seconds(120), std::chrono::milliseconds(100));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        std::cout << "first listing after a kill (" << label << "): " << took.count() << " s\n";
        ASSERT_TRUE(listed);
        if (!cut.mapped) {
            unmapped = took;
        } else {
            ASSERT_TRUE(unmapped);
            // The host's rescans wait 5 s after their first pass: a listing held by them comes that much later.
            EXPECT_LT(took.count(), unmapped->count() + 4) << "the listing waited for the host's rescans";
            EXPECT_EQ("being given back", row.value("status", "")) << row;
            m_host->Resume();
            const bool back = vdsctl_e2e::WaitUntil(
                [&] { return Row(A("--json --provider fc luns"), name).value("status", "") == "online"; },
                std::chrono::seconds(120), std::chrono::milliseconds(200));
            EXPECT_TRUE(back) << "listed online once the host has its disk back";
            const auto disks = m_host->Disks();
            EXPECT_TRUE(std::any_of(disks.begin(), disks.end(), [&](const auto& disk) { return disk.path == path; }));
        }
        const Outcome finished = A("delete-lun " + name);
        EXPECT_EQ(0, finished.status) << finished.err;
    }
}

}  // namespace
