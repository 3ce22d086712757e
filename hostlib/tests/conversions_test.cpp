/*
 * Tests the text and binary conversion helpers. GUIDs are formatted and built from raw bytes,
 * narrow and wide strings convert with a cap of kMaxConvertedChars, and UTF-16 units are encoded
 * as hex digits. WWNs are formatted and parsed, with parse errors raised as _com_error. Base64 is
 * encoded and decoded into caller buffers. Small utilities build volume paths and igroup names,
 * convert time_t to FILETIME and search multi-strings. guid_of_bytes lays raw bytes into a GUID so
 * that the expected text shows how each field's bytes are ordered.
 */
#include <hostlib/base64.h>
#include <hostlib/com_error.h>
#include <hostlib/conversions.h>
#include <hostlib/utilities.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the first 16 bytes of a 17-byte literal (the 17th is its NUL) straight into the GUID, in
// memory order.
GUID guid_of_bytes(const char (&bytes)[17]) {
    GUID g;
    std::memcpy(&g, bytes, sizeof g);
    return g;
}

}  // namespace

TEST(GuidText, PrintsFieldsInTheirLittleEndianLayout) {
    // The bytes '1' to '4' (0x31 to 0x34) form Data1, which prints as 34333231 because the field
    // is read little-endian. Data4 prints in byte order, so '9' and '0' show as 3930.
    const GUID g = guid_of_bytes("1234567890\0\0\0\0\0\0");
    EXPECT_EQ(GuidToString(g), "34333231-3635-3837-3930-000000000000");
    EXPECT_EQ(GuidToWString(g), u"34333231-3635-3837-3930-000000000000");
    EXPECT_EQ(GuidToString(GUID_NULL), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidText, FromBytesTakesAtMostSixteenBytesOverZeros) {
    // Nine bytes fill the start of the GUID and the other seven are zero.
    const GUID nine = GuidFromBytes("ABCDEFGHI", 9);
    EXPECT_EQ(std::memcmp(&nine, "ABCDEFGHI\0\0\0\0\0\0\0", 16), 0);
    GUID twenty;
    // With twenty bytes, only the first sixteen are copied and WXYZ is ignored.
    GuidFromBytes("0123456789abcdefWXYZ", 20, twenty);
    EXPECT_EQ(std::memcmp(&twenty, "0123456789abcdef", 16), 0);
}

TEST(NarrowWide, MapsBytesToUnitsOfTheSameValue) {
    // Each byte becomes the UTF-16 unit of the same value and back, so 0xE9 maps to U+00E9.
    EXPECT_EQ(StringToWString("a\xE9z"), u"a\u00E9z");
    EXPECT_EQ(WStringToString(u"a\u00E9z"), "a\xE9z");
    // The narrow text ends before the first unit without a single-byte form.
    EXPECT_EQ(WStringToString(u"ab\u0100cd"), "ab");
    // 5000-character inputs come back cut to kMaxConvertedChars, in both directions.
    EXPECT_EQ(StringToWString(std::string(5000, 'x')).size(), kMaxConvertedChars);
    EXPECT_EQ(WStringToString(std::u16string(5000, u'x')).size(), kMaxConvertedChars);
}

TEST(UnicodeBinary, RoundTripsOutsideTheBasicPlaneAsTwoUnits) {
    const std::u16string name = u"Ab \u00E9\u65E5\U0001F600";
    const std::string encoded = EncodeUnicodeBinary(name);
    // Each UTF-16 unit becomes four upper-case hex digits: 'A' is 0041. U+1F600 is stored as the
    // surrogate pair D83D DE00, so it takes eight digits.
    EXPECT_EQ(encoded, "00410062002000E965E5D83DDE00");
    EXPECT_EQ(DecodeUnicodeBinary(encoded), name);
    EXPECT_EQ(EncodeUnicodeBinary(u""), "");
}

TEST(UnicodeBinary, DecodesEitherCaseAndRefusesMalformedText) {
    const struct {
        const char* text;
        std::u16string expected;
    } cases[] = {
        {"00410062", u"Ab"}, {"004a", u"J"}, {"004A", u"J"}, {"", u""},
        {"0041006200", u""},  // not a multiple of four
        {"00G1", u""},        // not a hex digit
    };
    // Any malformed input yields an empty string rather than a partial result, so "0041006200"
    // does not decode to "Ab".
    for (const auto& c : cases) EXPECT_EQ(DecodeUnicodeBinary(c.text), c.expected) << c.text;
}

TEST(Wwn, FormatsSixteenCharactersAsLowerCasePairs) {
    // Sixteen characters become eight lower-case pairs joined by colons.
    EXPECT_EQ(FormatWwn(u"A1B2C3D4E5F60718"), u"a1:b2:c3:d4:e5:f6:07:18");
    EXPECT_EQ(FormatWwn(u"A1B2C3"), u"");  // short input is not read past its end
}

TEST(Wwn, ParsesColonSeparatedPairsAndRaisesOnMissingFields) {
    BYTE wwn[8] = {};
    // A one-digit field is accepted, so the last "1" is read as 0x01. Hex digits may be either
    // case.
    wwn_from_string(u"20:00:00:01:86:F7:c7:1", wwn);
    const BYTE expected[8] = {0x20, 0x00, 0x00, 0x01, 0x86, 0xf7, 0xc7, 0x01};
    EXPECT_TRUE(IsEqualWwn(wwn, expected));
    try {
        // Seven fields instead of eight raise 0xC0040298, and its description is that code's
        // message-table text.
        wwn_from_string(u"20:00:00:01:86:f7:c7", wwn);
        FAIL() << "seven fields must raise";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), static_cast<HRESULT>(0xC0040298));
        EXPECT_EQ(e.Description(), u"Invalid WWNN or WWPN format\r\n");
    }
}

