/*
 * Tests CFilerList and CFilerEntry::Verify against FakeAdminService, whose state sets the
 * service's answers and records each commit. The tests cover how keys are handed out and marked,
 * how Remove treats added and known records, which records Commit sends, and what it keeps on
 * failure. They also check the result and text for each kind of failure and for exceptions thrown
 * inside service calls. Further tests cover a service that cannot be reached, is too busy, or
 * cannot start because a registry file is unreadable. Each test builds its own service and list.
 */
#include <gtest/gtest.h>

#include <platform/errors.h>
#include <platform/guid.h>
#include <platform/provider_admin.h>
#include <platform/registry.h>
#include <platform/text.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_admin.h"
#include "filer_list.h"

namespace {

// Calls into the applet's classes run in its module state, as its entries do.
class AppletFilerList : public ::testing::Test {
    // Held for the fixture's lifetime, so each test body and the destructors it triggers run in
    // the applet module's state.
    AFX_MAINTAIN_STATE2 m_state{AfxGetStaticModuleState()};
};

// Collects keys in the order Records yields them; the expectations compare them as ascending
// lists.
std::vector<ULONG> keys_of(const CFilerList& list) {
    std::vector<ULONG> keys;
    for (const auto& [key, record] : list.Records()) keys.push_back(key);
    return keys;
}

// Only the DNS name and the login are set; everything else keeps CFilerEntry's defaults.
CFilerEntry entry_for(const char16_t* dns) {
    CFilerEntry entry;
    entry.m_dnsName = dns;
    entry.m_userName = u"root";
    return entry;
}

TEST_F(AppletFilerList, MarkSeparatesRecordsKnownToTheServiceFromAddedOnes) {
    FakeAdminService service;
    service.state.stored = {{u"a", u"f0", u"u", u"", 2, 0}, {u"b", u"f1", u"u", u"", 3, 0}, {u"c", u"f2", u"u", u"", 2, 0}};
    CFilerList list;
    CString text;
    ASSERT_EQ(list.Load(text), S_OK);
    // Loaded records get keys 0, 1 and 2 in stored order. Mark is then 3 and Counter 4, and the
    // next two Add calls hand out keys 4 and 5.
    EXPECT_EQ(keys_of(list), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(list.Mark(), 3u);
    EXPECT_EQ(CFilerList::Counter(), 4u);

    ULONG added = 0, dropped = 0;
    ASSERT_EQ(list.Add(entry_for(u"new"), added, text), S_OK);
    ASSERT_EQ(list.Add(entry_for(u"gone"), dropped, text), S_OK);
    EXPECT_EQ(added, 4u);
    EXPECT_EQ(dropped, 5u);

    // An added record goes at once; a known one waits to be sent as a deletion.
    EXPECT_EQ(list.Remove(dropped), S_OK);
    EXPECT_EQ(list.Remove(1), S_OK);
    // Removing an unknown key such as 77 still succeeds and changes nothing.
    EXPECT_EQ(list.Remove(77), S_OK);
    EXPECT_EQ(keys_of(list), (std::vector<ULONG>{0, 1, 2, 4}));
    EXPECT_EQ(list.Find(1)->dwUpdateFlags, FILER_RECORD_DELETE);

    ASSERT_EQ(list.Commit(text), S_OK);
    ASSERT_EQ(service.state.commits.size(), 1u);
    const auto& sent = service.state.commits[0];
    ASSERT_EQ(sent.size(), 2u);  // only the records with changes
    EXPECT_EQ(sent[0].dns, u"f1");
    EXPECT_EQ(sent[0].flags, FILER_RECORD_DELETE);
    // f1 (key 1) comes before the new record (key 4). The new record has been given a 36-character
    // key before it is sent.
    EXPECT_EQ(sent[1].dns, u"new");
    EXPECT_EQ(sent[1].flags, FILER_RECORD_CHANGED);
    EXPECT_EQ(sent[1].key.size(), 36u);

    // After success the deleted record is gone and all flags are cleared. Mark and Counter move to
    // 6 and 7, so key 4 now counts as known.
    EXPECT_EQ(keys_of(list), (std::vector<ULONG>{0, 2, 4}));
    EXPECT_EQ(list.Mark(), 6u);
    EXPECT_EQ(CFilerList::Counter(), 7u);
    for (const auto& [key, record] : list.Records()) EXPECT_EQ(record->dwUpdateFlags, 0u);

    // Counter is read from the class, not from the list; FreeRecords resets it to 0 along with
    // Mark.
    list.FreeRecords();
    EXPECT_TRUE(list.Records().empty());
    EXPECT_EQ(list.Mark(), 0u);
    EXPECT_EQ(CFilerList::Counter(), 0u);
}

TEST_F(AppletFilerList, FailedCommitKeepsEveryChangeForTheNextOne) {
    FakeAdminService service;
    service.state.stored = {{u"a", u"f0", u"u", u"", 2, 0}};
    CFilerList list;
    CString text;
    ASSERT_EQ(list.Load(text), S_OK);
    ULONG added = 0;
    list.Add(entry_for(u"new"), added, text);
    list.Remove(0);

    // The first failure has a stored error and a stored text, and Commit returns both.
    service.state.commitResult = hr_of(0xC0042501);
    service.state.storedError = hr_of(0xC0042501);
    service.state.storedMessage = u"stored text";
    EXPECT_EQ(list.Commit(text), hr_of(0xC0042501));
    EXPECT_EQ(text.str(), u"stored text");

    // Failed without a stored error: the call's own result, never success.
    service.state.storedError = S_OK;
    service.state.storedMessage.clear();
    service.state.commitResult = E_INVALIDARG;
    EXPECT_EQ(list.Commit(text), E_INVALIDARG);
    EXPECT_EQ(text.str(), u"The parameter is incorrect.");

    service.state.commitResult = S_OK;
    EXPECT_EQ(list.Commit(text), S_OK);
    // The fake also records failed commits. The third send equals the first, so nothing was lost,
    // and afterwards only the added record remains.
    ASSERT_EQ(service.state.commits.size(), 3u);
    EXPECT_EQ(service.state.commits[0], service.state.commits[2]);
    EXPECT_EQ(keys_of(list), (std::vector<ULONG>{added}));
}

TEST_F(AppletFilerList, DeletionOfARecordOfUnknownTypeIsSentWithATypeTheServiceAccepts) {
    FakeAdminService service;
    service.state.stored = {{u"odd", u"f0", u"u", u"", 0, 0}, {u"b", u"f1", u"u", u"", 3, 0}};
    CFilerList list;
    CString text;
    ASSERT_EQ(list.Load(text), S_OK);
    list.Remove(0);
    list.Remove(1);
    ASSERT_EQ(list.Commit(text), S_OK);
    const auto& sent = service.state.commits.at(0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].key, u"odd");
    // The record of type 0 is sent as type 2, while the type-3 record keeps its type.
    EXPECT_EQ(sent[0].type, 2);
    EXPECT_EQ(sent[1].type, 3);
    EXPECT_TRUE(list.Records().empty());
}

TEST_F(AppletFilerList, LoadAndCommitFailuresGiveAResultAndAText) {
    struct Case {
        const char* name;
        HRESULT loadResult;
        HRESULT storedError;
        std::u16string storedMessage;
        HRESULT getLastError;
        HRESULT expected;
        std::u16string text;
    };
    const std::u16string unreachable =
        u"Failed to connect to Zarvo VDS Hardware Provider service.\n\nPlease reinstall or repair Zarvo VDS Hardware "
        u"Provider.";
    // A stored error with text gives both. Without text, it gives the system text of the stored
    // error. With nothing stored, it gives the load's own result and text. A result with no system
    // text falls back to the connection text. A failing GetLastError leaves the load's result and
    // text in place.
    const Case cases[] = {
        {"stored error and text", E_FAIL, hr_of(0x80070005), u"Access is denied by the service.", S_OK,
         hr_of(0x80070005), u"Access is denied by the service."},
        {"stored error without text", E_FAIL, E_INVALIDARG, u"", S_OK, E_INVALIDARG, u"The parameter is incorrect."},
        {"nothing stored", E_FAIL, S_OK, u"", S_OK, E_FAIL, u"Unspecified error"},
        {"no system text either", hr_of(0x80001234), S_OK, u"", S_OK, hr_of(0x80001234), unreachable},
        {"GetLastError fails", E_FAIL, S_OK, u"", hr_of(0x800706BA), E_FAIL, u"Unspecified error"},
    };
    for (const auto& c : cases) {
        FakeAdminService service;
        service.state.stored = {{u"a", u"f0", u"u", u"", 2, 0}};
        service.state.loadResult = c.loadResult;
        service.state.storedError = c.storedError;
        service.state.storedMessage = c.storedMessage;
        service.state.getLastErrorResult = c.getLastError;
        CFilerList list;
        CString text;
        EXPECT_EQ(list.Load(text), c.expected) << c.name;
        EXPECT_EQ(text.str(), c.text) << c.name;
        // Every failure leaves no records and no service objects alive.
        EXPECT_TRUE(list.Records().empty()) << c.name;
        EXPECT_EQ(service.state.liveObjects, 0) << c.name;
    }
}

TEST_F(AppletFilerList, AnExceptionInAServiceCallLeavesNothingHalfDone) {
    const std::u16string unreachable =
        u"Failed to connect to Zarvo VDS Hardware Provider service.\n\nPlease reinstall or repair Zarvo VDS Hardware "
        u"Provider.";
    FakeAdminService service;
    service.state.stored = {{u"a", u"f0", u"u", u"", 2, 0}};
    CFilerList list;
    CString text;
    ASSERT_EQ(list.Load(text), S_OK);
    list.Remove(0);

    // throwIn makes the named call throw. Commit then returns E_FAIL with the connection text and
    // keeps the deletion mark.
    service.state.throwIn = "CommitFilerList";
    EXPECT_EQ(list.Commit(text), E_FAIL);
    EXPECT_EQ(text.str(), unreachable);
    EXPECT_EQ(list.Find(0)->dwUpdateFlags, FILER_RECORD_DELETE);  // kept for the next commit

    service.state.throwIn = "LoadFilerList";
    EXPECT_EQ(list.Load(text), E_FAIL);
    EXPECT_EQ(text.str(), unreachable);
    // A Load that throws leaves the list empty.
    EXPECT_TRUE(list.Records().empty());

    service.state.throwIn = "CheckFilerEntry";
    CFilerEntry entry;
    entry.m_dnsName = u"filer";
    // Verify also turns the exception into E_FAIL with the connection text, and it releases every
    // service object.
    EXPECT_EQ(entry.Verify(text), E_FAIL);
    EXPECT_EQ(text.str(), unreachable);
    EXPECT_EQ(service.state.liveObjects, 0);
}

TEST_F(AppletFilerList, UnreachableServiceIsReportedWithTheActivationResult) {
    // A state root of its own: no service runs there.
    char root[] = "/tmp/panel-test-XXXXXX";
    // mkdtemp replaces the X's and creates the directory. setenv with 1 overwrites any earlier
    // root, so no running service is found there.
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("SANPROV_ROOT", root, 1);
    CFilerList list;
    CString text;
    EXPECT_TRUE(FAILED(list.Load(text)));
    // Only the first sentence, 57 characters, is compared.
    EXPECT_EQ(text.str().substr(0, 57), u"Failed to connect to Zarvo VDS Hardware Provider service.");
    EXPECT_TRUE(FAILED(list.Commit(text)));
    EXPECT_EQ(text.str().substr(0, 57), u"Failed to connect to Zarvo VDS Hardware Provider service.");
}

TEST_F(AppletFilerList, AServiceTooBusyToConnectIsReportedAsBusyNotAsABrokenInstall) {
    const std::u16string busy = u"Zarvo VDS Hardware Provider service is busy.\n\nPlease try again later.";
    const std::u16string unreachable =
        u"Failed to connect to Zarvo VDS Hardware Provider service.\n\nPlease reinstall or repair Zarvo VDS Hardware "
        u"Provider.";
    const struct {
        HRESULT activation;
        const std::u16string& text;
    } cases[] = {{HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY), busy}, {hr_of(0x800706BA), unreachable}};
    for (const auto& c : cases) {
        FakeAdminService service;
        service.state.createResult = c.activation;
        CFilerList list;
        CString text;
        EXPECT_EQ(list.Load(text), c.activation);
        EXPECT_EQ(text.str(), c.text);
        EXPECT_EQ(list.Commit(text), c.activation);
        EXPECT_EQ(text.str(), c.text);
        EXPECT_EQ(entry_for(u"filer").Verify(text), c.activation);
        EXPECT_EQ(text.str(), c.text);
    }
}

}  // namespace

