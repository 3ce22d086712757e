// A LUN change that fails on the appliance, through the San of a subsystem
// read from the simulated appliance: what the appliance holds afterwards is
// what it held before (or what the model now shows), and the caller is told
// the appliance's reason for the step that failed, first.
#include "san_fixture.h"

#include <model/async.h>
#include <model/filer_object_container.h>
#include <model/lun.h>
#include <model/started_creates.h>
#include <model/started_deletes.h>
#include <model/zarvo_san.h>

#include <hostlib/autolock.h>
#include <hostlib/conversions.h>
#include <korvex/server.h>
#include <platform/errorinfo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace subsystem_e2e;
namespace code = notification_code;

namespace {

// A port of this host that is not logged in to the appliance: mapped to it, a
// LUN makes no one wait, and this host may delete it.
constexpr const char16_t* kOtherPort = u"20000000C9ABCDEF";
constexpr const char* kOtherGroup = "viaVDS.20:00:00:00:c9:ab:cd:ef";
constexpr const char* kOwnLun = "/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1";  // mapped, alone in its volume

class LunFault : public FcSanTest {
protected:
    nlohmann::ordered_json Lun(const std::string& path) {
        const auto all = state(sim_);
        for (const auto& lun : all["luns"])
            if (lun.value("path", "") == path) return lun;
        return nullptr;
    }
    // The names of the appliance's volumes, LUN paths and groups, to compare before and after.
    std::string Holdings() {
        const auto all = state(sim_);
        std::string text;
        for (const auto& volume : all["volumes"])
            text += "volume " + volume.value("name", "") + " " + volume.value("state", "online") + "\n";
        for (const auto& lun : all["luns"]) {
            text += "lun " + lun.value("path", "") + (lun.value("online", true) ? " online" : " offline") + " size " +
                    std::to_string(lun.value("size", 0ULL));
            if (lun.contains("maps"))
                for (const auto& [group, id] : lun["maps"].items()) text += " " + group;
            text += "\n";
        }
        for (const auto& group : all["igroups"]) text += "group " + group.value("name", "") + "\n";
        return text;
    }
    bool Listed(const GUID& id) {
        std::vector<GUID> luns;
        san_->QueryLuns(luns);
        return std::count(luns.begin(), luns.end(), id) == 1;
    }
    LunProperties Properties(const GUID& id) {
        LunProperties properties;
        EXPECT_EQ(san_->GetLunProperties(id, properties), S_OK);
        return properties;
    }
    int Sent(const char* request) {
        const auto sent = requests(sim_);
        return static_cast<int>(std::count(sent.begin(), sent.end(), request));
    }
    void ClearFaults() { sim_.control("POST", "/sim/faults/clear"); }
    // A LUN mapped on the appliance to a group of this host's port and to one
    // of its iSCSI name is this host's alone: its deletion goes through.
    void ExpectALunMappedToEveryInitiatorOfThisHostDeleted() {
        const std::string iscsiName = "iqn.1994-05.com.example:this-host";
        root_.write_initiator_name(iscsiName);
        ZarvoAsync* async = nullptr;
        GUID id{};
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, u"", nullptr, &async), S_OK);
        ASSERT_EQ(Finish(async, &id), S_OK) << error_info_text();
        const std::string path = Identification(id);
        auto s = state(sim_);
        const std::pair<const char*, std::string> groups[] = {{"fcp", "20:00:00:00:c9:ab:cd:ef"}, {"iscsi", iscsiName}};
        for (const auto& [type, initiator] : groups) {
            nlohmann::ordered_json group;
            group["name"] = std::string("this-host-") + type;
            group["type"] = type;
            group["os-type"] = "windows";
            group["initiators"] = {initiator};
            s["igroups"].push_back(group);
        }
        for (auto& lun : s["luns"])
            if (lun.value("path", "") == path) lun["maps"] = {{"this-host-fcp", 3}, {"this-host-iscsi", 4}};
        load_state(sim_, s);
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_EQ(Finish(async), S_OK) << error_info_text();
        EXPECT_TRUE(Lun(path).is_null()) << Holdings();
    }
    std::string Identification(const GUID& id) { return WStringToString(Properties(id).m_strIdentification); }
    // The lines of a text in order: the appliance lists a LUN moved away and back last.
    static std::vector<std::string> Sorted(const std::string& text) {
        std::vector<std::string> lines;
        for (size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

std::string errno_fault(const std::string& request, const std::string& reason, int number = 9007) {
    return R"({"kind": "errno", "request": ")" + request + R"(", "errno": )" + std::to_string(number) +
           R"(, "reason": ")" + reason + R"("})";
}

// A creation whose masking fails at any step is undone: no LUN, volume or
// group of it stays, nothing arrives, and the step's own reason is the answer.
TEST_F(LunFault, ACreationWhoseMaskingFailsLeavesNothingAndSaysWhy) {
    struct Case {
        const char* request;
        const char* fault;
        const char* reason;  // "" : none of the appliance's own
        const char* notSent;
    };
    const std::string refused[] = {errno_fault("igroup-list-info", "no group listing"),
                                   errno_fault("igroup-create", "no group made"),
                                   errno_fault("igroup-add", "not a valid initiator name"),
                                   errno_fault("lun-map", "map refused"),
                                   errno_fault("volume-create", "aggregate is full"),
                                   errno_fault("qtree-create", "qtree name taken"),
                                   errno_fault("lun-create-by-size", "size too large")};
    const Case cases[] = {
        {"igroup-list-info", refused[0].c_str(), "no group listing", "igroup-create"},
        {"igroup-create", refused[1].c_str(), "no group made", "igroup-add"},
        {"igroup-add", refused[2].c_str(), "not a valid initiator name", "lun-map"},
        {"lun-map", refused[3].c_str(), "map refused", nullptr},
        {"lun-map", R"({"kind": "drop", "request": "lun-map", "execute": false})", "", nullptr},
        // The steps that make the volume, the qtree and the LUN, refused or
        // done with their reply lost.
        {"volume-create", refused[4].c_str(), "aggregate is full", "qtree-create"},
        {"qtree-create", refused[5].c_str(), "qtree name taken", "lun-create-by-size"},
        {"qtree-create", R"({"kind": "drop", "request": "qtree-create", "execute": true})", "", "lun-create-by-size"},
        {"lun-create-by-size", refused[6].c_str(), "size too large", "igroup-list-info"},
    };
    const std::string before = Holdings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.fault(c.fault);
        clear_requests(sim_);
        notifier_.clear();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kOtherPort, nullptr, &async), S_OK);
        GUID id{};
        EXPECT_TRUE(FAILED(Finish(async, &id)));
        const std::string text = error_info_text();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(Holdings(), before) << "the LUN, its volume and its group are gone again";
        if (c.notSent) {
            EXPECT_EQ(Sent(c.notSent), 0) << "the masking stops at its first failure";
        }
        EXPECT_TRUE(notifier_.batches().empty()) << "nothing arrives";
        EXPECT_FALSE(Listed(id));
        ClearFaults();
    }
    // The number is free again and nothing is in the way: a retry works.
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kOtherPort, nullptr, &async), S_OK);
    GUID id{};
    EXPECT_EQ(Finish(async, &id), S_OK);
    EXPECT_TRUE(Lun("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0")["maps"].contains(std::string(kOtherGroup))) << Holdings();
}

