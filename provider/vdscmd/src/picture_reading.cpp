// Reading the providers' objects into the picture: the whole reading of
// load, refresh and reenumerate, and the re-read of one object or of a
// subsystem's LUNs or iSCSI objects. What could not be read is told apart
// from what is gone: an object or a kind that failed to read keeps what the
// picture held of it.
#include <vdscmd/picture.h>

#include <platform/com_scoped.h>
#include <platform/comalloc.h>
#include <vdscmd/output.h>
#include <vds/zarvo_lun.h>

#include "picture_store.h"

namespace vdscmd {
namespace {

// Com holds the references these readers take from out-parameters, such as an enumerator or a
// subsystem, for the rest of their scope.
template <typename T>
using Com = platform::com_unique_ptr<T>;

// The provider no longer has the object: what its reading is told then.
bool Gone(HRESULT hr) { return hr == VDS_E_OBJECT_NOT_FOUND || hr == VDS_E_OBJECT_DELETED; }

// Indexed by a Kind value in Gathered::Kind, so the order of these eight names must follow the
// order of the Kind values.
const char* const kKindNames[kKinds] = {"subsystems",    "controllers",   "controller ports", "drives",
                                        "LUNs",          "iSCSI targets", "portal groups",    "portals"};

// Converts the provider's string to UTF-8 and frees it, then nulls the field so a second free of
// the same field frees nothing; each field can be taken once.
std::string Take(LPWSTR& text) {
    std::string utf8 = Utf8(text);
    CoTaskMemFree(text);
    text = nullptr;
    return utf8;
}

template <typename I>
Com<I> As(IUnknown* object) {
    I* item = nullptr;
    // A null object or a failed query leaves item null, so the result is an empty Com; the
    // caller's own reference to object is untouched.
    if (object) object->QueryInterface(IID_PPV_ARGS(&item));
    return Com<I>(item);
}

// Every object an enumerator gives; its failure when it could not give them all.
template <typename I>
HRESULT Enumerate(IEnumVdsObject* raw, std::vector<Com<I>>& items) {
    // A null raw enumerator makes the loop condition false at once: S_OK with no items.
    Com<IEnumVdsObject> enumerator(raw);
    for (IUnknown* object = nullptr; enumerator;) {
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(1, &object, &fetched);
        // Items fetched before a failure stay in items, so callers can still read them while
        // reporting the failure.
        if (FAILED(hr)) return hr;
        // The end of the enumeration gives a success with nothing fetched.
        if (fetched == 0) break;
        if (auto item = As<I>(object)) items.push_back(std::move(item));
        object->Release();
    }
    return S_OK;
}

// An object that holds no such kind says so: it has none, read whole.
template <typename I, typename Owner>
HRESULT Query(Owner* owner, HRESULT (Owner::*method)(IEnumVdsObject**), std::vector<Com<I>>& items) {
    IEnumVdsObject* raw = nullptr;
    // A missing owner interface counts as a failure of the kind, unlike a provider that says it
    // does not support the query.
    if (!owner) return E_NOINTERFACE;
    const HRESULT hr = (owner->*method)(&raw);
    // A kind the owner does not support is read whole with no items, so its picture entries of
    // that kind can be replaced by none.
    if (hr == VDS_E_NOT_SUPPORTED || hr == E_NOTIMPL) return S_OK;
    if (FAILED(hr)) return hr;
    return Enumerate<I>(raw, items);
}

// Frees every COM-allocated buffer of LUN identification data; the loops check the arrays for null
// before indexing.
void FreeInformation(VDS_LUN_INFORMATION& info) {
    CoTaskMemFree(info.m_szVendorId);
    CoTaskMemFree(info.m_szProductId);
    CoTaskMemFree(info.m_szProductRevision);
    CoTaskMemFree(info.m_szSerialNumber);
    for (ULONG i = 0; info.m_deviceIdDescriptor.m_rgIdentifiers && i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
        CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
    CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers);
    for (ULONG i = 0; info.m_rgInterconnects && i < info.m_cInterconnects; ++i) {
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbPort);
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbAddress);
    }
    CoTaskMemFree(info.m_rgInterconnects);
}