// A registry that cannot be read keeps the service from starting: the applet
// names the file rather than blaming the installation. Either hive: the
// classes that name the service, or the service's records.
TEST_F(AppletFilerList, AnUnreadableRegistryIsNamedNotTakenForABrokenInstall) {
    // Runs once with each hive file garbled, each time in a fresh state root.
    for (const char* garbled : {"HKCR", "HKLM"}) {
        char root[] = "/tmp/panel-test-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        setenv("SANPROV_ROOT", root, 1);
        // The class names its service, as an install leaves it.
        const std::u16string clsid = u"CLSID\\{" + platform::guid_to_wtext(CLSID_ZarvoVdsProviderAdmin) + u"}";
        // Registers the class and its AppID with a local service name, so activation gets as far
        // as starting the service and reading its registry.
        const std::pair<std::u16string, std::pair<const WCHAR*, std::u16string>> values[] = {
            {clsid, {u"AppId", u"{0d1e3f6a-2b1c-4c5d-9e8f-7a6b5c4d3e2f}"}},
            {u"AppID\\{0d1e3f6a-2b1c-4c5d-9e8f-7a6b5c4d3e2f}", {u"LocalService", u"SanProvD"}}};
        for (const auto& [path, value] : values) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                      nullptr),
                      ERROR_SUCCESS);
            // The byte count includes the terminating null: an 8-character value takes (8 + 1) * 2
            // = 18 bytes.
            RegSetValueExW(key, value.first, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.second.c_str()),
                           static_cast<DWORD>((value.second.size() + 1) * sizeof(WCHAR)));
            RegCloseKey(key);
        }
        const std::string hive = std::string(root) + "/registry/" + garbled + ".reg";
        // Replaces the hive with text that is not a hive, which is the cause the event line names.
        std::ofstream(hive) << "garbled\n";
        CFilerList list;
        CString text;
        // Two loads give the same result and text, yet the event log checked below gets only one
        // line.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(list.Load(text), HRESULT_FROM_WIN32(ERROR_BADDB)) << garbled;
            EXPECT_EQ(text.str(), u"The registry file " + platform::utf8_to_wide_lossy(hive) +
                                      u" could not be read (The configuration registry database is corrupt), so "
                                      u"Zarvo VDS Hardware Provider service cannot be started.\n\nPlease repair the "
                                      u"file or restore it from a backup.")
                << garbled;
        }
        // The service never ran, so the activation that failed says it in the
        // event log: once for the file in this state, naming it and the cause.
        std::ifstream events(std::string(root) + "/eventlog/DCOM.jsonl");
        std::vector<std::string> lines;
        for (std::string line; std::getline(events, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << garbled;
        EXPECT_NE(lines[0].find("\"type\":\"error\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("could not be started: the registry file " + hive +
                                " could not be read (The configuration registry database is corrupt: it is not a hive)."),
                  std::string::npos)
            << lines[0];
        // Removed so that the next hive starts from an empty root.
        std::filesystem::remove_all(root);
    }
}
