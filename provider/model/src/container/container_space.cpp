// Space: the usable size of an aggregate, the choice of the aggregate for a
// new LUN, and the extents that lay each LUN plex out on the drives.
#include <model/filer_object_container.h>

#include <model/async.h>
#include <model/drive.h>
#include <model/lun.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>
#include <hostlib/trace.h>

#include <new>
#include <unordered_map>

namespace {

// Used in place of the table formula whenever the aggregate is under 100 MiB.
constexpr ULONGLONG kSmallOverhead = 0x100000;
// Added on top of the size-class overhead only when the space is sized for a new LUN, not for an
// extent of an existing one.
constexpr ULONGLONG kNewLunOverhead = 0x1A0800;
// GetMaxLunSizeFromAggregateSize reports zero rather than any usable amount below this.
constexpr ULONGLONG kMinimumLun = 0x3200000;  // 50 MiB
// Type and state codes as the appliance's aggregate listing reports them;
// GetMaxFreeSpaceInAggregate skips the traditional type and any state other than online or
// partial.
constexpr int32_t kAggrTypeTrad = 3;
constexpr int32_t kAggrStateOnline = 3;
constexpr int32_t kAggrStatePartial = 4;

// One size class: an aggregate smaller than limitGiB gibibytes uses factor in Overhead's formula.
// Rows must stay in ascending limit order, because Overhead takes the first row whose limit is
// above the size.
struct OverheadRow {
    ULONG limitGiB;
    ULONGLONG factor;
};
// The appliance's overhead per aggregate size class.
constexpr OverheadRow kOverheadRows[] = {{40, 63}, {80, 126}, {256, 315}};

// Narrows text for trace output only.
std::string N(const std::u16string& text) { return WStringToString(text); }

// Overhead in bytes for an aggregate of mib MiB. For example, mib 50000 is not below 40960 but is
// below 81920, so the factor is 126 and the result is 126*130560+32256 = 16482816. Sizes of 262144
// MiB or more match no row and keep the default 315, which is the same as the last row.
ULONGLONG Overhead(ULONG mib) {
    if (mib < 100) return kSmallOverhead;
    ULONGLONG factor = 315;
    for (const OverheadRow& row : kOverheadRows) {
        // The limit is widened before it is multiplied into MiB, so the product cannot overflow
        // ULONG.
        if (static_cast<ULONGLONG>(row.limitGiB) * 1024 > mib) {
            factor = row.factor;
            break;
        }
    }
    return factor * 130560 + 32256;
}

}  // namespace

HRESULT FilerObjectContainer::GetMaxLunSizeFromAggregateSize(bool isExtent, ULONGLONG aggregateBytes,
                                                             ULONGLONG& usableBytes) {
    // Whole MiB, truncated; this value alone selects the size class.
    const auto mib = static_cast<ULONG>(aggregateBytes >> 20);
    trace_printf("Aggregate space %d mb  ", static_cast<int>(mib));
    ULONGLONG overhead = Overhead(mib);
    if (!isExtent) overhead += kNewLunOverhead;
    trace_printf(" lun over head %d mb ", static_cast<int>(overhead >> 20));
    // Saturates at zero when the overhead exceeds the aggregate, so a tiny aggregate yields 0
    // instead of a wrapped huge value.
    const ULONGLONG rest = aggregateBytes > overhead ? aggregateBytes - overhead : 0;
    // The isWindows value traced here is just whether the aggregate is at least 100 MiB, the same
    // threshold Overhead uses.
    trace_printf("isWindows %d, isExtent %d ", mib >= 100 ? 1 : 0, isExtent ? 1 : 0);
    // The double product is truncated toward zero.
    usableBytes = static_cast<ULONGLONG>(static_cast<double>(rest) * 0.998);
    // Any result between 1 byte and 50 MiB is reported as no usable space.
    if (usableBytes < kMinimumLun) usableBytes = 0;
    trace_printf("Aggregate space after lun over head %d mb ", static_cast<int>(usableBytes >> 20));
    trace_printf("FilerObjectContainer::GetMaxLunSizeFromAggregateSize(): returning %08lX", trace_code(S_OK));
    return S_OK;
}

