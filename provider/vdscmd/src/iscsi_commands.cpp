// The changes of a subsystem's iSCSI target, portal groups and portals.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <filer/request_frame.h>
#include <platform/iscsidsc.h>
#include <res/message_ids.h>

#include <vds/zarvo_iscsi.h>

#include "session.h"

namespace vdscmd {
namespace {

// Runs a change on the one iSCSI target of the chosen subsystems. An action
// that succeeds and fills `answer` is answered with it in place of "done".
template <typename Action>
int OnTarget(Session& session, const char* what, Action&& action, const std::string* answer = nullptr) {
    std::vector<Candidate<IVdsIscsiTarget>> targets;
    std::vector<Subsystem> subsystems = session.Subsystems(true);
    // Its target is read under the subsystem's lock, which a refresh holds while it reads.
    if (subsystems.size() == 1) session.Expect(subsystems.front().provider, subsystems.front().entry.id);
    std::vector<Subsystem*> owners;  // beside the candidates
    for (Subsystem& s : subsystems)
        for (auto& target : Targets(s)) {
            VDS_ISCSI_TARGET_PROP prop{};
            std::string id, name;
            if (SUCCEEDED(target->GetProperties(&prop))) {
                id = IdText(prop.id);
                name = Utf8(prop.pwszIscsiName);
                CoTaskMemFree(prop.pwszIscsiName);
                CoTaskMemFree(prop.pwszFriendlyName);
            }
            targets.push_back({std::move(target), id, name, s.Name() + " (" + s.Id() + ")"});
            owners.push_back(&s);
        }
    if (targets.empty())
        if (const auto status = session.NoTargetRead(what)) return *status;
    int status = 0;
    auto target = session.Single(std::move(targets), what, "(target)", "targets", status);
    if (!target) return status;
    const Subsystem& owner = *owners.front();
    session.Touch(owner.provider, VDS_OT_SUB_SYSTEM, owner.entry.id, owner.object.get(), ReadScope::Iscsi);
    ForgetErrorInfo();
    const HRESULT hr = action(target.get());
    if (SUCCEEDED(hr) && answer && !answer->empty()) return session.Answer(what, *answer);
    return session.Done(what, hr);
}

std::vector<Com<IVdsIscsiPortal>> PortalsNamed(Subsystem& s, const std::string& text) {
    std::vector<Com<IVdsIscsiPortal>> found;
    IVdsSubSystemIscsi* iscsi = nullptr;
    if (FAILED(s.object->QueryInterface(IID_PPV_ARGS(&iscsi)))) return found;
    Com<IVdsSubSystemIscsi> owner(iscsi);
    for (auto& portal : QueryOf<IVdsIscsiPortal>(iscsi, &IVdsSubSystemIscsi::QueryPortals)) {
        VDS_ISCSI_PORTAL_PROP prop{};
        if (SUCCEEDED(portal->GetProperties(&prop)) && (AddressText(prop.address) == text || IdText(prop.id) == text))
            found.push_back(std::move(portal));
    }
    return found;
}

std::vector<Com<IVdsIscsiPortalGroup>> GroupsNamed(Subsystem& s, const std::string& text) {
    std::vector<Com<IVdsIscsiPortalGroup>> found;
    for (auto& target : Targets(s))
        for (auto& group : QueryOf<IVdsIscsiPortalGroup>(target.get(), &IVdsIscsiTarget::QueryPortalGroups)) {
            VDS_ISCSI_PORTALGROUP_PROP prop{};
            if (SUCCEEDED(group->GetProperties(&prop)) && (std::to_string(prop.tag) == text || IdText(prop.id) == text))
                found.push_back(std::move(group));
        }
    return found;
}

// Why the host's initiator name file gave no name, in words.
std::string InitiatorNameFileFault(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::strerror(errno);
    return "it holds no line InitiatorName=NAME";
}

// The subsystem's portal groups that take a portal: those the appliance did
// not make itself, each with whether it holds `portal` now. A group whose
// maker is not known is left out.
struct Taker {
    ULONG tag = 0;
    bool holds = false;
};

bool HoldsPortal(IVdsIscsiPortalGroup* group, const GUID& portal) {
    for (auto& held : QueryOf<IVdsIscsiPortal>(group, &IVdsIscsiPortalGroup::QueryAssociatedPortals)) {
        VDS_ISCSI_PORTAL_PROP prop{};
        if (SUCCEEDED(held->GetProperties(&prop)) && std::memcmp(&prop.id, &portal, sizeof portal) == 0) return true;
    }
    return false;
}

std::vector<Taker> GroupsTakingPortals(Subsystem& s, const GUID& portal) {
    std::vector<Taker> takers;
    for (auto& target : Targets(s))
        for (auto& group : QueryOf<IVdsIscsiPortalGroup>(target.get(), &IVdsIscsiTarget::QueryPortalGroups)) {
            IZarvoPortalGroupMaker* maker = nullptr;
            if (FAILED(group->QueryInterface(IID_PPV_ARGS(&maker))) || !maker) continue;
            Com<IZarvoPortalGroupMaker> owned(maker);
            BOOL appliances = TRUE;
            VDS_ISCSI_PORTALGROUP_PROP prop{};
            if (SUCCEEDED(maker->IsTheAppliances(&appliances)) && !appliances && SUCCEEDED(group->GetProperties(&prop)))
                takers.push_back({prop.tag, HoldsPortal(group.get(), portal)});
        }
    std::sort(takers.begin(), takers.end(), [](const Taker& a, const Taker& b) { return a.tag < b.tag; });
    return takers;
}

// A portal the appliance would not add to a group of its own (each
// interface's default group), which takes none: the user hears which other
// groups do, or that a group of their own holds it already; the appliance's
// words come last.
std::string MovePortalRefused(const std::string& portal, ULONG tag, const std::string& subsystem,
                              const std::vector<Taker>& takers, const std::string& failure) {
    const std::string move = "'vdsctl --subsystem " + subsystem + " move-portal " + portal + " ";
    std::string text = "portal " + portal + " was not moved: portal group " + std::to_string(tag) +
                       " is one the appliance made itself (an interface's default group), which takes no portal; ";
    const auto holder = std::find_if(takers.begin(), takers.end(), [](const Taker& t) { return t.holds; });
    std::vector<ULONG> others;
    for (const Taker& taker : takers)
        if (!taker.holds) others.push_back(taker.tag);
    if (holder != takers.end()) {
        text += "the portal is in portal group " + std::to_string(holder->tag) + " already" +
                (others.empty() ? "." : "; ");
    } else if (others.empty()) {
        text += "a group of your own does, and there is none: 'vdsctl --subsystem " + subsystem +
                " create-portal-group' makes one and prints its tag, then " + move + "TAG'.";
    }
    if (!others.empty()) {
        std::string named;
        for (size_t i = 0; i < others.size(); ++i)
            named += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + std::to_string(others[i]);
        text += (others.size() == 1 ? "portal group " + named + " takes it" : "portal groups " + named + " take it") +
                ": " + move + std::to_string(others.front()) + "'.";
    }
    return text + " The appliance said: " + failure;
}

}  // namespace

// The provider's group is made once: when it exists already, the answer
// names it and nothing is announced.
int CreatePortalGroup(Session& session) {
    std::string existed;
    return OnTarget(session, "create-portal-group", [&](IVdsIscsiTarget* target) {
        IVdsAsync* raw = nullptr;
        HRESULT hr = target->CreatePortalGroup(&raw);
        if (FAILED(hr)) return hr;
        Com<IVdsAsync> async(raw);
        VDS_ASYNC_OUTPUT output{};
        hr = session.WaitFor(async.get(), output);
        if (output.cpg.pPortalGroupUnk) {
            IVdsIscsiPortalGroup* group = nullptr;
            output.cpg.pPortalGroupUnk->QueryInterface(IID_PPV_ARGS(&group));
            output.cpg.pPortalGroupUnk->Release();
            Com<IVdsIscsiPortalGroup> owned(group);
            if (group) {
                VDS_ISCSI_PORTALGROUP_PROP prop{};
                group->GetProperties(&prop);
                Row row;
                row["id"] = IdText(prop.id);
                row["tag"] = prop.tag;
                if (hr == VDS_S_ISCSI_PORTAL_GROUP_EXISTS)
                    existed = "portal group " + IdText(prop.id) + " (tag " + std::to_string(prop.tag) +
                              ") already exists";
                if (existed.empty() || session.Args().output.json)
                    PrintTable(session.Out(), session.Args().output, {"id", "tag"}, {row});
            }
        }
        return hr;
    }, &existed);
}

// A portal named by its id or address, and a portal group by its id or tag,
// both of one subsystem.
int MovePortal(Session& session) {
    const auto& args = session.Args().positional;
    // Every (portal, group) pair that the two texts name; the portals run beside the candidates.
    std::vector<Candidate<IVdsIscsiPortalGroup>> candidates;
    std::vector<Com<IVdsIscsiPortal>> portals;
    bool anyPortal = false, anyGroup = false;
    std::vector<Subsystem> subsystems = session.Subsystems(true);
    std::vector<Subsystem*> owners;  // beside the candidates
    for (Subsystem& s : subsystems) {
        auto named = PortalsNamed(s, args[0]);
        auto groups = GroupsNamed(s, args[1]);
        anyPortal |= !named.empty();
        anyGroup |= !groups.empty();
        for (auto& portal : named) {
            for (auto& group : groups) {
                IVdsIscsiPortalGroup* again = nullptr;
                group->QueryInterface(IID_PPV_ARGS(&again));
                VDS_ISCSI_PORTAL_PROP prop{};
                portal->GetProperties(&prop);
                candidates.push_back({Com<IVdsIscsiPortalGroup>(again), IdText(prop.id), args[0] + " -> " + args[1],
                                      s.Name() + " (" + s.Id() + ")"});
                IVdsIscsiPortal* held = nullptr;
                portal->QueryInterface(IID_PPV_ARGS(&held));
                portals.emplace_back(held);
                owners.push_back(&s);
            }
        }
    }
    if (subsystems.empty())
        if (const auto status = session.NoTargetRead("move-portal")) return *status;
    // Say which of the two is missing, or that they are of different subsystems.
    if (candidates.empty())
        return session.ReportText(
            "move-portal", !anyPortal  ? NotFoundText("portals", args[0])
                           : !anyGroup ? NotFoundText("portal groups", args[1])
                                       : "portal \"" + args[0] + "\" and portal group \"" + args[1] +
                                             "\" are not of one subsystem: " + ErrorText(VDS_E_OBJECT_NOT_FOUND));
    int status = 0;
    auto group = session.Single(std::move(candidates), "move-portal", args[0] + " " + args[1], "portals", status);
    if (!group) return status;
    Subsystem& owner = *owners.front();
    session.Touch(owner.provider, VDS_OT_SUB_SYSTEM, owner.entry.id, owner.object.get(), ReadScope::Iscsi);
    VDS_ISCSI_PORTAL_PROP prop{};
    HRESULT hr = portals.front()->GetProperties(&prop);
    VDS_ISCSI_PORTALGROUP_PROP groupProp{};
    group->GetProperties(&groupProp);
    IVdsAsync* raw = nullptr;
    ForgetErrorInfo();
    if (SUCCEEDED(hr)) hr = group->AddPortal(prop.id, &raw);
    if (SUCCEEDED(hr)) {
        Com<IVdsAsync> async(raw);
        VDS_ASYNC_OUTPUT output{};
        hr = session.WaitFor(async.get(), output);
    }
    if (hr != static_cast<HRESULT>(res::MSG_FAPI_ISCSI_TPGROUP_INTERFACE_ADD)) return session.Done("move-portal", hr);
    // The appliance's words name its interface and its own group; the user
    // named a portal and a tag, and needs to hear which group takes it.
    // The groups are asked once the failure's words are taken: each call sets the thread's error information.
    return session.Done("move-portal", hr, [&](const std::string& failure) {
        return MovePortalRefused(AddressText(prop.address), groupProp.tag, owner.Name(),
                                 GroupsTakingPortals(owner, prop.id), failure);
    });
}

int SetAlias(Session& session) {
    return OnTarget(session, "set-alias", [&](IVdsIscsiTarget* target) {
        std::u16string alias = Wide(session.Args().positional[0]);
        return session.Direct([&] { return target->SetFriendlyName(alias.data()); });
    });
}

// The secret never comes on the command line (every local user can read that):
// the client reads it from a file or its standard input. An empty one clears
// the initiator's secret on the target.
int SetChap(Session& session, const std::optional<std::string>& secret) {
    static_assert(wire::kMaxChapSecret == kMaxSecretBytes, "the client refuses what the request would cut");
    if (!secret) {
        session.Err() << "vdsctl: set-chap: no secret came with the command\n" << std::flush;
        return kExitUsage;
    }
    // Cut short, the secret would be set and the host's login with the whole one then fail.
    if (const std::string fault = wire::ChapSecretFault(*secret); !fault.empty()) {
        session.Err() << "vdsctl: set-chap: the secret " << fault << "; nothing was sent\n" << std::flush;
        return kExitUsage;
    }
    return OnTarget(session, "set-chap", [&](IVdsIscsiTarget* target) {
        std::string copy = *secret;
        VDS_ISCSI_SHARED_SECRET shared{reinterpret_cast<UCHAR*>(copy.data()), static_cast<ULONG>(copy.size())};
        std::u16string initiator = session.Args().positional.empty() ? u"" : Wide(session.Args().positional[0]);
        const HRESULT hr =
            session.Direct([&] { return target->SetSharedSecret(&shared, initiator.empty() ? nullptr : initiator.data()); });
        explicit_bzero(copy.data(), copy.size());
        // The provider tells only that the host has no name; the user needs where it was looked for.
        if (hr == static_cast<HRESULT>(ISDSC_INITIATOR_NODE_NOT_FOUND) && initiator.empty())
            SetErrorDescription("the host's iSCSI initiator name could not be read from " + initiator_name_file() +
                                " (" + InitiatorNameFileFault(initiator_name_file()) +
                                "); give INITIATOR, or set SANPROV_ISCSI_INITIATOR_NAME_FILE to a file that holds it");
        return hr;
    });
}

}  // namespace vdscmd
