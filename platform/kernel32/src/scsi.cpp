/*
 * Serves "\\.\Scsi<n>:" handles from Linux sysfs. CreateFileW turns the adapter number into a host
 * number and wraps it in a ScsiAdapter kernel object. DeviceIoControl unwraps that object and
 * sends each of the three request codes to a helper that reads or writes files under the SCSI
 * host's directories. Every path is built from sysfs_root(), which reads the environment again on
 * each call, so one handle can reach different trees over its life. rescan_disk and disk_size
 * reach block devices by name without any handle. Failures set the last error and return FALSE.
 */
#include <platform/scsi.h>

#include <platform/text.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace fs = std::filesystem;

namespace {

class ScsiAdapter : public platform::KernelObject {
public:
    // The handle fixes only the host number; a host that goes away later makes requests act on
    // paths that no longer exist.
    explicit ScsiAdapter(int host) : host(host) {}
    const int host;
};

fs::path sysfs_root() {
    const char* root = std::getenv("SANPROV_SYSFS_ROOT");
    return (root && *root) ? fs::path(root) : fs::path("/sys");
}

fs::path host_dir(int host) { return sysfs_root() / "class" / "scsi_host" / ("host" + std::to_string(host)); }

// "host<digits>" → the host number; anything else is not a SCSI host.
std::optional<int> host_number(const std::string& name) {
    constexpr std::string_view prefix = "host";
    // At most nine digits keeps stoi inside int (999,999,999 is below 2^31); "host" with no digits
    // is rejected.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoi(digits);
}

// Linux numbers its SCSI hosts with gaps and rarely from 0, while adapter
// numbers are walked from 0 until one does not open: adapter n is the n-th
// existing host in ascending order of host number.
std::optional<int> host_of_adapter(int adapter) {
    std::vector<int> hosts;
    std::error_code ec;
    // The error_code form yields no entries when the directory is missing, so no adapter opens.
    // is_directory follows symlinks.
    for (const auto& entry : fs::directory_iterator(sysfs_root() / "class" / "scsi_host", ec)) {
        std::error_code dir;
        if (const auto host = host_number(entry.path().filename().string()); host && entry.is_directory(dir))
            hosts.push_back(*host);
    }
    if (adapter < 0 || static_cast<size_t>(adapter) >= hosts.size()) return std::nullopt;
    // Directory order is unspecified, so nth_element picks the adapter-th smallest host number:
    // hosts {5, 2, 7} with adapter 1 give 5.
    std::nth_element(hosts.begin(), hosts.begin() + adapter, hosts.end());
    return hosts[static_cast<size_t>(adapter)];
}

// "\\.\Scsi<n>:" → n.
std::optional<int> adapter_number(const WCHAR* name) {
    if (!name) return std::nullopt;
    const std::string text = platform::wide_to_utf8_lossy(name);
    constexpr std::string_view prefix = "\\\\.\\Scsi";
    if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != ':')
        return std::nullopt;
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // Matching is case-sensitive on "Scsi" and needs one to six digits before the final colon:
    // "\\.\Scsi12:" gives 12, while "\\.\Scsi:" and "\\.\scsi0:" give none.
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    return std::stoi(digits);
}

// Sets the error and returns FALSE, so each failure path is a single return.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BYTE bus_type(int host) {
    const auto root = sysfs_root() / "class";
    const std::string name = "host" + std::to_string(host);
    std::error_code ec;
    // Fibre Channel is tested before iSCSI; a host in neither class, or one whose existence check
    // fails, reports BusTypeScsi.
    if (fs::exists(root / "fc_host" / name, ec)) return BusTypeFibre;
    if (fs::exists(root / "iscsi_host" / name, ec)) return BusTypeiScsi;
    return BusTypeScsi;
}

struct Unit {
    int channel, target, lun;
    bool claimed;
    std::vector<BYTE> inquiry;
};

// The logical units of one host, ordered by channel, target and LUN.
std::vector<Unit> units_of(int host) {
    std::vector<Unit> units;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysfs_root() / "class" / "scsi_device", ec)) {
        int h = 0, c = 0, t = 0, l = 0;
        char tail = 0;
        // The trailing %c makes any text after the LUN raise the count to 5: "2:0:1:0" passes,
        // while "2:0:1:0x" and other hosts' units are skipped.
        if (std::sscanf(entry.path().filename().c_str(), "%d:%d:%d:%d%c", &h, &c, &t, &l, &tail) != 4 || h != host)
            continue;
        // The channel, target and LUN are stored in UCHAR fields later, so values outside 0..255
        // are dropped.
        if (c < 0 || c > 255 || t < 0 || t > 255 || l < 0 || l > 255) continue;
        std::ifstream in(entry.path() / "device" / "inquiry", std::ios::binary);
        std::vector<BYTE> inquiry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing or unreadable inquiry file leaves the vector empty; longer data is cut to 255
        // bytes.
        inquiry.resize(std::min<size_t>(inquiry.size(), 255));
        std::error_code claimed;
        // A unit counts as claimed when its device directory has a block entry.
        units.push_back({c, t, l, fs::exists(entry.path() / "device" / "block", claimed), std::move(inquiry)});
    }
    std::sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        return std::tie(a.channel, a.target, a.lun) < std::tie(b.channel, b.target, b.lun);
    });
    return units;
}

