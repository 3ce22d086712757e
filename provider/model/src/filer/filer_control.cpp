/*
 * Turns each appliance management request into an HRESULT method of CFilerControl. Every request
 * except the one in FilerValidateConnection reaches the appliance through FilerGetApi, which
 * builds a single CFiler from the stored name and credentials on first use and keeps it until
 * someone resets it. Text arguments are checked before anything is sent. Most bodies then run
 * inside guarded, which turns a missing CFiler, a COM error or any other exception into E_FAIL and
 * decides what reaches the event log and the thread's error information. Volume deletion, LUN
 * resize and file writing add their own recovery or translation, and FilerResizeLun catches its
 * own exceptions.
 */
#include <model/filer_control.h>

#include <model/async.h>

#include <model/properties.h>
#include <model/write_outcome.h>

#include <res/message_ids.h>

#include <filer/filer_version.h>
#include <filer/request_frame.h>
#include <hostlib/autolock.h>
#include <hostlib/com_error.h>
#include <hostlib/conversions.h>
#include <hostlib/event_log.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <korvex/elem.h>
#include <korvex/results.h>
#include <korvex/server.h>
#include <platform/bstr.h>
#include <platform/errorinfo.h>
#include <platform/text.h>
#include <platform/vds.h>

#include <algorithm>
#include <array>
#include <optional>