// What one reading gathers: the objects, of each subsystem the kinds it read
// whole, and what it could not read.
struct Gathered {
    GUID provider{};
    // Used only in failure texts.
    std::string providerName;
    PictureView view;
    // Per subsystem key, a bit mask of the kinds read whole; a Merge given this can replace those
    // kinds and keep the rest.
    std::map<PictureKey, unsigned> whole;
    // What could not be read, with its HRESULT; Read hands these back to its caller.
    std::vector<ReadFailure> failures;

    // Counts a kind of a subsystem read whole unless `hr` failed; a failure
    // is kept with what it could not read.
    void Kind(const GUID& subsystem, const std::string& subsystemName, vdscmd::Kind kind, HRESULT hr) {
        // A success, or an object gone during the read, leaves the kind whole: a disappearance is
        // news, not a gap.
        if (SUCCEEDED(hr) || Gone(hr)) return;
        // Clears the kind's bit so the picture keeps what it held of that kind. Example: kinds
        // with controllers, drives and LUNs set and the drive query failing leaves controllers and
        // LUNs whole only.
        whole[{provider, subsystem}] &= ~Bit(kind);
        failures.push_back({std::string(kKindNames[kind]) + " of subsystem " + subsystemName, hr});
    }
};

std::optional<GUID> SubsystemId(IVdsSubSystem* subsystem) {
    VDS_SUB_SYSTEM_PROP prop{};
    // A null subsystem or failed properties call gives nullopt; otherwise both strings are freed
    // and only the id is kept.
    if (!subsystem || FAILED(subsystem->GetProperties(&prop))) return std::nullopt;
    CoTaskMemFree(prop.pwszFriendlyName);
    CoTaskMemFree(prop.pwszIdentification);
    return prop.id;
}

template <typename I>
std::optional<GUID> OwnerOf(I* object) {
    IVdsSubSystem* raw = nullptr;
    // No owning subsystem gives nullopt, which ReadOne turns into E_FAIL.
    if (FAILED(object->GetSubSystem(&raw))) return std::nullopt;
    Com<IVdsSubSystem> subsystem(raw);
    return SubsystemId(subsystem.get());
}

HRESULT ReadLun(IVdsLun* lun, const GUID& subsystem, PictureView& out) {
    VDS_LUN_PROP prop{};
    // Only the properties decide the result; identification, sighting and plexes below are best
    // effort.
    if (const HRESULT hr = lun->GetProperties(&prop); FAILED(hr)) return hr;
    PictureLun entry = TakeLun(prop, subsystem);
    VDS_LUN_INFORMATION info{};
    if (SUCCEEDED(lun->GetIdentificationData(&info))) {
        // A null serial number becomes an empty string.
        entry.serial = info.m_szSerialNumber ? info.m_szSerialNumber : "";
        FreeInformation(info);
    }
    IZarvoLunSighting* sighting = nullptr;
    if (SUCCEEDED(lun->QueryInterface(IID_PPV_ARGS(&sighting))) && sighting) {
        // A failed sighting leaves seen empty rather than half written.
        if (FAILED(sighting->GetSighting(&entry.seen))) entry.seen = {};
        sighting->Release();
    }
    std::vector<Com<IVdsLunPlex>> plexes;
    // The plex query's result is not checked, so a failed one leaves the LUN with the plexes it
    // got.
    Query(lun, &IVdsLun::QueryPlexes, plexes);
    for (auto& plex : plexes) {
        VDS_LUN_PLEX_PROP plexProp{};
        if (SUCCEEDED(plex->GetProperties(&plexProp)))
            entry.plexes.push_back({plexProp.id, plexProp.ullSize, plexProp.type, plexProp.status});
    }
    out.luns.push_back(std::move(entry));
    return S_OK;
}

