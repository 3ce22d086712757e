// vdsctl against sanprovd: the service, installed and started under the
// service-manager stand-in, holds both providers; each vdsctl is a client that
// runs one command there against simulated appliances of the stored list.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "host.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

#include <model/filer_record_list.h>
#include <platform/apartment.h>
#include <platform/classtable.h>
#include <platform/comalloc.h>
#include <platform/provider_admin.h>
#include <platform/registry.h>
#include <platform/text.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Background;
using vdsctl_e2e::Documents;
using vdsctl_e2e::Notifications;
using vdsctl_e2e::Outcome;
using vdsctl_e2e::ReadFile;
using vdsctl_e2e::Requests;
using vdsctl_e2e::WaitUntil;

using vdsctl_e2e::kIscsiInitiator;

class VdsctlTest : public vdsctl_e2e::VdsctlFixture {
protected:
    // One commit through the administration class of the running service, as
    // the applet makes it: a record without a key is added; with one it is
    // changed or deleted.
    HRESULT Commit(const std::string& address, int32_t type, const std::string& password, DWORD flags) {
        IZarvoVdsProviderAdmin* admin = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IZarvoVdsProviderAdmin, reinterpret_cast<void**>(&admin));
        if (FAILED(hr)) return hr;
        const std::u16string dns = platform::utf8_to_wide_lossy(address), user = u"root",
                             secret = platform::utf8_to_wide_lossy(password);
        std::u16string key;
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        if (SUCCEEDED(admin->LoadFilerList(0, &count, &records)) && records) {
            for (ULONG i = 0; i < count; ++i) {
                if (records[i]->wszDnsName == dns) key = records[i]->wszKey;
                CoTaskMemFree(records[i]->wszKey);
                CoTaskMemFree(records[i]->wszDnsName);
                CoTaskMemFree(records[i]->wszUserName);
                CoTaskMemFree(records[i]->wszPassword);
                CoTaskMemFree(records[i]);
            }
            CoTaskMemFree(records);
        }
        FILER_RECORD record{key.empty() ? nullptr : key.data(), const_cast<LPWSTR>(dns.c_str()),
                            const_cast<LPWSTR>(user.c_str()), const_cast<LPWSTR>(secret.c_str()), type, flags};
        FILER_RECORD* list[] = {&record};
        hr = admin->CommitFilerList(0, 1, list);
        admin->Release();
        return hr;
    }

    static bool Contains(const std::vector<std::string>& events, const std::string& event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    static void ClearLog(const e2e::Appliance& appliance) { appliance.control("POST", "/sim/log/clear"); }
    // A simulated host that follows the appliances: what the test starts
    // rescans it, never the real machine.
    void FollowWithHost(std::initializer_list<const e2e::Appliance*> appliances) {
        std::vector<std::string> addresses;
        for (const e2e::Appliance* a : appliances) addresses.push_back(a->address() + ":" + std::to_string(a->port()));
        m_host = std::make_unique<e2e::SimulatedHost>(addresses, kIscsiInitiator);
        m_host->Export();
    }

    // The name of the registered provider of that type ("FC", "iSCSI").
    std::string ProviderOfType(const std::string& type) {
        for (const auto& row : Vdsctl("--json providers").Json())
            if (row["type"] == type) return row["name"];
        return "";
    }

    // The one LUN of a create-lun's output (its row), or null.
    static nlohmann::json CreatedLun(const Outcome& created) {
        const auto documents = Documents(created.out);
        if (documents.empty() || !documents[0].is_array() || documents[0].size() != 1) return nullptr;
        return documents[0][0];
    }
};

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST_F(VdsctlTest, RegistrationsAreKeptAndTheRegisteredProvidersLoad) {
    const Outcome providers = Vdsctl("--json providers");
    ASSERT_EQ(0, providers.status) << providers.err;
    const auto list = providers.Json();
    ASSERT_EQ(2u, list.size()) << providers.out;
    std::set<std::string> types;
    for (const auto& provider : list) types.insert(provider["type"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{"FC", "iSCSI"}), types);

    // Installing registered them; the running service lets go of them when unregistered.
    const Outcome again = Vdsctl("register");
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("0x80042403")) << again.err;
    EXPECT_EQ(0, Vdsctl("unregister").status);
    EXPECT_EQ("[]\n", Vdsctl("--json providers").out);
    EXPECT_EQ(0, Vdsctl("register").status);
    EXPECT_EQ(2u, Vdsctl("--json providers").Json().size());

    const Outcome unknown = Vdsctl("no-such-command");
    EXPECT_EQ(2, unknown.status);
    EXPECT_NE(std::string::npos, unknown.err.find("usage:"));
}

TEST_F(VdsctlTest, BothProvidersListTheirSubsystemsAndObjectsWithoutAskingTheAppliancesAgain) {
    e2e::Appliance fc({"--partner-address", e2e::Appliance::unused_address()});
    e2e::Appliance iscsi;
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    ClearLog(fc);
    ClearLog(iscsi);
    const auto fcSubsystems = Vdsctl("--json --provider fc subsystems").Json();
    const auto iscsiSubsystems = Vdsctl("--json --provider iscsi subsystems").Json();
    ASSERT_EQ(1u, fcSubsystems.size());
    ASSERT_EQ(1u, iscsiSubsystems.size());
    EXPECT_EQ("online", fcSubsystems[0]["status"]);
    EXPECT_FALSE(Vdsctl("--json --provider fc drives").Json().empty());
    EXPECT_FALSE(Vdsctl("--json --provider fc controllers").Json().empty());
    EXPECT_FALSE(Vdsctl("--json --provider fc luns").Json().empty());
    EXPECT_FALSE(Vdsctl("--json --provider iscsi portals").Json().empty());
    EXPECT_FALSE(Vdsctl("--json --provider iscsi portal-groups").Json().empty());
    for (const char* what : {"ports", "plexes", "extents", "targets"}) {
        const Outcome list = Vdsctl(std::string("--json ") + what);
        EXPECT_EQ(0, list.status) << what << ": " << list.err;
        EXPECT_TRUE(list.Json().is_array()) << what << ": " << list.out;
    }
    // Listings answer from the service's reading.
    EXPECT_EQ(0u, Requests(fc));
    EXPECT_EQ(0u, Requests(iscsi));
}

