#pragma once
// A Fibre Channel San read from a simulated appliance of the test's own, with
// the host's SCSI adapters left out (an empty sysfs tree) and a recording
// notifier; what the reading announced is cleared before the test starts.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <model/filer_record.h>
#include <model/zarvo_san.h>
#include <platform/clock.h>

#include "subsystem_support.h"

class ZarvoAsync;

namespace subsystem_e2e {

class FcSanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Changes the appliance before the San first reads it.
    virtual void BeforeReading() {}
    // The subsystem's protocol (an iSCSI San reads the same appliance too).
    virtual int32_t Protocol() const { return FILER_TYPE_FCP; }
    // Waits for the completion object, releases it and answers its result.
    static HRESULT Finish(ZarvoAsync* async, GUID* id = nullptr);

    TestRoot root_;
    e2e::Appliance sim_;
    std::filesystem::path m_sysfs;
    platform::ScopedFakeClock clock_;
    RecordingNotifier notifier_;
    std::unique_ptr<ZarvoSan> san_;
};

// The calling thread's error information as text ("" when there is none); it is taken.
std::string error_info_text();

// The test clock, counting the rescan's waits between passes (the worker's
// own polls are shorter).
class RescanWaits : public platform::Clock {
public:
    explicit RescanWaits(std::shared_ptr<platform::Clock> inner) : m_inner(std::move(inner)) {}
    ULONGLONG ticks() override { return m_inner->ticks(); }
    ULONGLONG system_time() override { return m_inner->system_time(); }
    void sleep(DWORD ms) override {
        if (ms >= 5000) ++m_waits;
        m_inner->sleep(ms);
    }
    std::optional<std::chrono::steady_clock::time_point> real_deadline(ULONGLONG tick) override {
        return m_inner->real_deadline(tick);
    }
    int Take() { return m_waits.exchange(0); }

private:
    std::shared_ptr<platform::Clock> m_inner;
    std::atomic<int> m_waits{0};
};

}  // namespace subsystem_e2e