// Whatever lies in the volume a creation made is its own: the undo removes
// the LUN with the volume, whatever the LUN's replies said (lost, size 0, no
// serial), and the failed step's reason is the answer. A LUN of a finished
// creation that the appliance shows with another serial when the masking's
// undo runs is someone's now: it stays, named after the masking's reason.
TEST_F(LunFault, AnUndoRemovesWhatLiesInItsOwnVolumeAndLeavesALunItCannotProve) {
    struct Case {
        std::string fault;
        bool replaced;  // the LUN at the path gets another serial while the masking is held
        const char* reason;
        const char* left;  // "" : nothing is left
    };
    const std::string sizeZero =
        R"({"kind": "body", "request": "lun-create-by-size", "execute": true, "body": "<?xml version='1.0' )"
        R"(encoding='UTF-8' ?><korvex version='1.1'><results status='passed'><actual-size>0</actual-size>)"
        R"(</results></korvex>"})";
    const Case cases[] = {
        {R"({"kind": "drop", "request": "lun-create-by-size", "execute": true})", false, "", ""},
        {R"({"kind": "malformed", "body": "<korvex", "request": "lun-create-by-size", "execute": true})", false, "",
         ""},
        {sizeZero, false, "was created with a size of 0", ""},
        {errno_fault("lun-get-serial-number", "serial unavailable"), false, "serial unavailable", ""},
        {R"({"kind": "errno", "request": "lun-map", "errno": 9007, "reason": "map refused", "delay": 3})", true,
         "map refused", "The LUN '/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0' is left on the appliance"},
    };
    const auto start = state(sim_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        load_state(sim_, start);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        const std::string before = Holdings();
        sim_.fault(c.fault);
        clear_requests(sim_);
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kOtherPort, nullptr, &async), S_OK);
        if (c.replaced) {
            for (int tries = 0; tries < 100 && Sent("lun-map") == 0; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(Sent("lun-map"), 1);
            auto now = state(sim_);
            for (auto& lun : now["luns"])
                if (lun.value("path", "") == "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0")
                    lun["serial-number"] = "OtherHost1234";
            load_state(sim_, now);
        }
        GUID id{};
        EXPECT_TRUE(FAILED(Finish(async, &id)));
        const std::string text = error_info_text();
        ClearFaults();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        if (!*c.left) {
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find("left on the appliance"), std::string::npos) << text;
            EXPECT_EQ(Holdings(), before) << "the LUN went with its volume";
            EXPECT_FALSE(Listed(id));
            continue;
        }
        EXPECT_NE(text.find(c.left), std::string::npos) << text;
        // The appliance's reason is a sentence of its own, ended before what is left.
        if (*c.reason) {
            EXPECT_NE(text.find(std::string(c.reason) + ".\r\n"), std::string::npos) << text;
        }
        EXPECT_EQ(Sent("lun-destroy") + Sent("volume-offline") + Sent("volume-destroy"), 0);
        EXPECT_FALSE(Lun("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0").is_null()) << Holdings();
    }
}

// When the undo fails too, the LUN stays listed and the answer names it after
// both reasons, the masking's first.
TEST_F(LunFault, AnUndoThatFailsNamesWhatIsLeftAfterTheFirstReason) {
    sim_.fault(errno_fault("lun-map", "map refused"));
    sim_.fault(errno_fault("volume-destroy", "volume has clones", 13041));
    notifier_.clear();
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, kOtherPort, nullptr, &async), S_OK);
    GUID id{};
    EXPECT_TRUE(FAILED(Finish(async, &id)));
    const std::string text = error_info_text();
    const size_t first = text.find("map refused");
    const size_t undo = text.find("volume has clones");
    const size_t left = text.find("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(undo, std::string::npos) << text;
    ASSERT_NE(left, std::string::npos) << text;
    EXPECT_LT(first, undo) << text;
    EXPECT_TRUE(Listed(id)) << "what the appliance holds is listed";
    ASSERT_FALSE(notifier_.batches().empty());
    EXPECT_EQ(notifier_.batches().front().front(), (Delivered{code::LunArrive, id}));
    EXPECT_FALSE(Lun("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0").is_null()) << Holdings();
    EXPECT_EQ(state(sim_)["igroups"].size(), 4u) << "the group it created is gone";
    ClearFaults();
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK) << "and it can be deleted";
}

// A creation whose undo takes its volume offline and can neither destroy it
// nor bring it back leaves a volume of this host's own, not another host's
// hidden LUN: the next reading removes it and lists no LUN for it.
TEST_F(LunFault, AVolumeACreationsUndoLeftOfflineGoesAtTheNextReading) {
    std::vector<GUID> before;
    ASSERT_EQ(san_->QueryLuns(before), S_OK);
    sim_.fault(errno_fault("lun-create-by-size", "lun refused"));
    sim_.fault(errno_fault("volume-destroy", "volume has clones", 13041));
    sim_.fault(errno_fault("volume-online", "volume busy", 13001));
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 200ULL << 20, {}, u"", nullptr, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    ClearFaults();
    ASSERT_NE(Holdings().find("volume ZarvoVolume0 offline"), std::string::npos) << Holdings();
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_EQ(Holdings().find("volume ZarvoVolume0"), std::string::npos) << Holdings();
    std::vector<GUID> after;
    ASSERT_EQ(san_->QueryLuns(after), S_OK);
    EXPECT_EQ(after.size(), before.size());
}

// A deletion of a mapped LUN that cannot read the LUN first, or whose
// offline's reply is lost, leaves the LUN online, mapped and listed.
TEST_F(LunFault, ADeletionThatFailsLeavesTheLunOnlineAndListed) {
    struct Case {
        const char* fault;
        const char* reason;
    };
    const std::string listing = errno_fault("lun-list-info", "listing refused", 13001);
    const std::string volumeOffline = errno_fault("volume-offline", "volume busy", 13001);
    const std::string volumes = errno_fault("volume-list-info", "volume listing refused", 13001);
    // The second LUN listing is the one of what the volume holds, read at the fence.
    const std::string holdings =
        R"({"kind": "errno", "request": "lun-list-info", "skip": 1, "errno": 13001, "reason": "holdings refused"})";
    const std::string cutShort =
        R"({"kind": "body", "request": "lun-list-info", "skip": 1, "body": "<korvex version='1.1'><results )"
        R"(status=\"passed\"><luns></luns></results></korvex>"})";
    const Case cases[] = {
        {listing.c_str(), "listing refused"},
        {R"({"kind": "malformed", "request": "lun-list-info", "body": "<korvex"})", ""},
        {R"({"kind": "drop", "request": "lun-offline", "execute": true})", ""},
        {R"({"kind": "drop", "request": "volume-offline", "execute": true})", ""},
        {volumeOffline.c_str(), "volume busy"},
        {volumes.c_str(), "volume listing refused"},
        {holdings.c_str(), "holdings refused"},
        {R"({"kind": "drop", "request": "lun-list-info", "skip": 1})", ""},
        {cutShort.c_str(), "listed the LUNs without it"},
    };
    const GUID id = id_of_key(*san_, kOwnLun);
    const std::string before = Holdings();
    const std::u16string mask = Properties(id).m_strUnmaskingList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.fault(c.fault);
        clear_requests(sim_);
        notifier_.clear();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_TRUE(FAILED(Finish(async)));
        const std::string text = error_info_text();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(Holdings(), before);
        EXPECT_TRUE(notifier_.batches().empty());
        EXPECT_TRUE(Listed(id));
        EXPECT_EQ(Properties(id).m_strUnmaskingList, mask);
        EXPECT_EQ(Properties(id).m_prop.status, VDS_LS_ONLINE);
        EXPECT_EQ(Sent("volume-destroy"), 0);
        ClearFaults();
    }
    clear_requests(sim_);
    sim_.fault(R"({"kind": "malformed", "request": "lun-list-info", "body": "<korvex"})");
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    EXPECT_EQ(Sent("lun-offline"), 0) << "an unreadable LUN is not taken from the host";
    ClearFaults();
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_TRUE(Lun(kOwnLun).is_null());
}

