/*
 * Fibre Channel LUN behaviour. An unmasking list is checked as 16-digit port WWNs, converted to
 * the appliance's form, and passed to lun_masking::ApplyMask. The groups ApplyMask leaves are
 * handed to HoldGroups. A "*" list is first expanded from the container's list of logged-in
 * initiators. SetDefaults also rebuilds the LUN's association with each controller port, and
 * detaching is left to DetachRequested.
 */
#include <model/lun_fcp.h>

#include <model/filer_object_container.h>

#include <hostlib/com_error.h>
#include <hostlib/conversions.h>
#include <hostlib/guid_associator.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>

#include <res/message_ids.h>

#include <algorithm>

#include "lun_failure.h"
#include "lun_masking.h"

namespace {

std::string N(const std::u16string& text) { return WStringToString(text); }

constexpr char16_t kNoneLoggedIn[] =
    u"The LUN '%s' was not changed: '*' stands for the initiators logged in to the appliance, and none is.";

// A port WWN as the host gives it: exactly 16 hexadecimal digits.
bool IsPortWwn(std::u16string_view text) {
    // Example: "50060B0000C2620A" passes; 15 or 17 digits, or any character outside 0-9, a-f, A-F,
    // fails.
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char16_t c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

// A port WWN as the appliance holds it: eight colon-separated pairs.
bool IsColonWwn(std::u16string_view text) {
    // 23 characters means 8 hexadecimal pairs and 7 colons; a colon must sit at every index with i
    // % 3 == 2 (2, 5, 8, ...), as in "50:06:0b:00:00:c2:62:0a".
    if (text.size() != 23) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (i % 3 == 2 ? c != u':' : !hex) return false;
    }
    return true;
}

// Only ASCII A-Z is lowered, which covers every letter a WWN can hold.
std::u16string LowerCase(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

}  // namespace

// The appliance's groups hold a port WWN as lower-case colon-separated pairs
// (and the provider's groups are named after it); VDS gives it as 16 digits.
std::u16string ZarvoLunFCP::ListedInitiator(std::u16string_view name) const {
    // The colon form is lowered so it compares equal to the appliance's lower-case pairs. A name
    // in neither form comes back unchanged.
    if (IsPortWwn(name)) return FormatWwn(name);
    if (IsColonWwn(name)) return LowerCase(name);
    return std::u16string(name);
}

ZarvoLunFCP::ZarvoLunFCP(FilerObjectContainer* container, GuidAssociator& lunPortAssoc, const GUID& id, LONG type,
                         ULONGLONG size)
    : ZarvoLun(container, id, type, size), m_lunPortAssoc(lunPortAssoc) {}

HRESULT ZarvoLunFCP::SetDefaults(const fapi_lun_info_t* record) {
    try {
        ZarvoLun::SetDefaults(record);
        std::vector<GUID> ports;
        m_pFOContainer->QueryControllerPorts(ports);
        const GUID id = GetId();
        // The LUN's earlier port associations are dropped before the current ports are added,
        // walking the port list from its end. An exception between the Remove and the last Add
        // returns E_UNEXPECTED with only some ports associated.
        m_lunPortAssoc.Remove(id);
        for (auto port = ports.rbegin(); port != ports.rend(); ++port) {
            m_lunPortAssoc.Add(id, *port);
            trace_printf("ZarvoLun::SetDefaults, associated lun %s to controller port %s", GuidToString(id).c_str(),
                         GuidToString(*port).c_str());
        }
        trace_printf("VDS_LUN_PROP is complete, FCP initialization is completed for LUN");
        return S_OK;
    } catch (...) {
        trace_printf("ZarvoLun::SetDefaults, caught exception");
        return E_UNEXPECTED;
    }
}

HRESULT ZarvoLunFCP::CheckUnmaskingList(const std::u16string& list) const { return CheckPortNames(list); }

HRESULT ZarvoLunFCP::CheckPortNames(const std::u16string& list) {
    // "*" is accepted without looking at any initiator; LunAttach expands it.
    if (list == u"*") return S_OK;
    for (const std::u16string& entry : SplitUnmaskingList(list)) {
        if (IsPortWwn(entry)) continue;
        trace_printf("ZarvoLunFCP::CheckUnmaskingList, ERROR: initiator %s", N(entry).c_str());
        // RAISE_COM_ERROR throws; catching it here turns its message into the thread's error
        // information. Only the first bad entry is reported, and the entries after it are not
        // checked.
        try {
            RAISE_COM_ERROR(res::MSG_UNMASKING_ENTRY_INVALID, entry.c_str());
        } catch (const _com_error& error) {
            set_error_info_from(GUID_NULL, GUID_NULL, error);
        }
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT ZarvoLunFCP::LunAttach(const std::u16string& requested) {
    TraceScope scope("ZarvoLunFCP::LunAttach");
    trace_printf("ZarvoLunFCP::LunAttach, pwszUnmaskingList  = %s", N(requested.substr(0, 255)).c_str());
    // "*" stands for every initiator logged in to the appliance, already in its port-name form.
    const bool wildcard = requested == u"*";
    std::u16string working = requested;
    // The expanded list's entries are taken as they come, without the IsPortWwn check or
    // FormatWwn, because they are already port names.
    if (wildcard) m_pFOContainer->GetUnmaskingList(working);

    std::vector<std::u16string> initiators;
    for (const std::u16string& entry : SplitUnmaskingList(working)) {
        // An explicit list drops entries that are not 16-digit WWNs, with only a trace, instead of
        // failing. A "*" inside the expanded list is always dropped.
        if ((!wildcard && !IsPortWwn(entry)) || entry == u"*") {
            trace_printf("ZarvoLunFCP::LunAttach, ERROR: skip initiator %s", N(entry).c_str());
            continue;
        }
        initiators.push_back(wildcard ? entry : FormatWwn(entry));
        trace_printf("ZarvoLunFCP::LunAttach, initiatorName = %s", N(initiators.back()).c_str());
    }
    // The refusal applies only when the LUN has groups now. An unmapped LUN with no one logged in
    // goes on to ApplyMask with an empty list.
    if (wildcard && initiators.empty() && !m_igroupRecords.empty()) {
        // Mapped to no initiator, the LUN would lose every host's map in silence.
        lun_failure::SetReason(hostlib::wsprintf_typed(kNoneLoggedIn, m_properties.m_strIdentification));
        HoldGroups(m_igroupRecords);
        trace_printf("ZarvoLunFCP::LunAttach(): returning %08lX", trace_code(VDS_E_INVALID_OPERATION));
        return VDS_E_INVALID_OPERATION;
    }
    // ApplyMask works on a copy of the records, and HoldGroups gets whatever it leaves, whether it
    // succeeded or failed.
    std::vector<fapi_igroup_info_t> held = m_igroupRecords;
    const HRESULT hr =
        lun_masking::ApplyMask(*this, *m_pFOContainer, initiators, 0, true, "ZarvoLunFCP", held);
    HoldGroups(std::move(held));
    trace_printf("ZarvoLunFCP::LunAttach(): returning %08lX", trace_code(hr));
    return hr;
}

HRESULT ZarvoLunFCP::LunDetach(const std::u16string& mask) { return DetachRequested(mask, true); }
