/*
 * Drives the subsystems property page through scripted clicks, typing and selections against a
 * fake service, then checks the page's rendered text and what the service received. The fixture
 * seeds three stored records, each given as key, address, login, password, type and flags; types
 * 2, 3 and 0 render as Fibre Channel, iSCSI and Unknown. On the page, 1006 is the list, 1009, 1008
 * and 1010 are Add, Remove and Details, 1 and 2 are OK and Cancel, and 12321 is Apply. In the
 * credentials dialog, 1009, 1013 and 1014 are the address, login and password edits, and 1015 and
 * 1012 are the type radios. Pending changes go out as one commit on Apply or when the sheet closes
 * with OK.
 */
#include <gtest/gtest.h>

#include <ui/afxwin.h>

#include "applet_test.h"
#include "filers_prop_page.h"

namespace {

// The caption carries its own quotes because the transcript quotes every caption, so it can be
// spliced into expected lines as is.
const std::string kCaption = "\"Zarvo VDS Hardware Provider\"";

class SubsystemsPage : public AppletTest {
protected:
    // Keys k1 to k3 sort in row order, so the loaded list reads filer1, filer2, odd from the top;
    // filer2's empty password later shows as an empty edit in its Details dialog.
    SubsystemsPage() {
        service.state.stored = {{u"k1", u"filer1", u"root", u"pw", 2, 0},
                                {u"k2", u"filer2", u"admin", u"", 3, 0},
                                {u"k3", u"odd", u"u", u"", 0, 0}};
    }
};

TEST_F(SubsystemsPage, OpensWithTheLoadedListFirstRowSelected) {
    // On opening, the page loads once and selects and focuses row 0; Apply starts disabled because
    // nothing has changed yet.
    run("show\n");
    EXPECT_TRUE(shows("  list 1006\n"
                      "    columns: \"Name\" 252 \"Type\" 127\n"
                      "    row 0: \"filer1\" \"Fibre Channel\" selected focused\n"
                      "    row 1: \"filer2\" \"iSCSI\"\n"
                      "    row 2: \"odd\" \"Unknown\"\n"
                      "  button 1009 \"&Add\"\n"
                      "  button 1008 \"&Remove\"\n"
                      "  button 1010 \"&Details\"\n"
                      "  button 1 \"OK\" default\n"
                      "  button 2 \"Cancel\"\n"
                      "  button 12321 \"&Apply\" disabled\n"))
        << transcript;
    // No service object outlives the page once the script has run.
    EXPECT_EQ(service.state.liveObjects, 0);
}

TEST_F(SubsystemsPage, ColumnsFillTheClientWidthByWeight) {
    // The first column gets twice the whole third of the width and the second takes the rest: 379
    // / 3 = 126, giving 252 and 127; at width 2 the third is 0, leaving 0 and 2.
    const std::pair<int, std::vector<int>> cases[] = {
        {300, {200, 100}}, {301, {200, 101}}, {379, {252, 127}}, {2, {0, 2}}};
    for (const auto& [width, widths] : cases) EXPECT_EQ(ColumnWidths(width), widths) << width;
}

TEST_F(SubsystemsPage, AddAppendsTheNewRowSelectedAndApplySendsIt) {
    // Fills in filer9, root and secret, picks iSCSI (1012), confirms, then presses Apply twice
    // with a show between.
    run("click 1009\ntype 1009 filer9\ntype 1013 root\ntype 1014 secret\nclick 1012\nclick 1\nshow\n"
        "click 12321\nshow\nclick 12321\n");
    // A new key (a GUID) sorts before "k1": the row stands where the stored list will keep it.
    EXPECT_TRUE(shows("    row 0: \"filer9\" \"iSCSI\" selected focused\n"
                      "    row 1: \"filer1\" \"Fibre Channel\"\n"))
        << transcript;
    // Before the first press, Apply is live.
    EXPECT_TRUE(shows("  button 12321 \"&Apply\"\n> click 12321\n"));
    // Applied: the button goes grey and takes no further press.
    EXPECT_TRUE(shows("  button 12321 \"&Apply\" disabled\n> click 12321\n  (refused)\n"));
    // The second press was refused, so exactly one commit holding one record went out.
    ASSERT_EQ(service.state.commits.size(), 1u);
    ASSERT_EQ(service.state.commits[0].size(), 1u);
    const FakeRecord& sent = service.state.commits[0][0];
    EXPECT_EQ(sent.dns, u"filer9");
    EXPECT_EQ(sent.user, u"root");
    EXPECT_EQ(sent.password, u"secret");
    // Type 3 is the iSCSI radio picked in the dialog.
    EXPECT_EQ(sent.type, 3);
    // A new record goes out flagged as changed, not with a flag of its own.
    EXPECT_EQ(sent.flags, FILER_RECORD_CHANGED);
    // 36 characters is the hyphenated text of a GUID without braces, the form the keys take in the
    // ordering test below.
    EXPECT_EQ(sent.key.size(), 36u);
}

TEST_F(SubsystemsPage, RemoveSelectsTheRowNowAtItsPlaceOrTheLast) {
    struct Case {
        const char* script;
        const char* rows;
    };
    // Removing row 0 moves filer2 up into the freed place and selects it; removing the last row
    // selects the new last one; removing all three disables Remove and Details while Add stays
    // live.
    const Case cases[] = {
        {"select 1006 0\nclick 1008\nshow\n",
         "    row 0: \"filer2\" \"iSCSI\" selected focused\n    row 1: \"odd\" \"Unknown\"\n  button 1009"},
        {"select 1006 2\nclick 1008\nshow\n",
         "    row 0: \"filer1\" \"Fibre Channel\"\n    row 1: \"filer2\" \"iSCSI\" selected focused\n  button 1009"},
        {"click 1008\nclick 1008\nclick 1008\nshow\n",
         "  button 1009 \"&Add\"\n  button 1008 \"&Remove\" disabled\n  button 1010 \"&Details\" disabled\n"},
    };
    for (const auto& c : cases) {
        // Each script runs against the three loaded records, as the expected rows show.
        run(c.script);
        EXPECT_TRUE(shows(c.rows)) << c.script << transcript;
    }
}

TEST_F(SubsystemsPage, RemovedLoadedRecordIsSentAsADeletionAndAddedOneNotAtAll) {
    // The record added here is removed before Apply, then the loaded filer2 at row 1 is removed;
    // odd slides into row 1 and takes the selection.
    run("click 1009\ntype 1009 temp\ntype 1013 root\nclick 1\nclick 1008\n"  // the new row, selected
        "select 1006 1\nclick 1008\nclick 12321\nshow\n");
    // Only the loaded record's deletion is committed; the row added and removed again is dropped
    // without being sent.
    ASSERT_EQ(service.state.commits.size(), 1u);
    ASSERT_EQ(service.state.commits[0].size(), 1u);
    EXPECT_EQ(service.state.commits[0][0].key, u"k2");
    EXPECT_EQ(service.state.commits[0][0].flags, FILER_RECORD_DELETE);
    EXPECT_TRUE(shows("    row 0: \"filer1\" \"Fibre Channel\"\n"
                      "    row 1: \"odd\" \"Unknown\" selected focused\n"
                      "  button 1009"))
        << transcript;
}

TEST_F(SubsystemsPage, WithoutSelectionDetailsAndRemoveAskForOneAndDoubleClickDoesNothing) {
    // A double-click on no row clears the selection, leaving row 0 only focused, so Details and
    // Remove each raise the same warning instead of acting.
    run("dblclick 1006\nclick 1010\nclick 1008\nshow\n");
    const std::string box = "message box " + kCaption + " [warning] \"Please select a subsystem.\"\n";
    EXPECT_TRUE(shows("> click 1010\n" + box + "> click 1008\n" + box)) << transcript;
    // The double-click opened no credentials dialog.
    EXPECT_FALSE(shows("Subsystem Credentials"));
    EXPECT_TRUE(shows("    row 0: \"filer1\" \"Fibre Channel\" focused\n"));
    // Nothing beyond the initial load reached the service.
    EXPECT_EQ(service.state.calls, std::vector<std::string>{"LoadFilerList"});
}

TEST_F(SubsystemsPage, DetailsCancelChangesNothingAndOkMarksTheRecordChanged) {
    // Opens row 1 by double-click, edits its address, then cancels the dialog.
    run("dblclick 1006 1\ntype 1009 changed\nclick 2\nshow\nclick 12321\n");
    EXPECT_TRUE(shows("    row 1: \"filer2\" \"iSCSI\" selected focused\n")) << transcript;
    EXPECT_TRUE(shows("  button 12321 \"&Apply\" disabled\n"));
    // The Apply press at the end of the script found nothing to send.
    EXPECT_TRUE(service.state.commits.empty());

    // OK in the dialog without any edit still marks the record changed: Apply turns live, and the
    // sheet's own OK then commits filer2 with its fields as loaded.
    run("select 1006 1\nclick 1010\nshow\nclick 1\nshow\nclick 1\n");
    EXPECT_TRUE(shows("  edit 1009 \"filer2\"\n  label 1020 \"&Login Name:\"\n  edit 1013 \"admin\"\n"
                      "  label 1021 \"&Password:\"\n  edit 1014 \"\"\n"
                      "  radio 1015 \"&Fibre Channel\" ( )\n  radio 1012 \"&iSCSI\" (x)\n"))
        << transcript;
    EXPECT_TRUE(shows("  button 12321 \"&Apply\"\n"));
    ASSERT_EQ(service.state.commits.size(), 1u);
    ASSERT_EQ(service.state.commits[0].size(), 1u);
    EXPECT_EQ(service.state.commits[0][0], (FakeRecord{u"k2", u"filer2", u"admin", u"", 3, FILER_RECORD_CHANGED}));

    // An edit shows in its row at once.
    run("select 1006 2\nclick 1010\ntype 1009 renamed\nclick 1015\nclick 1\nshow\n");
    // Renaming and choosing Fibre Channel (1015) update row 2's text and type before any commit.
    EXPECT_TRUE(shows("    row 2: \"renamed\" \"Fibre Channel\" selected focused\n")) << transcript;
}

TEST_F(SubsystemsPage, CancelDropsUnsavedChanges) {
    // The added row is removed again and the sheet is cancelled.
    run("click 1009\ntype 1009 filer9\ntype 1013 root\nclick 1\nclick 1008\nclick 2\n");
    EXPECT_TRUE(shows("closed sheet " + kCaption + " with Cancel\n")) << transcript;
    // Cancel sends neither a commit nor any other call after the load.
    EXPECT_EQ(service.state.calls, std::vector<std::string>{"LoadFilerList"});
}

TEST_F(SubsystemsPage, FailedLoadIsShownAndLeavesTheListEmpty) {
    service.state.loadResult = E_FAIL;  // and the class stores no error
    run("show\n");
    // A failed load raises the system text for the result as an error box and leaves only the
    // column headers, with Remove disabled for lack of rows.
    EXPECT_TRUE(shows("message box " + kCaption + " [error] \"Unspecified error\"\n")) << transcript;
    EXPECT_TRUE(shows("    columns: \"Name\" 252 \"Type\" 127\n  button 1009 \"&Add\"\n"
                      "  button 1008 \"&Remove\" disabled\n"));
}

TEST_F(SubsystemsPage, FailedApplyKeepsThePageModifiedAndResendsTheSameChanges) {
    service.state.commitResult = hr_of(0x80070005);
    // Removes the selected filer1, presses Apply, shows the page, then presses Apply again.
    run("click 1008\nclick 12321\nshow\nclick 12321\n");
    EXPECT_TRUE(shows("> click 12321\nmessage box " + kCaption + " [error] \"Access is denied.\"\n")) << transcript;
    // After the failure Apply is still live and accepts the second press.
    EXPECT_TRUE(shows("  button 12321 \"&Apply\"\n> click 12321\n"));
    ASSERT_EQ(service.state.commits.size(), 2u);
    // Both attempts carried the same pending deletion, so a failed commit keeps its changes for
    // the retry.
    EXPECT_EQ(service.state.commits[0], service.state.commits[1]);
    EXPECT_EQ(service.state.commits[0].at(0).flags, FILER_RECORD_DELETE);
}

// Rows stand in the stored list's order (by key): an added row has the place
// it will have after the commit and at the next opening, so a row number
// names the same appliance throughout.
TEST_F(SubsystemsPage, AnAddedRowStandsWhereTheStoredListWillKeepIt) {
    // The two keys lie near the low and high ends of the key order, so a freshly made key sorts
    // between them and the added row takes row 1.
    service.state.stored = {{u"00000000-0000-0000-0000-000000000001", u"filer-a", u"root", u"", 2, 0},
                            {u"ffffffff-ffff-ffff-ffff-fffffffffff0", u"filer-z", u"root", u"", 2, 0}};
    // After Apply, selecting row 2 must still pick filer-z: committing does not reorder the rows.
    run("click 1009\ntype 1009 filer-m\ntype 1013 root\nclick 1\nshow\nclick 12321\nselect 1006 2\nshow\nclick 2\n");
    const std::string rows = "    row 0: \"filer-a\" \"Fibre Channel\"\n"
                             "    row 1: \"filer-m\" \"Fibre Channel\" selected focused\n"
                             "    row 2: \"filer-z\" \"Fibre Channel\"\n";
    EXPECT_TRUE(shows(rows)) << transcript;
    EXPECT_TRUE(shows("    row 2: \"filer-z\" \"Fibre Channel\" selected focused\n")) << transcript;
    ASSERT_EQ(service.state.commits.size(), 1u);

    // The service keeps its list by key; opened again, the rows are the same.
    FakeRecord added = service.state.commits[0].at(0);
    // Stored records carry no pending flags, like the fixture's.
    added.flags = 0;
    // Inserted at index 1, between the two keys, where a list kept by key would hold it.
    service.state.stored.insert(service.state.stored.begin() + 1, added);
    run("select 1006 1\nshow\nclick 2\n");
    EXPECT_TRUE(shows(rows)) << transcript;
}

// An address already listed is refused (any case), for a new entry and for
// an edit of another one; an entry keeps its own address.
TEST_F(SubsystemsPage, AnAddressAlreadyListedIsRefusedAndTheDialogStaysOpen) {
    const std::string refused = "message box " + kCaption +
                                " [error] \"This DNS name or IP address is already in the list of subsystems.\"\n";
    // The first case types FILER1 against filer1, the second renames filer2 to filer1, the third
    // only changes the case of filer2's own address, and the fourth removes filer1 before adding
    // it again.
    const struct {
        const char* script;
        bool refusal;
    } cases[] = {
        {"click 1009\ntype 1009 FILER1\ntype 1013 root\nclick 1\nshow\nclick 2\nclick 12321\n", true},
        {"select 1006 1\nclick 1010\ntype 1009 filer1\nclick 1\nshow\nclick 2\nclick 12321\n", true},
        {"select 1006 1\nclick 1010\ntype 1009 Filer2\nclick 1\nclick 12321\n", false},
        // A removed entry's address is free again.
        {"click 1008\nclick 1009\ntype 1009 filer1\ntype 1013 root\nclick 1\nclick 12321\n", false},
    };
    for (const auto& c : cases) {
        // Commits from the previous case are cleared so each case counts only its own Apply.
        service.state.commits.clear();
        run(c.script);
        // A refusal leaves the credentials dialog open behind the error box, as the next show
        // reports; the refused scripts then cancel it before pressing Apply.
        EXPECT_EQ(c.refusal, shows("> click 1\n" + refused + "> show\ndialog \"Subsystem Credentials\"\n"))
            << c.script << transcript;
        // Refused: nothing changed, so Apply has nothing to send.
        EXPECT_EQ(c.refusal, service.state.commits.empty()) << c.script << transcript;
    }
}

// OK after a Verify that failed warns once; a second OK keeps the entry, and
// an entry changed since that Verify is kept at once.
TEST_F(SubsystemsPage, OkAfterAFailedVerifyWarnsBeforeAdding) {
    // The check reports failure together with a stored error and message, so Verify (1018) fails.
    service.state.checkResult = S_FALSE;
    service.state.storedError = hr_of(0xC0042503);
    service.state.storedMessage = u"Invalid login/password combination supplied.";
    const std::string warning = "message box " + kCaption +
                                " [warning] \"Subsystem login credentials could not be verified.\\n\\nPress OK again to "
                                "keep them as they are.\"\n";
    // Verify fails, the first OK warns and keeps the dialog open, and the second OK closes it with
    // the entry kept.
    run("click 1009\ntype 1009 filer9\ntype 1013 root\nclick 1018\nclick 1\nshow\nclick 1\nshow\n");
    EXPECT_TRUE(shows("> click 1\n" + warning + "> show\ndialog \"Subsystem Credentials\"\n")) << transcript;
    EXPECT_TRUE(shows("> click 1\nclosed dialog \"Subsystem Credentials\" with OK\n")) << transcript;
    EXPECT_TRUE(shows("\"filer9\" \"Fibre Channel\" selected focused\n")) << transcript;

    // The password is typed after the failed Verify, so the entry has changed since then and OK
    // adds it without the warning.
    run("click 1009\ntype 1009 filer9\ntype 1013 root\nclick 1018\ntype 1014 right\nclick 1\nshow\n");
    EXPECT_FALSE(shows(warning)) << transcript;
    EXPECT_TRUE(shows("\"filer9\" \"Fibre Channel\" selected focused\n")) << transcript;
}

}  // namespace
