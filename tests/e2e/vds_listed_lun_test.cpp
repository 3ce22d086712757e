// A command acts on the LUN its caller listed. Between the listing and the
// command's front call (which waits for the subsystem) a reading may find
// another LUN where the listed one was: one with its serial number at another
// path of its volume, or one at its path in a new volume (a restore). The
// command is refused, nothing is written, and the other LUN is not the listed
// LUN's id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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
const std::vector<std::string> kWrites = {"lun-destroy",    "volume-offline", "volume-destroy", "lun-map",
                                          "lun-unmap",      "lun-resize",     "lun-move",       "lun-offline",
                                          "igroup-create", "igroup-add"};

class ListedLunCli : public vdsctl_e2e::ServiceTest {
protected:
    ListedLunCli()
        : ServiceTest({.rootPrefix = "vdsctl-listed", .initiator = "iqn.1994-05.com.example:listed", .stopLimit = 60s}) {}

    static json State(const e2e::Appliance& appliance) { return json::parse(appliance.control("GET", "/sim/state").body); }
    static json LunAt(const e2e::Appliance& appliance, const std::string& path) {
        const json state = State(appliance);
        for (const auto& lun : state["luns"])
            if (lun.value("path", "") == path) return lun;
        return nullptr;
    }
    // Another host's change of the appliance: `change` edits its state.
    template <typename Edit>
    static void Change(const e2e::Appliance& appliance, Edit&& change) {
        json state = State(appliance);
        change(state);
        ASSERT_EQ(200, appliance.control("POST", "/sim/state", state.dump()).status);
    }
    // The LUN a creation made (null when none).
    json Created() {
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 8M");
        const json made = vdsctl_e2e::CreatedLun(created);
        if (made.is_null()) ADD_FAILURE() << created.out << created.err;
        return made;
    }
    static void ClearLog(const e2e::Appliance& appliance) { appliance.control("POST", "/sim/log/clear"); }
    static std::vector<std::string> WritesLogged(const e2e::Appliance& appliance) {
        return vdsctl_e2e::LoggedAmong(appliance, kWrites);
    }
    // The listed LUN's id, or "" when no LUN is listed at `path`.
    std::string IdAt(const std::string& path) { return vdsctl_e2e::IdListedAt(Vdsctl("--json luns").out, path); }
    // Runs `command` so that its front call comes after a reading of the
    // subsystem that `changed` made the appliance differ for: the reading
    // is held at its LUN listing while the command looks its LUN up.
    Outcome AfterReading(const e2e::Appliance& appliance, const std::string& command) {
        // A gate opened once lets every later request through: each reading is held at a gate of its own.
        const std::string gate = "reading-" + std::to_string(++m_readings);
        appliance.fault(R"({"kind": "delay", "gate": ")" + gate + R"(", "request": "lun-list-info"})");
        Background refresh("refresh", m_root / "refresh", Background::Errors::merged);
        EXPECT_TRUE(vdsctl_e2e::WaitUntil(
            [&] {
                const json log = json::parse(appliance.control("GET", "/sim/log").body);
                for (const auto& entry : log)
                    if (entry.value("request", json()) == json("lun-list-info") && !entry.value("fault", json()).is_null())
                        return true;
                return false;
            },
            60s));
        Background run(command, m_root / "command", Background::Errors::apart);
        std::this_thread::sleep_for(1500ms);  // its look-up waits behind the reading
        appliance.control("POST", "/sim/gates/open", R"({"gate": ")" + gate + "\"}");
        Outcome outcome;
        outcome.status = run.Wait();
        outcome.out = run.Output();
        outcome.err = run.Err();
        refresh.Wait();
        return outcome;
    }

private:
    int m_readings = 0;
};

// Listed, then replaced on the appliance by a LUN with its serial number at
// another path of its volume: each change is refused and leaves that LUN as
// it was.
TEST_F(ListedLunCli, AChangeOfALunReplacedBeforeItsFrontCallIsRefused) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const std::vector<std::string> commands = {"delete-lun %", "mask-lun % 20000000C9ABCDEF", "mask-lun % ''",
                                               "rename-lun % other-name", "extend-lun % --size 4M"};
    for (const std::string& pattern : commands) {
        SCOPED_TRACE(pattern);
        const json made = Created();
        ASSERT_TRUE(made.is_object());
        const std::string id = made["id"], path = made["identification"];
        const std::string other = path + "-other";
        Change(fc, [&](json& state) {
            for (auto& lun : state["luns"])
                if (lun["path"] == path) lun["path"] = other;
        });
        ClearLog(fc);
        std::string command = pattern;
        command.replace(command.find('%'), 1, id);
        const Outcome run = AfterReading(fc, command);
        EXPECT_EQ(1, run.status) << run.out << run.err;
        EXPECT_NE(std::string::npos, run.err.find("list the LUNs again")) << run.err;
        EXPECT_EQ(std::vector<std::string>{}, WritesLogged(fc));
        const json left = LunAt(fc, other);
        ASSERT_TRUE(left.is_object());
        EXPECT_EQ(8u << 20, left.value("size", 0ull));
        EXPECT_TRUE(left.value("maps", json::object()).empty()) << left;
        ASSERT_EQ(0, Vdsctl("delete-lun " + IdAt(other)).status);
    }
}

