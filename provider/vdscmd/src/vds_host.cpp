#include <vdscmd/vds_host.h>

#include <algorithm>
#include <set>

#include <platform/apartment.h>
#include <vdscmd/output.h>
#include <platform/classtable.h>
#include <platform/comalloc.h>
#include <vds/provider_ids.h>
#include <vds/vds_async.h>
#include <vds/zarvo_provider.h>
#include <vdscmd/picture.h>

namespace vdscmd {

void NotificationQueue::Push(const VDS_NOTIFICATION* notifications, LONG count) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.insert(m_queue.end(), notifications, notifications + count);
    }
    m_arrived.notify_all();
}

std::vector<VDS_NOTIFICATION> NotificationQueue::Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_arrived.wait_for(lock, timeout, [this] { return !m_queue.empty(); });
    std::vector<VDS_NOTIFICATION> taken;
    taken.swap(m_queue);
    return taken;
}

STDMETHODIMP NotificationHub::OnNotify(LONG count, VDS_NOTIFICATION* notifications) {
    Deliver(GUID_NULL, count, notifications);
    return S_OK;
}

void NotificationHub::Deliver(const GUID& provider, LONG count, const VDS_NOTIFICATION* notifications) {
    if (count <= 0 || !notifications) return;
    std::lock_guard lock(m_mutex);
    if (m_picture) m_picture->Notify(provider, notifications, count);
    for (auto& listener : m_listeners) listener->Push(notifications, count);
    m_delivered += static_cast<uint64_t>(count);
}

void NotificationHub::Announce(const std::vector<VDS_NOTIFICATION>& notifications) {
    if (notifications.empty()) return;
    std::lock_guard lock(m_mutex);
    for (auto& listener : m_listeners) listener->Push(notifications.data(), static_cast<LONG>(notifications.size()));
    m_delivered += notifications.size();
}

uint64_t NotificationHub::Delivered() {
    std::lock_guard lock(m_mutex);
    return m_delivered;
}

namespace {

// The advise sink one provider is given: tells the hub whose notifications they are.
class ProviderSink final : public ComObject<IVdsAdviseSink> {
public:
    void Init(NotificationHub* hub, const GUID& provider) {
        m_hub = hub;
        m_hub->AddRef();
        m_provider = provider;
    }
    ~ProviderSink() override {
        if (m_hub) m_hub->Release();
    }
    STDMETHODIMP OnNotify(LONG count, VDS_NOTIFICATION* notifications) override {
        m_hub->Deliver(m_provider, count, notifications);
        return S_OK;
    }

private:
    NotificationHub* m_hub = nullptr;
    GUID m_provider{};
};

}  // namespace

void NotificationHub::Attach(ObjectPicture* picture) {
    std::lock_guard lock(m_mutex);
    m_picture = picture;
}

NotificationHub::Subscription::Subscription(NotificationHub& hub)
    : m_hub(hub), m_queue(std::make_shared<NotificationQueue>()) {
    std::lock_guard lock(m_hub.m_mutex);
    m_start = m_hub.m_delivered;
    m_at = m_hub.m_listeners.insert(m_hub.m_listeners.end(), m_queue);
}

NotificationHub::Subscription::~Subscription() {
    std::lock_guard lock(m_hub.m_mutex);
    m_hub.m_listeners.erase(m_at);
}

void LoadedProvider::SetLoaded(HRESULT hr, std::string failure) {
    std::lock_guard lock(m_mutex);
    loaded = hr;
    m_failure = std::move(failure);
}

