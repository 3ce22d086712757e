/*
 * Models one appliance LUN. It holds its VDS properties, a serial number, and records of its
 * volume, aggregate, qtree and igroups. A LUN registers itself with its container when
 * constructed. When destroyed, it deletes the plexes, volumes, qtrees and igroups in its maps and
 * removes itself from the container. A reading fills a LUN through SetDefaults, the Get* lookups
 * and HoldGroups. The reporting methods then build VDS structures in task memory from that state.
 * Free helpers parse paths and unmasking lists within a 255-character window and recognise the
 * paths this provider names.
 */
#include <model/lun.h>

#include <model/aggregate.h>
#include <model/filer_object_container.h>
#include <model/igroup.h>
#include <model/plex.h>
#include <model/qtree.h>
#include <model/volume.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <platform/comalloc.h>

#include <algorithm>
#include <cstring>

#include "lun_failure.h"

namespace {

// Only the first 255 characters of a path or an unmasking list are parsed.
constexpr size_t kListWindow = 255;
// The identifier block holds the vendor words, the serial number and a zero.
constexpr size_t kIdentifierBlock = 256;
constexpr char kIdentifierPrefix[] = "KORVEX   LUN ";
// The prefix has 13 characters, so 256 − 13 − 1 = 242 serial characters fit before the final zero.
constexpr size_t kMaxSerialInIdentifier = kIdentifierBlock - (sizeof kIdentifierPrefix - 1) - 1;

std::string N(const std::u16string& text) { return WStringToString(text); }

// Copies exactly bytes, so callers count the terminator themselves. If allocation fails, the
// result is null and the field it fills stays null.
char* CoTaskMemCopy(const char* text, size_t bytes) {
    auto* block = static_cast<char*>(CoTaskMemAlloc(bytes));
    if (block) std::memcpy(block, text, bytes);
    return block;
}

// Accepts the values 1 to 5 and 7; 0, 6 and anything above 7 are refused.
bool IsSupportedPolicy(LONG policy) { return (policy >= 1 && policy <= 5) || policy == 7; }

// The components of a path between "/" separators, from its first 255 characters.
std::vector<std::u16string> PathComponents(const std::u16string& path) {
    std::vector<std::u16string> parts;
    const std::u16string window = path.substr(0, kListWindow);
    size_t at = 0;
    while (at < window.size()) {
        const size_t end = std::min(window.find(u'/', at), window.size());
        // Empty pieces, such as those before a leading "/" or between "//", are skipped. For
        // example, "/vol/v1/q/l" gives vol, v1, q and l.
        if (end > at) parts.push_back(window.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// A LUN number as the provider writes it: decimal, no sign, no leading zero, 0 to 1023.
bool ParseNumber(std::u16string_view text, std::u16string& digits) {
    // Rejects empty text, more than four characters, and a leading zero in "07". A lone "0"
    // passes.
    if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == u'0')) return false;
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
    }
    digits.assign(text);
    // digits is filled even when the value is too large. For example, "2000" sets digits but
    // returns false.
    return value <= 1023;
}

}  // namespace

