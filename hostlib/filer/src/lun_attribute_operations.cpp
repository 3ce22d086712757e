// LUN attributes, space reservation and status queries: the properties of a
// LUN (or file) that its listing does not carry.
#include <filer/filer_classes.h>
#include <hostlib/base64.h>
#include <platform/errors.h>

#include <concepts>
#include <memory>
#include <string>

#include "fapi_raise.h"

namespace {

// The appliance's error numbers for a LUN that has no attribute of that name.
constexpr int32_t kNoSuchAttribute = 9011;
constexpr int32_t kNoSuchAttributeAlternative = 13115;

// The longest raw write the Base64 encoder takes: b64_encoded_size of
// 0xFFFFFFFF - 2 in 32-bit arithmetic.
constexpr uint32_t kMaxRawWriteLength = 1431655765;

// Widens std::to_string's ASCII digits one char16_t per byte, so the text is exact for any
// integral type: 4096 gives u"4096" and -1 gives u"-1".
template <std::integral T>
std::u16string decimal_text(T value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// The flag is written only when the reply passes; on a refusal the raise leaves the caller's value
// as it was.
void CFilerREL64::fapi_lun_get_space_reservation_info(const WCHAR* path, bool& enabled) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-get-space-reservation-info");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_GET_SPACE_RESERVATION_INFO, path, name_in_messages(), reply.error_number(),
                   reply.reason());
    // Read from the reply's "is-enabled" child, under a different name than the "enable" child the
    // setter sends.
    enabled = reply.bool_value("is-enabled");
}

// Sends the wanted state as the "enable" child; the reply carries nothing to read back, so only a
// refusal is reported.
void CFilerREL64::fapi_lun_set_space_reservation_info(const WCHAR* path, bool enable) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-set-space-reservation-info");
    request.add("path", path).add_bool("enable", enable);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_SET_SPACE_RESERVATION_INFO, path, name_in_messages(), reply.error_number(),
                   reply.reason());
}

// Both flags are read from one reply and only after it passes, so a refusal leaves both caller
// values untouched.
void CFilerREL64::fapi_file_get_space_reservation_info(const WCHAR* path, bool& overwrite_enabled,
                                                       bool& fill_enabled) {
    auto server = open_server();
    fapi_request request(server.get(), "file-get-space-reservation-info");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_FILE_GET_SPACE_RESERVATION_INFO, path, name_in_messages(), reply.error_number(),
                   reply.reason());
    overwrite_enabled = reply.bool_value("is-overwrite-enabled");
    fill_enabled = reply.bool_value("is-fill-enabled");
}

// Unlike the LUN setter, this request names its flags with the same "is-…" names the getter reads.
void CFilerREL64::fapi_file_set_space_reservation_info(const WCHAR* path, bool overwrite_enabled, bool fill_enabled) {
    auto server = open_server();
    fapi_request request(server.get(), "file-set-space-reservation-info");
    request.add("path", path)
        .add_bool("is-overwrite-enabled", overwrite_enabled)
        .add_bool("is-fill-enabled", fill_enabled);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_FILE_SET_SPACE_RESERVATION_INFO, path, name_in_messages(), reply.error_number(),
                   reply.reason());
}

bool CFilerTovren::fapi_lun_get_attribute(const WCHAR* path, const WCHAR* name, std::u16string& value) {
    // Cleared first so that both the false return and a raise leave the caller with an empty value
    // rather than a stale one.
    value.clear();
    auto server = open_server();
    fapi_request request(server.get(), "lun-get-attribute");
    request.add("path", path).add("name", name);
    const fapi_reply reply = request.invoke();
    if (reply.passed()) {
        value = reply.text("value");
        return true;
    }
    // A missing attribute is an answer, not a failure.
    const int32_t error_number = reply.error_number();
    // Either of the two numbers counts as a missing attribute, so the caller can test for one with
    // the bool instead of catching; any other error is raised with the attribute name and path.
    if (error_number == kNoSuchAttribute || error_number == kNoSuchAttributeAlternative) return false;
    FAPI_RAISE(res::MSG_FAPI_LUN_GET_ATTRIBUTE, name, path, name_in_messages(), error_number, reply.reason());
}

