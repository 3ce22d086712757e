#include "picture_cost.h"

#include "bench_appliance.h"

#include <platform/classtable.h>
#include <vds/provider_ids.h>
#include <vds/zarvo_provider.h>
#include <vdscmd/picture.h>
#include <vdscmd/vds_host.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Bytes handed out by malloc and not freed, mapped chunks included.
double heap_mib() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The provider classes in this process's class table for the object's lifetime.
class ProviderClasses {
public:
    ProviderClasses() {
        for (size_t i = 0; i < std::size(kClasses); ++i) {
            IUnknown* object = nullptr;
            if (SUCCEEDED(GetProviderClassObject(*kClasses[i], IID_IUnknown, reinterpret_cast<void**>(&object))))
                CoRegisterClassObject(*kClasses[i], object, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookies[i]);
            if (object) object->Release();
        }
    }
    ~ProviderClasses() {
        for (DWORD cookie : m_cookies)
            if (cookie) CoRevokeClassObject(cookie);
    }
    ProviderClasses(const ProviderClasses&) = delete;
    ProviderClasses& operator=(const ProviderClasses&) = delete;

private:
    static constexpr const CLSID* kClasses[] = {&CLSID_ZarvoVdsProviderFC, &CLSID_ZarvoVdsProviderIscsi};
    DWORD m_cookies[std::size(kClasses)] = {};
};

}  // namespace

std::optional<PictureCost> measure_picture(int rounds) {
    const ProviderClasses classes;
    ::malloc_trim(0);
    const double empty = heap_mib();
    vdscmd::VdsHost host;
    host.LoadProviders();  // the providers' first list pass and the host's own picture
    const vdscmd::ProviderList providers = host.Providers();
    std::vector<vdscmd::LoadedProvider*> reading;
    for (const auto& provider : providers)
        if (SUCCEEDED(provider->loaded.load())) reading.push_back(provider.get());
    if (reading.empty()) {
        std::fprintf(stderr, "the providers did not load in this process\n");
        return std::nullopt;
    }
    // A stored appliance is read on its own after the load: the picture is
    // measured once every one has arrived.
    for (int i = 0; i < 1200; ++i) {
        if (std::all_of(reading.begin(), reading.end(), [](vdscmd::LoadedProvider* p) { return p->StillReading().empty(); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PictureCost cost;
    const double loaded = heap_mib();
    cost.providersMib = loaded - empty;
    double held = 0;
    {
        vdscmd::ObjectPicture picture([&providers] { return providers; });
        // The first reading fills the picture; the timed ones find it full,
        // as a refresh's reading does.
        for (int i = 0; i <= rounds; ++i) {
            const double before = cpu_seconds();
            const bool whole = picture.Read(reading).empty();
            if (i > 0) cost.readCpu += cpu_seconds() - before;
            if (!whole) {
                std::fprintf(stderr, "the picture could not read every object\n");
                return std::nullopt;
            }
        }
        cost.readCpu /= rounds;
        held = heap_mib();
        cost.entries = picture.Entries();
    }
    const double after = heap_mib();
    cost.pictureMib = held - loaded;
    // The reading's own leftovers (caches it filled in the providers) would
    // count as the picture's: they must have gone with it.
    if (after - loaded > 0.05 * cost.pictureMib + 0.05) {
        std::fprintf(stderr, "the heap did not come back after the picture went: %.2f MiB more\n", after - loaded);
        return std::nullopt;
    }
    return cost;
}

}  // namespace bench
