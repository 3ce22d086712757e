#pragma once
// What identifies a LUN of the appliance, and the one rule that says what
// became of a LUN that was seen once in what a later reading holds: the same
// LUN where it was, the same LUN under another path (a rename), another LUN
// in its place, or nothing. A reading's ids, a queued item's run and a
// change's look at the appliance all follow this rule.
#include <string>
#include <unordered_map>
#include <vector>

// Whose deletion set a LUN aside under a fence name (`_deleting.…`), where it
// waits for its volume's destruction.
enum class LunAside : unsigned char { none, byThisHost, byAnotherHost };

// One LUN as a reading (or a caller) saw it.
struct LunSighting {
    std::u16string path;
    std::string serial;       // empty: not known
    std::u16string volume;    // the uuid of the volume holding it; empty: not known
    // Not part of what identifies it: what a listing says of it.
    LunAside aside = LunAside::none;
    // A cut deletion's undo still gives the host its disk back.
    bool givenBack = false;

    bool operator==(const LunSighting&) const = default;
};

enum class LunFate {
    same,      // at its path, with its serial number
    moved,     // its serial number at a path no LUN had, in its volume: renamed
    replaced,  // another LUN at its path
    gone,      // nowhere
};

struct LunVerdict {
    LunFate fate = LunFate::gone;
    // Moved: where it is now; replaced: the LUN at its path.
    const LunSighting* now = nullptr;
};

// The LUNs of one reading, by path and by serial number.
class LunReading {
public:
    void Add(LunSighting lun);
    const LunSighting* At(const std::u16string& path) const;
    bool empty() const { return m_byPath.empty(); }

    // What became of `seen`, which the reading `before` held (null: unknown),
    // in this reading. A rename never leaves its volume and never lands on a
    // path that held a LUN before: a serial number found there belongs to
    // another LUN (one given that serial number, as a restore does), and the
    // LUN that had it is gone.
    LunVerdict Judge(const LunSighting& seen, const LunReading* before) const;

private:
    std::unordered_map<std::u16string, LunSighting> m_byPath;
    std::unordered_multimap<std::string, std::u16string> m_bySerial;
};

// The volume part of a path "/vol/<volume>/…" ("" when it has none).
std::u16string VolumeOfPath(const std::u16string& path);