namespace {

// Source name logged with the line of any non-COM exception.
constexpr const WCHAR* kSourceFile = u"filer_control.cpp";
// Transport handed to create_filer.
constexpr const WCHAR* kTransport = u"HTTP";

// LUN operating-system types of "lun-create-by-size" and the initiator-group one of "igroup-create".
constexpr int32_t kLunTypeWindows = 1;
// Type that FilerCreateLun uses for LUNs below kImageBelowMiB, the same 100 MiB threshold that
// GetMaxLunSizeFromAggregateSize traces.
constexpr int32_t kLunTypeImage = 5;
constexpr uint32_t kImageBelowMiB = 100;
// Operating-system type given to every group that FilerCreateIgroup creates.
constexpr int32_t kIgroupOsWindows = 4;

// Amount that FilerFileReadFile asks for in its single read.
constexpr int32_t kFileReadLength = 1024;

// Raised inside a guarded region when no CFiler could be made; FilerGetApi has reported why.
struct NoFiler {};

// Which failures of a guarded region stay out of the event log.
struct Reporting {
    bool silent = false;              // a clean-up: no failure is reported
    HRESULT unreported = S_OK;        // this one failure is not reported
};

// The common frame of a wrapper: a COM error is reported (unless quiet),
// handed to the thread's error information and answered with E_FAIL; any
// other exception is reported with the wrapper's source line.
template <typename Body>
HRESULT guarded(int line, Body&& body, Reporting reporting = {}) {
    // The body's own HRESULT is returned unchanged; only exceptions are translated. NoFiler is
    // caught first and not reported again, because FilerGetApi already logged it. silent
    // suppresses only the event log for COM errors: the error information is still set, and
    // non-COM exceptions are still logged with the line.
    try {
        return body();
    } catch (const NoFiler&) {
        return E_FAIL;
    } catch (const _com_error& error) {
        // Code matching unreported skips the event log but still becomes the thread's error
        // information.
        if (!reporting.silent && error.Error() != reporting.unreported) process_event_reporter().LogEvent(error);
        set_error_info_from(GUID_NULL, GUID_NULL, error);
        return E_FAIL;
    } catch (...) {
        process_event_reporter().LogEvent(kSourceFile, line);
        return E_FAIL;
    }
}

// The line recorded is that of the wrapper's call site, so a logged non-COM exception points at
// the method that raised it.
#define GUARDED(...) guarded(__LINE__, __VA_ARGS__)

// Takes pointers so the callers' strings are checked without being copied.
bool any_empty(std::initializer_list<const std::u16string*> texts) {
    for (const std::u16string* text : texts)
        if (text->empty()) return true;
    return false;
}

// A required text argument is empty: traced, E_FAIL, nothing sent or reported.
HRESULT empty_strings(const char* method) {
    trace_printf("%s(): empty strings", method);
    return E_FAIL;
}

// An empty answer is traced and failed the same way as a library failure.
HRESULT empty_list(const char* method) {
    trace_printf("%s(): FAPI library error", method);
    return E_FAIL;
}

// An empty filter becomes a null pointer, the same value the list-all calls pass explicitly.
const WCHAR* or_null(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// Widens the ASCII digits one by one: 3072 becomes u"3072".
std::u16string decimal(uint64_t value) {
    std::u16string text;
    for (char c : std::to_string(value)) text += static_cast<char16_t>(c);
    return text;
}

// The insert count is taken from the list; this logs an event id with its inserts without needing
// an exception.
void report_raw(DWORD eventId, std::initializer_list<const WCHAR*> inserts) {
    const std::vector<const WCHAR*> strings(inserts);
    process_event_reporter().LogEvent(eventId, static_cast<WORD>(strings.size()), strings.data());
}

// How the appliance's refusals of a resize read: the event and the answer.
struct ResizeRefusal {
    int32_t errorNumber;
    DWORD eventId;
    // When set, the requested size in MiB is also inserted after the LUN name.
    bool withSize;
    // HRESULT returned to the caller in place of the generic failure.
    HRESULT result;
};
// FilerResizeLun matches errorNumber against these entries; numbers not listed fall back to the
// generic log.
constexpr std::array<ResizeRefusal, 3> kResizeRefusals{{
    {9035, res::MSG_LUN_RESIZE_GEOMETRY_LIMIT, true, VDS_E_NOT_SUPPORTED},
    {28, res::MSG_LUN_RESIZE_AGGREGATE_FULL, false, VDS_E_NOT_ENOUGH_SPACE},
    {9042, res::MSG_LUN_RESIZE_INCREASE_TOO_SMALL, false, VDS_E_NOT_SUPPORTED},
}};

// Error numbers of the management-API client that mean the appliance could
// not be reached at all (the Windows Sockets numbers of a failed connect).
constexpr std::array<int, 11> kUnreachableErrors{2,     10050, 10051, 10060, 10061, 10064,
                                                 10065, 11001, 11002, 11003, 11004};
// Numbers that mean the credentials were refused; FilerValidateConnection answers these with the
// login-invalid message id.
constexpr std::array<int, 2> kLoginRefusedErrors{13002, 13003};

template <size_t N>
bool contains(const std::array<int, N>& numbers, int value) {
    for (int n : numbers)
        if (n == value) return true;
    return false;
}

// Unknown counts as not online: bringing an online volume online does no harm.
bool still_online(CFiler& filer, const std::u16string& volume) {
    // Any failure of the query itself reads as not online.
    try {
        return filer.is_volume_online(volume.c_str());
    } catch (...) {
        return false;
    }
}

// Best effort: the failure that made the undo necessary is the one reported.
// An online whose reply was lost is read back: the volume may be online.
bool bring_back_online(CFiler& filer, const std::u16string& volume) {
    const WriteWatch watch;
    try {
        // Success as soon as the online request returns; the state is read only when the request
        // throws.
        filer.fapi_volume_online(volume.c_str());
        trace_printf("CFilerControl::FilerDeleteVolume(): volume %s brought back online",
                     NarrowFromWide(volume).c_str());
        return true;
    } catch (...) {
        // Refused or not, the volume's state decides: an appliance that says
        // "already online" of a volume its offline left online has it back.
        if (still_online(filer, volume)) {
            trace_printf("CFilerControl::FilerDeleteVolume(): volume %s found back online",
                         NarrowFromWide(volume).c_str());
            return true;
        }
        trace_printf("CFilerControl::FilerDeleteVolume(): volume %s could not be brought back online",
                     NarrowFromWide(volume).c_str());
        return false;
    }
}

// A destruction whose outcome is unknown is done when the appliance lists the volume no more.
bool volume_gone(CFiler& filer, const std::u16string& volume) {
    try {
        std::vector<fapi_volume_info_t> volumes;
        // Lists every volume (null filter) and compares names without regard to case. A failed
        // listing counts as not gone, so the caller rethrows the destroy error.
        filer.fapi_volume_list_info(nullptr, volumes);
        return std::none_of(volumes.begin(), volumes.end(), [&](const fapi_volume_info_t& v) {
            return platform::equal_wide_nocase(v.name, volume);
        });
    } catch (...) {
        return false;
    }
}

// listed_online compares each volume's state against this value.
constexpr int32_t kVolumeOnline = 3;  // the listing's state of an online volume
// The appliance's error number for a volume it does not hold.
constexpr int kNoSuchVolume = 13040;

// Format arguments: appliance name, volume name and number of volumes answered; FilerListVolume
// fills them in.
constexpr char16_t kVolumeNotAnswered[] =
    u"The appliance %s answered volume-list-info for the volume '%s' with %u volumes and not that one alone: its "
    u"reply cannot be read.";

// Leaves `text` as the calling thread's error information.
void set_reason(std::u16string text) {
    // If no error object can be created, the thread's previous error information stays as it was.
    ICreateErrorInfo* creator = nullptr;
    if (FAILED(CreateErrorInfo(&creator)) || !creator) return;
    creator->SetDescription(text.data());
    IErrorInfo* info = nullptr;
    creator->QueryInterface(IID_PPV_ARGS(&info));
    // SetErrorInfo takes its own reference, so both local references are released.
    SetErrorInfo(0, info);
    if (info) info->Release();
    creator->Release();
}

// Format arguments: appliance name, volume name and listing size, as listed_online fills them in.
constexpr char16_t kVolumeUnlisted[] =
    u"The appliance %s answered volume-list-info without the volume '%s' (%u volumes listed): its state is "
    u"unknown, so the volume was neither taken offline nor destroyed.";

// Whether the appliance lists the volume online. A listing answered as
// passed that does not hold it (a reply cut short or misread) is no proof of
// an offline volume: the thread's error information says so and nothing is given.
std::optional<bool> listed_online(CFiler& filer, const std::u16string& appliance, const std::u16string& volume) {
    // A listing that throws propagates to the enclosing guarded region.
    std::vector<fapi_volume_info_t> volumes;
    filer.fapi_volume_list_info(nullptr, volumes);
    for (const fapi_volume_info_t& v : volumes)
        if (platform::equal_wide_nocase(v.name, volume)) return v.state == kVolumeOnline;
    trace_printf("CFilerControl::FilerDeleteVolume(): volume %s not in the appliance's listing",
                 NarrowFromWide(volume).c_str());
    set_reason(hostlib::wsprintf_typed(kVolumeUnlisted, appliance, volume, static_cast<unsigned>(volumes.size())));
    return std::nullopt;
}

}  // namespace

// Returns the cached CFiler if there is one. Otherwise it builds one from the stored name and
// credentials; a failure is logged, set as error information and answered with null. Nothing
// remembers a failure, so each later call tries again.
CFiler* CFilerControl::FilerGetApi() {
    trace_printf("In FilerGetApi filer name %s ", NarrowFromWide(m_strFilerName).c_str());
    if (m_pFiler) return m_pFiler.get();
    try {
        create_filer(kTransport, m_strFilerName.c_str(), m_strUserName.c_str(), m_strPassword.c_str(), m_pFiler);
    } catch (const _com_error& error) {
        trace_printf("CFilerControl::FilerGetApi(): caught exception");
        process_event_reporter().LogEvent(error);
        set_error_info_from(GUID_NULL, GUID_NULL, error);
        // m_pFiler is left empty even if create_filer filled it before throwing.
        m_pFiler.reset();
    } catch (...) {
        trace_printf("CFilerControl::FilerGetApi(): caught exception");
        process_event_reporter().LogEvent(kSourceFile, __LINE__);
        m_pFiler.reset();
    }
    return m_pFiler.get();
}

namespace {
// The CFiler of a guarded region; NoFiler when none can be made.
CFiler& api_of(CFilerControl& control) {
    // Throwing skips the rest of the body; guarded answers E_FAIL without reporting again.
    CFiler* filer = control.FilerGetApi();
    if (!filer) throw NoFiler{};
    return *filer;
}
}  // namespace

HRESULT CFilerControl::FilerListDrives(const std::u16string& diskName, std::vector<fapi_disk_info_t>& disks,
                                       bool* answeredEmpty) {
    TraceScope scope("CFilerControl::FilerListDrives");
    // Cleared before the request, so an exception or a missing connection leaves it false. It
    // becomes true only when the appliance answered with no disks, which tells an empty answer
    // apart from a failed call.
    if (answeredEmpty) *answeredEmpty = false;
    return GUARDED([&] {
        api_of(*this).fapi_disk_list_info(or_null(diskName), disks);
        if (!disks.empty()) return S_OK;
        if (answeredEmpty) *answeredEmpty = true;
        return empty_list("CFilerControl::FilerListDrives");
    });
}

// An empty aggregate list fails, as every caller that looks for space relies on.
HRESULT CFilerControl::FilerListAggregates(std::vector<fapi_aggr_info_t>& aggregates) {
    TraceScope scope("CFilerControl::FilerListAggregates");
    return GUARDED([&] {
        api_of(*this).fapi_aggr_list_info(aggregates, nullptr, true);
        return aggregates.empty() ? empty_list("CFilerControl::FilerListAggregates") : S_OK;
    });
}

HRESULT CFilerControl::FilerGetRootAggregate(std::u16string& rootName) {
    TraceScope scope("CFilerControl::FilerGetRootAggregate");
    return GUARDED([&] {
        api_of(*this).fapi_aggr_get_root(rootName);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerListVolumes(std::vector<fapi_volume_info_t>& volumes) {
    TraceScope scope("CFilerControl::FilerListVolumes");
    return GUARDED([&] {
        api_of(*this).fapi_volume_list_info(nullptr, volumes);
        return volumes.empty() ? empty_list("CFilerControl::FilerListVolumes") : S_OK;
    });
}

HRESULT CFilerControl::FilerListVolume(const std::u16string& volume, std::optional<fapi_volume_info_t>& found) {
    TraceScope scope("CFilerControl::FilerListVolume");
    // Reset first, so every failure path and the "no such volume" answer leave it empty; S_OK with
    // nothing found means the volume does not exist.
    found.reset();
    if (volume.empty()) return empty_strings("CFilerControl::FilerListVolume");
    // The thread's request count is taken before the call so that the catch below can tell whether
    // a request actually went out.
    const unsigned long long before = kx_thread_request_count();
    return GUARDED(
        [&] {
            std::vector<fapi_volume_info_t> volumes;
            try {
                api_of(*this).fapi_volume_list_info(volume.c_str(), volumes);
            } catch (const _com_error&) {
                // The appliance's own "no such volume" is an answer: none.
                if (kx_thread_request_count() != before && kx_thread_last_refused() &&
                    kx_thread_last_errno() == kNoSuchVolume)
                    return S_OK;
                // Any other COM error, or one raised before a request was sent (count unchanged),
                // goes on to guarded as a failure.
                throw;
            }
            // Only an answer of exactly one volume with that name counts. Three volumes, or one
            // volume with another name, gives E_FAIL with kVolumeNotAnswered.
            if (volumes.size() == 1 && platform::equal_wide_nocase(volumes.front().name, volume)) {
                found = std::move(volumes.front());
                return S_OK;
            }
            trace_printf("CFilerControl::FilerListVolume(): %u volumes answered for %s",
                         static_cast<unsigned>(volumes.size()), NarrowFromWide(volume).c_str());
            // The reason is set directly without throwing, so nothing reaches the event log.
            set_reason(hostlib::wsprintf_typed(kVolumeNotAnswered, m_strFilerName, volume,
                                              static_cast<unsigned>(volumes.size())));
            return E_FAIL;
        });
}

HRESULT CFilerControl::FilerCreateVolume(const std::u16string& volume, const std::u16string& aggregate,
                                         const std::u16string& size) {
    TraceScope scope("CFilerControl::FilerCreateVolume");
    // All three texts are required; the size is sent as the text given.
    if (any_empty({&volume, &aggregate, &size})) return empty_strings("CFilerControl::FilerCreateVolume");
    return GUARDED([&] {
        api_of(*this).fapi_volume_create(volume.c_str(), aggregate.c_str(), size.c_str(), u"file");
        return S_OK;
    });
}

// Takes the volume offline if it is online, then destroys it. online lets a caller that knows the
// state skip the listing. If a failure follows an offline, the method tries to bring the volume
// back online, and leftOffline reports whether this call left it offline. Only the low bit of
// silent is read.
HRESULT CFilerControl::FilerDeleteVolume(const std::u16string& volume, BOOL silent, bool* leftOffline,
                                         std::optional<bool> online) {
    TraceScope scope("CFilerControl::FilerDeleteVolume");
    // Reset before any check, so early returns leave it false.
    if (leftOffline) *leftOffline = false;
    if (volume.empty()) return empty_strings("CFilerControl::FilerDeleteVolume");
    return GUARDED(
        [&] {
            CFiler& filer = api_of(*this);
            const std::optional<bool> listed = online ? online : listed_online(filer, m_strFilerName, volume);
            // The listing lacked the volume: the method returns E_FAIL with the reason that
            // listed_online set, and nothing is sent for the volume.
            if (!listed) return E_FAIL;
            const bool wasOnline = *listed;
            bool offlined = false;
            // The appliance may take long over either: the work's stage says which it waits on.
            const ZarvoAsync::PassingStage waiting;
            // Only COM errors reach the undo below; any other exception goes straight to guarded.
            try {
                if (wasOnline) waiting.Show({StageCode::ApplianceStep, {"volume-offline"}});
                if (wasOnline) filer.fapi_volume_offline(volume.c_str(), std::nullopt);
                // Set only after the offline returned. An offline that threw leaves it false, and
                // the catch below reads the volume's state instead.
                offlined = wasOnline;
                waiting.Show({StageCode::ApplianceStep, {"volume-destroy"}});
                const WriteWatch watch;
                try {
                    filer.fapi_volume_destroy(volume.c_str());
                } catch (const _com_error&) {
                    // A destroy failure is taken as success only when the watch's Unknown check
                    // passes and the listing no longer shows the volume; otherwise it goes to the
                    // outer catch.
                    if (!watch.Unknown(E_FAIL) || !volume_gone(filer, volume)) throw;
                    trace_printf("CFilerControl::FilerDeleteVolume(): volume %s found destroyed",
                                 NarrowFromWide(volume).c_str());
                }
            } catch (const _com_error&) {
                // An offline volume hides its LUNs and nothing would bring it
                // back: a deletion that cannot finish is undone, also after an
                // offline whose reply was lost but which the appliance did.
                if (offlined || (wasOnline && !still_online(filer, volume))) {
                    const bool back = bring_back_online(filer, volume);
                    // True only when the undo failed after an offline this call itself saw
                    // succeed; an offline inferred from still_online does not set it.
                    if (leftOffline) *leftOffline = !back && offlined;
                }
                // The original error is rethrown, so guarded reports it and not the undo's
                // outcome.
                throw;
            }
            return S_OK;
        },
        Reporting{.silent = (silent & 1) != 0});
}

HRESULT CFilerControl::FilerOnlineVolume(const std::u16string& volume) {
    TraceScope scope("CFilerControl::FilerOnlineVolume");
    if (volume.empty()) return empty_strings("CFilerControl::FilerOnlineVolume");
    return GUARDED([&] {
        api_of(*this).fapi_volume_online(volume.c_str());
        return S_OK;
    });
}

HRESULT CFilerControl::FilerOfflineVolume(const std::u16string& volume) {
    TraceScope scope("CFilerControl::FilerOfflineVolume");
    if (volume.empty()) return empty_strings("CFilerControl::FilerOfflineVolume");
    return GUARDED([&] {
        api_of(*this).fapi_volume_offline(volume.c_str(), std::nullopt);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerCreateQtree(const std::u16string& qtree, const std::u16string& volume) {
    TraceScope scope("CFilerControl::FilerCreateQtree");
    if (any_empty({&qtree, &volume})) return empty_strings("CFilerControl::FilerCreateQtree");
    return GUARDED([&] {
        api_of(*this).fapi_qtree_create(qtree.c_str(), volume.c_str());
        return S_OK;
    });
}

HRESULT CFilerControl::FilerListQtrees(const std::u16string& volume, std::vector<fapi_qtree_info_t>& qtrees) {
    TraceScope scope("CFilerControl::FilerListQtrees");
    if (volume.empty()) return empty_strings("CFilerControl::FilerListQtrees");
    return GUARDED([&] {
        api_of(*this).fapi_qtree_list(volume.c_str(), qtrees);
        // An empty qtree list for a named volume fails. FilerListAllQtrees accepts an empty answer
        // and never writes to the event log.
        return qtrees.empty() ? empty_list("CFilerControl::FilerListQtrees") : S_OK;
    });
}

HRESULT CFilerControl::FilerListAllQtrees(std::vector<fapi_qtree_info_t>& qtrees) {
    TraceScope scope("CFilerControl::FilerListAllQtrees");
    return GUARDED(
        [&] {
            api_of(*this).fapi_qtree_list(nullptr, qtrees);
            return S_OK;
        },
        Reporting{.silent = true});
}

HRESULT CFilerControl::FilerListLuns(const std::u16string& path, std::vector<fapi_lun_info_t>& luns,
                                     bool* answeredEmpty) {
    TraceScope scope("CFilerControl::FilerListLuns");
    if (answeredEmpty) *answeredEmpty = false;
    return GUARDED([&] {
        // An empty path lists every LUN. An empty answer fails with answeredEmpty set.
        api_of(*this).fapi_lun_list_info(or_null(path), luns, nullptr);
        if (!luns.empty()) return S_OK;
        if (answeredEmpty) *answeredEmpty = true;
        trace_printf("CFilerControl::FilerListLuns(): FAPI library error: path %s", NarrowFromWide(path).c_str());
        return E_FAIL;
    });
}

HRESULT CFilerControl::FilerOfflineLun(const std::u16string& path) {
    TraceScope scope("CFilerControl::FilerOfflineLun");
    if (path.empty()) return empty_strings("CFilerControl::FilerOfflineLun");
    return GUARDED([&] {
        // Offline and online take the narrowed path, whereas destroy, create and resize pass the
        // wide text.
        api_of(*this).fapi_lun_offline(NarrowFromWide(path).c_str());
        return S_OK;
    });
}

HRESULT CFilerControl::FilerOnlineLun(const std::u16string& path) {
    TraceScope scope("CFilerControl::FilerOnlineLun");
    if (path.empty()) return empty_strings("CFilerControl::FilerOnlineLun");
    return GUARDED([&] {
        api_of(*this).fapi_lun_online(NarrowFromWide(path).c_str());
        return S_OK;
    });
}

HRESULT CFilerControl::FilerDeleteLun(const std::u16string& path, BOOL silent) {
    TraceScope scope("CFilerControl::FilerDeleteLun");
    if (path.empty()) return empty_strings("CFilerControl::FilerDeleteLun");
    return GUARDED(
        [&] {
            api_of(*this).fapi_lun_destroy(path.c_str(), std::nullopt);
            return S_OK;
        },
        Reporting{.silent = (silent & 1) != 0});
}

HRESULT CFilerControl::FilerCreateLun(const std::u16string& path, ULONGLONG size, ULONGLONG& actualSize) {
    TraceScope scope("CFilerControl::FilerCreateLun");
    if (path.empty()) return empty_strings("CFilerControl::FilerCreateLun");
    // Whole MiB, truncated. 64 MiB gets the image type; 100 MiB or more gets the Windows type.
    const auto sizeMiB = static_cast<uint32_t>(size >> 20);
    trace_printf("lunPath = %s", NarrowFromWide(path).c_str());
    trace_printf("size = %d MB", static_cast<int>(sizeMiB));
    return GUARDED([&] {
        // The type follows the requested size, not the size the appliance ends up giving.
        const int32_t type = sizeMiB < kImageBelowMiB ? kLunTypeImage : kLunTypeWindows;
        int64_t actual = 0;
        api_of(*this).fapi_lun_create_by_size(path.c_str(), size, type, std::nullopt, actual);
        // A zero actual size counts as failure, and actualSize is left untouched.
        if (actual == 0) {
            trace_printf("CFilerControl::FilerCreateLun(): FAPI library error: %s", NarrowFromWide(path).c_str());
            return E_FAIL;
        }
        actualSize = static_cast<ULONGLONG>(actual);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerAssignLun(const std::u16string& path, const std::u16string& igroup) {
    TraceScope scope("CFilerControl::FilerAssignLun");
    if (any_empty({&path, &igroup})) return empty_strings("CFilerControl::FilerAssignLun");
    trace_printf("Lun Path = %s", NarrowFromWide(path).c_str());
    trace_printf("Initiator Group = %s", NarrowFromWide(igroup).c_str());
    return GUARDED([&] {
        int32_t assigned = 0;
        // The value the appliance assigns is discarded.
        api_of(*this).fapi_lun_map(path.c_str(), igroup.c_str(), std::nullopt, assigned);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerUnassignLun(const std::u16string& path, const std::u16string& igroup) {
    TraceScope scope("CFilerControl::FilerUnassignLun");
    if (any_empty({&path, &igroup})) return empty_strings("CFilerControl::FilerUnassignLun");
    return GUARDED([&] {
        api_of(*this).fapi_lun_unmap(path.c_str(), igroup.c_str());
        return S_OK;
    });
}

// Kept out of guarded so that known refusals become their own events and VDS results. A newSize of
// 0 is rejected as if a text were empty.
HRESULT CFilerControl::FilerResizeLun(const std::u16string& path, const std::u16string& lunName, ULONGLONG newSize) {
    TraceScope scope("CFilerControl::FilerResizeLun");
    if (path.empty() || newSize == 0) return empty_strings("CFilerControl::FilerResizeLun");
    trace_printf("Lun Path = %s", NarrowFromWide(path).c_str());
    int32_t errorNumber = 0;
    try {
        int64_t actual = 0;
        // The library fills errorNumber through the pointer; it stays 0 when none is given.
        api_of(*this).fapi_lun_resize(path.c_str(), newSize, false, actual, &errorNumber);
        trace_printf("ufapiError %d  , returns %u ", errorNumber, 0u);
        return S_OK;
    } catch (const NoFiler&) {
        return E_FAIL;
    } catch (const _com_error& error) {
        trace_printf("ufapiError %d  , returns %u ", errorNumber, static_cast<unsigned>(error.Error()));
        // errorNumber 28 gives the aggregate-full event with the LUN name only and
        // VDS_E_NOT_ENOUGH_SPACE. 9035 adds the size in MiB, so a 3 GiB request inserts "3072".
        for (const ResizeRefusal& refusal : kResizeRefusals) {
            if (refusal.errorNumber != errorNumber) continue;
            const std::u16string sizeMiB = decimal(newSize >> 20);
            if (refusal.withSize)
                report_raw(refusal.eventId, {lunName.c_str(), sizeMiB.c_str()});
            else
                report_raw(refusal.eventId, {lunName.c_str()});
            // The caller is told the appliance's reason, not only the result's text.
            set_error_info_from(GUID_NULL, GUID_NULL, error);
            return refusal.result;
        }
        // An unmatched refusal is logged generically, and the result is whatever
        // set_error_info_from returns.
        process_event_reporter().LogEvent(error);
        return set_error_info_from(GUID_NULL, GUID_NULL, error);
    } catch (...) {
        process_event_reporter().LogEvent(kSourceFile, __LINE__);
        return E_FAIL;
    }
}

HRESULT CFilerControl::FilerListLunMap(const std::u16string& path, std::vector<fapi_igroup_info_t>& groups,
                                       bool* answeredEmpty) {
    TraceScope scope("CFilerControl::FilerListLunMap");
    if (answeredEmpty) *answeredEmpty = false;
    // The flag is cleared before the path check. A LUN mapped to no group fails with the flag set.
    if (path.empty()) return empty_strings("CFilerControl::FilerListLunMap");
    return GUARDED([&] {
        api_of(*this).fapi_lun_map_list_info(path.c_str(), groups);
        if (!groups.empty()) return S_OK;
        if (answeredEmpty) *answeredEmpty = true;
        trace_printf("CFilerControl::FilerListLunMap(): FAPI library error: %s", NarrowFromWide(path).c_str());
        return E_FAIL;
    });
}

HRESULT CFilerControl::FilerRenameLun(const std::u16string& newPath, const std::u16string& oldPath) {
    TraceScope scope("CFilerControl::FilerRenameLun");
    if (any_empty({&newPath, &oldPath})) return empty_strings("CFilerControl::FilerRenameLun");
    trace_printf("pNewPath = %s", NarrowFromWide(newPath).c_str());
    trace_printf("pOldPath = %s", NarrowFromWide(oldPath).c_str());
    return GUARDED([&] {
        // New path first, old path second.
        api_of(*this).fapi_lun_rename(newPath.c_str(), oldPath.c_str());
        return S_OK;
    });
}

HRESULT CFilerControl::FilerListAdaptersInitiators(const WCHAR* adapter,
                                                   std::vector<fapi_fcp_adapter_initiators_t>& adapters) {
    TraceScope scope("CFilerControl::FilerListAdaptersInitiators");
    return GUARDED([&] {
        // A null adapter is passed through as given; an empty answer still succeeds.
        api_of(*this).fapi_fcp_adapter_initiators_list_info(adapter, adapters);
        if (adapters.empty()) trace_printf("CFilerControl::FilerListAdaptersInitiators(): no initiators");
        return S_OK;
    });
}

HRESULT CFilerControl::FilerListAdapters(std::vector<fapi_fcp_adapter_info_t>& adapters) {
    TraceScope scope("CFilerControl::FilerListAdapters");
    return GUARDED([&] {
        api_of(*this).fapi_fcp_adapter_list_info(adapters);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerListIgroups(std::vector<fapi_igroup_info_t>& groups) {
    TraceScope scope("CFilerControl::FilerListIgroups");
    return GUARDED([&] {
        api_of(*this).fapi_igroup_list_info(nullptr, groups);
        // An empty group list succeeds, unlike the volume and aggregate listings.
        if (groups.empty()) trace_printf("CFilerControl::FilerListIgroups(): no igroups");
        return S_OK;
    });
}

HRESULT CFilerControl::FilerCreateIgroup(const std::u16string& name, int32_t type) {
    TraceScope scope("CFilerControl::FilerCreateIgroup");
    if (name.empty()) return empty_strings("CFilerControl::FilerCreateIgroup");
    trace_printf("Initiator Group = %s", NarrowFromWide(name).c_str());
    return GUARDED([&] {
        // The group type is passed as given, while the operating-system type is always Windows.
        api_of(*this).fapi_igroup_create(name.c_str(), type, kIgroupOsWindows);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerDeleteIgroup(const std::u16string& name) {
    TraceScope scope("CFilerControl::FilerDeleteIgroup");
    if (name.empty()) return empty_strings("CFilerControl::FilerDeleteIgroup");
    return GUARDED([&] {
        api_of(*this).fapi_igroup_destroy(name.c_str(), false);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerAddIgroup(const std::u16string& group, const std::u16string& initiator) {
    TraceScope scope("CFilerControl::FilerAddIgroup");
    if (any_empty({&group, &initiator})) return empty_strings("CFilerControl::FilerAddIgroup");
    trace_printf("Initiator = %s", NarrowFromWide(initiator).c_str());
    trace_printf("Initiator Group = %s", NarrowFromWide(group).c_str());
    return GUARDED([&] {
        api_of(*this).fapi_igroup_add(group.c_str(), initiator.c_str());
        return S_OK;
    });
}

namespace {

// The failure of a write names the data as sent, in hex of UTF-16 units; the
// reader wants the text it stands for (a subsystem's name).
void ShowWrittenText(const _com_error& error, const std::string& encoded, const std::u16string& text) {
    // _com_error::ErrorInfo hands out a reference, which is released at the end; with no error
    // object there is nothing to rewrite.
    IErrorInfo* info = error.ErrorInfo();
    if (!info) return;
    ICreateErrorInfo* creator = nullptr;
    // Only error objects that also expose ICreateErrorInfo are edited; any other is left as it is.
    const bool writable = SUCCEEDED(info->QueryInterface(IID_PPV_ARGS(&creator))) && creator;
    if (!writable) {
        info->Release();
        return;
    }
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description) {
        std::u16string shown(description);
        // The hex data is ASCII, so the conversion reproduces it exactly for the search.
        const std::u16string sent = u"'" + platform::utf8_to_wide_lossy(encoded) + u"'";
        // Only the first quoted occurrence is replaced; if it is not found, the description stays
        // unchanged.
        if (const size_t at = shown.find(sent); at != std::u16string::npos) {
            shown.replace(at, sent.size(), u"'" + text + u"'");
            creator->SetDescription(shown.data());
        }
    }
    SysFreeString(description);
    creator->Release();
    info->Release();
}

}  // namespace

// Empties the file, then writes the whole encoded text at offset 0. A failed truncate is
// tolerated, empty text leaves the file just truncated with S_OK, and a write that reports less
// than 1 unit written fails with the data traced.
HRESULT CFilerControl::FilerFileWriteFile(const std::u16string& path, const std::u16string& text) {
    TraceScope scope("CFilerControl::FilerFileWriteFile");
    return GUARDED([&] {
        const std::string encoded = EncodeUnicodeBinary(text);
        try {
            api_of(*this).fapi_file_truncate_file(path.c_str(), u"0");
        } catch (const _com_error& error) {
            // An empty file is all that is wanted; a new file is written whole below.
            trace_printf("Truncating a file is failed and the error is ignored ");
            // The truncate's error information stays on the thread even when the write then
            // succeeds.
            set_error_info_from(GUID_NULL, GUID_NULL, error);
        }
        if (encoded.empty()) return S_OK;
        int32_t written = 0;
        try {
            api_of(*this).fapi_file_write_file(path.c_str(), 0, true, encoded.c_str(), written);
        } catch (const _com_error& error) {
            // The description is rewritten before rethrowing, so guarded logs the readable text.
            ShowWrittenText(error, encoded, text);
            throw;
        }
        if (written >= 1) return S_OK;
        trace_printf("CFilerControl::FilerFileWriteFile(): FAPI library error, data %s, file name %s ",
                     encoded.c_str(), NarrowFromWide(path).c_str());
        return E_FAIL;
    });
}

// A single read of kFileReadLength from offset 0. When nothing is read, the result is S_OK with
// text unchanged. A COM error whose code is MSG_FAPI_FILE_READ_FILE is kept out of the event log
// but still yields E_FAIL with error information.
HRESULT CFilerControl::FilerFileReadFile(const std::u16string& path, std::u16string& text) {
    TraceScope scope("CFilerControl::FilerFileReadFile");
    return GUARDED(
        [&] {
            std::string data;
            int32_t length = 0;
            api_of(*this).fapi_file_read_file(path.c_str(), kFileReadLength, 0, data, length);
            if (length <= 0) {
                trace_printf("CFilerControl::FilerFileReadFile(): fapi_file_read_file returns NULL ");
                return S_OK;
            }
            text = DecodeUnicodeBinary(data);
            return S_OK;
        },
        Reporting{.unreported = static_cast<HRESULT>(res::MSG_FAPI_FILE_READ_FILE)});
}

HRESULT CFilerControl::FilerGetLunSerialNumber(const std::u16string& path, std::string& serialNumber) {
    TraceScope scope("CFilerControl::FilerGetLunSerialNumber");
    if (path.empty()) return empty_strings("CFilerControl::FilerGetLunSerialNumber");
    return GUARDED([&] {
        // The library takes the narrowed path here.
        api_of(*this).fapi_lun_get_serial_number(NarrowFromWide(path).c_str(), serialNumber);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerGetLunSignature(const std::u16string& path, ULONG& signature) {
    TraceScope scope("CFilerControl::FilerGetLunSignature");
    if (path.empty()) return empty_strings("CFilerControl::FilerGetLunSignature");
    return GUARDED([&] {
        int32_t value = 0;
        api_of(*this).get_lun_signature(path.c_str(), value);
        // The bits are kept as they are: -1 becomes 0xFFFFFFFF.
        signature = static_cast<ULONG>(value);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerGetVersion(const std::u16string& filerName, std::u16string& version) {
    TraceScope scope("CFilerControl::FilerGetVersion");
    if (filerName.empty()) return empty_strings("CFilerControl::FilerGetVersion");
    return GUARDED([&] {
        // Uses the cached connection's transport and credentials with the given name, which need
        // not be the connection's own appliance.
        const CFiler& filer = api_of(*this);
        get_filer_version(filer.get_transport().c_str(), filerName.c_str(), filer.get_user_name().c_str(),
                          filer.get_password().c_str(), version);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerGetClusterStatus(int32_t& currentTime, bool& enabled, bool& interconnectUp,
                                             std::u16string& partner) {
    TraceScope scope("CFilerControl::FilerGetClusterStatus");
    return GUARDED([&] {
        api_of(*this).fapi_cf_status(currentTime, enabled, interconnectUp, partner);
        return S_OK;
    });
}

HRESULT CFilerControl::FilerGetAggregateSize(const std::u16string& /*aggregate*/, ULONGLONG& /*size*/) {
    TraceScope scope("CFilerControl::FilerGetAggregateSize");
    return S_OK;
}

HRESULT CFilerControl::FilerAddDisksToAggregate(const std::u16string& /*aggregate*/,
                                                const std::vector<std::u16string>& /*disks*/, BOOL /*flag*/) {
    TraceScope scope("CFilerControl::FilerAddDisksToAggregate");
    return S_OK;
}

// Opens its own session from the stored name and credentials instead of the cached CFiler, so it
// can test them without touching m_pFiler. On success it fills info when info is given. Known
// error numbers map to message-id HRESULTs; any other failure is traced and answered with E_FAIL.
HRESULT CFilerControl::FilerValidateConnection(FilerSystemInfo* info) {
    TraceScope scope("CFilerControl::FilerValidateConnection");
    ServerHandlePtr server;
    {
        // Only session creation and login setup happen under g_fapiLock; the request itself is
        // sent outside it.
        CCriticalSectionHolder hold(&g_fapiLock);
        server.Reset(kx_server_create(NarrowFromWide(m_strFilerName).c_str(), 1, 0));
        // A null server, request or result is reported as E_OUTOFMEMORY.
        if (!server) return E_OUTOFMEMORY;
        kx_server_set_style(server.get(), KX_AUTH_LOGIN);
        kx_server_set_login(server.get(), NarrowFromWide(m_strUserName).c_str(),
                            NarrowFromWide(m_strPassword).c_str());
    }
    ElemHandlePtr request(kx_elem_create("system-get-info"));
    if (!request) return E_OUTOFMEMORY;
    ElemHandlePtr results(kx_server_invoke_elem(server.get(), request.get()));
    if (!results) return E_OUTOFMEMORY;

    if (kx_results_passed(results.get())) {
        if (info) {
            kx_elem_rec* systemInfo = kx_elem_find_child(results.get(), "system-info");
            auto text = [&](const char* name) -> std::string {
                // A missing system-info element or child gives an empty string.
                const char* value = systemInfo ? kx_child_text(systemInfo, name) : nullptr;
                return value ? value : "";
            };
            info->systemName = text("system-name");
            info->serialNumber = text("system-serial-number");
            info->systemId = StringToWString(text("system-id"));
            info->model = StringToWString(text("system-model"));
            const std::string vendor = text("vendor-id");
            // An empty vendor-id is replaced by a fixed default name.
            info->vendorId = vendor.empty() ? u"Korvex" : StringToWString(vendor);
        }
        return S_OK;
    }
    const int errorNumber = kx_results_errno_value(results.get());
    // Error numbers found in the two tables return their message ids cast to HRESULT, without a
    // trace.
    if (contains(kUnreachableErrors, errorNumber)) return static_cast<HRESULT>(res::MSG_FILER_UNREACHABLE);
    if (contains(kLoginRefusedErrors, errorNumber)) return static_cast<HRESULT>(res::MSG_FILER_LOGIN_INVALID);
    const char* reason = kx_results_reason_text(results.get());
    trace_printf("CFilerControl::FilerValidateConnection(): system-get-info failed, code %d, reason \"%s\"",
                 errorNumber, reason ? reason : "");
    return E_FAIL;
}