void CFilerTovren::fapi_lun_set_attribute(const WCHAR* path, const WCHAR* name, const WCHAR* value) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-set-attribute");
    request.add("path", path).add("name", name).add("value", value);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_SET_ATTRIBUTE, value, name, path, name_in_messages(), reply.error_number(),
                   reply.reason());
}

// Reads length bytes at offset; the appliance sends them Base64-encoded, and they are decoded
// straight into the caller's buffer, which must hold at least length bytes.
void CFilerTovren::fapi_lun_read_raw(const WCHAR* path, uint64_t offset, uint32_t length, void* buffer) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-read-raw");
    request.add("path", path).add("offset", offset).add("length", length);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_READ_RAW, decimal_text(length), decimal_text(offset), path, name_in_messages(),
                   reply.error_number(), reply.reason());
    const std::string encoded = reply.narrow_text("encoded-data");
    auto* out = static_cast<unsigned char*>(buffer);
    // The output end is out + length, so the decoder never writes past the buffer even if the
    // reply carries more data than was asked for.
    const size_t decoded = b64_decode(encoded.data(), encoded.data() + encoded.size(), out, out + length);
    // A short reply leaves the rest of the buffer as it was.
    ReportAssertion(__FILE__, __LINE__, decoded == length);
}

// A length the encoder cannot take is refused before anything is sent, so no
// encoding buffer is ever sized by a wrapped count.
void CFilerTovren::fapi_lun_write_raw(const WCHAR* path, uint64_t offset, uint32_t length, const void* data) {
    // The limit is checked before any allocation or request; a larger length is reported as an
    // assertion and then raised as an invalid argument.
    if (length > kMaxRawWriteLength) {
        ReportAssertion(__FILE__, __LINE__, false);
        FAPI_RAISE(E_INVALIDARG);
    }
    // The buffer is sized from the already-bounded length, so the size computation cannot wrap.
    const size_t size = b64_encoded_size(length);
    auto encoded = std::make_unique_for_overwrite<char[]>(size);
    // make_unique_for_overwrite leaves the buffer uninitialised; the encoder is given the same
    // size it was allocated with and fills it.
    const size_t written = b64_encode(data, length, encoded.get(), size);
    ReportAssertion(__FILE__, __LINE__, written == size);
    // A zero count means nothing was encoded, so the request is refused rather than sent with no
    // data.
    if (written == 0) FAPI_RAISE(E_INVALIDARG);

    auto server = open_server();
    fapi_request request(server.get(), "lun-write-raw");
    // The encoded buffer is passed as a narrow string and goes out alongside the raw length, not
    // the encoded size.
    request.add("path", path).add("offset", offset).add("length", length).add_ansi("encoded-data", encoded.get());
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_WRITE_RAW, decimal_text(length), decimal_text(offset), path, name_in_messages(),
                   reply.error_number(), reply.reason());
}

void CFilerTovren::fapi_lun_restore_status(const WCHAR* path, bool& running) {
    // Set to false before the request, so a raise leaves "not running" rather than a stale true.
    running = false;
    auto server = open_server();
    fapi_request request(server.get(), "lun-restore-status");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_RESTORE_STATUS, path, name_in_messages(), reply.error_number(), reply.reason());
    running = reply.bool_value("is-running");
}

