// The changes of LUNs, and the LUN of a host disk.
#include <algorithm>
#include <cctype>
#include <cstdlib>  // getenv
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include <hostlib/mpio_mgmt.h>

#include "session.h"

namespace vdscmd {
namespace {

// VDS takes a Fibre Channel initiator as the 16 hexadecimal digits of its port
// WWN; the appliance, and so the mask a listing shows, writes it as eight
// colon-separated pairs. The provider skips an entry in the listed form, so a
// mask copied from a listing would map nothing: such entries lose their colons.
bool IsColonWwn(std::string_view entry) {
    if (entry.size() != 23) return false;
    for (size_t i = 0; i < entry.size(); ++i)
        if (i % 3 == 2 ? entry[i] != ':' : !std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// A port WWN as VDS takes it: its 16 hexadecimal digits.
bool IsDigitWwn(std::string_view entry) {
    return entry.size() == 16 && std::all_of(entry.begin(), entry.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// The first entry of a mask that names an initiator of the other protocol
// (a port WWN for an iSCSI LUN, an iSCSI name for a Fibre Channel one), with
// what it is: the appliance would be asked to map the LUN to a group that
// can never see it.
std::optional<std::string> ForeignInitiator(const std::string& list, VDS_HWPROVIDER_TYPE type) {
    const auto isWwn = [](std::string_view entry) { return IsColonWwn(entry) || IsDigitWwn(entry); };
    const auto isIscsi = [](std::string_view entry) {
        return entry.starts_with("iqn.") || entry.starts_with("eui.") || entry.starts_with("naa.");
    };
    for (size_t start = 0; start < list.size();) {
        const size_t end = std::min(list.find(';', start), list.size());
        const std::string_view entry(list.data() + start, end - start);
        if (type == VDS_HWT_ISCSI && isWwn(entry))
            return std::string(entry) + " is a Fibre Channel port name; an iSCSI LUN is masked to iSCSI initiator names";
        if (type == VDS_HWT_FIBRE_CHANNEL && isIscsi(entry))
            return std::string(entry) + " is an iSCSI initiator name; a Fibre Channel LUN is masked to port names";
        start = end + 1;
    }
    return std::nullopt;
}

std::u16string MaskForVds(const std::string& list) {
    std::string result;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(';', start), list.size());
        const std::string_view entry(list.data() + start, end - start);
        if (start != 0) result += ';';
        if (IsColonWwn(entry)) {
            for (char c : entry)
                if (c != ':') result += c;
        } else {
            result += entry;
        }
        start = end + 1;
    }
    return Wide(result);
}

// Runs a change on the one LUN that the first argument names (the command
// line's check saw to the arguments). A change whose client went away while
// it waited for its turn is not begun.
template <typename Action>
int OnLun(Session& session, const char* what, Action&& action) {
    int status = 0;
    auto lun = session.FindLun(what, session.Args().positional[0], status);
    if (!lun) return status;
    ForgetErrorInfo();
    const ListedLun::Arm listed(session.Listed());
    return session.Done(what, session.Departed() ? E_ABORT : action(lun.get()));
}

std::string ReadAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// The unit serial number page as sysfs gives it (page 0x80: a 4-byte head, then the serial).
std::string ReadSerial(const std::filesystem::path& device) {
    std::ifstream in(device / "vpd_pg80", std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (page.size() > 4) return page.substr(4, static_cast<unsigned char>(page[3]));
    return ReadAttribute(device / "serial");
}

// A mask as a listing shows it: a port WWN as lower-case colon-separated
// pairs (as the appliance's groups hold it), any other name as given.
std::string ListedMask(const std::string& list) {
    std::string listed;
    for (size_t start = 0; start < list.size();) {
        const size_t end = std::min(list.find(';', start), list.size());
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const bool digits = IsDigitWwn(entry);
        if (digits)
            for (size_t at = 14; at > 0; at -= 2) entry.insert(at, 1, ':');
        if (digits || IsColonWwn(entry))
            std::transform(entry.begin(), entry.end(), entry.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        listed += (listed.empty() ? "" : ";") + entry;
    }
    return listed;
}

}  // namespace

int CreateLun(Session& session) {
    int status = 0;
    auto s = session.OneSubsystem("create-lun", status);
    if (!s) return status;
    const auto type = static_cast<VDS_LUN_TYPE>(session.Args().type.value_or(VDS_LT_DEFAULT));
    if (const auto foreign = ForeignInitiator(session.Args().mask, s->provider->type)) {
        session.Err() << "vdsctl: create-lun: --mask " << *foreign << "; nothing was sent\n" << std::flush;
        return kExitUsage;
    }
    std::u16string mask = MaskForVds(session.Args().mask);
    VDS_HINTS hints{};
    IVdsAsync* raw = nullptr;
    // Whether it succeeds or not, the subsystem's LUNs are read again: a
    // failure may come after the appliance made the LUN.
    session.Touch(s->provider, VDS_OT_SUB_SYSTEM, s->entry.id, s->object.get(), ReadScope::Luns);
    ForgetErrorInfo();
    HRESULT hr = s->object->CreateLun(type, session.Args().size.value_or(0), nullptr, 0, mask.data(), &hints, &raw);
    if (FAILED(hr)) return session.Done("create-lun", hr, {s->Name()});
    Com<IVdsAsync> async(raw);
    VDS_ASYNC_OUTPUT output{};
    hr = session.WaitFor(async.get(), output);
    if (output.cl.pLunUnk) {
        IVdsLun* lun = nullptr;
        output.cl.pLunUnk->QueryInterface(IID_PPV_ARGS(&lun));
        output.cl.pLunUnk->Release();
        Com<IVdsLun> owned(lun);
        VDS_LUN_PROP prop{};
        if (SUCCEEDED(hr) && lun && SUCCEEDED(lun->GetProperties(&prop))) {
            // Made as asked: the new LUN is all there is to read again.
            const PictureLun made = TakeLun(prop, s->entry.id);
            session.Narrow(VDS_OT_LUN, made.id, lun, made.name);
        }
        if (SUCCEEDED(hr) && lun)
            PrintTable(session.Out(), session.Args().output, {"id", "name", "size", "status", "mask"}, {LunRow(*s, lun)});
    }
    return session.Done("create-lun", hr, {s->Name()});
}

int ExtendLun(Session& session) {
    return OnLun(session, "extend-lun", [&](IVdsLun* lun) {
        IVdsAsync* raw = nullptr;
        HRESULT hr = lun->Extend(session.Args().size.value_or(0), nullptr, 0, &raw);
        if (FAILED(hr)) return hr;
        Com<IVdsAsync> async(raw);
        VDS_ASYNC_OUTPUT output{};
        return session.WaitFor(async.get(), output);
    });
}

int MaskLun(Session& session) {
    int status = 0;
    auto lun = session.FindLun("mask-lun", session.Args().positional[0], status);
    if (!lun) return status;
    const std::string& initiators = session.Args().positional[1];
    if (const auto foreign = ForeignInitiator(initiators, session.TouchedProvider()->type)) {
        session.ReportText("mask-lun", *foreign + "; nothing was sent");
        return kExitUsage;
    }
    ForgetErrorInfo();
    session.MaskUnderWay(ListedMask(initiators));
    return session.Done("mask-lun", session.Direct([&] { return lun->SetMask(MaskForVds(initiators).data()); }));
}

// Two LUNs of one subsystem under one name could then be told apart by their
// ids only, which change at every restart; a LUN named by another's id could
// not be reached by its name at all: such a rename is refused.
int RenameLun(Session& session) {
    static constexpr const char* kWhat = "rename-lun";
    int status = 0;
    auto lun = session.FindLun(kWhat, session.Args().positional[0], status);
    if (!lun) return status;
    const std::string& name = session.Args().positional[1];
    if (const auto holders = session.LunNameHolders(name); !holders.empty()) {
        std::string named;
        for (size_t i = 0; i < holders.size(); ++i)
            named += (i == 0 ? "" : i + 1 == holders.size() ? " and " : ", ") + holders[i];
        return session.ReportText(kWhat, (holders.size() == 1 ? "LUN " + named + " answers" : "LUNs " + named + " answer") +
                                             " to \"" + name + "\" already; nothing was changed");
    }
    IVdsLunNaming* naming = nullptr;
    ForgetErrorInfo();
    HRESULT hr = lun->QueryInterface(IID_PPV_ARGS(&naming));
    Com<IVdsLunNaming> owned(naming);
    if (SUCCEEDED(hr)) {
        std::u16string wide = Wide(name);
        hr = session.Direct([&] { return naming->SetFriendlyName(wide.data()); });  // says what it waits behind
    }
    return session.Done(kWhat, hr);
}

int DeleteLun(Session& session) {
    return OnLun(session, "delete-lun", [&](IVdsLun* lun) { return session.Direct([lun] { return lun->Delete(); }); });
}

// The host's MPIO is what WMI serves, and WMI serves the file the service
// was started with.
constexpr const char* kMpioAdvice =
    " sanprovd reads the host's MPIO through WMI, from the file SANPROV_WMI_FIXTURE names when sanprovd starts "
    "(the simulated host's: tools/host-sim/fixtures/mpio.json): export SANPROV_WMI_FIXTURE, stop sanprovd "
    "(scm stop SanProvD; the next command starts it) and run the command again.";

int SetLbPolicy(Session& session) {
    static constexpr const char* kWhat = "set-lb-policy";
    int status = 0;
    auto lun = session.FindLun(kWhat, session.Args().positional[0], status);
    if (!lun) return status;
    ForgetErrorInfo();
    IVdsLunMpio* mpio = nullptr;
    HRESULT hr = lun->QueryInterface(IID_PPV_ARGS(&mpio));
    if (FAILED(hr)) return session.ReportText(kWhat, "the LUN's provider sets no multipath policy: " + ErrorText(hr));
    Com<IVdsLunMpio> owned(mpio);
    VDS_LOADBALANCE_POLICY_ENUM current{};
    VDS_PATH_POLICY* paths = nullptr;
    LONG count = 0;
    hr = mpio->GetLoadBalancePolicy(&current, &paths, &count);
    if (SUCCEEDED(hr)) {
        const auto policy = static_cast<VDS_LOADBALANCE_POLICY_ENUM>(session.Args().policy.value_or(VDS_LBP_UNKNOWN));
        hr = mpio->SetLoadBalancePolicy(policy, paths, count);
        CoTaskMemFree(paths);
    }
    // "Not supported" is what a host without MPIO (or its DSM) gets: say so,
    // and where the service looks for it.
    BOOL installed = TRUE;
    if (hr == VDS_E_NOT_SUPPORTED && CMpioMgmt().MpioIsInstalled(&installed) != S_OK && !installed)
        return session.ReportText(kWhat, "MPIO is not available on this host: " + ErrorText(hr) + kMpioAdvice);
    return session.Done(kWhat, hr);
}

int QueryLun(Session& session) {
    const std::string devicePath = session.Args().positional[0];
    const char* root = std::getenv("SANPROV_SYSFS_ROOT");
    const std::filesystem::path device = std::filesystem::path(root ? root : "/sys") / "block" /
                                         std::filesystem::path(devicePath).filename() / "device";
    const std::string serial = ReadSerial(device);
    // The picture holds each LUN's serial number: the answer waits for no subsystem.
    const PictureView view = session.Host().Picture().View();
    const auto chosen = session.ChosenSubsystems(view);
    for (const PictureLun& lun : view.luns) {
        const auto owner = std::find_if(chosen.begin(), chosen.end(), [&](const PictureSubsystem* s) {
            return std::memcmp(&s->id, &lun.subsystem, sizeof lun.subsystem) == 0 &&
                   std::memcmp(&s->provider, &lun.provider, sizeof lun.provider) == 0;
        });
        if (owner == chosen.end() || serial.empty() || lun.serial != serial) continue;
        Row row;
        row["device"] = devicePath;
        row["lun"] = lun.name;
        row["lun_id"] = IdText(lun.id);
        // A LUN's name may be another subsystem's LUN's too.
        row["subsystem"] = (*owner)->name;
        for (const auto& loaded : session.AllProviders())
            if (std::memcmp(&loaded->registration.providerId, &(*owner)->provider, sizeof(GUID)) == 0)
                row["provider"] = ProviderName(loaded.get());
        PrintTable(session.Out(), session.Args().output, {"device", "lun", "lun_id", "subsystem", "provider"}, {row});
        return kExitDone;
    }
    // Say which of the three it is: no such disk, a disk with no serial
    // number to match, or a disk whose LUN no loaded provider holds.
    std::error_code error;
    if (!std::filesystem::exists(device.parent_path(), error))
        session.Err() << "vdsctl: query-lun: " << devicePath << ": no such disk on this host (" << device.parent_path().string()
                      << " does not exist); the host's disks are under " << device.parent_path().parent_path().string() << "\n";
    else if (serial.empty())
        session.Err() << "vdsctl: query-lun: " << devicePath << " gives no unit serial number ("
                      << (device / "vpd_pg80").string() << "), so no LUN can be matched to it\n";
    else
        session.Err() << "vdsctl: " << devicePath << " is not a LUN of a loaded provider (serial number " << serial
                      << "); a LUN made elsewhere shows after 'vdsctl refresh'\n";
    session.Err() << std::flush;
    return kExitFailed;
}

}  // namespace vdscmd