// When the LUN cannot be brought back online, the answer says so and the LUN shows offline.
TEST_F(LunFault, ALunLeftOfflineIsNamedAndShownOffline) {
    const GUID id = id_of_key(*san_, kOwnLun);
    sim_.fault(R"({"kind": "drop", "request": "lun-offline", "execute": true})");
    sim_.fault(errno_fault("lun-online", "online refused", 13001));
    notifier_.clear();
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    const std::string text = error_info_text();
    EXPECT_NE(text.find("left offline"), std::string::npos) << text;
    EXPECT_NE(text.find(kOwnLun), std::string::npos) << text;
    EXPECT_EQ(Properties(id).m_prop.status, VDS_LS_OFFLINE);
    ASSERT_FALSE(notifier_.batches().empty());
    EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunModify, id}));
    ClearFaults();
    ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK) << "an offline LUN is deleted all the same";
}

// A change the appliance carried out but whose reply was lost is read back:
// the model shows it and the next command on the LUN works.
TEST_F(LunFault, AChangeWhoseReplyWasLostIsReadBack) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    const ULONGLONG size = Properties(id).m_prop.ullSize;

    sim_.fault(R"({"kind": "drop", "request": "lun-resize", "execute": true})");
    notifier_.clear();
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(Properties(id).m_prop.ullSize, size + (4ULL << 20));
    ASSERT_FALSE(notifier_.batches().empty());
    EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunModify, id}));

    sim_.fault(R"({"kind": "drop", "request": "lun-move", "execute": true})");
    EXPECT_EQ(san_->SetLunName(id, u"moved"), S_OK);
    EXPECT_EQ(Properties(id).m_strIdentification, u"/vol/vol1/q1/moved");
    EXPECT_FALSE(Lun("/vol/vol1/q1/moved").is_null()) << Holdings();

    sim_.fault(R"({"kind": "truncate", "request": "lun-map", "execute": true})");
    ASSERT_EQ(san_->SetLunUnmask(id, kOtherPort, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_EQ(Properties(id).m_strUnmaskingList, u"20:00:00:00:c9:ab:cd:ef");

    ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK) << "the next command finds the LUN";
    EXPECT_EQ(Lun("/vol/vol1/q1/moved").value("size", 0ULL), size + (8ULL << 20));

    // A refusal is not mistaken for a change done.
    sim_.fault(errno_fault("lun-move", "move refused", 13001));
    EXPECT_TRUE(FAILED(san_->SetLunName(id, u"again")));
    EXPECT_NE(error_info_text().find("move refused"), std::string::npos);
    EXPECT_EQ(Properties(id).m_strIdentification, u"/vol/vol1/q1/moved");
}

// A reply later than the client waits is not a connection that failed: the
// appliance took the request and may still carry it out, and the answer says
// so with the time waited.
TEST_F(LunFault, AReplyTooLateIsSaidToBeOneTheApplianceMayStillCarryOut) {
    struct Case {
        const char* request;
        std::function<HRESULT()> command;
    };
    const GUID lun = id_of_key(*san_, "/vol/vol1/q1/lun0");
    const GUID own = id_of_key(*san_, kOwnLun);
    const auto finished = [](auto queue) {
        ZarvoAsync* async = nullptr;
        const HRESULT queued = queue(&async);
        return FAILED(queued) ? queued : Finish(async);
    };
    const Case cases[] = {
        {"lun-resize", [&] { return finished([&](ZarvoAsync** a) { return san_->ExtendLun(lun, 4ULL << 20, a); }); }},
        {"lun-move", [&] { return san_->SetLunName(lun, u"late"); }},
        {"lun-offline", [&] { return finished([&](ZarvoAsync** a) { return san_->DeleteLun(own, a); }); }},
    };
    kx_set_reply_time_limit(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        sim_.fault(R"({"kind": "delay", "request": ")" + std::string(c.request) + R"(", "delay": 2})");
        EXPECT_TRUE(FAILED(c.command()));
        const std::string text = error_info_text();
        EXPECT_NE(text.find("did not answer within 0.5 seconds"), std::string::npos) << text;
        EXPECT_NE(text.find("may still carry out the request"), std::string::npos) << text;
        EXPECT_EQ(text.find("Can't connect"), std::string::npos) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the late request is done
    }
    kx_set_reply_time_limit(KX_REPLY_TIME_LIMIT_DEFAULT_MS);
}

// A change whose reply is lost, cut short or unreadable after the appliance
// did it is read back: the answer and the model are what the appliance holds,
// and the undo of a later failure removes what the read-back shows was made.
TEST_F(LunFault, AChangeWhoseOutcomeIsUnknownIsWhatTheApplianceHolds) {
    // The refused rows fail at a later step; their undo then meets the fault.
    enum Step { Unmask, MaskedCreate, MaskedCreateRefused, DeleteUnmapped, DeleteMapped, DeleteMappedRefused };
    struct Case {
        Step step;
        const char* request;
    };
    const Case cases[] = {
        {Unmask, "lun-unmap"},
        {MaskedCreate, "igroup-create"},
        {MaskedCreate, "igroup-add"},
        {MaskedCreateRefused, "igroup-create"},
        {MaskedCreateRefused, "igroup-destroy"},
        {DeleteUnmapped, "volume-destroy"},
        {DeleteMapped, "volume-destroy"},
        {DeleteMappedRefused, "lun-online"},
    };
    const std::string kinds[] = {R"({"kind": "drop", "execute": true, "request": ")",
                                 R"({"kind": "truncate", "request": ")",
                                 R"({"kind": "malformed", "body": "<korvex", "execute": true, "request": ")"};
    int port = 0;
    const auto create = [&](const std::u16string& mask) {
        ZarvoAsync* async = nullptr;
        GUID id{};
        EXPECT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, mask, nullptr, &async), S_OK);
        EXPECT_EQ(Finish(async, &id), S_OK);
        return id;
    };
    for (const Case& c : cases) {
        for (const std::string& kind : kinds) {
            const std::string text = kind + c.request + R"("})";
            SCOPED_TRACE(text);
            const auto fault = [&](const std::string& json) {
                clear_requests(sim_);
                sim_.fault(json);
            };
            // A port of its own per row: each row makes its group anew.
            const std::string digits = std::to_string(10 + port++);
            const std::u16string own = wide("20000000C9AB00" + digits);
            const std::string group = "viaVDS.20:00:00:00:c9:ab:00:" + digits;
            const std::string before = Holdings();
            ZarvoAsync* async = nullptr;
            GUID id{};
            switch (c.step) {
            case Unmask: {
                id = create(kOtherPort);
                fault(text);
                ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
                EXPECT_EQ(Finish(async), S_OK) << error_info_text();
                EXPECT_EQ(Properties(id).m_strUnmaskingList, u"");
                EXPECT_FALSE(Lun(Identification(id)).contains("maps") && !Lun(Identification(id))["maps"].empty())
                    << Holdings();
                break;
            }
            case MaskedCreate:
            case MaskedCreateRefused: {
                fault(text);
                if (c.step == MaskedCreateRefused) sim_.fault(errno_fault("lun-map", "map refused"));
                ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, own, nullptr, &async), S_OK);
                const HRESULT hr = Finish(async, &id);
                if (c.step == MaskedCreateRefused) {
                    EXPECT_TRUE(FAILED(hr));
                    const std::string reason = error_info_text();
                    EXPECT_NE(reason.find("map refused"), std::string::npos);
                    EXPECT_EQ(reason.find("is left on the appliance"), std::string::npos) << reason;
                    EXPECT_EQ(Holdings(), before) << "the group the read-back found is removed again";
                    break;
                }
                EXPECT_EQ(hr, S_OK) << error_info_text();
                EXPECT_TRUE(Lun(Identification(id))["maps"].contains(group)) << Holdings();
                break;
            }
            case DeleteUnmapped:
            case DeleteMapped: {
                id = create(c.step == DeleteMapped ? kOtherPort : u"");
                const std::string path = Identification(id);
                fault(text);
                notifier_.clear();
                ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
                EXPECT_EQ(Finish(async), S_OK) << error_info_text();
                EXPECT_TRUE(Lun(path).is_null()) << Holdings();
                EXPECT_FALSE(Listed(id));
                ASSERT_FALSE(notifier_.batches().empty());
                EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunDepart, id}));
                break;
            }
            case DeleteMappedRefused: {
                id = create(kOtherPort);
                fault(text);
                sim_.fault(errno_fault("volume-destroy", "volume has clones", 13041));
                ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
                EXPECT_TRUE(FAILED(Finish(async)));
                const std::string reason = error_info_text();
                EXPECT_NE(reason.find("volume has clones"), std::string::npos) << reason;
                EXPECT_EQ(reason.find("left offline"), std::string::npos) << reason;
                EXPECT_EQ(Properties(id).m_prop.status, VDS_LS_ONLINE);
                EXPECT_TRUE(Lun(Identification(id)).value("online", false)) << Holdings();
                break;
            }
            }
            EXPECT_GE(Sent(c.request), 1) << "the fault was met";
            ClearFaults();
            if (c.step == MaskedCreate) {
                // Mapped to a port of no host of this test: unmasked first.
                ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
                EXPECT_EQ(Finish(async), S_OK);
            }
            if (c.step == Unmask || c.step == MaskedCreate || c.step == DeleteMappedRefused) {
                ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
                EXPECT_EQ(Finish(async), S_OK);
            }
        }
    }
}

