/*
 * Tests the SCSI adapter layer against a fake sysfs tree built in a temporary directory and named
 * through an environment variable. It covers which adapter names open and how adapter numbers map
 * to host directories. It also covers rescans written into scan files, the bus type taken from the
 * transport class, and inquiry data laid out as chained records for each bus. Last come the guard
 * that refuses rescans in the real /sys, and a single disk's rescan and size.
 */
#include <platform/scsi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fake sysfs tree: host0 a plain SCSI adapter, host1 a Fibre Channel adapter
// with units on two channels; no host2.
class ScsiAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that overlap from sharing a tree, and anything an earlier
        // run left behind is removed first.
        root = fs::temp_directory_path() / ("scsi-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "class/scsi_host/host0");
        fs::create_directories(root / "class/scsi_host/host1");
        fs::create_directories(root / "class/fc_host/host1");
        // Unit names are host:channel:target:lun. Each device/inquiry file holds raw bytes that
        // the inquiry ioctl returns unchanged.
        unit("1:0:0:0", std::string("\0\0\x05\x02", 4) + "KORVEX  LUN");
        unit("1:0:0:1", std::string("\0\0\x05\x02", 4) + "OTHER   DISK");
        // A two-byte file, so this unit's record in the output reports a length of 2.
        unit("1:1:2:3", std::string("\x0c\0", 2));
        // A unit of host0, which must not appear in host1's inquiry data.
        unit("0:0:0:0", "host0 unit");
        ::setenv("SANPROV_SYSFS_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SANPROV_SYSFS_ROOT");
        fs::remove_all(root);
    }
    void unit(const std::string& name, const std::string& inquiry) {
        fs::create_directories(root / "class/scsi_device" / name / "device");
        std::ofstream(root / "class/scsi_device" / name / "device/inquiry", std::ios::binary) << inquiry;
    }
    static HANDLE open(const char16_t* name) {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    // Builds \\.\ScsiN: for adapter number N; the trailing colon is required, as the open test
    // shows.
    static std::u16string adapter_name(int n) {
        std::u16string name = u"\\\\.\\Scsi";
        for (char c : std::to_string(n)) name += static_cast<char16_t>(c);
        return name + u":";
    }
    fs::path root;
};

TEST_F(ScsiAdapters, OpenNamesExistingHostsOnly) {
    struct Case { const char16_t* name; bool opens; };
    // Only \\.\ScsiN: with an existing host N opens. A missing colon, a non-digit, a missing host
    // and a plain path all fail with file-not-found.
    for (const Case& c : {Case{u"\\\\.\\Scsi0:", true}, Case{u"\\\\.\\Scsi1:", true}, Case{u"\\\\.\\Scsi2:", false},
                          Case{u"\\\\.\\Scsi1", false}, Case{u"\\\\.\\ScsiX:", false}, Case{u"C:\\x", false}}) {
        HANDLE h = open(c.name);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(ScsiAdapters, AdaptersAreTheExistingHostsInAscendingOrderWithoutGaps) {
    // Linux hosts seldom start at 0 and leave gaps; host10 sorts before host2 as text.
    fs::remove_all(root / "class/scsi_host");
    fs::remove_all(root / "class/fc_host");
    for (const char* host : {"host10", "host5", "host2"}) fs::create_directories(root / "class/scsi_host" / host);
    fs::create_directories(root / "class/fc_host/host5");
    std::ofstream(root / "class/scsi_host/hostile") << "not a host";

    // A host counts as reached once its scan file exists, and only a rescan creates that file.
    const auto scanned = [&](const char* host) { return fs::exists(root / "class/scsi_host" / host / "scan"); };
    std::vector<std::string> order;
    std::vector<BYTE> busTypes;
    // Walks adapter numbers from 0 until one fails to open. After each rescan, the newly scanned
    // host is appended, so order shows which host each adapter number reached.
    for (int n = 0;; ++n) {
        HANDLE h = open(adapter_name(n).c_str());
        if (h == INVALID_HANDLE_VALUE) break;
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &returned, nullptr));
        STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
        BYTE out[512] = {};
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &returned,
                                    nullptr));
        busTypes.push_back(reinterpret_cast<STORAGE_ADAPTER_DESCRIPTOR*>(out)->BusType);
        CloseHandle(h);
        for (const char* host : {"host2", "host5", "host10"})
            if (scanned(host) && std::find(order.begin(), order.end(), host) == order.end()) order.push_back(host);
        // Three hosts should end the walk at n = 3; the bound stops a walk that would never end.
        ASSERT_LT(n, 8) << "the walk does not end";
    }
    EXPECT_EQ(order, (std::vector<std::string>{"host2", "host5", "host10"})) << "each adapter rescans its own host";
    // Only host5 has an fc_host entry, so adapter 1 reports Fibre and the other two plain SCSI.
    EXPECT_EQ(busTypes, (std::vector<BYTE>{BusTypeScsi, BusTypeFibre, BusTypeScsi}));
}