// Fills aggregates with the whole listing, ineligible entries included, and picks the eligible
// aggregate with the most size_available. bytes is reset first. When nothing is eligible the
// method still returns S_OK with bytes 0, leaving aggregateName and chosen as they were passed in.
HRESULT FilerObjectContainer::GetMaxFreeSpaceInAggregate(ULONGLONG& bytes, std::u16string& aggregateName,
                                                         std::vector<fapi_aggr_info_t>& aggregates,
                                                         fapi_aggr_info_t& chosen) {
    bytes = 0;
    std::u16string root;
    // The root is fetched first so it can be excluded; if that request fails, the listing is never
    // asked for.
    HRESULT hr = m_filerControl.FilerGetRootAggregate(root);
    if (FAILED(hr)) {
        trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate, ERROR: cannot get root aggregate");
        return hr;
    }
    trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate, Root Aggregate = %s", N(root).c_str());
    // FilerListAggregates returns E_FAIL for an empty listing, so an appliance with no aggregates
    // is an error here, not zero space.
    if (FAILED(hr = m_filerControl.FilerListAggregates(aggregates))) {
        trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate, ERROR: Failed to discover aggregates.");
        return hr;
    }
    for (const auto& aggregate : aggregates) {
        // Eligible means not the root, not the traditional type, and online or partially online.
        const bool eligible = aggregate.name != root && aggregate.type != kAggrTypeTrad &&
                              (aggregate.state == kAggrStateOnline || aggregate.state == kAggrStatePartial);
        if (!eligible) {
            trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate, Invalid aggregate %s type %d state %d",
                         N(aggregate.name).c_str(), aggregate.type, aggregate.state);
            continue;
        }
        const auto available = static_cast<ULONGLONG>(aggregate.size_available);
        // The comparison is strict, so an aggregate with 0 available never wins, and among equal
        // sizes the first one listed stays chosen.
        if (available > bytes) {
            bytes = available;
            aggregateName = aggregate.name;
            chosen = aggregate;
            trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate,  FOUND Aggregate %s type %d state %d "
                         "Available %d GB ",
                         N(aggregate.name).c_str(), aggregate.type, aggregate.state, static_cast<int>(bytes >> 30));
        } else {
            trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate, Not enough space for aggregate %s",
                         N(aggregate.name).c_str());
        }
    }
    trace_printf("FilerObjectContainer::GetMaxFreeSpaceInAggregate(): returning %08lX", trace_code(S_OK));
    return S_OK;
}

// Only checks, and reserves nothing: the answer rests on the single aggregate with the most free
// space, whose record and the full listing go back to the caller. With no eligible aggregate,
// available is 0, so any nonzero need fails with VDS_E_NOT_ENOUGH_SPACE, while a need of 0
// succeeds.
HRESULT FilerObjectContainer::AllocateSpaceinAggregate(ULONGLONG bytesNeeded,
                                                       std::vector<fapi_aggr_info_t>& aggregates,
                                                       fapi_aggr_info_t& chosen) {
    ULONGLONG available = 0;
    std::u16string name;
    const HRESULT hr = GetMaxFreeSpaceInAggregate(available, name, aggregates, chosen);
    if (FAILED(hr)) return hr;
    if (available < bytesNeeded) {
        trace_printf("FilerObjectContainer::AllocateSpaceinAggregate: Insuffient free space");
        return VDS_E_NOT_ENOUGH_SPACE;
    }
    trace_printf("FilerObjectContainer::AllocateSpaceinAggregate: space required %llu, space available %llu , "
                 "aggregate %s ",
                 static_cast<unsigned long long>(bytesNeeded), static_cast<unsigned long long>(available),
                 N(name).c_str());
    return S_OK;
}

