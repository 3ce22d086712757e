/*
 * Tests ZarvoSan: the ids it keeps per text key, its usage count and active flag, and how it sends
 * notifications to a RecordingNotifier. It also covers renames and reenumeration against an
 * in-memory appliance, the trace form of failure codes, property texts that must outlive the
 * cached objects, and its re-entrant lock against the calls that must not wait for it.
 * TraceCapture checks trace lines by exact text or by prefix.
 */
#include <model/controller.h>
#include <model/controller_port.h>
#include <model/drive.h>
#include <model/filer_object_container.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>

#include <platform/comalloc.h>
#include <platform/vds.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "container_test_support.h"
#include "memory_appliance.h"

namespace {

using container_test::Delivery;
using container_test::id_of;
using container_test::RecordingNotifier;
using container_test::TraceCapture;

TEST(ZarvoSanIds, AKeyKeepsItsIdAndTellsWhetherItWasKnown) {
    ZarvoSan san;
    GUID first{}, again{}, other{}, empty{};
    // CheckCreateGuid returns whether the key already had an id and always writes the key's id to
    // the out-parameter, making a new one the first time.
    EXPECT_FALSE(san.CheckCreateGuid("/vol/v0/q0/lun0", first));
    EXPECT_TRUE(san.CheckCreateGuid("/vol/v0/q0/lun0", again));
    EXPECT_FALSE(san.CheckCreateGuid("/vol/v1/q1/lun1", other));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_FALSE(platform::is_nil(first));
    // An empty key is only warned about: it gets an id like any other.
    EXPECT_FALSE(san.CheckCreateGuid("", empty));
    EXPECT_TRUE(san.CheckCreateGuid("", again));
    EXPECT_EQ(empty, again);
}

TEST(ZarvoSanIds, ReplacingAKeyMovesItsIdToTheNewKey) {
    ZarvoSan san;
    GUID oldId{}, moved{}, check{};
    san.CheckCreateGuid("old", oldId);
    // The id moves with the key: the new key answers with the old id.
    ASSERT_EQ(san.ReplaceGuidKey("old", "new", moved), S_OK);
    EXPECT_EQ(moved, oldId);
    EXPECT_TRUE(san.CheckCreateGuid("new", check));
    EXPECT_EQ(check, oldId);
    EXPECT_FALSE(san.CheckCreateGuid("old", check)) << "the old key is gone";
    // The old key no longer has an id, so CheckCreateGuid made a fresh one.
    EXPECT_NE(check, oldId);
}

TEST(ZarvoSanIds, ReplaceGuidKeyEdges) {
    ZarvoSan san;
    GUID a{}, b{}, out{}, check{};
    san.CheckCreateGuid("a", a);
    san.CheckCreateGuid("b", b);
    // The new key already has an id: it keeps it, the old key's id goes out.
    EXPECT_EQ(san.ReplaceGuidKey("a", "b", out), S_OK);
    EXPECT_EQ(out, a);
    san.CheckCreateGuid("b", check);
    EXPECT_EQ(check, b);
    // An absent old key makes a new id for the new key.
    EXPECT_EQ(san.ReplaceGuidKey("missing", "fresh", out), S_OK);
    EXPECT_TRUE(san.CheckCreateGuid("fresh", check));
    EXPECT_EQ(check, out);
    // An empty old or new key is refused with E_FAIL.
    EXPECT_EQ(san.ReplaceGuidKey("", "x", out), E_FAIL);
    EXPECT_EQ(san.ReplaceGuidKey("b", "", out), E_FAIL);

    // Removing a key that is not there is accepted without complaint; afterwards "b" counts as
    // unknown.
    san.RemoveGuidByKey("b");
    san.RemoveGuidByKey("never there");
    EXPECT_FALSE(san.CheckCreateGuid("b", check));
}

TEST(ZarvoSanUsage, IsUnusedOnlyWhenInactiveAndNotHeld) {
    ZarvoSan san;
    // A new San is active and so not unused, even with a count of 0.
    EXPECT_TRUE(san.IsActive());
    EXPECT_FALSE(san.IsUnused());
    san.AddRef();
    san.AddRef();
    san.Release();
    // Two AddRefs and one Release leave a count of 1.
    EXPECT_EQ(san.GetUsageCount(), 1);
    EXPECT_FALSE(san.IsUnused());
    san.SetSANInactive();
    EXPECT_FALSE(san.IsUnused()) << "a COM object still holds it";
    san.Release();
    // Unused only once it is both inactive and at a count of 0.
    EXPECT_TRUE(san.IsUnused());
}

// A list pass deletes a San the moment it sees its count at 0, while the
// thread that gave the last reference back may still be in Release: with the
// trace on, nothing of the San may be read after the count drops (the race is
// ThreadSanitizer's to see).
TEST(ZarvoSanUsage, TheLastReleaseReadsNothingOfTheSanAfterTheCountDrops) {
    TraceCapture trace;
    // Twenty rounds give the race between Release and the delete more chances to show.
    for (int round = 0; round < 20; ++round) {
        auto* san = new ZarvoSan();
        san->AddRef();
        // Spins until Release has dropped the count to 0 and then deletes at once, as a list pass
        // does.
        std::thread deleter([san] {
            while (san->GetUsageCount() != 0) std::this_thread::yield();
            delete san;
        });
        san->Release();
        deleter.join();
    }
    // The trace line from Release shows that the trace was really on in these rounds.
    EXPECT_FALSE(trace.starting("ZarvoSan::Release, SubSystem").empty());
}

TEST(ZarvoSanNotifications, WithoutNotifierNothingIsSentAndTheCallSucceeds) {
    TraceCapture trace;
    ZarvoSan san;
    EXPECT_EQ(san.SendSyncNotification(3, id_of(1)), S_OK);
    EXPECT_EQ(san.SendSyncNotification(std::vector<NotificationEntry>{{id_of(1), 9}}), S_OK);
    // Both overloads still return S_OK and record why they sent nothing.
    EXPECT_TRUE(trace.has("Error in SendSyncNotification"));
    EXPECT_TRUE(trace.has("Error in SendSyncNotification for NotificationList"));
}

TEST(ZarvoSanNotifications, OneSetPerCallInListOrderWithoutInvalidCodes) {
    RecordingNotifier notifier;
    ZarvoSan san;
    san.SetNotifier(&notifier);
    EXPECT_EQ(san.SendSyncNotification(19, id_of(7)), S_OK);
    // The middle entry has the invalid type and is dropped from the set; the others keep list
    // order.
    const std::vector<NotificationEntry> list = {{id_of(3), 3}, {id_of(2), NotificationSet::InvalidType}, {id_of(1), 10}};
    EXPECT_EQ(san.SendSyncNotification(list), S_OK);
    EXPECT_EQ(san.SendSyncNotification(std::vector<NotificationEntry>{{id_of(4), 0}}), S_OK);

    const std::vector<Delivery> sent = notifier.deliveries();
    // The third call's only entry, of type 0, leaves its set empty, so only two of the three calls
    // deliver.
    ASSERT_EQ(sent.size(), 2u) << "a set left empty sends nothing";
    ASSERT_EQ(sent[0].events.size(), 1u);
    EXPECT_EQ(sent[0].events[0].id, id_of(7));
    EXPECT_EQ(sent[0].events[0].type, 19);
    ASSERT_EQ(sent[1].events.size(), 2u);
    EXPECT_EQ(sent[1].events[0].id, id_of(3));
    EXPECT_EQ(sent[1].events[0].type, 3);
    EXPECT_EQ(sent[1].events[1].id, id_of(1));
    EXPECT_EQ(sent[1].events[1].type, 10);
}

// A San whose current reading belongs to the appliance "filer1" in memory.
class SanOnApplianceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The notifier is set before InitializeContainer, so the San's events reach m_notifier;
        // the id 0x40 becomes the San's id.
        m_san.SetNotifier(&m_notifier);
        m_san.GetContainer()->InitializeContainer(&m_san, id_of(0x40), u"filer1", u"root", u"secret");
        // Canned replies the in-memory appliance gives to these calls; the one disk in
        // disk-list-info has id 5 and name 0a.16.
        m_filer.SetReply("aggr-get-root-name", model_test::Text("root-volume", "vol0"));
        m_filer.SetReply("file-write-file", model_test::Text("length", 16));
        m_filer.SetReply("disk-list-info",
                         model_test::Element("disk-details", model_test::Element("disk-detail-info",
                                                                                 model_test::Text("name", "0a.16") +
                                                                                     model_test::Text("id", 5) +
                                                                                     model_test::Text("raid-state", "present"))));
    }

    // Named "filer1", the same name given to InitializeContainer.
    model_test::MemoryAppliance m_filer{"filer1"};
    RecordingNotifier m_notifier;
    ZarvoSan m_san;
};