// Removed and made again at the same path with the same serial number in a
// new volume (a new uuid, as a restore makes): another LUN, refused to a
// change that listed the first, and listed under an id of its own.
TEST_F(ListedLunCli, ALunAtTheSamePathInANewVolumeIsAnotherLun) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"], path = made["identification"];
    const std::string volume = path.substr(5, path.find('/', 5) - 5);
    Change(fc, [&](json& state) {
        for (auto& v : state["volumes"])
            if (v["name"] == volume) v["uuid"] = "0b6c1a52-7d3e-4f10-9a8b-5c2d0e4f6a71";
    });
    ClearLog(fc);
    const Outcome extended = AfterReading(fc, "extend-lun " + id + " --size 4M");
    EXPECT_EQ(1, extended.status) << extended.out << extended.err;
    EXPECT_EQ(std::vector<std::string>{}, WritesLogged(fc));
    ASSERT_TRUE(LunAt(fc, path).is_object());
    EXPECT_EQ(8u << 20, LunAt(fc, path).value("size", 0ull));

    ASSERT_EQ(0, Vdsctl("refresh").status);
    const std::string now = IdAt(path);
    EXPECT_FALSE(now.empty());
    EXPECT_NE(id, now);
    const Outcome again = Vdsctl("delete-lun " + id);
    EXPECT_NE(0, again.status) << again.out;
    EXPECT_TRUE(LunAt(fc, path).is_object());
    EXPECT_EQ(std::vector<std::string>{}, WritesLogged(fc));
}

}  // namespace

// A LUN another host's deletion set aside under its fence name (before the
// deletion's last map read) is never changed here: a map made there would be
// destroyed with the volume, and a growth or a deletion would act on a LUN
// another host is destroying. A change of the LUN as listed before says so,
// not that it was renamed; listed again, the LUN is shown as being deleted by
// another host, and every change of it is refused alike. Nor may a LUN take
// such a name.
TEST_F(ListedLunCli, EveryChangeOfALunSetAsideByADeletionIsRefusedAlike) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    const json made = Created();
    ASSERT_TRUE(made.is_object());
    const std::string id = made["id"], path = made["identification"];
    const Outcome named = Vdsctl("rename-lun " + id + " _deleting.0123abcd");
    EXPECT_EQ(1, named.status) << named.err;
    EXPECT_NE(std::string::npos, named.err.find("names that begin with '_deleting.' are kept")) << named.err;

    const std::string fence = path.substr(0, path.rfind('/') + 1) + "_deleting.0123abcd";
    Change(fc, [&](json& state) {
        for (auto& lun : state["luns"])
            if (lun["path"] == path) lun["path"] = fence;
    });
    ClearLog(fc);
    const Outcome grown = Vdsctl("extend-lun " + id + " --size 4M");
    EXPECT_EQ(1, grown.status) << grown.err;
    EXPECT_NE(std::string::npos,
              grown.err.find("The LUN '" + path + "' is being deleted by another host, whose deletion set it aside as '" +
                             fence + "' before destroying its volume. Nothing was changed; refresh to see whether the "
                                     "deletion ended or moved it back."))
        << grown.err;

    ASSERT_EQ(0, Vdsctl("refresh").status);
    const std::string aside = IdAt(fence);
    ASSERT_FALSE(aside.empty());
    const json rows = json::parse(Vdsctl("--json luns " + aside).out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows;
    EXPECT_EQ("being deleted by another host", rows[0].value("status", "")) << rows;
    EXPECT_NE(std::string::npos, Vdsctl("luns " + aside).out.find(" being deleted by another host "));
    ClearLog(fc);
    const std::string refusal = "The LUN '" + fence +
                                "' is being deleted by another host, whose deletion set it aside under this name "
                                "before destroying its volume, so it cannot be changed. Refresh to see whether the "
                                "deletion ended or moved it back.";
    for (const std::string& command : {"mask-lun " + aside + " 20000000C9ABCDEF", "mask-lun " + aside + " ''",
                                       "rename-lun " + aside + " back", "extend-lun " + aside + " --size 4M",
                                       "delete-lun " + aside}) {
        SCOPED_TRACE(command);
        const Outcome run = Vdsctl(command);
        EXPECT_EQ(1, run.status) << run.out << run.err;
        EXPECT_NE(std::string::npos, run.err.find(refusal)) << run.err;
    }
    EXPECT_EQ(std::vector<std::string>{}, WritesLogged(fc));
    const json left = LunAt(fc, fence);
    ASSERT_TRUE(left.is_object());
    EXPECT_TRUE(left.value("maps", json::object()).empty()) << left;
}
