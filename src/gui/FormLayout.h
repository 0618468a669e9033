// What every backend derives from a form description the same way: where each control goes as
// its parent's size changes (docked to an edge, filling the rest, or where it was put) and the
// order the keyboard visits the controls of a parent. Computed here once, so that the toolkits
// cannot disagree, and tested without any toolkit.
#pragma once

#include "gui/FormDescription.h"

#include <string_view>
#include <vector>

namespace sonavire::gui {

struct TRect {
    int Left = 0, Top = 0, Width = 0, Height = 0;

    friend bool operator==(const TRect&, const TRect&) = default;
};

struct TPlacement {
    const TControlDesc* Control = nullptr;
    TRect Rect;
};

// The places of `parent`'s children (empty `parent`: the form's) inside `room`, the parent's
// client area, in table order. Controls docked to the top or the bottom take the whole width
// and their own height, one after the other in table order; a control that fills (Client) takes
// what they leave; the others keep their described place. `scale` turns the description's
// pixels into the backend's (96 dpi is 1). Sizes never go below 0.
std::vector<TPlacement> LayoutChildren(const TFormDesc& form, std::string_view parent,
                                       const TRect& room, double scale = 1.0);

// Whether the user can tab to a control of this kind.
bool IsTabStopKind(TControlKind kind);

// The order the keyboard visits `parent`'s tab stops: those with a tab order by it (ties in
// table order), then the other tab-stop kinds in table order, as a form numbers a control it
// was given no number for after the numbered ones. Controls that are not shown (the media
// player) keep their place but are never visited, as on the form.
std::vector<const TControlDesc*> TabOrder(const TFormDesc& form, std::string_view parent);

} // namespace sonavire::gui