std::string down_at(const std::string& request) {
    return R"({"kind": "drop", "down": true, "request": ")" + request + R"("})";
}

// A creation cut off by the appliance going down keeps the failed step's
// reason first and names what it leaves behind; a LUN it leaves is listed and
// deleted once the appliance answers again, a volume it leaves is removed by
// the next reading.
TEST_F(LunFault, ACreationCutOffByTheApplianceGoingDownNamesWhatIsLeft) {
    struct Case {
        const char* request;
        const char* reason;  // of the step cut off
        bool lunLeft;
    };
    const Case cases[] = {
        {"qtree-create", "Unable to create qtree", false},
        {"lun-create-by-size", "An attempt to create lun", false},
        {"lun-get-serial-number", "An attempt to get serial number", true},
    };
    // Each from the same start: a volume left by one is someone's to the next.
    const auto start = state(sim_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        load_state(sim_, start);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        sim_.fault(down_at(c.request));
        notifier_.clear();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, u"", nullptr, &async), S_OK);
        GUID id{};
        EXPECT_TRUE(FAILED(Finish(async, &id)));
        const std::string text = error_info_text();
        const size_t first = text.find(c.reason);
        const size_t volume = text.find("The volume 'ZarvoVolume0' is left on the appliance");
        const size_t lun = text.find("The LUN '/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0' is left on the appliance");
        const size_t left = c.lunLeft ? lun : volume;
        ASSERT_NE(first, std::string::npos) << text;
        ASSERT_NE(left, std::string::npos) << text;
        EXPECT_LT(first, left) << "the failed step's reason comes first";
        EXPECT_EQ(Listed(id), c.lunLeft);
        // The subsystem's own changes (its appliance went down) arrive too.
        bool arrived = false;
        for (const auto& batch : notifier_.batches())
            arrived |= std::count(batch.begin(), batch.end(), Delivered{code::LunArrive, id}) == 1;
        EXPECT_EQ(arrived, c.lunLeft) << "a LUN left is listed";
        ClearFaults();
        if (!c.lunLeft) {
            // This host made the volume: once the appliance answers, the next reading removes it.
            const std::u16string appliance = san_->GetContainer()->m_filerName;
            const auto interrupted = started_creates::Interrupted(started_creates::Kind::Volume, appliance);
            ASSERT_EQ(interrupted.size(), 1u);
            EXPECT_EQ(interrupted.front().name, u"ZarvoVolume0");
            EXPECT_FALSE(interrupted.front().uuid.empty()) << "its identity was recorded when it was made";
            ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
            EXPECT_EQ(Holdings().find("volume ZarvoVolume0 "), std::string::npos) << Holdings();
            EXPECT_TRUE(started_creates::Interrupted(started_creates::Kind::Volume, appliance).empty());
            continue;
        }
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_EQ(Finish(async), S_OK) << error_info_text();
        EXPECT_TRUE(Lun("/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0").is_null()) << Holdings();
    }
}

// A deletion cut off by the appliance going down leaves the model as the
// appliance holds it once it answers again (a LUN it set aside under another
// name is moved back by the next reading), and a second deletion finishes.
TEST_F(LunFault, ADeletionCutOffByTheApplianceGoingDownIsFinishedByTheNext) {
    struct Case {
        bool mapped;
        const char* request;
        int skip;            // requests of that name that go by first
        LONG status;         // the LUN as the model shows it afterwards
        const char* named;   // in the answer ("" : nothing is left offline)
    };
    const char* aside = "the next refresh moves it back";
    // What to do next is said with what is left.
    const char* leftOffline =
        "The volume 'ZarvoVolume0' is left offline on the appliance: delete the LUN again (delete-lun) to finish its "
        "deletion.";
    const Case cases[] = {
        {false, "lun-move", 0, VDS_LS_ONLINE, ""},
        {false, "lun-map-list-info", 1, VDS_LS_ONLINE, aside},
        {false, "volume-offline", 0, VDS_LS_ONLINE, aside},
        {false, "volume-destroy", 0, VDS_LS_OFFLINE, leftOffline},
        {false, "volume-list-info", 0, VDS_LS_ONLINE, ""},
        {false, "lun-list-info", 1, VDS_LS_ONLINE, aside},
        {true, "lun-offline", 0, VDS_LS_ONLINE, "may be left offline"},
        // Said left offline; the next reading, the appliance back, gives it back online.
        {true, "volume-list-info", 0, VDS_LS_ONLINE, "is left offline"},
        {true, "lun-move", 0, VDS_LS_ONLINE, "is left offline"},
        {true, "lun-list-info", 1, VDS_LS_ONLINE, aside},
        {true, "volume-destroy", 0, VDS_LS_OFFLINE, leftOffline},
    };
    for (const bool mapsListed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " #" + std::to_string(c.skip + 1) + (c.mapped ? " mapped" : " unmapped") +
                     (mapsListed ? ", offline maps listed" : ""));
        sim_.set(std::string(R"({"quirks/offline-lun-maps-listed": )") + (mapsListed ? "true" : "false") + "}");
        ZarvoAsync* async = nullptr;
        GUID id{};
        ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, c.mapped ? kOtherPort : u"", nullptr, &async), S_OK);
        ASSERT_EQ(Finish(async, &id), S_OK);
        const std::string path = "/vol/ZarvoVolume0/ZarvoQtree0/ZarvoLun0";
        sim_.fault(R"({"kind": "drop", "down": true, "request": ")" + std::string(c.request) + R"(", "skip": )" +
                   std::to_string(c.skip) + "}");
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_TRUE(FAILED(Finish(async)));
        const std::string text = error_info_text();
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
        ClearFaults();
        // The reading after the appliance is back gives back what the deletion left.
        if (c.status == VDS_LS_ONLINE) {
            ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        }
        ASSERT_TRUE(Listed(id));
        EXPECT_EQ(Properties(id).m_prop.status, c.status);
        const bool lunOnline = !Lun(path).is_null() && Lun(path).value("online", true);
        const bool volumeOnline = Holdings().find("volume ZarvoVolume0 online") != std::string::npos;
        EXPECT_EQ(c.status == VDS_LS_ONLINE, lunOnline && volumeOnline) << Holdings();
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_EQ(Finish(async), S_OK) << error_info_text();
        EXPECT_FALSE(Listed(id));
        EXPECT_EQ(Holdings().find("ZarvoVolume0"), std::string::npos) << Holdings();
    }
}

