#pragma once
// The LUN as the caller of a change listed it. A caller resolves an id or a
// name against what it last read; a reading of the subsystem may come between
// that and the change's front call (which waits for the subsystem), and give
// the id to a LUN the caller never saw. The caller arms what it listed on the
// calling thread; the front calls made there while the arm lives act only on
// that LUN, and so does the work they queue.
#include <model/lun_identity.h>

#include <optional>

class ListedLun {
public:
    class Arm {
    public:
        // Nothing listed (a LUN the caller has not read): the front calls take the LUN as it is.
        explicit Arm(std::optional<LunSighting> listed);
        ~Arm();
        Arm(const Arm&) = delete;
        Arm& operator=(const Arm&) = delete;

    private:
        std::optional<LunSighting> m_previous;
    };

    // What is armed on the calling thread; empty when nothing is.
    static const std::optional<LunSighting>& Armed();
    // The caller's own front call renamed the LUN it listed: what is armed
    // names it at `path` from now on, so the caller knows where its change
    // left the LUN. Nothing armed: nothing to follow.
    static void Follow(const std::u16string& path);
};
