// LUN mapping, initiator groups, and the appliance's Fibre Channel and iSCSI
// target adapters with the initiators logged in through them.
#include <arpa/inet.h>
#include <filer/filer_classes.h>
#include <platform/clock.h>
#include <platform/text.h>

#include <set>

#include "fapi_raise.h"
#include "operation_support.h"

namespace {

// The pause taken after each missing-LUN answer in wait_lun_available_after_break. With a count of
// 2 there are three failed checks, which wait about 15 seconds in all before giving up.
constexpr DWORD kBreakRetryDelayMs = 5000;
// Named in the failure message when the adapter is null. fapi_request::add leaves a null value
// out, so such a request names no adapter.
const WCHAR* const kAllAdapters = u"<All adapters>";

// Matches "true" or "enabled" in any letter case. Any other text gives false, including the empty
// text read for a missing child.
bool is_true_word(std::string_view word) {
    return platform::compare_narrow_nocase(word, "true") == 0 || platform::compare_narrow_nocase(word, "enabled") == 0;
}

// Numbers are read from their leading digits, so a missing or non-numeric child gives 0. state is
// written only when its child exists; otherwise it keeps the value the record was constructed
// with.
void read_fcp_adapter(const fapi_elem& entry, fapi_fcp_adapter_info_t& adapter) {
    adapter.adapter = entry.narrow_text("adapter");
    adapter.node_name = entry.narrow_text("node-name");
    adapter.adapter_type = entry.narrow_text("adapter-type");
    adapter.port_id = entry.int32_value("port-id");
    adapter.port_address = entry.int32_value("port-address");
    adapter.port_name = entry.narrow_text("port-name");
    // A standby port is reported as a true word; anything else is an active port.
    adapter.standby = is_true_word(entry.narrow_text("standby"));
    adapter.media_type = entry.narrow_text("media-type");
    if (entry.has_child("state")) adapter.state = entry.narrow_text("state");
}

void read_fcp_initiator(const fapi_elem& entry, fapi_fcp_initiator_info_t& initiator) {
    // Both world wide names are parsed by wwn_from_ansi_string from the reply's narrow text.
    wwn_from_ansi_string(entry.narrow_text("node-name"), initiator.node_name);
    wwn_from_ansi_string(entry.narrow_text("port-name"), initiator.port_name);
    initiator.port_address = entry.text("port-address");
    // Room for three groups is reserved up front. Each entry of initiator-group-list then adds its
    // group name, in reply order.
    initiator.initiator_groups.reserve(3);
    entry.for_each_child("initiator-group-list", [&](const fapi_elem& group) {
        initiator.initiator_groups.push_back(group.text("initiator-group-name"));
    });
}

// Appends one portal address per entry of portal-addresses. inet_addr turns dotted text into a
// 32-bit address in network byte order, and gives INADDR_NONE for text it cannot read.
void read_iscsi_adapter(const fapi_elem& entry, fapi_iscsi_adapter_info_t& adapter) {
    adapter.name = entry.narrow_text("name");
    adapter.state = iscsi_adapter_state_from_string(entry.narrow_text("state"));
    if (entry.has_child("status")) adapter.status = entry.narrow_text("status");
    entry.for_each_child("portal-addresses", [&](const fapi_elem& portal) {
        auto& address = adapter.portal_addresses.emplace_back();
        address.id = portal.int32_value("id");
        address.address = inet_addr(portal.narrow_text("inet-address").c_str());
        address.port = portal.int32_value("port");
    });
}

void read_iscsi_initiator(const fapi_elem& entry, fapi_iscsi_connected_initiator_t& initiator) {
    initiator.initiator_name = entry.text("initiator-name");
    initiator.portal_group_id = entry.int32_value("portal-group-id");
    // The isid text is parsed by isid_from_string, and the portal group id is read from its
    // leading digits.
    initiator.isid = isid_from_string(entry.narrow_text("isid"));
}

}  // namespace

void CFilerQuilbe1::fapi_lun_map_list_info(const WCHAR* path, std::vector<fapi_igroup_info_t>& groups) {
    // Emptied before the request, so the vector is also empty when the request fails and raises.
    groups.clear();
    auto server = open_server();
    fapi_request request(server.get(), "lun-map-list-info");
    request.add("path", path);
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_LUN_MAP_LIST_INFO, path, name_in_messages(), reply.reason());
    parse_igroup_info_list(reply.child("initiator-groups"), groups);
}

