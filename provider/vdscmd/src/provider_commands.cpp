// What applies to a subsystem or to the providers as a whole.

#include <vds/vds_async.h>

#include "session.h"

namespace vdscmd {
namespace {

// The latest list pass of a provider, which a refresh may have ended by
// reading what the pass before could not.
void TakeLatestPass(LoadedProvider* provider) {
    IZarvoProviderWork* work = nullptr;
    if (FAILED(provider->provider->QueryInterface(IID_PPV_ARGS(&work))) || !work) return;
    const platform::com_unique_ptr<IZarvoProviderWork> owned(work);
    ForgetErrorInfo();
    const HRESULT hr = work->GetListPassResult();
    provider->SetLoaded(hr, FAILED(hr) ? ErrorText(hr) : "");
}

int ForEachProvider(Session& session, const char* what, HRESULT (IVdsHwProvider::*method)(), bool listPass) {
    HRESULT result = S_OK;
    for (LoadedProvider* provider : session.Providers()) {
        ForgetErrorInfo();
        const HRESULT hr = (provider->hw->*method)();
        const std::string failure = hr != S_OK ? ErrorText(hr) : "";
        // What a pass that read everything still has to say (an address that
        // reaches a subsystem already listed) is a note, not a failure.
        if (hr == S_FALSE && failure.find(": ") != std::string::npos)
            session.Err() << "vdsctl: " << what << " (" << ProviderName(provider)
                          << "): " << failure.substr(failure.find(": ") + 2) << "\n" << std::flush;
        // A list pass tells again whether every stored appliance could be read.
        if (listPass) provider->SetLoaded(hr, FAILED(hr) ? failure : "");
        else if (FAILED(provider->loaded)) TakeLatestPass(provider);
        if (FAILED(hr)) {
            session.ReportText(std::string(what) + " (" + ProviderName(provider) + ")", failure);
            result = hr;
        } else if (FAILED(provider->loaded)) {
            // Done for what it read, not for what the provider still lacks.
            session.ReportText("loading " + ProviderName(provider), provider->LoadFailure());
            result = provider->loaded;
        }
    }
    // A pass reads through to the appliances: the picture takes all it read.
    // A kind it could not read keeps what the picture held, and the command
    // fails naming it: it did not read everything.
    for (const ReadFailure& failure : session.Host().Picture().Read(session.Providers())) {
        session.Report(std::string(what) + ": reading the " + failure.what, failure.hr);
        result = failure.hr;
    }
    session.PrintNotifications();
    if (SUCCEEDED(result) && !session.Args().output.json) session.Out() << what << ": done\n" << std::flush;
    return FAILED(result) ? kExitFailed : kExitDone;
}

}  // namespace

int RenameSubsystem(Session& session) {
    int status = 0;
    auto one = session.OneSubsystem("rename-subsystem", status);
    if (!one) return status;
    // --subsystem could no longer tell the two apart.
    const std::string& newName = session.Args().positional[0];
    session.Touch(one->provider, VDS_OT_SUB_SYSTEM, one->entry.id, one->object.get());
    if (const auto holder = session.SubsystemNameHolder(one->entry.id, newName))
        return session.ReportText("rename-subsystem", "subsystem " + *holder + " answers to \"" + newName +
                                                          "\" already; nothing was changed");
    IVdsSubSystemNaming* naming = nullptr;
    HRESULT hr = one->object->QueryInterface(IID_PPV_ARGS(&naming));
    if (SUCCEEDED(hr)) {
        Com<IVdsSubSystemNaming> owned(naming);
        std::u16string name = Wide(session.Args().positional[0]);
        ForgetErrorInfo();
        hr = session.Direct([&] { return naming->SetFriendlyName(name.data()); });  // says what it waits behind
    }
    return session.Done("rename-subsystem", hr, {one->Name()});
}

// The stored list is the one the administration class keeps in this process,
// so a pass sees what the applet committed.
int Reenumerate(Session& session) {
    return ForEachProvider(session, "reenumerate", &IVdsHwProvider::Reenumerate, true);
}

int Refresh(Session& session) { return ForEachProvider(session, "refresh", &IVdsHwProvider::Refresh, false); }

// Prints every notification the providers send while it runs (the changes of
// other clients, of list passes and refreshes) and how far the operations
// that commands wait for have come. It ends after SECONDS (0: no
// end) or when its client goes; a service that stops meanwhile ends it with
// a failure, since what it watched is gone.
int Watch(Session& session) {
    const uint32_t seconds = session.Args().seconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    session.Err() << "vdsctl: watching for notifications\n" << std::flush;
    while ((seconds == 0 || std::chrono::steady_clock::now() < end) && !session.Ending()) {
        session.PrintNotifications(std::chrono::milliseconds(200));
        session.PrintOperations();
    }
    if (!session.Stopping()) return kExitDone;
    session.Err() << "vdsctl: watch: sanprovd is stopping\n" << std::flush;
    return kExitService;
}

}  // namespace vdscmd