TEST_F(SanOnApplianceTest, ARenameAnnouncesOnlyARealChange) {
    EXPECT_EQ(m_san.SetName(u"filer1"), S_OK);
    EXPECT_TRUE(m_notifier.deliveries().empty()) << "the name it already had";
    // A change of case alone counts as a new name and is announced once on the San's id, with type
    // 3.
    EXPECT_EQ(m_san.SetName(u"Filer1"), S_OK);
    const std::vector<Delivery> sent = m_notifier.deliveries();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].events.size(), 1u);
    EXPECT_EQ(sent[0].events[0].id, id_of(0x40));
    EXPECT_EQ(sent[0].events[0].type, 3);

    // From here the write call fails, so the rename fails before any announcement.
    m_filer.Fail("file-write-file", 13, "read-only");
    EXPECT_TRUE(FAILED(m_san.SetName(u"other")));
    EXPECT_EQ(m_notifier.deliveries().size(), 1u) << "a failed rename announces nothing";
}

TEST_F(SanOnApplianceTest, ReenumerateWithTheSameDrivesDoesNotRefresh) {
    GUID driveId{};
    // The key "5" matches the disk id in the canned reply, and the drive below has the same name,
    // so the cached drives already agree with the appliance.
    m_san.CheckCreateGuid("5", driveId);
    fapi_disk_info_t disk;
    disk.name = u"0a.16";
    disk.raid_state = 7;
    new ZarvoDrive(m_san.GetContainer(), driveId, 1ull << 30, &disk);
    TraceCapture trace;
    EXPECT_EQ(m_san.Reenumerate(), S_OK);
    // Drive validation found no difference, so no refresh of the filer followed.
    EXPECT_TRUE(trace.has("FilerObjectContainer::ValidateDrives(): returning 00000000"));
    EXPECT_TRUE(trace.starting("Number of drives have been changed").empty());
    EXPECT_TRUE(trace.starting("Refreshing a Filer").empty());
}

