/*
 * Builds a gtest fixture that wires a SAN container to a simulated appliance, so tests can drive
 * LUN work and then inspect both sides. SetUp points the model at a private sysfs tree and state
 * root, installs a fake clock, initializes the container against the simulator, and builds one
 * drive object per listed disk. It ends by marking the simulator's request log, so Requests and
 * Names only show what tests cause afterwards. CreateLun and RunWork run LUN work through a
 * completion object whose notification set is a RecordingSet. Entries in that set reach the shared
 * RecordingNotifier only when the set is delivered. Reset runs TearDown, resets the simulator,
 * then runs SetUp again.
 */
#include "lun_model_support.h"

#include <model/drive.h>
#include <model/lun_fcp.h>
#include <model/lun_iscsi.h>

#include <hostlib/conversions.h>
#include <platform/text.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <unistd.h>

namespace lun_e2e {

namespace {

// Holds a reference to its notifier, so the notifier must outlive the set. Entries are buffered in
// the order they are added, and Deliver passes them all to the notifier in one record call, then
// empties the buffer. A Deliver with nothing buffered records nothing.
class RecordingSet : public NotificationSet {
public:
    explicit RecordingSet(RecordingNotifier& owner) : m_owner(owner) {}
    void Add(NotificationType type, const GUID& id) override { m_events.push_back({id, type}); }
    void Deliver() override {
        if (!m_events.empty()) m_owner.record(m_events);
        m_events.clear();
    }

private:
    RecordingNotifier& m_owner;
    std::vector<NotificationEntry> m_events;
};

// Asks the simulator's control interface for its request log and throws on any status other than
// 200. The body may be a bare array or an object. For an object, the "requests" array is returned,
// or an empty array when that key is absent, which Mark then counts as 0.
nlohmann::json Log(const e2e::Appliance& sim) {
    const e2e::HttpAnswer answer = sim.control("GET", "/sim/log");
    if (answer.status != 200) throw std::runtime_error("no request log");
    const nlohmann::json log = nlohmann::json::parse(answer.body);
    return log.is_array() ? log : log.value("requests", nlohmann::json::array());
}

// Searches depth-first in document order: each child is compared, then searched into, before its
// next sibling is looked at. The first match therefore wins, and the node passed in is never
// compared itself.
const filer_e2e::xml_node* Find(const filer_e2e::xml_node& node, const std::string& name) {
    for (const auto& child : node.children) {
        if (child.name == name) return &child;
        if (const auto* found = Find(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

// Lets tests write UTF-8 literals where the model takes UTF-16 text, and read UTF-16 results back
// as UTF-8 for comparisons and messages.
std::u16string W(const std::string& text) { return platform::utf8_to_wide_lossy(text); }
std::string N(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }

NotificationSet* RecordingNotifier::CreateNotificationSet() { return new RecordingSet(*this); }

// Returns a copy taken under the lock, so callers can iterate while other sets are still
// delivering.
std::vector<NotificationEntry> RecordingNotifier::events() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

// Appends under the lock, keeping the order of delivery across sets.
void RecordingNotifier::record(const std::vector<NotificationEntry>& events) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.insert(m_events.end(), events.begin(), events.end());
}

std::string Request::child(const std::string& name) const {
    const auto* found = Find(element, name);
    return found ? found->text : "";
}

LunModel::LunModel(LONG providerType, filer_version release) : m_providerType(providerType), m_release(release) {}

// The environment overrides are set before the container exists, so every later step of SetUp
// already sees them.
void LunModel::SetUp() {
    // The host's SCSI adapters stay out of the tests: an empty sysfs tree, and no real sleeps.
    m_sysfs = std::filesystem::temp_directory_path() / ("lun-e2e-sysfs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_sysfs / "class/scsi_host");
    ::setenv("SANPROV_SYSFS_ROOT", m_sysfs.c_str(), 1);
    // The caller's own state root is saved before it is overwritten, so that TearDown can restore
    // it.
    if (const char* caller = std::getenv("SANPROV_ROOT")) m_callerRoot = caller;
    std::string pattern = (std::filesystem::temp_directory_path() / "lun-e2e-root-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real directory name afterwards.
    // On failure the assertion returns from SetUp with m_root still empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    m_clock = std::make_unique<platform::ScopedFakeClock>();
    san.SetProviderType(m_providerType);
    san.SetVersion(m_release);
    c = san.GetContainer();
    GUID subsystem{};
    san.CheckCreateGuid("subsystem", subsystem);
    san.CheckCreateGuid("target", m_targetId);
    ASSERT_EQ(c->InitializeContainer(&san, subsystem, W(sim.address()), W(e2e::Appliance::kUser),
                                     W(e2e::Appliance::kPassword)),
              S_OK);
    san.SetNotifier(&notifier);
    std::vector<fapi_disk_info_t> disks;
    ASSERT_EQ(c->m_filerControl.FilerListDrives(u"", disks), S_OK);
    c->SetBusAdapterMap(disks);
    // Free space is rebuilt from zero as the sum of the listed disks' physical space. For example,
    // disks of 100 and 50 give 150.
    c->m_freespace = 0;
    for (const auto& disk : disks) {
        GUID id{};
        san.CheckCreateGuid(std::to_string(disk.id), id);
        // The new drive is not kept here. DriveFreeSpace later reads the drives back through the
        // container's drive map.
        new ZarvoDrive(c, id, static_cast<ULONGLONG>(disk.physical_space), &disk);
        c->m_freespace += static_cast<ULONGLONG>(disk.physical_space);
    }
    // Marking last hides the version and drive-listing requests that setup itself sent.
    Mark();
}

// The cache is dropped while the recording notifier is still attached, and the notifier is
// detached only afterwards.
void LunModel::TearDown() {
    c->DeleteCache();
    san.SetNotifier(nullptr);
    m_clock.reset();
    ::unsetenv("SANPROV_SYSFS_ROOT");
    std::filesystem::remove_all(m_sysfs);
    // An empty m_root means SetUp stopped before SANPROV_ROOT was overwritten, so there is nothing
    // to restore or remove.
    if (m_root.empty()) return;
    if (m_callerRoot) ::setenv("SANPROV_ROOT", m_callerRoot->c_str(), 1);
    else ::unsetenv("SANPROV_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

// Stores the log's current length. Requests then starts at that index.
void LunModel::Mark() { m_mark = Log(sim).size(); }

// Returns every entry from the mark on. A missing name reads as "-". Only bodies containing
// "<korvex" are parsed into an element, so for the others `child` finds nothing and returns "".
std::vector<Request> LunModel::Requests() const {
    const nlohmann::json log = Log(sim);
    std::vector<Request> requests;
    for (size_t i = m_mark; i < log.size(); ++i) {
        Request request;
        request.name = log[i].value("request", "-");
        const std::string body = log[i].value("body", "");
        if (body.find("<korvex") != std::string::npos) request.element = filer_e2e::request_element(body);
        requests.push_back(std::move(request));
    }
    return requests;
}

// Drops the version queries, which can be sent at any point.
std::vector<std::string> LunModel::Names() const {
    std::vector<std::string> names;
    for (const auto& request : Requests())
        if (request.name != "system-get-version") names.push_back(request.name);
    return names;
}

std::string LunModel::State(const std::string& expression) const { return filer_e2e::state_query(sim, expression); }

// For example, FailNext("lun-resize", 28) sends {"kind": "errno", "request": "lun-resize",
// "errno": 28, "reason": "refused by the test", "count": 1}.
void LunModel::FailNext(const std::string& request, int errorNumber, int count) {
    sim.fault(R"({"kind": "errno", "request": ")" + request + R"(", "errno": )" + std::to_string(errorNumber) +
              R"(, "reason": "refused by the test", "count": )" + std::to_string(count) + "}");
}

// For number 7, the path is /vol/ZarvoVolume7/ZarvoQtree7/ZarvoLun7. Any id held under the volume
// and qtree keys is removed before the LUN's own id is looked up or created under its path.
// Provider type 2 builds an FCP LUN, and any other type builds an iSCSI LUN. The number is marked
// used before the work runs. An empty split list selects plain creation, and any other list also
// attaches storage.
HRESULT LunModel::CreateLun(LONG number, ULONGLONG size, const std::u16string& unmaskingList, ZarvoLun** created) {
    const std::string n = std::to_string(number);
    const std::u16string path = W("/vol/ZarvoVolume" + n + "/ZarvoQtree" + n + "/ZarvoLun" + n);
    san.RemoveGuidByKey("ZarvoVolume" + n);
    san.RemoveGuidByKey("ZarvoQtree" + n);
    GUID id{};
    san.CheckCreateGuid(N(path), id);
    ZarvoLun* lun = m_providerType == 2
                        ? static_cast<ZarvoLun*>(new ZarvoLunFCP(c, c->m_lunPortAssoc, id, 1, size))
                        : new ZarvoLunIscsi(c, m_targetId, id, 1, size);
    lun->SetLunNumber(number);
    lun->SetNameAndPath(path);
    c->SetLunNumber(number, 1);
    lun->SetDefaults(nullptr);
    const HRESULT hr =
        RunWork(lun, SplitUnmaskingList(unmaskingList).empty() ? LUN_CREATE : LUN_CREATE_ATTACH_STORAGE, {unmaskingList});
    // `created` may be null. When it is not, it receives the LUN only on success and null
    // otherwise.
    if (created) *created = SUCCEEDED(hr) ? lun : nullptr;
    return hr;
}

// For example, 600 MiB resized to 1200 MiB gives a growth of 600 MiB with `grows` true. When
// shrinking, `grows` is false.
WorkRequest LunModel::Resize(ZarvoLun* lun, ULONGLONG newSize) {
    LunProperties properties;
    lun->GetProperties(properties);
    WorkRequest request;
    request.growth = newSize - properties.m_prop.ullSize;
    request.grows = newSize >= properties.m_prop.ullSize;
    return request;
}

// Only the creation types seed the set with a type-9 entry for the LUN's id. Every other type
// starts with an empty set. The result is read from the completion object once, right after DoWork
// returns, and the test's own reference is then released.
HRESULT LunModel::RunWork(ZarvoLun* lun, int32_t type, const WorkRequest& request) {
    auto* async = new ZarvoAsync();
    NotificationSet* set = notifier.CreateNotificationSet();
    GUID id{};
    lun->GetId(id);
    if (type == LUN_CREATE || type == LUN_CREATE_ATTACH_STORAGE) set->Add(9, id);
    async->SetNotifications(set);
    async->AddRef();  // the queue's reference, which the work releases
    lun->DoWork(type, 3000, request, async);
    HRESULT result = S_OK;
    ULONG percent = 0;
    async->QueryStatus(&result, &percent);
    async->Release();
    return result;
}

namespace {
// Builds the LUN with flag 0 and size 0, then loads it from the listing record. A LUN whose
// configuration fails to load is deleted here, and null is returned.
ZarvoLun* Load(ZarvoSan& san, FilerObjectContainer* c, LONG providerType, const GUID& targetId,
               const fapi_lun_info_t& record) {
    GUID id{};
    san.CheckCreateGuid(NarrowFromWide(record.path), id);
    ZarvoLun* lun = providerType == 2
                        ? static_cast<ZarvoLun*>(new ZarvoLunFCP(c, c->m_lunPortAssoc, id, 0, 0))
                        : new ZarvoLunIscsi(c, targetId, id, 0, 0);
    if (SUCCEEDED(lun->LoadConfig(record))) return lun;
    delete lun;
    return nullptr;
}
}  // namespace

// The LUNs built are not kept. Records whose configuration cannot be loaded are simply skipped.
void LunModel::LoadLuns() {
    std::vector<fapi_lun_info_t> luns;
    ASSERT_EQ(c->m_filerControl.FilerListLuns(u"", luns), S_OK);
    for (const auto& record : luns) Load(san, c, m_providerType, m_targetId, record);
}

// Uses only the first record. Returns null when the listing fails, when it is empty, or when
// loading fails.
ZarvoLun* LunModel::LoadLun(const std::u16string& path) {
    std::vector<fapi_lun_info_t> luns;
    if (FAILED(c->m_filerControl.FilerListLuns(path, luns)) || luns.empty()) return nullptr;
    return Load(san, c, m_providerType, m_targetId, luns.front());
}

void LunModel::Reset() {
    TearDown();
    sim.control("POST", "/sim/reset", "{}");
    SetUp();
}

// Searches linearly by identification text. Returns null when no LUN matches.
ZarvoLun* LunModel::LunAt(const std::u16string& path) const {
    for (const auto& [id, lun] : c->m_lunMap)
        if (lun->GetIdentificationText() == path) return lun;
    return nullptr;
}

// Sums each drive's current free space. This differs from the container's m_freespace, which SetUp
// filled from physical space.
ULONGLONG LunModel::DriveFreeSpace() const {
    ULONGLONG total = 0;
    for (const auto& [id, drive] : c->m_driveMap) total += drive->m_ullFreeSpace;
    return total;
}

}  // namespace lun_e2e
