#pragma once
// A reading's pass over one of the service's state records can be long: the
// record may hold as many stale entries as its bound lets in. A thread whose
// stop has been asked leaves such a pass: the record stays as it was, and the
// next reading takes it up again. Without this a service stop waits for the
// whole pass.
#include <platform/handle.h>

namespace record_pass_stop {

// While it lives, the calling thread's passes end once `stopEvent` (a
// manual-reset event) is set.
class StopsWith {
public:
    explicit StopsWith(HANDLE stopEvent);
    ~StopsWith();
    StopsWith(const StopsWith&) = delete;
    StopsWith& operator=(const StopsWith&) = delete;

private:
    HANDLE m_previous;
};

// Whether the calling thread's stop has been asked (never, outside a StopsWith).
bool Asked();

}  // namespace record_pass_stop