TEST(ZarvoSanRenames, AnUnknownLunIsRefusedWithoutANotification) {
    RecordingNotifier notifier;
    ZarvoSan san;
    san.SetNotifier(&notifier);
    // Refused with VDS_E_OBJECT_NOT_FOUND, and nothing is announced.
    EXPECT_EQ(san.SetLunName(id_of(5), u"new name"), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_TRUE(notifier.deliveries().empty());
}

// A failure code is a negative 32-bit value: its trace shows those 32 bits,
// never the 16 digits of its sign extension to a 64-bit long.
TEST(ZarvoSanTrace, AFailureCodeIsTracedAsItsEightHexDigits) {
    ZarvoSan san;
    TraceCapture trace;
    VDS_ISCSI_PORTAL_PROP portal{};
    std::vector<GUID> groups;
    EXPECT_EQ(san.GetPortalProperties(id_of(5), portal), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(san.QueryAssociatedPortalGroups(id_of(5), groups), VDS_E_OBJECT_NOT_FOUND);
    // Each call writes exactly one returning line, and its code shows eight hexadecimal digits.
    EXPECT_EQ(trace.starting("ZarvoSan::GetPortalProperties(): returning"),
              std::vector<std::string>{"ZarvoSan::GetPortalProperties(): returning 80042405"});
    EXPECT_EQ(trace.starting("ZarvoSan::QueryAssociatedPortalGroups(): returning"),
              std::vector<std::string>{"ZarvoSan::QueryAssociatedPortalGroups(): returning 80042405"});
}

TEST(ZarvoSanProperties, ControllerAndPortTextsOutliveTheObjects) {
    ZarvoSan san;
    FilerObjectContainer& container = *san.GetContainer();
    new ZarvoController(&container, id_of(1), 1, nullptr);
    fapi_fcp_adapter_info_t adapter;
    adapter.adapter = "0c";
    adapter.node_name = "20:00:00:00:00:00:5e:2a";
    adapter.adapter_type = "Local";
    adapter.state = "ONLINE";
    // The port is built with two names that differ by a trailing 0; the checks below show which
    // one becomes the friendly name and which the identification.
    container.AddPortObject(id_of(2), new ZarvoControllerPort(&container, id_of(2), &adapter, "20:00:00:00:00:00:5e:2a0"));

    VDS_CONTROLLER_PROP controller{};
    VDS_PORT_PROP port{};
    ASSERT_EQ(san.GetControllerProperties(id_of(1), controller), S_OK);
    ASSERT_EQ(san.GetPortProperties(id_of(2), port), S_OK);
    // Drops the cached controller and port the properties were read from.
    container.DeleteCache();  // what a refresh does to the old reading
    // The caller's copies are its own (AddressSanitizer sees a use after free otherwise).
    EXPECT_EQ(std::u16string(controller.pwszFriendlyName), u"ZarvoController");
    EXPECT_EQ(std::u16string(controller.pwszIdentification), GuidToWString(id_of(1)));
    EXPECT_EQ(std::u16string(port.pwszFriendlyName), u"20:00:00:00:00:00:5e:2a0");
    EXPECT_EQ(std::u16string(port.pwszIdentification), u"20:00:00:00:00:00:5e:2a");
    // The caller frees the returned texts with CoTaskMemFree, so they were allocated for it and
    // were not pointers into the cache.
    for (WCHAR* text : {controller.pwszFriendlyName, controller.pwszIdentification, port.pwszFriendlyName,
                        port.pwszIdentification})
        CoTaskMemFree(text);
    // After DeleteCache the port is no longer known.
    EXPECT_EQ(san.GetPortProperties(id_of(2), port), VDS_E_OBJECT_NOT_FOUND);
}

TEST(ZarvoSanLocking, AnOperationWaitsForTheThreadThatHoldsTheSan) {
    ZarvoSan san;
    std::atomic<bool> done{false};
    // The test thread holds the San's lock before the other thread asks for its drives.
    EnterCriticalSection(san.GetLock());
    std::thread other([&] {
        std::vector<GUID> ids;
        san.QueryDrives(ids);
        done = true;
    });
    // 100 ms is enough time for the other thread to have finished if QueryDrives did not wait for
    // the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "the second thread ran while the first held the San";
    // The lock is re-entrant: the holder itself goes on.
    std::vector<GUID> ids;
    EXPECT_EQ(san.QueryLuns(ids), S_OK);
    // Releasing the lock lets QueryDrives finish, so join returns and done becomes true.
    LeaveCriticalSection(san.GetLock());
    other.join();
    EXPECT_TRUE(done);
}

// What a provider asks of a San without waiting for the thread that holds
// the San (a work holds it to its end): the usage count, the logon data, and
// whether the San named an id, which follows the ids the San gives and takes back.
TEST(ZarvoSanLocking, TheProvidersQuestionsNeverWaitForTheThreadThatHoldsTheSan) {
    ZarvoSan san;
    GUID lun{};
    san.CheckCreateGuid("/vol/v0/q0/lun0", lun);
    const GUID never = id_of(7);
    std::promise<void> taken, letGo;
    // Holds the San's lock until letGo is set, standing for a work that runs to its end.
    std::thread holder([&] {
        EnterCriticalSection(san.GetLock());
        taken.set_value();
        letGo.get_future().wait();
        LeaveCriticalSection(san.GetLock());
    });
    taken.get_future().wait();
    // None of these calls may take the San's lock; if one did, it would block until letGo, which
    // is set only after the 10 s wait.
    auto asked = std::async(std::launch::async, [&] {
        san.AddRef();
        CFilerRecord record;
        san.GetLogonData(record);
        const bool answers = san.NamesObject(lun) && !san.NamesObject(never);
        san.Release();
        return answers;
    });
    // Checked before the holder is released, so a call that waits for the lock shows up as a
    // timeout, not as a hang.
    const bool answeredAtOnce = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    letGo.set_value();
    holder.join();
    EXPECT_TRUE(answeredAtOnce);
    EXPECT_TRUE(asked.get()) << "the San's names answered wrong";
    // The AddRef and Release inside the task cancel out.
    EXPECT_EQ(0, san.GetUsageCount());
    // NamesObject follows the key map: once its key is removed, the id is no longer named.
    san.RemoveGuidByKey("/vol/v0/q0/lun0");
    EXPECT_FALSE(san.NamesObject(lun)) << "an id taken back is still named";
}

}  // namespace