TEST_F(ScsiAdapters, RescanWritesTheScanFile) {
    HANDLE h = open(u"\\\\.\\Scsi1:");
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &n, nullptr));
    std::ifstream scan(root / "class/scsi_host/host1/scan");
    std::string text((std::istreambuf_iterator<char>(scan)), std::istreambuf_iterator<char>());
    // A bus rescan writes the wildcards for channel, target and lun into the host's scan file.
    EXPECT_EQ(text, "- - -");
    // An unknown control code fails with invalid-function.
    EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

TEST_F(ScsiAdapters, BusTypeFollowsTheTransportClass) {
    for (const auto& [name, type] : {std::pair{u"\\\\.\\Scsi0:", BusTypeScsi}, std::pair{u"\\\\.\\Scsi1:", BusTypeFibre}}) {
        HANDLE h = open(name);
        STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
        BYTE out[512] = {};
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &n, nullptr));
        STORAGE_ADAPTER_DESCRIPTOR d;
        // The descriptor is copied out rather than cast, since the byte buffer gives it no
        // alignment.
        std::memcpy(&d, out, sizeof d);
        EXPECT_EQ(d.BusType, type);
        CloseHandle(h);
    }
}

TEST_F(ScsiAdapters, InquiryDataChainsTheUnitsOfEachBus) {
    HANDLE h = open(u"\\\\.\\Scsi1:");
    std::vector<BYTE> out(20480);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, out.data(), 20480, &n, nullptr));
    auto* info = reinterpret_cast<SCSI_ADAPTER_BUS_INFO*>(out.data());
    // Host1's units sit on channels 0 and 1, so there are two buses.
    ASSERT_EQ(info->NumberOfBuses, 2);
    std::vector<std::string> seen;
    for (int bus = 0; bus < info->NumberOfBuses; ++bus) {
        // Each bus gives the offset of its first record, and each record gives the offset of the
        // next. The last record's next offset is 0, which the check after the inner loop asserts.
        ULONG offset = info->BusData[bus].InquiryDataOffset;
        for (int i = 0; i < info->BusData[bus].NumberOfLogicalUnits; ++i) {
            auto* record = reinterpret_cast<SCSI_INQUIRY_DATA*>(out.data() + offset);
            seen.push_back(std::to_string(record->PathId) + ":" + std::to_string(record->TargetId) + ":" +
                           std::to_string(record->Lun) + "=" +
                           std::string(reinterpret_cast<char*>(record->InquiryData), record->InquiryDataLength));
            offset = record->NextInquiryDataOffset;
        }
        EXPECT_EQ(offset, 0u);
    }
    // PathId is the channel, and host0's unit is absent, so only host1's three units appear.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:0:0=" + std::string("\0\0\x05\x02", 4) + "KORVEX  LUN",
                                              "0:0:1=" + std::string("\0\0\x05\x02", 4) + "OTHER   DISK",
                                              "1:2:3=" + std::string("\x0c\0", 2)}));
    // 16 bytes cannot hold the header and the records, so the call fails with insufficient-buffer.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, out.data(), 16, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(h);
}

