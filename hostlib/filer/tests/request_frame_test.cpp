/*
 * Tests building requests and reading replies. fapi_request adds children as UTF-8 text, skipping
 * empty optionals and null strings and refusing empty strings. fapi_elem, fapi_results and
 * fapi_reply read text, numbers, booleans and status from a results element made by make_reply.
 * fapi_reply additionally names its request when reporting an unreadable reply. The error records
 * raise their request's own wording, and fapi_unreadable_reply tells a reply the client could not
 * read from a reason the appliance gave.
 */
#include <filer/fapi_error.h>
#include <filer/request_frame.h>
#include <gtest/gtest.h>
#include <korvex/elem.h>
#include <korvex/results.h>

#include <functional>

#include "fapi_test_support.h"

namespace {

// A `results` element as the client hands it over, with text children.
ElemHandlePtr make_reply(const char* status, const char* reason, int error_number,
                         std::initializer_list<std::pair<const char*, const char*>> children = {}) {
    // The handle owns the results element, and the text children are added under it in the order
    // given.
    ElemHandlePtr reply(kx_results_make(status, reason, error_number));
    for (const auto& [name, text] : children) kx_child_add_text(reply.get(), name, text);
    return reply;
}

std::string child_text(const fapi_request& request, const char* name) {
    const char* text = kx_child_text(request.element(), name);
    // A null from kx_child_text becomes "<absent>", so a test can tell a skipped child from one
    // with empty text.
    return text ? text : "<absent>";
}

TEST(RequestFrame, ChildrenAreAddedInOrderAsUtf8Text) {
    // A null server is enough here, because the request is only built and never invoked.
    fapi_request request(nullptr, "lun-create-by-size");
    // Wide characters become UTF-8 bytes: é becomes C3 A9, and each of the two CJK characters
    // becomes three bytes.
    request.add("path", u"/vol/v\u00e9hicule/\u65e5\u672c")
        .add("size", uint64_t{104857600})
        .add("type", std::optional<int32_t>{})
        .add("space-reservation-enabled", std::optional<bool>{false})
        .add("lun-id", int32_t{-1})
        .add("initiator", static_cast<const WCHAR*>(nullptr))
        .add_ansi("os-type", "windows");
    EXPECT_EQ(child_text(request, "path"), "/vol/v\xc3\xa9hicule/\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(child_text(request, "size"), "104857600");
    EXPECT_EQ(child_text(request, "type"), "<absent>");
    EXPECT_EQ(child_text(request, "space-reservation-enabled"), "false");
    EXPECT_EQ(child_text(request, "lun-id"), "-1");
    EXPECT_EQ(child_text(request, "initiator"), "<absent>");
    std::vector<std::string> order;
    // Walking the children shows that skipped values leave no gap, and that the add_ansi child
    // comes last.
    for (kx_elem_rec *cursor = kx_children_begin(request.element()), *c; (c = kx_children_next(&cursor));)
        order.emplace_back(c->name);
    EXPECT_EQ(order, (std::vector<std::string>{"path", "size", "space-reservation-enabled", "lun-id", "os-type"}));
}

TEST(RequestFrame, AnEmptyValueIsRefusedBeforeAnythingIsSent) {
    fapi_request request(nullptr, "lun-offline");
    try {
        // The empty value throws from `add` itself, before anything could be invoked.
        request.add("path", u"");
        ADD_FAILURE() << "an empty value was accepted";
    } catch (const _com_error& error) {
        EXPECT_EQ(static_cast<uint32_t>(error.Error()), 0x80070057u);
    }
    // The refused child was never attached, so the request has no children at all.
    EXPECT_EQ(kx_children_begin(request.element()), nullptr);
}

TEST(ReplyReading, MissingValuesReadAsEmptyZeroOrTheTableDefault) {
    ElemHandlePtr owner = make_reply("passed", nullptr, -1, {{"size", "1234567890123"}, {"id", "42xyz"}});
    const fapi_results reply(owner.get());
    EXPECT_TRUE(reply.passed());
    EXPECT_EQ(reply.reason(), u"");
    // A value beyond 32 bits reads whole as int64.
    EXPECT_EQ(reply.int64_value("size"), 1234567890123);
    // Only the leading digits are read, so "42xyz" gives 42.
    EXPECT_EQ(reply.int32_value("id"), 42);
    EXPECT_EQ(reply.int32_value("missing"), 0);
    EXPECT_EQ(reply.text("missing"), u"");
    EXPECT_FALSE(reply.has_child("missing"));
    // A missing child reads as the table's default code 0, with no raise.
    EXPECT_EQ(reply.enum_value(volume_state_table, "state"), 0);
}

TEST(ReplyReading, AMissingOrUnknownBooleanRaises) {
    ElemHandlePtr owner = make_reply("passed", nullptr, -1, {{"online", "Enabled"}, {"mapped", "yes"}});
    const fapi_elem reply(owner.get());
    EXPECT_TRUE(reply.bool_value("online"));
    // A missing child reads as the empty word and raises just as bool_from_string("") does.
    expect_com_error(0xC00402FF, u"Unrecognized boolean string value ''.\r\n", [&] { reply.bool_value("busy"); });
    expect_com_error(0xC00402FF, u"Unrecognized boolean string value 'yes'.\r\n", [&] { reply.bool_value("mapped"); });
}

TEST(ReplyReading, NonAsciiReplyTextIsWidened) {
    ElemHandlePtr owner = make_reply("passed", nullptr, -1, {{"alias-name", "caf\xc3\xa9 \xe6\x97\xa5"}});
    // text widens the stored UTF-8 to UTF-16, while narrow_text returns the bytes unchanged.
    EXPECT_EQ(fapi_elem(owner.get()).text("alias-name"), u"caf\u00e9 \u65e5");
    EXPECT_EQ(fapi_elem(owner.get()).narrow_text("alias-name"), "caf\xc3\xa9 \xe6\x97\xa5");
}

TEST(ReplyReading, FailedReplyGivesErrorNumberAndReason) {
    ElemHandlePtr failed = make_reply("failed", "LUN not found", 9017);
    EXPECT_FALSE(fapi_results(failed.get()).passed());
    EXPECT_EQ(fapi_results(failed.get()).error_number(), 9017);
    EXPECT_EQ(fapi_results(failed.get()).reason(), u"LUN not found");
    ElemHandlePtr bare = make_reply("failed", nullptr, -1);
    // With no reason, the error number comes back as given (-1) and the reason reads "Unknown".
    EXPECT_EQ(fapi_results(bare.get()).error_number(), -1);
    EXPECT_EQ(fapi_results(bare.get()).reason(), u"Unknown");
}

// The parser's report spans lines (message, the reply's text, a caret); the
// reason is one line that names the request whose reply could not be read.
TEST(ReplyReading, AnUnparsedReplyIsOneLineNamingTheRequest) {
    const char* report = "Parsing error in results: Entity: line 1: parser error : Start tag expected, '<' not found \n"
                         "<html>\n^\n";
    // fapi_reply knows its request, so the reason names it. The parser's first line goes in
    // parentheses without its prefix or trailing space, and the reply text and caret lines are
    // dropped.
    EXPECT_EQ(fapi_reply(make_reply("failed", report, 13001), "lun-list-info").reason(),
              u"Parsing error in results: the reply to lun-list-info could not be read (Entity: line 1: parser error : "
              u"Start tag expected, '<' not found)");
    // fapi_results has no request name, so the same report says "a reply".
    EXPECT_EQ(fapi_results(make_reply("failed", report, 13001).get()).reason(),
              u"Parsing error in results: a reply could not be read (Entity: line 1: parser error : Start tag "
              u"expected, '<' not found)");
    // One line already: as the client worded it.
    EXPECT_EQ(fapi_reply(make_reply("failed", "Parsing error in results: XML is too deeply nested!", 13001), "x").reason(),
              u"Parsing error in results: XML is too deeply nested!");
}

// parse_igroup_info_list appends, so the default entry already in `groups` stays at index 0 and
// the two parsed groups land at 1 and 2.
TEST(ReplyReading, InitiatorGroupsAreAppendedInDocumentOrder) {
    ElemHandlePtr reply = make_reply("passed", nullptr, -1);
    kx_elem_rec* list = kx_child_add_text(reply.get(), "initiator-groups", "");
    const auto add_group = [&](const char* name, const char* os_type, const char* type, const char* lun_id,
                               std::initializer_list<const char*> initiators) {
        kx_elem_rec* group = kx_child_add_text(list, "initiator-group-info", "");
        kx_child_add_text(group, "initiator-group-name", name);
        if (os_type) kx_child_add_text(group, "initiator-group-os-type", os_type);
        kx_child_add_text(group, "initiator-group-type", type);
        if (lun_id) kx_child_add_text(group, "lun-id", lun_id);
        kx_elem_rec* members = kx_child_add_text(group, "initiators", "");
        for (const char* i : initiators)
            kx_child_add_text(kx_child_add_text(members, "initiator-info", ""), "initiator-name", i);
    };
    add_group("viaVDS.host1", "windows", "fcp", "3", {"10:00:00:00:c9:2b:51:2e", "10:00:00:00:c9:2b:51:2f"});
    add_group("iscsi-group", "vmware", "iscsi", nullptr, {});

    std::vector<fapi_igroup_info_t> groups(1);
    parse_igroup_info_list(fapi_elem(reply.get()).child("initiator-groups"), groups);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1].name, u"viaVDS.host1");
    // "windows" reads as os type 4 and "fcp" as type 0.
    EXPECT_EQ(groups[1].os_type, 4);
    EXPECT_EQ(groups[1].type, 0);
    EXPECT_EQ(groups[1].lun_id, 3);
    EXPECT_EQ(groups[1].initiators,
              (std::vector<std::u16string>{u"10:00:00:00:c9:2b:51:2e", u"10:00:00:00:c9:2b:51:2f"}));
    // "vmware" is not in the os-type table and reads as 0. "iscsi" reads as 1, and a missing
    // lun-id as 0.
    EXPECT_EQ(groups[2].os_type, 0);
    EXPECT_EQ(groups[2].type, 1);
    EXPECT_EQ(groups[2].lun_id, 0);
    EXPECT_TRUE(groups[2].initiators.empty());
}

