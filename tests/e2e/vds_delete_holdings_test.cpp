// A LUN's deletion destroys its own volume only when the appliance holds, at
// the last moment, nothing in it but that LUN, in the very volume it was
// listed in: a LUN made in the volume since the last reading survives (only
// the deleted LUN goes), and a volume made again under its name (a restore)
// is not touched. Two LUNs of one volume are each deleted, one after the
// other or at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using vdsctl_e2e::Background;
using vdsctl_e2e::Outcome;

namespace {

// The requests that change a LUN or its volume on the appliance.
const std::vector<std::string> kWrites = {"lun-destroy", "volume-offline", "volume-destroy", "volume-online",
                                          "lun-move",    "lun-offline",    "lun-online",     "lun-unmap"};

class DeleteHoldingsCli : public vdsctl_e2e::ServiceTest {
protected:
    DeleteHoldingsCli()
        : ServiceTest({.rootPrefix = "vdsctl-holdings", .initiator = "iqn.1994-05.com.example:holdings",
                       .stopLimit = 60s}) {}

    json State() const { return json::parse(m_fc.control("GET", "/sim/state").body); }
    json LunAt(const std::string& path) const {
        const json state = State();
        for (const auto& lun : state["luns"])
            if (lun.value("path", "") == path) return lun;
        return nullptr;
    }
    bool VolumeListed(const std::string& name) const {
        const json state = State();
        for (const auto& volume : state["volumes"])
            if (volume.value("name", "") == name) return true;
        return false;
    }
    // Another tool's change of the appliance: `change` edits its state.
    template <typename Edit>
    void Change(Edit&& change) const {
        json state = State();
        change(state);
        const auto answer = m_fc.control("POST", "/sim/state", state.dump());
        ASSERT_EQ(200, answer.status) << answer.body;
    }
    // A LUN made on the appliance beside the one at `path` (same qtree), as an
    // administrator would, with a serial number of its own.
    std::string MakeBeside(const std::string& path, const std::string& name, const std::string& serial) const {
        const std::string beside = path.substr(0, path.rfind('/') + 1) + name;
        Change([&](json& state) {
            json lun = LunAt(path);
            lun["path"] = beside;
            lun["serial-number"] = serial;
            lun["maps"] = json::object();
            state["luns"].push_back(lun);
        });
        return beside;
    }
    // A LUN this service creates, unmasked, alone in a volume of its own.
    json Created() {
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M");
        const json made = vdsctl_e2e::CreatedLun(created);
        if (made.is_null()) ADD_FAILURE() << created.out << created.err;
        return made;
    }
    // The listed LUN's id, or "" when no LUN is listed at `path`.
    std::string IdAt(const std::string& path) { return vdsctl_e2e::IdListedAt(Vdsctl("--json luns").out, path); }
    void ClearLog() const { m_fc.control("POST", "/sim/log/clear"); }
    std::vector<std::string> WritesLogged() const { return vdsctl_e2e::LoggedAmong(m_fc, kWrites); }
    static std::string VolumeOf(const std::string& path) { return path.substr(5, path.find('/', 5) - 5); }

    // This host's disks follow the appliance's maps (its Fibre Channel port is
    // e2e::SimulatedHost::kFcInitiator): called before the service starts.
    void FollowWithHost() {
        m_host = std::make_unique<e2e::SimulatedHost>(
            std::vector<std::string>{m_fc.address() + ":" + std::to_string(m_fc.port())},
            "iqn.1994-05.com.example:holdings");
        m_host->Export();
    }

    void SetUp() override {
        ServiceTest::SetUp();
        Store(m_fc.address(), 2);
    }

    e2e::Appliance m_fc;
};

// Made on the appliance in the volume after the last reading, with no
// reading between: the deletion of the listed LUN takes that LUN alone.
TEST_F(DeleteHoldingsCli, ALunMadeInTheVolumeSinceTheReadingSurvivesTheDeletion) {
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"], path = made["identification"];
    const std::string later = MakeBeside(path, "made-later", "LaTeR0000001");
    ClearLog();
    const Outcome deleted = Vdsctl("delete-lun " + id);
    EXPECT_EQ(0, deleted.status) << deleted.out << deleted.err;
    EXPECT_TRUE(LunAt(path).is_null());
    ASSERT_TRUE(LunAt(later).is_object()) << "the LUN made since the reading is destroyed with the volume";
    EXPECT_EQ("LaTeR0000001", LunAt(later).value("serial-number", ""));
    EXPECT_TRUE(VolumeListed(VolumeOf(path)));
    EXPECT_EQ((std::vector<std::string>{"lun-move", "lun-destroy"}), WritesLogged());
    EXPECT_TRUE(IdAt(path).empty());
}

// Made again under its name (a new uuid, the LUN at the same path with the
// same serial number, and what else the restore brought): nothing of it is
// destroyed or moved, and the refusal names what it holds.
TEST_F(DeleteHoldingsCli, AVolumeMadeAgainUnderItsNameIsNotDestroyed) {
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"], path = made["identification"];
    const std::string restored = MakeBeside(path, "restored", "ReStOrEd0001");
    Change([&](json& state) {
        for (auto& volume : state["volumes"])
            if (volume["name"] == VolumeOf(path)) volume["uuid"] = "0b6c1a52-7d3e-4f10-9a8b-5c2d0e4f6a71";
    });
    ClearLog();
    const Outcome refused = Vdsctl("delete-lun " + id);
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos, refused.err.find("is not the one it was listed in")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(restored)) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("list the LUNs again")) << refused.err;
    EXPECT_EQ(std::vector<std::string>{}, WritesLogged());
    EXPECT_TRUE(LunAt(path).is_object());
    EXPECT_TRUE(LunAt(restored).is_object());
    EXPECT_TRUE(VolumeListed(VolumeOf(path)));
}