// After a replication break a LUN answers as missing (9017) for a while; ask
// again until it answers. A count of N allows N + 1 requests, each unavailable
// answer followed by a pause.
bool CFilerQuilbe1::wait_lun_available_after_break(const WCHAR* path, int32_t retries) {
    auto server = open_server();
    // One request is built once and sent again on every pass, so each check asks the same
    // question.
    fapi_request request(server.get(), "lun-map-list-info");
    request.add("path", path);
    for (;;) {
        debug_print(u"Call 'lun-map-list-info' to check lun '%s' availability for FAPI calls after breaking Zelm. "
                    u"Will retry %d times",
                    u"" __FILE__, __LINE__, path, retries);
        const fapi_reply reply = request.invoke();
        if (reply.passed()) return true;
        // Any answer other than the missing-LUN one raises at once, without a pause.
        if (reply.error_number() != kErrnoNoSuchLun)
            FAPI_RAISE(res::MSG_FAPI_LUN_MAP_LIST_INFO, path, name_in_messages(), reply.reason());
        Sleep(kBreakRetryDelayMs);
        // The count is tested after the pause, so even the last failed check waits before
        // returning false. A negative count acts like zero: one request, one pause.
        if (retries <= 0) return false;
        --retries;
    }
}

void CFilerQuilbe1::fapi_lun_map(const WCHAR* path, const WCHAR* igroup, std::optional<int32_t> lun_id,
                                 int32_t& assigned_lun_id) {
    // Zeroed first so that a raise leaves 0 behind. On success it holds lun-id-assigned read from
    // its leading digits, which is also 0 if that child is missing.
    assigned_lun_id = 0;
    auto server = open_server();
    fapi_request request(server.get(), "lun-map");
    request.add("path", path).add("initiator-group", igroup);
    // The id travels as the unsigned text of its 32 bits.
    if (lun_id) request.add("lun-id", static_cast<uint32_t>(*lun_id));
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_MAP, path, igroup, name_in_messages(), reply.error_number(), reply.reason());
    assigned_lun_id = reply.int32_value("lun-id-assigned");
}

void CFilerQuilbe1::fapi_lun_unmap(const WCHAR* path, const WCHAR* igroup) {
    auto server = open_server();
    fapi_request request(server.get(), "lun-unmap");
    request.add("path", path).add("initiator-group", igroup);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_LUN_UNMAP, path, igroup, name_in_messages(), reply.error_number(), reply.reason());
}

// A type outside the tables is reported by its converter and sent as the empty
// text, which the request refuses before anything is sent.
void CFilerQuilbe1::fapi_igroup_create(const WCHAR* name, int32_t type, int32_t os_type) {
    // Both converters run while the request is being built, before anything is sent. The children
    // go out in the order name, type, os-type.
    auto server = open_server();
    fapi_request request(server.get(), "igroup-create");
    request.add("initiator-group-name", name)
        .add_ansi("initiator-group-type", igroup_type_to_string(type))
        .add_ansi("os-type", igroup_os_type_to_string(os_type));
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_IGROUP_CREATE, name, name_in_messages(), reply.error_number(), reply.reason());
}

void CFilerQuilbe1::fapi_igroup_destroy(const WCHAR* name, bool force) {
    auto server = open_server();
    fapi_request request(server.get(), "igroup-destroy");
    // The force flag is always sent, as the text bool_to_string gives for it.
    request.add("initiator-group-name", name).add_bool("force", force);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_IGROUP_DESTROY, name, name_in_messages(), reply.error_number(), reply.reason());
}

void CFilerQuilbe1::fapi_igroup_list_info(const WCHAR* name, std::vector<fapi_igroup_info_t>& groups) {
    groups.clear();
    auto server = open_server();
    fapi_request request(server.get(), "igroup-list-info");
    // Without a name, whether null or empty, the request carries no group child. The result is
    // then appended to the cleared vector.
    if (has_text(name)) request.add("initiator-group-name", name);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_IGROUP_LIST_INFO, name_in_messages(), reply.error_number(), reply.reason());
    parse_igroup_info_list(reply.child("initiator-groups"), groups);
}

void CFilerQuilbe1::fapi_igroup_add(const WCHAR* igroup, const WCHAR* initiator) {
    auto server = open_server();
    fapi_request request(server.get(), "igroup-add");
    request.add("initiator-group-name", igroup).add("initiator", initiator);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_IGROUP_ADD, initiator, igroup, name_in_messages(), reply.error_number(),
                   reply.reason());
}

