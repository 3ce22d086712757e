// What vdsctl prints for a failure: what the failing call left as the
// thread's error information, else the message text with the names filled in.
#include <vdscmd/output.h>

#include <hostlib/com_error.h>
#include <platform/errorinfo.h>

#include <gtest/gtest.h>

#include <sstream>

TEST(VdsErrorText, TheCallsErrorInformationElseTheMessageWithItsNames) {
    constexpr auto kUnreachable = static_cast<HRESULT>(0xC0042502);
    // No error information: the table's text, the insert filled, the advice left to the event log.
    vdscmd::ForgetErrorInfo();
    EXPECT_EQ("0xC0042502: Subsystem \"filer9\" is offline or unreachable.", vdscmd::ErrorText(kUnreachable, {"filer9"}));

    // A failure returned as E_FAIL whose error information names the appliance.
    set_error_info_message(0xC0042502, std::u16string(u"filer7"));
    EXPECT_EQ("0x80004005: Subsystem \"filer7\" is offline or unreachable.", vdscmd::ErrorText(E_FAIL));
    // It answered for that call only.
    EXPECT_EQ("0x80004005: Unspecified error.", vdscmd::ErrorText(E_FAIL));

    // It also says more than a code's fixed text.
    set_error_info_message(0xC0042508, std::u16string(u"lun3"));
    EXPECT_EQ("0x8004240F: An attempt to resize LUN \"lun3\" failed. There is not enough space left in the containing "
              "aggregate.",
              vdscmd::ErrorText(VDS_E_NOT_ENOUGH_SPACE));

    // The management call's family is the event log's, not the user's.
    set_error_info_message(0xC00402F4, std::u16string(u"/vol/v/lun0"), std::u16string(u"zarvo-a"),
                           std::u16string(u"LUN is busy"));
    EXPECT_EQ("0x80004005: An attempt to offline LUN '/vol/v/lun0' failed on the filer zarvo-a. Error description: "
              "LUN is busy",
              vdscmd::ErrorText(E_FAIL));

    // Forgotten before a call, it does not answer for that call.
    set_error_info_message(0xC0042502, std::u16string(u"stale"));
    vdscmd::ForgetErrorInfo();
    EXPECT_EQ("0x80004005: Unspecified error.", vdscmd::ErrorText(E_FAIL));
}

TEST(VdsErrorText, LinesEndInALineFeedAloneAndABusyObjectSaysWhatToDo) {
    // A provider's reason over several lines, with Windows line ends and a bare one.
    std::ostringstream err;
    vdscmd::ReportFailure(err, "create-lun", "0x80004005: first line\r\nsecond line\rthird line\r\n");
    EXPECT_EQ("vdsctl: create-lun failed: 0x80004005: first line\nsecond line\nthird line\n", err.str());

    ICreateErrorInfo* creator = nullptr;
    ASSERT_EQ(S_OK, CreateErrorInfo(&creator));
    std::u16string description = u"the appliance said:\r\nvolume offline\r\n";
    creator->SetDescription(description.data());
    IErrorInfo* info = nullptr;
    creator->QueryInterface(IID_PPV_ARGS(&info));
    SetErrorInfo(0, info);
    info->Release();
    creator->Release();
    EXPECT_EQ("0x80004005: the appliance said:\nvolume offline", vdscmd::ErrorText(E_FAIL));

    // A message's first line and the appliance's reason after it are two
    // sentences, also where the lines are read as one.
    try {
        raise_com_error_with_reason(static_cast<HRESULT>(0xC004038E),
                                    u"HTTP POST - Server unexpectedly dropped the connection for this request",
                                    std::u16string(u"vol2"));
    } catch (const _com_error& e) {
        IErrorInfo* raised = e.ErrorInfo();
        SetErrorInfo(0, raised);
        if (raised) raised->Release();
    }
    EXPECT_EQ("0xC004038E: Failed to set the volume offline.\nHTTP POST - Server unexpectedly dropped the connection "
              "for this request",
              vdscmd::ErrorText(static_cast<HRESULT>(0xC004038E)));

    // The fixed text stays as it is; what to do follows it.
    vdscmd::ForgetErrorInfo();
    const std::string busy = vdscmd::ErrorText(VDS_E_ANOTHER_CALL_IN_PROGRESS);
    EXPECT_TRUE(busy.starts_with("0x80042404: Another operation is in progress on this object. Wait for")) << busy;
    EXPECT_NE(std::string::npos, busy.find("vdsctl watch")) << busy;
}
