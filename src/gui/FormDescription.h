// A form described as data: its controls with kind, parent, position and size, texts, hints,
// fonts, colours, cursors and tab order. Each backend builds its real widgets from it, so no
// caption is typed twice.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sonavire::gui {

enum class TControlKind {
    CoolBar,
    Panel,
    Label,
    Edit,
    CheckBox,
    BitBtn,
    Button,
    ListBox,
    StatusBar,
    MediaPlayer, // non-visual here: plays through the backend's player
};

// How a control follows its parent's size: docked to the top or bottom edge (full width), or
// filling what the docked controls leave; None keeps its position and size.
enum class TAlign { None, Top, Bottom, Client };

enum class TCursor { Default, HandPoint };

enum class TBevel { None, Lowered };

inline constexpr std::uint32_t kDefaultColor = 0xFF000000; // the parent's colour
inline constexpr std::uint32_t kPurple = 0x800080;
inline constexpr std::uint32_t kBlue = 0x0000FF;

struct TFontDesc {
    std::string_view Name{};             // empty: the parent's font
    int PixelHeight = 0;                 // character height in pixels; 0: the parent's
    std::uint32_t Color = kDefaultColor; // 0xRRGGBB
    bool Underline = false;
};

struct TControlDesc {
    std::string_view Name{};
    TControlKind Kind = TControlKind::Panel;
    std::string_view Parent{}; // empty: the form
    int Left = 0, Top = 0, Width = 0, Height = 0;
    TAlign Align = TAlign::None;
    std::string_view Text{};         // caption, or the initial text of an edit
    std::string_view Hint{};         // tooltip
    std::string_view FocusControl{}; // label: the control it names (and gives focus to)
    TFontDesc Font{};
    TCursor Cursor = TCursor::Default;
    int TabOrder = -1; // position in the parent's tab order; -1: not a tab stop
    bool Visible = true;
    TBevel Bevel = TBevel::None;
    bool Checked = false; // check box
    int ItemHeight = 0;   // list box
    bool MultiSelect = false;
    std::span<const int> PanelWidths{}; // status bar
};

struct TFormDesc {
    std::string_view Caption{};
    int Left = 0, Top = 0, Width = 0, Height = 0; // the window, frame included
    int ClientWidth = 0, ClientHeight = 0;        // the area the controls are laid out in
    TFontDesc Font{};
    bool ShowHint = false;
    int TimerInterval = 0;             // Timer1, milliseconds
    std::string_view SaveFilterName{}; // SaveDialog1: one entry matching every file
    std::span<const TControlDesc> Controls{};

    const TControlDesc* Find(std::string_view name) const {
        for (const TControlDesc& c : Controls) {
            if (c.Name == name) {
                return &c;
            }
        }
        return nullptr;
    }
};

// Control events a form handles.
enum class TEvent { Click, DblClick };

} // namespace sonavire::gui