// Asks, in name order, every group that holds the initiator which LUN it maps
// at the id; 9016 means none in that group. When no group answers, the path is
// left as it was and the caller decides what that means.
void CFilerPellion::fapi_igroup_lookup_lun(const WCHAR* initiator, int32_t lun_id, std::u16string& path) {
    std::vector<fapi_igroup_info_t> groups;
    // Every group is listed first. A null initiator is compared as the empty text.
    fapi_igroup_list_info(nullptr, groups);
    const std::u16string_view wanted = initiator ? initiator : u"";
    // The set removes repeated group names and gives the name order that the requests follow.
    std::set<std::u16string> candidates;
    for (const auto& group : groups)
        for (const auto& member : group.initiators)
            if (platform::equal_wide_nocase(member, wanted)) {
                candidates.insert(group.name);
                // One matching member is enough. The rest of that group's members are not looked
                // at.
                break;
            }

    auto server = open_server();
    // Sent as signed decimal text, for example -1 as "-1". The same text is named in the failure
    // message.
    const std::string id_text = std::to_string(lun_id);
    for (const auto& group : candidates) {
        // A new request per group. The first group that answers with a mapping sets the path and
        // ends the search. Any failure other than no mapping raises.
        fapi_request request(server.get(), "igroup-lookup-lun");
        request.add("initiator-group-name", group).add_ansi("lun-id", id_text.c_str());
        const fapi_reply reply = request.invoke();
        if (reply.error_number() == kErrnoNoSuchLunMap) continue;
        if (!reply.passed())
            FAPI_RAISE(res::MSG_FAPI_IGROUP_LOOKUP_LUN, widened(id_text.c_str()), initiator, name_in_messages(),
                       reply.reason());
        path = reply.text("path");
        return;
    }
    // Reached only when no candidate group maps the id, including when no group holds the
    // initiator at all.
    debug_print(u"Unable to find LUN mapping for '%s' and LUN ID '%s'. Possible this LUN was deleted/disconnected "
                u"during disk enumeration",
                u"" __FILE__, __LINE__, initiator, id_text);
}

void CFilerQuilbe1::fapi_fcp_adapter_list_info(std::vector<fapi_fcp_adapter_info_t>& adapters) {
    // Cleared first. Each entry of fcp-config-adapters then becomes one record, in reply order.
    adapters.clear();
    auto server = open_server();
    fapi_request request(server.get(), "fcp-adapter-list-info");
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_FCP_ADAPTER_LIST_INFO, name_in_messages(), reply.reason());
    reply.for_each_child("fcp-config-adapters",
                         [&](const fapi_elem& entry) { read_fcp_adapter(entry, adapters.emplace_back()); });
}

void CFilerQuilbe1::fapi_fcp_adapter_initiators_list_info(const WCHAR* adapter,
                                                          std::vector<fapi_fcp_adapter_initiators_t>& adapters) {
    auto server = open_server();
    fapi_request request(server.get(), "fcp-adapter-initiators-list-info");
    // A null adapter adds no fcp-adapter child.
    request.add("fcp-adapter", adapter);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_FCP_ADAPTER_INITIATORS_LIST_INFO, adapter ? adapter : kAllAdapters, name_in_messages(),
                   reply.error_number(), reply.reason());
    // This does not clear the vector: records are appended after whatever the caller put there,
    // with room reserved for 200 more.
    adapters.reserve(adapters.size() + 200);
    reply.for_each_child("fcp-adapters", [&](const fapi_elem& entry) {
        auto& record = adapters.emplace_back();
        record.adapter = entry.text("adapter");
        // Room for 100 initiators per record is reserved up front; more simply grow the vector.
        record.initiators.reserve(100);
        entry.for_each_child("fcp-connected-initiators", [&](const fapi_elem& initiator) {
            read_fcp_initiator(initiator, record.initiators.emplace_back());
        });
    });
}

void CFilerQuilbe1::fapi_iscsi_adapter_list_info(std::vector<fapi_iscsi_adapter_info_t>& adapters) {
    // Cleared first. Each entry of iscsi-config-adapters becomes one record through
    // read_iscsi_adapter.
    adapters.clear();
    auto server = open_server();
    fapi_request request(server.get(), "iscsi-adapter-list-info");
    const fapi_reply reply = request.invoke();
    if (!reply.passed()) FAPI_RAISE(res::MSG_FAPI_ISCSI_ADAPTER_LIST_INFO, name_in_messages(), reply.reason());
    reply.for_each_child("iscsi-config-adapters",
                         [&](const fapi_elem& entry) { read_iscsi_adapter(entry, adapters.emplace_back()); });
}

void CFilerQuilbe1::fapi_iscsi_adapter_initiators_list_info(const WCHAR* adapter,
                                                            std::vector<fapi_iscsi_adapter_initiators_t>& adapters) {
    auto server = open_server();
    fapi_request request(server.get(), "iscsi-adapter-initiators-list-info");
    request.add("iscsi-adapter", adapter);
    const fapi_reply reply = request.invoke();
    if (!reply.passed())
        FAPI_RAISE(res::MSG_FAPI_ISCSI_ADAPTER_INITIATORS_LIST_INFO, adapter ? adapter : kAllAdapters,
                   name_in_messages(), reply.error_number(), reply.reason());
    // Appends to the caller's vector, as the Fibre Channel version does, with room for 200 more
    // adapters and 100 initiators each.
    adapters.reserve(adapters.size() + 200);
    reply.for_each_child("iscsi-adapters", [&](const fapi_elem& entry) {
        auto& record = adapters.emplace_back();
        record.adapter_name = entry.text("name");
        record.initiators.reserve(100);
        entry.for_each_child("iscsi-connected-initiators", [&](const fapi_elem& initiator) {
            read_iscsi_initiator(initiator, record.initiators.emplace_back());
        });
    });
}
