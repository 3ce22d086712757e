#include "own_volume.h"

#include <model/lun_identity.h>

#include <hostlib/wformat.h>
#include <platform/text.h>

#include <algorithm>

#include "lun_failure.h"

namespace own_volume {

namespace {

// A reason names this many LUNs at most; a volume may hold hundreds.
constexpr size_t kNamedAtMost = 5;

constexpr char16_t kListedWithout[] =
    u"The LUN '%s' is not deleted: the appliance %s listed the LUNs without it, so what its volume '%s' holds is "
    u"unknown.";
constexpr char16_t kEveryLunFor[] = u"for every LUN (to read what the volume of the LUN '%s' holds)";

}  // namespace

HRESULT Read(CFilerControl& filer, const std::u16string& volume, std::optional<fapi_volume_info_t>& found,
             Match match) {
    // Asked for alone: an appliance of thousands of volumes answers one.
    if (const HRESULT hr = filer.FilerListVolume(volume, found); FAILED(hr)) return hr;
    // The appliance takes volume names in any case, as the volume step does.
    if (found && match == Match::exact && found->name != volume) found.reset();
    return S_OK;
}

HRESULT LunsBeside(CFilerControl& filer, const std::u16string& volume, const std::u16string& own,
                   const std::u16string& lun, std::vector<std::u16string>& others) {
    others.clear();
    std::vector<fapi_lun_info_t> luns;
    bool none = false;
    const HRESULT hr = filer.FilerListLuns(u"", luns, &none);
    if (FAILED(hr) && !none) {
        // The listing of every LUN names none: the reason names the one deleted.
        lun_failure::Rephrase({}, {}, u"for the lun ''", hostlib::wsprintf_typed(kEveryLunFor, lun));
        return hr;
    }
    bool ownListed = own.empty();
    for (const fapi_lun_info_t& listed : luns) {
        if (!own.empty() && listed.path == own) ownListed = true;
        else if (platform::equal_wide_nocase(VolumeOfPath(listed.path), volume)) others.push_back(listed.path);
    }
    if (ownListed) return S_OK;
    // A reply cut short or misread may leave out any LUN, the one beside it too.
    lun_failure::SetReason(hostlib::wsprintf_typed(kListedWithout, lun, filer.m_strFilerName, volume));
    return E_FAIL;
}

std::u16string Named(const std::vector<std::u16string>& paths) {
    if (paths.empty()) return u"no LUN";
    std::u16string text = paths.size() == 1 ? u"the LUN " : u"the LUNs ";
    const size_t named = std::min(paths.size(), kNamedAtMost);
    for (size_t i = 0; i < named; ++i) text += (i ? u", '" : u"'") + paths[i] + u"'";
    if (named < paths.size())
        text += hostlib::wsprintf_typed(u" and %u more", static_cast<unsigned>(paths.size() - named));
    return text;
}

}  // namespace own_volume
