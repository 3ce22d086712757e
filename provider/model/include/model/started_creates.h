#pragma once
// What this host's creations have started making on an appliance and not
// finished, kept in the state root: the volume of a LUN's creation, and the
// initiator group made for a LUN's mask. Another host's provider names its
// volumes and groups the same way, and its creation in progress shows an
// empty volume or group just as this host's interrupted one does (its service
// killed, or the appliance gone, half-way): an entry is what tells this
// host's leftover from another host's. A volume's entry also holds the
// appliance's id of the volume once it was made (its uuid), so that a volume
// of the same name made since by someone else is never taken for it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace started_creates {

enum class Kind { Volume, Igroup };

// One entry of this host's record on an appliance.
struct Entry {
    std::u16string name;
    std::u16string uuid;  // a volume's, as the appliance listed it once made ("" unknown)
};

enum class Added {
    Recorded,    // written and synced: the creation may go on
    Taken,       // this host's record holds the name (a creation of this host left or is making it)
    NotWritten,  // the record could not be read or written
};

// Records the creation of `name` before it is asked for. A record that
// cannot be read is changed by none of these (and gives no entry): rewritten
// from nothing, it would lose every other entry.
Added Add(Kind kind, const std::u16string& appliance, const std::u16string& name);
// The volume was made: its uuid goes with its entry.
void SetUuid(const std::u16string& appliance, const std::u16string& volume, const std::u16string& uuid);
// The creation ended with nothing of it left: the entry goes.
void Remove(Kind kind, const std::u16string& appliance, const std::u16string& name);
// The entries of these names end, in one rewrite of the record.
void RemoveAll(Kind kind, const std::u16string& appliance, const std::vector<std::u16string>& names);
// The creation ended leaving what it made on the appliance: the entry stays,
// for a later reading to remove it.
void Leave(Kind kind, const std::u16string& appliance, const std::u16string& name);
// The entries of creations cut off: recorded, and not in progress in this service.
std::vector<Entry> Interrupted(Kind kind, const std::u16string& appliance);
// The record's file, as an answer names it.
std::filesystem::path RecordFile(Kind kind);
// Whether the appliance has an entry of a creation cut off.
bool HasInterrupted(Kind kind, const std::u16string& appliance);
// Ends, in one rewrite of the record, the entries of creations cut off that
// `done` says are done with, and gives the other entries of creations cut
// off. `done` may be asked twice of an entry (the second time under the
// record's write lock, only when an entry ends) and must answer the same.
std::vector<Entry> EndInterrupted(Kind kind, const std::u16string& appliance,
                                  const std::function<bool(const Entry&)>& done);
// Every name the record holds on the appliance, in progress or not.
std::vector<std::u16string> Names(Kind kind, const std::u16string& appliance);

}  // namespace started_creates