// The real machine's buses stay out of reach once SANPROV_FORBID_REAL_SYSFS=1
// says so. A child process in a mount namespace of its own lays a scratch
// directory over /sys/class, so a broken guard writes there and not into the
// real sysfs; the paths the stand-in sees are still those under /sys.
TEST(ScsiRealSysfsGuard, RescanUnderSysIsRefusedWhenForbiddenAndOtherRootsStillRescan) {
    // The child mounts this tree over /sys/class, and afterwards the parent reads the scan file
    // here to see what the child's second rescan wrote.
    const fs::path scratch = fs::temp_directory_path() / ("scsi-guard-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "scsi_host/host0");
    const fs::path scan = scratch / "scsi_host/host0/scan";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The recursive private mount keeps the bind mount from spreading to the parent's
        // namespace. Exit code 77 tells the parent to skip the test.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(scratch.c_str(), "/sys/class", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        ::setenv("SANPROV_SYSFS_ROOT", "/sys", 1);
        ::setenv("SANPROV_FORBID_REAL_SYSFS", "1", 1);
        // With the root set to /sys, host0 is the scratch host0 seen through the bind mount.
        HANDLE h = CreateFileW(u"\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) ::_exit(10);
        DWORD n = 0;
        // Refused means the call failed with access-denied and no scan file appeared.
        const BOOL refused = !DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &n, nullptr) &&
                             GetLastError() == ERROR_ACCESS_DENIED && !fs::exists(scan);
        ::unsetenv("SANPROV_FORBID_REAL_SYSFS");
        // After the forbid variable is removed, a rescan on the same handle must succeed, so the
        // guard is decided at rescan time and not when the handle is opened.
        const BOOL allowed = DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &n, nullptr);
        CloseHandle(h);
        ::_exit(refused ? (allowed ? 0 : 12) : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(scan);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(scratch);
    // The skip comes after the scratch tree has been read and removed, so no files are left
    // behind.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for the guard";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no adapter under /sys, 11: the rescan was not refused, 12: not allowed";
    // Without the variable the same rescan went through, into the scratch directory.
    EXPECT_EQ("- - -", written);
}

TEST_F(ScsiAdapters, RescanOfASimulatedHostGoesThroughWhenTheRealOneIsForbidden) {
    ::setenv("SANPROV_FORBID_REAL_SYSFS", "1", 1);
    // The forbid variable is set, yet host0 under the fake root still rescans, because the guard
    // applies only to the real /sys.
    HANDLE h = open(u"\\\\.\\Scsi0:");
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    ::unsetenv("SANPROV_FORBID_REAL_SYSFS");
    EXPECT_TRUE(fs::exists(root / "class/scsi_host/host0/scan"));
}

// A disk's own rescan: "1" into its device's rescan file; its size as the
// host has it. Only a plain disk name reaches the tree.
TEST_F(ScsiAdapters, ADiskRescanWritesItsDeviceRescanFileAndItsSizeIsReadInSectors) {
    fs::create_directories(root / "block/sdb/device");
    std::ofstream(root / "block/sdb/device/rescan");
    std::ofstream(root / "block/sdb/size") << "24576\n";
    ASSERT_TRUE(platform::rescan_disk("sdb"));
    std::ifstream in(root / "block/sdb/device/rescan");
    EXPECT_EQ("1", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // The size file counts 512-byte sectors: 24576 × 512 = 12582912 bytes, which is 12 << 20.
    EXPECT_EQ(std::optional<ULONGLONG>(12u << 20), platform::disk_size("sdb"));
    const struct {
        const char* disk;
        DWORD error;
    } refused[] = {{"sdz", ERROR_FILE_NOT_FOUND}, {"../block/sdb", ERROR_INVALID_NAME}, {"", ERROR_INVALID_NAME},
                   {"..", ERROR_INVALID_NAME}};
    // A missing disk gives file-not-found, while a path, an empty name and .. are refused as
    // invalid names. disk_size gives no value for any of these.
    for (const auto& c : refused) {
        EXPECT_FALSE(platform::rescan_disk(c.disk)) << c.disk;
        EXPECT_EQ(c.error, GetLastError()) << c.disk;
        EXPECT_EQ(std::nullopt, platform::disk_size(c.disk)) << c.disk;
    }
}

}  // namespace
