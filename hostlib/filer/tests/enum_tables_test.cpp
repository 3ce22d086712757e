/*
 * Checks the name-to-code tables and the string converters built on them. Table lookups match only
 * the exact word and give 0 for any other. Some converters fall back to a default code, while
 * others raise a _com_error whose description quotes the word they could not read. Converters from
 * code to word give the empty word, or "do not know", outside their range. expect_com_error checks
 * both the HRESULT and the description text of each raise.
 */
#include <filer/enum_tables.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fapi_test_support.h"

namespace {

// Holds a reference to one of the global tables, so no table is copied into the cases.
struct table_case {
    const enum_name_table& table;
    const char* word;
    int32_t code;
};

TEST(EnumNameTables, ExactWordsGiveTheirCodesAnyOtherWordTheDefault) {
    // Lookups are exact: a capital letter, a trailing space or the empty word each give 0. "trad"
    // and "trad aggr" are distinct words with distinct codes.
    const table_case cases[] = {
        {aggr_state_table, "online", 3},
        {aggr_state_table, "Online", 0},
        {aggr_state_table, "", 0},
        {aggr_state_table, "restricted", 7},
        {volume_state_table, "unknown", 1},
        {volume_state_table, "Unknown", 0},
        {volume_state_table, "online ", 0},
        {disk_raid_type_table, "dparity", 3},
        {disk_raid_state_table, "present", 7},
        {disk_raid_state_table, "reconstructing", 6},
        {aggr_type_table, "trad aggr", 2},
        {aggr_type_table, "trad", 3},
        {lun_share_state_table, "write", 5},
        {lun_share_state_table, "unknown", 1},
        {igroup_os_type_table, "linux", 7},
        {igroup_os_type_table, "vmware", 0},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the trace names the word of any case that fails.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.table.enum_from_name(c.word), c.code);
    }
}

// Accepts true/enabled and false/disabled in any case. Any other word, the empty one included,
// raises with the word quoted. bool_to_string always writes lower case.
TEST(EnumConverters, BooleanWordsIgnoreCaseAndAnyOtherWordRaises) {
    EXPECT_TRUE(bool_from_string("TRUE"));
    EXPECT_TRUE(bool_from_string("Enabled"));
    EXPECT_FALSE(bool_from_string("disabled"));
    EXPECT_FALSE(bool_from_string("False"));
    expect_com_error(0xC00402FF, u"Unrecognized boolean string value 'yes'.\r\n", [] { bool_from_string("yes"); });
    expect_com_error(0xC00402FF, u"Unrecognized boolean string value ''.\r\n", [] { bool_from_string(""); });
    EXPECT_STREQ(bool_to_string(true), "true");
    EXPECT_STREQ(bool_to_string(false), "false");
}

// Each converter raises its own HRESULT, and its description ends with the word as given. An empty
// word therefore leaves nothing after the colon.
TEST(EnumConverters, RaisingConvertersNameTheWordTheyCannotRead) {
    EXPECT_EQ(igroup_type_from_string("iscsi"), 1);
    EXPECT_EQ(iscsi_adapter_state_from_string("partner"), 3);
    EXPECT_EQ(tandril_state_from_string("Broken-Off"), 3);
    expect_com_error(0xC00402B6, u"Unrecognized initiator group type: FCP\r\n", [] { igroup_type_from_string("FCP"); });
    expect_com_error(0xC00402B6, u"Unrecognized initiator group type: \r\n", [] { igroup_type_from_string(""); });
    expect_com_error(0xC00402E1, u"Unrecognized iSCSI adapter state: Online\r\n",
                     [] { iscsi_adapter_state_from_string("Online"); });
    expect_com_error(0xC0040312, u"Unrecognized tandril state: gone\r\n", [] { tandril_state_from_string("gone"); });
}