TEST(FapiErrorRecords, PassedRepliesRaiseNothingFailedOnesTheirOwnMessage) {
    ElemHandlePtr passed = make_reply("passed", nullptr, -1);
    ElemHandlePtr failed = make_reply("failed", "No such LUN", 9017);

    // Raising a record over a passed reply throws nothing.
    EXPECT_NO_THROW(fapi_lun_list_info_error_t(passed.get(), u"filer1", u"/vol/v/l").raise());
    const fapi_lun_list_info_error_t lun_error(failed.get(), u"filer1", nullptr);
    EXPECT_FALSE(lun_error.passed());
    EXPECT_EQ(lun_error.error_number(), 9017);
    EXPECT_EQ(lun_error.filer_name(), u"filer1");
    // A null path is quoted as ''.
    expect_com_error(0xC004032E,
                     u"An attempt to obtain lun info for the lun '' on the filer 'filer1' failed. Error code: 9017. "
                     u"Error description: No such LUN.\r\n",
                     [&] { lun_error.raise(); });
    // An empty disk name is worded as 'every disk'.
    expect_com_error(0xC0040398,
                     u"An attempt to obtain disk info for the disk 'every disk' on the filer 'filer1' failed. Error "
                     u"code: 9017. Error description: No such LUN.\r\n",
                     [&] { fapi_disk_list_info_error_t(failed.get(), u"filer1", u"").raise(); });
    // Each record fills its own wording and HRESULT. The snapshot delete message names both the
    // snapshot and the volume.
    expect_com_error(0xC0040307,
                     u"An attempt to delete snapshot 'nightly.0' of the 'vol1' volume failed on the filer 'filer1'. "
                     u"Error code: 9017. Error description: No such LUN.\r\n",
                     [&] { fapi_snapshot_delete_error_t(failed.get(), u"filer1", u"vol1", u"nightly.0").raise(); });
}

