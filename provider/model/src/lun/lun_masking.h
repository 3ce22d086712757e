#pragma once
// The steps LUN masking takes per initiator, shared by both protocols.
#include <model/lun.h>

#include <optional>
#include <string>
#include <vector>

class FilerObjectContainer;

namespace lun_masking {

// The appliance's initiator groups, read once per attach and kept up to date
// with what the attach changes.
struct IgroupCatalog {
    std::vector<fapi_igroup_info_t> groups;
    fapi_igroup_info_t* Find(const std::u16string& name);
};

struct EntryOutcome {
    HRESULT hr = S_OK;
    bool outOfMemory = false;
    // The group the LUN is now mapped to for the initiator, when it is.
    std::optional<fapi_igroup_info_t> mapped;
    // This entry made the group on the appliance (it goes again when the attach fails).
    bool createdGroup = false;
    // The group's creation is in this host's record of started creations.
    bool recordedGroup = false;
    // The appliance refused the map as it holds no such LUN (gone, or hidden
    // in a volume taken offline to be destroyed).
    bool gone = false;
};

// One initiator: drop a stale group of its name, find or build the model
// object, create the group and add the initiator as needed, map the LUN.
// The first step the appliance refuses ends the entry with its failure; a map
// whose outcome is unknown is read back from the appliance. `strict` (Fibre
// Channel) lets a failed stale-group removal or registration end the entry
// too; otherwise only an allocation failure counts of those.
EntryOutcome MapToInitiator(ZarvoLun& lun, FilerObjectContainer& container, IgroupCatalog& catalog,
                            const std::u16string& initiator, int32_t type, bool strict, const char* className);

// Makes the LUN mapped to exactly these initiators (type 0 Fibre Channel
// port names in their colon form, 1 iSCSI node names). `held`, the groups the
// LUN is mapped to, is kept where a group holds only listed initiators; every
// other listed initiator is mapped through its own group, and the groups left
// over are unmapped once every listed initiator is mapped and a read-back of
// the maps shows nothing else changed (else what it mapped is taken back and
// the old maps stay: a failure whose reason names the maps). A failed change
// stops at its first refused step (a failed listing of the groups included),
// unmaps what it mapped and removes the groups it created, so the old maps are
// what stays; what its undo cannot remove is named after the reason. `held`
// then lists the groups the LUN is mapped to. The first step the appliance
// refused is the answer, with its reason as the thread's error information;
// a map refused as no such LUN answers VDS_E_OBJECT_DELETED.
HRESULT ApplyMask(ZarvoLun& lun, FilerObjectContainer& container, const std::vector<std::u16string>& initiators,
                  int32_t type, bool strict, const char* className, std::vector<fapi_igroup_info_t>& held);

// Unmaps the LUN from every group of `held` (its maps as the appliance
// answered them) and answers the first failure: Fibre Channel (`strict`)
// stops there, iSCSI tries every group. `held` becomes the groups still
// mapped. A change that succeeded is confirmed with ConfirmMaps.
HRESULT UnmapAll(FilerObjectContainer& container, const std::u16string& path, bool strict,
                 std::vector<fapi_igroup_info_t>& held);

// Reads the LUN's maps back after a change that succeeded: the LUN is mapped
// to exactly `initiators` (type 0 Fibre Channel, 1 iSCSI), or another host's
// change ran meanwhile and the answer is a failure whose reason names the
// groups it is mapped to. `held` becomes the groups read (unchanged when they
// cannot be read, which is no failure).
// The read-back of ConfirmMaps without its reason: true when the LUN is
// mapped to exactly `initiators`, or when its maps cannot be read.
bool MapsAsAsked(FilerObjectContainer& container, const std::u16string& path,
                 const std::vector<std::u16string>& initiators, int32_t type, std::vector<fapi_igroup_info_t>& held);

// Whether two readings of a LUN's maps hold the same groups with the same initiators.
bool SameMaps(const std::vector<fapi_igroup_info_t>& a, const std::vector<fapi_igroup_info_t>& b);

// The initiators the groups hold ("'i1', 'i2' (initiator group 'g')"), a
// group's name where the service did not make it, or "no initiator".
std::u16string GroupNames(const std::vector<fapi_igroup_info_t>& groups);

HRESULT ConfirmMaps(FilerObjectContainer& container, const std::u16string& path,
                    const std::vector<std::u16string>& initiators, int32_t type, std::vector<fapi_igroup_info_t>& held);

}  // namespace lun_masking
