#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <model/filer_record_list.h>
#include <platform/stand_in_files.h>
#include <platform/text.h>
#include <platform/vds_admin.h>
#include <vds/provider_ids.h>

#include "session.h"

namespace vdscmd {
namespace {

using Handler = std::function<int(Session&, const wire::Command&)>;

template <int (*F)(Session&)>
int Plain(Session& s, const wire::Command&) {
    return F(s);
}

const std::map<std::string, Handler>& Handlers() {
    static const std::map<std::string, Handler> handlers = {
        {"providers", Plain<ListProviders>},
        {"subsystems", Plain<ListSubsystems>},
        {"controllers", [](Session& s, const wire::Command&) { return ListControllers(s, false); }},
        {"ports", [](Session& s, const wire::Command&) { return ListControllers(s, true); }},
        {"drives", Plain<ListDrives>},
        {"luns", Plain<ListLuns>},
        {"plexes", [](Session& s, const wire::Command&) { return ListPlexes(s, false); }},
        {"extents", [](Session& s, const wire::Command&) { return ListPlexes(s, true); }},
        {"targets", [](Session& s, const wire::Command&) { return ListIscsi(s, "targets"); }},
        {"portal-groups", [](Session& s, const wire::Command&) { return ListIscsi(s, "portal-groups"); }},
        {"portals", [](Session& s, const wire::Command&) { return ListIscsi(s, "portals"); }},
        {"create-lun", Plain<CreateLun>},
        {"extend-lun", Plain<ExtendLun>},
        {"mask-lun", Plain<MaskLun>},
        {"rename-lun", Plain<RenameLun>},
        {"delete-lun", Plain<DeleteLun>},
        {"set-lb-policy", Plain<SetLbPolicy>},
        {"query-lun", Plain<QueryLun>},
        {"create-portal-group", Plain<CreatePortalGroup>},
        {"move-portal", Plain<MovePortal>},
        {"set-alias", Plain<SetAlias>},
        {"set-chap", [](Session& s, const wire::Command& c) { return SetChap(s, c.secret); }},
        {"rename-subsystem", Plain<RenameSubsystem>},
        {"reenumerate", Plain<Reenumerate>},
        {"refresh", Plain<Refresh>},
        {"watch", Plain<Watch>},
    };
    return handlers;
}

// A stored list that cannot be read (its file, or the key store that
// protects its passwords) is named with the file and why, in the words of the
// event that names it, rather than by its code alone.
int ReportListUnreadable(Session& session, HRESULT hr) {
    const filer_record_list::Failure failure = process_filer_record_list().UnreadableFile();
    if (failure.hr == hr && failure.message != 0)
        SetErrorDescription(MessageText(failure.message, {platform::wide_to_utf8_lossy(failure.file),
                                                          platform::wide_to_utf8_lossy(failure.reason)}));
    return session.Report("reading the stored appliance list", hr);
}

// What keeps the providers from a full reading: reported with every command
// (it exits non-zero) until a list pass reads every stored appliance.
int ReportLoadFailures(Session& session) {
    int status = 0;
    if (const HRESULT hr = session.Host().RegistrationsRead(); FAILED(hr))
        status = session.Report("reading the provider registrations", hr);
    else if (session.AllProviders().empty()) {
        // An empty answer would read as a system with no subsystems.
        session.Err() << "vdsctl: no provider is registered ('vdsctl register' registers them)\n" << std::flush;
        status = kExitFailed;
    }
    if (const HRESULT hr = process_filer_record_list().Load(); FAILED(hr))
        status = ReportListUnreadable(session, hr);
    for (const auto& file : platform::configured_stand_in_files())
        if (const DWORD error = platform::check_stand_in_file(file))
            status = session.Report("loading " + file.path + " (" + file.variable + ")", HRESULT_FROM_WIN32(error));
    // A pass and a refresh read the providers they run on again, and report
    // what those still lack themselves.
    const bool reads = session.Args().command == "reenumerate" || session.Args().command == "refresh";
    const std::vector<LoadedProvider*> reading = reads ? session.Providers() : std::vector<LoadedProvider*>{};
    for (const auto& loaded : session.AllProviders()) {
        // A pass or a refresh waits for the reading and reports its outcome.
        if (std::find(reading.begin(), reading.end(), loaded.get()) != reading.end()) continue;
        // Not a failure: what is read is served, and the rest arrives once read.
        if (const std::string names = loaded->StillReading(); !names.empty())
            session.Err() << "vdsctl: " << ProviderName(loaded.get()) << ": still reading " << names
                          << "; listed once read\n" << std::flush;
        if (FAILED(loaded->loaded)) status = session.ReportText("loading " + ProviderName(loaded.get()), loaded->LoadFailure());
    }
    return status;
}

int RegisterProviders(VdsHost& host, const Arguments& args, CommandOutput& output) {
    const bool unregister = args.command == "unregister";
    const HRESULT hr = RegisterZarvoProviders(unregister);
    host.LoadProviders();  // the held providers follow the registrations
    const std::string text = FAILED(hr) ? "vdsctl: " + args.command + " failed: " + ErrorText(hr) + "\n"
                                        : args.command + ": done\n";
    output.Write(FAILED(hr) ? wire::Kind::Err : wire::Kind::Out, text);
    return FAILED(hr) ? kExitFailed : kExitDone;
}

// The version each registered provider registered with; the providers'
// own when none is registered. Nothing is loaded for it.
int PrintVersion(CommandOutput& output, bool json) {
    std::vector<VdsProviderRegistration> registrations;
    std::vector<Row> rows;
    if (SUCCEEDED(platform::vds_registered_providers(registrations)))
        for (const VdsProviderRegistration& r : registrations)
            rows.push_back({{"name", Utf8(r.name)}, {"version", Utf8(r.version)}, {"registered", true}});
    if (rows.empty())
        rows.push_back({{"name", "Zarvo VDS Hardware Provider"},
                        {"version", Utf8(kZarvoProviderVersion)},
                        {"registered", false}});
    std::string text;
    if (json) text = nlohmann::ordered_json(rows).dump() + "\n";
    for (const Row& row : rows)
        if (!json)
            text += row["name"].get<std::string>() + " " + row["version"].get<std::string>() +
                    (row["registered"].get<bool>() ? "" : " (not registered)") + "\n";
    output.Write(wire::Kind::Out, text);
    return kExitDone;
}

}  // namespace

bool AsksNoAppliance(const wire::Command& command) {
    // Listings copy the picture; query-lun reads the host's disks and the picture.
    static const std::set<std::string, std::less<>> fromPicture = {
        "providers", "subsystems", "controllers", "ports",  "drives",        "luns",    "plexes",
        "extents",   "targets",    "portals",     "portal-groups", "query-lun", "watch"};
    const CommandLine line = ParseCommandLine(command.args);
    return line.kind != CommandLine::Kind::Run || fromPicture.count(line.args.command) != 0;
}

int RunCommand(VdsHost& host, const wire::Command& command, CommandOutput& output, const std::atomic<bool>& stopping) {
    const CommandLine line = ParseCommandLine(command.args);
    switch (line.kind) {
    case CommandLine::Kind::Refused: output.Write(wire::Kind::Err, line.text); return kExitUsage;
    case CommandLine::Kind::Help: output.Write(wire::Kind::Out, line.text); return kExitDone;
    case CommandLine::Kind::Version: return PrintVersion(output, line.args.output.json);
    case CommandLine::Kind::Run: break;
    }
    const Arguments& args = line.args;
    if (args.command == "register" || args.command == "unregister") return RegisterProviders(host, args, output);
    const auto handler = Handlers().find(args.command);
    if (handler == Handlers().end()) {
        output.Write(wire::Kind::Err, "vdsctl: unknown command \"" + args.command + "\"\n");
        return kExitUsage;
    }
    host.EnsureLoaded();
    Session session(host, args, output, stopping);
    const int failures = ReportLoadFailures(session);
    const int status = RunHandler(session, [&](Session& s) { return handler->second(s, command); });
    return status ? status : failures;
}

// What throws (no thread to start, no memory) ends the command as any failure
// does: its client is told why, and no progress ends at 100% after it.
int RunHandler(Session& session, const std::function<int(Session&)>& handler) {
    int status = kExitFailed;
    try {
        status = handler(session);
    } catch (const std::exception& e) {
        status = session.ReportText(session.Args().command, std::string("internal error: ") + e.what());
    }
    session.Ended(status);
    return status;
}

}  // namespace vdscmd
