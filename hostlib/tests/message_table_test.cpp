// The program's message table as text a person reads in the event log and in
// a message box: paragraphs, not lines cut where the source was wrapped;
// words neither doubled nor run together; one full stop.
#include <gtest/gtest.h>

#include <platform/message.h>
#include <platform/text.h>

#include <regex>
#include <string>

namespace {

#define MSG(id, name, text) MessageTableEntry{id, #name, text},
const MessageTableEntry kTable[] = {
#include "../res/messages.inc"
};
#undef MSG

TEST(MessageTable, EveryTextReadsAsText) {
    const struct {
        const char* rule;
        std::regex pattern;
    } faults[] = {
        // Paragraph breaks are taken out first: a line end is the text's last.
        {"a line cut inside a paragraph", std::regex("\r\n[\\s\\S]")},
        {"a bare carriage return", std::regex("\r(?!\n)")},
        {"an escape that makes one (%r)", std::regex("%r")},
        {"a doubled word", std::regex("\\b([A-Za-z]+) \\1\\b")},
        {"a closing quote run into the next word", std::regex("%[0-9]+'[A-Za-z]")},
        {"two full stops", std::regex("[^.]\\.\\.(?!\\.)")},
        {"a blank before a line end", std::regex(" \r\n")},
    };
    for (const MessageTableEntry& entry : kTable) {
        const std::string text = platform::wide_to_utf8_lossy(entry.text);
        for (const auto& fault : faults) {
            // A paragraph break may follow the first line; nothing else cuts a line.
            std::string checked = text;
            for (size_t at; (at = checked.find("\r\n\r\n")) != std::string::npos;) checked.replace(at, 4, "\n\n");
            EXPECT_FALSE(std::regex_search(checked, fault.pattern)) << entry.name << ": " << fault.rule << "\n" << text;
        }
    }
}

}  // namespace
