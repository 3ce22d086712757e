// The host side of a LUN change: for Fibre Channel, rescan the SCSI buses and,
// when this host's ports gain or lose the LUN and are logged in to the
// appliance, wait until the units on the Fibre Channel adapters change; for
// iSCSI, no rescan, only a word when the host still has the disk of a LUN it loses;
// for a grown LUN of either, the host's disk of it reads its new size.
#include <model/async.h>
#include <model/lun.h>

#include <model/filer_object_container.h>
#include <model/iscsi_target.h>

#include <hostlib/trace.h>
#include <platform/clock.h>
#include <platform/comalloc.h>
#include <platform/scsi.h>
#include <platform/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr DWORD kInquiryBufferSize = 20480;
constexpr const char* kBusTypeNames[] = {"UNKNOWN", "SCSI", "ATAPI", "ATA", "IEEE 1394", "SSA", "FIBRE", "USB", "RAID"};

bool IsFibreChannel(HANDLE adapter) {
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    BYTE out[512] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(adapter, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned,
                         nullptr)) {
        trace_printf("IOCTL failed with error code%d.\n\n", static_cast<int>(GetLastError()));
        return false;
    }
    STORAGE_ADAPTER_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, out, sizeof descriptor);
    return descriptor.BusType < std::size(kBusTypeNames) && std::string(kBusTypeNames[descriptor.BusType]) == "FIBRE";
}

// The units of the adapter whose inquiry text does not name the appliance's vendor.
int CountForeignUnits(HANDLE adapter) {
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(kInquiryBufferSize));
    if (!buffer) {
        trace_printf("Error in allocating memory");
        return 0;
    }
    int count = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(adapter, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buffer, kInquiryBufferSize, &returned,
                         nullptr)) {
        trace_printf("Error in IOCTL_SCSI_GET_INQUIRY_DATA");
    } else {
        const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buffer);
        for (UCHAR bus = 0; bus < info->NumberOfBuses; ++bus) {
            ULONG offset = info->BusData[bus].InquiryDataOffset;
            for (UCHAR unit = 0; unit < info->BusData[bus].NumberOfLogicalUnits; ++unit) {
                // Offsets come from the adapter: never read outside the buffer.
                if (offset + offsetof(SCSI_INQUIRY_DATA, InquiryData) > returned) break;
                const auto* record = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buffer + offset);
                const size_t length = std::min<size_t>(record->InquiryDataLength,
                                                       returned - offset - offsetof(SCSI_INQUIRY_DATA, InquiryData));
                const std::string bytes(reinterpret_cast<const char*>(record->InquiryData), length);
                // Read as a text from its first byte: a disk's first byte is 0.
                if (std::string(bytes.c_str()).find("KORVEX") == std::string::npos) ++count;
                offset = record->NextInquiryDataOffset;
            }
        }
    }
    CoTaskMemFree(buffer);
    return count;
}

// The disk units on the Fibre Channel adapters, each adapter rescanned first when asked.
int CountUnits(bool rescan) {
    int count = 0;
    for (int n = 0;; ++n) {
        const std::u16string name = platform::utf8_to_wide_lossy("\\\\.\\Scsi" + std::to_string(n) + ":");
        HANDLE adapter = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        if (adapter == INVALID_HANDLE_VALUE) break;
        DWORD returned = 0;
        if (rescan) DeviceIoControl(adapter, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &returned, nullptr);
        if (IsFibreChannel(adapter)) count += CountForeignUnits(adapter);
        CloseHandle(adapter);
    }
    return count;
}

// A port name as 16 lower-case hexadecimal digits, whatever its spelling.
std::string PortKey(const std::u16string& name) {
    std::string key;
    for (char16_t c : name) {
        if (c == u':') continue;
        key += static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    }
    return key;
}

