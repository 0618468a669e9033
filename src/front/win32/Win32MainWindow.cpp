#include "front/win32/Win32MainWindow.h"

#include "util/zepWin32.h" // windows.h first

#include "front/win32/Win32CallQueue.h"
#include "front/win32/Win32Controls.h"
#include "front/win32/Win32MediaEngine.h"
#include "front/win32/Win32MediaPlayer.h"
#include "gui/MediaPlayerChain.h"
#include "util/zepwindows.h"

#include <algorithm>
#include <commctrl.h>
#include <stdexcept>

namespace sonavire::win32 {
namespace {

constexpr UINT_PTR kTimerId = 1;

// A function of user32 that older systems lack (per-monitor DPI came with Windows 10).
template <typename TFunction> TFunction User32(const char* name) {
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
    // Through the generic function type, which converts to any other without complaint.
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(proc));
}

UINT WindowDpi(HWND window) {
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32<TGetDpiForWindow>("GetDpiForWindow");
    if (getDpiForWindow != nullptr) {
        if (const UINT dpi = getDpiForWindow(window); dpi != 0) {
            return dpi;
        }
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

void AdjustForDpi(RECT& rect, DWORD style, DWORD exStyle, UINT dpi) {
    using TAdjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = User32<TAdjust>("AdjustWindowRectExForDpi");
    if (adjustForDpi != nullptr) {
        adjustForDpi(&rect, style, FALSE, exStyle, dpi);
    } else {
        AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    }
}

void RegisterFormClass() {
    static const bool registered = [] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW; // replaced per window once its object is known
        wc.hInstance = instance;
        wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
        if (wc.hIcon == nullptr) {
            wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        }
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kFormClass;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

} // namespace

struct TWin32MainWindow::TAdapters {
    TWin32ListBox ListBox1;
    TWin32Edit Edit1, Edit2;
    TWin32CheckBox CheckBox1;
    TWin32Button BitBtn1;
    TWin32StatusBar StatusBar1;
    TWin32SaveDialog SaveDialog1;
    TWin32Dialogs Dialogs;
    TWin32DropDownMenu Button2Menu;
    // The media control interface plays what it opens; Media Foundation's engine what it
    // refuses (AAC, FLAC, Opus...); the form hands a file neither plays to its program.
    TWin32MediaPlayer Mci;
    TMediaEnginePlayer Engine;
    gui::TMediaPlayerChain MediaPlayer1{{{"MCI", &Mci}, {"Media Foundation", &Engine}}};
};

TWin32MainWindow::TWin32MainWindow(const gui::TFormDesc& desc, TShellOpenMethod shellOpen,
                                   bool quitOnClose)
    : desc_(desc), quitOnClose_(quitOnClose) {
    RegisterFormClass();
    constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kFormClass, WideText(desc.Caption).c_str(),
                              kStyle, desc.Left, desc.Top, desc.Width, desc.Height, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) {
        throw std::runtime_error("cannot create the window: " + LastErrorText());
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
    windows_ = std::make_unique<TFormWindows>(desc, window_, WindowDpi(window_));
    calls_ = std::make_shared<TWin32CallQueue>(window_);

    const auto control = [this](const char* name) { return windows_->Handle(name); };
    const gui::TControlDesc* statusBar = desc.Find("StatusBar1");
    adapters_.reset(new TAdapters{
        TWin32ListBox(control("ListBox1")),
        TWin32Edit(control("Edit1")),
        TWin32Edit(control("Edit2")),
        TWin32CheckBox(control("CheckBox1")),
        TWin32Button(control("BitBtn1")),
        TWin32StatusBar(control("StatusBar1"),
                        statusBar != nullptr ? statusBar->PanelWidths.size() : 0),
        TWin32SaveDialog(window_, desc.SaveFilterName),
        TWin32Dialogs(window_, WideText(desc.Caption)),
        TWin32DropDownMenu(control("Button2"), window_),
        {},
        {},
    });
    TAdapters& a = *adapters_;
    form_ = std::make_unique<TForm_main>(TFormMainControls{
        a.ListBox1,
        a.Edit1,
        a.Edit2,
        a.CheckBox1,
        a.BitBtn1,
        a.StatusBar1,
        a.MediaPlayer1,
        a.SaveDialog1,
        a.Dialogs,
        a.Button2Menu,
        // The worker's hand-over: queued to this window's thread, never blocking; dropped
        // once the window is gone.
        [calls = calls_](std::function<void()> call) { calls->Post(std::move(call)); },
        std::move(shellOpen),
        {}});
    SizeToClient();
    SetTimer(window_, kTimerId, static_cast<UINT>(desc.TimerInterval), nullptr);
    Run([this] { form_->FormCreate(); });
}

TWin32MainWindow::~TWin32MainWindow() {
    if (window_ != nullptr) {
        DestroyWindow(window_);
    }
    windows_.reset();
}

const gui::TMediaPlayerChain& TWin32MainWindow::Player() const {
    return adapters_->MediaPlayer1;
}

HWND TWin32MainWindow::Control(std::string_view name) const {
    return windows_ ? windows_->Handle(name) : nullptr;
}

void TWin32MainWindow::Show(int how) {
    ShowWindow(window_, how);
    UpdateWindow(window_);
}

int TWin32MainWindow::RunMessageLoop() {
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Tab, the arrow keys and Space move between and work the controls.
        if (window_ != nullptr && IsDialogMessageW(window_, &msg)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

void TWin32MainWindow::SizeToClient() {
    // The description's client size, at this window's DPI, with the frame around it.
    const UINT dpi = windows_->Dpi();
    RECT rect{0, 0, MulDiv(desc_.ClientWidth, static_cast<int>(dpi), 96),
              MulDiv(desc_.ClientHeight, static_cast<int>(dpi), 96)};
    AdjustForDpi(rect, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)),
                 static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)), dpi);
    SetWindowPos(window_, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    windows_->Arrange(dpi);
}

void TWin32MainWindow::Run(const std::function<void()>& handler) {
    if (adapters_) {
        gui::RunHandler(adapters_->Dialogs, handler);
    }
}

void TWin32MainWindow::Command(HWND control, UINT code) {
    const gui::TControlDesc* c = windows_ ? windows_->Find(control) : nullptr;
    if (c == nullptr || !form_) {
        return;
    }
    using gui::TControlKind;
    using gui::TEvent;
    TEvent event = TEvent::Click;
    switch (c->Kind) {
    case TControlKind::BitBtn:
    case TControlKind::Button:
        if (code != BN_CLICKED) {
            return;
        }
        break;
    case TControlKind::Label:
        if (code != STN_CLICKED) {
            return;
        }
        break;
    case TControlKind::ListBox:
        // A selection moved with the mouse or the keyboard is a click.
        if (code == LBN_DBLCLK) {
            event = TEvent::DblClick;
        } else if (code != LBN_SELCHANGE) {
            return;
        }
        adapters_->ListBox1.NoteUserSelection();
        break;
    default:
        return;
    }
    if (const std::function<void()> handler = form_->Handler(c->Name, event)) {
        Run(handler);
    }
}

void TWin32MainWindow::Destroyed() {
    KillTimer(window_, kTimerId);
    // Hand-overs still queued are dropped, and the watcher's worker is told to end: it stops
    // waiting for the main thread at once, so nothing blocks and nothing runs into a window
    // that is gone.
    calls_->Close();
    form_.reset();
    adapters_.reset();
    if (quitOnClose_) {
        PostQuitMessage(0);
    }
}

LRESULT CALLBACK TWin32MainWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
    auto* self = reinterpret_cast<TWin32MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // Nothing may unwind through the system's frames: handlers report their own errors, and
    // anything else that throws is shown the same way.
    try {
        return self->Handle(message, wParam, lParam);
    } catch (const std::exception& e) {
        MessageBoxW(window, WideText(e.what()).c_str(), WideText(self->desc_.Caption).c_str(),
                    MB_OK | MB_ICONERROR);
    } catch (...) {
    }
    return 0;
}

LRESULT TWin32MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (lParam != 0) {
            Command(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        }
        return 0;
    case WM_CTLCOLORSTATIC: {
        COLORREF color = 0;
        if (windows_ && windows_->TextColor(reinterpret_cast<HWND>(lParam), color)) {
            const auto dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, color);
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
    }
    case WM_SETCURSOR:
        if (windows_ && windows_->HandCursor(reinterpret_cast<HWND>(wParam))) {
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            return TRUE;
        }
        break;
    case WM_TIMER:
        if (wParam == kTimerId && form_) {
            Run([this] { form_->Timer1Timer(); });
        }
        return 0;
    case TWin32CallQueue::kRunMessage:
        calls_->RunPending([this](const std::function<void()>& call) { Run(call); });
        return 0;
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(window_, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    case WM_SIZE:
        if (windows_) {
            windows_->Arrange(windows_->Dpi());
        }
        return 0;
    case WM_DPICHANGED: {
        // Moved to a screen of another scale: take the size the system proposes and lay the
        // controls out again with fonts of the new size.
        const auto* proposed = reinterpret_cast<const RECT*>(lParam);
        if (windows_) {
            windows_->Arrange(HIWORD(wParam));
        }
        SetWindowPos(window_, nullptr, proposed->left, proposed->top,
                     proposed->right - proposed->left, proposed->bottom - proposed->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DESTROY:
        Destroyed();
        return 0;
    case WM_NCDESTROY: {
        const HWND window = window_;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        window_ = nullptr;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    default:
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

} // namespace sonavire::win32