HRESULT ReadDrive(IVdsDrive* drive, const GUID& subsystem, PictureView& out) {
    VDS_DRIVE_PROP prop{};
    if (const HRESULT hr = drive->GetProperties(&prop); FAILED(hr)) return hr;
    PictureDrive entry{{}, prop.id,        subsystem,          Take(prop.pwszFriendlyName), Take(prop.pwszIdentification),
                       prop.ullSize,   prop.status,        prop.health,                 prop.sInternalBusNumber,
                       prop.sSlotNumber, {}};
    VDS_DRIVE_EXTENT* extents = nullptr;
    LONG count = 0;
    // A failed extent query still reaches the free below, which gets the initial null.
    if (SUCCEEDED(drive->QueryExtents(&extents, &count)))
        for (LONG i = 0; extents && i < count; ++i)
            entry.extents.push_back({extents[i].LunId, extents[i].ullSize, extents[i].bUsed != FALSE});
    CoTaskMemFree(extents);
    out.drives.push_back(std::move(entry));
    return S_OK;
}

HRESULT ReadPort(IVdsControllerPort* port, const GUID& subsystem, const PictureController& controller,
                 PictureView& out) {
    VDS_PORT_PROP prop{};
    if (const HRESULT hr = port->GetProperties(&prop); FAILED(hr)) return hr;
    // The port carries its controller's id and name, so a port read alone needs its controller
    // read first.
    out.ports.push_back({{}, prop.id, subsystem, controller.id, Take(prop.pwszFriendlyName),
                         Take(prop.pwszIdentification), controller.name, prop.status});
    return S_OK;
}

// A controller with (when `ports`) its ports; the ports' failure in `portsRead`.
HRESULT ReadController(IVdsController* controller, const GUID& subsystem, bool ports, PictureView& out,
                       HRESULT& portsRead) {
    VDS_CONTROLLER_PROP prop{};
    // A controller that cannot be read fails before its ports are touched; portsRead is written
    // only on a port failure, so the caller's starting value stays otherwise.
    if (const HRESULT hr = controller->GetProperties(&prop); FAILED(hr)) return hr;
    PictureController entry{{}, prop.id, subsystem, Take(prop.pwszFriendlyName), Take(prop.pwszIdentification),
                            prop.status, prop.sNumberOfPorts};
    // Copied, not moved, because entry's id and name are passed on to each port below.
    out.controllers.push_back(entry);
    if (!ports) return S_OK;
    auto owner = As<IVdsControllerControllerPort>(controller);
    // A controller without the port interface has no ports to read, counted as success.
    if (!owner) return S_OK;
    std::vector<Com<IVdsControllerPort>> found;
    if (const HRESULT hr = Query(owner.get(), &IVdsControllerControllerPort::QueryControllerPorts, found); FAILED(hr))
        portsRead = hr;
    for (auto& port : found)
        if (const HRESULT hr = ReadPort(port.get(), subsystem, entry, out); FAILED(hr) && !Gone(hr)) portsRead = hr;
    return S_OK;
}

HRESULT ReadPortal(IVdsIscsiPortal* portal, const GUID& subsystem, PictureView& out) {
    VDS_ISCSI_PORTAL_PROP prop{};
    if (const HRESULT hr = portal->GetProperties(&prop); FAILED(hr)) return hr;
    out.portals.push_back({{}, prop.id, subsystem, AddressText(prop.address), prop.address.ulPort, prop.status});
    return S_OK;
}

HRESULT ReadGroup(IVdsIscsiPortalGroup* group, const GUID& subsystem, const GUID& target, PictureView& out) {
    VDS_ISCSI_PORTALGROUP_PROP prop{};
    if (const HRESULT hr = group->GetProperties(&prop); FAILED(hr)) return hr;
    PicturePortalGroup entry{{}, prop.id, subsystem, target, prop.tag, {}};
    std::vector<Com<IVdsIscsiPortal>> portals;
    // Portals of a group are best effort: a failed query or property call leaves that address out,
    // and only addresses are kept.
    Query(group, &IVdsIscsiPortalGroup::QueryAssociatedPortals, portals);
    for (auto& portal : portals) {
        VDS_ISCSI_PORTAL_PROP portalProp{};
        if (SUCCEEDED(portal->GetProperties(&portalProp))) entry.portals.push_back(AddressText(portalProp.address));
    }
    out.portalGroups.push_back(std::move(entry));
    return S_OK;
}