// A port name as the 16 hexadecimal digits of its bytes.
std::string WwnKey(const BYTE (&wwn)[8]) {
    char text[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", wwn[i]);
    return text;
}

// This host's Fibre Channel port names; none when the HBA library cannot tell.
std::optional<std::set<std::string>> HostPorts(FilerObjectContainer& container) {
    HbaPortPropertiesMap ports;
    if (FAILED(container.GetHBAPortAttributes(ports))) return std::nullopt;
    std::set<std::string> names;
    for (const auto& [index, port] : ports) {
        names.insert(WwnKey(port.wwnPort.rguchWwn));
    }
    return names;
}

void AddLoggedIn(const std::vector<fapi_fcp_adapter_initiators_t>& adapters, std::set<std::string>& ports) {
    for (const auto& adapter : adapters)
        for (const auto& initiator : adapter.initiators) ports.insert(WwnKey(initiator.port_name));
}

// The initiators logged in to the appliance's adapters, and to its cluster
// partner's; none when the appliance cannot tell.
std::optional<std::set<std::string>> LoggedIn(FilerObjectContainer& container) {
    std::vector<fapi_fcp_adapter_initiators_t> adapters;
    if (FAILED(container.m_filerControl.FilerListAdaptersInitiators(nullptr, adapters))) return std::nullopt;
    std::set<std::string> ports;
    AddLoggedIn(adapters, ports);
    if (container.m_partnerUp) {
        PartnerFacadeSwitch partner(container, "ZarvoLun::RescanHost");
        partner.SwitchToPartner();
        adapters.clear();
        if (SUCCEEDED(container.m_filerControl.FilerListAdaptersInitiators(nullptr, adapters)))
            AddLoggedIn(adapters, ports);
    }
    return ports;
}

// The host's ports among the groups' initiators.
std::set<std::string> SeenBy(const std::vector<fapi_igroup_info_t>& groups, const std::set<std::string>& host) {
    std::set<std::string> seen;
    for (const auto& group : groups)
        for (const auto& initiator : group.initiators)
            if (host.count(PortKey(initiator))) seen.insert(PortKey(initiator));
    return seen;
}

// The host's disk (as "sdb") whose unit serial number page gives `serial`,
// or "" when the host has none. Read from the sysfs root the SCSI adapters
// are read from; nothing is written.
std::string HostDiskOf(const std::string& serial) {
    namespace fs = std::filesystem;
    if (serial.empty()) return {};
    const char* root = std::getenv("SANPROV_SYSFS_ROOT");
    std::error_code error;
    for (fs::directory_iterator disk(fs::path(root && *root ? root : "/sys") / "block", error), end;
         !error && disk != end; disk.increment(error)) {
        std::ifstream in(disk->path() / "device" / "vpd_pg80", std::ios::binary);
        const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Page 0x80: a 4-byte head whose last byte is the serial's length.
        if (page.size() > 4 && page.substr(4, static_cast<unsigned char>(page[3])) == serial)
            return disk->path().filename().string();
    }
    return {};
}

// Pass k sleeps 5 (k + 1) s after its scan, the last pass none: the next
// pass comes within that sleep, and most often finds the disk come or gone,
// so that is the time named; after the last pass there is none to name.
void ReportRescanPass(int32_t k, int32_t passes) {
    std::vector<std::string> values{std::to_string(k + 1), std::to_string(passes)};
    if (k + 1 < passes) values.push_back(std::to_string(5 * (k + 1)));
    ZarvoAsync::SetRunningStage({StageCode::RescanPass, std::move(values)});
}

}  // namespace

HRESULT ZarvoLun::ScsiBusRescan2(int32_t passes) {
    TraceScope scope("ZarvoLun::ScsiBusRescan2");
    RescanBuses(passes, [](DWORD ms) {
        Sleep(ms);
        return true;
    });
    // The passes are over: a later wait of the work must not give a finished pass back as its stage.
    ZarvoAsync::SetRunningStage(WorkStage{});
    trace_printf("ZarvoLun::ScsiBusRescan2(): returning %08lX", trace_code(S_OK));
    return S_OK;
}

void ZarvoLun::RescanBuses(int32_t passes, const std::function<bool(DWORD)>& wait) {
    // Counted before the first rescan, so a host that answers at once still shows the change.
    const int first = passes > 1 ? CountUnits(false) : 0;
    trace_printf("ZarvoLun::ScsiBusRescan2, Kvx=OrigKvx=%d", first);
    for (int32_t k = 0; k < passes; ++k) {
        ReportRescanPass(k, passes);
        const int count = CountUnits(true);
        if (passes > 1 && count != first) {
            trace_printf("ZarvoLun::ScsiBusRescan2, Kvx=%d OrigKvx=%d", count, first);
            break;
        }
        // No sleep after the last pass: nothing would look at the host after it.
        if (k + 1 == passes) break;
        trace_printf("ZarvoLun::ScsiBusRescan2, sleeping %d secs", 5 * (k + 1));
        if (!wait(static_cast<DWORD>(5000 * (k + 1)))) break;
    }
}

// A LUN that leaves the host while the host still has its disk is named:
// the host's initiator drops the disk only when told to.
void ZarvoLun::NoteDiskLeftOnHost() const {
    const std::string disk = HostDiskOf(m_serialNumber);
    if (disk.empty()) return;
    trace_printf("ZarvoLun::RescanHost, this host still has disk %s of LUN %s", disk.c_str(), m_serialNumber.c_str());
    ZarvoAsync::SetRunningStage({StageCode::HostStillHasDisk, {disk}});
}

