#pragma once
// The volume-creates of this service whose outcome is unknown (their reply
// late or lost): the appliance took the request and may make the volume
// later than a reading right after shows. While a volume is so noted and not
// listed, a reading keeps its entry of the record, for as long as the
// appliance may still carry the request out. Kept in process memory only: a
// restart loses the notes, and the entry then ends at the first reading that
// does not list the volume.
#include <string>

namespace unsettled_creates {

// The create of `volume` on `appliance` ended with its outcome unknown.
void Note(const std::u16string& appliance, const std::u16string& volume);
// Whether the volume, not listed by a reading, may still be made: noted, and
// for less than the bound. A note past the bound is forgotten.
bool MayStillBeMade(const std::u16string& appliance, const std::u16string& volume);
// The volume is listed (or its entry ended otherwise): its note goes.
void Forget(const std::u16string& appliance, const std::u16string& volume);

}  // namespace unsettled_creates