// With SANPROV_FORBID_REAL_SYSFS=1 (every test and the demo set it) a rescan
// that would reach the real machine's buses is refused: a root that resolves
// to /sys or into it, or any directory on a sysfs mount.
bool real_sysfs_forbidden(const fs::path& directory) {
    const char* forbid = std::getenv("SANPROV_FORBID_REAL_SYSFS");
    // Any value other than exactly "1" turns the check off.
    if (!forbid || std::string_view(forbid) != "1") return false;
    struct statfs info {};
    if (::statfs(directory.c_str(), &info) == 0 && info.f_type == SYSFS_MAGIC) return true;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(directory, ec);
    // A directory that is on a sysfs mount, that cannot be resolved, or whose resolved path starts
    // with /sys is refused. "/sys/class/scsi_host/host0" has "sys" as its second component after
    // "/", while "/tmp/fake/sys/..." has "tmp" and passes.
    if (ec) return true;
    const auto first = resolved.begin();
    return first != resolved.end() && std::next(first) != resolved.end() && *std::next(first) == "sys";
}

BOOL rescan(int host) {
    if (real_sysfs_forbidden(host_dir(host))) return fail(ERROR_ACCESS_DENIED);
    std::ofstream scan(host_dir(host) / "scan");
    scan << "- - -";
    // The flush pushes the write through now, so a failed open or write shows in the stream state
    // tested below.
    scan.flush();
    return scan ? TRUE : fail(ERROR_INVALID_FUNCTION);
}