// A target with its portal groups; the groups' failure in `groupsRead`.
HRESULT ReadTarget(IVdsIscsiTarget* target, const GUID& subsystem, PictureView& out, HRESULT& groupsRead) {
    VDS_ISCSI_TARGET_PROP prop{};
    if (const HRESULT hr = target->GetProperties(&prop); FAILED(hr)) return hr;
    out.targets.push_back({{}, prop.id, subsystem, Take(prop.pwszIscsiName), Take(prop.pwszFriendlyName),
                           prop.bChapEnabled != FALSE});
    std::vector<Com<IVdsIscsiPortalGroup>> groups;
    // A failed group query still reads the groups it got; groupsRead keeps the last failure seen.
    if (const HRESULT hr = Query(target, &IVdsIscsiTarget::QueryPortalGroups, groups); FAILED(hr)) groupsRead = hr;
    for (auto& group : groups)
        if (const HRESULT hr = ReadGroup(group.get(), subsystem, prop.id, out); FAILED(hr) && !Gone(hr))
            groupsRead = hr;
    return S_OK;
}

// Reads every item of a kind with `read`; the first failure of the query or
// of an item that is not gone.
template <typename I, typename Read>
HRESULT ReadEach(std::vector<Com<I>>& items, HRESULT queried, Read&& read) {
    // Starts from the query's result, so a failed enumeration still reads its items and reports
    // that failure. Example: query S_OK, items failing E_FAIL then E_ACCESSDENIED returns E_FAIL.
    HRESULT result = queried;
    for (auto& item : items)
        if (const HRESULT hr = read(item.get()); FAILED(hr) && !Gone(hr) && SUCCEEDED(result)) result = hr;
    return result;
}

// A subsystem's properties and the kinds of `kinds` it holds. False when the
// subsystem could not be read.
bool ReadTree(IVdsSubSystem* object, unsigned kinds, Gathered& g) {
    VDS_SUB_SYSTEM_PROP prop{};
    // A subsystem gone before it was read returns true with nothing added, so it is not a gap; any
    // other failure is recorded and returns false.
    if (const HRESULT hr = object->GetProperties(&prop); FAILED(hr)) {
        if (!Gone(hr)) g.failures.push_back({"a subsystem of " + g.providerName, hr});
        return Gone(hr);
    }
    PictureView& out = g.view;
    out.subsystems.push_back({g.provider, prop.id, Take(prop.pwszFriendlyName), Take(prop.pwszIdentification),
                              prop.status, prop.health, prop.ulFlags, prop.sMaxNumberOfControllers});
    const GUID id = prop.id;
    const std::string name = out.subsystems.back().name;
    // Every requested kind starts as whole; g.Kind clears the bits of those that fail.
    g.whole[{g.provider, id}] = kinds | Bit(kSubsystems);
    if (kinds & Bit(kControllers)) {
        std::vector<Com<IVdsController>> controllers;
        const HRESULT queried = Query(object, &IVdsSubSystem::QueryControllers, controllers);
        // Starts as the controllers' query result, so a failed controller query also marks the
        // ports as not whole.
        HRESULT ports = queried;
        g.Kind(id, name, kControllers, ReadEach(controllers, queried, [&](IVdsController* c) {
                   // Ports are read with their controllers only when the port kind was requested.
                   return ReadController(c, id, kinds & Bit(kPorts), out, ports);
               }));
        g.Kind(id, name, kPorts, ports);
    }
    if (kinds & Bit(kDrives)) {
        std::vector<Com<IVdsDrive>> drives;
        const HRESULT queried = Query(object, &IVdsSubSystem::QueryDrives, drives);
        g.Kind(id, name, kDrives, ReadEach(drives, queried, [&](IVdsDrive* d) { return ReadDrive(d, id, out); }));
    }
    if (kinds & Bit(kLuns)) {
        std::vector<Com<IVdsLun>> luns;
        const HRESULT queried = Query(object, &IVdsSubSystem::QueryLuns, luns);
        g.Kind(id, name, kLuns, ReadEach(luns, queried, [&](IVdsLun* lun) { return ReadLun(lun, id, out); }));
    }
    // Any bit of kIscsiKinds reads targets, their groups and the portals together; a subsystem
    // without the iSCSI interface keeps those bits whole with none.
    auto iscsi = As<IVdsSubSystemIscsi>(object);
    if (!(kinds & kIscsiKinds) || !iscsi) return true;
    std::vector<Com<IVdsIscsiTarget>> targets;
    const HRESULT queried = Query(iscsi.get(), &IVdsSubSystemIscsi::QueryTargets, targets);
    // A failed target query also counts as a failed portal-group read.
    HRESULT groups = queried;
    g.Kind(id, name, kTargets,
           ReadEach(targets, queried, [&](IVdsIscsiTarget* t) { return ReadTarget(t, id, out, groups); }));
    g.Kind(id, name, kPortalGroups, groups);
    std::vector<Com<IVdsIscsiPortal>> portals;
    // Portals are listed from the subsystem, apart from the groups that name them.
    const HRESULT listed = Query(iscsi.get(), &IVdsSubSystemIscsi::QueryPortals, portals);
    g.Kind(id, name, kPortals,
           ReadEach(portals, listed, [&](IVdsIscsiPortal* p) { return ReadPortal(p, id, out); }));
    return true;
}