// Made again under its name while the deletion runs, at each moment between
// its reads of the volume and the volume's offline (the request named held
// at a gate while the volume takes a new uuid): the volume is read again with
// the last listing of the LUNs, so it is neither taken offline nor destroyed,
// the LUN is back at its path, and the answer is not "done".
TEST_F(DeleteHoldingsCli, AVolumeMadeAgainWhileTheDeletionRunsIsNotDestroyed) {
    struct Moment {
        const char* request;
        int skip;  // the requests of that name the deletion sends before it
    };
    const Moment moments[] = {
        {"lun-move", 0},           // after the first read of the volume
        {"lun-map-list-info", 1},  // the read of the maps at the aside name
        {"lun-list-info", 1},      // the last listing of the LUNs
        {"volume-list-info", 1},   // the read of the volume with that listing
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.request);
        const json made = Created();
        ASSERT_TRUE(made.is_object());
        const std::string id = made["id"], path = made["identification"];
        ClearLog();
        m_fc.fault(R"({"kind": "delay", "gate": "remade", "delay": 120, "request": ")" + std::string(moment.request) +
                   R"(", "skip": )" + std::to_string(moment.skip) + "}");
        Background deletion("delete-lun " + id, m_root / "remade", Background::Errors::merged);
        const bool held = vdsctl_e2e::WaitUntil(
            [&] {
                return vdsctl_e2e::LoggedAmong(m_fc, {moment.request}).size() == static_cast<size_t>(moment.skip) + 1;
            },
            60s);
        if (held) {
            Change([&](json& state) {
                for (auto& volume : state["volumes"])
                    if (volume["name"] == VolumeOf(path)) volume["uuid"] = "5e0d2c41-9a7b-4e3f-8c1d-2b6a4f0e9d83";
            });
        }
        m_fc.control("POST", "/sim/gates/open", R"({"gate": "remade"})");
        const int status = deletion.Wait();
        m_fc.control("POST", "/sim/faults/clear");
        ASSERT_TRUE(held) << deletion.Output();
        EXPECT_EQ(1, status) << deletion.Output();
        EXPECT_NE(std::string::npos, deletion.Output().find("is not the one it was listed in")) << deletion.Output();
        EXPECT_TRUE(VolumeListed(VolumeOf(path)));
        EXPECT_TRUE(LunAt(path).is_object()) << "the LUN is back at its path";
        for (const std::string& write : WritesLogged())
            EXPECT_TRUE(write != "volume-offline" && write != "volume-destroy" && write != "lun-destroy") << write;
    }
}

// Mapped to this host, in a volume the last reading shows holding another
// LUN: the LUN alone would be destroyed, which the appliance refuses while it
// is mapped, so the deletion is refused before anything is taken (no
// offline, no rescan, no move), telling how to unmap it.
TEST_F(DeleteHoldingsCli, AMappedLunBesideAnotherIsRefusedBeforeAnythingIsTaken) {
    FollowWithHost();
    const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M --mask " +
                                   std::string(e2e::SimulatedHost::kFcInitiator));
    const json made = vdsctl_e2e::CreatedLun(created);
    ASSERT_TRUE(made.is_object()) << created.out << created.err;
    const std::string path = made["identification"];
    const std::string beside = MakeBeside(path, "beside", "BeSiDe000001");
    ASSERT_EQ(0, Vdsctl("refresh").status);
    const std::string id = IdAt(path);
    ASSERT_FALSE(id.empty());
    ClearLog();
    const Outcome refused = Vdsctl("delete-lun " + id);
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("Unmask it first: vdsctl mask-lun " + id + " ''")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(beside)) << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("unmap it or use force")) << refused.err;
    EXPECT_EQ(std::vector<std::string>{}, WritesLogged());
    ASSERT_TRUE(LunAt(path).is_object());
    EXPECT_TRUE(LunAt(path).value("online", false)) << LunAt(path);
    EXPECT_TRUE(LunAt(beside).is_object());
}

