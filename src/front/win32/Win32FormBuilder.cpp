#include "front/win32/Win32FormBuilder.h"

#include "util/zepWin32.h" // windows.h first

#include "gui/FormLayout.h"

#include <algorithm>
#include <commctrl.h>

namespace sonavire::win32 {
namespace {

using gui::TControlDesc;
using gui::TControlKind;

constexpr const wchar_t* kPanelClass = L"TPanel";

// A panel passes what its children tell their parent (commands, colours, cursors) on to the
// form, which handles every control event in one place.
LRESULT CALLBACK PanelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        return SendMessageW(GetAncestor(panel, GA_ROOT), message, wParam, lParam);
    case WM_SETCURSOR:
        if (SendMessageW(GetAncestor(panel, GA_ROOT), message, wParam, lParam) != FALSE) {
            return TRUE;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(panel, message, wParam, lParam);
}

// The cool bar paints its bands; the room it has beyond them shows the form's colour.
LRESULT CALLBACK CoolBarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR /*id*/,
                             DWORD_PTR /*data*/) {
    if (message == WM_ERASEBKGND) {
        RECT client{};
        GetClientRect(bar, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_BTNFACE));
    }
    return DefSubclassProc(bar, message, wParam, lParam);
}

void RegisterPanelClass() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PanelProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kPanelClass;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

// A label grows to show its whole caption in the font it got (the form's font may be drawn by
// a stand-in with other metrics); it never shrinks below its described size.
SIZE LabelSize(HWND label, int width, int height) {
    const int length = GetWindowTextLengthW(label);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(label, text.data(), length + 1);
    const HDC dc = GetDC(label);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    RECT needed{};
    DrawTextW(dc, text.c_str(), length, &needed, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    // An underline may sit below the character cell (fonts with a shallow descent).
    OUTLINETEXTMETRICW metrics{};
    metrics.otmSize = sizeof metrics;
    if (GetOutlineTextMetricsW(dc, sizeof metrics, &metrics) != 0 &&
        metrics.otmTextMetrics.tmUnderlined != 0) {
        const LONG underlineBottom = metrics.otmTextMetrics.tmAscent -
                                     metrics.otmsUnderscorePosition +
                                     static_cast<LONG>(metrics.otmsUnderscoreSize);
        needed.bottom = std::max(needed.bottom, underlineBottom);
    }
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    return {std::max<LONG>(width, needed.right), std::max<LONG>(height, needed.bottom)};
}

bool IsContainer(TControlKind kind) {
    return kind == TControlKind::Panel || kind == TControlKind::CoolBar;
}

struct TWindowKind {
    DWORD ExStyle = 0;
    const wchar_t* Class = nullptr;
    DWORD Style = 0;
};

TWindowKind KindOf(const TControlDesc& c) {
    constexpr DWORD kChild = WS_CHILD | WS_CLIPSIBLINGS;
    switch (c.Kind) {
    case TControlKind::CoolBar:
        return {WS_EX_CONTROLPARENT, REBARCLASSNAMEW,
                kChild | WS_CLIPCHILDREN | RBS_VARHEIGHT | RBS_BANDBORDERS | CCS_NODIVIDER |
                    CCS_NOPARENTALIGN | CCS_NORESIZE};
    case TControlKind::Panel:
        return {static_cast<DWORD>(WS_EX_CONTROLPARENT |
                                   (c.Bevel == gui::TBevel::Lowered ? WS_EX_STATICEDGE : 0)),
                kPanelClass, kChild | WS_CLIPCHILDREN};
    case TControlKind::Label:
        return {0, WC_STATICW, kChild | SS_LEFT | SS_NOTIFY | SS_NOPREFIX};
    case TControlKind::Edit:
        return {WS_EX_CLIENTEDGE, WC_EDITW, kChild | WS_TABSTOP | ES_AUTOHSCROLL};
    case TControlKind::CheckBox:
        return {0, WC_BUTTONW, kChild | WS_TABSTOP | BS_AUTOCHECKBOX};
    case TControlKind::BitBtn:
    case TControlKind::Button:
        return {0, WC_BUTTONW, kChild | WS_TABSTOP | BS_PUSHBUTTON};
    case TControlKind::ListBox:
        return {WS_EX_CLIENTEDGE, WC_LISTBOXW,
                kChild | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT |
                    (c.MultiSelect ? LBS_EXTENDEDSEL : 0)};
    case TControlKind::StatusBar:
        return {0, STATUSCLASSNAMEW,
                kChild | CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER | SBARS_TOOLTIPS};
    case TControlKind::MediaPlayer:
        break; // plays through the backend's player; nothing to show
    }
    return {};
}

} // namespace

TFormWindows::TFormWindows(const gui::TFormDesc& desc, HWND form, UINT dpi)
    : desc_(desc), form_(form), dpi_(dpi) {
    RegisterPanelClass();
    Create(form);
    Order();
    AddToolTips();
    ApplyScale();
}

TFormWindows::~TFormWindows() {
    // The windows go with the form; the fonts they drew with are ours.
    for (auto& [key, font] : fonts_) {
        DeleteObject(font);
    }
}