// A deletion whose move aside, or map read at the aside name, fails names
// the LUN by its path and the step by what it does, and never says gone a LUN
// the appliance still holds at its path (a move dropped before it acted, a
// reply that says no such LUN while the LUN is there): the LUN stays online,
// listed, and nothing of the deletion stays recorded.
TEST_F(LunFault, ADeletionThatCannotSetTheLunAsideKeepsItAndSaysWhatFailed) {
    struct Case {
        std::string fault;
        const char* said;
    };
    const Case cases[] = {
        {R"({"kind": "drop", "request": "lun-move"})", ""},
        {errno_fault("lun-move", "No such LUN exists", 9017), ""},
        {errno_fault("lun-move", "volume busy", 13001),
         "The LUN '/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1' cannot be set aside for its deletion on the appliance '"},
        {R"({"kind": "errno", "request": "lun-map-list-info", "skip": 1, "errno": 13001, "reason": "maps busy"})",
         "mapped to the LUN /vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1 failed"},
    };
    const GUID id = id_of_key(*san_, kOwnLun);
    const std::u16string appliance = san_->GetContainer()->m_filerName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.fault(c.fault);
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        EXPECT_TRUE(FAILED(Finish(async)));
        const std::string text = error_info_text();
        ClearFaults();
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        for (const char* unsaid : {"is no longer on the appliance", "_deleting", "Failed to rename lun"})
            EXPECT_EQ(text.find(unsaid), std::string::npos) << text;
        ASSERT_FALSE(Lun(kOwnLun).is_null()) << Holdings();
        EXPECT_TRUE(Lun(kOwnLun).value("online", true)) << Holdings();
        EXPECT_TRUE(Listed(id));
        EXPECT_TRUE(started_deletes::Of(appliance).empty());
    }
}

// A LUN whose volume holds another LUN the model never read (made on the
// appliance since) is destroyed alone, at the name it was set aside under,
// and only when the appliance lets it: the volume and the other LUN stay, and
// a LUN the appliance refuses to destroy (mapped) is back as it was.
TEST_F(LunFault, ALunOfAVolumeHoldingAnotherIsDestroyedAlone) {
    struct Case {
        bool mapped;         // kOwnLun (mapped to this host), else a LUN made unmasked
        std::string fault;   // at the LUN's destroy ("" none)
        const char* reason;  // "" : deleted
    };
    const std::string lost = R"({"kind": "drop", "request": "lun-destroy", "execute": true})";
    const std::string unsent = R"({"kind": "drop", "request": "lun-destroy", "execute": false})";
    const Case cases[] = {
        {false, "", ""},
        {false, lost, ""},
        {false, unsent, "so the LUN alone was to be destroyed"},
        {true, "", "is mapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.mapped ? "mapped " : "unmapped ") + c.fault);
        GUID id{};
        if (c.mapped) {
            id = id_of_key(*san_, kOwnLun);
        } else {
            ZarvoAsync* async = nullptr;
            ASSERT_EQ(san_->CreateLun(VDS_LT_DEFAULT, 64ULL << 20, {}, u"", nullptr, &async), S_OK);
            ASSERT_EQ(Finish(async, &id), S_OK);
        }
        const std::string path = Identification(id);
        const std::string beside = path.substr(0, path.rfind('/') + 1) + "made-later";
        auto s = state(sim_);
        for (const auto& lun : s["luns"])
            if (lun.value("path", "") == path) {
                auto other = lun;
                other["path"] = beside;
                other["serial-number"] = "LaTeR0000001";
                other["maps"] = nlohmann::ordered_json::object();
                s["luns"].push_back(other);
                break;
            }
        load_state(sim_, s);
        const std::string before = Holdings();
        if (!c.fault.empty()) sim_.fault(c.fault);
        clear_requests(sim_);
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        const HRESULT hr = Finish(async);
        const std::string text = error_info_text();
        ClearFaults();
        EXPECT_EQ(Sent("volume-offline") + Sent("volume-destroy"), 0);
        EXPECT_FALSE(Lun(beside).is_null()) << Holdings();
        if (!*c.reason) {
            EXPECT_EQ(hr, S_OK) << text;
            EXPECT_TRUE(Lun(path).is_null()) << Holdings();
            EXPECT_FALSE(Listed(id));
        } else {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_NE(text.find(path), std::string::npos) << text;
            EXPECT_NE(text.find(beside), std::string::npos) << text;
            EXPECT_EQ(Sorted(Holdings()), Sorted(before)) << "back at its path, online and mapped as it was";
            EXPECT_TRUE(Listed(id));
        }
        EXPECT_TRUE(started_deletes::Of(san_->GetContainer()->m_filerName).empty());
        // The LUN made beside goes, so that the next case's volume holds none of it.
        s = state(sim_);
        nlohmann::ordered_json luns = nlohmann::ordered_json::array();
        for (const auto& lun : s["luns"])
            if (lun.value("path", "") != beside) luns.push_back(lun);
        s["luns"] = luns;
        load_state(sim_, s);
    }
}

TEST_F(LunFault, ALunMappedToEveryInitiatorOfThisHostIsDeleted) {
    ExpectALunMappedToEveryInitiatorOfThisHostDeleted();
}

// The appliance's reason reaches the caller where the step's result alone would not tell it.
TEST_F(LunFault, TheAppliancesReasonForTheFailingStepReachesTheCaller) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    for (int number : {9035, 9042}) {
        SCOPED_TRACE(number);
        sim_.fault(errno_fault("lun-resize", "resize beyond what the LUN can take", number));
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->ExtendLun(id, 4ULL << 20, &async), S_OK);
        EXPECT_EQ(Finish(async), VDS_E_NOT_SUPPORTED);
        EXPECT_NE(error_info_text().find("resize beyond what the LUN can take"), std::string::npos);
        ClearFaults();
    }
    // The group listing's own failure, not a later step's.
    const GUID own = id_of_key(*san_, kOwnLun);
    sim_.fault(errno_fault("igroup-list-info", "group listing refused", 13001));
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetLunUnmask(own, kOtherPort, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    const std::string text = error_info_text();
    EXPECT_NE(text.find("Failed to get list of initiator groups"), std::string::npos) << text;
    EXPECT_NE(text.find("group listing refused"), std::string::npos) << text;
}

// A name the appliance cannot take is refused with the reason; the LUN keeps its name.
TEST_F(LunFault, ANameTheApplianceCannotTakeIsRefused) {
    const GUID id = id_of_key(*san_, "/vol/vol1/q1/lun0");
    for (const char16_t* name : {u"bad/name", u"has space"}) {
        SCOPED_TRACE(WStringToString(name));
        clear_requests(sim_);
        notifier_.clear();
        EXPECT_EQ(san_->SetLunName(id, name), E_INVALIDARG);
        EXPECT_NE(error_info_text().find(WStringToString(name)), std::string::npos);
        EXPECT_EQ(Sent("lun-move"), 0);
        EXPECT_EQ(Properties(id).m_strIdentification, u"/vol/vol1/q1/lun0");
        EXPECT_TRUE(notifier_.batches().empty());
    }
}

// A mask change that fails removes the groups it created, never one that existed before.
TEST_F(LunFault, AFailedMaskChangeRemovesOnlyTheGroupsItCreated) {
    const GUID id = id_of_key(*san_, kOwnLun);
    const std::string before = Holdings();
    // The first port has its group already; the second's group is made, then the add fails.
    sim_.fault(errno_fault("igroup-add", "not a valid initiator name"));
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetLunUnmask(id, u"10000000C96B3D1A;20000000C9ABCDEF", &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    EXPECT_NE(error_info_text().find("not a valid initiator name"), std::string::npos);
    EXPECT_EQ(Holdings(), before);
    EXPECT_EQ(Properties(id).m_strUnmaskingList, u"10:00:00:00:c9:6b:3d:1a");
}

}  // namespace