// The simulated host's two HBA ports are logged in, one to each node of the
// cluster: each controller has the port its node sees.
TEST_F(VdsctlTest, EachControllerListsThePortTheHostIsLoggedInThrough) {
    e2e::Appliance fc({"--partner-address", e2e::Appliance::unused_address()});
    FollowWithHost({&fc});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    std::multiset<std::string> byController;
    for (const auto& port : Vdsctl("--json --provider fc ports").Json()) byController.insert(port.value("controller", ""));
    EXPECT_EQ((std::multiset<std::string>{"0c", "0d"}), byController);
}

TEST_F(VdsctlTest, AnIdFromTheListingDrivesEveryLaterCommandOnTheLun) {
    e2e::Appliance fc({"--partner-address", e2e::Appliance::unused_address()});
    FollowWithHost({&fc});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;

    const Outcome created = Vdsctl(std::string("--json --provider fc create-lun --size 64M --mask ") +
                                   e2e::SimulatedHost::kFcInitiator);
    ASSERT_EQ(0, created.status) << created.err;
    const auto documents = Documents(created.out);
    ASSERT_FALSE(documents.empty());
    ASSERT_TRUE(documents[0].is_array() && documents[0].size() == 1) << created.out;
    const std::string id = documents[0][0]["id"];
    const std::string name = documents[0][0]["name"];
    EXPECT_EQ(64u << 20, documents[0][0]["size"].get<uint64_t>());
    // The listed form of a WWN reaches the provider as its 16 digits; the
    // LUN lists it as the appliance holds it.
    EXPECT_EQ(nlohmann::json({"21:00:00:e0:8b:05:05:04"}), documents[0][0]["mask"]);
    ASSERT_FALSE(Notifications(created.out).empty());
    EXPECT_EQ("lun arrive", Notifications(created.out).front());
    // The listing gives the same id; after a refresh, which reads the
    // appliance again, still the same id and the mask as the LUN's maps hold it.
    const auto listed = LunsNamed(name, "--provider fc");
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(id, listed[0]["id"]);
    const Outcome refreshed = Vdsctl("--json refresh");
    EXPECT_EQ(0, refreshed.status) << refreshed.err;
    EXPECT_FALSE(Contains(Notifications(refreshed.out), "lun modify")) << refreshed.out;
    const auto reread = LunsNamed(name, "--provider fc");
    ASSERT_EQ(1u, reread.size());
    EXPECT_EQ(id, reread[0]["id"]);
    EXPECT_EQ(nlohmann::json({"21:00:00:e0:8b:05:05:04"}), reread[0]["mask"]) << reread[0].dump();

    const Outcome extended = Vdsctl("--json extend-lun " + id + " --size 32M");
    EXPECT_EQ(0, extended.status) << extended.err;
    EXPECT_TRUE(Contains(Notifications(extended.out), "lun modify")) << extended.out;
    const Outcome renamed = Vdsctl("--json rename-lun " + id + " renamed");
    EXPECT_EQ(0, renamed.status) << renamed.err;
    EXPECT_EQ(std::vector<std::string>{"lun modify"}, Notifications(renamed.out));
    const Outcome masked = Vdsctl("--json mask-lun " + id + " 21:00:00:e0:8b:05:05:05");
    EXPECT_EQ(0, masked.status) << masked.err;

    EXPECT_EQ(0, Vdsctl("refresh").status);
    const auto rows = LunsNamed("renamed");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(id, rows[0]["id"]);
    EXPECT_EQ((96u << 20), rows[0]["size"].get<uint64_t>());
    // A mapped LUN given another list is mapped to exactly that list.
    EXPECT_EQ(nlohmann::json({"21:00:00:e0:8b:05:05:05"}), rows[0]["mask"]);

    const Outcome deleted = Vdsctl("--json delete-lun " + id);
    EXPECT_EQ(0, deleted.status) << deleted.err;
    EXPECT_TRUE(Contains(Notifications(deleted.out), "lun depart")) << deleted.out;
    const Outcome gone = Vdsctl("delete-lun " + id);
    EXPECT_EQ(1, gone.status);
    EXPECT_NE(std::string::npos, gone.err.find("no LUN has the id or name \"" + id + "\" in the chosen subsystems.\n"))
        << gone.err;
}

TEST_F(VdsctlTest, ANameOfTwoLunsIsRefusedWithEachMatchAndChangesNothing) {
    e2e::Appliance fc;
    e2e::Appliance iscsi;
    MakeDistinct(iscsi, "zarvo-i", "3003520");
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto both = LunsNamed("lun0");
    ASSERT_EQ(2u, both.size()) << "both appliances hold a lun0";

    ClearLog(fc);
    ClearLog(iscsi);
    const Outcome refused = Vdsctl("delete-lun lun0");
    EXPECT_EQ(1, refused.status);
    for (const auto& row : both) {
        EXPECT_NE(std::string::npos, refused.err.find(row["id"].get<std::string>())) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find(row["subsystem"].get<std::string>())) << refused.err;
    }
    EXPECT_EQ(0u, Requests(fc));
    EXPECT_EQ(0u, Requests(iscsi));
    EXPECT_EQ(2u, LunsNamed("lun0").size());

    // --subsystem narrows the name to one.
    const std::string subsystem = Vdsctl("--json --provider iscsi subsystems").Json()[0]["id"];
    const Outcome narrowed = Vdsctl("--subsystem " + subsystem + " rename-lun lun0 lun0-iscsi");
    EXPECT_EQ(0, narrowed.status) << narrowed.err;
    EXPECT_EQ(1u, LunsNamed("lun0").size());
    EXPECT_EQ(1u, LunsNamed("lun0-iscsi").size());
}