TEST(Base64, EncodesWithPaddingAndRefusesAShortBuffer) {
    char out[16];
    // The returned size counts the NUL: 4 output characters plus 1 gives 5, which matches
    // b64_encoded_size(3).
    EXPECT_EQ(b64_encode("abc", 3, out, sizeof out), 5u);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(b64_encode("ab", 2, out, sizeof out), 5u);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(b64_encode("a", 1, out, sizeof out), 5u);
    EXPECT_STREQ(out, "YQ==");
    // A 4-byte buffer cannot hold "YWJj" and its NUL, so 0 is returned.
    EXPECT_EQ(b64_encode("abc", 3, out, 4), 0u);
    EXPECT_EQ(b64_encoded_size(3), 5u);
    // The size is a 32-bit figure: it wraps for the largest lengths.
    EXPECT_EQ(b64_encoded_size(0xFFFFFFFDu), 1431655765u);
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsWhenTheOutputIsFull) {
    const std::string text = "YW Jj\r\n==";
    unsigned char out[8] = {};
    // The space, CR and LF are skipped, and "YWJj" decodes to the 3 bytes "abc".
    EXPECT_EQ(b64_decode(text.data(), text.data() + text.size(), out, out + sizeof out), 3u);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
    unsigned char two[2] = {};
    // With only 2 bytes of room, decoding stops after "ab" and returns 2.
    EXPECT_EQ(b64_decode(text.data(), text.data() + text.size(), two, two + 2), 2u);
    EXPECT_EQ(std::memcmp(two, "ab", 2), 0);
}

TEST(Utilities, VolumePathsAndNames) {
    // The qtree segment and the LUN segment are each left out when empty, leaving no doubled or
    // trailing slash.
    EXPECT_EQ(make_volume_path(u"vol1", u"", u"lun0"), u"/vol/vol1/lun0");
    EXPECT_EQ(make_volume_path(u"vol1", u"q1", u"lun0"), u"/vol/vol1/q1/lun0");
    EXPECT_EQ(make_volume_path(u"vol1", u"q1", u""), u"/vol/vol1/q1");
    EXPECT_EQ(make_volume_path(u"vol1", u"", u""), u"/vol/vol1");
    // The igroup name is the node name with "viaVDS." put in front.
    EXPECT_EQ(MakeIgroupName(u"iqn.1991-05.com.example:host"), u"viaVDS.iqn.1991-05.com.example:host");
}

TEST(Utilities, FileTimeCountsFrom1601) {
    FILETIME ft{};
    time_t_to_filetime(0, &ft);
    // time_t 0 maps to the FILETIME count of the Unix epoch.
    EXPECT_EQ((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, 116444736000000000ull);
    time_t_to_filetime(-1, &ft);
    // One second earlier is 10,000,000 fewer 100-ns ticks, so negative times are carried back
    // rather than clamped.
    EXPECT_EQ((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, 116444736000000000ull - 10000000ull);
}

TEST(Utilities, FindInMultiStringReturnsTheFirstTextHoldingThePattern) {
    const WCHAR list[] = u"MSFT\0KORVEX  LUN extra\0QTX\0";
    // The list is NUL-separated texts ending in a double NUL. A text matches if it holds the
    // pattern anywhere, and the pointer returned is the start of that whole text.
    const WCHAR* found = FindInMultiString(list, u"KORVEX  LUN");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::u16string(found), u"KORVEX  LUN extra");
    EXPECT_EQ(FindInMultiString(list, u"NONE"), nullptr);
    // An empty list finds nothing.
    EXPECT_EQ(FindInMultiString(u"", u"M"), nullptr);
}
