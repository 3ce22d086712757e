#pragma once
// vdsctl's side of the disk-management socket.
#include <vdscmd/wire.h>

namespace vdscmd {

// Runs one command in sanprovd and gives its exit status. With no service
// listening it has the service started, as an activation of its classes
// does, and tries again for up to 30 s. What the service streams back goes to
// this process's standard output and error as it arrives. Refused because
// the service serves as many clients as it takes, it asks again for up to
// 10 s, then gives up and says so.
//
// `interrupt`, when not -1, is a descriptor that turns readable when the user
// interrupts: the client stops waiting at once and says whether the command
// was sent (it then goes on in the service, which a client that goes away does
// not stop) and how to follow it; the status is then kExitInterrupted.
int RunInService(const wire::Command& command, int interrupt = -1);

}  // namespace vdscmd
