// What reaches sanprovd from outside and must not be taken as it stands: text
// that is not UTF-8 (typed to vdsctl, or in a raw client's frame), a rename to
// a name another object answers to, Ctrl-C at a terminal while a change runs;
// and the modes of every file and socket the system makes.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vdsctl_e2e::Documents;
using vdsctl_e2e::Outcome;
using vdsctl_e2e::Requests;
using vdsctl_e2e::WaitUntil;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A line as sh reads it: each word in single quotes, its bytes as they are.
std::string ShellWords(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += " '";
        for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += "'";
    }
    return line;
}

class VdsctlInputTest : public vdsctl_e2e::VdsctlFixture {
protected:
    static void ClearLog(const e2e::Appliance& appliance) { appliance.control("POST", "/sim/log/clear"); }

    // The two appliances stored as subsystems of their own: zarvo-f (Fibre
    // Channel) and zarvo-i (iSCSI).
    void StoreDistinct(const e2e::Appliance& fc, const e2e::Appliance& iscsi) {
        MakeDistinct(fc, "zarvo-f", "3003519");
        MakeDistinct(iscsi, "zarvo-i", "3003520");
        Store(fc.address(), 2);
        Store(iscsi.address(), 3);
        RequireSubsystems();
    }
    // A new LUN of the Fibre Channel subsystem: its id and name (empty when none was made).
    std::pair<std::string, std::string> CreateFcLun() {
        const Outcome created = Vdsctl("--json --provider fc create-lun --size 32M");
        EXPECT_EQ(0, created.status) << created.err;
        std::pair<std::string, std::string> lun;
        for (const auto& document : Documents(created.out))
            if (document.is_array() && document.size() == 1) lun = {document[0]["id"], document[0]["name"]};
        return lun;
    }

    // A command as a client of the socket sends it, written here byte by
    // byte; what came back on standard error and the exit status (-1: none).
    std::pair<int, std::string> RawCommand(const std::vector<std::string>& args,
                                           const std::optional<std::string>& secret = std::nullopt) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (m_root / "run" / "sanprovd-vds.sock").c_str(), sizeof addr.sun_path - 1);
        std::string err;
        int status = -1;
        const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        std::string payload = "\x02" + u32(static_cast<uint32_t>(args.size()));
        for (const std::string& arg : args) payload += u32(static_cast<uint32_t>(arg.size())) + arg;
        payload += secret ? '\1' + u32(static_cast<uint32_t>(secret->size())) + *secret : std::string(1, '\0');
        const std::string frame = u32(static_cast<uint32_t>(payload.size())) + payload;
        const auto receive = [fd](std::string& into) {
            char head[4];
            if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
            uint32_t n = 0;
            for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(head[i]);
            into.assign(n, '\0');
            return n <= (1u << 20) && (n == 0 || ::recv(fd, into.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n));
        };
        std::string message;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && receive(message) &&
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
            while (status < 0 && receive(message) && !message.empty()) {
                if (message[0] == '\x04') err += message.substr(1);
                if (message[0] == '\x05' && message.size() == 5) status = static_cast<uint8_t>(message[1]);
            }
        }
        ::close(fd);
        return {status, err};
    }
};

}  // namespace

// Text that is not UTF-8 would reach the appliance with U+FFFD in place of
// each bad byte (and a subsystem renamed so could no longer be named): each
// command that writes text refuses it, as the client's line and as a raw
// client's frame, before anything is sent.
TEST_F(VdsctlInputTest, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
    e2e::Appliance fc, iscsi;
    MakeDistinct(iscsi, "zarvo-i", "3003520");
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    const std::string bad = "r5\xff\xfe" "bad\xc3\x28";
    const std::vector<std::string> lines[] = {
        {"--provider", "iscsi", "set-alias", bad},
        {"--provider", "fc", "rename-subsystem", bad},
        {"--provider", "fc", "mask-lun", "lun0", bad},
        {"--provider", "fc", "create-lun", "--size", "32M", "--mask", bad},
        {"--provider", "fc", "rename-lun", "lun0", bad},
        {"--subsystem", bad, "luns"},
    };
    for (const auto& line : lines) {
        const Outcome refused = Vdsctl(ShellWords(line));
        EXPECT_EQ(2, refused.status) << line[2] << "\n" << refused.err;
        EXPECT_TRUE(Has(refused.err, "\"r5\\xff\\xfebad\\xc3(\" is not UTF-8 text")) << line[2] << "\n" << refused.err;
    }
    EXPECT_TRUE(Has(vdsctl_e2e::ServiceState(), "STOPPED")) << "a refused line started sanprovd";

    RequireSubsystems();
    if (IsSkipped()) return;
    ClearLog(fc);
    ClearLog(iscsi);
    for (const auto& line : lines) {
        const auto [status, err] = RawCommand(line);
        EXPECT_EQ(2, status) << line[2] << "\n" << err;
        EXPECT_TRUE(Has(err, "is not UTF-8 text")) << line[2] << "\n" << err;
    }
    EXPECT_EQ(0u, Requests(fc));
    EXPECT_EQ(0u, Requests(iscsi));
    const auto subsystems = Vdsctl("--json --provider fc subsystems").Json();
    ASSERT_EQ(1u, subsystems.size());
    EXPECT_EQ(0, Vdsctl("--subsystem " + subsystems[0]["name"].get<std::string>() + " luns").status);
}