// What the client could not read is told apart from what the appliance
// refused: every raise for a value of no known form, and the client's own
// failures for a reply that is no XML or lacks the envelope, but no reason
// the appliance gave.
TEST(RequestFrame, AnUnreadableReplyIsToldFromTheAppliancesRefusal) {
    const std::function<void()> raises[] = {
        [] { bool_from_string(""); },          [] { igroup_type_from_string("odd"); },
        [] { iscsi_adapter_state_from_string("odd"); }, [] { tandril_state_from_string("gone"); },
        [] { isid_from_string("40:00:01"); },
    };
    for (const auto& raise : raises) {
        try {
            raise();
            ADD_FAILURE() << "nothing was raised";
        } catch (const _com_error& error) {
            // Every converter raise above must read as unreadable, and a failure prints the
            // description that did not.
            EXPECT_TRUE(fapi_unreadable_reply(error.Description())) << to_utf8(error.Description());
        }
    }
    const struct {
        const char* reason;
        int error_number;
        bool unreadable;
    } reasons[] = {
        {"Parsing error in results: Opening and ending tag mismatch", 13001, true},
        {"No elements in response", 13011, true},
        {"No korvex element in response", 13011, true},
        {"No results element in response", 13011, true},
        {"No such LUN", 9017, false},
        {"LUN is mapped and online", 9013, false},
        {"Connection refused", 10061, false},
    };
    for (const auto& c : reasons) {
        const ElemHandlePtr reply = make_reply("failed", c.reason, c.error_number);
        // The reason is embedded inside a full error message, so fapi_unreadable_reply has to
        // recognise it within the surrounding wording. A one-line parse error reaches the message
        // unchanged through reason().
        const std::u16string told = u"An attempt to destroy lun '/vol/v/l' on the filer 'f' failed. Error code: 1. "
                                    u"Error description: " + fapi_results(reply.get()).reason() + u".\r\n";
        EXPECT_EQ(c.unreadable, fapi_unreadable_reply(told)) << c.reason;
    }
}

}  // namespace
