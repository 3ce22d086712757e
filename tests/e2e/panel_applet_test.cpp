// The applet, headless, against the administration class of the service and
// simulated appliances: appliances are added, verified and removed, and the
// stored list in the registry follows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <platform/classtable.h>
#include <platform/local_server.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <service/provider_admin.h>
#include <ui/backend.h>
#include <ui/cpl.h>

#include "appliance.h"

namespace {

// Registry key whose subkeys are the stored appliance records; stored_names reads it straight from
// the registry, so each test checks the stored list apart from what the applet shows.
constexpr const char16_t* kFilersKey = u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters\\Filers";

// The DNS names of the stored appliance list, as the registry holds it.
std::set<std::string> stored_names() {
    std::set<std::string> names;
    HKEY filers = nullptr;
    // If the Filers key cannot be opened, the result is an empty set, so "nothing stored" covers
    // both a missing key and a key without records.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilersKey, 0, KEY_READ, &filers) != ERROR_SUCCESS) return names;
    // Walks the subkeys by index until RegEnumKeyExW fails, so the end of the list and any other
    // enumeration error both end the walk.
    for (DWORD i = 0;; ++i) {
        WCHAR key[256];
        // Reset on every pass because RegEnumKeyExW overwrites it with the length of the name it
        // returned.
        DWORD length = 256;
        if (RegEnumKeyExW(filers, i, key, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY record = nullptr;
        // A record that cannot be opened is skipped and adds no name.
        if (RegOpenKeyExW(filers, key, 0, KEY_READ, &record) != ERROR_SUCCESS) continue;
        WCHAR name[300] = {};
        // RegQueryValueExW takes the buffer size in bytes, hence sizeof rather than the
        // 300-character count.
        DWORD size = sizeof(name);
        DWORD type = 0;
        if (RegQueryValueExW(record, u"name", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size) == ERROR_SUCCESS)
            names.insert(platform::wide_to_utf8_lossy(name));
        // Each record is closed before the next index is enumerated; the Filers key itself is
        // closed after the walk.
        RegCloseKey(record);
    }
    RegCloseKey(filers);
    return names;
}

// A fresh state root for each test, removed after it.
class PanelRoot : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so root then names the created directory; SANPROV_ROOT
    // is overwritten for every test, and the registry file and socket paths the later tests build
    // lie under it.
    PanelRoot() {
        char root[] = "/tmp/panel-e2e-XXXXXX";
        // EXPECT rather than ASSERT: fatal assertions need a function returning void, which a
        // constructor is not.
        EXPECT_NE(mkdtemp(root), nullptr);
        m_root = root;
        setenv("SANPROV_ROOT", root, 1);
    }
    ~PanelRoot() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_root, ignored);
    }