BOOL query_property(int host, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    // The input is checked before the output. The query is copied with memcpy because `in` need
    // not be aligned for the struct.
    if (!in || inSize < sizeof(STORAGE_PROPERTY_QUERY)) return fail(ERROR_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY query;
    std::memcpy(&query, in, sizeof query);
    // Only the standard query for the adapter property is served; a device-property query fails
    // with ERROR_INVALID_FUNCTION.
    if (query.PropertyId != StorageAdapterProperty || query.QueryType != PropertyStandardQuery)
        return fail(ERROR_INVALID_FUNCTION);
    if (!out || outSize < sizeof(STORAGE_ADAPTER_DESCRIPTOR)) return fail(ERROR_INSUFFICIENT_BUFFER);
    STORAGE_ADAPTER_DESCRIPTOR descriptor{};
    // Version and Size are both 32; the fields not set here stay zero.
    descriptor.Version = descriptor.Size = sizeof descriptor;
    descriptor.MaximumTransferLength = 0x100000;
    descriptor.CommandQueueing = 1;
    descriptor.BusType = bus_type(host);
    std::memcpy(out, &descriptor, sizeof descriptor);
    if (returned) *returned = sizeof descriptor;
    return TRUE;
}

// Lays the units out as the adapter bus information: the bus table, then the
// inquiry records of each bus chained by their next offsets, 8-byte aligned.
BOOL inquiry_data(int host, void* out, DWORD outSize, DWORD* returned) {
    const std::vector<Unit> units = units_of(host);
    std::map<int, std::vector<const Unit*>> buses;
    for (const Unit& unit : units) buses[unit.channel].push_back(&unit);
    // The count is the highest channel plus one, so missing channels get zeroed entries: channels
    // 0 and 2 give three entries, and entry 1 has no units and offset 0.
    const int busCount = buses.empty() ? 0 : buses.rbegin()->first + 1;

    const auto align = [](size_t n) { return (n + 7) & ~size_t{7}; };
    // There is room for at least one bus entry even with no units: BusData sits at offset 4, so no
    // units give 4 + 8 = 12, aligned to 16, with NumberOfBuses 0.
    const size_t head = offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + sizeof(SCSI_BUS_DATA) * std::max(busCount, 1);
    std::vector<BYTE> buffer(align(head));
    const auto put_bus = [&](int bus, const SCSI_BUS_DATA& data) {
        std::memcpy(buffer.data() + offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + bus * sizeof data, &data, sizeof data);
    };
    buffer[0] = static_cast<UCHAR>(busCount);
    for (const auto& [bus, members] : buses) {
        // A bus's first record goes at the current end of the buffer, so its offset is the
        // buffer's size right now.
        SCSI_BUS_DATA data{static_cast<UCHAR>(members.size()), 0xFF, static_cast<ULONG>(buffer.size())};
        put_bus(bus, data);
        for (size_t i = 0; i < members.size(); ++i) {
            const Unit& unit = *members[i];
            const size_t at = buffer.size();
            // A record is a 12-byte header plus at least one data byte, rounded up to 8: 96
            // inquiry bytes take 108, stored as 112.
            const size_t size = align(offsetof(SCSI_INQUIRY_DATA, InquiryData) + std::max<size_t>(unit.inquiry.size(), 1));
            buffer.resize(at + size);
            SCSI_INQUIRY_DATA record{};
            record.PathId = static_cast<UCHAR>(unit.channel);
            record.TargetId = static_cast<UCHAR>(unit.target);
            record.Lun = static_cast<UCHAR>(unit.lun);
            record.DeviceClaimed = unit.claimed;
            record.InquiryDataLength = static_cast<ULONG>(unit.inquiry.size());
            // Records of one bus lie back to back, so the next record starts at at + size; the
            // last record's 0 ends the chain.
            record.NextInquiryDataOffset = i + 1 < members.size() ? static_cast<ULONG>(at + size) : 0;
            // Only the header is copied from record; the inquiry bytes follow it, and padding
            // stays zero from resize.
            std::memcpy(buffer.data() + at, &record, offsetof(SCSI_INQUIRY_DATA, InquiryData));
            std::copy(unit.inquiry.begin(), unit.inquiry.end(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(at + offsetof(SCSI_INQUIRY_DATA, InquiryData)));
        }
    }
    // The whole layout is built before the size check, so a short buffer receives nothing and
    // *returned stays 0.
    if (!out || outSize < buffer.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, buffer.data(), buffer.size());
    if (returned) *returned = static_cast<DWORD>(buffer.size());
    return TRUE;
}

}  // namespace

HANDLE CreateFileW(const WCHAR* name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    const auto number = adapter_number(name);
    // Only OPEN_EXISTING opens an adapter; the access, share and flag arguments are ignored.
    const auto host = number && disposition == OPEN_EXISTING ? host_of_adapter(*number) : std::nullopt;
    if (!host) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return platform::make_handle(std::make_shared<ScsiAdapter>(*host));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* overlapped) {
    // Cleared first, so every failure reports 0 bytes.
    if (returned) *returned = 0;
    const auto adapter = platform::object_from_handle_as<ScsiAdapter>(device);
    // No error is set here when the handle does not hold a ScsiAdapter.
    if (!adapter) return FALSE;
    if (overlapped) return fail(ERROR_INVALID_PARAMETER);
    switch (code) {
    case IOCTL_SCSI_RESCAN_BUS: return rescan(adapter->host);
    case IOCTL_STORAGE_QUERY_PROPERTY: return query_property(adapter->host, in, inSize, out, outSize, returned);
    case IOCTL_SCSI_GET_INQUIRY_DATA: return inquiry_data(adapter->host, out, outSize, returned);
    default: return fail(ERROR_INVALID_FUNCTION);
    }
}

namespace platform {

namespace {

// A disk's name as block/ lists it: no path of its own.
bool plain_disk_name(const std::string& disk) {
    const auto allowed = [](char c) {
        // No '/' is allowed, and "." and ".." are refused below, so the name cannot leave block/;
        // names of 64 characters or more are also refused.
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.:").find(c) != std::string_view::npos;
    };
    return !disk.empty() && disk.size() < 64 && disk != "." && disk != ".." &&
           std::all_of(disk.begin(), disk.end(), allowed);
}

}  // namespace

BOOL rescan_disk(const std::string& disk) {
    if (!plain_disk_name(disk)) return fail(ERROR_INVALID_NAME);
    const fs::path device = sysfs_root() / "block" / disk / "device";
    std::error_code ec;
    // Existence is checked before the sysfs guard, so a missing disk gives ERROR_FILE_NOT_FOUND
    // even when real sysfs is forbidden.
    if (!fs::exists(device / "rescan", ec)) return fail(ERROR_FILE_NOT_FOUND);
    if (real_sysfs_forbidden(device)) return fail(ERROR_ACCESS_DENIED);
    std::ofstream rescan(device / "rescan");
    rescan << "1";
    rescan.flush();
    return rescan ? TRUE : fail(ERROR_INVALID_FUNCTION);
}

std::optional<ULONGLONG> disk_size(const std::string& disk) {
    if (!plain_disk_name(disk)) return std::nullopt;
    std::ifstream in(sysfs_root() / "block" / disk / "size");
    ULONGLONG sectors = 0;
    // Values above the maximum divided by 512 are refused so the product fits: 2,097,152 sectors
    // give 1,073,741,824 bytes.
    if (!(in >> sectors) || sectors > ~ULONGLONG{0} / 512) return std::nullopt;
    return sectors * 512;
}

}  // namespace platform
