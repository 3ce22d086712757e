/*
 * Tests a VDS hardware provider against fakes kept by the fixture: `list.records` holds the stored
 * appliances, and `factory` makes one FakeSan per record and logs which records it tried, which it
 * initialized and which Sans are still live. Each test changes the records or the fakes, then
 * drives the provider through list passes (Reenumerate), refreshes, object lookups and
 * load/unload, and checks results, error text and the fakes' state. Many of the tests are about
 * locking. HeldSan holds a San's lock from another thread, the way queued work does, and provider
 * calls run on std::async futures. A call that blocks where it should not then fails a timed wait
 * instead of hanging the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "recording_sink.h"
#include "vds_fixture.h"

#include <model/extent_record.h>
#include <platform/comalloc.h>
#include <platform/errorinfo.h>
#include <platform/clock.h>
#include <vds/module_lock.h>

namespace {

// Pulls one object per Next call until the enumerator returns anything but S_OK or a count other
// than one. Ids are collected only for subsystems; objects of any other type are released, so the
// result stays empty. The two strings that GetProperties allocates are freed because only the id
// is kept.
std::vector<GUID> Enumerate(IEnumVdsObject* enumerator, VDS_OBJECT_TYPE type) {
    std::vector<GUID> ids;
    IUnknown* object = nullptr;
    ULONG fetched = 0;
    while (enumerator->Next(1, &object, &fetched) == S_OK && fetched == 1) {
        if (type == VDS_OT_SUB_SYSTEM) {
            auto subsystem = QueryAs<IVdsSubSystem>(object);
            VDS_SUB_SYSTEM_PROP prop{};
            subsystem->GetProperties(&prop);
            CoTaskMemFree(prop.pwszFriendlyName);
            CoTaskMemFree(prop.pwszIdentification);
            ids.push_back(prop.id);
        }
        object->Release();
    }
    return ids;
}

// Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros can only be used in functions
// returning void.
std::vector<GUID> Subsystems(CZarvoProvider& provider) {
    Ref<IEnumVdsObject> enumerator;
    EXPECT_EQ(S_OK, provider.QuerySubSystems(enumerator.out()));
    return Enumerate(enumerator.get(), VDS_OT_SUB_SYSTEM);
}

// Adds nothing to VdsTest; it only gives these tests their own fixture name.
class ProviderTest : public VdsTest {};

}  // namespace

TEST_F(ProviderTest, ListPassTakesTheRecordsOfItsProtocolAndAnnouncesOnlyLaterSubsystems) {
    // The Fibre Channel provider takes only the record of its own protocol, so the iSCSI record
    // never reaches the factory.
    list.records = {MakeRecord(u"fc-a", VDS_HWT_FIBRE_CHANNEL), MakeRecord(u"iscsi-a", VDS_HWT_ISCSI)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    EXPECT_EQ(std::vector<GUID>{IdOf("fc-a")}, Subsystems(*provider));

    list.records.push_back(MakeRecord(u"fc-b", VDS_HWT_FIBRE_CHANNEL));
    EXPECT_EQ(S_OK, provider->Reenumerate());
    // One initialization from the first pass and one for fc-b in the second: fc-a, already
    // running, is not initialized again.
    ASSERT_EQ(2u, factory.initialized.size());
    // The first pass announces nothing; a later subsystem arrives once the provider answers for it.
    EXPECT_FALSE(factory.live[u"fc-a"]->Called("SendSyncNotification"));
    EXPECT_TRUE(factory.live[u"fc-b"]->Called("SendSyncNotification"));
    EXPECT_EQ(2u, Subsystems(*provider).size());
    EXPECT_EQ(1u, factory.live.count(u"fc-a"));  // the running one was kept, not made again
    EXPECT_EQ((std::vector<std::u16string>{u"fc-a", u"fc-b"}), factory.tried);
}

// The caller's error information, as text ("" when there is none); it is taken.
static std::u16string ErrorInfoText() {
    IErrorInfo* info = nullptr;
    // A failed call or a null object both read as no error information.
    if (GetErrorInfo(0, &info) != S_OK || !info) return u"";
    BSTR description = nullptr;
    info->GetDescription(&description);
    // A null description is treated as empty text rather than dereferenced.
    std::u16string text = description ? description : u"";
    SysFreeString(description);
    info->Release();
    return text;
}

TEST_F(ProviderTest, AFailingRecordKeepsNoOtherFromItsSubsystemAndThePassNamesIt) {
    list.records = {MakeRecord(u"one", 2), MakeRecord(u"two", 2), MakeRecord(u"three", 2)};
    factory.unreachable = {u"one"};
    Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
    // The pass fails as a whole, yet lines below show the two good records still get their
    // subsystems.
    EXPECT_EQ(HRESULT(0xC0042502), provider->Reenumerate());
    EXPECT_NE(std::u16string::npos, ErrorInfoText().find(u"one"));
    // The expected lists are in alphabetical order, not record order, so the check does not depend
    // on which reading ends first.
    EXPECT_EQ((std::vector<std::u16string>{u"one", u"three", u"two"}), factory.Tried());
    const auto made = Subsystems(*provider);
    ASSERT_EQ(2u, made.size());
    EXPECT_EQ(1, std::count(made.begin(), made.end(), IdOf("two")));
    EXPECT_EQ(1, std::count(made.begin(), made.end(), IdOf("three")));

    // Only the failed one is tried again; VDS has queried the others, so it is announced.
    factory.unreachable.clear();
    EXPECT_EQ(S_OK, provider->Reenumerate());
    // "one" appears twice and the others once: the earlier successes are not read again.
    EXPECT_EQ((std::vector<std::u16string>{u"one", u"one", u"three", u"two"}), factory.Tried());
    EXPECT_EQ(u"one", factory.tried.back());
    EXPECT_TRUE(factory.live[u"one"]->Called("SendSyncNotification"));
    EXPECT_EQ(3u, Subsystems(*provider).size());
}

// A reading that throws, on the calling thread or a reader of its own, fails
// that appliance alone: it is not left "being read", and a refresh tries it again.
TEST_F(ProviderTest, AReadingThatThrowsFailsItsApplianceAloneAndARefreshTriesItAgain) {
    list.records = {MakeRecord(u"one", 2), MakeRecord(u"two", 2), MakeRecord(u"three", 2), MakeRecord(u"four", 2)};
    factory.throwing = {u"two", u"three", u"four"};
    Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
    // Three of four readings throw, yet the pass returns a failure instead of propagating the
    // exception, and "one" still gets its subsystem.
    EXPECT_EQ(E_UNEXPECTED, provider->Reenumerate());
    EXPECT_NE(std::u16string::npos, ErrorInfoText().find(u"\"two\""));
    EXPECT_EQ(std::vector<GUID>{IdOf("one")}, Subsystems(*provider));
    LPWSTR beingRead = nullptr;
    // S_FALSE with a null string means no appliance was left marked as being read after its
    // reading threw.
    EXPECT_EQ(S_FALSE, provider->GetAppliancesBeingRead(&beingRead));
    EXPECT_EQ(nullptr, beingRead);

    factory.throwing.clear();
    // Refresh also retries the appliances whose reading failed, so all four subsystems exist
    // afterwards.
    EXPECT_EQ(S_OK, provider->Refresh());
    EXPECT_EQ(4u, Subsystems(*provider).size());
}

// Two stored addresses of one appliance: the first stored gets the
// subsystem even when the other's reading ends first, and the note names it.
TEST_F(ProviderTest, TheFirstStoredAddressOfASubsystemGetsItWhicheverReadingEndsFirst) {
    list.records = {MakeRecord(u"first", 2), MakeRecord(u"second", 2)};
    // Both records resolve to the same subsystem id, so only one of them can own it.
    factory.sameAs = {{u"first", "filer"}, {u"second", "filer"}};
    // Runs twice, making each record the slow one in turn (300 ms delay), so both finishing orders
    // are covered.
    for (const char16_t* slow : {u"first", u"second"}) {
        factory.delays = {{slow, std::chrono::milliseconds(300)}};
        Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
        // S_FALSE: the pass succeeds but reports the duplicate in its error information.
        EXPECT_EQ(S_FALSE, provider->Reenumerate());
        const std::u16string note = ErrorInfoText();
        EXPECT_NE(std::u16string::npos, note.find(u"\"second\" is the subsystem already listed through \"first\""))
            << WStringToString(note);
        EXPECT_EQ(std::vector<GUID>{IdOf("filer")}, Subsystems(*provider));
        ASSERT_TRUE(factory.live.count(u"first"));
        EXPECT_TRUE(factory.live[u"first"]->active);
        // The one that gave it up leaves without a word: the subsystem stays.
        if (factory.live.count(u"second")) {
            EXPECT_FALSE(factory.live[u"second"]->Called("SendSyncNotification"));
        }
    }
}

TEST_F(ProviderTest, RemovedRecordMakesItsSubsystemInactiveAndItGoesWhenUnused) {
    list.records = {MakeRecord(u"fc-a", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    FakeSan* san = factory.live[u"fc-a"];
    const GUID lun = IdOf("lun");
    san->objects[lun] = VDS_OT_LUN;
    // Holding the LUN object keeps the San's usage above zero through the next pass.
    auto held = Object<IVdsLun>(*provider, lun, VDS_OT_LUN);
    ASSERT_TRUE(held);

    list.records.clear();
    EXPECT_EQ(S_OK, provider->Reenumerate());
    EXPECT_FALSE(san->active);
    EXPECT_TRUE(Subsystems(*provider).empty());
    Ref<IUnknown> gone;
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, provider->GetObject(lun, VDS_OT_LUN, gone.out()));
    VDS_LUN_PROP prop{};
    // The held object still answers, but only with VDS_E_OBJECT_DELETED, because its San is
    // inactive.
    EXPECT_EQ(VDS_E_OBJECT_DELETED, held->GetProperties(&prop));  // VDS still holds it
    EXPECT_EQ(1u, factory.live.count(u"fc-a"));                    // held: not deleted

    held.reset();
    // With the last object released, this pass finds the inactive San unused and deletes it.
    EXPECT_EQ(S_OK, provider->Reenumerate());
    EXPECT_EQ(0u, factory.live.count(u"fc-a"));
}

// Deleting a subsystem waits for its work and joins its worker: the pass
// does so without the provider lock, so a lookup answers meanwhile.
TEST_F(ProviderTest, DeletingAnUnusedSubsystemHoldsBackNoLookup) {
    list.records = {MakeRecord(u"fc-a", 2), MakeRecord(u"fc-b", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> deleting{false};
    FakeSan& dropped = *factory.live[u"fc-a"];
    // Copies the original onDelete into the lambda before replacing it, then blocks the deletion
    // for up to 60 s before calling the original.
    dropped.onDelete = [&, forget = dropped.onDelete] {
        deleting = true;
        released.wait_for(std::chrono::seconds(60));
        forget();
    };
    list.records = {MakeRecord(u"fc-b", 2)};
    auto pass = std::async(std::launch::async, [&] { return provider->Reenumerate(); });
    while (!deleting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::vector<GUID>{IdOf("fc-b")}, Subsystems(*provider));
    // Well inside the deletion's hold, which only the release below ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    release.set_value();
    // The pass completes only after the release lets the deletion finish.
    EXPECT_EQ(S_OK, pass.get());
}

TEST_F(ProviderTest, CorrectedPasswordGivesTheApplianceANewSubsystemAtTheNextPass) {
    // The third argument of MakeRecord is the password; a changed one counts as a different
    // record.
    list.records = {MakeRecord(u"fc-a", 2, u"wrong")};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    FakeSan* old = factory.live[u"fc-a"];
    auto oldObject = Object<IVdsSubSystem>(*provider, IdOf("fc-a"), VDS_OT_SUB_SYSTEM);

    list.records = {MakeRecord(u"fc-a", 2, u"right")};
    EXPECT_EQ(S_OK, provider->Reenumerate());
    EXPECT_FALSE(old->active);
    FakeSan* renewed = factory.live[u"fc-a"];
    // The changed record makes the pass drop the old San and create a new one, though the
    // subsystem id stays "fc-a".
    ASSERT_NE(old, renewed);
    EXPECT_EQ(std::vector<GUID>{IdOf("fc-a")}, Subsystems(*provider));

    // The subsystem id is the same; the object for it now serves the new San.
    auto newObject = Object<IVdsSubSystem>(*provider, IdOf("fc-a"), VDS_OT_SUB_SYSTEM);
    EXPECT_NE(oldObject.get(), newObject.get());
    EXPECT_EQ(S_OK, newObject->Reenumerate());
    // The old object stays bound to its old, inactive San and reports deleted rather than serving
    // the new one.
    EXPECT_EQ(VDS_E_OBJECT_DELETED, oldObject->Reenumerate());
    const LONG newUsage = renewed->usage;
    // Releasing the old object must not remove the map entry or usage that now belong to the new
    // object under the same id.
    oldObject.reset();  // the old object's release leaves the new object's entry alone
    auto again = Object<IVdsSubSystem>(*provider, IdOf("fc-a"), VDS_OT_SUB_SYSTEM);
    EXPECT_EQ(newObject.get(), again.get());
    EXPECT_EQ(newUsage, renewed->usage);
}

TEST_F(ProviderTest, GetObjectReusesTheLiveObjectOfTheSameIdAndType) {
    list.records = {MakeRecord(u"fc-a", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    FakeSan& san = *factory.live[u"fc-a"];
    const GUID drive = IdOf("drive");
    san.objects[drive] = VDS_OT_DRIVE;

    Ref<IUnknown> first, second, wrong;
    ASSERT_EQ(S_OK, provider->GetObject(drive, VDS_OT_DRIVE, first.out()));
    ASSERT_EQ(S_OK, provider->GetObject(drive, VDS_OT_DRIVE, second.out()));
    EXPECT_EQ(first.get(), second.get());
    // Usage counts live objects on the San, not references: two GetObject calls returning one
    // object leave it at 1.
    EXPECT_EQ(1, san.usage.load());
    // An id is found only together with the type it was registered with.
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, provider->GetObject(drive, VDS_OT_LUN, wrong.out()));
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, provider->GetObject(IdOf("unknown"), VDS_OT_DRIVE, wrong.out()));
    // Both numeric values cast to an object type are rejected as invalid arguments, not reported
    // as not found.
    EXPECT_EQ(E_INVALIDARG, provider->GetObject(drive, VDS_OBJECT_TYPE(39), wrong.out()));
    EXPECT_EQ(E_INVALIDARG, provider->GetObject(drive, VDS_OBJECT_TYPE(29), wrong.out()));
    EXPECT_EQ(E_POINTER, provider->GetObject(drive, VDS_OT_DRIVE, nullptr));

    IUnknown* raw = first.get();
    first.reset();
    second.reset();
    // Releasing both references destroyed the object, so the San's usage returns to zero.
    EXPECT_EQ(0, san.usage.load());
    Ref<IUnknown> fresh;
    ASSERT_EQ(S_OK, provider->GetObject(drive, VDS_OT_DRIVE, fresh.out()));
    (void)raw;  // a new object: the old one was destroyed and left the map
    EXPECT_EQ(1, san.usage.load());
}

TEST_F(ProviderTest, FinalReleaseRacingGetObjectNeverHandsOutADyingObject) {
    list.records = {MakeRecord(u"fc-a", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    FakeSan& san = *factory.live[u"fc-a"];
    const GUID lun = IdOf("lun");
    san.objects[lun] = VDS_OT_LUN;

    std::atomic<int> failures{0};
    // Each cycle gets, queries and releases the same LUN object. A final release on one thread
    // races a GetObject on another, and any failed get or interface query is counted.
    auto churn = [&] {
        for (int i = 0; i < 2000; ++i) {
            IUnknown* object = nullptr;
            if (provider->GetObject(lun, VDS_OT_LUN, &object) != S_OK) {
                ++failures;
                continue;
            }
            IVdsLun* asLun = nullptr;
            if (FAILED(object->QueryInterface(IID_PPV_ARGS(&asLun)))) ++failures;
            if (asLun) asLun->Release();
            object->Release();
        }
    };
    std::thread a(churn), b(churn), c(churn);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, failures.load());
    // Zero usage at the end means every object created in the churn was destroyed.
    EXPECT_EQ(0, san.usage.load());
}

TEST_F(ProviderTest, InterfacesAnsweredDependOnTheProviderType) {
    struct Case {
        VDS_HWPROVIDER_TYPE provider;
        VDS_OBJECT_TYPE type;
        IID iid;
        bool answered;
    };
    const Case cases[] = {
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_SUB_SYSTEM, IID_IVdsSubSystemIscsi, false},
        {VDS_HWT_ISCSI, VDS_OT_SUB_SYSTEM, IID_IVdsSubSystemIscsi, true},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_SUB_SYSTEM, IID_IVdsSubSystemNaming, true},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_LUN, IID_IVdsLunIscsi, false},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_LUN, IID_IVdsLunMpio, true},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_LUN, IID_IVdsLunControllerPorts, true},
        {VDS_HWT_ISCSI, VDS_OT_LUN, IID_IVdsLunIscsi, true},
        {VDS_HWT_ISCSI, VDS_OT_LUN, IID_IVdsLunMpio, false},
        {VDS_HWT_ISCSI, VDS_OT_LUN, IID_IVdsLunControllerPorts, false},
        {VDS_HWT_ISCSI, VDS_OT_LUN, IID_IVdsLunNaming, true},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_CONTROLLER, IID_IVdsControllerControllerPort, true},
        {VDS_HWT_FIBRE_CHANNEL, VDS_OT_DRIVE, IID_IVdsMaintenance, true},
        {VDS_HWT_ISCSI, VDS_OT_PORTAL_GROUP, IID_IVdsIscsiPortalGroup, true},
        {VDS_HWT_ISCSI, VDS_OT_PORTAL_GROUP, IID_IVdsLun, false},
    };
    for (VDS_HWPROVIDER_TYPE type : {VDS_HWT_FIBRE_CHANNEL, VDS_HWT_ISCSI}) {
        list.records = {MakeRecord(u"appliance", type)};
        factory.prepare = [](FakeSan& san) {
            // One object per type from VDS_OT_CONTROLLER through VDS_OT_PORTAL_GROUP, named
            // "object" plus the type's number, so each case can find the object of its type.
            for (int t = VDS_OT_CONTROLLER; t <= VDS_OT_PORTAL_GROUP; ++t) san.objects[IdOf("object" + std::to_string(t))] = VDS_OBJECT_TYPE(t);
        };
        auto provider = MakeProvider(type);
        for (const Case& c : cases) {
            if (c.provider != type) continue;
            // A subsystem is looked up by its record's name; every other object by the name
            // prepare gave it.
            const GUID id = c.type == VDS_OT_SUB_SYSTEM ? IdOf("appliance") : IdOf("object" + std::to_string(c.type));
            Ref<IUnknown> object;
            ASSERT_EQ(S_OK, provider->GetObject(id, c.type, object.out())) << c.type;
            Ref<IUnknown> asked;
            EXPECT_EQ(c.answered ? S_OK : E_NOINTERFACE, object->QueryInterface(c.iid, reinterpret_cast<void**>(asked.out())))
                << "provider " << type << " object " << c.type;
        }
        Ref<IUnknown> mpio;
        // The provider object itself answers the private MPIO interface only when it is the Fibre
        // Channel one.
        EXPECT_EQ(type == VDS_HWT_ISCSI ? E_NOINTERFACE : S_OK,
                  provider->QueryInterface(IID_IVdsHwProviderPrivateMpio, reinterpret_cast<void**>(mpio.out())));
    }
}

TEST_F(ProviderTest, OnLoadStartsTheFirstPassOnceAndWantsAnAdviseSink) {
    list.records = {MakeRecord(u"fc-a", 2)};
    Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
    Ref<RecordingSink> sink(NewComObject<RecordingSink>());
    EXPECT_EQ(E_POINTER, provider->OnLoad(const_cast<WCHAR*>(u"host"), nullptr));
    // The provider's own IUnknown is not an advise sink, so OnLoad refuses it with E_NOINTERFACE.
    EXPECT_EQ(E_NOINTERFACE, provider->OnLoad(const_cast<WCHAR*>(u"host"), provider->GetUnknown()));
    EXPECT_EQ(S_OK, provider->OnLoad(const_cast<WCHAR*>(u"host"), sink.get()));
    EXPECT_EQ(S_OK, provider->OnLoad(const_cast<WCHAR*>(u"host"), sink.get()));
    // Polls up to 500 × 10 ms = 5 s for the first pass, which runs on the provider's own thread.
    for (int i = 0; i < 500 && Subsystems(*provider).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::vector<GUID>{IdOf("fc-a")}, Subsystems(*provider));
    EXPECT_EQ(1u, factory.tried.size());
    EXPECT_EQ(S_OK, provider->OnUnload(FALSE));  // the thread has ended
    // Unloading deactivates the San the first pass made.
    EXPECT_FALSE(factory.live[u"fc-a"]->active);
}

TEST_F(ProviderTest, TheLoadingSideTakesTheFirstPassOutcomeWithoutAPassOfItsOwn) {
    list.records = {MakeRecord(u"fc-a", 2), MakeRecord(u"fc-b", 2)};
    factory.unreachable = {u"fc-b"};
    Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
    EXPECT_EQ(E_UNEXPECTED, provider->ListPassResult());  // not loaded: no pass to wait for
    Ref<RecordingSink> sink(NewComObject<RecordingSink>());
    ASSERT_EQ(S_OK, provider->OnLoad(const_cast<WCHAR*>(u"host"), sink.get()));
    // Waits for the first pass that OnLoad started, then returns that pass's outcome and error
    // information.
    EXPECT_EQ(HRESULT(0xC0042502), provider->ListPassResult());
    EXPECT_NE(std::u16string::npos, ErrorInfoText().find(u"fc-b"));
    EXPECT_EQ((std::vector<std::u16string>{u"fc-a", u"fc-b"}), factory.Tried());
    // Asked again it tells the same and tries nothing.
    EXPECT_EQ(HRESULT(0xC0042502), provider->ListPassResult());
    EXPECT_NE(std::u16string::npos, ErrorInfoText().find(u"fc-b"));
    EXPECT_EQ(2u, factory.tried.size());
    EXPECT_EQ(S_OK, provider->OnUnload(TRUE));
}

// A refresh asked as soon as the provider is loaded, before its first pass
// has begun, does not say done with nothing read: it ends with that pass,
// and with its outcome.
TEST_F(ProviderTest, ARefreshRightAfterTheLoadEndsWithTheFirstPassAndItsOutcome) {
    list.records = {MakeRecord(u"fc-a", 2), MakeRecord(u"fc-b", 2)};
    factory.unreachable = {u"fc-b"};
    // The 50 ms delay keeps the first pass running while Refresh is called.
    factory.delays = {{u"fc-a", std::chrono::milliseconds(50)}};
    // Ten rounds make it likely that at least one Refresh lands before the first pass has begun.
    for (int round = 0; round < 10; ++round) {
        Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
        Ref<RecordingSink> sink(NewComObject<RecordingSink>());
        ASSERT_EQ(S_OK, provider->OnLoad(const_cast<WCHAR*>(u"host"), sink.get()));
        EXPECT_EQ(HRESULT(0xC0042502), provider->Refresh()) << "round " << round;
        EXPECT_NE(std::u16string::npos, ErrorInfoText().find(u"fc-b")) << "round " << round;
        EXPECT_EQ(std::vector<GUID>{IdOf("fc-a")}, Subsystems(*provider)) << "round " << round;
        EXPECT_EQ(S_OK, provider->OnUnload(TRUE));
    }
}

TEST_F(ProviderTest, PathStatusesFromAnHbaPortCombineTheSubsystemResults) {
    list.records = {MakeRecord(u"a", 2), MakeRecord(u"b", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    FakeSan& a = *factory.live[u"a"];
    FakeSan& b = *factory.live[u"b"];
    const VDS_HBAPORT_PROP port{};
    // The out-of-range status is rejected before any subsystem is asked, as the check on
    // IsMPIOInstalled confirms.
    EXPECT_EQ(E_INVALIDARG, provider->SetAllPathStatusesFromHbaPort(port, VDS_PATH_STATUS(2)));
    EXPECT_FALSE(a.Called("IsMPIOInstalled"));
    EXPECT_EQ(S_OK, provider->SetAllPathStatusesFromHbaPort(port, VDS_MPS_STANDBY));
    b.failures["SetAllPathStatusesFromHbaPort"] = E_FAIL;
    // One subsystem failing and one succeeding gives the partial-success code.
    EXPECT_EQ(VDS_S_SOME_PATH_STATUSES_SET, provider->SetAllPathStatusesFromHbaPort(port, VDS_MPS_ONLINE));
    a.failures["SetAllPathStatusesFromHbaPort"] = E_ACCESSDENIED;
    // With both failing, the answer is E_FAIL, b's error, not a's E_ACCESSDENIED.
    EXPECT_EQ(E_FAIL, provider->SetAllPathStatusesFromHbaPort(port, VDS_MPS_FAILED));
    a.failures["IsMPIOInstalled"] = E_FAIL;
    // A failure of a's IsMPIOInstalled turns the whole call into VDS_E_NOT_SUPPORTED.
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, provider->SetAllPathStatusesFromHbaPort(port, VDS_MPS_UNKNOWN));
}

TEST_F(ProviderTest, QueryIfCreatedLunAsksEverySubsystemUntilOneOwnsTheDevice) {
    VDS_LUN_INFORMATION info{};
    GUID lunId{};
    WCHAR path[] = u"/dev/sdb";
    {
        Ref<CZarvoProvider> empty(NewComObject<CZarvoProviderFC>());
        // A provider with no subsystems answers S_FALSE: no subsystem owns the device.
        EXPECT_EQ(S_FALSE, empty->QueryIfCreatedLun(path, &info, &lunId));
    }
    list.records = {MakeRecord(u"a", 2), MakeRecord(u"b", 2)};
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    EXPECT_EQ(S_FALSE, provider->QueryIfCreatedLun(path, &info, &lunId));
    // Setting the failure entry to S_OK makes b answer S_OK and claim the device; relatedId is the
    // LUN id it returns.
    factory.live[u"b"]->failures["QueryIfCreatedLun"] = S_OK;
    factory.live[u"b"]->relatedId = IdOf("their lun");
    EXPECT_EQ(S_OK, provider->QueryIfCreatedLun(path, &info, &lunId));
    EXPECT_EQ(IdOf("their lun"), lunId);
    EXPECT_EQ(E_POINTER, provider->QueryIfCreatedLun(nullptr, &info, &lunId));
    EXPECT_EQ(E_POINTER, provider->QueryIfCreatedLun(path, nullptr, &lunId));
    EXPECT_EQ(E_POINTER, provider->QueryIfCreatedLun(path, &info, nullptr));
}

TEST_F(ProviderTest, PropertiesTypeAndVersionOfBothProviders) {
    for (VDS_HWPROVIDER_TYPE type : {VDS_HWT_FIBRE_CHANNEL, VDS_HWT_ISCSI}) {
        auto provider = MakeProvider(type);
        VDS_PROVIDER_PROP prop{};
        ASSERT_EQ(S_OK, provider->GetProperties(&prop));
        EXPECT_EQ(std::u16string(type == VDS_HWT_ISCSI ? u"Zarvo VDS Hardware Provider (iSCSI)"
                                                       : u"Zarvo VDS Hardware Provider (FCP)"),
                  prop.pwszName);
        EXPECT_EQ(std::u16string(u"1.0.1094.0"), prop.pwszVersion);
        EXPECT_EQ(provider->ProviderId(), prop.id);
        EXPECT_EQ(VDS_PT_HARDWARE, prop.type);
        // The name and version are allocated for the caller, so the test frees them.
        CoTaskMemFree(prop.pwszName);
        CoTaskMemFree(prop.pwszVersion);
        VDS_HWPROVIDER_TYPE reported{};
        EXPECT_EQ(S_OK, provider->GetProviderType(&reported));
        EXPECT_EQ(type, reported);
        ULONG support = 0;
        EXPECT_EQ(S_OK, provider->GetVersionSupport(&support));
        EXPECT_EQ(VDS_VSF_1_1, support);
        EXPECT_EQ(E_POINTER, provider->GetProperties(nullptr));
        // With no records loaded, Refresh has nothing to read and succeeds.
        EXPECT_EQ(S_OK, provider->Refresh());
    }
}

TEST_F(ProviderTest, ExtentsWithoutALunAreNotUsed) {
    auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
    std::vector<ExtentRecord> extents(2);
    extents[0].driveId = IdOf("drive");
    extents[0].lunId = IdOf("lun");
    extents[0].size = 100;
    extents[1].driveId = IdOf("drive");
    // The second extent has no LUN id set, so it must come out as unused.
    extents[1].size = 50;
    VDS_DRIVE_EXTENT* out = nullptr;
    LONG count = 0;
    ASSERT_EQ(S_OK, provider->ConvertExtentVector(extents, &out, &count));
    ASSERT_EQ(2, count);
    EXPECT_TRUE(out[0].bUsed);
    EXPECT_EQ(IdOf("lun"), out[0].LunId);
    EXPECT_EQ(100u, out[0].ullSize);
    EXPECT_FALSE(out[1].bUsed);
    CoTaskMemFree(out);
}

TEST_F(ProviderTest, EveryObjectHoldsTheModuleUntilItGoes) {
    const LONG before = OwnModuleLockCount();
    {
        list.records = {MakeRecord(u"fc-a", 2)};
        auto provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
        auto subsystem = Object<IVdsSubSystem>(*provider, IdOf("fc-a"), VDS_OT_SUB_SYSTEM);
        Ref<IEnumVdsObject> enumerator;
        ASSERT_EQ(S_OK, provider->QuerySubSystems(enumerator.out()));
        // The provider, the subsystem object and the enumerator each add one module lock.
        EXPECT_EQ(before + 3, OwnModuleLockCount());
    }
    // Leaving the scope releases all three objects, and the count returns to its starting value.
    EXPECT_EQ(before, OwnModuleLockCount());
}

TEST_F(ProviderTest, DestroyingAProviderWaitsForTheListPassItsThreadRuns) {
    list.records = {MakeRecord(u"slow", 2)};
    // The 300 ms initialization delay keeps the first pass reading when the provider's last
    // reference goes.
    factory.initDelay = std::chrono::milliseconds(300);
    platform::ScopedFakeClock clock;  // the 30 s of polling for the thread pass at once
    {
        Ref<CZarvoProvider> provider(NewComObject<CZarvoProviderFC>());
        Ref<RecordingSink> sink(NewComObject<RecordingSink>());
        ASSERT_EQ(S_OK, provider->OnLoad(const_cast<WCHAR*>(u"host"), sink.get()));
        while (!factory.entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }  // the last reference goes while the appliance is still being read
    // One initialization and no live San: destruction waited for the pass, and the San that pass
    // made went with the provider.
    EXPECT_EQ(1u, factory.initialized.size());
    EXPECT_TRUE(factory.live.empty());  // the San that pass made went with the provider
}

namespace {

using namespace std::chrono_literals;

// Holds a San's lock from a thread of its own, as a queued work does for its
// whole run, until let go.
class HeldSan {
public:
    // The constructor returns only after the thread has taken the lock, so the San is surely held
    // once the object exists.
    explicit HeldSan(FakeSan& san) {
        std::future<void> holding = m_taken.get_future();
        // The let-go future is moved into the thread; the thread sets m_taken through `this` once
        // it holds the lock.
        m_thread = std::thread([&san, this, letGo = m_letGo.get_future()] {
            std::lock_guard held(san.lock);
            m_taken.set_value();
            letGo.wait();
        });
        holding.wait();
    }
    HeldSan(const HeldSan&) = delete;
    HeldSan& operator=(const HeldSan&) = delete;
    ~HeldSan() { LetGo(); }
    void LetGo() {
        // After the join the thread is no longer joinable, so a second call returns early. Without
        // this check the promise would be set twice, which throws std::future_error.
        if (!m_thread.joinable()) return;
        m_letGo.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_taken;
    std::promise<void> m_letGo;
    std::thread m_thread;
};

// A call of the provider in a thread of its own, so that one that waits
// fails the test instead of hanging it.
std::future<HRESULT> InBackground(std::function<HRESULT()> call) { return std::async(std::launch::async, call); }
// True only if the call finished within the given time (10 s by default).
bool Answers(std::future<HRESULT>& call, std::chrono::milliseconds within = 10s) {
    return call.wait_for(within) == std::future_status::ready;
}
// Until an operation of the San waits for its lock (false after 10 s).
bool Waits(const FakeSan& san) {
    // Polls the San's waiting count every 10 ms, up to 1000 times.
    for (int i = 0; i < 1000 && san.waiting == 0; ++i) std::this_thread::sleep_for(10ms);
    return san.waiting > 0;
}

class ProviderOfTwoTest : public VdsTest {
protected:
    Ref<CZarvoProvider> provider;
    FakeSan* a = nullptr;
    FakeSan* b = nullptr;

    // Each San gets one LUN so that lookups can target a single subsystem.
    void SetUp() override {
        VdsTest::SetUp();
        list.records = {MakeRecord(u"fc-a", 2), MakeRecord(u"fc-b", 2)};
        provider = MakeProvider(VDS_HWT_FIBRE_CHANNEL);
        a = factory.live[u"fc-a"];
        b = factory.live[u"fc-b"];
        a->objects[IdOf("lun-a")] = VDS_OT_LUN;
        b->objects[IdOf("lun-b")] = VDS_OT_LUN;
    }
    // The id pointer is captured as is, so it must outlive the call; the tests pass string
    // literals.
    std::future<HRESULT> Lookup(const char* id, VDS_OBJECT_TYPE type = VDS_OT_LUN) {
        return InBackground([this, id, type] {
            Ref<IUnknown> object;
            return provider->GetObject(IdOf(id), type, object.out());
        });
    }
};

}  // namespace

// A subsystem that cannot be read keeps no other from being read: the refresh
// reads them all and answers the first failure.
TEST_F(ProviderOfTwoTest, ARefreshReadsEverySubsystemAndAnswersTheFirstFailure) {
    const HRESULT unreachable = HRESULT_FROM_WIN32(10060);
    // Only a is made to fail; b must still be read after it.
    a->failures["RefreshSubSystem"] = unreachable;
    EXPECT_EQ(unreachable, provider->Refresh());
    EXPECT_TRUE(a->Called("RefreshSubSystem"));
    EXPECT_TRUE(b->Called("RefreshSubSystem")) << "the second subsystem was not read";
    b->failures["RefreshSubSystem"] = E_FAIL;
    // With both failing, a's error is returned because a is read first.
    EXPECT_EQ(unreachable, provider->Refresh()) << "the first failure is the answer";
}

TEST_F(ProviderOfTwoTest, ALookupWaitsOnlyForTheSubsystemThatHoldsTheObject) {
    HeldSan held(*a);
    auto other = Lookup("lun-b");
    auto own = Lookup("lun-a");
    const bool otherAnswered = Answers(other);
    // 200 ms without an answer is taken as proof that the lookup of a's own LUN waits for the held
    // lock.
    const bool ownWaited = !Answers(own, 200ms);
    held.LetGo();
    EXPECT_TRUE(otherAnswered) << "a lookup of fc-b's LUN waited for fc-a's work";
    EXPECT_TRUE(ownWaited) << "fc-a's LUN was looked up while fc-a was held";
    EXPECT_EQ(S_OK, other.get());
    EXPECT_EQ(S_OK, own.get());
    // Both lookups released their objects, so neither San keeps any usage.
    EXPECT_EQ(0, a->usage.load());
    EXPECT_EQ(0, b->usage.load());
}

// An id that no free subsystem holds, a mistyped one or a LUN just deleted on
// B, is not found at once while A is held by its work: A never named it.
TEST_F(ProviderOfTwoTest, ALookupOfAnIdNoFreeSubsystemHoldsIsNotFoundWhileAnotherIsHeld) {
    // B once named this id, so the provider must be able to tell it is gone without asking A.
    b->named.insert(IdOf("deleted-on-b"));
    HeldSan held(*a);
    for (const char* id : {"nobody", "deleted-on-b"}) {
        SCOPED_TRACE(id);
        auto lookup = Lookup(id);
        const bool answered = Answers(lookup, 1s);
        EXPECT_TRUE(answered) << "the lookup waited for fc-a's work";
        // Releasing A lets a stuck lookup finish, so the get below does not hang the run.
        if (!answered) held.LetGo();  // the lookup ends, and the test with it
        EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, lookup.get());
    }
    held.LetGo();
    EXPECT_EQ(0, a->usage.load());
    EXPECT_EQ(0, b->usage.load());
}

// B is busy for a moment only (another thread reading it) when the lookup
// of its LUN begins: the lookup answers once B frees, not after A's work.
TEST_F(ProviderOfTwoTest, ALookupMeetingASubsystemBusyForAMomentDoesNotWaitForAnothersWork) {
    HeldSan work(*a);
    std::optional<HeldSan> moment;
    // Held through std::optional so that B's lock can be freed early by reset while A stays held.
    moment.emplace(*b);
    auto lookup = Lookup("lun-b");
    // B stays busy for 100 ms after the lookup starts, then reset frees it.
    std::this_thread::sleep_for(100ms);
    moment.reset();
    const bool answered = Answers(lookup, 2s);
    work.LetGo();
    EXPECT_TRUE(answered) << "the lookup of fc-b's LUN waited for fc-a's work";
    EXPECT_EQ(S_OK, lookup.get());
}

// A newly stored appliance is read for its subsystem without the provider
// lock: while it answers slowly, the provider's other subsystems are looked up.
TEST_F(ProviderOfTwoTest, ANewApplianceThatAnswersSlowlyHoldsBackNoLookupOfTheOthers) {
    list.records.push_back(MakeRecord(u"fc-slow", 2));
    factory.initDelay = 2s;
    // Reset because SetUp's own pass already set the flag; the loop below would not wait
    // otherwise.
    factory.entered = false;
    auto pass = InBackground([this] { return provider->Reenumerate(); });
    while (!factory.entered) std::this_thread::sleep_for(5ms);
    auto lookup = Lookup("lun-b");
    // Read before pass.get, which waits out the 2 s initialization.
    const bool answered = Answers(lookup, 1s);
    EXPECT_EQ(S_OK, pass.get());
    EXPECT_TRUE(answered) << "a lookup waited for the new appliance's first reading";
    EXPECT_EQ(S_OK, lookup.get());
    // VDS queried nothing in this test, yet the slow appliance's arrival is announced.
    EXPECT_TRUE(factory.live[u"fc-slow"]->Called("SendSyncNotification")) << "its arrival is announced";
}

// The calls that go to every subsystem wait for the held one without the
// provider lock: meanwhile the other subsystem's objects answer.
TEST_F(ProviderOfTwoTest, ACallWaitingForAHeldSubsystemHoldsBackNoLookup) {
    WCHAR path[] = u"/dev/sdb";
    VDS_LUN_INFORMATION info{};
    GUID lunId{};
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"Refresh", [&] { return provider->Refresh(); }},
        {"QueryIfCreatedLun", [&] { return provider->QueryIfCreatedLun(path, &info, &lunId); }},
        {"SetAllPathStatusesFromHbaPort",
         [&] { return provider->SetAllPathStatusesFromHbaPort(VDS_HBAPORT_PROP{}, VDS_MPS_ONLINE); }},
    };
    // Each case holds A again and checks both a LUN lookup and a subsystem lookup on B.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSan held(*a);
        auto waiting = InBackground(c.call);
        // Waiting until the call is blocked on A's lock means the lookups run while it waits.
        EXPECT_TRUE(Waits(*a));
        auto lun = Lookup("lun-b");
        auto subsystem = Lookup("fc-b", VDS_OT_SUB_SYSTEM);
        const bool answered = Answers(lun) && Answers(subsystem);
        held.LetGo();
        EXPECT_TRUE(answered);
        EXPECT_EQ(S_OK, lun.get());
        EXPECT_EQ(S_OK, subsystem.get());
        EXPECT_TRUE(SUCCEEDED(waiting.get()));
    }
}

// Dropping a subsystem waits for its work without the provider lock.
TEST_F(ProviderOfTwoTest, DroppingASubsystemHeldByWorkHoldsBackNoLookup) {
    HeldSan held(*a);
    list.records = {MakeRecord(u"fc-b", 2)};
    auto pass = InBackground([this] { return provider->Reenumerate(); });
    // The pass is blocked on A's lock while dropping it; the lookup of B's LUN runs meanwhile.
    EXPECT_TRUE(Waits(*a));
    auto lun = Lookup("lun-b");
    const bool answered = Answers(lun);
    held.LetGo();
    EXPECT_TRUE(answered) << "a lookup of fc-b's LUN waited for the pass that drops fc-a";
    EXPECT_EQ(S_OK, lun.get());
    EXPECT_EQ(S_OK, pass.get());
    // The pass deletes A once the lock is released.
    EXPECT_EQ(0u, factory.live.count(u"fc-a"));
}

// A list pass that drops a subsystem while a call still uses it (a refresh
// that has read it and waits for the next) keeps the San until the call lets
// it go; the next pass deletes it.
TEST_F(ProviderOfTwoTest, ASubsystemInUseOutlivesTheListPassThatDropsIt) {
    HeldSan held(*b);
    // The refresh reads a first, then blocks on b's held lock, so it is still using a.
    auto refresh = InBackground([this] { return provider->Refresh(); });
    EXPECT_TRUE(Waits(*b));
    list.records = {MakeRecord(u"fc-b", 2)};
    auto pass = InBackground([this] { return provider->Reenumerate(); });
    const bool passed = Answers(pass);
    // Read before the lock is released: at this moment the pass has finished while the refresh
    // still uses a.
    const bool kept = factory.live.count(u"fc-a") == 1;
    held.LetGo();
    EXPECT_TRUE(passed) << "the list pass waited for the refresh";
    EXPECT_TRUE(kept) << "the list pass deleted a subsystem that a refresh still used";
    EXPECT_EQ(S_OK, refresh.get());
    EXPECT_EQ(S_OK, pass.get());
    // The pass marked a inactive even though it could not delete it yet.
    EXPECT_FALSE(a->active);
    // With the refresh finished, nothing uses a, so this pass deletes it.
    EXPECT_EQ(S_OK, provider->Reenumerate());
    EXPECT_EQ(0u, factory.live.count(u"fc-a"));
}
