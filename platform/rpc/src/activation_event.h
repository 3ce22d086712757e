#pragma once
#include <platform/guid.h>

#include <string>

namespace platform {

// When a server could not be started because a registry file cannot be read,
// one event (source "DCOM") names the file and the cause, once for each file
// and cause in this process. The registry itself reports only to syslog: it
// must not call the event log, which reads the registry too, under its own
// lock; so the activation that met the failure says it, with no lock held.
void report_unreadable_registry(REFCLSID clsid);

// "the registry cannot be read (<file>: <why>)" for the first hive a start
// reads (the classes, then the services) that cannot be read; "" when both can.
std::string unreadable_registry_text();

}  // namespace platform
