#pragma once
// The name messages give an appliance. Its address alone tells an
// administrator little once the subsystem has a name of its own, so messages
// name both, "name (address)", as soon as a reading has learnt the name; until
// then, or when the name is the address, the address alone. Kept per address
// for the whole process: every filer object and reading of one appliance
// names it alike.
#include <string>

namespace appliance_label {

// What the subsystem at `address` is called; empty forgets it.
void Set(const std::u16string& address, const std::u16string& subsystemName);

// What the subsystem at `address` is called unless a name is kept for it
// already (the name it was given outranks its system name).
void Learn(const std::u16string& address, const std::u16string& subsystemName);

// The label of `address`: "name (address)", or the address.
std::u16string Of(const std::u16string& address);

// How a name and an address read together.
std::u16string Compose(const std::u16string& subsystemName, const std::u16string& address);

}  // namespace appliance_label
