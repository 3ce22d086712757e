#pragma once
// What a LUN's own volume holds on the appliance now. A deletion destroys the
// volume only when it is still the volume its LUN was listed in and the LUN is
// all it holds: a LUN made in it since the last reading, or a volume made
// again under its name, is never destroyed on the strength of that reading.
#include <model/filer_control.h>

#include <optional>
#include <string>
#include <vector>

namespace own_volume {

// How a listed volume's name is matched to the one asked for.
enum class Match { anyCase, exact };

// The volume of that name as the appliance holds it now (volume-list-info of
// that volume alone); S_OK without one when the appliance holds none.
HRESULT Read(CFilerControl& filer, const std::u16string& volume, std::optional<fapi_volume_info_t>& found,
             Match match = Match::anyCase);

// The paths of the LUNs in `volume` but `own`, from one listing of every LUN.
// A listing that does not show `own` (when given) proves nothing of what the
// volume holds: it fails with a reason naming `lun`.
HRESULT LunsBeside(CFilerControl& filer, const std::u16string& volume, const std::u16string& own,
                   const std::u16string& lun, std::vector<std::u16string>& others);

// The paths as a reason names them: "no LUN", "the LUN 'a'", "the LUNs 'a', 'b'",
// the first few followed by how many more.
std::u16string Named(const std::vector<std::u16string>& paths);

}  // namespace own_volume
