// LUN operations: listing, creation, destruction, resizing, renaming, state,
// serial numbers and the largest possible size.
#include <filer/filer_classes.h>

#include "fapi_raise.h"
#include "operation_support.h"

#include <algorithm>

namespace {

// The reply's outcome kept for the caller, or raised when no caller takes it.
owned_ptr<fapi_error_t> lun_list_outcome(const fapi_reply& reply, const WCHAR* filer_name, const WCHAR* path) {
    // A null path is replaced by an empty string, because the error object is always built,
    // whether or not the reply passed.
    owned_ptr<fapi_error_t> outcome(new fapi_lun_list_info_error_t(reply.get(), filer_name, path ? path : u""));
    ReportAssertion(__FILE__, __LINE__, static_cast<bool>(outcome));
    return outcome;
}

// Fills one listing entry; the serial number is kept as narrow bytes while the path and backing
// snapshot are wide text.
void read_lun(const fapi_elem& entry, fapi_lun_info_t& lun) {
    lun.path = entry.text("path");
    lun.size = entry.int64_value("size");
    lun.read_only = entry.bool_value("read-only");
    lun.online = entry.bool_value("online");
    lun.mapped = entry.bool_value("mapped");
    lun.share_state = entry.enum_value(lun_share_state_table, "share-state");
    lun.backing_snapshot = entry.text("backing-snapshot");
    lun.serial_number = entry.narrow_text("serial-number");
}

}  // namespace

void CFilerQuilbe1::fapi_lun_list_info(const WCHAR* path, std::vector<fapi_lun_info_t>& luns,
                                       owned_ptr<fapi_error_t>* error) {
    // Reset first so that a slot reused from an earlier call never carries a stale error into this
    // one.
    if (error) error->reset();
    auto server = open_server();
    fapi_request request(server.get(), "lun-list-info");
    // A null or empty path sends no path child, and the single-LUN check further down is then
    // skipped.
    if (has_text(path)) request.add("path", path);
    const fapi_reply reply = request.invoke();
    owned_ptr<fapi_error_t> outcome = lun_list_outcome(reply, name_in_messages().c_str(), path);
    if (error) {
        // The caller judges the outcome (9017 is a missing LUN); nothing is read.
        error->reset(outcome.release());
        return;
    }
    // Without an error slot, the outcome is handed to raise(), and only then is the listing below
    // read.
    outcome->raise();
    // "No LUNs" is an empty list and "no such LUN" a refusal: a reply without
    // the list, or a look at one path that lists not that LUN, tells nothing.
    const fapi_elem list = reply.child("luns");
    if (!list)
        FAPI_RAISE(res::MSG_FAPI_LUN_LIST_INFO, path ? path : u"", name_in_messages(), reply.error_number(),
                   std::u16string(kNoLunList));
    // New entries go after what the caller already holds, and the search below looks only at those
    // new entries.
    const size_t first = luns.size();
    luns.reserve(first + 200);
    list.for_each_child([&](const fapi_elem& entry) { read_lun(entry, luns.emplace_back()); });
    if (!has_text(path)) return;
    const auto asked = std::find_if(luns.begin() + static_cast<std::ptrdiff_t>(first), luns.end(),
                                    [&](const fapi_lun_info_t& lun) { return lun.path == path; });
    // The requested path must match one listed entry exactly; if none does, the call is refused
    // even though the reply passed.
    if (asked == luns.end())
        FAPI_RAISE(res::MSG_FAPI_LUN_LIST_INFO, path, name_in_messages(), reply.error_number(),
                   std::u16string(kNoLunAtPath));
    // The one LUN asked for, whatever else came with it.
    fapi_lun_info_t lun = std::move(*asked);
    // Drops every appended entry, then puts back the match: with 3 entries held and a reply of 2
    // whose second matches, the vector grows to 5, shrinks to 3, and ends at 4.
    luns.resize(first);
    luns.push_back(std::move(lun));
}

bool CFilerQuilbe1::fapi_lun_list_info_ex(const WCHAR* path) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-list-info");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    lun_list_outcome(reply, name_in_messages().c_str(), path)->raise();
    bool mapped = false;
    // Each entry overwrites the flag, so the result is the last listed LUN's "mapped"; it stays
    // false if no entry is visited.
    reply.for_each_child("luns", [&](const fapi_elem& entry) { mapped = entry.bool_value("mapped"); });
    return mapped;
}

namespace {

// The two optional children of every LUN creation, in their order.
void add_creation_options(fapi_request& request, std::optional<int32_t> os_type, std::optional<bool> reservation,
                          const CFilerQuilbe1& filer) {
    // The OS type goes out as its string form and the reservation through the filer's own flag
    // value, each only when the caller supplied it.
    if (os_type) request.add_ansi("type", lun_os_type_to_string(*os_type));
    if (reservation) request.add_bool("space-reservation-enabled", filer.space_reservation_flag_value(*reservation));
}

}  // namespace

void CFilerQuilbe1::fapi_lun_create_by_size(const WCHAR* path, uint64_t size, std::optional<int32_t> os_type,
                                            std::optional<bool> space_reservation, int64_t& actual_size) {
    // Zeroed first so that a raised failure leaves 0 as the reported size.
    actual_size = 0;
    auto server = open_server();
    fapi_request request(server.get(), "lun-create-by-size");
    request.add("path", path).add("size", size);
    add_creation_options(request, os_type, space_reservation, *this);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) {
        // The failure reason goes to the debug output with the file and line before the raise.
        debug_print(u"fapi_lun_create_by_size failed ...reason = %s", u"" __FILE__, __LINE__, reply.reason());
        FAPI_RAISE(res::MSG_FAPI_LUN_CREATE_BY_SIZE, path, name_in_messages(), reply.error_number(), reply.reason());
    }
    actual_size = reply.int64_value("actual-size");
}