TEST_F(VdsctlTest, AClientKilledDuringCreateLunLeavesALunThatArrives) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    Background watch("--json watch", m_root / "watch.out", Background::Errors::merged);
    ASSERT_TRUE(watch.WaitFor("watching for notifications")) << watch.Output();
    iscsi.fault(R"({"kind": "delay", "delay": 4, "request": "lun-create-by-size"})");
    Background creating("--provider iscsi create-lun --size 32M", m_root / "create.out", Background::Errors::merged);
    // The operation is under way once its progress shows; then the client goes.
    ASSERT_TRUE(creating.WaitFor("%")) << creating.Output();
    creating.Kill();
    creating.Wait();
    ASSERT_TRUE(watch.WaitFor("\"arrive\"")) << watch.Output();
    EXPECT_TRUE(Contains(Notifications(watch.Output()), "lun arrive")) << watch.Output();
    const auto events = Documents(watch.Output());
    std::string id;
    for (const auto& event : events)
        if (event.is_object() && event.value("object", "") == "lun") id = event["id"];
    bool listed = false;
    for (const auto& row : Vdsctl("--json luns").Json()) listed |= row["id"] == id;
    EXPECT_TRUE(listed) << id;
}

// An appliance stored in the applet while the first reading still runs is
// taken up by no pass until a reenumeration: a refresh, and a command that
// names it, say that it is stored but not read yet and what reads it, never
// that there is no such subsystem.
TEST_F(VdsctlTest, AnApplianceStoredDuringTheFirstReadingIsSaidToWaitForAReenumeration) {
    e2e::Appliance first;
    e2e::Appliance second;
    MakeDistinct(second, "zarvo-i", "3003520");
    Store(first.address(), 3);
    first.fault(R"({"kind": "delay", "request": "lun-list-info", "delay": 10})");
    Background started("providers", m_root / "started.out", Background::Errors::merged);
    ASSERT_TRUE(WaitUntil([&] { return Vdsctl("providers").err.find("still reading " + first.address()) !=
                                       std::string::npos; },
                          120s));
    ASSERT_EQ(S_OK, Commit(second.address(), 3, e2e::Appliance::kPassword, FILER_RECORD_CHANGED));
    ASSERT_EQ(0, started.Wait()) << started.Output();

    const std::string waits = "stored but not read yet: " + second.address() + " ('vdsctl reenumerate' reads it)\n";
    const Outcome refresh = Vdsctl("refresh");
    EXPECT_EQ(0, refresh.status) << refresh.err;
    EXPECT_NE(std::string::npos, refresh.err.find("vdsctl: refresh: " + waits)) << refresh.err;
    const Outcome named = Vdsctl("--subsystem " + second.address() + " luns");
    EXPECT_EQ(1, named.status) << named.err;
    EXPECT_NE(std::string::npos, named.err.find("--subsystem " + second.address() + ": not among the subsystems read; " + waits))
        << named.err;
    EXPECT_EQ(std::string::npos, named.err.find("no such subsystem")) << named.err;

    const Outcome reenumerated = Vdsctl("reenumerate");
    EXPECT_EQ(0, reenumerated.status) << reenumerated.err;
    EXPECT_EQ(0, Vdsctl("--subsystem zarvo-i luns").status);
    const Outcome again = Vdsctl("refresh");
    EXPECT_EQ(std::string::npos, again.err.find("not read yet")) << again.err;
}