// The appliance takes 500 bytes of a CHAP secret and ends it at a zero byte:
// a secret it would cut is refused whole by vdsctl and by the service (a raw
// client's frame), and no request is sent; the longest it takes arrives whole.
TEST_F(VdsctlInputTest, AChapSecretTheApplianceWouldCutIsRefusedWhole) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    ClearLog(iscsi);
    const fs::path file = m_root / "secret";
    std::ofstream(file) << std::string(501, 's');
    const Outcome fromFile = Vdsctl("--provider iscsi set-chap --secret-file " + file.string());
    EXPECT_EQ(2, fromFile.status) << fromFile.err;
    EXPECT_TRUE(Has(fromFile.err, "is longer than 500 bytes, the most the appliance takes")) << fromFile.err;
    const struct {
        std::string secret;
        const char* said;
    } cases[] = {
        {std::string(501, 's'), "the secret is longer than 500 bytes"},
        {std::string(4096, 's'), "the secret is longer than 500 bytes"},
        {std::string("chap\0secret", 11), "the secret holds a zero byte"},
        {std::string(1, '\0'), "the secret holds a zero byte"},
    };
    for (const auto& c : cases) {
        const auto [status, err] = RawCommand({"--provider", "iscsi", "set-chap"}, c.secret);
        EXPECT_EQ(2, status) << c.secret.size() << "\n" << err;
        EXPECT_TRUE(Has(err, c.said)) << c.secret.size() << "\n" << err;
        EXPECT_TRUE(Has(err, "nothing was sent")) << err;
    }
    EXPECT_EQ(0u, Requests(iscsi));

    // RC4 keeps the length: 500 bytes are 1,000 hexadecimal digits.
    const auto [status, err] = RawCommand({"--provider", "iscsi", "set-chap"}, std::string(500, 's'));
    EXPECT_EQ(0, status) << err;
    const std::string request = iscsi.last_request();
    const size_t password = request.find("<password>");
    ASSERT_NE(std::string::npos, password) << request;
    EXPECT_EQ(password + 10 + 1000, request.find("</password>")) << request;
}

// Two objects under one name could be told apart by their ids only, which
// change at every restart: a rename to a name that a look-up would also find
// elsewhere (another LUN of the subsystem, another subsystem) is refused,
// naming the holder. Another subsystem's LUN may share the name.
TEST_F(VdsctlInputTest, ARenameToANameInUseIsRefusedNamingItsHolder) {
    e2e::Appliance fc, iscsi;
    StoreDistinct(fc, iscsi);
    if (IsSkipped()) return;
    const auto lun0 = LunsNamed("lun0", "--provider fc");
    ASSERT_EQ(1u, lun0.size());
    const auto [id, name] = CreateFcLun();
    ASSERT_FALSE(id.empty());

    const Outcome taken = Vdsctl("rename-lun " + id + " lun0");
    EXPECT_EQ(1, taken.status) << taken.err;
    EXPECT_TRUE(Has(taken.err, lun0[0]["id"].get<std::string>())) << taken.err;
    EXPECT_EQ(1u, LunsNamed("lun0", "--provider fc").size());
    EXPECT_EQ(1u, LunsNamed(name).size());
    // The iSCSI subsystem's lun0 is no obstacle to its own renames, nor fc's to it.
    EXPECT_EQ(0, Vdsctl("--provider iscsi rename-lun lun0 lun-i").status);
    EXPECT_EQ(0, Vdsctl("rename-lun " + id + " lun-i").status);
    EXPECT_EQ(2u, LunsNamed("lun-i").size());

    const Outcome subsystem = Vdsctl("--provider fc rename-subsystem zarvo-i");
    EXPECT_EQ(1, subsystem.status) << subsystem.err;
    const std::string iscsiId = Vdsctl("--json --provider iscsi subsystems").Json()[0]["id"];
    EXPECT_TRUE(Has(subsystem.err, iscsiId)) << subsystem.err;
    EXPECT_EQ(1u, Vdsctl("--json --subsystem zarvo-i subsystems").Json().size());
    EXPECT_EQ(1u, Vdsctl("--json --subsystem zarvo-f subsystems").Json().size());
}