namespace {

// The appliance as interrupted LUN changes of this host and of another host
// leave it: the volume of ZarvoLun1 offline (its LUN hidden from every
// listing), an empty volume of the provider's naming, and the group of a
// second host, which maps the LUNs it uses.
class LunLeftovers : public LunFault {
protected:
    void BeforeReading() override {
        auto s = state(sim_);
        nlohmann::ordered_json empty;
        empty["name"] = "ZarvoVolume5";
        empty["aggregate"] = "aggr1";
        empty["size"] = 1ULL << 30;
        s["volumes"].push_back(empty);
        nlohmann::ordered_json group;
        group["name"] = kOtherGroup;
        group["type"] = "fcp";
        group["os-type"] = "windows";
        group["initiators"] = {"20:00:00:00:c9:ab:cd:ef"};
        s["igroups"].push_back(group);
        load_state(sim_, s);
    }
    // `start` with the volume of ZarvoLun1 in `volume` state and its LUN, when
    // `present`, online or not and mapped to `group` alone ("" none).
    void Leave(nlohmann::ordered_json s, const char* volume, bool present, bool online, const std::string& group) {
        for (auto& v : s["volumes"])
            if (v["name"] == "ZarvoVolume1") v["state"] = volume;
        nlohmann::ordered_json luns = nlohmann::ordered_json::array();
        for (auto& lun : s["luns"]) {
            if (lun.value("path", "") == kOwnLun) {
                if (!present) continue;
                lun["online"] = online;
                lun["maps"] = nlohmann::ordered_json::object();
                if (!group.empty()) lun["maps"][group] = 7;
            }
            luns.push_back(lun);
        }
        s["luns"] = luns;
        load_state(sim_, s);
    }
    std::string VolumeState(const std::string& name) {
        const auto all = state(sim_);
        for (const auto& volume : all["volumes"])
            if (volume.value("name", "") == name) return volume.value("state", "online");
        return "gone";
    }
    // This host's record of a deletion of ZarvoLun1 that took its volume offline.
    StartedDelete Recorded() {
        StartedDelete entry;
        {
            // A reading that follows the test's work may swap the containers meanwhile.
            const CCriticalSectionHolder hold(san_->GetLock());
            entry.appliance = san_->GetContainer()->m_filerName;
        }
        entry.path = wide(kOwnLun);
        entry.serial = "C4e6SJI0-T1B";  // the LUN's own, as a deletion records it
        entry.size = 8ULL << 20;
        fapi_igroup_info_t group;
        group.name = u"viaVDS.10:00:00:00:c9:6b:3d:1a";
        group.initiators = {u"10:00:00:00:c9:6b:3d:1a"};
        entry.groups = {group};
        return entry;
    }
};

// A hidden LUN that this host's deletion left is listed with what the record
// holds; any other with its size and maps unknown, not made up; the empty
// volume is named once, however many readings find it.
TEST_F(LunLeftovers, AHiddenLunIsListedAsRecordedOrUnknown) {
    const GUID id = id_of_key(*san_, kOwnLun);
    Leave(state(sim_), "offline", true, true, "viaVDS.10:00:00:00:c9:6b:3d:1a");
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    ASSERT_TRUE(Listed(id)) << "the LUN of the offline volume is listed";
    const LunProperties unknown = Properties(id);
    EXPECT_EQ(unknown.m_prop.status, VDS_LS_OFFLINE);
    EXPECT_EQ(unknown.m_prop.health, VDS_H_UNKNOWN);
    EXPECT_EQ(unknown.m_strIdentification, wide(kOwnLun));

    ASSERT_TRUE(started_deletes::Add(Recorded()));
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    const LunProperties recorded = Properties(id);
    EXPECT_EQ(recorded.m_prop.status, VDS_LS_OFFLINE);
    EXPECT_EQ(recorded.m_prop.health, VDS_H_HEALTHY);
    EXPECT_EQ(recorded.m_prop.ullSize, 8ULL << 20);
    EXPECT_EQ(recorded.m_strUnmaskingList, u"10:00:00:00:c9:6b:3d:1a");

    const auto all = events(root_);
    const auto named = std::count_if(all.begin(), all.end(), [](const Event& e) {
        return e.id == 0x80042530u && e.inserts.size() == 2 && e.inserts[1] == "ZarvoVolume5";
    });
    EXPECT_EQ(named, 1) << "the empty volume is named once, not at every reading";
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const Event& e) {
        return e.id == 0x80042530u && e.inserts.size() == 2 && e.inserts[1] == "ZarvoVolume1";
    }));

    // The volume online again: the LUN is listed as the appliance shows it, and the entry is done with.
    sim_.set(R"({"volumes/ZarvoVolume1/state": "online"})");
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_TRUE(started_deletes::Of(Recorded().appliance).empty());
}

