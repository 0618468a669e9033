#include "gui/FormLayout.h"

#include <algorithm>
#include <cmath>

namespace sonavire::gui {
namespace {

int Scaled(int value, double scale) {
    return static_cast<int>(std::lround(value * scale));
}

} // namespace

std::vector<TPlacement> LayoutChildren(const TFormDesc& form, std::string_view parent,
                                       const TRect& room, double scale) {
    std::vector<TPlacement> places;
    // What the docked controls leave: [top, bottom) of the room's height.
    int top = room.Top;
    int bottom = room.Top + room.Height;
    for (const TControlDesc& c : form.Controls) {
        if (c.Parent != parent) {
            continue;
        }
        TPlacement place{&c, {}};
        const int height = Scaled(c.Height, scale);
        switch (c.Align) {
        case TAlign::Top:
            place.Rect = {room.Left, top, room.Width, height};
            top += height;
            break;
        case TAlign::Bottom:
            place.Rect = {room.Left, bottom - height, room.Width, height};
            bottom -= height;
            break;
        case TAlign::Client:
            break; // once the docked ones are placed
        case TAlign::None:
            place.Rect = {Scaled(c.Left, scale), Scaled(c.Top, scale), Scaled(c.Width, scale),
                          height};
            break;
        }
        places.push_back(place);
    }
    for (TPlacement& place : places) {
        if (place.Control->Align == TAlign::Client) {
            place.Rect = {room.Left, top, room.Width, bottom - top};
        }
        place.Rect.Width = std::max(place.Rect.Width, 0);
        place.Rect.Height = std::max(place.Rect.Height, 0);
    }
    return places;
}

bool IsTabStopKind(TControlKind kind) {
    return kind != TControlKind::Panel && kind != TControlKind::CoolBar &&
           kind != TControlKind::Label && kind != TControlKind::StatusBar;
}

std::vector<const TControlDesc*> TabOrder(const TFormDesc& form, std::string_view parent) {
    std::vector<const TControlDesc*> numbered, unnumbered;
    for (const TControlDesc& c : form.Controls) {
        if (c.Parent != parent || !IsTabStopKind(c.Kind)) {
            continue;
        }
        (c.TabOrder >= 0 ? numbered : unnumbered).push_back(&c);
    }
    std::stable_sort(
        numbered.begin(), numbered.end(),
        [](const TControlDesc* a, const TControlDesc* b) { return a->TabOrder < b->TabOrder; });
    numbered.insert(numbered.end(), unnumbered.begin(), unnumbered.end());
    return numbered;
}

} // namespace sonavire::gui