// A mask that names an initiator of the other protocol is refused on the
// line, naming it: the appliance is asked for nothing.
TEST_F(VdsctlInputTest, AMaskOfTheOtherProtocolsInitiatorIsRefusedBeforeAnyRequest) {
    e2e::Appliance fc, iscsi;
    StoreDistinct(fc, iscsi);
    if (IsSkipped()) return;
    const std::string wwn = "21:00:00:e0:8b:05:05:04", iqn = "iqn.1991-05.com.example:host9";
    const struct {
        std::string line;
        const e2e::Appliance& asked;
        std::string said;
    } cases[] = {
        {"--provider iscsi create-lun --size 32M --mask " + wwn, iscsi,
         "vdsctl: create-lun: --mask " + wwn + " is a Fibre Channel port name; an iSCSI LUN is masked to iSCSI "
         "initiator names; nothing was sent"},
        {"--provider iscsi mask-lun lun0 '" + wwn + "'", iscsi,
         "vdsctl: mask-lun failed: " + wwn + " is a Fibre Channel port name; an iSCSI LUN is masked to iSCSI "
         "initiator names; nothing was sent"},
        {"--provider fc create-lun --size 32M --mask " + iqn, fc,
         "vdsctl: create-lun: --mask " + iqn + " is an iSCSI initiator name; a Fibre Channel LUN is masked to port "
         "names; nothing was sent"},
    };
    for (const auto& c : cases) {
        c.asked.control("POST", "/sim/log/clear");
        const Outcome refused = Vdsctl(c.line);
        EXPECT_EQ(2, refused.status) << c.line << "\n" << refused.err;
        EXPECT_TRUE(Has(refused.err, c.said)) << c.line << "\n" << refused.err;
        const std::string log = c.asked.control("GET", "/sim/log").body;
        for (const char* request : {"lun-create-by-size", "lun-map", "igroup-create", "igroup-add", "lun-unmap"})
            EXPECT_EQ(std::string::npos, log.find(request)) << c.line << ": " << request;
    }
}

// A look-up takes an id before any name, and an id of any subsystem: a LUN
// renamed to another's id could no longer be reached by its name, and the
// other's id would find both. Such a rename is refused, naming the LUN whose
// id it is, in any of the id's forms; a text that is one LUN's id and
// another's name (named so on the appliance) is refused, listing both.
TEST_F(VdsctlInputTest, ARenameToAnotherLunsIdIsRefusedAndAnIdThatIsAlsoANameIsAmbiguous) {
    e2e::Appliance fc, iscsi;
    StoreDistinct(fc, iscsi);
    if (IsSkipped()) return;
    const std::string id = CreateFcLun().first;
    ASSERT_FALSE(id.empty());
    std::string upper = "{" + id + "}";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ClearLog(fc);
    ClearLog(iscsi);
    for (const std::string& line : {"--provider fc rename-lun lun0 " + id, "--provider fc rename-lun lun0 " + upper,
                                    "--provider iscsi rename-lun lun0 " + id}) {
        const Outcome refused = Vdsctl(line);
        EXPECT_EQ(1, refused.status) << line << "\n" << refused.err;
        EXPECT_TRUE(Has(refused.err, "LUN " + id + " (")) << line << "\n" << refused.err;
        EXPECT_TRUE(Has(refused.err, "nothing was changed")) << refused.err;
    }
    EXPECT_EQ(0u, Requests(fc));
    EXPECT_EQ(0u, Requests(iscsi));
    EXPECT_EQ(1u, LunsNamed("lun0", "--provider fc").size());
    EXPECT_EQ(1u, LunsNamed("lun0", "--provider iscsi").size());

    fc.set(R"({"luns/0/path": "/vol/vol1/q1/)" + id + R"("})");
    ASSERT_EQ(0, Vdsctl("refresh").status);
    const auto named = LunsNamed(id);
    ASSERT_EQ(1u, named.size()) << "the appliance's LUN did not take the name";
    ClearLog(fc);
    const Outcome ambiguous = Vdsctl("extend-lun " + id + " --size 16M");
    EXPECT_EQ(1, ambiguous.status) << ambiguous.err;
    EXPECT_TRUE(Has(ambiguous.err, "matches 2 LUNs")) << ambiguous.err;
    EXPECT_TRUE(Has(ambiguous.err, "  " + id + "  ")) << ambiguous.err;
    EXPECT_TRUE(Has(ambiguous.err, "  " + named[0]["id"].get<std::string>() + "  " + id)) << ambiguous.err;
    EXPECT_EQ(0u, Requests(fc));
}