// One object with what belongs to it; its failure (a gone one's too).
HRESULT ReadOne(IUnknown* raw, VDS_OBJECT_TYPE type, Gathered& g) {
    // Reads an object with the id of its owning subsystem: a missing interface gives
    // E_NOINTERFACE, an unknown owner E_FAIL.
    const auto owned = [&](auto* object, auto&& read) -> HRESULT {
        if (!object) return E_NOINTERFACE;
        const auto owner = OwnerOf(object);
        return owner ? read(*owner) : E_FAIL;
    };
    PictureView& out = g.view;
    // Failures of a controller's ports or a target's groups in a one-object read go here and are
    // not reported.
    HRESULT unused = S_OK;
    switch (type) {
        case VDS_OT_SUB_SYSTEM: {
            auto s = As<IVdsSubSystem>(raw);
            if (!s) return E_NOINTERFACE;
            const size_t failures = g.failures.size();
            const size_t read = out.subsystems.size();
            // ReadTree returns false only after recording a failure, so back() is that subsystem's
            // HRESULT.
            if (!ReadTree(s.get(), kAllKinds, g)) return g.failures.back().hr;
            // No entry added means the subsystem was gone, which makes ReadObject erase it from
            // the picture.
            if (out.subsystems.size() == read) return VDS_E_OBJECT_NOT_FOUND;
            // S_FALSE still succeeds, so the subsystem is merged while its failed kinds stay out
            // of the whole mask.
            return g.failures.size() == failures ? S_OK : S_FALSE;
        }
        case VDS_OT_LUN: {
            auto lun = As<IVdsLun>(raw);
            return owned(lun.get(), [&](const GUID& s) { return ReadLun(lun.get(), s, out); });
        }
        case VDS_OT_DRIVE: {
            auto drive = As<IVdsDrive>(raw);
            return owned(drive.get(), [&](const GUID& s) { return ReadDrive(drive.get(), s, out); });
        }
        case VDS_OT_CONTROLLER: {
            auto controller = As<IVdsController>(raw);
            return owned(controller.get(),
                         [&](const GUID& s) { return ReadController(controller.get(), s, true, out, unused); });
        }
        case VDS_OT_PORT: {
            auto port = As<IVdsControllerPort>(raw);
            if (!port) return E_NOINTERFACE;
            IVdsController* rawController = nullptr;
            if (const HRESULT hr = port->GetController(&rawController); FAILED(hr)) return hr;
            Com<IVdsController> controller(rawController);
            const auto owner = OwnerOf(controller.get());
            if (!owner) return E_FAIL;
            // The controller goes into a scratch view only to give the port its id and name; it is
            // not merged.
            PictureView mine;
            const HRESULT hr = ReadController(controller.get(), *owner, false, mine, unused);
            if (FAILED(hr)) return hr;
            // front() exists because ReadController adds the controller before it can succeed.
            return ReadPort(port.get(), *owner, mine.controllers.front(), out);
        }
        case VDS_OT_TARGET: {
            auto target = As<IVdsIscsiTarget>(raw);
            return owned(target.get(), [&](const GUID& s) { return ReadTarget(target.get(), s, out, unused); });
        }
        case VDS_OT_PORTAL: {
            auto portal = As<IVdsIscsiPortal>(raw);
            return owned(portal.get(), [&](const GUID& s) { return ReadPortal(portal.get(), s, out); });
        }
        case VDS_OT_PORTAL_GROUP: {
            auto group = As<IVdsIscsiPortalGroup>(raw);
            if (!group) return E_NOINTERFACE;
            IVdsIscsiTarget* rawTarget = nullptr;
            if (const HRESULT hr = group->GetTarget(&rawTarget); FAILED(hr)) return hr;
            Com<IVdsIscsiTarget> target(rawTarget);
            VDS_ISCSI_TARGET_PROP prop{};
            // Only the target's id is needed, so its two strings are freed at once.
            if (const HRESULT hr = target->GetProperties(&prop); FAILED(hr)) return hr;
            CoTaskMemFree(prop.pwszIscsiName);
            CoTaskMemFree(prop.pwszFriendlyName);
            const auto owner = OwnerOf(target.get());
            if (!owner) return E_FAIL;
            return ReadGroup(group.get(), *owner, prop.id, out);
        }
        // Any other object type is not read here and fails without touching the picture.
        default: return E_INVALIDARG;
    }
}