TEST_F(VdsctlTest, WatchSeesTheAppletsChangesReachTheProvidersAtTheNextReenumeration) {
    e2e::Appliance first;
    e2e::Appliance second;
    MakeDistinct(second, "zarvo-i", "3003520");
    Store(first.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    Background watch("--json --provider iscsi watch 600", m_root / "watch.out", Background::Errors::merged);
    ASSERT_TRUE(watch.WaitFor("watching for notifications")) << watch.Output();
    auto arrivals = [&](size_t n, const char* event) {
        return WaitUntil(
            [&] {
                const auto events = Notifications(watch.Output());
                return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= n;
            },
            120s);
    };
    // Added in the applet: nothing changes until a list pass, which another client asks for.
    ASSERT_EQ(S_OK, Commit(second.address(), 3, e2e::Appliance::kPassword, FILER_RECORD_CHANGED));
    EXPECT_EQ(1u, Vdsctl("--json --provider iscsi subsystems").Json().size());
    EXPECT_EQ(0, Vdsctl("reenumerate").status);
    ASSERT_TRUE(arrivals(1, "subsystem arrive")) << watch.Output();
    EXPECT_EQ(2u, Vdsctl("--json --provider iscsi subsystems").Json().size());

    // The login corrected in the applet: the subsystem is made again with it.
    first.set(R"({"auth/password": "changed"})");
    ASSERT_EQ(S_OK, Commit(first.address(), 3, "changed", FILER_RECORD_CHANGED));
    EXPECT_EQ(0, Vdsctl("reenumerate").status);
    ASSERT_TRUE(arrivals(2, "subsystem arrive")) << watch.Output();

    // Removed: it departs.
    ASSERT_EQ(S_OK, Commit(second.address(), 3, e2e::Appliance::kPassword, FILER_RECORD_DELETE));
    EXPECT_EQ(0, Vdsctl("reenumerate").status);
    ASSERT_TRUE(arrivals(2, "subsystem depart")) << watch.Output();

    const std::vector<std::string> expected = {"subsystem arrive", "subsystem depart", "subsystem arrive",
                                               "subsystem depart"};
    EXPECT_EQ(expected, Notifications(watch.Output())) << watch.Output();
    EXPECT_EQ(1u, Vdsctl("--json --provider iscsi subsystems").Json().size());
}

// A second stored address of a listed appliance reaches the same subsystem
// (same serial number and system id): reenumerate names both addresses, and
// neither adding nor removing that address makes the subsystem arrive or
// depart.
TEST_F(VdsctlTest, ASecondAddressOfAListedSubsystemIsNamedAndNeitherArrivesNorDeparts) {
    e2e::Appliance first;
    e2e::Appliance again;  // every simulator starts as the same appliance
    Store(first.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto listed = [&] { return Vdsctl("--json --provider iscsi subsystems").Json().size(); };

    Background watch("--json --provider iscsi watch 600", m_root / "watch.out", Background::Errors::merged);
    ASSERT_TRUE(watch.WaitFor("watching for notifications")) << watch.Output();
    ASSERT_EQ(S_OK, Commit(again.address(), 3, e2e::Appliance::kPassword, FILER_RECORD_CHANGED));
    const Outcome added = Vdsctl("reenumerate");
    EXPECT_EQ(0, added.status) << added.err;
    EXPECT_NE(std::string::npos, added.err.find("\"" + again.address() + "\"")) << added.err;
    EXPECT_NE(std::string::npos, added.err.find("\"" + first.address() + "\"")) << added.err;
    EXPECT_EQ(1u, listed());

    ASSERT_EQ(S_OK, Commit(again.address(), 3, e2e::Appliance::kPassword, FILER_RECORD_DELETE));
    const Outcome removed = Vdsctl("reenumerate");
    EXPECT_EQ(0, removed.status) << removed.err;
    EXPECT_EQ(std::string::npos, removed.err.find(again.address())) << removed.err;
    EXPECT_EQ(1u, listed());

    // A real change still comes through the same watch, and is all it saw.
    ASSERT_EQ(0, Vdsctl("--provider iscsi rename-subsystem still-listed").status);
    ASSERT_TRUE(WaitUntil([&] { return !Notifications(watch.Output()).empty(); }, 60s)) << watch.Output();
    EXPECT_EQ(std::vector<std::string>{"subsystem modify"}, Notifications(watch.Output())) << watch.Output();
}

TEST_F(VdsctlTest, TheServicesTraceHoldsTheProvidersDiscovery) {
    const fs::path trace = m_root / "trace.log";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const std::u16string file = platform::utf8_to_wide_lossy(trace.string());
    RegSetValueExW(key, u"LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    EXPECT_EQ(0, Vdsctl("luns").status);

    const std::string text = ReadFile(trace);
    for (const char* line : {"CZarvoProvider::RefreshSubsystemsList", "ZarvoSan::Initialize", "CZarvoProvider::GetObject"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
}

TEST_F(VdsctlTest, AnotherUserIsRefusedBeforeAnyCommandRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    // Even with the file modes opened up, the service's own check refuses the peer.
    for (const fs::path& path : {m_root, m_root / "run"}) ::chmod(path.c_str(), 0755);
    ::chmod((m_root / "run" / "sanprovd-vds.sock").c_str(), 0666);
    ClearLog(iscsi);
    const fs::path shared = m_root / "nobody";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    const fs::path err = shared / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(65534) != 0) ::_exit(90);
        const std::string command = std::string(VDSCTL) + " --json reenumerate 2>" + err.string();
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 126 || code == 127) GTEST_SKIP() << "vdsctl cannot be run by another user here";
    EXPECT_EQ(3, code);
    EXPECT_NE(std::string::npos, ReadFile(err).find("0x80070005")) << ReadFile(err);
    EXPECT_EQ(0u, Requests(iscsi));
}

TEST_F(VdsctlTest, HostileFramesAndTooManyConnectionsLeaveTheServiceServing) {
    RequireSubsystems();
    if (IsSkipped()) return;
    const std::string path = (m_root / "run" / "sanprovd-vds.sock").string();
    auto connect = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        return fd;
    };
    // Each is sent after the greeting; the service closes that connection.
    const std::vector<std::string> hostile = {
        std::string("\xff\xff\xff\xff", 4),                                // a length beyond any bound
        std::string("\x05\x00\x00\x00\x09xxxx", 9),                        // an unknown kind
        std::string("\x05\x00\x00\x00\x02\xe8\x03\x00\x00", 9),            // 1,000 arguments in five bytes
        std::string("\x0a\x00\x00\x00\x02\x01\x00\x00\x00\xff\xff\xff\x7f\x00", 14),  // an argument past the frame
        std::string("\x10\x00\x00\x00\x02", 5),                            // half a frame, then gone
    };
    for (const std::string& bytes : hostile) {
        const int fd = connect();
        char hello[9];
        ASSERT_EQ(9, ::recv(fd, hello, sizeof hello, MSG_WAITALL));
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char rest[64];
        EXPECT_LE(::recv(fd, rest, sizeof rest, 0), 0) << "answered a hostile frame";
        ::close(fd);
    }
    // More connections than the service takes at once: the others are told it is busy.
    std::vector<int> held;
    size_t busy = 0;
    for (int i = 0; i < 80; ++i) {
        const int fd = connect();
        char hello[9] = {};
        if (::recv(fd, hello, sizeof hello, MSG_WAITALL) == 9 && std::memcmp(hello + 5, "\xbb\x06\x07\x80", 4) == 0)
            ++busy;
        held.push_back(fd);
    }
    EXPECT_GE(busy, 80u - 64u);
    for (int fd : held) ::close(fd);
    const Outcome after = Vdsctl("--json providers");
    EXPECT_EQ(0, after.status) << after.err;
    EXPECT_EQ(2u, after.Json().size());
}

TEST_F(VdsctlTest, QueryLunFindsTheLunOfAHostDiskBySysfsIdentification) {
    // Two disks as sysfs shows them: one carries the serial of the appliance's
    // /vol/vol1/q1/lun0 in its unit serial number page, the other a stranger's.
    // The service reads them, so it starts with the tree named.
    const fs::path sysfs = m_root / "sysfs";
    for (const auto& [disk, serial] : {std::pair<std::string, std::string>{"sdq", "HnS4cJ4Kx8iB"}, {"sdr", "NOTOURS00000"}}) {
        const fs::path device = sysfs / "block" / disk / "device";
        fs::create_directories(device);
        std::ofstream(device / "vendor") << "ZARVO   \n";
        std::ofstream(device / "model") << "LUN             \n";
        std::ofstream(device / "rev") << "0.2 \n";
        std::ofstream page(device / "vpd_pg80", std::ios::binary);
        page << std::string{'\0', '\x80', '\0', static_cast<char>(serial.size())} << serial;
    }
    setenv("SANPROV_SYSFS_ROOT", sysfs.c_str(), 1);
    e2e::Appliance fc;
    Store(fc.address(), 2);
    RequireSubsystems();
    unsetenv("SANPROV_SYSFS_ROOT");
    if (IsSkipped()) return;

    const Outcome found = Vdsctl("--json query-lun /dev/sdq");
    const Outcome stranger = Vdsctl("--json query-lun /dev/sdr");
    ASSERT_EQ(0, found.status) << found.err;
    const auto rows = found.Json();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("/dev/sdq", rows[0]["device"]);
    // `lun` is the LUN's name and `lun_id` its id, as everywhere.
    const Outcome luns = Vdsctl("--json luns");
    ASSERT_EQ(0, luns.status) << luns.err;
    std::string name;
    for (const auto& row : luns.Json())
        if (row["id"] == rows[0]["lun_id"]) name = row["name"];
    ASSERT_FALSE(name.empty()) << found.out << luns.out;
    EXPECT_EQ(name, rows[0]["lun"]) << found.out;
    // Its subsystem tells it from a LUN of that name on another subsystem.
    EXPECT_EQ("zarvo-a", rows[0]["subsystem"]) << found.out;
    const Outcome table = Vdsctl("query-lun /dev/sdq");
    EXPECT_NE(std::string::npos, table.out.find(name + "  " + rows[0]["lun_id"].get<std::string>() + "  zarvo-a  "))
        << table.out;
    EXPECT_EQ(1, stranger.status);
}

TEST_F(VdsctlTest, IscsiTargetTakesAnAliasASecretFromStandardInputAndAPortalMovesIntoANewGroup) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    const Outcome aliased = Vdsctl("--json --provider iscsi set-alias backup-target");
    ASSERT_EQ(0, aliased.status) << aliased.err;
    EXPECT_EQ(std::vector<std::string>{"target modify"}, Notifications(aliased.out));
    const auto targets = Vdsctl("--json --provider iscsi targets").Json();
    ASSERT_EQ(1u, targets.size()) << targets.dump();
    EXPECT_EQ("backup-target", targets[0]["alias"]);

    // The secret comes from standard input or a file, never the command line.
    const Outcome chap = Vdsctl("--provider iscsi set-chap", "chap-secret-12\n");
    EXPECT_EQ(0, chap.status) << chap.err;
    const std::string fromInput = iscsi.last_request();
    EXPECT_NE(std::string::npos, fromInput.find("<iscsi-initiator-add-auth>")) << fromInput;
    const fs::path secretFile = m_root / "secret";
    std::ofstream(secretFile) << "chap-secret-34";
    const Outcome fromFile = Vdsctl("--provider iscsi set-chap --secret-file " + secretFile.string());
    EXPECT_EQ(0, fromFile.status) << fromFile.err;
    EXPECT_NE(std::string::npos, iscsi.last_request().find("<iscsi-initiator-add-auth>"));
    EXPECT_NE(fromInput, iscsi.last_request()) << "the second secret reached the appliance";

    const Outcome created = Vdsctl("--json --provider iscsi create-portal-group");
    ASSERT_EQ(0, created.status) << created.err;
    const auto documents = Documents(created.out);
    ASSERT_FALSE(documents.empty());
    ASSERT_TRUE(documents[0].is_array() && documents[0].size() == 1) << created.out;
    const std::string tag = std::to_string(documents[0][0]["tag"].get<int>());
    EXPECT_TRUE(Contains(Notifications(created.out), "portal-group arrive")) << created.out;
    // The provider's group is made once: asked again, the answer names it,
    // nothing is sent and nothing arrives.
    ClearLog(iscsi);
    const Outcome again = Vdsctl("--provider iscsi create-portal-group");
    EXPECT_EQ(0, again.status) << again.err;
    const std::string existing = "create-portal-group: portal group " + documents[0][0]["id"].get<std::string>() +
                                 " (tag " + tag + ") already exists\n";
    EXPECT_EQ(existing, again.out);
    EXPECT_EQ(0u, Requests(iscsi));

    const auto portals = Vdsctl("--json --provider iscsi portals").Json();
    ASSERT_FALSE(portals.empty());
    const std::string address = portals[0]["address"];
    const Outcome moved = Vdsctl("--provider iscsi move-portal " + address + " " + tag);
    ASSERT_EQ(0, moved.status) << moved.err;
    bool found = false;
    for (const auto& group : Vdsctl("--json --provider iscsi portal-groups").Json())
        if (std::to_string(group["tag"].get<int>()) == tag) {
            found = true;
            EXPECT_EQ(nlohmann::json::array({address}), group["portals"]);
        }
    EXPECT_TRUE(found);
}

// Without a terminal, vdsctl prints a line as an operation starts and one per
// stage after, with no bar: a masked create whose disk never comes on this
// host goes through its rescan passes.
TEST_F(VdsctlTest, IntoAFileProgressIsALinePerStageWithNoBar) {
    e2e::Appliance fc;
    FollowWithHost({});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const Outcome created =
        Vdsctl(std::string("--provider fc create-lun --size 64M --mask ") + e2e::SimulatedHost::kFcInitiator);
    ASSERT_EQ(0, created.status) << created.err;
    EXPECT_EQ(std::string::npos, created.err.find('\r')) << created.err;
    std::vector<std::string> lines;  // the stages, in order
    std::vector<int> percents;        // of those lines
    size_t starts = 0;               // lines that name no stage
    std::istringstream err(created.err);
    for (std::string line; std::getline(err, line);) {
        if (!line.starts_with("progress: ")) continue;
        const std::string stage = line.substr(line.find('%') + 1);
        if (stage.empty()) {
            ++starts;
        } else {
            lines.push_back(stage);
            percents.push_back(std::stoi(line.substr(10)));
        }
    }
    EXPECT_LE(starts, 1u) << created.err;
    // Every pass has its line, the last one too though it ends at once; the
    // time named is the wait for the next pass, and the bar moves with them.
    // The last line is the end: the last pass at 100%, naming no further pass.
    // A slow host may show the disk before the third pass, which then ends the
    // rescan at the pass that found it.
    const std::vector<std::string> passes = {" host rescan pass 1 of 3, next pass within 5 s",
                                             " host rescan pass 2 of 3, next pass within 10 s",
                                             " host rescan pass 3 of 3"};
    ASSERT_GE(lines.size(), 2u) << created.err;
    const size_t ran = std::min(lines.size() - 1, passes.size());
    std::vector<std::string> expected(passes.begin(), passes.begin() + static_cast<std::ptrdiff_t>(ran));
    expected.push_back(" host rescan pass " + std::to_string(ran) + " of 3");
    EXPECT_EQ(expected, lines) << created.err;
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]) << created.err;
    EXPECT_EQ(100, percents.empty() ? 0 : percents.back()) << created.err;

    // With --json the records end the same way.
    const Outcome json =
        Vdsctl(std::string("--json --provider fc create-lun --size 64M --mask ") + e2e::SimulatedHost::kFcInitiator);
    ASSERT_EQ(0, json.status) << json.err;
    nlohmann::json last;
    std::istringstream records(json.err);
    for (std::string line; std::getline(records, line);)
        if (line.starts_with("{\"progress\"")) last = nlohmann::json::parse(line);
    ASSERT_FALSE(last.is_null()) << json.err;
    EXPECT_EQ(100, last["progress"]) << json.err;
    EXPECT_EQ(std::string::npos, last["stage"].get<std::string>().find("next pass")) << json.err;
}