// The GUID, count and hints are ignored. The answer comes from the largest eligible aggregate
// alone, sized as for a new LUN (isExtent false).
HRESULT FilerObjectContainer::QueryMaxLunCreateSize(VDS_LUN_TYPE type, const GUID*, LONG, const VDS_HINTS*,
                                                    ULONGLONG& maxBytes) {
    ULONGLONG available = 0;
    std::u16string name;
    std::vector<fapi_aggr_info_t> aggregates;
    fapi_aggr_info_t chosen;
    // An appliance that cannot be asked is that failure, not a subsystem without space.
    if (const HRESULT hr = GetMaxFreeSpaceInAggregate(available, name, aggregates, chosen); FAILED(hr)) return hr;
    ULONGLONG usable = 0;
    // Its HRESULT is not checked because that method always returns S_OK.
    GetMaxLunSizeFromAggregateSize(false, available, usable);
    // For example, 20 GiB of usable space is offered as 10 GiB.
    if (static_cast<LONG>(type) == 13) usable >>= 1;  // a mirror needs its size twice
    trace_printf("Total space  available for Creating Lun is %d", static_cast<int>(usable >> 30));
    maxBytes = usable;
    return S_OK;
}

// Reports the growth each plex can take: the LUN's own figure divided by its plex count, so 20 GiB
// over 2 plexes gives 10 GiB. maxBytes is set even when QueryPlexes fails (0 when its list is
// empty), and that HRESULT is what the method returns.
HRESULT FilerObjectContainer::QueryMaxLunExtendSize(const GUID& lunId, const GUID*, LONG, ULONGLONG& maxBytes) {
    ZarvoLun* lun = nullptr;
    HRESULT hr = GetLun(lunId, lun);
    if (FAILED(hr)) return hr;
    // A hidden or fenced LUN is refused with that check's own HRESULT before any size is asked
    // for.
    if (FAILED(hr = lun->RefuseHidden()) || FAILED(hr = lun->RefuseFenced())) return hr;
    // A LUN being created or changed has no settled size to grow from.
    if (lun->isBusy() || lun->PlexCount() == 0) return VDS_E_ANOTHER_CALL_IN_PROGRESS;
    ULONGLONG extent = 0;
    if (FAILED(hr = lun->QueryMaxLunExtendSize(0, 0, extent))) return hr;
    std::vector<GUID> plexes;
    hr = lun->QueryPlexes(plexes);
    // Testing for an empty plex list also keeps the division from running with a zero divisor.
    maxBytes = extent == 0 || plexes.empty() ? 0 : extent / plexes.size();
    return hr;
}

// Turns a relative growth into the absolute size that SetSize takes. The limit is the per-plex
// figure from QueryMaxLunExtendSize, and *async stays null on every failure return.
HRESULT FilerObjectContainer::ExtendLun(const GUID& lunId, ULONGLONG bytesToAdd, ZarvoAsync** async) {
    *async = nullptr;
    ULONGLONG maxGrowth = 0;
    // maxGrowth is traced even when the query failed, in which case it may still be 0.
    HRESULT hr = QueryMaxLunExtendSize(lunId, nullptr, 0, maxGrowth);
    trace_printf("FilerObjectContainer::ExtendLun, max extend size %llu MB",
                 static_cast<unsigned long long>(maxGrowth >> 20));
    if (FAILED(hr)) return hr;
    if (maxGrowth < bytesToAdd) return VDS_E_NOT_ENOUGH_SPACE;
    ZarvoLun* lun = nullptr;
    if (FAILED(hr = GetLun(lunId, lun))) return hr;
    LunProperties properties;
    lun->GetProperties(properties);
    // Overflow guard: size + bytesToAdd must fit in 64 bits. A LUN of 2^64-10 bytes can grow by at
    // most 9 more bytes.
    if (properties.m_prop.ullSize > ~ULONGLONG{0} - bytesToAdd) return E_INVALIDARG;
    // A bytesToAdd of 0 passes both checks and simply requests the current size again.
    return SetSize(lunId, properties.m_prop.ullSize + bytesToAdd, async);
}