const TFormWindows::TEntry* TFormWindows::Entry(std::string_view name) const {
    for (const TEntry& e : entries_) {
        if (e.Desc->Name == name) {
            return &e;
        }
    }
    return nullptr;
}

HWND TFormWindows::Handle(std::string_view name) const {
    const TEntry* e = Entry(name);
    return e == nullptr ? nullptr : e->Handle;
}

const gui::TControlDesc* TFormWindows::Find(HWND control) const {
    for (const TEntry& e : entries_) {
        if (e.Handle == control && control != nullptr) {
            return e.Desc;
        }
    }
    return nullptr;
}

void TFormWindows::Create(HWND form) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    entries_.reserve(desc_.Controls.size());
    int id = kFirstControlId;
    for (const TControlDesc& c : desc_.Controls) {
        const TEntry* parent = c.Parent.empty() ? nullptr : Entry(c.Parent);
        TEntry entry;
        entry.Desc = &c;
        entry.FontName = !c.Font.Name.empty() ? WideText(c.Font.Name)
                         : parent != nullptr  ? parent->FontName
                                              : WideText(desc_.Font.Name);
        entry.FontHeight = c.Font.PixelHeight > 0 ? c.Font.PixelHeight
                           : parent != nullptr    ? parent->FontHeight
                                                  : desc_.Font.PixelHeight;
        const TWindowKind kind = KindOf(c);
        if (kind.Class != nullptr) {
            const HWND parentWindow = parent != nullptr ? parent->Handle : form;
            entry.Handle = CreateWindowExW(
                kind.ExStyle, kind.Class, WideText(c.Text).c_str(),
                kind.Style | (c.Visible ? WS_VISIBLE : 0), 0, 0, 0, 0, parentWindow,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
            if (c.Kind == TControlKind::CheckBox && c.Checked) {
                SendMessageW(entry.Handle, BM_SETCHECK, BST_CHECKED, 0);
            }
            if (c.Kind == TControlKind::CoolBar) {
                REBARINFO bar{};
                bar.cbSize = sizeof bar;
                SendMessageW(entry.Handle, RB_SETBARINFO, 0, reinterpret_cast<LPARAM>(&bar));
                SetWindowSubclass(entry.Handle, CoolBarProc, 0, 0);
            }
            if (parent != nullptr && parent->Desc->Kind == TControlKind::CoolBar) {
                // The control becomes the bar's band; the band's sizes follow the DPI.
                REBARBANDINFOW band{};
                band.cbSize = REBARBANDINFOW_V6_SIZE;
                band.fMask = RBBIM_STYLE | RBBIM_CHILD;
                band.fStyle = RBBS_GRIPPERALWAYS;
                band.hwndChild = entry.Handle;
                SendMessageW(parent->Handle, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(&band));
            }
        }
        entries_.push_back(std::move(entry));
        ++id;
    }
}

