// The windows of a form description inside one top-level window: a rebar band holding a
// panel, panels, static labels, edits, a check box, push buttons, a list box and a status bar,
// with their fonts, colours, cursors, tooltips and tab order, laid out for the window's DPI.
#pragma once

#include <windows.h>

#include "gui/FormDescription.h"

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sonavire::win32 {

// The identifier of the first control's window; the others follow in table order.
inline constexpr int kFirstControlId = 1000;

class TFormWindows {
public:
    // Creates the controls of `desc` in `form` for `dpi` (96 is 100 %).
    TFormWindows(const gui::TFormDesc& desc, HWND form, UINT dpi);
    ~TFormWindows();
    TFormWindows(const TFormWindows&) = delete;
    TFormWindows& operator=(const TFormWindows&) = delete;

    // The window of a control; nullptr for a control with nothing to show or no such name.
    HWND Handle(std::string_view name) const;
    // The description of a control's window, or nullptr.
    const gui::TControlDesc* Find(HWND control) const;

    // Places every control for the form's client size; sizes and fonts follow `dpi`.
    void Arrange(UINT dpi);
    UINT Dpi() const { return dpi_; }
    int Scale(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }

    // The text colour a control's description gives it, if any.
    bool TextColor(HWND control, COLORREF& color) const;
    bool HandCursor(HWND control) const;
    HFONT FormFont() const;
    HWND ToolTips() const { return toolTips_; }

private:
    struct TEntry {
        const gui::TControlDesc* Desc = nullptr;
        HWND Handle = nullptr;
        std::wstring FontName; // the font the control draws with: its own or its parent's
        int FontHeight = 0;
    };
    void Create(HWND form);
    void Order();
    void AddToolTips();
    void ApplyScale();
    void ArrangeChildren(std::string_view parent, HWND window);
    const TEntry* Entry(std::string_view name) const;
    HFONT Font(const std::wstring& name, int pixelHeight, bool underline);

    const gui::TFormDesc& desc_;
    HWND form_;
    UINT dpi_;
    std::vector<TEntry> entries_;
    std::map<std::tuple<std::wstring, int, bool>, HFONT> fonts_; // for the current DPI
    HWND toolTips_ = nullptr;
};

} // namespace sonavire::win32