TEST(EnumConverters, TandrilWordsWithTheirDefaults) {
    EXPECT_EQ(tandril_contents_from_string("Replica"), 2);
    // An unknown contents word falls back to 0 rather than raising.
    EXPECT_EQ(tandril_contents_from_string("copy"), 0);
    // The last and current transfer-type converters expect different spellings: "scheduled" for
    // the last transfer, "schedule" for the current one. Each gives 0 for the other's word.
    EXPECT_EQ(tandril_last_transfer_type_from_string("scheduled"), 3);
    EXPECT_EQ(tandril_last_transfer_type_from_string("schedule"), 0);
    EXPECT_EQ(tandril_current_transfer_type_from_string("schedule"), 3);
    EXPECT_EQ(tandril_current_transfer_type_from_string("scheduled"), 0);
    // A trailing space is still read as "Transferring", unlike the exact table lookups above.
    EXPECT_EQ(tandril_status_from_string("Transferring "), 2);
    EXPECT_EQ(tandril_status_from_string("In-Sync"), 10);
    EXPECT_EQ(tandril_status_from_string("Idle with restart checkpoint"), 1);
    // "broken" reads as 11, and 11 writes back as "unrecognized", so this word does not survive a
    // round trip.
    EXPECT_EQ(tandril_status_from_string("broken"), 11);
    EXPECT_EQ(std::u16string(tandril_state_to_string(3)), u"broken-off");
    // State 6 and status 0 have no word of their own and write as "do not know".
    EXPECT_EQ(std::u16string(tandril_state_to_string(6)), u"do not know");
    EXPECT_EQ(std::u16string(tandril_status_to_string(11)), u"unrecognized");
    EXPECT_EQ(std::u16string(tandril_status_to_string(0)), u"do not know");
}

TEST(EnumConverters, CodesOutsideTheirTableGiveTheEmptyWord) {
    EXPECT_STREQ(lun_os_type_to_string(1), "windows");
    EXPECT_STREQ(lun_os_type_to_string(5), "image");
    EXPECT_STREQ(lun_os_type_to_string(7), "");
    EXPECT_STREQ(igroup_os_type_to_string(1), "unknown");
    // igroup_os_type 1 writes "unknown", but 0 has no word and gives "".
    EXPECT_STREQ(igroup_os_type_to_string(0), "");
    EXPECT_STREQ(igroup_type_to_string(2), "unknown");
    EXPECT_STREQ(igroup_type_to_string(3), "");
    // Log levels write their own number as text up to 7. Both 8 and -1 give the empty word.
    EXPECT_STREQ(log_level_to_string(7), "7");
    EXPECT_STREQ(log_level_to_string(8), "");
    EXPECT_STREQ(log_level_to_string(-1), "");
}

TEST(EnumConverters, IsidIsSixHexadecimalFields) {
    // Fields are one or two hex digits in either case, and text after the sixth field is ignored.
    EXPECT_EQ(isid_from_string("40:00:01:37:00:00"), (fapi_isid_t{0x40, 0x00, 0x01, 0x37, 0x00, 0x00}));
    EXPECT_EQ(isid_from_string("4:A:b:37:0:ff trailing"), (fapi_isid_t{0x04, 0x0a, 0x0b, 0x37, 0x00, 0xff}));
    // Fewer than six fields, or a non-hex field, raises with the whole text quoted.
    expect_com_error(0xC0040340, u"Invalid ISID format '40:00:01'.\r\n", [] { isid_from_string("40:00:01"); });
    expect_com_error(0xC0040340, u"Invalid ISID format '40:00:01:37:00:zz'.\r\n",
                     [] { isid_from_string("40:00:01:37:00:zz"); });
}

TEST(EnumConverters, WwnTextIsEightHexadecimalFields) {
    BYTE wwn[8] = {};
    // The converter writes eight bytes into the caller's buffer. Hex digits in either case are
    // read alike.
    wwn_from_ansi_string("10:00:00:00:c9:2B:51:2e", wwn);
    const BYTE expected[8] = {0x10, 0x00, 0x00, 0x00, 0xc9, 0x2b, 0x51, 0x2e};
    EXPECT_EQ(std::memcmp(wwn, expected, 8), 0);
    // Seven fields raise, and the fixed message does not quote the text.
    expect_com_error(0xC0040298, u"Invalid WWNN or WWPN format\r\n",
                     [&] { wwn_from_ansi_string("10:00:00:00:c9:2b:51", wwn); });
}

}  // namespace