// Two subsystems of one name (two appliances named alike): the hints name
// only what the line has not said yet.
TEST_F(VdsctlInputTest, AHintNeverAsksForAnOptionTheLineHasAlready) {
    e2e::Appliance fc, iscsi;
    MakeDistinct(fc, "zarvo-a", "3003519");
    MakeDistinct(iscsi, "zarvo-a", "3003520");
    Store(fc.address(), 2);
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    ClearLog(fc);
    ClearLog(iscsi);
    const struct {
        std::string line;
        std::string hint;
    } cases[] = {
        {"create-lun --size 32M", "name one with --subsystem (or --provider)"},
        {"--subsystem zarvo-a create-lun --size 32M", "give the id of one to --subsystem (or add --provider)"},
        {"--subsystem zarvo-a extend-lun lun0 --size 16M", "give the id:"},
        {"extend-lun lun0 --size 16M", "give the id, or narrow with --subsystem"},
    };
    for (const auto& c : cases) {
        const Outcome refused = Vdsctl(c.line);
        EXPECT_EQ(1, refused.status) << c.line << "\n" << refused.err;
        EXPECT_TRUE(Has(refused.err, c.hint)) << c.line << "\n" << refused.err;
        if (c.line.starts_with("--subsystem")) {
            EXPECT_FALSE(Has(refused.err, "with --subsystem")) << c.line << "\n" << refused.err;
        }
    }
    EXPECT_EQ(0u, Requests(fc));
    EXPECT_EQ(0u, Requests(iscsi));
}

// Ctrl-C at a terminal while a LUN is being made: the prompt comes back at
// once with the word that the work goes on and how to follow it, with a
// status of its own; the LUN arrives all the same.
TEST_F(VdsctlInputTest, CtrlCAtATerminalGivesThePromptBackWhileTheWorkGoesOn) {
    e2e::Appliance iscsi;
    Store(iscsi.address(), 3);
    RequireSubsystems();
    if (IsSkipped()) return;
    const size_t before = Vdsctl("--json luns").Json().size();
    iscsi.fault(R"({"kind": "delay", "delay": 6, "request": "lun-create-by-size"})");
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::execl(VDSCTL, "vdsctl", "--provider", "iscsi", "create-lun", "--size", "32M", nullptr);
        ::_exit(127);
    }
    std::string seen;
    const auto readUntil = [&](const auto& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return done();
    };
    // The bar shows once the operation has run a second.
    ASSERT_TRUE(readUntil([&] { return Has(seen, "%"); }, 30s)) << seen;
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(1, ::write(master, "\x03", 1));
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s) << "the prompt waited for the work";
    readUntil([] { return false; }, 1s);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(130, WEXITSTATUS(status)) << seen;
    EXPECT_TRUE(Has(seen, "goes on in sanprovd")) << seen;
    EXPECT_TRUE(Has(seen, "vdsctl watch")) << seen;
    EXPECT_TRUE(WaitUntil([&] { return Vdsctl("--json luns").Json().size() == before + 1; }, 60s, 500ms))
        << "the interrupted creation did not go on";
}

// Whatever the umask, every file the system writes is its owner's only, and
// so is every socket and directory: the key store of the passwords and the
// service's status file among them.
TEST_F(VdsctlInputTest, EveryFileAndSocketTheSystemMakesIsItsOwnersOnly) {
    const mode_t umask = ::umask(022);
    e2e::Appliance fc;
    Store(fc.address(), 2);  // its password through the key store
    const Outcome listed = Vdsctl("subsystems");  // starts the service through scm
    EXPECT_EQ(0, listed.status) << listed.err;
    const std::set<fs::path> ours = {m_root / "initiatorname.iscsi", m_root / "stderr", m_root / "stdin"};
    const auto check = [&](const char* when) {
        size_t files = 0, sockets = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (ours.count(it->path()) || ::lstat(it->path().c_str(), &st) != 0) continue;
            const mode_t mode = st.st_mode & 07777;
            if (S_ISDIR(st.st_mode)) {
                EXPECT_EQ(0700u, mode) << when << ": " << it->path();
                continue;
            }
            files += S_ISREG(st.st_mode);
            sockets += S_ISSOCK(st.st_mode);
            EXPECT_EQ(0600u, mode) << when << ": " << it->path();
        }
        return std::pair{files, sockets};
    };
    const auto [files, sockets] = check("running");
    EXPECT_TRUE(fs::exists(m_root / "crypto" / "default.keys"));
    EXPECT_TRUE(fs::exists(m_root / "run" / "scm" / "SanProvD.status"));
    EXPECT_GE(files, 4u);
    EXPECT_EQ(2u, sockets);
    StopService();
    check("stopped");
    ::umask(umask);
}