// Marks every entry of a reading as its provider's.
void Own(PictureView& view, const GUID& provider) {
    // The readers above leave provider empty on all but subsystems, so this must run before a view
    // is merged.
    const auto own = [&provider](auto& entries) {
        for (auto& e : entries) e.provider = provider;
    };
    own(view.subsystems), own(view.controllers), own(view.ports), own(view.drives);
    own(view.luns), own(view.targets), own(view.portalGroups), own(view.portals);
}

template <typename E>
void Append(std::vector<E>& to, std::vector<E>& from) {
    // Moves the elements; from keeps moved-from entries and is not cleared.
    std::move(from.begin(), from.end(), std::back_inserter(to));
}

void Append(PictureView& to, PictureView&& from) {
    Append(to.subsystems, from.subsystems), Append(to.controllers, from.controllers), Append(to.ports, from.ports);
    Append(to.drives, from.drives), Append(to.luns, from.luns), Append(to.targets, from.targets);
    Append(to.portalGroups, from.portalGroups), Append(to.portals, from.portals);
}

}  // namespace

// Consumes the friendly name, identification and unmasking list of prop, leaving those fields
// null.
PictureLun TakeLun(VDS_LUN_PROP& prop, const GUID& subsystem) {
    return {{}, prop.id, subsystem, Take(prop.pwszFriendlyName), Take(prop.pwszIdentification),
            Take(prop.pwszUnmaskingList), {}, prop.ullSize, prop.type, prop.status, prop.health, {}, {}};
}

