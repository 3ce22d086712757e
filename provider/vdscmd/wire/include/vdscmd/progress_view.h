#pragma once
// How vdsctl shows an operation's progress, which the service sends as data:
// a bar drawn over itself on a terminal, one line per stage change anywhere
// else, and what the user must still be told as warnings at the end.
#include <vdscmd/wire.h>

#include <ostream>
#include <string>
#include <vector>

namespace vdscmd {

// A stage in words ("" for none).
std::string StageText(const wire::Progress& progress);
// A stage that stays true after the operation (a host that cannot see the
// LUN, a disk left behind): said again as a warning when the command ends.
bool StageIsWarning(uint32_t stage);

class ProgressView {
public:
    ProgressView(std::ostream& err, bool terminal) : m_err(err), m_terminal(terminal) {}

    void Show(const wire::Progress& progress);
    // Ends a bar's line, so that other text starts on a line of its own.
    void EndLine();
    // Ends the bar and prints the warnings gathered.
    void Finish();

private:
    void DrawBar(const wire::Progress& progress, const std::string& words);
    void PrintLine(uint32_t percent, const std::string& words);

    std::ostream& m_err;
    bool m_terminal;
    bool m_open = false;  // a bar is on the terminal's current line
    size_t m_width = 0;   // what the bar's line holds, to be covered
    bool m_printed = false;  // a line of progress went out (not a terminal)
    bool m_ended = false;    // and the last one, at 100%
    wire::Progress m_last;   // the last stage that was no warning
    std::vector<std::string> m_warnings;
};

}  // namespace vdscmd
