#pragma once
// A record of this host's started changes kept in the state root: one file,
// one line an entry of tab-separated fields, read and rewritten whole (written
// atomically and synced, so a service killed while writing leaves the old
// record or the new one, never half of one).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace state_record {

// The characters that separate values, and '%' itself, travel as %XX.
std::string Escape(const std::u16string& text);
std::u16string Unescape(std::string_view text);
std::vector<std::string> Split(std::string_view text, char separator);

// The record's file in the model's part of the state root.
std::filesystem::path File(const char* name);
std::vector<std::string> ReadLines(const std::filesystem::path& file);
bool WriteLines(const std::filesystem::path& file, const std::vector<std::string>& lines);

}  // namespace state_record