std::string LoadedProvider::LoadFailure() {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

LoadedProvider::~LoadedProvider() {
    if (priv) {
        priv->OnUnload(TRUE);
        priv->Release();
    }
    if (hw) hw->Release();
    if (provider) provider->Release();
    if (sink) sink->Release();
}

VdsHost::VdsHost()
    : m_hub(NewComObject<NotificationHub>()),
      m_picture(std::make_unique<ObjectPicture>([this] { return Providers(); })),
      m_operations([this] { return m_hub->Delivered(); }) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_hub->Attach(m_picture.get());
    // The provider classes are served in this process. A class that another
    // module of the process already serves (sanprovd's class table) stays with it.
    for (const CLSID& clsid : {CLSID_ZarvoVdsProviderFC, CLSID_ZarvoVdsProviderIscsi}) {
        IUnknown* factory = nullptr;
        if (FAILED(GetProviderClassObject(clsid, IID_IUnknown, reinterpret_cast<void**>(&factory)))) continue;
        DWORD cookie = 0;
        if (SUCCEEDED(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
            m_cookies.push_back(cookie);
        factory->Release();
    }
}

VdsHost::~VdsHost() {
    m_hub->Attach(nullptr);
    m_picture.reset();  // its thread lets go of the providers it holds
    m_providers.clear();
    for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
    m_hub->Release();
    CoUninitialize();
}

namespace {

// How long a load waits for the first list pass before it serves what is
// read: a fast appliance is in the first listing, a slow one holds none.
constexpr ULONG kFirstPassWait = 2000;

std::shared_ptr<LoadedProvider> LoadOne(const VdsProviderRegistration& registration, NotificationHub* hub) {
    auto loaded = std::make_shared<LoadedProvider>();
    loaded->registration = registration;
    auto* sink = NewComObject<ProviderSink>();
    if (sink) sink->Init(hub, registration.providerId);
    loaded->sink = sink;
    loaded->loaded = CoCreateInstance(registration.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVdsProvider,
                                      reinterpret_cast<void**>(&loaded->provider));
    if (SUCCEEDED(loaded->loaded)) {
        loaded->provider->QueryInterface(IID_PPV_ARGS(&loaded->hw));
        loaded->provider->QueryInterface(IID_PPV_ARGS(&loaded->priv));
        IVdsHwProviderType* typed = nullptr;
        if (SUCCEEDED(loaded->provider->QueryInterface(IID_PPV_ARGS(&typed)))) {
            typed->GetProviderType(&loaded->type);
            typed->Release();
        }
    }
    if (loaded->priv) {
        WCHAR machine[] = u"localhost";
        loaded->loaded = loaded->priv->OnLoad(machine, sink);
    }
    // The first list pass runs on the provider's own thread, each appliance
    // read on its own: take its outcome, without a pass of our own that would
    // try every appliance that failed it a second time. A pass still reading
    // after a moment is left to finish: what it has read is served now, and
    // what it reads later arrives.
    if (SUCCEEDED(loaded->loaded)) {
        IZarvoProviderWork* work = nullptr;
        if (SUCCEEDED(loaded->provider->QueryInterface(IID_PPV_ARGS(&work))) && work) {
            loaded->reading = work->WaitFirstListPass(kFirstPassWait) == S_FALSE;
            if (!loaded->reading) loaded->loaded = work->GetListPassResult();
            work->Release();
        } else if (loaded->hw) {
            loaded->loaded = loaded->hw->Reenumerate();
        }
    }
    loaded->SetLoaded(loaded->loaded, FAILED(loaded->loaded) ? ErrorText(loaded->loaded) : "");
    return loaded;
}

}  // namespace

std::string LoadedProvider::NotReadYet() {
    IZarvoProviderWork* work = nullptr;
    if (!provider || FAILED(provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return "";
    const platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    LPWSTR names = nullptr;
    const std::string text = work->GetAppliancesNotRead(&names) == S_OK ? Utf8(names) : "";
    CoTaskMemFree(names);
    return text;
}

std::string LoadedProvider::StillReading() {
    if (!reading) return "";
    IZarvoProviderWork* work = nullptr;
    if (FAILED(provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return "";
    const platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    LPWSTR names = nullptr;
    if (work->WaitFirstListPass(0) == S_FALSE && work->GetAppliancesBeingRead(&names) == S_OK) {
        const std::string text = Utf8(names);
        CoTaskMemFree(names);
        return text;
    }
    CoTaskMemFree(names);
    // The first pass has ended since: its outcome is the load's.
    ForgetErrorInfo();
    const HRESULT hr = work->GetListPassResult();
    SetLoaded(hr, FAILED(hr) ? ErrorText(hr) : "");
    reading = false;
    return "";
}

namespace {

}  // namespace

// Loads run one at a time; the list's own lock is held only to swap it, so
// listings and commands that take the providers never wait for a load or for
// the reading that follows it.
void VdsHost::LoadProviders() {
    std::lock_guard loading(m_loading);
    Load();
}

namespace {

using SubsystemKeys = std::set<std::pair<std::string, std::string>>;  // provider and subsystem ids

SubsystemKeys SubsystemsOf(const PictureView& view) {
    SubsystemKeys keys;
    for (const PictureSubsystem& s : view.subsystems) keys.emplace(IdText(s.provider), IdText(s.id));
    return keys;
}

// The subsystems in `from` that `to` lacks, each as a notification of `event`.
void Compare(const PictureView& view, const SubsystemKeys& from, const SubsystemKeys& to, ULONG event,
             std::vector<VDS_NOTIFICATION>& notifications) {
    for (const PictureSubsystem& s : view.subsystems)
        if (from.count({IdText(s.provider), IdText(s.id)}) && !to.count({IdText(s.provider), IdText(s.id)})) {
            VDS_NOTIFICATION n{};
            n.objectType = VDS_NTT_SUB_SYSTEM;
            n.SubSystem = {event, s.id};
            notifications.push_back(n);
        }
}

}  // namespace

// Providers let go of (unregistered) and loaded (registered) change what the
// listeners see: their subsystems depart and arrive.
void VdsHost::Load() {
    const PictureView before = m_picture->View();
    LoadRegistered();
    const PictureView after = m_picture->View();
    const SubsystemKeys was = SubsystemsOf(before), is = SubsystemsOf(after);
    std::vector<VDS_NOTIFICATION> changes;
    Compare(before, was, is, VDS_NF_SUB_SYSTEM_DEPART, changes);
    Compare(after, is, was, VDS_NF_SUB_SYSTEM_ARRIVE, changes);
    m_hub->Announce(changes);
}

void VdsHost::LoadRegistered() {
    std::vector<VdsProviderRegistration> registrations;
    const HRESULT read = platform::vds_registered_providers(registrations);
    ProviderList held = Providers();
    {
        std::lock_guard lock(m_mutex);
        m_registrations = read;
    }
    if (FAILED(read)) return;  // what is held stays held
    ProviderList providers;
    for (const VdsProviderRegistration& registration : registrations) {
        auto kept = std::find_if(held.begin(), held.end(), [&](const auto& p) {
            return p->registration.providerId == registration.providerId;
        });
        providers.push_back(kept != held.end() ? *kept : LoadOne(registration, m_hub));
    }
    std::vector<GUID> ids;
    std::vector<LoadedProvider*> reading;
    for (const auto& provider : providers) {
        ids.push_back(provider->registration.providerId);
        reading.push_back(provider.get());
    }
    {
        std::lock_guard lock(m_mutex);
        m_providers = providers;
    }
    m_picture->Keep(ids);
    m_picture->Read(reading);
    std::lock_guard lock(m_mutex);
    m_loaded = true;
}

void VdsHost::EnsureLoaded() {
    {
        std::lock_guard lock(m_mutex);
        if (m_loaded) return;
    }
    std::lock_guard loading(m_loading);
    bool loaded = false;
    {
        std::lock_guard lock(m_mutex);
        loaded = m_loaded;
    }
    if (!loaded) Load();  // else another command's first load ended meanwhile
}

ProviderList VdsHost::Providers() {
    std::lock_guard lock(m_mutex);
    return m_providers;
}

HRESULT VdsHost::RegistrationsRead() {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

HRESULT RegisterZarvoProviders(bool unregister) {
    DWORD cookie = 0;
    const HRESULT served = platform::register_vds_service_class(&cookie);
    IVdsAdmin* admin = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                  reinterpret_cast<void**>(&admin));
    if (SUCCEEDED(hr)) {
        struct Provider {
            GUID id;
            CLSID clsid;
            const WCHAR* name;
            GUID versionId;
        };
        const Provider providers[] = {
            {ZARVO_FC_PROVIDER_ID, CLSID_ZarvoVdsProviderFC, u"Zarvo VDS Hardware Provider (FCP)",
             ZARVO_FC_PROVIDER_VERSION_ID},
            {ZARVO_ISCSI_PROVIDER_ID, CLSID_ZarvoVdsProviderIscsi, u"Zarvo VDS Hardware Provider (iSCSI)",
             ZARVO_ISCSI_PROVIDER_VERSION_ID},
        };
        for (const Provider& p : providers) {
            HRESULT one = S_OK;
            if (unregister) {
                one = admin->UnregisterProvider(p.id);
            } else {
                std::u16string name = p.name;
                std::u16string version = kZarvoProviderVersion;
                one = admin->RegisterProvider(p.id, p.clsid, name.data(), VDS_PT_HARDWARE, nullptr, version.data(),
                                              p.versionId);
            }
            if (FAILED(one) && SUCCEEDED(hr)) hr = one;
        }
        admin->Release();
    }
    if (SUCCEEDED(served)) CoRevokeClassObject(cookie);
    return hr;
}

}  // namespace vdscmd
