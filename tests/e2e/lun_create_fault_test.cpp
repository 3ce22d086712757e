// A LUN's creation with a fault at each request it sends, of each kind: what
// stays on the appliance is named in the answer, after the failed step's own
// reason; what is named is listed and deleted, or removed by the next
// reading; and the next creation on the appliance works.
#include "san_fixture.h"

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/started_creates.h>
#include <model/zarvo_san.h>

#include <hostlib/conversions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace subsystem_e2e;

namespace {

constexpr const char* kIscsiInitiator = "iqn.1994-05.com.example:create-fault";

struct CreateCase {
    const char* name;
    int32_t protocol;
    const char* mask;  // "" : none
};

const CreateCase kCases[] = {
    {"Fc", FILER_TYPE_FCP, ""},
    // A port of this host that is not logged in to the appliance: nothing waits for its disk.
    {"FcMasked", FILER_TYPE_FCP, "20000000C9ABCDEF"},
    {"IscsiMasked", FILER_TYPE_ISCSI, kIscsiInitiator},
};

struct FaultKind {
    const char* name;
    const char* json;  // completed with the request and how many of its kind go by first
};

const FaultKind kKinds[] = {
    {"Refused", R"({"kind": "errno", "errno": 13001, "reason": "refused by the test")"},
    {"Dropped", R"({"kind": "drop")"},
    {"ReplyLost", R"({"kind": "drop", "execute": true)"},
    {"Malformed", R"({"kind": "malformed", "body": "<korvex", "execute": true)"},
    {"Gone", R"({"kind": "drop", "down": true)"},
};

// The appliance hides everything of an offline volume's LUNs, or (true) still
// lists their maps.
class CreateFault : public FcSanTest,
                    public ::testing::WithParamInterface<std::tuple<CreateCase, FaultKind, bool>> {
protected:
    int32_t Protocol() const override { return std::get<0>(GetParam()).protocol; }
    void BeforeReading() override { root_.write_initiator_name(kIscsiInitiator); }

    // The appliance's volumes, LUNs and empty groups: what a creation may leave
    // (a group holding its initiator is used by the next mask of it).
    std::set<std::string> Leftovers() {
        const auto all = state(sim_);
        std::set<std::string> left;
        for (const auto& volume : all["volumes"]) left.insert("volume " + volume.value("name", ""));
        for (const auto& lun : all["luns"]) left.insert("lun " + lun.value("path", ""));
        for (const auto& group : all["igroups"])
            if (group.value("initiators", nlohmann::json::array()).empty())
                left.insert("group " + group.value("name", ""));
        return left;
    }
    void Reset(const nlohmann::ordered_json& start) {
        load_state(sim_, start);
        for (const char* file : {"started-creates", "started-igroups"})
            std::filesystem::remove(std::filesystem::path(root_.path()) / "model" / file);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    }
    HRESULT Create(GUID& id) {
        ZarvoAsync* async = nullptr;
        const HRESULT queued = san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, wide(std::get<0>(GetParam()).mask),
                                               nullptr, &async);
        return FAILED(queued) ? queued : Finish(async, &id);
    }
    HRESULT Delete(const GUID& id) {
        ZarvoAsync* async = nullptr;
        const HRESULT queued = san_->DeleteLun(id, &async);
        return FAILED(queued) ? queued : Finish(async);
    }
    // Deletes every LUN the model lists that the appliance did not hold at the start.
    void DeleteNewLuns(const std::set<std::string>& start) {
        std::vector<GUID> luns;
        ASSERT_EQ(san_->QueryLuns(luns), S_OK);
        for (const GUID& id : luns) {
            LunProperties properties;
            ASSERT_EQ(san_->GetLunProperties(id, properties), S_OK);
            const std::string path = WStringToString(properties.m_strIdentification);
            if (start.count("lun " + path)) continue;
            EXPECT_EQ(Delete(id), S_OK) << path << ": " << error_info_text();
        }
    }
    // The volumes this host's record holds without the uuid that proves one its own.
    std::vector<std::u16string> Unproven() {
        std::vector<std::u16string> names;
        for (const auto& entry : started_creates::Interrupted(started_creates::Kind::Volume,
                                                              san_->GetContainer()->m_filerName))
            if (entry.uuid.empty()) names.push_back(entry.name);
        return names;
    }
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const FaultKind& kind, std::ostream* os) { *os << kind.name; }

