// One appliance's large record of stale entries, written before the service
// starts: while its reading works through them, another appliance whose own
// reading is done is listed and served.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "appliance.h"
#include "vdsctl_fixture.h"
#include "vdsctl_support.h"

namespace fs = std::filesystem;

namespace {

// The record's size: large enough that its reading outlasts the other
// appliance's by many seconds.
size_t RecordBytes() {
    const char* mb = std::getenv("SANPROV_TEST_LARGE_RECORD_MB");
    return (mb && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 100) << 20;
}

struct Record {
    const char* file;
    // The entry numbered `n` of the appliance at `address`, one the reading ends.
    std::function<std::string(const std::string& address, size_t n)> line;
};

class LargeRecordOfAnother : public vdsctl_e2e::VdsctlFixture, public ::testing::WithParamInterface<Record> {
protected:
    void WriteStale(const fs::path& file, const std::string& address) {
        fs::create_directories(file.parent_path());
        std::ofstream out(file);
        std::string block;
        for (size_t n = 0, written = 0; written < RecordBytes(); ++n) {
            block += GetParam().line(address, n) + '\n';
            if (block.size() < (1u << 20)) continue;
            out << block;
            written += block.size();
            block.clear();
        }
    }
};

}  // namespace

TEST_P(LargeRecordOfAnother, TheOtherApplianceIsServedWhileItIsRead) {
    e2e::Appliance large, other;
    MakeDistinct(large, "zarvo-a", "3003519");
    MakeDistinct(other, "zarvo-b", "3003521");
    Store(large.address(), 2, e2e::Appliance::kPassword, "1");
    Store(other.address(), 3, e2e::Appliance::kPassword, "2");
    WriteStale(m_root / "model" / GetParam().file, large.address());

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int refused = 0;
    vdsctl_e2e::Outcome served;
    while (Clock::now() - start < std::chrono::seconds(240)) {
        served = Vdsctl("--json --subsystem zarvo-b luns");
        if (served.status == 0) break;
        ASSERT_NE(std::string::npos, served.err.find("not among the subsystems read so far; still being read: "))
            << served.err;
        ++refused;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(0, served.status) << served.err;
    // The large one is still being read when the other is served.
    const vdsctl_e2e::Outcome large_read = Vdsctl("--subsystem zarvo-a luns");
    std::cerr << GetParam().file << ": zarvo-b served after " << seconds << " s, " << refused
              << " refusals; zarvo-a then: " << large_read.status << " " << large_read.err;
    EXPECT_NE(std::string::npos, large_read.err.find("still being read: " + large.address())) << large_read.err;
}

INSTANTIATE_TEST_SUITE_P(
    Records, LargeRecordOfAnother,
    ::testing::Values(Record{"started-deletes",
                             [](const std::string& a, size_t n) {
                                 return a + "\t/vol/ZarvoVolume" + std::to_string(n % 1000) + "/lun" + std::to_string(n) +
                                        "\tserial" + std::to_string(n) + "\t8388608\t";
                             }},
                      Record{"started-creates",
                             [](const std::string& a, size_t n) {
                                 return a + "\tGoneVolume" + std::to_string(n) + "\tuuid-" + std::to_string(n);
                             }},
                      Record{"started-igroups",
                             [](const std::string& a, size_t n) { return a + "\tgone-group-" + std::to_string(n); }}),
    [](const ::testing::TestParamInfo<Record>& info) {
        std::string name = info.param.file;
        std::erase(name, '-');
        return name;
    });
