/*
 * Tests the error helpers. message_text wraps get_message_text, copying the looked-up text into a
 * string and freeing the returned buffer. raised runs raise_com_error_args and hands back the
 * caught _com_error as a value. The lookup tests pin which message table an HRESULT's facility
 * bits select, and the fallback text used when no table has the code. The raise tests check that
 * inserts are formatted into Description and that S_OK on a failure path becomes E_FAIL. The last
 * tests check what set_error_info_from installs as the thread's error information, which
 * GetErrorInfo then returns.
 */
#include <hostlib/com_error.h>

#include <platform/memory.h>
#include <platform/registry.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A null text becomes an empty string, so a failed lookup shows up as a mismatch with the expected
// message. The buffer is released only after it has been copied into the result.
std::u16string message_text(HRESULT hr, const platform::MessageArgs* inserts = nullptr) {
    WCHAR* text = nullptr;
    get_message_text(hr, &text, inserts);
    std::u16string result = text ? text : u"";
    LocalFree(text);
    return result;
}

// Turns the throw into a value so tests can compare Error and Description. If nothing is thrown,
// it returns a _com_error of S_OK, which no caller expects, so the comparison fails.
_com_error raised(HRESULT hr, const platform::MessageArgs& inserts = {}) {
    try {
        raise_com_error_args(u"site.cpp", 1, hr, inserts);
    } catch (const _com_error& e) {
        return e;
    }
    return _com_error(S_OK);
}

}  // namespace

// Each rule string travels with its assertion, so a failure names the lookup rule that broke.
// Example: 0xD0000022 with bit 28 cleared is 0xC0000022, which is looked up as an NT status.
TEST(MessageLookup, ChoosesTheTableByFacilityBits) {
    const struct {
        const char* rule;
        uint32_t hr;
        std::u16string text;
    } cases[] = {
        {"facility 7: Win32 table by the low 16 bits", 0x80070005, u"Access is denied.\r\n"},
        {"facility 7 without a text: the fallback names the Win32 code", 0x8007270F,
         u"Error 0x270f occurred. Description is not found."},
        {"facility 0x1000: NT status with bit 28 cleared", 0xD0000022,
         u"{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
         u"rights.\r\n"},
        {"bit 28 with other facility bits: the program's table", 0xD0040298,
         u"Error 0xd0040298 occurred. Description is not found."},
        {"facility 4: the program's own table", 0xC0040298, u"Invalid WWNN or WWPN format\r\n"},
        {"own code in no table: the whole HRESULT in lower case", 0xC0049999,
         u"Error 0xc0049999 occurred. Description is not found."},
        {"facility 0: the program's table, then the system's", 0x80004005, u"Unspecified error\r\n"},
    };
    // For 0x80070005 the facility is 7, so the low 16 bits, 5, select the Win32 text.
    for (const auto& c : cases) EXPECT_EQ(message_text(static_cast<HRESULT>(c.hr)), c.text) << c.rule;
}

TEST(MessageLookup, IscsiDiscoveryCodesUseTheWholeHresult) {
    // Found in the discovery library's table when it loads; otherwise the
    // fallback names the whole code, not its low half.
    const std::u16string text = message_text(static_cast<HRESULT>(0xEFFF0002));
    // Either outcome passes, because the result depends on whether the other table loaded. The
    // failure message narrows the text unit by unit only for display.
    EXPECT_TRUE(text == u"Login Failed.\r\n" || text == u"Error 0xefff0002 occurred. Description is not found.")
        << std::string(text.begin(), text.end());
}

