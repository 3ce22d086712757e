#pragma once
// When a reading may remove an empty initiator group that this host's record
// holds from a mask change cut off half-way. The appliance gives a group no
// identity but its name, and the name comes from the initiator, so another
// host masking to the same initiator makes (or finds and fills) a group of the
// very same name: an empty group of a recorded name may be that host's, in
// the middle of its mask. Only a group that has stayed empty across readings
// for longer than any mask leaves its group empty is taken for this host's
// leftover, and none is removed while a mask change of this host runs on the
// appliance. Leaving a group behind is better than removing another host's.
#include <platform/types.h>

#include <string>
#include <vector>

namespace group_sweep {

// How long a recorded group must have been seen empty before a reading
// removes it. A mask leaves a group it made or found empty for the replies of
// at most the group's creation, its read-back and the addition of its
// initiator, each waited for up to the client's reply time limit (five
// minutes): three such limits.
ULONGLONG SettleMs();

// A mask change of this host on the appliance, for its lifetime: no reading
// removes a group of the appliance meanwhile (it waits for a removal running).
class MaskRun {
public:
    explicit MaskRun(std::u16string appliance);
    ~MaskRun();
    MaskRun(const MaskRun&) = delete;
    MaskRun& operator=(const MaskRun&) = delete;

private:
    std::u16string m_appliance;
};

// One reading's look at the recorded groups of an appliance.
class Sweep {
public:
    explicit Sweep(std::u16string appliance);
    ~Sweep();
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    // The recorded group is listed empty at this reading: true once it was
    // seen empty at an earlier reading at least SettleMs() ago and at every
    // reading since. The first sighting starts its wait.
    bool Settled(const std::u16string& group);
    // The recorded group is gone or holds an initiator: its wait ends.
    void Forget(const std::u16string& group);
    // Keeps the waits of these recorded groups only (the other entries ended).
    void KeepOnly(const std::vector<std::u16string>& groups);
    // True when no mask change of this host runs on the appliance: until the
    // sweep ends, none starts. False: nothing may be removed at this reading.
    bool Claim();

private:
    std::u16string m_appliance;
    bool m_claimed = false;
};

}  // namespace group_sweep