// The host side end to end over Fibre Channel: the new disk is on the host
// after the first rescan pass, carries the LUN's identification and leads
// query-lun to the LUN; it grows with the LUN (extend-lun rescans the disk)
// and vanishes with it. LUNs that
// the appliance maps to another host's ports never show here.
TEST_F(VdsctlTest, FibreChannelLunIsADiskOfTheHostFromItsFirstRescanUntilItsDeletion) {
    e2e::Appliance fc;
    FollowWithHost({&fc});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    ASSERT_TRUE(m_host->Disks().empty()) << "the fixture maps its LUNs to " << e2e::SimulatedHost::kOtherFcInitiator;

    auto start = Clock::now();
    const Outcome created = Vdsctl(std::string("--json --provider fc create-lun --size 64M --mask ") +
                                   e2e::SimulatedHost::kFcInitiator);
    const double createSeconds = SecondsSince(start);
    ASSERT_EQ(0, created.status) << created.err;
    const auto lun = CreatedLun(created);
    ASSERT_FALSE(lun.is_null()) << created.out;
    // The first pass of the rescan loop saw the disk come: one five-second wait, not three.
    EXPECT_LT(createSeconds, 12.0);
    EXPECT_TRUE(Contains(Notifications(created.out), "lun arrive")) << created.out;

    const auto disks = m_host->Disks();
    ASSERT_EQ(1u, disks.size());
    const e2e::SimulatedHost::Disk disk = disks[0];
    EXPECT_EQ(e2e::SimulatedHost::kFcHost, disk.host);
    EXPECT_EQ(lun["identification"].get<std::string>(), disk.path);
    EXPECT_EQ(64u << 20, disk.size);
    const Outcome found = Vdsctl("--json query-lun /dev/" + disk.name);
    ASSERT_EQ(0, found.status) << found.err;
    ASSERT_EQ(1u, found.Json().size()) << found.out;
    EXPECT_EQ(ProviderOfType("FC"), found.Json()[0]["provider"]) << found.out;

    // Later commands name the LUN by its name, which is unique here. The
    // host's disk reads the new size as the command ends, with no rescan by
    // hand and no warning.
    const std::string name = lun["name"];
    const Outcome extended = Vdsctl("extend-lun " + name + " --size 32M");
    ASSERT_EQ(0, extended.status) << extended.err;
    EXPECT_EQ(96u << 20, m_host->SysfsSize(disk.name));
    EXPECT_EQ(std::string::npos, extended.err.find("warning")) << extended.err;
    // A host that does not take the rescan: while the size is looked for the
    // progress names what it waits for, and the command ends with the disk
    // named and what to run.
    m_host->Pause();
    const Outcome unseen = Vdsctl("extend-lun " + name + " --size 32M");
    m_host->Resume();
    EXPECT_EQ(0, unseen.status) << unseen.err;
    EXPECT_NE(std::string::npos,
              unseen.err.find("% waiting for host disk " + disk.name + " to show the LUN's new size\n"))
        << unseen.err;
    EXPECT_NE(std::string::npos, unseen.err.find("vdsctl: warning: host disk " + disk.name +
                                                 " still has the LUN's old size; rescan it (echo 1 > /sys/block/" +
                                                 disk.name + "/device/rescan)\n"))
        << unseen.err;

    start = Clock::now();
    const Outcome deleted = Vdsctl("--json delete-lun " + name);
    const double deleteSeconds = SecondsSince(start);
    EXPECT_EQ(0, deleted.status) << deleted.err;
    EXPECT_TRUE(Contains(Notifications(deleted.out), "lun depart")) << deleted.out;
    EXPECT_LT(deleteSeconds, 12.0);
    EXPECT_TRUE(m_host->Disks().empty());
    EXPECT_EQ(1, Vdsctl("query-lun /dev/" + disk.name).status);
    std::cout << "create with mask: " << createSeconds << " s, mapped delete: " << deleteSeconds << " s\n";
}

