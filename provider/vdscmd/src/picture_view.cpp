// Answering the listings: a copy of the picture at one moment, every object
// in it whole and no departed one among it.
#include <vdscmd/picture.h>

#include <set>

#include <platform/guid.h>

#include "picture_store.h"

namespace vdscmd {
namespace {

template <typename E>
void Copy(const Table<E>& table, std::vector<E>& out) {
    out.reserve(table.size());
    for (const auto& [key, held] : table)
        if (!held.gone) out.push_back(held.value);
}

// A drive's extents of a LUN the view does not hold (one that left the
// picture before the drive was read again) are left out: a LUN leaves every
// listing at once, and its space is no longer used.
void DropExtentsOfUnheldLuns(PictureView& view) {
    std::set<PictureKey> luns;
    for (const PictureLun& lun : view.luns) luns.insert({lun.provider, lun.id});
    for (PictureDrive& drive : view.drives)
        std::erase_if(drive.extents, [&](const PictureExtent& e) {
            return !platform::is_nil(e.lun) && !luns.count({drive.provider, e.lun});
        });
}

// The objects held, departed ones left out; `C` is the picture's contents.
template <typename C>
PictureView Copied(const C& c) {
    PictureView view;
    Copy(c.subsystems, view.subsystems);
    Copy(c.controllers, view.controllers);
    Copy(c.ports, view.ports);
    Copy(c.drives, view.drives);
    Copy(c.luns, view.luns);
    Copy(c.targets, view.targets);
    Copy(c.portalGroups, view.portalGroups);
    Copy(c.portals, view.portals);
    DropExtentsOfUnheldLuns(view);
    return view;
}

}  // namespace

const PictureSubsystem* PictureView::Subsystem(const GUID& provider, const GUID& id) const {
    for (const PictureSubsystem& s : subsystems)
        if (Same(s.id, id) && Same(s.provider, provider)) return &s;
    return nullptr;
}

PictureView ObjectPicture::View() const { return *SharedView(); }

std::shared_ptr<const PictureView> ObjectPicture::SharedView() const {
    std::lock_guard lock(m_mutex);
    if (!m_view) m_view = std::make_shared<const PictureView>(Copied(*m_contents));
    return m_view;
}

}  // namespace vdscmd