// A hidden LUN that this host's deletion left is deleted only once its volume
// is online again and its maps are read (at the name the deletion set it aside
// under, where the record says it is there): another host's map keeps it,
// online at its path; a volume that cannot be brought online stays offline,
// named; found gone, the deletion was done already, and its entry goes. Any
// other hidden LUN's deletion is refused, saying how to remove it on the
// appliance, without a request: its volume is never brought online.
TEST_F(LunLeftovers, AHiddenLunThisHostLeftIsDeletedOnlyOnceItsMapsAreRead) {
    const std::string fence = "/vol/ZarvoVolume1/ZarvoQtree1/_deleting.0123";
    struct Case {
        const char* what;
        bool recorded;
        const char* group;       // ZarvoLun1's map on the appliance
        const char* volumeThen;  // the volume's state when the delete runs: offline, online, gone
        bool atFence;            // the LUN is where the record's fence says
        std::string fault;       // "" none
        const char* reason;      // "" : deleted
        const char* volumeAfter;
        std::vector<std::string> sent;
    };
    // Online and fenced, what the volume holds and the volume itself are read last before it goes offline.
    const std::vector<std::string> finished = {"lun-move",         "lun-map-list-info", "lun-list-info",
                                               "volume-list-info", "volume-offline",    "volume-destroy"};
    const auto then = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Online again, the LUN is looked for at the fence its record names.
    const std::vector<std::string> online = {"volume-list-info", "volume-online", "lun-list-info"};
    const char* otherHost = "ig_host2_iscsi";
    const Case cases[] = {
        {"another host's, mapped to it", false, kOtherGroup, "offline", false, "", "volume-online", "offline", {}},
        {"another host's, mapped to this host", false, "viaVDS.10:00:00:00:c9:6b:3d:1a", "offline", false, "",
         "volume-online", "offline", {}},
        {"another host's, unmapped", false, "", "offline", false, "", "not by a deletion of this host", "offline", {}},
        {"this host's, mapped to it", true, "viaVDS.10:00:00:00:c9:6b:3d:1a", "offline", false, "", "", "gone",
         then(online, finished)},
        {"this host's, unmapped", true, "", "offline", false, "", "", "gone", then(online, finished)},
        {"this host's, set aside", true, "", "offline", true, "", "", "gone",
         then(online, {"lun-map-list-info", "lun-list-info", "volume-list-info", "volume-offline", "volume-destroy"})},
        {"this host's, mapped to another host", true, otherHost, "offline", false, "",
         "mapped to initiators that are not this host's", "online",
         then(online, {"lun-move", "lun-map-list-info", "lun-move"})},
        {"this host's, set aside and mapped to another host", true, otherHost, "offline", true, "",
         "mapped to initiators that are not this host's", "online", then(online, {"lun-map-list-info", "lun-move"})},
        {"this host's, online refused", true, otherHost, "offline", false,
         errno_fault("volume-online", "volume busy", 13001), "cannot be brought online", "offline",
         {"volume-list-info", "volume-online"}},
        {"this host's, online's reply lost", true, "", "offline", false,
         R"({"kind": "drop", "execute": true, "request": "volume-online"})", "", "gone",
         then({"volume-list-info", "volume-online", "volume-list-info", "lun-list-info"}, finished)},
        {"this host's, destroyed meanwhile", true, "", "gone", false, "", "", "gone", {"volume-list-info"}},
        {"this host's, online again", true, "", "online", false, "", "online again", "online", {"volume-list-info"}},
        {"this host's, destroy refused", true, "", "offline", false,
         errno_fault("volume-destroy", "volume has clones", 13041), "volume has clones", "online",
         then(then(online, finished), {"volume-online", "lun-move"})},
        {"this host's, destroy refused, the online back's reply lost", true, "", "offline", false,
         "[" + errno_fault("volume-destroy", "volume has clones", 13041) +
             R"(, {"kind": "drop", "execute": true, "request": "volume-online", "skip": 1}])",
         "volume has clones", "online", then(then(online, finished), {"volume-online", "volume-list-info", "lun-move"})},
    };
    const auto start = state(sim_);
    for (const bool mapsListed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (mapsListed ? ", offline maps listed" : ""));
        started_deletes::Remove(Recorded().appliance, Recorded().path);
        if (c.recorded) {
            StartedDelete entry = Recorded();
            entry.fence = wide(fence);
            ASSERT_TRUE(started_deletes::Add(entry));
        }
        Leave(start, "offline", true, false, c.group);
        sim_.set(std::string(R"({"quirks/offline-lun-maps-listed": )") + (mapsListed ? "true" : "false") + "}");
        if (c.atFence) {
            auto now = state(sim_);
            for (auto& lun : now["luns"])
                if (lun.value("path", "") == kOwnLun) lun["path"] = fence;
            load_state(sim_, now);
        }
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        const GUID id = id_of_key(*san_, kOwnLun);
        ASSERT_TRUE(Listed(id));
        if (std::string(c.volumeThen) == "online") sim_.set(R"({"volumes/ZarvoVolume1/state": "online"})");
        if (std::string(c.volumeThen) == "gone") {
            auto now = state(sim_);
            nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
            for (const auto& v : now["volumes"])
                if (v["name"] != "ZarvoVolume1") volumes.push_back(v);
            now["volumes"] = volumes;
            load_state(sim_, now);
        }
        const std::string before = Holdings();
        if (!c.fault.empty()) sim_.fault(c.fault);
        clear_requests(sim_);
        notifier_.clear();
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
        const HRESULT hr = Finish(async);
        const std::string text = error_info_text();
        ClearFaults();
        // The subsystem may be read again after a LUN that stays: only the deletion's requests count.
        std::vector<std::string> sent = requests(sim_);
        if (sent.size() > c.sent.size() && sent[c.sent.size()] == "system-get-info") sent.resize(c.sent.size());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(VolumeState("ZarvoVolume1"), c.volumeAfter);
        const bool entryKept = !started_deletes::Of(Recorded().appliance).empty();
        if (!*c.reason) {
            EXPECT_EQ(hr, S_OK) << text;
            EXPECT_FALSE(Listed(id));
            EXPECT_FALSE(entryKept) << "the finished deletion's entry goes";
            ASSERT_FALSE(notifier_.batches().empty());
            EXPECT_EQ(notifier_.batches().back().back(), (Delivered{code::LunDepart, id}));
            continue;
        }
        EXPECT_TRUE(FAILED(hr));
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("ZarvoVolume1"), std::string::npos) << text;
        EXPECT_TRUE(Listed(id));
        if (std::string(c.volumeAfter) == c.volumeThen) {
            EXPECT_EQ(Holdings(), before) << "the volume stays as it was found";
            EXPECT_EQ(entryKept, c.recorded);
            continue;
        }
        // Online again, the LUN is back at its path with its maps, and the deletion is over.
        EXPECT_EQ(text.find("is left offline"), std::string::npos) << text;
        EXPECT_FALSE(entryKept);
        const auto all = state(sim_);
        const auto back = std::find_if(all["luns"].begin(), all["luns"].end(),
                                       [&](const auto& lun) { return lun.value("path", "") == kOwnLun; });
        ASSERT_NE(back, all["luns"].end()) << all["luns"];
        EXPECT_EQ(back->value("maps", nlohmann::json::object()).size(), std::string(c.group).empty() ? 0u : 1u);
    }
}

}  // namespace

