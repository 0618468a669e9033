// The main window on Win32: the windows built from the form description, the control adapters
// over them, and the form that handles their events. Events run their handlers inside the
// default error box's boundary; the watcher's hand-overs arrive as a private message.
#pragma once

#include <windows.h>

#include "front/win32/Win32FormBuilder.h"
#include "ui/Unit_main.h"

#include <memory>
#include <string>
#include <string_view>

namespace sonavire::gui {
class TMediaPlayerChain;
}

namespace sonavire::win32 {

class TWin32CallQueue;

// The window class the form's window is registered under.
inline constexpr const wchar_t* kFormClass = L"TForm_main";

class TWin32MainWindow {
public:
    // `shellOpen` replaces the shell opener (tests); empty: the system's (ShellOpen, which never
    // starts a program).
    // With `quitOnClose`, closing the window ends the thread's message loop.
    explicit TWin32MainWindow(const gui::TFormDesc& desc, TShellOpenMethod shellOpen = {},
                              bool quitOnClose = false);
    ~TWin32MainWindow();
    TWin32MainWindow(const TWin32MainWindow&) = delete;
    TWin32MainWindow& operator=(const TWin32MainWindow&) = delete;

    HWND Handle() const { return window_; }
    // The window of a control of the description (e.g. "BitBtn1"), or nullptr.
    HWND Control(std::string_view name) const;
    TForm_main& Form() { return *form_; }
    // The window's media player: which of its players has the file open. Only while the window
    // exists.
    const gui::TMediaPlayerChain& Player() const;
    const TFormWindows& Windows() const { return *windows_; }

    void Show(int how);
    // Runs the thread's message loop until WM_QUIT, with keyboard navigation in the window;
    // returns the quit code.
    int RunMessageLoop();

private:
    struct TAdapters;
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(HWND control, UINT code);
    void Run(const std::function<void()>& handler);
    void Destroyed();
    void SizeToClient();

    const gui::TFormDesc& desc_;
    bool quitOnClose_;
    HWND window_ = nullptr;
    std::unique_ptr<TFormWindows> windows_;
    std::shared_ptr<TWin32CallQueue> calls_;
    std::unique_ptr<TAdapters> adapters_;
    std::unique_ptr<TForm_main> form_;
};

} // namespace sonavire::win32