// The same over iSCSI, where the provider leaves rescans to the host's
// initiator: the host's rescan finds the LUN unmasked to its node name and
// loses it once unmasked; the deletion of the unmasked LUN waits for nothing.
TEST_F(VdsctlTest, IscsiLunIsADiskOfTheHostWhileItIsUnmaskedToTheHostsInitiator) {
    e2e::Appliance iscsi;
    FollowWithHost({&iscsi});
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto before = m_host->Disks().size();

    const Outcome created = Vdsctl(std::string("--json --provider iscsi create-lun --size 64M --mask ") + kIscsiInitiator);
    ASSERT_EQ(0, created.status) << created.err;
    const auto lun = CreatedLun(created);
    ASSERT_FALSE(lun.is_null()) << created.out;
    ASSERT_TRUE(m_host->Rescan(e2e::SimulatedHost::kIscsiHost));
    ASSERT_EQ(before + 1, m_host->Disks().size());
    e2e::SimulatedHost::Disk disk;
    for (const auto& d : m_host->Disks())
        if (d.path == lun["identification"].get<std::string>()) disk = d;
    ASSERT_FALSE(disk.name.empty());
    EXPECT_EQ(e2e::SimulatedHost::kIscsiHost, disk.host);
    const Outcome found = Vdsctl("--json query-lun /dev/" + disk.name);
    ASSERT_EQ(0, found.status) << found.err;
    EXPECT_EQ(ProviderOfType("iSCSI"), found.Json()[0]["provider"]) << found.out;

    // Deleting a LUN whose disk the host still has says so when the command
    // ends, also into a file, and in --json as a progress record.
    const Outcome other = Vdsctl(std::string("--json --provider iscsi create-lun --size 32M --mask ") + kIscsiInitiator);
    ASSERT_EQ(0, other.status) << other.err;
    const auto second = CreatedLun(other);
    ASSERT_FALSE(second.is_null()) << other.out;
    ASSERT_TRUE(m_host->Rescan(e2e::SimulatedHost::kIscsiHost));
    std::string secondDisk;
    for (const auto& d : m_host->Disks())
        if (d.path == second["identification"].get<std::string>()) secondDisk = d.name;
    ASSERT_FALSE(secondDisk.empty());
    const std::string leftBehind = "host still has disk " + secondDisk +
                                   "; rescan its iSCSI sessions (iscsiadm -m session -R) or remove the device "
                                   "(echo 1 > /sys/block/" + secondDisk + "/device/delete)";
    const Outcome left = Vdsctl("delete-lun " + second["name"].get<std::string>());
    EXPECT_EQ(0, left.status) << left.err;
    EXPECT_TRUE(left.err.ends_with("vdsctl: warning: " + leftBehind + "\n")) << left.err;
    EXPECT_EQ(std::string::npos, left.err.find('\r')) << left.err;

    // Unmasked first, the LUN's disk stays the host's until its sessions are
    // rescanned: the unmask and the deletion after it both say so.
    const Outcome third = Vdsctl(std::string("--json --provider iscsi create-lun --size 32M --mask ") + kIscsiInitiator);
    ASSERT_EQ(0, third.status) << third.err;
    const auto kept = CreatedLun(third);
    ASSERT_FALSE(kept.is_null()) << third.out;
    ASSERT_TRUE(m_host->Rescan(e2e::SimulatedHost::kIscsiHost));
    std::string keptName;
    for (const auto& d : m_host->Disks())
        if (d.path == kept["identification"].get<std::string>()) keptName = d.name;
    ASSERT_FALSE(keptName.empty());
    const std::string keptWarning = "vdsctl: warning: host still has disk " + keptName + "; rescan its iSCSI sessions";
    const Outcome keptUnmasked = Vdsctl("mask-lun " + kept["name"].get<std::string>() + " ''");
    EXPECT_EQ(0, keptUnmasked.status) << keptUnmasked.err;
    EXPECT_NE(std::string::npos, keptUnmasked.err.find(keptWarning)) << keptUnmasked.err;
    const Outcome keptDeleted = Vdsctl("delete-lun " + kept["name"].get<std::string>());
    EXPECT_EQ(0, keptDeleted.status) << keptDeleted.err;
    EXPECT_NE(std::string::npos, keptDeleted.err.find(keptWarning)) << keptDeleted.err;

    const std::string id = lun["name"];
    const Outcome unmasked = Vdsctl("--json mask-lun " + id + " ''");
    ASSERT_EQ(0, unmasked.status) << unmasked.err;
    EXPECT_NE(std::string::npos, unmasked.err.find(R"("stage":"host still has disk )" + disk.name + "; rescan"))
        << unmasked.err;
    ASSERT_TRUE(m_host->Rescan(e2e::SimulatedHost::kIscsiHost));
    EXPECT_TRUE(m_host->DiskWithSerial(disk.serial).name.empty());
    const auto start = Clock::now();
    const Outcome deleted = Vdsctl("--json delete-lun " + id);
    EXPECT_EQ(0, deleted.status) << deleted.err;
    EXPECT_TRUE(Contains(Notifications(deleted.out), "lun depart")) << deleted.out;
    EXPECT_LT(SecondsSince(start), 5.0);
}

// A host whose paths to an appliance are down keeps the appliance's disks
// through a rescan, as a real host keeps its devices until they are removed.
TEST_F(VdsctlTest, ARescanWhileTheApplianceIsUnreachableLeavesTheHostsDisksAsTheyWere) {
    e2e::Appliance fc;
    // The fixture's group of two LUNs becomes this host's.
    fc.set(std::string(R"({"igroups/ig_host1_fc/initiators": [")") + e2e::SimulatedHost::kFcInitiator + "\"]}");
    FollowWithHost({&fc});
    const auto disks = m_host->Disks();
    ASSERT_EQ(2u, disks.size());
    EXPECT_EQ("0:0:0:0", disks[0].address);
    ASSERT_TRUE(fc.shutdown()) << "the appliance stops answering";
    ASSERT_TRUE(m_host->Rescan(e2e::SimulatedHost::kFcHost));
    const auto after = m_host->Disks();
    ASSERT_EQ(2u, after.size());
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(disks[i].name + " " + disks[i].serial, after[i].name + " " + after[i].serial);
}

TEST_F(VdsctlTest, AnUnreachableApplianceOfTheListMakesEveryCommandExitNonZero) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    Store(e2e::Appliance::unused_address(), 3);
    const Outcome listed = Vdsctl("--json --provider iscsi subsystems");
    EXPECT_EQ(1, listed.status) << listed.err;
    EXPECT_NE(std::string::npos, listed.err.find("loading")) << listed.err;
    EXPECT_TRUE(listed.Json().is_array()) << listed.out;
}