// Splits on ";" within the first 255 characters and skips empty pieces, so "a;;b" gives a and b.
// When the list is longer than 255 characters, the piece that reaches the window's end is dropped
// unless character 255 is ";".
std::vector<std::u16string> SplitUnmaskingList(const std::u16string& list) {
    std::vector<std::u16string> names;
    const bool cut = list.size() > kListWindow;
    const std::u16string window = list.substr(0, kListWindow);
    size_t at = 0;
    while (at < window.size()) {
        const size_t end = std::min(window.find(u';', at), window.size());
        // A name that runs past the window is not a name.
        const bool truncated = cut && end == window.size() && list[kListWindow] != u';';
        if (end > at && !truncated) names.push_back(window.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// True only for a path of at most 255 characters that starts with "/" and has exactly four
// components: "vol", then ZarvoVolume and ZarvoQtree each followed by the same number, then the
// LUN name. For example, "/vol/ZarvoVolume12/ZarvoQtree12/x" passes, while ZarvoQtree012 or
// ZarvoQtree13 fail.
bool IsOwnLunPath(const std::u16string& path) {
    const std::vector<std::u16string> parts = PathComponents(path);
    if (path.size() > kListWindow || parts.size() != 4 || parts[0] != u"vol" || path[0] != u'/') return false;
    constexpr std::u16string_view volume = u"ZarvoVolume", qtree = u"ZarvoQtree";
    std::u16string n1, n2;
    return parts[1].compare(0, volume.size(), volume) == 0 && parts[2].compare(0, qtree.size(), qtree) == 0 &&
           ParseNumber(std::u16string_view(parts[1]).substr(volume.size()), n1) &&
           ParseNumber(std::u16string_view(parts[2]).substr(qtree.size()), n2) && n1 == n2;
}

namespace {
// The message is formatted with the LUN's identification and set as the failure reason by
// SetLoadBalancePolicy.
constexpr char16_t kNoPath[] =
    u"The LUN '%s' has no path to this host: it is mapped to no initiator. Mask it to this host first (mask-lun).";
}  // namespace

// The key comes from the first available source: a stored key, then a key derived from the serial
// number, then the path. The identification is used only when the path is empty.
std::string ZarvoLun::IdKey() const {
    if (!m_idKey.empty()) return m_idKey;
    if (!m_serialNumber.empty()) return SerialKey(m_serialNumber);
    return NarrowFromWide(m_path.empty() ? m_properties.m_strIdentification : m_path);
}

ZarvoLun::ZarvoLun(FilerObjectContainer* container, const GUID& id, LONG type, ULONGLONG size)
    : m_pFOContainer(container) {
    m_properties.m_prop.id = id;
    // A type of 0 leaves the type and the size at their defaults.
    if (type != 0) {
        m_properties.m_prop.type = static_cast<VDS_LUN_TYPE>(type);
        m_properties.m_prop.ullSize = size;
    }
    // Registration happens in the constructor, so a LUN built with a container is already in the
    // container's map.
    if (m_pFOContainer) m_pFOContainer->AddLunObject(id, this);
    if (trace_enabled()) trace_printf("ZarvoLun::ZarvoLun, GUID=%s", GuidToString(id).c_str());
}

ZarvoLun::~ZarvoLun() {
    const GUID id = GetId();
    if (trace_enabled()) trace_printf("ZarvoLun::~ZarvoLun, lun <%s,%s>", N(m_properties.m_strIdentification).c_str(),
                 GuidToString(id).c_str());
    // Setting the state to LUN_STATE_NEW makes isBusy report true while the destructor runs.
    m_state = LUN_STATE_NEW;
    try {
        // A plex's destructor takes itself out of this map.
        while (!m_plexMap.empty()) {
            const auto first = m_plexMap.begin();
            const GUID plexId = first->first;
            ZarvoPlex* plex = first->second;
            if (trace_enabled()) trace_printf("ZarvoLun::~ZarvoLun, deleting plex <%s,%s>", N(plex ? plex->GetName() : u"").c_str(),
                         GuidToString(plexId).c_str());
            delete plex;
            // When the plex's destructor has already removed its entry, erasing by the saved id
            // does nothing. The loop ends once the map is empty either way.
            m_plexMap.erase(plexId);
        }
    } catch (...) {
        trace_printf("ZarvoLun::~ZarvoLun(plex), caught exception");
    }
    // Objects shared with other LUNs are deleted by the first LUN that goes;
    // the container drops them from the maps of the others first.
    const auto drop = [&](auto& map, auto refresh, const char* kind, const char* failure, auto describe) {
        try {
            if (!m_pFOContainer) {
                trace_printf("ZarvoLun::~ZarvoLun, pFOContainer is NULL during %s removal! ", kind);
                // Without a container, the map is cleared without deleting its objects.
                map.clear();
                return;
            }
            (m_pFOContainer->*refresh)(map);
            for (auto& [objectId, object] : map) {
                describe(objectId, object);
                delete object;
            }
            map.clear();
        } catch (...) {
            trace_printf("%s", failure);
        }
    };
    drop(m_volumeMap, &FilerObjectContainer::RefreshLunVolumeMap, "volume",
         "ZarvoLun::~ZarvoLun(volume), caught exception", [](const GUID& objectId, ZarvoVolume* volume) {
             if (trace_enabled()) trace_printf("ZarvoLun::~ZarvoLun, deleting volume <%s,%s>", N(volume->GetName()).c_str(),
                          GuidToString(objectId).c_str());
         });
    drop(m_qtreeMap, &FilerObjectContainer::RefreshLunQtreeMap, "qtree", "ZarvoLun::~ZarvoLun(qtree), caught exception",
         [](const GUID& objectId, ZarvoQtree* qtree) {
             if (trace_enabled()) trace_printf("ZarvoLun::~ZarvoLun, deleting qtree <%s,%s>", N(qtree->GetName()).c_str(),
                          GuidToString(objectId).c_str());
         });
    drop(m_igroupMap, &FilerObjectContainer::RefreshLunIgroupMap, "igroup",
         "ZarvoLun::~ZarvoLun(igroup), caught exception", [&](const GUID& objectId, ZarvoIgroup* group) {
             if (trace_enabled()) trace_printf("ZarvoLun::~ZarvoLun, deleting igroup %s <%s,%s>", N(group->GetName()).c_str(),
                          N(m_properties.m_strIdentification).c_str(), GuidToString(objectId).c_str());
         });
    // The aggregate map is only cleared; its objects are not deleted here.
    try {
        if (m_pFOContainer) m_pFOContainer->RemoveLunObject(id);
        else trace_printf("ZarvoLun::~ZarvoLun, pFOContainer is NULL during lun removal! ");
        m_aggregateMap.clear();
    } catch (...) {
        trace_printf("ZarvoLun::~ZarvoLun, caught exception");
    }
}

HRESULT ZarvoLun::SetDefaults(const fapi_lun_info_t* record) {
    TraceScope scope("ZarvoLun::SetDefaults");
    VDS_LUN_PROP& prop = m_properties.m_prop;
    // What every reading of an appliance LUN gives: a LUN created here reads
    // the same at the next refresh.
    prop.ulFlags = 1;
    prop.type = static_cast<VDS_LUN_TYPE>(14);
    prop.status = static_cast<VDS_LUN_STATUS>(1);
    prop.health = static_cast<VDS_HEALTH>(1);
    prop.TransitionState = static_cast<VDS_TRANSITION_STATE>(1);
    prop.sRebuildPriority = 10;
    m_state = LUN_STATE_DETACHED;
    // With a record, the size, name and path come from the appliance's listing. Without one, the
    // properties are filled from the name and path already held.
    if (record) {
        prop.ullSize = static_cast<ULONGLONG>(record->size);
        // A path with no components leaves the friendly name as it was.
        GetLunName(record->path, m_properties.m_strFriendlyName);
        m_properties.m_strIdentification = record->path;
        m_name = m_properties.m_strFriendlyName;
        m_path = m_properties.m_strIdentification;
    } else {
        m_properties.m_strFriendlyName = m_name;
        m_properties.m_strIdentification = m_path;
    }
    return S_OK;
}

HRESULT ZarvoLun::IsEqual(SanHelper* other) {
    auto* lun = dynamic_cast<ZarvoLun*>(other);
    if (!lun) {
        trace_printf("Invalid IsEqual object in ZarvoLun.");
        return E_FAIL;
    }
    // Both sides are compared through GetProperties, so the unmasking lists are compared in their
    // listed form. The result is 0 when equal, 1 when different, and E_FAIL for an object that is
    // not a LUN.
    LunProperties a, b;
    GetProperties(a);
    lun->GetProperties(b);
    const VDS_LUN_PROP &x = a.m_prop, &y = b.m_prop;
    const bool equal = std::memcmp(&x.id, &y.id, sizeof x.id) == 0 && x.ullSize == y.ullSize &&
                       a.m_strFriendlyName == b.m_strFriendlyName &&
                       a.m_strIdentification == b.m_strIdentification &&
                       a.m_strUnmaskingList == b.m_strUnmaskingList && x.ulFlags == y.ulFlags && x.type == y.type &&
                       x.status == y.status && x.health == y.health && x.TransitionState == y.TransitionState &&
                       x.sRebuildPriority == y.sRebuildPriority;
    return equal ? 0 : 1;
}

// Each stored name is rewritten through ListedInitiator, empty pieces are dropped, and the results
// are rejoined with ";". For example, the stored ";a;;b" becomes
// ListedInitiator(a);ListedInitiator(b), without the leading ";" that MaskOfGroups can produce.
std::u16string ZarvoLun::ListedUnmaskingList() const {
    const std::u16string& stored = m_properties.m_strUnmaskingList;
    std::u16string listed;
    for (size_t at = 0; at < stored.size();) {
        const size_t end = std::min(stored.find(u';', at), stored.size());
        if (end > at) {
            if (!listed.empty()) listed += u';';
            listed += ListedInitiator(std::u16string_view(stored).substr(at, end - at));
        }
        at = end + 1;
    }
    return listed;
}

HRESULT ZarvoLun::GetProperties(LunProperties& properties) {
    properties = m_properties;
    properties.m_strUnmaskingList = ListedUnmaskingList();
    return S_OK;
}

HRESULT ZarvoLun::GetIdentification(VDS_LUN_INFORMATION& information) {
    TraceScope scope("ZarvoLun::GetIdentification");
    try {
        information = VDS_LUN_INFORMATION{};
        information.m_version = 1;
        information.m_bCommandQueueing = 1;
        // A null SAN gives bus type 1; only provider type 2 gives 6.
        information.m_BusType = static_cast<VDS_STORAGE_BUS_TYPE>(
            m_pFOContainer->m_pSan && m_pFOContainer->m_pSan->GetProviderType() == 2 ? 6 : 1);
        // Each byte count includes the terminator: 6 + 1 for "KORVEX", 3 + 1 for "LUN" and 3 + 1
        // for "0.2".
        information.m_szVendorId = CoTaskMemCopy("KORVEX", 7);
        information.m_szProductId = CoTaskMemCopy("LUN", 4);
        information.m_szProductRevision = CoTaskMemCopy("0.2", 4);
        information.m_szSerialNumber = CoTaskMemCopy(m_serialNumber.c_str(), m_serialNumber.size() + 1);
        information.m_deviceIdDescriptor.m_version = 16;
        information.m_deviceIdDescriptor.m_cIdentifiers = 1;
        auto* identifier = static_cast<VDS_STORAGE_IDENTIFIER*>(CoTaskMemAlloc(sizeof(VDS_STORAGE_IDENTIFIER)));
        // If an allocation fails, the field stays null and the method still returns S_OK.
        if (identifier) {
            *identifier = VDS_STORAGE_IDENTIFIER{};
            identifier->m_CodeSet = static_cast<VDS_STORAGE_IDENTIFIER_CODE_SET>(2);
            identifier->m_Type = static_cast<VDS_STORAGE_IDENTIFIER_TYPE>(1);
            identifier->m_cbIdentifier = 32;
            auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(kIdentifierBlock));
            if (bytes) {
                // The block is zeroed first, so the text after the prefix is always terminated.
                std::memset(bytes, 0, kIdentifierBlock);
                std::memcpy(bytes, kIdentifierPrefix, sizeof kIdentifierPrefix - 1);
                // A longer serial number is cut so that the block keeps its zero.
                std::memcpy(bytes + sizeof kIdentifierPrefix - 1, m_serialNumber.data(),
                            std::min(m_serialNumber.size(), kMaxSerialInIdentifier));
            }
            identifier->m_rgbIdentifier = bytes;
        }
        information.m_deviceIdDescriptor.m_rgIdentifiers = identifier;
        // Asked of every LUN at each reading: the path is converted only for a trace that is on.
        if (trace_enabled())
            trace_printf("ZarvoLun::GetIdentification, Lun %s SerialNumber=%s", N(m_path).c_str(),
                         m_serialNumber.c_str());
        trace_printf("ZarvoLun::GetIdentification(): returning %08lX", trace_code(S_OK));
        return S_OK;
    } catch (...) {
        trace_printf("ZarvoLun::GetIdentification(): %s", "caught exception");
        return E_FAIL;
    }
}

HRESULT ZarvoLun::GetLoadBalancePolicy(VDS_LOADBALANCE_POLICY_ENUM& policy) {
    TraceScope scope("ZarvoLun::GetLoadBalancePolicy");
    // A stored value outside the supported set reports policy 0 together with E_FAIL.
    if (!IsSupportedPolicy(m_loadBalancePolicy)) {
        policy = static_cast<VDS_LOADBALANCE_POLICY_ENUM>(0);
        trace_printf("ZarvoLun::GetLoadBalancePolicy, ERROR: unknown lb policy = %d", static_cast<int>(m_loadBalancePolicy));
        return E_FAIL;
    }
    policy = static_cast<VDS_LOADBALANCE_POLICY_ENUM>(m_loadBalancePolicy);
    return S_OK;
}

// Checks run in order: the policy value, the fence refusal, then whether the host has a path. Only
// then is the value stored locally; no request reaches the appliance here.
HRESULT ZarvoLun::SetLoadBalancePolicy(VDS_LOADBALANCE_POLICY_ENUM policy) {
    TraceScope scope("ZarvoLun::SetLoadBalancePolicy");
    if (!IsSupportedPolicy(static_cast<LONG>(policy))) {
        trace_printf("ZarvoLun::SetLoadBalancePolicy, ERROR: unsupported lb policy = %d", static_cast<int>(policy));
        return VDS_E_NOT_SUPPORTED;
    }
    if (const HRESULT hr = RefuseFenced(); FAILED(hr)) return hr;
    // A policy picks among the host's paths to the LUN: an unmapped LUN has none.
    if (std::all_of(m_igroupRecords.begin(), m_igroupRecords.end(),
                    [](const fapi_igroup_info_t& group) { return group.initiators.empty(); })) {
        trace_printf("ZarvoLun::SetLoadBalancePolicy, ERROR: lun %s has no path to this host", N(m_path).c_str());
        lun_failure::SetReason(hostlib::wsprintf_typed(kNoPath, m_properties.m_strIdentification));
        return VDS_E_INVALID_OPERATION;
    }
    m_loadBalancePolicy = static_cast<LONG>(policy);
    return S_OK;
}

bool ZarvoLun::QueryIfMatches(const std::u16string& devicePath, const VDS_LUN_INFORMATION& information, GUID& id) {
    TraceScope scope("ZarvoLun::QueryIfMatches");
    try {
        // A null serial is read as empty, so a device without a serial matches a LUN whose serial
        // is also empty. Matching uses the serial alone.
        const std::string serial = information.m_szSerialNumber ? information.m_szSerialNumber : "";
        if (serial != m_serialNumber) return false;
        trace_printf("ZarvoLun::QueryIfMatches: Device %s(GUID=%s SerialNumber=%s Path=%s) is a MATCH",
                     N(devicePath).c_str(), GuidToString(GetId()).c_str(), m_serialNumber.c_str(),
                     N(m_properties.m_strIdentification).c_str());
        id = GetId();
        return true;
    } catch (...) {
        trace_printf("ZarvoLun::QueryIfMatches(): %s", "caught exception");
        return false;
    }
}

HRESULT ZarvoLun::GetDiskSignature(GUID& signature) {
    TraceScope scope("ZarvoLun::GetDiskSignature");
    try {
        ULONG value = 0;
        const HRESULT hr = m_pFOContainer->m_filerControl.FilerGetLunSignature(m_properties.m_strIdentification, value);
        if (FAILED(hr)) {
            trace_printf("ZarvoLun::GetDiskSignature, Cannot get disk signature");
            return hr;
        }
        // The 32-bit signature fills Data1, and the rest of the GUID is zero.
        signature = GUID{};
        signature.Data1 = value;
        trace_printf("ZarvoLun::GetDiskSignature, lun %s signature = %s", N(m_properties.m_strIdentification).c_str(),
                     GuidToString(signature).c_str());
        return hr;
    } catch (...) {
        trace_printf("ZarvoLun::GetDiskSignature(): %s", "caught exception");
        return E_UNEXPECTED;
    }
}

HRESULT ZarvoLun::QueryMaxLunExtendSize(LONG, LONG, ULONGLONG& maxBytes) {
    TraceScope scope("ZarvoLun::QueryMaxLunExtendSize");
    // With no aggregate record, the empty static record is used, so its empty name gives 0 bytes
    // and E_FAIL.
    const fapi_aggr_info_t& aggregate = AggregateRecord();
    const auto available = static_cast<ULONGLONG>(aggregate.size_available);
    // available >> 20 converts bytes to MB, so 5,368,709,120 bytes trace as 5120.
    trace_printf("Aggregate name: %s, Aggregate space %d MB", N(aggregate.name).c_str(),
                 static_cast<int>(available >> 20));
    if (aggregate.name.empty()) {
        maxBytes = 0;
        return E_FAIL;
    }
    return m_pFOContainer->GetMaxLunSizeFromAggregateSize(true, available, maxBytes);
}

HRESULT ZarvoLun::GetVolume(fapi_volume_info_t& volume) const {
    volume = m_volumeRecord;
    return S_OK;
}

HRESULT ZarvoLun::GetLun(fapi_lun_info_t& lun) const {
    lun = m_lunRecord;
    return S_OK;
}

HRESULT ZarvoLun::GetAggregate(fapi_aggr_info_t& aggregate) const {
    aggregate = AggregateRecord();
    return S_OK;
}

const fapi_aggr_info_t& ZarvoLun::AggregateRecord() const {
    static const fapi_aggr_info_t kNone;
    return m_aggregateRecord ? *m_aggregateRecord : kNone;
}

HRESULT ZarvoLun::GetAggregate(const std::u16string& name, std::vector<fapi_aggr_info_t>& aggregates,
                               std::shared_ptr<const fapi_aggr_info_t>& aggregate) {
    TraceScope scope("ZarvoLun::GetAggregate");
    // Within a reading the list is the one every LUN of it shares.
    const fapi_aggr_info_t* holder = nullptr;
    // FindAggregate may succeed without a match. In that case aggregate keeps its previous value.
    if (FAILED(m_pFOContainer->FindAggregate(name, aggregates, holder))) {
        trace_printf("ZarvoLun::GetAggregate, ERROR: Failed to discover aggregates.");
        const std::u16string label = m_pFOContainer->Label();
        const WCHAR* inserts[] = {label.c_str()};
        // The event's only insert is the container's label.
        process_event_reporter().LogEvent(0xC0000BC1, 1, inserts);
        return E_FAIL;
    }
    if (holder) aggregate = m_pFOContainer->AggregateForLun(*holder);
    return S_OK;
}

HRESULT ZarvoLun::GetVolume(const std::u16string& path, std::vector<fapi_volume_info_t>& volumes) {
    TraceScope scope("ZarvoLun::GetVolume");
    // "/vol/<volume>/...": the text between the second and the third "/".
    std::u16string name;
    const size_t first = path.find(u'/');
    const size_t second = first == std::u16string::npos ? first : path.find(u'/', first + 1);
    // For "/vol/v1/q/l", the second "/" is at 4 and the next at 7, so substr(5, 2) gives "v1".
    // "/vol/v1" has no third "/", so the rest is taken. A path with fewer than two "/" leaves the
    // name empty.
    if (second != std::u16string::npos) name = path.substr(second + 1, path.find(u'/', second + 1) - second - 1);
    const fapi_volume_info_t* found = nullptr;
    if (FAILED(m_pFOContainer->FindVolume(name, volumes, found))) {
        const std::u16string label = m_pFOContainer->Label();
        const WCHAR* inserts[] = {label.c_str()};
        process_event_reporter().LogEvent(0xC0000BC8, 1, inserts);
        return E_FAIL;
    }
    // The volume record is replaced only when a match is found.
    if (found) m_volumeRecord = *found;
    return S_OK;
}

HRESULT ZarvoLun::GetIgroups(const std::u16string& path, std::vector<fapi_igroup_info_t>& groups, bool* unmapped) {
    TraceScope scope("ZarvoLun::GetIgroups");
    // groups and unmapped are filled by FilerListLunMap; a failure is reported as E_FAIL in place
    // of the filer's code.
    const HRESULT hr = m_pFOContainer->m_filerControl.FilerListLunMap(path, groups, unmapped);
    if (FAILED(hr)) {
        trace_printf("WARNING: Failed to discover igroups for %s", N(path).c_str());
        return E_FAIL;
    }
    trace_printf("ZarvoLun::GetIgroups, FOUND %d igroup(s) for %s", static_cast<int>(groups.size()), N(path).c_str());
    return hr;
}

HRESULT ZarvoLun::GetQtree(const std::u16string& volume, std::vector<fapi_qtree_info_t>& qtrees,
                           fapi_qtree_info_t& qtree) {
    TraceScope scope("ZarvoLun::GetQtree");
    // Within a reading the volume's list is the one every LUN of it shares.
    const std::vector<fapi_qtree_info_t>* listed = nullptr;
    const HRESULT hr = m_pFOContainer->ListQtrees(volume, qtrees, listed);
    if (FAILED(hr)) {
        trace_printf("ZarvoLun::GetQtree, volume %s does not have a Qtree", N(volume).c_str());
    } else {
        // The first named qtree, else the last one listed.
        const auto named = std::find_if(listed->begin(), listed->end(),
                                        [](const fapi_qtree_info_t& candidate) { return !candidate.qtree.empty(); });
        if (named != listed->end()) qtree = *named;
        else if (!listed->empty()) qtree = listed->back();
    }
    trace_printf("ZarvoLun::GetQtree, Qtree = %s", N(qtree.qtree).c_str());
    // Returns E_FAIL on failure, otherwise the listing's own success code.
    return FAILED(hr) ? E_FAIL : hr;
}

HRESULT ZarvoLun::GetLunName(const std::u16string& path, std::u16string& name) {
    const std::vector<std::u16string> parts = PathComponents(path);
    // A path with no components leaves name unchanged, and the method always returns S_OK.
    if (!parts.empty()) name = parts.back();
    trace_printf("ZarvoLun::GetLunName, lun name = %s", N(name).c_str());
    return S_OK;
}

std::u16string ZarvoLun::GetLUNNameFromPath(const std::u16string& path) {
    const std::vector<std::u16string> parts = PathComponents(path);
    std::u16string name = parts.empty() ? std::u16string() : parts.back();
    trace_printf("ZarvoLun::GetLUNNameFromPath, lun name = %s", N(name).c_str());
    return name;
}

HRESULT ZarvoLun::SetOwner(const std::u16string& path) {
    // Marks the LUN as owned only for a path that IsOwnLunPath accepts.
    m_owner = IsOwnLunPath(path) ? 1 : 0;
    return S_OK;
}

// The maps. Inserting an id that is present keeps the first object.
namespace {
template <typename Map, typename T>
HRESULT InsertObject(Map& map, const GUID& id, T* object, const char* name) {
    TraceScope scope(name);
    try {
        // Maps store pointers without taking them over. Any exception from emplace becomes
        // E_UNEXPECTED.
        map.emplace(id, object);
        return S_OK;
    } catch (...) {
        trace_printf("%s(): %s", name, "caught exception");
        return E_UNEXPECTED;
    }
}
}  // namespace

HRESULT ZarvoLun::AddPlexObject(const GUID& id, ZarvoPlex* plex) {
    return InsertObject(m_plexMap, id, plex, "ZarvoLun::AddPlexObject");
}
HRESULT ZarvoLun::AddAggrObject(const GUID& id, ZarvoAggregate* aggregate) {
    return InsertObject(m_aggregateMap, id, aggregate, "ZarvoLun::AddAggrObject");
}
HRESULT ZarvoLun::AddVolObject(const GUID& id, ZarvoVolume* volume) {
    return InsertObject(m_volumeMap, id, volume, "ZarvoLun::AddVolObject");
}
HRESULT ZarvoLun::AddQtreeObject(const GUID& id, ZarvoQtree* qtree) {
    return InsertObject(m_qtreeMap, id, qtree, "ZarvoLun::AddQtreeObject");
}
HRESULT ZarvoLun::AddIgroupObject(const GUID& id, ZarvoIgroup* igroup) {
    return InsertObject(m_igroupMap, id, igroup, "ZarvoLun::AddIgroupObject");
}

HRESULT ZarvoLun::RemovePlexObject(const GUID& id) {
    TraceScope scope("ZarvoLun::RemovePlexObject");
    // Only the entry is removed; the plex itself is not deleted here.
    if (m_plexMap.erase(id) == 0) {
        trace_printf("ZarvoLun::RemovePlexObject(): %s", "VDS_E_OBJECT_NOT_FOUND");
        return VDS_E_OBJECT_NOT_FOUND;
    }
    return S_OK;
}

HRESULT ZarvoLun::QueryPlexes(std::vector<GUID>& plexIds) {
    TraceScope scope("ZarvoLun::QueryPlexes");
    plexIds.clear();
    for (const auto& entry : m_plexMap) plexIds.push_back(entry.first);
    return S_OK;
}

bool ZarvoLun::isBusy() {
    TraceScope scope("ZarvoLun::isBusy");
    // Busy covers any state other than detached or attached, such as LUN_STATE_NEW during
    // destruction, and also any queued change.
    return (m_state != LUN_STATE_DETACHED && m_state != LUN_STATE_ATTACHED) || m_changeQueued;
}

std::u16string MaskOfGroups(const std::vector<fapi_igroup_info_t>& groups) {
    // The first group's first initiator starts the list; every other name
    // follows a ";" (so a first group without initiators leaves the list
    // starting with ";").
    std::u16string list;
    // For example, groups {a, b} and {c} give "a;b;c".
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t i = 0; i < groups[g].initiators.size(); ++i) {
            if (g != 0 || i != 0) list += u";";
            list += groups[g].initiators[i];
        }
    }
    return list;
}

void ZarvoLun::HoldGroups(std::vector<fapi_igroup_info_t> groups) {
    m_igroupRecords = std::move(groups);
    // The list is stored as MaskOfGroups builds it; ListedUnmaskingList rewrites it only when it
    // is reported.
    m_properties.m_strUnmaskingList = MaskOfGroups(m_igroupRecords);
    // The state follows whether any group is recorded, not whether any group has initiators. A LUN
    // in one empty group is therefore attached.
    m_state = m_igroupRecords.empty() ? LUN_STATE_DETACHED : LUN_STATE_ATTACHED;
    trace_printf("ZarvoLun::HoldGroups, pwszUnmaskingList = %s", N(m_properties.m_strUnmaskingList).c_str());
}
