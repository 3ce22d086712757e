/*
 * Checks the classes hive, then the local machine hive, for a registry file that cannot be read.
 * unreadable_registry_text gives a one-line description for the first such hive.
 * report_unreadable_registry writes a "DCOM" error event for it, at most once per file and cause
 * in the process, tracked in a set under a mutex.
 */
#include "activation_event.h"

#include <platform/eventlog.h>
#include <platform/message.h>
#include <platform/guid.h>
#include <platform/registry.h>
#include <platform/text.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace platform {
namespace {

// The event takes three inserts: the class's GUID text, the hive file and the cause, in that
// order.
constexpr DWORD kServerRegistryUnreadable = 0xC0002710;  // EVENT_SERVER_REGISTRY_UNREADABLE
constexpr WCHAR kSource[] = u"DCOM";

// The system's words for a registry error, without the closing period, and
// what is wrong with the file.
std::u16string cause_of(LSTATUS error, const std::string& why) {
    WCHAR text[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, 512, nullptr);
    // A failed FormatMessageW returns 0, leaving an empty cause for the "error N" fallback.
    std::u16string cause(text, n);
    // Trailing line ends and the period are removed so that ": why" can follow the system's
    // sentence.
    while (!cause.empty() && (cause.back() == u'\n' || cause.back() == u'\r' || cause.back() == u'.'))
        cause.pop_back();
    if (cause.empty()) cause = utf8_to_wide_lossy("error " + std::to_string(error));
    return why.empty() ? cause : cause + u": " + utf8_to_wide_lossy(why);
}

// True the first time this process meets `file` failing for `cause`.
bool first_report(const std::u16string& file, const std::u16string& cause) {
    static std::mutex lock;
    static std::set<std::pair<std::u16string, std::u16string>> reported;
    std::lock_guard guard(lock);
    // emplace reports false when this file and cause pair is already in the set.
    return reported.emplace(file, cause).second;
}

}  // namespace

std::string unreadable_registry_text() {
    for (const HKEY hive : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE}) {
        std::string why;
        const LSTATUS error = registry_hive_error(hive, &why);
        if (error == ERROR_SUCCESS) continue;
        if (why.empty()) why = "error " + std::to_string(error);
        return "the registry cannot be read (" + registry_hive_file(hive).string() + ": " + why + ")";
    }
    return "";
}

void report_unreadable_registry(REFCLSID clsid) {
    // The classes that name the server first, then the service records the service manager reads.
    for (const HKEY hive : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE}) {
        std::string why;
        const LSTATUS error = registry_hive_error(hive, &why);
        if (error == ERROR_SUCCESS) continue;
        const std::u16string file = utf8_to_wide_lossy(registry_hive_file(hive).string());
        const std::u16string cause = cause_of(error, why);
        // Only the first unreadable hive is considered; once it has been reported, later calls
        // stop here without checking the next hive.
        if (!first_report(file, cause)) return;
        const std::u16string server = guid_to_wtext(clsid);
        bind_event_source(kSource, system_message_module(u"rpcss"));
        const HANDLE source = RegisterEventSourceW(nullptr, kSource);
        // The pair is already recorded, so if the source cannot be registered this failure is not
        // retried.
        if (!source) return;
        LPCWSTR inserts[] = {server.c_str(), file.c_str(), cause.c_str()};
        ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServerRegistryUnreadable, nullptr, 3, 0, inserts, nullptr);
        DeregisterEventSource(source);
        return;
    }
}

}  // namespace platform
