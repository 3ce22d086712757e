// What a refresh prints of the notifications its readings brought: each
// reading its own subsystem's, after them what the provider read anew, and
// none of another subsystem's; judged in time linear in the picture however
// many LUNs it holds.
#include "../src/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

class CollectedOutput final : public vdscmd::CommandOutput {
public:
    void Write(vdscmd::wire::Kind kind, std::string_view bytes) override {
        if (kind == vdscmd::wire::Kind::Out) out.append(bytes);
    }
    bool Gone() override { return false; }
    std::string out;
};

GUID Id(uint32_t kind, uint32_t n) { return GUID{n, 0x5151, static_cast<uint16_t>(kind), {5, 1, 5, 1, 5, 1, 5, 1}}; }

VDS_NOTIFICATION Lun(ULONG event, const GUID& id) {
    VDS_NOTIFICATION n{};
    n.objectType = VDS_NTT_LUN;
    n.Lun.ulEvent = event;
    n.Lun.LunId = id;
    return n;
}

VDS_NOTIFICATION Subsystem(ULONG event, const GUID& id) {
    VDS_NOTIFICATION n{};
    n.objectType = VDS_NTT_SUB_SYSTEM;
    n.SubSystem.ulEvent = event;
    n.SubSystem.subSystemId = id;
    return n;
}

// A sanitizer's build is too slow to time (its output alone takes seconds).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(VdsRefreshNotifications, EachReadingPrintsItsOwnAndTheEndWhatNoReadingKnew) {
    // A sanitizer's build is not timed: a smaller picture shows the same.
    constexpr uint32_t kSubsystems = 40, kLuns = kTimed ? 2000 : 100;
    vdscmd::PictureView before;
    for (uint32_t s = 0; s < kSubsystems; ++s) {
        before.subsystems.push_back({GUID{}, Id(1, s), "s" + std::to_string(s), "", 0, 0, 0, 0});
        for (uint32_t l = 0; l < kLuns; ++l) {
            vdscmd::PictureLun lun;
            lun.id = Id(2, s * kLuns + l);
            lun.subsystem = Id(1, s);
            before.luns.push_back(std::move(lun));
        }
    }
    vdscmd::VdsHost host;
    const std::atomic<bool> stopping{false};
    CollectedOutput output;
    vdscmd::Session session(host, vdscmd::Arguments{}, output, stopping);
    auto& hub = host.Notifications();

    const auto begin = std::chrono::steady_clock::now();
    vdscmd::RefreshKnown known(before);
    for (uint32_t s = 0; s < kSubsystems; ++s) {
        known.Read(Id(1, s));
        const uint64_t from = hub.Delivered();
        std::vector<VDS_NOTIFICATION> brought;
        for (uint32_t l = 0; l < kLuns; ++l) brought.push_back(Lun(VDS_NF_LUN_MODIFY, Id(2, s * kLuns + l)));
        brought.push_back(Lun(VDS_NF_LUN_ARRIVE, Id(3, s)));  // found by this reading, not read by a lane yet
        brought.push_back(Subsystem(VDS_NF_SUB_SYSTEM_MODIFY, Id(1, s)));
        // Another client's changes meanwhile: of another subsystem, and a
        // subsystem a list pass found.
        brought.push_back(Lun(VDS_NF_LUN_MODIFY, Id(2, ((s + 1) % kSubsystems) * kLuns)));
        brought.push_back(Subsystem(VDS_NF_SUB_SYSTEM_ARRIVE, Id(4, s)));
        hub.Announce(brought);
        output.out.clear();
        session.PrintNotificationsOfReading(Id(1, s), from, hub.Delivered(), known);
        ASSERT_EQ(kLuns + 2, Lines(output.out)) << "reading " << s << ":\n" << output.out.substr(0, 400);
        ASSERT_EQ(std::string::npos, output.out.find(vdscmd::IdText(Id(4, s))));
    }
    // After the readings: an appliance back now, with its LUN, and another
    // client's change of a subsystem read.
    const uint64_t from = hub.Delivered();
    hub.Announce({Subsystem(VDS_NF_SUB_SYSTEM_ARRIVE, Id(5, 0)), Lun(VDS_NF_LUN_ARRIVE, Id(5, 1)),
                  Lun(VDS_NF_LUN_MODIFY, Id(2, 0)), Subsystem(VDS_NF_SUB_SYSTEM_MODIFY, Id(1, 0))});
    output.out.clear();
    session.PrintNotificationsOfReading(GUID_NULL, from, hub.Delivered(), known);
    EXPECT_EQ("notification: subsystem arrive " + vdscmd::IdText(Id(5, 0)) + "\nnotification: lun arrive " +
                  vdscmd::IdText(Id(5, 1)) + "\n",
              output.out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Against one walk of the picture, timed on this thread as it runs now,
    // so a loaded machine slows both: judging each notification in a look-up
    // costs a few dozen walks; a walk per notification costs one per LUN.
    double walk = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const vdscmd::Holders holders = vdscmd::HoldersOf(before);
        walk = std::min(walk, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(before.luns.size(), holders.size());
    }
    const double walks = seconds / walk;
    std::cout << "[ figures  ] " << kSubsystems << " readings of " << kLuns << " LUNs each: " << seconds << " s, "
              << walks << " walks of the picture\n";
    if (kTimed) {
        EXPECT_LT(walks, 2000.0);
    }
}
