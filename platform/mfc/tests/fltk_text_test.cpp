/*
 * Table tests for the FLTK text helpers: line ends, '@' and '&' in labels, one-line list cells,
 * and ellipsis fitting under a fixed 6 px per character measure.
 */
#include <gtest/gtest.h>

#include "fltk_text.h"

namespace {

TEST(FltkText, WindowsLineEndsBecomeLineBreaksAndNoCarriageReturnReachesFltk) {
    struct Case {
        const char16_t* text;
        ui::Mnemonic mnemonic;
        const char* shown;
    };
    const Case cases[] = {
        {u"Failed to connect.\r\n\r\nPlease reinstall.", ui::Mnemonic::Keep, "Failed to connect.\n\nPlease reinstall."},
        {u"one\rtwo\r", ui::Mnemonic::Keep, "one\ntwo\n"},
        {u"a\r\n\r\rb", ui::Mnemonic::Keep, "a\n\n\nb"},  // a %r after a line end
        {u"\n\r", ui::Mnemonic::Keep, "\n\n"},
        {u"mail@host 100%", ui::Mnemonic::Keep, "mail@@host 100%"},
        {u"&Verify", ui::Mnemonic::Keep, "&Verify"},
        {u"&DNS name && IP\r\naddress:", ui::Mnemonic::Strip, "DNS name & IP\naddress:"},
        {u"caf\u00e9\r", ui::Mnemonic::Strip, "caf\xC3\xA9\n"},
    };
    for (const Case& c : cases) {
        const std::string shown = ui::fltk_label_text(c.text, c.mnemonic);
        EXPECT_EQ(shown, c.shown);
        // Apart from the expected text, this checks that no '\r' survives in any case.
        EXPECT_EQ(shown.find('\r'), std::string::npos);
    }
}

TEST(FltkText, ListCellsStayOneLineInTheirColumn) {
    // Unlike label text, each '\r' and '\n' becomes its own space, so "\r\n" gives two spaces.
    EXPECT_EQ(ui::fltk_cell_text(u"filer\r\n1\tx\rz"), "filer  1 x z");
}

// A text longer than its column ends in "..." within the column, cut between
// whole characters; one that fits is left alone.
TEST(FltkText, ACellLongerThanItsColumnIsCutWithAnEllipsis) {
    // Six pixels a character, as a fixed-width font would give.
    const auto measure = [](const std::string& text) {
        double width = 0;
        // Continuation bytes count 0, so each UTF-8 character is 6 px; the two-byte "é" is 6.
        for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 6;
        return width;
    };
    // 84 characters are 504 px; 252 px holds 42, and "..." takes three, leaving 39.
    const std::string name84(84, 'n');
    const struct {
        std::string cell;
        int width;
        std::string shown;
    } cases[] = {
        {"filer1", 60, "filer1"},
        {"filer1", 36, "filer1"},
        {"filer12", 36, "fil..."},
        {name84, 252, std::string(39, 'n') + "..."},
        {"caf\xC3\xA9-\xC3\xA9t\xC3\xA9", 42, "caf\xC3\xA9..."},
        {"abc", 10, "..."},
    };
    for (const auto& c : cases) {
        const std::string shown = ui::fit_cell_text(c.cell, c.width, measure);
        EXPECT_EQ(shown, c.shown) << c.cell;
        // "..." alone is 18 px and may exceed a tiny width, as "abc" at 10 does, so 18 is the
        // least bound.
        EXPECT_LE(measure(shown), std::max(c.width, 18)) << c.cell;
    }
}

}  // namespace
