// The picture of the objects against a provider of fakes whose LUN reads can
// be held, as a subsystem busy with a LUN's work holds them.
#include <vdscmd/picture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/comalloc.h>
#include <platform/text.h>
#include <vds/com_object.h>

namespace {

using namespace std::chrono_literals;
using vdscmd::ObjectPicture;
using vdscmd::PictureView;

constexpr GUID kSubsystem{0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kLun{0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

LPWSTR Copy(const std::string& text) {
    const std::u16string wide = platform::utf8_to_wide_lossy(text);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    std::copy(wide.begin(), wide.end(), copy);
    copy[wide.size()] = 0;
    return copy;
}

// What the fake LUN answers, and a gate its reads wait at while closed.
struct LunState {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    int waiting = 0;
    std::string name = "first";
    bool exists = true;
    int reads = 0;

    void Close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void Open() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    bool WaitForReader() {
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (waiting > 0) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
};

#define NOT_USED(signature) \
    STDMETHODIMP signature override { return E_NOTIMPL; }

// What a listed subsystem holds: its LUNs by name (each name its own id), or
// the failure of its LUN list or of its provider's subsystem list.
struct Listing {
    std::vector<std::string> luns;
    HRESULT lunsFail = S_OK;
    HRESULT subsystemsFail = S_OK;
};

GUID IdOf(const std::string& name) {
    return GUID{static_cast<uint32_t>(std::hash<std::string>{}(name)), 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
}

class FakeEnum final : public ComObject<IEnumVdsObject> {
public:
    explicit FakeEnum(std::vector<IUnknown*> items) : m_items(std::move(items)) {}
    ~FakeEnum() override {
        for (; m_next < m_items.size(); ++m_next) m_items[m_next]->Release();
    }
    STDMETHODIMP Next(ULONG, IUnknown** items, ULONG* fetched) override {
        *fetched = 0;
        if (m_next == m_items.size()) return S_FALSE;
        items[0] = m_items[m_next++];
        *fetched = 1;
        return S_OK;
    }
    NOT_USED(Skip(ULONG))
    NOT_USED(Reset())
    NOT_USED(Clone(IEnumVdsObject**))

private:
    std::vector<IUnknown*> m_items;  // a reference on each not handed out
    size_t m_next = 0;
};

class ListedLun final : public ComObject<IVdsLun> {
public:
    explicit ListedLun(std::string name) : m_name(std::move(name)) {}
    STDMETHODIMP GetProperties(VDS_LUN_PROP* prop) override {
        *prop = {};
        prop->id = IdOf(m_name);
        prop->pwszFriendlyName = Copy(m_name);
        prop->pwszIdentification = Copy("/vol/v/" + m_name);
        prop->pwszUnmaskingList = Copy("");
        return S_OK;
    }
    NOT_USED(GetSubSystem(IVdsSubSystem**))
    NOT_USED(GetIdentificationData(VDS_LUN_INFORMATION*))
    NOT_USED(QueryActiveControllers(IEnumVdsObject**))
    NOT_USED(Extend(ULONGLONG, VDS_OBJECT_ID*, LONG, IVdsAsync**))
    NOT_USED(Shrink(ULONGLONG, IVdsAsync**))
    NOT_USED(QueryPlexes(IEnumVdsObject**))
    NOT_USED(AddPlex(VDS_OBJECT_ID, IVdsAsync**))
    NOT_USED(RemovePlex(VDS_OBJECT_ID, IVdsAsync**))
    NOT_USED(Recover(IVdsAsync**))
    NOT_USED(SetMask(LPWSTR))
    NOT_USED(Delete())
    NOT_USED(AssociateControllers(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG))
    NOT_USED(QueryHints(VDS_HINTS*))
    NOT_USED(ApplyHints(VDS_HINTS*))
    NOT_USED(SetStatus(VDS_LUN_STATUS))
    NOT_USED(QueryMaxLunExtendSize(VDS_OBJECT_ID*, LONG, ULONGLONG*))

private:
    std::string m_name;
};

class FakeSubsystem final : public ComObject<IVdsSubSystem> {
public:
    explicit FakeSubsystem(const Listing* listing = nullptr) : m_listing(listing) {}
    STDMETHODIMP QueryLuns(IEnumVdsObject** luns) override {
        if (!m_listing) return E_NOTIMPL;
        if (FAILED(m_listing->lunsFail)) return m_listing->lunsFail;
        std::vector<IUnknown*> items;
        for (const std::string& name : m_listing->luns)
            items.push_back(static_cast<IVdsLun*>(NewComObject<ListedLun>(name)));
        *luns = NewComObject<FakeEnum>(std::move(items));
        return S_OK;
    }
    STDMETHODIMP GetProperties(VDS_SUB_SYSTEM_PROP* prop) override {
        *prop = {};
        prop->id = kSubsystem;
        prop->pwszFriendlyName = Copy("subsystem");
        prop->pwszIdentification = Copy("serial");
        return S_OK;
    }
    NOT_USED(GetProvider(IVdsProvider**))
    NOT_USED(QueryControllers(IEnumVdsObject**))
    NOT_USED(QueryDrives(IEnumVdsObject**))
    NOT_USED(GetDrive(SHORT, SHORT, IVdsDrive**))
    NOT_USED(Reenumerate())
    NOT_USED(SetControllerStatus(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG))
    NOT_USED(CreateLun(VDS_LUN_TYPE, ULONGLONG, VDS_OBJECT_ID*, LONG, LPWSTR, VDS_HINTS*, IVdsAsync**))
    NOT_USED(ReplaceDrive(VDS_OBJECT_ID, VDS_OBJECT_ID))
    NOT_USED(SetStatus(VDS_SUB_SYSTEM_STATUS))
    NOT_USED(QueryMaxLunCreateSize(VDS_LUN_TYPE, VDS_OBJECT_ID*, LONG, VDS_HINTS*, ULONGLONG*))

private:
    const Listing* m_listing;
};

class FakeHwProvider final : public ComObject<IVdsHwProvider> {
public:
    explicit FakeHwProvider(const Listing& listing) : m_listing(listing) {}
    STDMETHODIMP QuerySubSystems(IEnumVdsObject** subsystems) override {
        if (FAILED(m_listing.subsystemsFail)) return m_listing.subsystemsFail;
        *subsystems = NewComObject<FakeEnum>(
            std::vector<IUnknown*>{static_cast<IVdsSubSystem*>(NewComObject<FakeSubsystem>(&m_listing))});
        return S_OK;
    }
    NOT_USED(Reenumerate())
    NOT_USED(Refresh())

private:
    const Listing& m_listing;
};

class FakeLun final : public ComObject<IVdsLun> {
public:
    explicit FakeLun(LunState& state) : m_state(state) {}
    STDMETHODIMP GetProperties(VDS_LUN_PROP* prop) override {
        std::unique_lock lock(m_state.mutex);
        ++m_state.waiting;
        m_state.opened.wait(lock, [this] { return m_state.open; });
        --m_state.waiting;
        ++m_state.reads;
        *prop = {};
        prop->id = kLun;
        prop->ullSize = 1 << 20;
        prop->pwszFriendlyName = Copy(m_state.name);
        prop->pwszIdentification = Copy("/vol/v/" + m_state.name);
        prop->pwszUnmaskingList = Copy("");
        return S_OK;
    }
    STDMETHODIMP GetSubSystem(IVdsSubSystem** subsystem) override {
        *subsystem = NewComObject<FakeSubsystem>();
        return S_OK;
    }
    NOT_USED(GetIdentificationData(VDS_LUN_INFORMATION*))
    NOT_USED(QueryActiveControllers(IEnumVdsObject**))
    NOT_USED(Extend(ULONGLONG, VDS_OBJECT_ID*, LONG, IVdsAsync**))
    NOT_USED(Shrink(ULONGLONG, IVdsAsync**))
    NOT_USED(QueryPlexes(IEnumVdsObject**))
    NOT_USED(AddPlex(VDS_OBJECT_ID, IVdsAsync**))
    NOT_USED(RemovePlex(VDS_OBJECT_ID, IVdsAsync**))
    NOT_USED(Recover(IVdsAsync**))
    NOT_USED(SetMask(LPWSTR))
    NOT_USED(Delete())
    NOT_USED(AssociateControllers(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG))
    NOT_USED(QueryHints(VDS_HINTS*))
    NOT_USED(ApplyHints(VDS_HINTS*))
    NOT_USED(SetStatus(VDS_LUN_STATUS))
    NOT_USED(QueryMaxLunExtendSize(VDS_OBJECT_ID*, LONG, ULONGLONG*))

private:
    LunState& m_state;
};

class FakeProvider final : public ComObject<IVdsProviderPrivate> {
public:
    explicit FakeProvider(LunState& state) : m_state(state) {}
    STDMETHODIMP GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** object) override {
        *object = nullptr;
        if (type == VDS_OT_LUN && std::memcmp(&id, &kLun, sizeof id) == 0 && Exists()) {
            *object = static_cast<IVdsLun*>(NewComObject<FakeLun>(m_state));
            return S_OK;
        }
        return VDS_E_OBJECT_NOT_FOUND;
    }
    NOT_USED(OnLoad(LPWSTR, IUnknown*))
    NOT_USED(OnUnload(BOOL))

private:
    bool Exists() {
        std::lock_guard lock(m_state.mutex);
        return m_state.exists;
    }
    LunState& m_state;
};

VDS_NOTIFICATION LunNotification(ULONG event) {
    VDS_NOTIFICATION n{};
    n.objectType = VDS_NTT_LUN;
    n.Lun.ulEvent = event;
    n.Lun.LunId = kLun;
    return n;
}

// Two providers of fakes (one LUN id in both, as when both serve one
// appliance) and a picture over them.
class PictureTest : public ::testing::Test {
protected:
    PictureTest() {
        for (int i = 0; i < 2; ++i) {
            auto provider = std::make_shared<vdscmd::LoadedProvider>();
            provider->registration.providerId = GUID{static_cast<uint32_t>(0xa0 + i), 0, 0, {}};
            provider->priv = NewComObject<FakeProvider>(states[i]);
            providers.push_back(provider);
        }
        picture = std::make_unique<ObjectPicture>([this] { return providers; });
    }
    ~PictureTest() override { picture.reset(); }

    void ReadBoth() {
        for (auto& provider : providers) picture->ReadObject(*provider, VDS_OT_LUN, kLun);
    }
    const GUID& Provider(int i) { return providers[i]->registration.providerId; }
    void Notify(int provider, ULONG event) {
        const VDS_NOTIFICATION n = LunNotification(event);
        picture->Notify(Provider(provider), &n, 1);
    }
    std::vector<std::string> LunNames() {
        std::vector<std::string> names;
        for (const auto& lun : picture->View().luns) names.push_back(lun.name);
        return names;
    }

    LunState states[2];
    vdscmd::ProviderList providers;
    std::unique_ptr<ObjectPicture> picture;
};

TEST_F(PictureTest, AReadingPutsTheObjectOfEachProviderWithItsSubsystem) {
    states[1].name = "other";
    ReadBoth();
    const PictureView view = picture->View();
    ASSERT_EQ(2u, view.luns.size());
    EXPECT_EQ((std::vector<std::string>{"first", "other"}), LunNames());
    for (const auto& lun : view.luns) EXPECT_EQ(0, std::memcmp(&lun.subsystem, &kSubsystem, sizeof kSubsystem));

    // A departure from one provider leaves the other's object of the same id.
    Notify(0, VDS_NF_LUN_DEPART);
    EXPECT_EQ((std::vector<std::string>{"other"}), LunNames());
}

// A modify is re-read on the picture's own thread: the notifier returns at
// once and listings keep answering with the old properties while the
// subsystem is busy; the new ones come once it is free.
TEST_F(PictureTest, AModifyWaitsForABusySubsystemWithoutHoldingTheNotifierOrTheListings) {
    ReadBoth();
    states[0].Close();
    {
        std::lock_guard lock(states[0].mutex);
        states[0].name = "renamed";
    }
    const auto start = std::chrono::steady_clock::now();
    Notify(0, VDS_NF_LUN_MODIFY);
    ASSERT_TRUE(states[0].WaitForReader());
    EXPECT_EQ((std::vector<std::string>{"first", "first"}), LunNames());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    states[0].Open();
    picture->Settle();
    EXPECT_EQ((std::vector<std::string>{"renamed", "first"}), LunNames());
}

// A command's own re-read is left out when a lane's re-read that began after
// the change was notified has read the object or is reading it; without such
// a notification the command reads.
TEST_F(PictureTest, ACommandsReReadIsServedByALaneReReadThatBeganAfterTheNotification) {
    const auto reads = [&] {
        std::lock_guard lock(states[0].mutex);
        return states[0].reads;
    };
    const auto rename = [&](const char* name) {
        std::lock_guard lock(states[0].mutex);
        states[0].name = name;
    };
    picture->ReadObject(*providers[0], VDS_OT_LUN, kLun);
    const uint64_t since = picture->ChangeBegins();
    rename("renamed");
    Notify(0, VDS_NF_LUN_MODIFY);
    picture->Settle();
    const int afterLane = reads();
    picture->ReadObject(*providers[0], VDS_OT_LUN, kLun, nullptr, vdscmd::ReadScope::Object, since);
    EXPECT_EQ(afterLane, reads()) << "read again after the lane had read it";
    EXPECT_EQ((std::vector<std::string>{"renamed"}), LunNames());

    // The lane is still reading: the command waits for it rather than read too.
    states[0].Close();
    rename("again");
    Notify(0, VDS_NF_LUN_MODIFY);
    ASSERT_TRUE(states[0].WaitForReader());
    auto command = std::async(std::launch::async, [&] {
        picture->ReadObject(*providers[0], VDS_OT_LUN, kLun, nullptr, vdscmd::ReadScope::Object, since);
    });
    EXPECT_EQ(std::future_status::timeout, command.wait_for(100ms)) << "answered before the lane had read";
    states[0].Open();
    command.get();
    EXPECT_EQ(afterLane + 1, reads());
    EXPECT_EQ((std::vector<std::string>{"again"}), LunNames());
    picture->ChangeEnded(since);

    // No notification since the command began: it reads for itself.
    const uint64_t later = picture->ChangeBegins();
    rename("quiet");
    picture->ReadObject(*providers[0], VDS_OT_LUN, kLun, nullptr, vdscmd::ReadScope::Object, later);
    EXPECT_EQ(afterLane + 2, reads());
    EXPECT_EQ((std::vector<std::string>{"quiet"}), LunNames());
    picture->ChangeEnded(later);
}

// A reading that began before a departure does not bring the object back
// when it ends after it; a reading that begins after the departure does.
TEST_F(PictureTest, AReadingOlderThanADepartureDoesNotBringTheObjectBack) {
    picture->ReadObject(*providers[0], VDS_OT_LUN, kLun);
    states[0].Close();
    auto slow = std::async(std::launch::async, [&] { picture->ReadObject(*providers[0], VDS_OT_LUN, kLun); });
    ASSERT_TRUE(states[0].WaitForReader());
    Notify(0, VDS_NF_LUN_DEPART);
    states[0].Open();
    slow.get();
    EXPECT_TRUE(LunNames().empty());

    picture->ReadObject(*providers[0], VDS_OT_LUN, kLun);
    EXPECT_EQ((std::vector<std::string>{"first"}), LunNames());
    // One the provider no longer has leaves the picture when re-read.
    {
        std::lock_guard lock(states[0].mutex);
        states[0].exists = false;
    }
    Notify(0, VDS_NF_LUN_ARRIVE);
    picture->Settle();
    EXPECT_TRUE(LunNames().empty());
}

// Listings racing arrivals, departures and re-reads see each LUN whole or
// not at all (run under tsan).
TEST_F(PictureTest, ListingsRacingArrivalsAndDeparturesSeeWholeObjects) {
    std::atomic<bool> stop{false};
    std::thread changes([&] {
        for (int i = 0; i < 300; ++i) {
            Notify(i % 2, i % 3 == 0 ? VDS_NF_LUN_DEPART : VDS_NF_LUN_ARRIVE);
            if (i % 5 == 0) ReadBoth();
        }
        stop = true;
    });
    while (!stop)
        for (const auto& lun : picture->View().luns) {
            EXPECT_EQ("/vol/v/" + lun.name, lun.identification);
            EXPECT_EQ(1u << 20, lun.size);
        }
    changes.join();
    picture->Settle();
}

// A provider that lists one subsystem and its LUNs, beside the two of the fixture.
class ListingTest : public PictureTest {
protected:
    ListingTest() {
        listed->registration.providerId = GUID{0xb0, 0, 0, {}};
        listed->hw = NewComObject<FakeHwProvider>(listing);
    }
    std::vector<std::string> Read(const std::vector<std::string>& luns, HRESULT lunsFail = S_OK,
                                  HRESULT subsystemsFail = S_OK) {
        listing = {luns, lunsFail, subsystemsFail};
        failures.clear();
        for (const auto& failure : picture->Read({listed.get()})) failures.push_back(failure.what);
        return LunNames();
    }

    Listing listing;
    std::shared_ptr<vdscmd::LoadedProvider> listed = std::make_shared<vdscmd::LoadedProvider>();
    std::vector<std::string> failures;
};

// A reading that no longer finds a LUN removes it; one whose LUN list or
// subsystem list fails keeps what the picture held and names what it could
// not read.
TEST_F(ListingTest, AReadingRemovesWhatItNoLongerFindsAndKeepsAKindItCouldNotRead) {
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Read({"b", "a"}));
    EXPECT_EQ((std::vector<std::string>{"a"}), Read({"a"}));
    EXPECT_TRUE(failures.empty());

    EXPECT_EQ((std::vector<std::string>{"a"}), Read({}, E_FAIL));
    EXPECT_EQ((std::vector<std::string>{"LUNs of subsystem subsystem"}), failures);
    EXPECT_EQ((std::vector<std::string>{"a"}), Read({}, S_OK, E_FAIL));
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].find("subsystems")) << failures[0];
    EXPECT_EQ(1u, picture->View().subsystems.size());

    // An object that does not hold the kind at all has none of it.
    EXPECT_TRUE(Read({}, E_NOTIMPL).empty());
    EXPECT_TRUE(failures.empty());
}

// A subsystem that departs takes what it holds with it.
TEST_F(ListingTest, ASubsystemsDepartureRemovesItsChildren) {
    ASSERT_EQ((std::vector<std::string>{"a", "b"}), Read({"a", "b"}));
    VDS_NOTIFICATION n{};
    n.objectType = VDS_NTT_SUB_SYSTEM;
    n.SubSystem.ulEvent = VDS_NF_SUB_SYSTEM_DEPART;
    n.SubSystem.subSystemId = kSubsystem;
    picture->Notify(listed->registration.providerId, &n, 1);
    const PictureView view = picture->View();
    EXPECT_TRUE(view.subsystems.empty());
    EXPECT_TRUE(view.luns.empty());
}

// Listings share one copy of the picture while nothing changes: a reading
// that finds everything as it was keeps it; an object added, gone or
// departed gives the next listing a new one, and a copy already given stays
// as it was for whoever holds it.
TEST_F(ListingTest, AViewIsSharedUntilThePictureChangesAndStaysAsItWasForItsHolders) {
    ASSERT_EQ((std::vector<std::string>{"a", "b"}), Read({"a", "b"}));
    const auto first = picture->SharedView();
    ASSERT_EQ((std::vector<std::string>{"a", "b"}), Read({"b", "a"}));
    EXPECT_EQ(first, picture->SharedView()) << "a reading that changed nothing made a new copy";

    const auto changes = [&](const char* what, auto&& change, size_t luns) {
        const auto before = picture->SharedView();
        change();
        const auto after = picture->SharedView();
        EXPECT_NE(before, after) << what;
        EXPECT_EQ(luns, after->luns.size()) << what;
    };
    changes("a LUN added", [&] { Read({"a", "b", "c"}); }, 3);
    changes("a LUN no longer listed", [&] { Read({"a", "b"}); }, 2);
    VDS_NOTIFICATION n{};
    n.objectType = VDS_NTT_SUB_SYSTEM;
    n.SubSystem.ulEvent = VDS_NF_SUB_SYSTEM_DEPART;
    n.SubSystem.subSystemId = kSubsystem;
    changes("the subsystem departed", [&] { picture->Notify(listed->registration.providerId, &n, 1); }, 0);
    EXPECT_EQ(2u, first->luns.size());
    EXPECT_EQ(1u, first->subsystems.size());
}

// The mark a departure leaves is kept while a reading older than it runs,
// and then goes: the tables come back to their size.
TEST_F(PictureTest, MarksOfDepartedObjectsGoOnceNoOlderReadingRuns) {
    ReadBoth();
    const size_t held = picture->Entries();
    const auto depart = [&](uint32_t from, uint32_t count) {
        for (uint32_t i = from; i < from + count; ++i) {
            VDS_NOTIFICATION n = LunNotification(VDS_NF_LUN_DEPART);
            n.Lun.LunId.Data1 = 0x40000000 + i;
            picture->Notify(Provider(0), &n, 1);
        }
    };
    depart(0, 1000);
    EXPECT_EQ(held, picture->Entries());

    states[0].Close();
    auto slow = std::async(std::launch::async, [&] { picture->ReadObject(*providers[0], VDS_OT_LUN, kLun); });
    ASSERT_TRUE(states[0].WaitForReader());
    depart(1000, 100);
    EXPECT_GE(picture->Entries(), held + 100);
    states[0].Open();
    slow.get();
    EXPECT_EQ(held, picture->Entries());
}

// A re-read that waits for a busy subsystem holds back no other's: the
// other provider's change is in the picture while the first still waits.
TEST_F(PictureTest, AReReadWaitingForABusySubsystemHoldsBackNoOther) {
    ReadBoth();
    states[0].Close();
    Notify(0, VDS_NF_LUN_MODIFY);
    ASSERT_TRUE(states[0].WaitForReader());
    {
        std::lock_guard lock(states[1].mutex);
        states[1].name = "changed";
    }
    Notify(1, VDS_NF_LUN_MODIFY);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (LunNames() != std::vector<std::string>{"first", "changed"} && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ((std::vector<std::string>{"first", "changed"}), LunNames());
    states[0].Open();
    picture->Settle();
}

}  // namespace
