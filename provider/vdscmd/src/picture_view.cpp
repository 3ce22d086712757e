// Answering the listings: a copy of the picture at one moment, every object
// in it whole and no departed one among it.
#include <vdscmd/picture.h>

#include "picture_store.h"

namespace vdscmd {
namespace {

template <typename E>
void Copy(const Table<E>& table, std::vector<E>& out) {
    out.reserve(table.size());
    for (const auto& [key, held] : table)
        if (!held.gone) out.push_back(held.value);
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
