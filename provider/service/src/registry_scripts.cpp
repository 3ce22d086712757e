/*
 * Writes and removes the COM registration under HKEY_CLASSES_ROOT behind each script id: the
 * service's AppID keys, and for each of the three classes its ProgID, version-independent ProgID
 * and CLSID keys, with LocalServer32 naming the module path. Registering a class first deletes its
 * three trees, then writes its nine keys; unregistering stops after the deletion. Each sequence
 * ends at its first failing call and returns that status as an HRESULT.
 */
#include <service/registry_scripts.h>

#include <platform/errors.h>
#include <platform/provider_admin.h>
#include <platform/registry.h>
#include <vds/provider_ids.h>

#include <hostlib/conversions.h>

#include <vector>

namespace {

struct ClassScript {
    UINT id;
    const GUID* clsid;
    const WCHAR* progId;
    const WCHAR* versionIndependentProgId;
    const WCHAR* description;
};

// One entry per class, found by the script id a caller passes to UpdateRegistryFromResource.
const ClassScript kClassScripts[] = {
    {IDR_PROVIDER_FC, &CLSID_ZarvoVdsProviderFC, u"Zarvo.VdsProviderFC.1", u"Zarvo.VdsProviderFC",
     u"Zarvo VDS Hardware Provider (FCP)"},
    {IDR_PROVIDER_ISCSI, &CLSID_ZarvoVdsProviderIscsi, u"Zarvo.VdsProviderIscsi.1", u"Zarvo.VdsProviderIscsi",
     u"Zarvo VDS Hardware Provider (iSCSI)"},
    {IDR_PROVIDER_ADMIN, &CLSID_ZarvoVdsProviderAdmin, kZarvoVdsProviderAdminProgId,
     kZarvoVdsProviderAdminVersionIndependentProgId, kZarvoVdsProviderAdminDescription},
};

// The GUID's text in braces, the form its key names take.
std::u16string braced(const GUID& id) { return u"{" + GuidToWString(id) + u"}"; }

// One key and its values; a null value name is the key's default value.
struct KeyWrite {
    std::u16string path;
    std::vector<std::pair<const WCHAR*, std::u16string>> values;
};

// Creates or opens the key, then writes each value as REG_SZ until one fails; the size counts the
// terminator, so u"ab" is 6 bytes. A failed create skips every value.
LSTATUS write(const KeyWrite& k) {
    platform::RegKeyHolder key;
    LSTATUS s =
        RegCreateKeyExW(HKEY_CLASSES_ROOT, k.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    for (const auto& [name, text] : k.values) {
        if (s != ERROR_SUCCESS) break;
        s = RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    }
    return s;
}

LSTATUS remove(const std::u16string& path) {
    const LSTATUS s = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // A missing key counts as removed, so unregistering twice, or before any register, succeeds.
    return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s;
}

HRESULT result(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }

HRESULT app_id_script(bool bRegister) {
    const std::u16string appId = braced(APPID_SanProvD);
    if (!bRegister) {
        LSTATUS s = remove(u"AppID\\" + appId);
        // The executable's key goes only if the AppID key went.
        if (s == ERROR_SUCCESS) s = remove(u"AppID\\SanProvD.EXE");
        return result(s);
    }
    LSTATUS s = write({u"AppID\\" + appId,
                       {{nullptr, u"Zarvo VDS Hardware Provider Service"},
                        {u"LocalService", u"SanProvD"},
                        {u"ServiceParameters", u"-Service"}}});
    // This key maps the executable's name back to the AppID; it is written only if the first one
    // was.
    if (s == ERROR_SUCCESS) s = write({u"AppID\\SanProvD.EXE", {{u"AppId", appId}}});
    return result(s);
}

HRESULT class_script(const ClassScript& c, bool bRegister, const std::u16string& modulePath) {
    const std::u16string clsid = braced(*c.clsid);
    const std::u16string clsidKey = u"CLSID\\" + clsid;
    LSTATUS s = remove(c.progId);
    if (s == ERROR_SUCCESS) s = remove(c.versionIndependentProgId);
    if (s == ERROR_SUCCESS) s = remove(clsidKey);  // deleted whole before it is written again
    // Registering also stops here when a removal failed, before anything is written.
    if (!bRegister || s != ERROR_SUCCESS) return result(s);
    const KeyWrite keys[] = {
        {c.progId, {{nullptr, c.description}}},
        {std::u16string(c.progId) + u"\\CLSID", {{nullptr, clsid}}},
        {c.versionIndependentProgId, {{nullptr, c.description}}},
        {std::u16string(c.versionIndependentProgId) + u"\\CLSID", {{nullptr, clsid}}},
        {std::u16string(c.versionIndependentProgId) + u"\\CurVer", {{nullptr, c.progId}}},
        {clsidKey, {{nullptr, c.description}, {u"AppId", braced(APPID_SanProvD)}}},
        {clsidKey + u"\\ProgID", {{nullptr, c.progId}}},
        {clsidKey + u"\\VersionIndependentProgID", {{nullptr, c.versionIndependentProgId}}},
        {clsidKey + u"\\LocalServer32", {{nullptr, modulePath}}},
    };
    // Stops at the first key that fails, leaving the keys written before it in place.
    for (const auto& k : keys)
        if ((s = write(k)) != ERROR_SUCCESS) break;
    return result(s);
}

}  // namespace

HRESULT UpdateRegistryFromResource(UINT id, bool bRegister, const std::u16string& modulePath) {
    if (id == IDR_APPID) return app_id_script(bRegister);
    for (const auto& c : kClassScripts)
        if (c.id == id) return class_script(c, bRegister, modulePath);
    // Any other id names no script.
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
}