// The kernel reads the capacity before the rescan's write returns; a
// simulated host serves it a moment later. Either way the size is looked at
// until it changes, within a bound: often at first, as it most often comes
// within a few tens of milliseconds, then seldom.
void ZarvoLun::ShowSizeOnHost() const {
    constexpr DWORD kQuickStepMs = 5, kQuickMs = 100, kStepMs = 100, kLimitMs = 10000;
    const std::string disk = HostDiskOf(m_serialNumber);
    if (disk.empty()) return;  // this host has no disk of it: none to grow
    const ULONGLONG size = m_properties.m_prop.ullSize;
    const std::optional<ULONGLONG> before = platform::disk_size(disk);
    if (before == size) return;
    bool shown = false;
    if (platform::rescan_disk(disk)) {
        // The wait may last its whole bound: the client names what it waits for.
        ZarvoAsync::SetRunningStage({StageCode::HostDiskTakesSize, {disk}});
        for (DWORD waited = 0;;) {
            const std::optional<ULONGLONG> now = platform::disk_size(disk);
            if ((shown = now && now != before)) break;
            if (waited >= kLimitMs) break;
            const DWORD step = waited < kQuickMs ? kQuickStepMs : kStepMs;
            Sleep(step);
            waited += step;
        }
    }
    trace_printf("ZarvoLun::ShowSizeOnHost, disk %s of LUN %s %s", disk.c_str(), m_serialNumber.c_str(),
                 shown ? "read its new size" : "keeps its old size");
    ZarvoAsync::SetRunningStage(shown ? WorkStage{} : WorkStage{StageCode::HostDiskKeepsSize, {disk}});
}

ZarvoLun::RescanPlan ZarvoLun::PlanRescan(const std::vector<fapi_igroup_info_t>& before,
                                           const std::vector<fapi_igroup_info_t>& after, int32_t passes) {
    const auto host = HostPorts(*m_pFOContainer);
    if (!host) {
        // Unknown ports: wait as for a change, the host may be one of them.
        trace_printf("ZarvoLun::RescanHost, this host %s", "is not known");
        return {passes, false};
    }
    const std::set<std::string> was = SeenBy(before, *host);
    const std::set<std::string> is = SeenBy(after, *host);
    if (was == is) {
        trace_printf("ZarvoLun::RescanHost, this host %s", "sees no change");
        return {1, false};
    }
    // Only a port logged in to the appliance can see the change: for any
    // other the passes would wait for a disk that never comes.
    std::set<std::string> changed;
    std::set_symmetric_difference(was.begin(), was.end(), is.begin(), is.end(),
                                  std::inserter(changed, changed.begin()));
    const auto loggedIn = LoggedIn(*m_pFOContainer);
    const bool visible = !loggedIn || std::any_of(changed.begin(), changed.end(), [&](const std::string& port) {
        return loggedIn->count(port) != 0;
    });
    trace_printf("ZarvoLun::RescanHost, this host %s", visible ? "sees a change" : "is not logged in to the filer");
    return visible ? RescanPlan{passes, false} : RescanPlan{1, true};
}

void ZarvoLun::RescanHost(const std::vector<fapi_igroup_info_t>& before, const std::vector<fapi_igroup_info_t>& after,
                          int32_t passes) {
    if (!RescansHost()) {
        // This protocol leaves the host's disks to its initiator.
        if (after.empty()) NoteDiskLeftOnHost();
        return;
    }
    const RescanPlan plan = PlanRescan(before, after, passes);
    ScsiBusRescan2(plan.passes);
    if (plan.unseen) ZarvoAsync::SetRunningStage({StageCode::HostCannotSeeLun, {}});
}

int32_t ZarvoLun::GiveBackPasses() { return RescansHost() ? PlanRescan({}, m_igroupRecords, 3).passes : 0; }

std::vector<std::u16string> ZarvoLun::OtherHostsInitiators(const std::vector<fapi_igroup_info_t>& groups) {
    // Either kind of appliance maps a LUN to either kind of initiator: this
    // host's ports and its iSCSI name are its own on both.
    const auto ports = HostPorts(*m_pFOContainer);
    std::u16string iscsi;
    for (const auto& [id, target] : m_pFOContainer->m_targetMap)
        if (target && !target->m_strLocalInitiatorName.empty()) iscsi = target->m_strLocalInitiatorName;
    if (iscsi.empty()) iscsi = ZarvoIscsiTarget::HostInitiatorName();
    // iSCSI names compare without regard to case.
    const auto lower = [](std::u16string name) {
        for (char16_t& c : name)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return name;
    };
    iscsi = lower(iscsi);
    std::vector<std::u16string> others;
    for (const auto& group : groups)
        for (const auto& initiator : group.initiators) {
            const bool own = (ports && ports->count(PortKey(initiator))) || (!iscsi.empty() && lower(initiator) == iscsi);
            if (!own) others.push_back(initiator);
        }
    return others;
}
