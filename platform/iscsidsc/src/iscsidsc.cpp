// The iSCSI discovery library of this platform, over open-iscsi's
// configuration: it reads the initiator's name file and records static targets
// as files, and starts nothing.
#include <platform/errors.h>
#include <platform/iscsidsc.h>
#include <platform/state_root.h>
#include <platform/text.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

// Gives the entry points default visibility under their C names, so a loader that looks them up by
// name finds them.
#define ISCSIDSC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kNameKey = "InitiatorName=";

std::string_view trim(std::string_view text) {
    // Strips blanks, tabs, CR and LF from both ends; an all-blank line becomes empty, e.g. "
    // InitiatorName=iqn.x \r" becomes "InitiatorName=iqn.x".
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first "InitiatorName=" line; comments and other keys are passed over.
std::optional<std::u16string> configured_node_name() {
    // A file that cannot be opened reads no lines and so gives no name.
    std::ifstream in(initiator_name_file());
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = trim(line);
        if (!text.starts_with(kNameKey)) continue;
        const std::string_view value = trim(text.substr(kNameKey.size()));
        auto wide = platform::utf8_to_wide(value);
        // Only the first matching line counts: if its value fails to convert, is empty or is
        // longer than MAX_ISCSI_NAME_LEN, there is no name and later lines are not tried.
        if (!wide || wide->empty() || wide->size() > MAX_ISCSI_NAME_LEN) return std::nullopt;
        return wide;
    }
    return std::nullopt;
}

// A node name becomes a file name: it must be one path component.
bool usable_target_name(std::string_view name) {
    // Rejects "." and "..", slashes and NULs, so the record lands directly inside the
    // static-targets directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> narrow(const WCHAR* text) {
    // A null text reads as empty, so a missing alias is recorded as an empty one; only a failed
    // conversion gives no value.
    if (!text) return std::string();
    return platform::wide_to_utf8(std::u16string_view(text, platform::wide_length(text)));
}

}  // namespace

ISCSIDSC_EXPORT ISDSC_STATUS GetIScsiInitiatorNodeNameW(WCHAR* initiatorNodeName) {
    if (!initiatorNodeName) return ERROR_INVALID_PARAMETER;
    const auto name = configured_node_name();
    if (!name) return ISDSC_INITIATOR_NODE_NOT_FOUND;
    // Copies the terminator too; the length check at 442 keeps this within MAX_ISCSI_NAME_LEN + 1
    // characters.
    std::memcpy(initiatorNodeName, name->c_str(), (name->size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

ISCSIDSC_EXPORT ISDSC_STATUS ReportIScsiInitiatorListW(ULONG* bufferSize, WCHAR* buffer) {
    if (!bufferSize) return ERROR_INVALID_PARAMETER;
    std::u16string list;
    // With a name the list is "iscsi_tcp\0" plus the final "\0", 11 characters; without one it is
    // two terminators.
    if (configured_node_name()) list.append(ISCSI_SOFTWARE_INITIATOR_NAME).push_back(u'\0');
    list.push_back(u'\0');
    if (list.size() == 1) list.push_back(u'\0');  // an empty list is still two terminators
    const ULONG needed = static_cast<ULONG>(list.size());
    const bool fits = buffer && *bufferSize >= needed;
    *bufferSize = needed;
    if (!fits) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

ISCSIDSC_EXPORT ISDSC_STATUS AddIScsiStaticTargetW(const WCHAR* targetName, const WCHAR* targetAlias,
                                                   ISCSI_TARGET_FLAGS targetFlags, BOOLEAN persist,
                                                   ISCSI_TARGET_MAPPINGW*, ISCSI_LOGIN_OPTIONS*,
                                                   ISCSI_TARGET_PORTAL_GROUPW*) {
    if (!targetName || platform::wide_length(targetName) > MAX_ISCSI_NAME_LEN) return ERROR_INVALID_PARAMETER;
    const auto name = narrow(targetName);
    const auto alias = narrow(targetAlias);
    // The record is one Key=value per line, so an alias holding a newline would add a line of its
    // own.
    if (!name || !alias || !usable_target_name(*name) || alias->find('\n') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    const auto directory = platform::state_dir("iscsi/static-targets");
    char flags[16];
    // For example, 0x2 is written as "0x00000002": ten characters and the terminator fit in 16.
    std::snprintf(flags, sizeof flags, "0x%08X", targetFlags);
    const std::string record = "TargetName=" + *name + "\nTargetAlias=" + *alias + "\nTargetFlags=" + flags +
                               "\nPersist=" + (persist ? "1" : "0") + "\n";
    // The target's name is the file's name, so registering the same name again overwrites the
    // earlier record.
    return platform::write_private_file(directory / *name, record) ? ERROR_SUCCESS : ISDSC_NON_SPECIFIC_ERROR;
}