namespace {

// A reading moves back from a deletion's aside name only the LUN that
// deletion recorded (its serial number): another LUN found there stays where
// it is, and the entry ends, its LUN being at neither of its paths.
TEST_F(LunLeftovers, AReadingMovesBackOnlyTheLunItsRecordNames) {
    const std::string fence = "/vol/ZarvoVolume1/ZarvoQtree1/_deleting.0123";
    StartedDelete entry = Recorded();
    entry.fence = wide(fence);
    ASSERT_TRUE(started_deletes::Add(entry));
    auto s = state(sim_);
    for (auto& lun : s["luns"])
        if (lun.value("path", "") == kOwnLun) {
            lun["path"] = fence;
            lun["serial-number"] = "OtherSerial1";
        }
    load_state(sim_, s);
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_FALSE(Lun(fence).is_null()) << Holdings();
    EXPECT_TRUE(Lun(kOwnLun).is_null()) << Holdings();
    EXPECT_TRUE(started_deletes::Of(entry.appliance).empty());
}

// A deletion cut off after it took its LUN offline, whose LUN another host
// then destroyed, another LUN taking its path: the reading leaves that LUN
// as it is and ends the entry. Kept, the entry would claim that LUN's volume
// as this host's once another host's deletion took it offline: the listing
// would show the destroyed LUN (its recorded size and mask), which the
// appliance no longer holds, and its delete-lun would bring the other host's
// volume online under its deletion.
TEST_F(LunLeftovers, AnEntryWhoseLunAnotherTookThePathOfEndsAndClaimsNoVolume) {
    StartedDelete entry = Recorded();
    entry.tookOffline = true;
    ASSERT_TRUE(started_deletes::Add(entry));
    auto s = state(sim_);
    for (auto& lun : s["luns"])
        if (lun.value("path", "") == kOwnLun) {
            lun["serial-number"] = "OtherSerial1";
            lun["online"] = false;
        }
    load_state(sim_, s);
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    EXPECT_FALSE(Lun(kOwnLun).value("online", true)) << "another LUN is not brought online";
    EXPECT_TRUE(started_deletes::Of(entry.appliance).empty()) << "the recorded LUN is at neither of its paths";

    sim_.set(R"({"volumes/ZarvoVolume1/state": "offline"})");
    ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
    std::vector<GUID> luns;
    san_->QueryLuns(luns);
    const auto hidden = std::find_if(luns.begin(), luns.end(), [&](const GUID& id) {
        return Properties(id).m_strIdentification == wide(kOwnLun);
    });
    ASSERT_NE(hidden, luns.end()) << "the LUN of the offline volume is listed";
    const LunProperties listed = Properties(*hidden);
    EXPECT_EQ(listed.m_prop.health, VDS_H_UNKNOWN) << "what the offline volume hides is unknown";
    EXPECT_EQ(listed.m_prop.ullSize, 0u);
    clear_requests(sim_);
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(*hidden, &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    EXPECT_NE(error_info_text().find("not by a deletion of this host"), std::string::npos) << error_info_text();
    EXPECT_EQ(Sent("volume-online"), 0);
    EXPECT_EQ(VolumeState("ZarvoVolume1"), "offline");
}

// A retried deletion (the volume left offline by a deletion cut off at its
// destroy, the LUN at its aside name and recorded) with one request failing,
// whichever and however: nothing is concluded from a look or a move that
// failed. The LUN is never said gone nor moved from a path it is not at, its
// entry lasts until it is back at its path or its volume is gone, the next
// reading finds it at its path (or hidden in its offline volume), and a second
// deletion finishes. The answer names the LUN and what to do next.
TEST_F(LunLeftovers, ARetriedDeletionFailingAtAnyRequestLeavesTheLunForTheNextReading) {
    const std::string fence = "/vol/ZarvoVolume1/ZarvoQtree1/_deleting.0123";
    const char* requests[] = {"volume-list-info", "volume-online",  "lun-list-info",
                              "lun-map-list-info", "volume-offline", "volume-destroy"};
    const char* kinds[] = {
        R"("kind": "errno", "errno": 13001, "reason": "appliance busy")",
        R"("kind": "drop")",
        R"("kind": "drop", "execute": true)",
        R"("kind": "malformed")",
        R"("kind": "status", "status": 500)",
        R"("kind": "truncate")",
    };
    // What the answer says when that request fails.
    const std::map<std::string, std::string> said = {
        {"volume-list-info",
         "The LUN '/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1' is not deleted, and its volume 'ZarvoVolume1' stays "
         "offline as this host's deletion left it. Delete it again (delete-lun) to finish that deletion."},
        {"lun-list-info",
         "The LUN '/vol/ZarvoVolume1/ZarvoQtree1/ZarvoLun1' is not deleted: where it is on the appliance cannot be "
         "read, so nothing was moved; it is at its path or at '" + fence +
             "', and the next refresh moves it back to its path."},
    };
    const std::u16string appliance = Recorded().appliance;
    const auto start = state(sim_);
    const auto leaveAtFence = [&](const std::string& volumeList) {
        started_deletes::Remove(appliance, Recorded().path);
        StartedDelete entry = Recorded();
        entry.fence = wide(fence);
        ASSERT_TRUE(started_deletes::Add(entry));
        Leave(start, "offline", true, false, "");
        auto now = state(sim_);
        for (auto& lun : now["luns"])
            if (lun.value("path", "") == kOwnLun) lun["path"] = fence;
        load_state(sim_, now);
        ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
        ASSERT_TRUE(Listed(id_of_key(*san_, kOwnLun)));
        if (!volumeList.empty()) sim_.fault(volumeList);
    };
    for (const bool mapsListed : {false, true})
        for (const char* request : requests)
            for (const char* kind : kinds) {
                const std::string fault = std::string("{") + kind + R"(, "request": ")" + request + "\"}";
                SCOPED_TRACE(fault + (mapsListed ? ", offline maps listed" : ""));
                sim_.set(std::string(R"({"quirks/offline-lun-maps-listed": )") + (mapsListed ? "true" : "false") + "}");
                leaveAtFence(fault);
                const GUID id = id_of_key(*san_, kOwnLun);
                ZarvoAsync* async = nullptr;
                ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
                const HRESULT hr = Finish(async);
                const std::string text = error_info_text();
                ClearFaults();
                EXPECT_EQ(text.find("is no longer on the appliance"), std::string::npos) << text;
                if (SUCCEEDED(hr)) {
                    EXPECT_EQ(VolumeState("ZarvoVolume1"), "gone") << Holdings();
                    EXPECT_TRUE(started_deletes::Of(appliance).empty());
                    continue;
                }
                if (said.contains(request)) {
                    EXPECT_NE(text.find(said.at(request)), std::string::npos) << text;
                }
                const bool offline = VolumeState("ZarvoVolume1") == "offline";
                const bool recorded = !started_deletes::Of(appliance).empty();
                // Recorded while the LUN is hidden or aside; ended only once it is back at its path.
                if (offline || !Lun(fence).is_null()) {
                    EXPECT_TRUE(recorded) << Holdings();
                }
                if (!recorded) {
                    EXPECT_FALSE(Lun(kOwnLun).is_null()) << Holdings();
                }
                ASSERT_EQ(san_->RefreshSubSystem(), S_OK);
                ASSERT_TRUE(Listed(id));
                if (!offline) {
                    EXPECT_FALSE(Lun(kOwnLun).is_null()) << Holdings();
                    EXPECT_TRUE(Lun(fence).is_null()) << Holdings();
                    EXPECT_EQ(Identification(id), kOwnLun);
                    EXPECT_TRUE(started_deletes::Of(appliance).empty());
                }
                ASSERT_EQ(san_->DeleteLun(id, &async), S_OK);
                EXPECT_EQ(Finish(async), S_OK) << error_info_text();
                EXPECT_EQ(VolumeState("ZarvoVolume1"), "gone") << Holdings();
                EXPECT_TRUE(started_deletes::Of(appliance).empty());
            }

    // A volume read that lists no volume is said to, not as an unspecified error.
    leaveAtFence(R"({"kind": "body", "request": "volume-list-info", "body": "<?xml version=\"1.0\"?><korvex )"
                 R"(version=\"1.1\"><results status=\"passed\"><volumes></volumes></results></korvex>"})");
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->DeleteLun(id_of_key(*san_, kOwnLun), &async), S_OK);
    EXPECT_TRUE(FAILED(Finish(async)));
    const std::string text = error_info_text();
    ClearFaults();
    EXPECT_EQ(text.rfind("The appliance ", 0), 0u) << text;
    EXPECT_NE(text.find("answered volume-list-info for the volume 'ZarvoVolume1' with 0 volumes"), std::string::npos)
        << text;
    EXPECT_NE(text.find(said.at("volume-list-info")), std::string::npos) << text;
    EXPECT_EQ(VolumeState("ZarvoVolume1"), "offline");
}

}  // namespace

namespace {

// The same appliance read by an iSCSI subsystem.
class IscsiLunFault : public LunFault {
protected:
    int32_t Protocol() const override { return FILER_TYPE_ISCSI; }
};

TEST_F(IscsiLunFault, ALunMappedToEveryInitiatorOfThisHostIsDeleted) {
    ExpectALunMappedToEveryInitiatorOfThisHostDeleted();
}

// An unmask whose reading of the maps fails changes nothing and says so; the
// LUN keeps its maps, on the appliance and in the model.
TEST_F(IscsiLunFault, AnUnmaskWhoseMapsCannotBeReadFailsAndChangesNothing) {
    struct Case {
        std::string fault;
        const char* reason;
    };
    const Case cases[] = {
        {errno_fault("lun-map-list-info", "map listing refused", 13001), "map listing refused"},
        {R"({"kind": "drop", "request": "lun-map-list-info"})", ""},
        {R"({"kind": "drop", "request": "lun-map-list-info", "execute": true, "reset": true})", ""},
        {R"({"kind": "malformed", "request": "lun-map-list-info", "body": "<korvex"})", ""},
        {R"({"kind": "empty", "request": "lun-map-list-info"})", ""},
        {R"({"kind": "truncate", "request": "lun-map-list-info"})", ""},
        {R"({"kind": "status", "request": "lun-map-list-info", "status": 503})", ""},
    };
    const GUID id = id_of_key(*san_, "/vol/vol2/db_lun");
    const std::u16string mask = Properties(id).m_strUnmaskingList;
    ASSERT_FALSE(mask.empty());
    const std::string before = Holdings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.fault(c.fault);
        clear_requests(sim_);
        ZarvoAsync* async = nullptr;
        ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
        EXPECT_TRUE(FAILED(Finish(async)));
        const std::string text = error_info_text();
        EXPECT_FALSE(text.empty()) << "the reason is given";
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(Sent("lun-unmap"), 0);
        EXPECT_EQ(Holdings(), before);
        EXPECT_EQ(Properties(id).m_strUnmaskingList, mask);
        ClearFaults();
    }
    ZarvoAsync* async = nullptr;
    ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK);
    EXPECT_TRUE(Lun("/vol/vol2/db_lun")["maps"].empty());
    EXPECT_TRUE(Properties(id).m_strUnmaskingList.empty());
    ASSERT_EQ(san_->SetLunUnmask(id, u"", &async), S_OK);
    EXPECT_EQ(Finish(async), S_OK) << "an unmapped LUN is unmasked already";
}

}  // namespace