std::vector<ReadFailure> ObjectPicture::Read(const std::vector<LoadedProvider*>& providers) {
    const Reading reading(*this);
    PictureView read;
    Scope scope;
    std::vector<ReadFailure> failures;
    for (LoadedProvider* provider : providers) {
        // A provider without the hardware interface is skipped and adds nothing to the scope.
        if (!provider->hw) continue;
        Gathered g{provider->registration.providerId, Utf8(provider->registration.name), {}, {}, {}};
        IEnumVdsObject* raw = nullptr;
        std::vector<Com<IVdsSubSystem>> subsystems;
        HRESULT hr = provider->hw->QuerySubSystems(&raw);
        if (SUCCEEDED(hr)) hr = Enumerate<IVdsSubSystem>(raw, subsystems);
        // Stays true only if the subsystems were listed and each one was read or found gone.
        bool whole = SUCCEEDED(hr);
        if (FAILED(hr)) g.failures.push_back({"the subsystems of " + g.providerName, hr});
        // ReadTree comes first in the && so every subsystem is read even after an earlier failure.
        for (auto& subsystem : subsystems) whole = ReadTree(subsystem.get(), kAllKinds, g) && whole;
        // A subsystem that could not be read stays, and so do the others it might be.
        if (whole) scope.providers.insert(g.provider);
        Own(g.view, g.provider);
        Append(read, std::move(g.view));
        // Moves the whole masks of this provider's subsystems into the scope given to Merge.
        scope.whole.merge(g.whole);
        std::move(g.failures.begin(), g.failures.end(), std::back_inserter(failures));
    }
    // One merge for all providers, with the scope saying which providers and kinds the reading
    // covered.
    Merge(std::move(read), reading, &scope);
    return failures;
}

void ObjectPicture::ReadObject(LoadedProvider& provider, VDS_OBJECT_TYPE type, const GUID& id, IUnknown* object,
                               ReadScope scope, uint64_t since) {
    const PictureKey key{provider.registration.providerId, id};
    // A one-object re-read that a lane's re-read already covered, after the command began at
    // since, is skipped.
    if (scope == ReadScope::Object && since != 0 && ServedByLane(type, key, since)) return;
    const Reading reading(*this);
    Com<IUnknown> asked;
    if (!object) {
        IUnknown* raw = nullptr;
        // A provider without the private interface fails with E_NOINTERFACE, which is not gone, so
        // the picture keeps the object.
        const HRESULT hr = provider.priv ? provider.priv->GetObject(id, type, &raw) : E_NOINTERFACE;
        asked.reset(SUCCEEDED(hr) ? raw : nullptr);
        // Gone, or success with no object, erases the object under the lock with the stamp of when
        // this reading began.
        if (Gone(hr) || (SUCCEEDED(hr) && !raw)) {
            std::lock_guard lock(m_mutex);
            Erase(type, key, reading.Began());
        }
        // Any other failure returns, leaving the picture as it was.
        if (!asked) return;
        object = asked.get();
    }
    Gathered g{key.provider, Utf8(provider.registration.name), {}, {}, {}};
    if (scope != ReadScope::Object) {
        auto subsystem = As<IVdsSubSystem>(object);
        // The Luns and iSCSI scopes read a subsystem only; another object reads nothing.
        if (!subsystem) return;
        // Its failures are dropped here; the whole mask holds only the requested kinds and the
        // subsystem bit.
        ReadTree(subsystem.get(), scope == ReadScope::Luns ? Bit(kLuns) : kIscsiKinds, g);
        Own(g.view, g.provider);
        // The scope names no provider as whole, so only this subsystem's read kinds can be
        // replaced.
        Scope whole{std::move(g.whole), {}};
        Merge(std::move(g.view), reading, &whole);
        return;
    }
    const HRESULT hr = ReadOne(object, type, g);
    if (Gone(hr)) {
        std::lock_guard lock(m_mutex);
        Erase(type, key, reading.Began());
        return;
    }
    // Includes E_NOINTERFACE, E_FAIL and E_INVALIDARG from ReadOne.
    if (FAILED(hr)) return;  // what the picture holds stays until a reading succeeds
    Own(g.view, g.provider);
    // With no scope the merge adds or updates what was read and removes nothing.
    if (type != VDS_OT_SUB_SYSTEM) return Merge(std::move(g.view), reading, nullptr);
    // A subsystem read again replaces what it holds, save the kinds it could not read.
    Scope whole{std::move(g.whole), {}};
    Merge(std::move(g.view), reading, &whole);
}

}  // namespace vdscmd