// A refresh that could not list the LUNs did not read the appliance whole:
// it fails naming them, and they stay listed as last read.
TEST_F(VdsctlTest, ARefreshThatCannotListTheLunsFailsNamingThemAndKeepsThemListed) {
    e2e::Appliance fc({"--partner-address", e2e::Appliance::unused_address()});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto ids = [&] {
        std::set<std::string> listed;
        for (const auto& row : Vdsctl("--json luns").Json()) listed.insert(row["id"].get<std::string>());
        return listed;
    };
    const std::set<std::string> before = ids();
    ASSERT_FALSE(before.empty());
    const struct {
        const char* fault;
        const char* reason;
    } cases[] = {
        {R"({"kind": "drop", "request": "lun-list-info"})", ""},
        {R"({"kind": "errno", "errno": 13001, "reason": "lun table busy", "request": "lun-list-info"})",
         "lun table busy"},
    };
    for (const auto& c : cases) {
        fc.fault(c.fault);
        const Outcome refreshed = Vdsctl("refresh");
        EXPECT_NE(0, refreshed.status) << c.fault;
        EXPECT_NE(std::string::npos, refreshed.err.find("The LUNs of subsystem")) << refreshed.err;
        EXPECT_NE(std::string::npos, refreshed.err.find("could not be listed")) << refreshed.err;
        EXPECT_NE(std::string::npos, refreshed.err.find(c.reason)) << refreshed.err;
        EXPECT_EQ(std::string::npos, refreshed.out.find("refresh: done")) << refreshed.out;
        EXPECT_EQ(before, ids()) << c.fault;
    }
    fc.control("POST", "/sim/faults/clear");
    const Outcome clean = Vdsctl("refresh");
    EXPECT_EQ(0, clean.status) << clean.err;
    EXPECT_NE(std::string::npos, clean.out.find("refresh: done")) << clean.out;
    EXPECT_EQ(before, ids());
}