// What a thing left on the appliance is called in an answer.
std::string NameIn(const std::string& left) { return left.substr(left.find(' ') + 1); }

TEST_P(CreateFault, WhatIsLeftIsNamedAndGoesAgain) {
    const auto& [c, kind, offlineMapsListed] = GetParam();
    sim_.control("POST", "/sim/set",
                 std::string(R"({"quirks/offline-lun-maps-listed": )") + (offlineMapsListed ? "true" : "false") + "}");
    const auto start = state(sim_);
    const std::set<std::string> before = Leftovers();
    // The requests of a creation that meets no fault, in order.
    clear_requests(sim_);
    GUID clean{};
    ASSERT_EQ(Create(clean), S_OK) << error_info_text();
    const std::vector<std::string> sent = requests(sim_);
    ASSERT_EQ(Delete(clean), S_OK);

    std::map<std::string, int> seen;
    for (const std::string& request : sent) {
        const int skip = seen[request]++;
        SCOPED_TRACE(request + " #" + std::to_string(skip + 1));
        Reset(start);
        clear_requests(sim_);
        sim_.fault(std::string(kind.json) + R"(, "request": ")" + request + R"(", "skip": )" + std::to_string(skip) +
                   "}");
        GUID id{};
        const HRESULT hr = Create(id);
        const std::string text = error_info_text();
        sim_.control("POST", "/sim/faults/clear");
        const auto log = requests(sim_);
        EXPECT_GT(std::count(log.begin(), log.end(), request), skip) << "the fault was met";

        // Nothing stays that the answer does not name, and the failed step's reason comes first.
        std::set<std::string> left = Leftovers();
        for (const std::string& thing : before) left.erase(thing);
        if (FAILED(hr)) {
            EXPECT_FALSE(text.empty());
            for (const std::string& thing : left) EXPECT_NE(text.find(NameIn(thing)), std::string::npos) << thing;
            // An appliance that answers the undo keeps nothing of the creation,
            // but for a volume whose creation's reply was lost: another host may
            // have made it, so it is named and left alone.
            if (kind.name != std::string("Gone")) {
                for (const std::string& thing : left)
                    if (text.find("The volume '" + NameIn(thing) + "' may be left") == std::string::npos)
                        ADD_FAILURE() << thing << " is left";
            }
            if (kind.name == std::string("Refused")) {
                const size_t reason = text.find("refused by the test");
                EXPECT_NE(reason, std::string::npos) << text;
                EXPECT_LT(reason, text.find("left on the appliance")) << text;
            }
        }
        // The next creation works, before any reading too.
        GUID next{};
        EXPECT_EQ(Create(next), S_OK) << error_info_text();
        // The next reading removes what only this host's record holds, and lists the LUNs.
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        const std::vector<std::u16string> unproven = Unproven();
        DeleteNewLuns(before);
        std::set<std::string> stays = Leftovers();
        for (const std::string& thing : before) stays.erase(thing);
        for (const std::u16string& volume : unproven) {
            // A volume whose uuid was never read is not provably this host's:
            // it is named, and each reading reports it.
            EXPECT_NE(text.find(WStringToString(volume)), std::string::npos) << text;
            stays.erase("volume " + WStringToString(volume));
        }
        for (const std::string& thing : stays) ADD_FAILURE() << thing << " stays";
    }
}

INSTANTIATE_TEST_SUITE_P(EachRequest, CreateFault,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kKinds), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "OfflineMapsListed" : "");
                         });

}  // namespace
