/*
 * Drives the details dialog through the applet's scripted interface. run takes click, type and
 * show commands, shows searches the recorded transcript, and service.state sets the service's
 * answers and records what the service was sent. The tests cover how Verify's answer is shown, the
 * refusal of a missing name or login, a record of unknown type, the edit length limits, and the
 * masked password.
 */
#include <gtest/gtest.h>

#include <ui/afxwin.h>

#include "applet_test.h"

namespace {

// Every box the applet raises is captioned with its name; the framework's own boxes are not, as
// the length test shows.
const std::string kBox = "message box \"Zarvo VDS Hardware Provider\" ";

using CredentialsDialog = AppletTest;

TEST_F(CredentialsDialog, VerifyShowsTheAnswerWithTheIconOfItsSeverity) {
    struct Case {
        const char* name;
        HRESULT check;
        HRESULT stored;
        std::u16string message;
        HRESULT getLastError;
        std::string box;
    };
    // The icon follows the top two bits of the result the box reports: 0xC0042503 gives an error,
    // 0x80042504 and E_FAIL give a warning, and success gives information. The login-refused case
    // also gets a blank line and the correct-here text after the trimmed message.
    const Case cases[] = {
        {"passed", S_OK, S_OK, u"", S_OK, "[information] \"Subsystem login credentials have been verified.\""},
        {"login refused", S_FALSE, hr_of(0xC0042503), u"Invalid login/password combination supplied.", S_OK,
         "[error] \"Invalid login/password combination supplied.\\n\\nThis dialog is that applet: correct the login "
         "name or password here and press Verify again.\""},
        {"warning severity", S_FALSE, hr_of(0x80042504), u"Release too old.", S_OK, "[warning] \"Release too old.\""},
        {"release unreadable: no stored error", E_FAIL, S_OK, u"", S_OK, "[warning] \"Unspecified error\""},
        {"bad arguments", E_INVALIDARG, E_INVALIDARG, u"The parameter is incorrect.\r\n", S_OK,
         "[warning] \"The parameter is incorrect.\\r\\n\""},
        {"stored error unreadable", S_FALSE, hr_of(0xC0042502), u"offline", hr_of(0x80070005), "[warning] \"Access is denied.\""},
    };
    // Each case opens the dialog from the page's Add button (1009). It fills host 1009, login 1013
    // and password 1014, presses Verify (1018), and expects the box followed by the dialog still
    // open.
    for (const auto& c : cases) {
        service.state.checkResult = c.check;
        service.state.storedError = c.stored;
        service.state.storedMessage = c.message;
        service.state.getLastErrorResult = c.getLastError;
        run("click 1009\ntype 1009 filer7\ntype 1013 root\ntype 1014 pw\nclick 1018\nshow\n");
        EXPECT_TRUE(shows("> click 1018\n" + kBox + c.box + "\n> show\ndialog \"Subsystem Credentials\"\n"))
            << c.name << '\n' << transcript;
    }
    // Only the last check is inspected: it carries the typed values, and a new entry is sent as
    // type 2. liveObjects of 0 means no service object is left alive.
    ASSERT_FALSE(service.state.checked.empty());
    const FakeRecord& sent = service.state.checked.back();
    EXPECT_EQ(sent.dns, u"filer7");
    EXPECT_EQ(sent.user, u"root");
    EXPECT_EQ(sent.password, u"pw");
    EXPECT_EQ(sent.type, 2);
    EXPECT_EQ(service.state.liveObjects, 0);
}

TEST_F(CredentialsDialog, MissingNameOrLoginIsRefusedWithoutAskingTheService) {
    struct Case {
        const char* fill;
        const char* text;
    };
    const Case cases[] = {
        {"type 1013 root\n", "Please provide a valid DNS name or IP address."},
        {"type 1009 filer\n", "Please provide a valid user name."},
    };
    for (const auto& c : cases) {
        // Both Verify and OK (id 1) must refuse before any call reaches the service.
        for (const char* button : {"click 1018\n", "click 1\n"}) {
            run(std::string("click 1009\n") + c.fill + button + "show\n");
            EXPECT_TRUE(shows(std::string(button) + kBox + "[error] \"" + c.text + "\"\n> show\ndialog \"Subsystem Credentials\""))
                << transcript;
        }
    }
    EXPECT_TRUE(service.state.checked.empty());
}

TEST_F(CredentialsDialog, RecordOfUnknownTypeOpensWithNoProtocolAndOkStoresIscsi) {
    service.state.stored = {{u"k1", u"odd", u"root", u"", 7, 0}};
    // 1010 opens Details on the stored record. With type 7 neither radio is checked, so OK takes
    // the iSCSI branch and the commit holds type 3.
    run("click 1010\nshow\nclick 1\nclick 12321\n");
    EXPECT_TRUE(shows("  radio 1015 \"&Fibre Channel\" ( )\n  radio 1012 \"&iSCSI\" ( )\n")) << transcript;
    ASSERT_EQ(service.state.commits.size(), 1u);
    EXPECT_EQ(service.state.commits[0].at(0).type, 3);
}

TEST_F(CredentialsDialog, EditsTakeNoMoreThanTheirLimitAndLongerValuesAreShownButRefused) {
    const std::u16string longName(300, u'n');
    service.state.stored = {{u"k1", longName, std::u16string(70, u'u'), u"", 2, 0}};
    run("click 1010\nshow\nclick 1\ntype 1009 " + std::string(300, 'x') + "\nshow\nclick 1\ntype 1013 root\nclick 1\n"
        "click 12321\n");
    // A framework box: captioned with the module's name.
    const std::string warning = "message box \"sanprovpanel\" [warning] ";
    // The 300-character stored name is shown whole, because the limit only stops typing. OK
    // refuses it with the framework's 256-character message, and text typed afterwards is cut at
    // 256.
    EXPECT_TRUE(shows("  edit 1009 \"" + std::string(300, 'n') + "\"\n")) << transcript;
    EXPECT_TRUE(shows("> click 1\n" + warning + "\"Please enter no more than 256 characters.\"\n> type 1009"));
    EXPECT_TRUE(shows("  edit 1009 \"" + std::string(256, 'x') + "\"\n"));
    EXPECT_TRUE(shows("> click 1\n" + warning + "\"Please enter no more than 64 characters.\"\n> type 1013"));
    EXPECT_TRUE(shows("> click 1\nclosed dialog \"Subsystem Credentials\" with OK\n"));
    ASSERT_EQ(service.state.commits.size(), 1u);
    EXPECT_EQ(service.state.commits[0].at(0).dns, std::u16string(256, u'x'));
    EXPECT_EQ(service.state.commits[0].at(0).user, u"root");
}

TEST_F(CredentialsDialog, PasswordIsShownMasked) {
    service.state.stored = {{u"k1", u"filer", u"root", u"secret", 2, 0}};
    run("click 1010\nshow\n");
    // The check for "secret" covers the whole transcript, not just the edit.
    EXPECT_TRUE(shows("  edit 1014 \"******\"\n")) << transcript;
    EXPECT_FALSE(shows("secret"));
}

}  // namespace