void CFilerQuilbe1::fapi_lun_create_from_file(const WCHAR* file_path, const WCHAR* lun_path,
                                              std::optional<int32_t> os_type, std::optional<bool> space_reservation,
                                              int64_t& actual_size) {
    // As with creation by size, 0 is what the caller keeps if the request is refused.
    actual_size = 0;
    auto server = open_server();
    fapi_request request(server.get(), "lun-create-from-file");
    // The new LUN is the "path" child and the existing file is "file-name", the reverse of this
    // method's parameter order.
    request.add("path", lun_path).add("file-name", file_path);
    add_creation_options(request, os_type, space_reservation, *this);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_CREATE_FROM_FILE, lun_path, file_path, name_in_messages(), reply.error_number(),
                   reply.reason());
    actual_size = reply.int64_value("actual-size");
}

void CFilerQuilbe1::fapi_lun_create_from_snapshot(const WCHAR* path, const WCHAR* snapshot_lun_path,
                                                  std::optional<int32_t> os_type,
                                                  std::optional<bool> space_reservation, int64_t& actual_size) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-create-from-snapshot");
    request.add("path", path).add("snapshot-lun-path", snapshot_lun_path);
    add_creation_options(request, os_type, space_reservation, *this);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_CREATE_FROM_SNAPSHOT, path, snapshot_lun_path, name_in_messages(),
                   reply.error_number(), reply.reason());
    actual_size = reply.int64_value("actual-size");
}

void CFilerQuilbe1::fapi_lun_destroy(const WCHAR* path, std::optional<bool> force) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-destroy");
    // The optional force is handed to add unchanged, so any handling of an absent value is the
    // request's.
    request.add("path", path).add("force", force);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_DESTROY, path, name_in_messages(), reply.error_number(), reply.reason());
}

void CFilerQuilbe1::fapi_lun_resize(const WCHAR* path, uint64_t size, std::optional<bool> force,
                                    int64_t& actual_size, int32_t* error_number) {
    // Starts at 1, which is what the caller still sees when the request passes or fails before a
    // reply; a refusal replaces it with the appliance's number before the raise.
    if (error_number) *error_number = 1;
    auto server = open_server();
    fapi_request request(server.get(), "lun-resize");
    request.add("path", path).add("size", size).add("force", force);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) {
        // The caller maps some refusals (too large, too small a step) to codes of its own.
        if (error_number) *error_number = reply.error_number();
        FAPI_RAISE(res::MSG_FAPI_LUN_RESIZE, path, name_in_messages(), reply.error_number(), reply.reason());
    }
    actual_size = reply.int64_value("actual-size");
}

// The path is narrow on the wire and widened only to build the refusal message.
void CFilerQuilbe1::fapi_lun_offline(const char* path) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-offline");
    request.add_ansi("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_LUN_OFFLINE, widened(path), name_in_messages(), reply.reason());
}

void CFilerQuilbe1::fapi_lun_online(const char* path) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-online");
    request.add_ansi("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_LUN_ONLINE, widened(path), name_in_messages(), reply.reason());
}

void CFilerQuilbe1::fapi_lun_set_serial_number(const char* path, const char* serial_number) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-set-serial-number");
    // Both path and serial number go out narrow; the message widens them and lists the serial
    // number first.
    request.add_ansi("path", path).add_ansi("serial-number", serial_number);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_SET_SERIAL_NUMBER, widened(serial_number), widened(path), name_in_messages(),
                   reply.reason());
}

// The serial number is kept as the appliance's bytes: it is compared with what
// the host's SCSI inquiry reports.
void CFilerQuilbe1::fapi_lun_get_serial_number(const char* path, std::string& serial_number) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-get-serial-number");
    request.add_ansi("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_GET_SERIAL_NUMBER, widened(path), name_in_messages(), reply.reason());
    serial_number = reply.narrow_text("serial-number");
}

// The request is "lun-move", with the destination first; the refusal message names neither path.
void CFilerREL64::fapi_lun_rename(const WCHAR* new_path, const WCHAR* path) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-move");
    request.add("new-path", new_path).add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_LUN_RENAME, name_in_messages(), reply.error_number(), reply.reason());
}

void CFilerTovren::fapi_lun_get_maxsize(const WCHAR* path, int64_t& without_snapshot_reserve,
                                        int64_t& with_snapshot_reserve) {
    without_snapshot_reserve = 0;
    with_snapshot_reserve = 0;
    auto server = open_server();
    fapi_request request(server.get(), "lun-get-maxsize");
    // The LUN type is always sent as "windows", so the sizes returned are for that type.
    request.add("path", path).add_ansi("type", "windows");
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_LUN_GET_MAXSIZE, path, name_in_messages(), reply.reason());
    // Both limits are read from the one reply; the zeros set above remain if the request is
    // refused.
    without_snapshot_reserve = reply.int64_value("without-snapshot-reserve");
    with_snapshot_reserve = reply.int64_value("with-snapshot-reserve");
}
