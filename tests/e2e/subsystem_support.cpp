/*
 * Gives the subsystem end-to-end tests their shared tools: a temporary root that points the code
 * under test, through environment variables, at its files and fake libraries; a notifier that
 * records each delivered batch of notifications; readers of the event log and of the simulator's
 * request log and state; and builders of filer records and object ids. RecordingNotifier hands out
 * RecordingSets, which gather entries and pass them to their notifier as one batch on Deliver,
 * under the notifier's mutex. Tests clear the batches before an action and read them after it.
 */
#include "subsystem_support.h"

#include <model/filer_object_container.h>
#include <model/lun.h>
#include <model/zarvo_san.h>
#include <platform/text.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace subsystem_e2e {
namespace {

// Gathers Add entries until Deliver. A Deliver with nothing gathered records no batch, which is
// what lets tests expect batches() to be empty.
class RecordingSet : public NotificationSet {
public:
    explicit RecordingSet(RecordingNotifier& owner) : owner_(owner) {}
    void Add(NotificationType type, const GUID& id) override { entries_.push_back({type, id}); }
    void Deliver() override {
        // Clearing after the move leaves the set empty and reusable, so a second Deliver does not
        // send the same entries again.
        if (!entries_.empty()) owner_.record(std::move(entries_));
        entries_.clear();
    }

private:
    RecordingNotifier& owner_;
    std::vector<Delivered> entries_;
};

}  // namespace

TestRoot::TestRoot() {
    // mkdtemp fills in the XXXXXX in place. If it fails, root_ stays empty and the destructor
    // removes nothing.
    char pattern[] = "/tmp/sanprov-subsystem-XXXXXX";
    root_ = ::mkdtemp(pattern) ? pattern : "";
    ::setenv("SANPROV_ROOT", root_.c_str(), 1);
    ::setenv("SANPROV_LIB_ISCSIDSC", ISCSIDSC_LIBRARY, 1);
    ::setenv("SANPROV_ISCSI_INITIATOR_NAME_FILE", (fs::path(root_) / "initiatorname.iscsi").c_str(), 1);
    // The host's Fibre Channel ports: the two initiators the appliances see logged in.
    ::setenv("SANPROV_LIB_HBAAPI", FAKE_HBAAPI_LIBRARY, 1);
    ::setenv("SANPROV_HBA_FIXTURE", HOST_HBA_FIXTURE, 1);
}

TestRoot::~TestRoot() {
    // The variables are removed, not put back to any value they had before.
    for (const char* name : {"SANPROV_ROOT", "SANPROV_LIB_ISCSIDSC", "SANPROV_ISCSI_INITIATOR_NAME_FILE",
                             "SANPROV_LIB_HBAAPI", "SANPROV_HBA_FIXTURE"})
        ::unsetenv(name);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

void TestRoot::write_initiator_name(const std::string& name) const {
    // Written to the file that SANPROV_ISCSI_INITIATOR_NAME_FILE points at.
    std::ofstream(fs::path(root_) / "initiatorname.iscsi") << "## written by the test\nInitiatorName=" << name << "\n";
}

std::vector<std::string> TestRoot::static_targets() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload, a missing static-targets directory gives an empty list instead
    // of throwing.
    for (const auto& entry : fs::directory_iterator(fs::path(root_) / "iscsi" / "static-targets", ec))
        names.push_back(entry.path().filename().string());
    return names;
}

bool Delivered::operator==(const Delivered& other) const { return type == other.type && IsEqualGUID(id, other.id); }

NotificationSet* RecordingNotifier::CreateNotificationSet() { return new RecordingSet(*this); }

void RecordingNotifier::record(std::vector<Delivered> batch) {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
}

// Returns a copy taken under the lock, so the caller can inspect it while other threads record.
std::vector<std::vector<Delivered>> RecordingNotifier::batches() {
    std::lock_guard lock(mutex_);
    return batches_;
}

void RecordingNotifier::clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
}

std::vector<Event> events(const TestRoot& root) {
    std::vector<Event> all;
    std::ifstream in(fs::path(root.path()) / "eventlog" / "SanProvD.jsonl");
    for (std::string line; std::getline(in, line);) {
        // Each line must be one JSON object with "id" and "inserts": parse throws on a malformed
        // line and at() throws on a missing key.
        const auto record = nlohmann::json::parse(line);
        all.push_back({record.at("id").get<uint32_t>(), record.at("inserts").get<std::vector<std::string>>()});
    }
    return all;
}

std::vector<std::string> requests(const e2e::Appliance& sim) {
    const e2e::HttpAnswer answer = sim.control("GET", "/sim/log");
    EXPECT_EQ(answer.status, 200);
    std::vector<std::string> names;
    for (const auto& entry : nlohmann::json::parse(answer.body))
        names.push_back(entry.at("request").is_string() ? entry.at("request").get<std::string>() : "-");
    return names;
}

void clear_requests(const e2e::Appliance& sim) { EXPECT_EQ(sim.control("POST", "/sim/log/clear").status, 200); }

nlohmann::ordered_json state(const e2e::Appliance& sim) {
    const e2e::HttpAnswer answer = sim.control("GET", "/sim/state");
    EXPECT_EQ(answer.status, 200);
    return nlohmann::ordered_json::parse(answer.body);
}

void load_state(const e2e::Appliance& sim, const nlohmann::ordered_json& state) {
    const e2e::HttpAnswer answer = sim.control("POST", "/sim/state", state.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
}

std::u16string wide(const std::string& text) { return platform::utf8_to_wide_lossy(text); }

CFilerRecord record_for(const std::string& address, int32_t type, const std::string& user,
                        const std::string& password) {
    CFilerRecord record;
    record.m_strDnsName = wide(address);
    record.m_strUserName = wide(user);
    record.m_strPassword = wide(password);
    record.m_iType = type;
    return record;
}

// A key starting with /vol/ is matched against the identification text of each LUN the San holds.
// If no LUN matches, or for any other key, the id comes from CheckCreateGuid.
GUID id_of_key(ZarvoSan& san, const std::string& key) {
    // A LUN's id follows its serial number: a path names the LUN the San holds there.
    if (key.starts_with("/vol/"))
        if (FilerObjectContainer* container = san.GetContainer())
            for (const auto& [lunId, lun] : container->m_lunMap)
                if (lun && platform::wide_to_utf8_lossy(lun->GetIdentificationText()) == key) return lunId;
    GUID id{};
    san.CheckCreateGuid(key, id);
    return id;
}

}  // namespace subsystem_e2e
