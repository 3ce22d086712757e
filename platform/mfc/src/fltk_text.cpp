/*
 * Converts UTF-16 system text into UTF-8 that FLTK shows as written. Labels get '@' doubled and
 * each Windows line end collapsed to '\n', and '&' marks are optionally stripped. List cells are
 * flattened to one line, and fit_cell_text then shortens such a cell to a pixel width.
 */
#include "fltk_text.h"

#include <vector>

#include <platform/text.h>

namespace ui {

std::string fltk_label_text(std::u16string_view text, Mnemonic mnemonic) {
    const std::string in = platform::wide_to_utf8_lossy(text);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '@') {
            out += "@@";
        } else if (c == '\r') {
            out += '\n';
            // A '\r' followed by '\n' is a single line end, so the '\n' is skipped; a lone '\r'
            // still gives one break.
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (c == '&' && mnemonic == Mnemonic::Strip) {
            // In Strip mode a lone '&' is dropped and "&&" yields one '&'; a trailing '&' yields
            // nothing.
            if (i + 1 < in.size() && in[i + 1] == '&') out += in[++i];
        } else {
            out += c;
        }
    }
    return out;
}

std::string fltk_cell_text(std::u16string_view text) {
    std::string cell = platform::wide_to_utf8_lossy(text);
    for (char& c : cell)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return cell;
}

std::string fit_cell_text(const std::string& cell, int width, const std::function<double(const std::string&)>& measure) {
    if (measure(cell) <= width) return cell;
    // The longest prefix, whole UTF-8 characters, that fits with the ellipsis.
    std::vector<size_t> ends{0};
    for (size_t i = 1; i <= cell.size(); ++i)
        if (i == cell.size() || (static_cast<unsigned char>(cell[i]) & 0xC0) != 0x80) ends.push_back(i);
    size_t low = 0, high = ends.size() - 1;
    while (low < high) {
        // Rounding up keeps mid above low so the loop always narrows; low ends at the most
        // characters that fit with "...", or 0 if none do.
        const size_t mid = (low + high + 1) / 2;
        if (measure(cell.substr(0, ends[mid]) + "...") <= width) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return cell.substr(0, ends[low]) + "...";
}

}  // namespace ui