TEST(RaiseComError, DescribesTheErrorWithItsFormattedText) {
    // The inserts fill the message in order: "lun7" is the LUN name and 2048 is the size in MB.
    const _com_error e = raised(static_cast<HRESULT>(0xC0042507), platform::make_message_args(u"lun7", 2048));
    EXPECT_EQ(e.Error(), static_cast<HRESULT>(0xC0042507));
    // starts_with lets the description carry more text after its first paragraph.
    EXPECT_TRUE(e.Description().starts_with(
        u"An attempt to resize LUN \"lun7\" failed. New size (2048 MB) exceeds this LUN's initial geometry limits.\r\n"));

    // Four inserts, in order: subsystem, old name, requested name and the name actually set. Here
    // the whole description is compared.
    const _com_error rename = raised(static_cast<HRESULT>(0x80000BCE),
                                     platform::make_message_args(u"filer1", u"old", u"new name", u"new_name"));
    EXPECT_EQ(rename.Description(),
              u"An attempt was made to rename LUN \"old\" to \"new name\" on subsystem \"filer1\". The name was set to "
              u"\"new_name\" instead of \"new name\" because names may only contain A-Z, a-z, 0-9, '-', '.', '_', "
              u"'{' and '}'.\r\n");
}

TEST(RaiseComError, ZeroOnAFailurePathRaisesEFail) {
    // S_OK reaching the raise path is reported as E_FAIL, so a caught error never carries a
    // success code.
    const _com_error e = raised(S_OK);
    EXPECT_EQ(e.Error(), E_FAIL);
}

TEST(RaiseComError, MacroNamesTheRaisingSiteOnly) {
    try {
        // The macro supplies the raising site itself; only the subsystem insert is passed.
        RAISE_COM_ERROR(static_cast<HRESULT>(0xC0042503), u"filer9");
    } catch (const _com_error& e) {
        EXPECT_TRUE(e.Description().starts_with(u"Invalid login/password combination supplied for subsystem \"filer9\"."));
        // Returning inside the catch is the only way to pass; reaching FAIL means nothing was
        // thrown.
        return;
    }
    FAIL();
}

TEST(SetErrorInfoFrom, HandsTheDescriptionToTheThreadsCaller) {
    const _com_error e = raised(static_cast<HRESULT>(0xC0040298));
    // Clears the thread's information first, so GetErrorInfo can only return what
    // set_error_info_from installs.
    SetErrorInfo(0, nullptr);
    // The error's own HRESULT is returned unchanged.
    EXPECT_EQ(set_error_info_from(GUID_NULL, GUID_NULL, e), static_cast<HRESULT>(0xC0040298));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR description = nullptr;
    // The caller owns both the BSTR and the interface reference, and releases each below.
    info->GetDescription(&description);
    EXPECT_EQ(std::u16string(description), u"Invalid WWNN or WWPN format\r\n");
    SysFreeString(description);
    info->Release();
}

TEST(SetErrorInfoFrom, AnErrorWithoutInformationLeavesTheThreadsInformation) {
    const _com_error first = raised(static_cast<HRESULT>(0xC0040298));
    set_error_info_from(GUID_NULL, GUID_NULL, first);
    // An error built from a bare HRESULT has no description. Installing it leaves the first call's
    // information in place, though the HRESULT is still returned.
    EXPECT_EQ(set_error_info_from(GUID_NULL, GUID_NULL, _com_error(E_OUTOFMEMORY)), E_OUTOFMEMORY);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    info->Release();
}

TEST(SetErrorInfoFrom, FillsAnEmptySourceWithTheClassProgIdAndAnEmptyGuidWithTheInterface) {
    const GUID clsid = {0x1f2e3d4c, 0x5b6a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf1}};
    const GUID iid = {0x0a0b0c0d, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
    HKEY key = nullptr;
    // Registers the ProgID under the braced, upper-case text form of clsid, which is where
    // set_error_info_from finds it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F1}\\ProgID", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string progId = u"Zarvo.Test.1";
    // The size includes the terminating NUL: 12 characters plus 1, times 2 bytes, gives 26.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId.c_str()),
                   static_cast<DWORD>((progId.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);

    // The error has no source or GUID of its own, so the source is filled from the class's ProgID
    // and the GUID from iid.
    set_error_info_from(clsid, iid, raised(static_cast<HRESULT>(0xC0040298)));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr;
    GUID guid = GUID_NULL;
    info->GetSource(&source);
    info->GetGUID(&guid);
    EXPECT_EQ(std::u16string(source ? source : u""), progId);
    EXPECT_EQ(guid, iid);
    SysFreeString(source);
    info->Release();
}