    // The applet as Control Panel runs it: cplhost loads the library in a
    // process of its own, headless on a script; gives the transcript.
    std::string cplhost(const std::string& script) const {
        // Script and transcript sit in the test's own root, so tests never share them.
        const std::string scriptFile = m_root + "/script", transcriptFile = m_root + "/transcript";
        // The temporary stream is flushed and closed at the end of this statement, before cplhost
        // reads the file.
        std::ofstream(scriptFile) << script;
        const std::string command = std::string(CPLHOST) + " --ui=headless --script " + scriptFile +
                                    " --transcript " + transcriptFile + " " + SANPROVPANEL;
        // A nonzero status is reported but the transcript is still read; if cplhost wrote none,
        // the ifstream fails and an empty string is returned.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(transcriptFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_root;
};

class AppletAgainstService : public PanelRoot {
protected:
    AppletAgainstService() {
        // Registered in-process, so the applet's activation inside this test process is served by
        // this factory; the cookie is kept for revocation in the destructor.
        IClassFactory* factory = ProviderAdminClassFactory();
        EXPECT_EQ(CoRegisterClassObject(CLSID_ZarvoVdsProviderAdmin, factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
    }
    ~AppletAgainstService() override { CoRevokeClassObject(m_cookie); }

    std::string run(const std::string& script) {
        std::istringstream in(script);
        std::ostringstream out;
        // The headless backend reads commands from in and writes the transcript to out; it must be
        // set before CPL_INIT and is cleared after CPL_EXIT so later runs start with a fresh one.
        ui::set_backend(ui::make_headless_backend(in, out));
        CPlApplet(nullptr, CPL_INIT, 0, 0);
        // The double-click opens the dialog, which consumes the whole script before returning.
        CPlApplet(nullptr, CPL_DBLCLK, 0, 0);
        CPlApplet(nullptr, CPL_EXIT, 0, 0);
        ui::set_backend(nullptr);
        return out.str();
    }

    // Opens the credentials dialog for a new appliance, verifies and cancels.
    std::string verify(const std::string& address, const std::string& password, bool iscsi) {
        // The address is typed into 1009, the user into 1013 and the password into 1014; 1012 is
        // clicked only for iSCSI, 1018 is the click whose message box the cases check, and the two
        // clicks on 2 (IDCANCEL) close both dialogs, so nothing is stored.
        return run("click 1009\ntype 1009 " + address + "\ntype 1013 root\ntype 1014 " + password + "\n" +
                   (iscsi ? "click 1012\n" : "") + "click 1018\nclick 2\nclick 2\n");
    }

private:
    DWORD m_cookie = 0;
};

// Prefix of every message-box line in the transcript; the tests append the box kind and its text.
const std::string kBox = "message box \"Zarvo VDS Hardware Provider\" ";

TEST_F(AppletAgainstService, AnApplianceIsAddedVerifiedAndRemovedAndTheStoredListFollows) {
    e2e::Appliance appliance;
    const std::string& address = appliance.address();
    std::string transcript =
        run("click 1009\ntype 1009 " + address + "\ntype 1013 root\ntype 1014 " + e2e::Appliance::kPassword +
            "\nclick 1018\nclick 1\nclick 12321\nshow\n");
    EXPECT_NE(transcript.find(kBox + "[information] \"Subsystem login credentials have been verified.\"\n"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(stored_names(), std::set<std::string>{address});

    // Opened again, the list comes from the service; removing it and OK
    // empties the stored list.
    transcript = run("show\nclick 1008\nclick 1\n");
    EXPECT_NE(transcript.find("    row 0: \"" + address + "\" \"Fibre Channel\" selected focused\n"), std::string::npos)
        << transcript;
    EXPECT_TRUE(stored_names().empty());
}

TEST_F(AppletAgainstService, VerifyShowsTheServicesAnswer) {
    e2e::Appliance appliance;
    // Started with an older release string so the iSCSI case reaches the service's version check.
    e2e::Appliance oldRelease({"--release", "Zarvo Release 7.0.3: Thu Feb 12 03:11:09 PST 2009"});
    const std::string unknown = e2e::Appliance::unused_address();
    struct Case {
        std::string address;
        std::string password;
        bool iscsi;
        std::string box;
    };
    // Each box is matched as a prefix, so the iSCSI case's message continues past its text and its
    // tail is checked separately.
    const Case cases[] = {
        {appliance.address(), e2e::Appliance::kPassword, false,
         "[information] \"Subsystem login credentials have been verified.\""},
        {appliance.address(), "wrong", false,
         "[error] \"Invalid login/password combination supplied for subsystem \\\"" + appliance.address() + "\\\"."},
        {unknown, e2e::Appliance::kPassword, false, "[error] \"Subsystem \\\"" + unknown + "\\\" is offline or unreachable."},
        {oldRelease.address(), e2e::Appliance::kPassword, true,
         "[error] \"Subsystem \\\"" + oldRelease.address() + "\\\" runs Zarvo 7.0.3"},
    };
    for (const auto& c : cases) {
        const std::string transcript = verify(c.address, c.password, c.iscsi);
        // Anchoring on the echoed verify click ties the box to that click rather than to any
        // earlier one.
        EXPECT_NE(transcript.find("> click 1018\n" + kBox + c.box), std::string::npos) << transcript;
        if (c.iscsi) {
            EXPECT_NE(transcript.find("while iSCSI provider requires Zarvo 7.1 or later."), std::string::npos);
        }
    }
    EXPECT_TRUE(stored_names().empty());  // verifying stores nothing
}

// A stored list the service cannot read is named, with why, where the
// applet opens: the installation is not what needs repair.
TEST_F(AppletAgainstService, AStoredListThatCannotBeReadIsNamedNotTheInstallation) {
    std::filesystem::create_directories(m_root + "/registry");
    // An unparsable registry file in the root makes the stored list unreadable before the applet
    // opens.
    std::ofstream(m_root + "/registry/HKLM.reg") << "garbled\n";
    const std::string transcript = run("show\nclick 2\n");
    EXPECT_NE(transcript.find(kBox + "[error] \"The stored subsystem list in " + m_root +
                              "/registry/HKLM.reg could not be read (The configuration registry database is corrupt)"),
              std::string::npos)
        << transcript;
    // Checks the message does not turn into advice to reinstall.
    EXPECT_EQ(transcript.find("reinstall"), std::string::npos) << transcript;
}

// cplhost's process reaches the administration class through the local
// server this test process becomes.
class AppletInItsOwnProcess : public PanelRoot {
protected:
    AppletInItsOwnProcess() {
        // Registered as a local server so cplhost, a separate process, is served by this test
        // process.
        EXPECT_EQ(CoRegisterClassObject(CLSID_ZarvoVdsProviderAdmin, ProviderAdminClassFactory(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        EXPECT_TRUE(platform::is_local_server());
    }
    ~AppletInItsOwnProcess() override { CoRevokeClassObject(m_cookie); }

private:
    DWORD m_cookie = 0;
};

TEST_F(AppletInItsOwnProcess, AppletLibraryChangesTheStoredListThroughTheLocalServer) {
    e2e::Appliance appliance;
    const std::string& address = appliance.address();
    // With 1012 clicked the appliance is stored as iSCSI, which the listing at the second run
    // shows.
    std::string transcript = cplhost("click 1009\ntype 1009 " + address + "\ntype 1013 root\ntype 1014 " +
                                     e2e::Appliance::kPassword + "\nclick 1012\nclick 1018\nclick 1\nclick 1\n");
    EXPECT_NE(transcript.find(kBox + "[information] \"Subsystem login credentials have been verified.\"\n"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(stored_names(), std::set<std::string>{address});

    transcript = cplhost("show\nclick 1008\nclick 12321\nclick 2\n");
    EXPECT_NE(transcript.find("    row 0: \"" + address + "\" \"iSCSI\" selected focused\n"), std::string::npos)
        << transcript;
    EXPECT_TRUE(stored_names().empty());
}

// The applet as it is used: sanprovd installed, not running; the applet's
// activation starts it through the service manager, and every answer comes
// from the service's process.
class AppletAgainstInstalledSanprovd : public PanelRoot {
protected:
    // Installs sanprovd as a service without starting it; the first activation must start it.
    AppletAgainstInstalledSanprovd() { EXPECT_EQ(command(std::string(SANPROVD) + " -Service"), 0); }
    ~AppletAgainstInstalledSanprovd() override {
        // Output is discarded since the service may never have started.
        command(std::string(SCM) + " stop SanProvD >/dev/null 2>&1");
        // Polls every 50 ms up to 200 times, about 10 s, until the query reports STOPPED, before
        // unregistering.
        for (int i = 0; i < 200 && scm_query().find("STOPPED") == std::string::npos; ++i) ::usleep(50'000);
        command(std::string(SANPROVD) + " -UnregServer");
    }

    static int command(const std::string& line) {
        const int status = std::system(line.c_str());
        // Exit code of the shell, or -1 when it did not exit normally, such as on a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string scm_query() {
        std::string out;
        // stderr is merged so error text reaches the caller; if popen fails the result is empty.
        FILE* p = ::popen((std::string(SCM) + " query SanProvD 2>&1").c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (p) ::pclose(p);
        return out;
    }
};

TEST_F(AppletAgainstInstalledSanprovd, StartsTheServiceAndKeepsTheListThroughIt) {
    e2e::Appliance appliance;
    const std::string& address = appliance.address();
    const std::string unknown = e2e::Appliance::unused_address();
    // One cplhost session: the unknown address is verified and cancelled, then the real address
    // fails with a wrong password and passes once the password in 1014 is retyped, and both
    // dialogs are closed with OK.
    std::string transcript =
        cplhost("click 1009\ntype 1009 " + unknown + "\ntype 1013 root\ntype 1014 x\nclick 1018\nclick 2\n"
                "click 1009\ntype 1009 " + address + "\ntype 1013 root\ntype 1014 wrong\nclick 1018\n"
                "type 1014 " + e2e::Appliance::kPassword + "\nclick 1018\nclick 1\nclick 1\n");
    EXPECT_NE(scm_query().find("RUNNING"), std::string::npos) << "the activation started the service";
    for (const std::string& box :
         {"[error] \"Subsystem \\\"" + unknown + "\\\" is offline or unreachable.",
          "[error] \"Invalid login/password combination supplied for subsystem \\\"" + address + "\\\".",
          std::string("[information] \"Subsystem login credentials have been verified.\"\n")})
        EXPECT_NE(transcript.find(kBox + box), std::string::npos) << box << "\n" << transcript;
    // Only the appliance that passed verification is stored.
    EXPECT_EQ(stored_names(), std::set<std::string>{address});

    transcript = cplhost("show\nclick 1008\nclick 12321\nclick 1\n");
    EXPECT_NE(transcript.find("    row 0: \"" + address + "\" \"Fibre Channel\" selected focused\n"), std::string::npos)
        << transcript;
    EXPECT_TRUE(stored_names().empty());
}

// A directory where the administration socket belongs keeps the service
// from starting: the applet names it at once, rather than blaming the
// installation after the activation's whole wait.
TEST_F(AppletAgainstInstalledSanprovd, ADirectoryAtTheSocketsNameIsNamedAtOnce) {
    const std::string socket = m_root + "/run/sanprovd.sock";
    // A directory, not a socket, sits where the service's socket belongs, so starting it fails.
    std::filesystem::create_directories(socket);
    const auto begin = std::chrono::steady_clock::now();
    const std::string transcript = cplhost("show\n");
    // Five seconds bounds the answer well below a full activation wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_NE(transcript.find("Zarvo VDS Hardware Provider service could not be started: " + socket +
                              " is a directory, not a socket."),
              std::string::npos)
        << transcript;
    // Removed before the fixture stops and unregisters the service.
    std::filesystem::remove(socket);
}

}  // namespace