// Builds a ZarvoAsync that carries a notification set announcing the LUN's modification, and hands
// it to the LUN's own SetSize. Only on success does the caller receive it through *async.
HRESULT FilerObjectContainer::SetSize(const GUID& lunId, ULONGLONG newSizeInBytes, ZarvoAsync** async) {
    trace_printf("ZarvoSan::SetSize, IN GUID=%s", GuidToString(lunId).c_str());
    *async = nullptr;
    ZarvoLun* lun = nullptr;
    HRESULT hr = GetLun(lunId, lun);
    if (FAILED(hr)) return hr;
    // Without a SAN there is no notification set, and the completion carries null.
    NotificationSet* notifications = m_pSan ? m_pSan->NewNotificationSet() : nullptr;
    if (notifications) notifications->Add(lun->GetModifyType(), lunId);
    auto* completion = new (std::nothrow) ZarvoAsync();
    if (!completion) {
        // No completion exists yet, so the set is deleted here. Once it has been passed to
        // SetNotifications, this method no longer deletes it.
        delete notifications;
        return E_OUTOFMEMORY;
    }
    completion->SetNotifications(notifications);
    completion->SetId(lunId);
    if (FAILED(hr = lun->SetSize(newSizeInBytes, completion))) {
        // A refused resize gets its completion released, and the completion is never handed out.
        completion->Release();
        return hr;
    }
    *async = completion;
    return hr;
}

// Within a reading every LUN lays out its extents on the same drives: the
// index is the reading's, made once.
const FilerObjectContainer::DriveIndex& FilerObjectContainer::DrivesByName(DriveIndex& storage) const {
    // With a reading, the index lives in the reading and is shared by every call during it.
    // Without one, it is rebuilt into the caller's storage on each call, so the returned reference
    // lasts only as long as that storage.
    DriveIndex& index = m_pReading ? m_pReading->drives : storage;
    // Reuse is decided by drive count and non-emptiness alone.
    if (m_pReading && m_pReading->indexedDrives == m_driveMap.size() && !index.empty()) return index;
    index.clear();
    // Keyed by drive name; emplace keeps the first drive when two drives share a name.
    for (const auto& [id, drive] : m_driveMap) index.emplace(drive->m_properties.GetName(), std::pair{id, drive});
    // The count is recorded so that the next call in the same reading can reuse the index.
    if (m_pReading) m_pReading->indexedDrives = m_driveMap.size();
    return index;
}

// Spreads bytes over the disks of every raid group in the LUN's aggregate. Each drive gets one
// ExtentRecord tagged with plexId and lunId, and its share is taken from that drive's free space.
// Returns false on a failed precondition or an exception, and true otherwise, even when no extent
// was recorded. m_freespace is checked here but not lowered.
bool FilerObjectContainer::AllocateExtents(const GUID& lunId, const GUID& plexId, ULONGLONG bytes,
                                           NotificationSet* notifications) {
    try {
        // This container-wide check runs before any drive is looked at.
        if (m_freespace < bytes) {
            trace_printf("FilerObjectContainer::AllocateExtents, ERROR: m_freespace(0x%llx) < size(0x%llx)",
                         static_cast<unsigned long long>(m_freespace), static_cast<unsigned long long>(bytes));
            return false;
        }
        ZarvoLun* lun = nullptr;
        if (FAILED(GetLun(lunId, lun))) {
            trace_printf("ZarvoSan::AllocateExtents, ERROR: Cannot get a lun object from GUID %s",
                         GuidToString(lunId).c_str());
            return false;
        }
        const fapi_aggr_info_t& aggregate = lun->AggregateRecord();
        // An aggregate record without plexes fails before anything is recorded.
        if (aggregate.plexes.empty()) {
            trace_printf("FilerObjectContainer::AllocateExtents(): %s", "aggregate does not any plexes?!");
            return false;
        }
        // storage is used only when there is no reading to hold the index.
        DriveIndex storage;
        const DriveIndex& drives = DrivesByName(storage);
        // Every plex of the aggregate contributes extents, all under the same plexId.
        for (const auto& plex : aggregate.plexes) {
            for (const auto& group : plex.raid_groups) {
                // Raid groups without disks are skipped before any count is taken.
                if (group.disks.empty()) continue;
                LONG data = 0;
                // The HRESULT is not checked; a group whose count comes back zero or negative is
                // skipped by the next test.
                GetDataDiskCount(group, drives, data);
                trace_printf("FilerObjectContainer::AllocateExtents, Data disk  %d, total disk %d ",
                             static_cast<int>(data), static_cast<int>(group.disks.size()));
                if (data <= 0) continue;
                // Ceiling division, so the shares of the data disks cover bytes. 10737418240 bytes
                // over 3 data disks gives 3579139414 per disk, 2 bytes more than needed in total.
                const ULONGLONG share = (bytes + data - 1) / static_cast<ULONGLONG>(data);
                // Every disk of the group is visited, not only the data disks that were counted,
                // and each one that qualifies takes a full share.
                for (const auto& disk : group.disks) {
                    trace_printf("FilerObjectContainer::AllocateExtents, Size required %f , or %lld  bytes ",
                                 static_cast<double>(bytes) / (1ULL << 30), static_cast<long long>(bytes));
                    const auto found = drives.find(disk.name);
                    // A disk that has no drive in the index is skipped silently.
                    if (found == drives.end()) continue;
                    ZarvoDrive* drive = found->second.second;
                    // A drive needs strictly more free space than the share, so one with exactly
                    // the share is passed over.
                    if (drive->m_ullFreeSpace <= share) {
                        trace_printf("FilerObjectContainer::AllocateExtents,Not enough spac available in Disk  Space "
                                     "required %f GB, Available %f GB ",
                                     static_cast<double>(bytes) / (1ULL << 30),
                                     static_cast<double>(drive->m_ullFreeSpace) / (1ULL << 30));
                        continue;
                    }
                    // share is zero only when bytes is zero, so no empty extents are ever
                    // recorded.
                    if (share == 0) continue;
                    // The recorded size is exactly what FreeExtents later gives back to the drive.
                    m_extents.push_back(ExtentRecord{found->second.first, plexId, lunId, share});
                    trace_printf("FilerObjectContainer::AllocateExtents, EXTENTS SAVEDm, Total size %llu, Disksin "
                                 "Agg %d , size %llu ",
                                 static_cast<unsigned long long>(drive->m_ullFreeSpace), static_cast<int>(data),
                                 static_cast<unsigned long long>(share));
                    drive->m_ullFreeSpace -= share;
                    // One modify notification is added for each extent recorded.
                    if (notifications) notifications->Add(drive->GetModifyType(), found->second.first);
                }
            }
        }
        return true;
    } catch (...) {
        trace_printf("FilerObjectContainer::AllocateExtents, ERROR: caught exception");
        return false;
    }
}