// A subsystem held by slow work holds back no command on another: while the
// Fibre Channel appliance takes 40 s over a create, each of the iSCSI
// subsystem's LUN commands answers, and the FC create still runs after them.
TEST_F(VdsctlTest, CommandsOnOneSubsystemAnswerWhileAnotherIsHeld) {
    e2e::Appliance fc;
    e2e::Appliance iscsi;
    MakeDistinct(iscsi, "zarvo-i", "3003520");
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;

    fc.fault(R"({"kind": "delay", "delay": 40, "request": "lun-create-by-size"})");
    Background held("--provider fc create-lun --size 32M", m_root / "held.out", Background::Errors::merged);
    ASSERT_TRUE(held.WaitFor("%")) << held.Output();

    LunCommandsAnswer("--provider iscsi");
    EXPECT_TRUE(held.Running()) << "the FC create ended before the iSCSI commands: nothing was shown";
    EXPECT_EQ(0, held.Wait()) << held.Output();
}

// A command whose own work has ended answers then, while the next work on
// the same subsystem runs: of two creates queued together, the one the
// appliance serves first (6 s) answers while the other's (20 s more) runs,
// and its LUN is listed meanwhile.
TEST_F(VdsctlTest, ACommandAnswersWhenItsWorkEndsWhileTheNextOnTheSameSubsystemRuns) {
    e2e::Appliance fc;
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const auto luns = [&] { return Vdsctl("--json luns").Json().size(); };
    const size_t before = luns();

    fc.fault(R"([{"kind": "delay", "delay": 6, "request": "lun-create-by-size"},
                 {"kind": "delay", "delay": 20, "request": "lun-create-by-size"}])");
    Background a("create-lun --size 32M", m_root / "a.out", Background::Errors::merged);
    Background b("create-lun --size 32M", m_root / "b.out", Background::Errors::merged);
    ASSERT_TRUE(WaitUntil([&] { return !a.Running() || !b.Running(); }, 120s));
    Background& first = a.Running() ? b : a;
    Background& next = a.Running() ? a : b;
    EXPECT_EQ(0, first.Wait()) << first.Output();
    EXPECT_TRUE(next.Running()) << "the first create answered only after the second's work: " << next.Output();
    EXPECT_EQ(before + 1, luns()) << "the first create's LUN is listed";
    EXPECT_TRUE(next.Running()) << next.Output();
    EXPECT_EQ(0, next.Wait()) << next.Output();
    EXPECT_EQ(before + 2, luns());
}

// A refresh reading an appliance that answers slowly holds back no listing:
// while each of its requests takes a second, the listings answer from the
// picture with the rows last read, round after round, at every stage of the
// refresh (its requests and the picture's reading after them).
TEST_F(VdsctlTest, ListingsAnswerWhileARefreshReadsASlowAppliance) {
    e2e::Appliance fc({"--partner-address", e2e::Appliance::unused_address()});
    Store(fc.address(), 2);
    RequireSubsystems();
    if (IsSkipped()) return;
    const struct {
        const char* command;
        Outcome before;
    } base[] = {{"subsystems", Vdsctl("subsystems")},
                {"luns", Vdsctl("luns")},
                {"--json subsystems", Vdsctl("--json subsystems")}};
    for (const auto& b : base) ASSERT_EQ(0, b.before.status) << b.command << ": " << b.before.err;

    ClearLog(fc);
    fc.fault(R"({"kind": "delay", "delay": 1, "count": -1})");
    Background refresh("refresh", m_root / "refresh.out", Background::Errors::merged);
    ASSERT_TRUE(WaitUntil([&] { return Requests(fc) > 0; }, 60s)) << refresh.Output();

    // A round of listings counts when the refresh still runs after it.
    int rounds = 0;
    double slowest = 0;
    while (refresh.Running()) {
        for (const auto& b : base) {
            const Outcome listed = Vdsctl(b.command);
            EXPECT_EQ(0, listed.status) << b.command << ": " << listed.err;
            EXPECT_EQ(b.before.out, listed.out) << b.command;
            slowest = std::max(slowest, listed.seconds);
        }
        if (refresh.Running()) ++rounds;
    }
    const size_t requests = Requests(fc);
    fc.control("POST", "/sim/faults/clear");
    EXPECT_EQ(0, refresh.Wait()) << refresh.Output();
    std::cout << "[ figures  ] " << rounds << " rounds of listings during a refresh of " << requests
              << " slow requests; slowest listing " << slowest << " s\n";
    EXPECT_GE(rounds, 1) << "the refresh ended before the listings: nothing was shown";
}