void TFormWindows::Order() {
    // Keyboard order is the windows' z-order. Each parent's tab stops go in the description's
    // tab order (gui::TabOrder), and a label that names an edit goes right before it, which is
    // also how screen readers find the name of an edit: the label before it. The parent's other
    // windows follow in table order.
    for (const TEntry& owner : entries_) {
        if (owner.Handle == nullptr || !IsContainer(owner.Desc->Kind)) {
            continue;
        }
        const std::string_view parent = owner.Desc->Name;
        std::vector<HWND> order;
        for (const TControlDesc* stop : gui::TabOrder(desc_, parent)) {
            const TEntry* e = Entry(stop->Name);
            if (e == nullptr || e->Handle == nullptr) {
                continue;
            }
            for (const TEntry& label : entries_) {
                if (label.Handle != nullptr && label.Desc->FocusControl == stop->Name) {
                    order.push_back(label.Handle);
                }
            }
            order.push_back(e->Handle);
        }
        for (const TEntry& e : entries_) {
            if (e.Handle != nullptr && e.Desc->Parent == parent &&
                std::find(order.begin(), order.end(), e.Handle) == order.end()) {
                order.push_back(e.Handle);
            }
        }
        HWND after = HWND_TOP;
        for (HWND w : order) {
            SetWindowPos(w, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            after = w;
        }
    }
}

void TFormWindows::AddToolTips() {
    if (!desc_.ShowHint) {
        return;
    }
    toolTips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, form_, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    for (const TEntry& e : entries_) {
        if (e.Handle == nullptr || e.Desc->Hint.empty()) {
            continue;
        }
        std::wstring hint = WideText(e.Desc->Hint);
        TTTOOLINFOW tool{};
        tool.cbSize = TTTOOLINFOW_V2_SIZE; // understood by every version of the control
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = GetParent(e.Handle);
        tool.uId = reinterpret_cast<UINT_PTR>(e.Handle);
        tool.lpszText = hint.data();
        SendMessageW(toolTips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

HFONT TFormWindows::Font(const std::wstring& name, int pixelHeight, bool underline) {
    const auto key = std::make_tuple(name, pixelHeight, underline);
    const auto found = fonts_.find(key);
    if (found != fonts_.end()) {
        return found->second;
    }
    // A negative height asks for that character height in pixels.
    const HFONT font =
        CreateFontW(-Scale(pixelHeight), 0, 0, 0, FW_NORMAL, FALSE, underline ? TRUE : FALSE, FALSE,
                    DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                    DEFAULT_PITCH | FF_DONTCARE, name.c_str());
    fonts_.emplace(key, font);
    return font;
}

HFONT TFormWindows::FormFont() const {
    const auto found =
        fonts_.find(std::make_tuple(WideText(desc_.Font.Name), desc_.Font.PixelHeight, false));
    return found == fonts_.end() ? nullptr : found->second;
}

void TFormWindows::ApplyScale() {
    std::map<std::tuple<std::wstring, int, bool>, HFONT> old;
    old.swap(fonts_);
    Font(WideText(desc_.Font.Name), desc_.Font.PixelHeight, false);
    for (const TEntry& e : entries_) {
        if (e.Handle == nullptr) {
            continue;
        }
        const TControlDesc& c = *e.Desc;
        SendMessageW(e.Handle, WM_SETFONT,
                     reinterpret_cast<WPARAM>(Font(e.FontName, e.FontHeight, c.Font.Underline)),
                     FALSE);
        if (c.Kind == TControlKind::ListBox && c.ItemHeight > 0) {
            SendMessageW(e.Handle, LB_SETITEMHEIGHT, 0, Scale(c.ItemHeight));
        }
        if (c.Kind == TControlKind::StatusBar && !c.PanelWidths.empty()) {
            // Right edges; the last panel reaches to the bar's end, so a long size is not cut.
            std::vector<int> edges;
            int x = 0;
            for (int width : c.PanelWidths) {
                x += width;
                edges.push_back(Scale(x));
            }
            edges.back() = -1;
            SendMessageW(e.Handle, SB_SETPARTS, edges.size(),
                         reinterpret_cast<LPARAM>(edges.data()));
        }
        const TEntry* parent = c.Parent.empty() ? nullptr : Entry(c.Parent);
        if (parent != nullptr && parent->Desc->Kind == TControlKind::CoolBar) {
            REBARBANDINFOW band{};
            band.cbSize = REBARBANDINFOW_V6_SIZE;
            band.fMask = RBBIM_CHILDSIZE | RBBIM_SIZE;
            band.cxMinChild = 0;
            band.cyMinChild = static_cast<UINT>(Scale(c.Height));
            band.cyChild = band.cyMinChild;
            band.cyMaxChild = band.cyMinChild;
            band.cx = static_cast<UINT>(Scale(parent->Desc->Width));
            SendMessageW(parent->Handle, RB_SETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
        }
    }
    if (toolTips_ != nullptr) {
        SendMessageW(toolTips_, WM_SETFONT, reinterpret_cast<WPARAM>(FormFont()), FALSE);
    }
    for (auto& [key, font] : old) {
        DeleteObject(font);
    }
}

void TFormWindows::Arrange(UINT dpi) {
    if (dpi != dpi_ && dpi != 0) {
        dpi_ = dpi;
        ApplyScale();
    }
    ArrangeChildren("", form_);
    InvalidateRect(form_, nullptr, TRUE);
}

void TFormWindows::ArrangeChildren(std::string_view parent, HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const TEntry* owner = parent.empty() ? nullptr : Entry(parent);
    // A cool bar's band is placed by the bar itself.
    if (owner == nullptr || owner->Desc->Kind != TControlKind::CoolBar) {
        const gui::TRect room{client.left, client.top, client.right - client.left,
                              client.bottom - client.top};
        for (const gui::TPlacement& place :
             gui::LayoutChildren(desc_, parent, room, static_cast<double>(dpi_) / 96.0)) {
            const TEntry* e = Entry(place.Control->Name);
            if (e == nullptr || e->Handle == nullptr) {
                continue;
            }
            gui::TRect r = place.Rect;
            if (place.Control->Kind == TControlKind::Label &&
                place.Control->Align == gui::TAlign::None) {
                const SIZE size = LabelSize(e->Handle, r.Width, r.Height);
                r.Width = size.cx;
                r.Height = size.cy;
            }
            SetWindowPos(e->Handle, nullptr, r.Left, r.Top, r.Width, r.Height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    for (const TEntry& e : entries_) {
        if (e.Handle != nullptr && e.Desc->Parent == parent && IsContainer(e.Desc->Kind)) {
            ArrangeChildren(e.Desc->Name, e.Handle);
        }
    }
}

bool TFormWindows::TextColor(HWND control, COLORREF& color) const {
    const TControlDesc* c = Find(control);
    if (c == nullptr || c->Font.Color == gui::kDefaultColor) {
        return false;
    }
    const std::uint32_t rgb = c->Font.Color;
    color = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    return true;
}

bool TFormWindows::HandCursor(HWND control) const {
    const TControlDesc* c = Find(control);
    return c != nullptr && c->Cursor == gui::TCursor::HandPoint;
}

} // namespace sonavire::win32
