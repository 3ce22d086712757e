#include "delete_fence.h"

#include <model/write_outcome.h>

#include <platform/guid.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace delete_fence {

namespace {
// A LUN path holds at most 255 characters.
constexpr size_t kMaxLunPath = 255;
// Short enough for a folder of a long name, random enough that no caller
// holds it; it starts as an appliance takes a LUN name, and unlike the names
// this provider gives.
constexpr size_t kMinName = 18;  // the prefix and 8 random digits
constexpr std::u16string_view kPrefix = u"_deleting.";
}  // namespace

bool IsFenceName(std::u16string_view name) { return name.starts_with(kPrefix); }

bool IsFence(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    return IsFenceName(std::u16string_view(path).substr(slash == std::u16string::npos ? 0 : slash + 1));
}

std::u16string PathBeside(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return {};
    const std::u16string folder = path.substr(0, slash + 1);
    if (folder.size() + kMinName > kMaxLunPath) return {};
    GUID id{};
    CoCreateGuid(&id);
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string name(kPrefix);
    uint8_t bytes[sizeof id];
    std::memcpy(bytes, &id, sizeof id);
    for (const uint8_t byte : bytes) {
        name += kHex[byte >> 4];
        name += kHex[byte & 15];
    }
    const size_t room = kMaxLunPath - folder.size();
    // Cut from the end of the random part.
    if (name.size() > room) name.resize(room);
    return folder + name;
}

namespace {
std::mutex g_runningLock;
std::multiset<std::u16string>& RunningKeys() {
    static std::multiset<std::u16string> keys;
    return keys;
}
std::u16string KeyOf(const std::u16string& appliance, const std::u16string& path) {
    return appliance + u'\n' + path;
}
}  // namespace

Running::Running(std::u16string appliance, std::u16string path) : m_key(KeyOf(appliance, path)) {
    const std::lock_guard<std::mutex> lock(g_runningLock);
    RunningKeys().insert(m_key);
}

Running::~Running() {
    const std::lock_guard<std::mutex> lock(g_runningLock);
    RunningKeys().erase(RunningKeys().find(m_key));
}

bool Running::On(const std::u16string& appliance, const std::u16string& path) {
    const std::lock_guard<std::mutex> lock(g_runningLock);
    return RunningKeys().contains(KeyOf(appliance, path));
}

Seen Look(CFilerControl& filer, const std::u16string& path, HRESULT* answer, fapi_lun_info_t* lun) {
    std::vector<fapi_lun_info_t> luns;
    const WriteWatch watch;
    // A listing of one path succeeds only with the LUN at that path in it.
    const HRESULT hr = filer.FilerListLuns(path, luns);
    if (answer) *answer = hr;
    if (SUCCEEDED(hr)) {
        if (lun) *lun = luns.front();
        return Seen::present;
    }
    return watch.Gone(hr) ? Seen::gone : Seen::unknown;
}

Moved Move(CFilerControl& filer, const std::u16string& from, const std::u16string& to, HRESULT& hr) {
    const WriteWatch watch;
    hr = filer.FilerRenameLun(to, from);
    if (SUCCEEDED(hr)) return Moved::moved;
    const bool saysGone = watch.Gone(hr), unknown = watch.Unknown(hr);
    if (!saysGone && !unknown) return Moved::refused;
    // The reading back is judged, never the move's answer: its reason stays the caller's.
    Moved moved = Moved::unknown;
    const bool done = ReadBack([&] {
        if (const Seen atTo = Look(filer, to); atTo == Seen::present) {
            moved = Moved::moved;
        } else if (atTo == Seen::gone) {
            const Seen atFrom = Look(filer, from);
            if (atFrom == Seen::present) moved = Moved::refused;
            else if (atFrom == Seen::gone && saysGone) moved = Moved::gone;
        }
        return moved == Moved::moved;
    });
    if (done) hr = S_OK;
    return moved;
}

HRESULT Move(CFilerControl& filer, const std::u16string& from, const std::u16string& to) {
    HRESULT hr = S_OK;
    Move(filer, from, to, hr);
    return hr;
}

}  // namespace delete_fence