// Removes every extent of plexId and returns its size to its drive and to m_freespace. Extents of
// other plexes are untouched, and an unknown plexId changes nothing and returns S_OK.
HRESULT FilerObjectContainer::FreeExtents(const GUID& plexId, NotificationSet* notifications) {
    try {
        for (auto it = m_extents.begin(); it != m_extents.end();) {
            // GUIDs are compared byte for byte.
            if (std::memcmp(&it->plexId, &plexId, sizeof plexId) != 0) {
                ++it;
                continue;
            }
            ZarvoDrive* drive = nullptr;
            // If the drive is no longer registered, no drive gets the space back, but it is still
            // added to m_freespace and the extent is still removed.
            if (SUCCEEDED(GetDrive(it->driveId, drive)) && drive) {
                drive->m_ullFreeSpace += it->size;
                if (notifications) notifications->Add(drive->GetModifyType(), it->driveId);
            }
            m_freespace += it->size;
            // erase yields the next element, which is why the loop advances here and not in its
            // header.
            it = m_extents.erase(it);
        }
        return S_OK;
    } catch (const std::exception&) {
        trace_printf("FilerObjectContainer::FreeExtents(): %s", "caught exception");
        return E_UNEXPECTED;
    }
}

// Retags the extents of plexId to a new plex and LUN. Sizes and drive free space stay as they are,
// so the space moves with the extents. When nothing matches, the result is still S_OK.
HRESULT FilerObjectContainer::ChangeExtentOwner(const GUID& plexId, const GUID& newPlexId, const GUID& newLunId) {
    try {
        for (auto& extent : m_extents) {
            if (std::memcmp(&extent.plexId, &plexId, sizeof plexId) != 0) continue;
            extent.plexId = newPlexId;
            extent.lunId = newLunId;
        }
        return S_OK;
    } catch (const std::exception&) {
        trace_printf("FilerObjectContainer::ChangeExtentOwner(): %s", "caught exception");
        return E_UNEXPECTED;
    }
}