// An appliance of many volumes: the deletion reads its LUN's volume alone,
// twice (before it sets the LUN aside, and with the last listing of the LUNs),
// so what it receives of volumes does not grow with the appliance.
TEST_F(DeleteHoldingsCli, TheDeletionReadsItsOwnVolumeAlone) {
    constexpr int kOtherVolumes = 512;
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"], path = made["identification"];
    const std::string volume = VolumeOf(path);
    Change([&](json& state) {
        json model;
        for (const auto& v : state["volumes"])
            if (v["name"] == volume) model = v;
        for (int i = 0; i < kOtherVolumes; ++i) {
            json other = model;
            other["name"] = "other" + std::to_string(i);
            other["uuid"] = "0b6c1a52-7d3e-4f10-9a8b-" + std::to_string(100000000000 + i);
            state["volumes"].push_back(other);
        }
    });
    ClearLog();
    const Outcome deleted = Vdsctl("delete-lun " + id);
    EXPECT_EQ(0, deleted.status) << deleted.err;
    size_t reads = 0, received = 0, volumeBytes = 0;
    for (const auto& entry : json::parse(m_fc.control("GET", "/sim/log").body)) {
        received += entry.value("reply-bytes", 0u);
        const json request = entry.value("request", json());
        if (!request.is_string() || request != "volume-list-info") continue;
        ++reads;
        volumeBytes += entry.value("reply-bytes", 0u);
        EXPECT_NE(std::string::npos, entry.value("body", "").find("<volume>" + volume + "</volume>")) << entry;
    }
    EXPECT_EQ(2u, reads);
    EXPECT_LT(volumeBytes, 8192u) << "the volumes read by one deletion";
    RecordProperty("bytes_received", std::to_string(received));
    EXPECT_FALSE(VolumeListed(volume));
}

// Two LUNs of one volume, both listed: each deletion ends done with its LUN
// gone, the first taking its LUN alone and the last the volume, whether they
// run one after the other or are asked at once.
TEST_F(DeleteHoldingsCli, TwoLunsOfOneVolumeAreEachDeleted) {
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "one after the other");
        const json made = Created();
        ASSERT_TRUE(made.is_object());
        const std::string path = made["identification"];
        const std::string second = MakeBeside(path, "second", atOnce ? "SeCoNd000002" : "SeCoNd000001");
        ASSERT_EQ(0, Vdsctl("refresh").status);
        const std::string firstId = IdAt(path), secondId = IdAt(second);
        ASSERT_FALSE(firstId.empty());
        ASSERT_FALSE(secondId.empty());
        ClearLog();
        if (atOnce) {
            Background first("delete-lun " + firstId, m_root / "first", Background::Errors::merged);
            Background other("delete-lun " + secondId, m_root / "second", Background::Errors::merged);
            EXPECT_EQ(0, first.Wait()) << first.Output();
            EXPECT_EQ(0, other.Wait()) << other.Output();
        } else {
            const Outcome one = Vdsctl("delete-lun " + firstId);
            EXPECT_EQ(0, one.status) << one.err;
            EXPECT_EQ((std::vector<std::string>{"lun-move", "lun-destroy"}), WritesLogged());
            EXPECT_TRUE(VolumeListed(VolumeOf(path)));
            ClearLog();
            const Outcome two = Vdsctl("delete-lun " + secondId);
            EXPECT_EQ(0, two.status) << two.err;
            EXPECT_EQ((std::vector<std::string>{"lun-move", "volume-offline", "volume-destroy"}), WritesLogged());
        }
        EXPECT_TRUE(LunAt(path).is_null());
        EXPECT_TRUE(LunAt(second).is_null());
        EXPECT_FALSE(VolumeListed(VolumeOf(path)));
        EXPECT_TRUE(IdAt(path).empty());
        EXPECT_TRUE(IdAt(second).empty());
    }
}

// The LUN left after its sibling's deletion is still changed as any other:
// the first deletion may take the volume the two were listed in with it.
TEST_F(DeleteHoldingsCli, TheLunLeftBesideADeletedOneIsRenamedExtendedAndMasked) {
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string path = made["identification"];
    const std::string second = MakeBeside(path, "second", "SeCoNd000003");
    ASSERT_EQ(0, Vdsctl("refresh").status);
    const std::string firstId = IdAt(path), secondId = IdAt(second);
    ASSERT_FALSE(secondId.empty());
    ASSERT_EQ(0, Vdsctl("delete-lun " + firstId).status);

    const Outcome renamed = Vdsctl("rename-lun " + secondId + " renamed");
    EXPECT_EQ(0, renamed.status) << renamed.err;
    const std::string moved = path.substr(0, path.rfind('/') + 1) + "renamed";
    EXPECT_TRUE(LunAt(second).is_null());
    ASSERT_TRUE(LunAt(moved).is_object());
    EXPECT_EQ("SeCoNd000003", LunAt(moved).value("serial-number", ""));
    EXPECT_EQ(secondId, IdAt(moved));

    const Outcome extended = Vdsctl("extend-lun " + secondId + " --size 16M");
    EXPECT_EQ(0, extended.status) << extended.err;
    EXPECT_EQ(24u << 20, LunAt(moved).value("size", 0u)) << "8M grown by 16M";

    const Outcome masked = Vdsctl("mask-lun " + secondId + " 20000000C9ABCDEF");
    EXPECT_EQ(0, masked.status) << masked.err;
    EXPECT_FALSE(LunAt(moved).value("maps", json::object()).empty()) << LunAt(moved);
}

}  // namespace