// The matching entries are appended after whatever the vector already holds; it is never cleared
// here.
void CFilerTovren::fapi_lun_snap_usage_list_info(const WCHAR* volume, const WCHAR* snapshot,
                                                 std::vector<fapi_lun_snap_usage_info_t>& usages) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-snap-usage-list-info");
    request.add("volume", volume).add("snapshot", snapshot);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_SNAP_USAGE_LIST_INFO, snapshot, volume, name_in_messages(), reply.reason());
    // Each child of "lun-snap-usage-luns" becomes one entry, with its backing store, path and
    // snapshot read as text.
    reply.for_each_child("lun-snap-usage-luns", [&](const fapi_elem& entry) {
        auto& usage = usages.emplace_back();
        usage.backing_store = entry.text("backing-store");
        usage.path = entry.text("path");
        usage.snapshot = entry.text("snapshot");
    });
}

// The answer is the appliance's "is-reservation-held" flag for the given port on that LUN; a
// refusal is raised, not returned as false.
bool CFilerPellion::fapi_is_port_has_scsi_reservations(const WCHAR* path, const WCHAR* port_name) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-port-has-scsi-reservations");
    request.add("path", path).add("portname", port_name);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_PORT_HAS_SCSI_RESERVATIONS, path, port_name, name_in_messages(), reply.reason());
    return reply.bool_value("is-reservation-held");
}

// Same flag as the port query, asked for the LUN as a whole with no port named.
bool CFilerPellion1::fapi_is_lun_has_reservations(const WCHAR* path) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-has-scsi-reservations");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_HAS_SCSI_RESERVATIONS, path, name_in_messages(), reply.reason());
    return reply.bool_value("is-reservation-held");
}

namespace {

// The clone and clone-split lists: a failed reply leaves the list as it was.
void list_clone_status(kx_server_rec* server, const char* request_name, const char* list, const WCHAR* path,
                       std::vector<fapi_lun_clone_status_info_t>& statuses) {
    // The caller opens the server and keeps it alive across this call; this helper only builds the
    // request and reads the list.
    fapi_request request(server, request_name);
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    // No raise here: a refused request returns quietly, so callers cannot tell a failure from an
    // empty list.
    if (!reply.passed()) return;
    // A capacity hint only; entries are still appended after any already in the vector.
    statuses.reserve(200);
    reply.for_each_child(list, [&](const fapi_elem& entry) {
        auto& status = statuses.emplace_back();
        status.blocks_completed = entry.int32_value("blocks-completed");
        status.blocks_total = entry.int32_value("blocks-total");
        status.path = entry.text("path");
    });
}

}  // namespace

// The split and the plain clone request differ only in the request name and the list child they
// read.
void CFilerOskarn::fapi_lun_clone_split_status_list_info(const WCHAR* path,
                                                         std::vector<fapi_lun_clone_status_info_t>& statuses) {
    auto server = open_server();
    list_clone_status(server.get(), "lun-clone-split-status-list-info", "clone-statusus", path, statuses);
}

void CFilerOskarn::fapi_lun_clone_status_list_info(const WCHAR* path,
                                                   std::vector<fapi_lun_clone_status_info_t>& statuses) {
    auto server = open_server();
    list_clone_status(server.get(), "lun-clone-status-list-info", "clone-status", path, statuses);
}

// The query is keyed by the initiator alone, with no LUN path; a refusal is raised, so false only
// ever means the appliance reported the initiator as not logged in.
bool CFilerOskarn::fapi_lun_initiator_logged_in(const std::u16string& initiator) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-initiator-logged-in");
    request.add("initiator", initiator);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_INITIATOR_LOGGED_IN, initiator, name_in_messages(), reply.reason());
    return reply.bool_value("is-logged-in");
}

// The inquiry values are asked for by initiator group, and the three strings are written only
// after the reply passes.
void CVintrel::fapi_lun_get_inquiry_info(const WCHAR* igroup, std::u16string& vendor_id, std::u16string& product_id,
                                         std::u16string& firmware_revision) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-get-inquiry-info");
    request.add("initiator-group-name", igroup);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_GET_INQUIRY_INFO, decimal_text(reply.error_number()),
                   reply.reason());
    vendor_id = reply.text("vendor-id");
    product_id = reply.text("product-id");
    firmware_revision = reply.text("firmware-revision");
}
