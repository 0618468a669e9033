// Sonavire on Windows: start-up and message loop of the window.
#include "util/zepWin32.h" // windows.h first

#include "front/win32/Win32MainWindow.h"

#include <commctrl.h>
#include <ole2.h>
#include <shellapi.h>
#include <stdexcept>
#include <string>

namespace {

// A window program has no console of its own: --version and --help are written to the console
// or pipe it was started from, if any.
void Print(const std::wstring& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    }
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        const std::string utf8 = sonavire::NarrowText(text);
        WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

// Answers --version and --help; true when the program should end without a window. `searched`
// gets the folder of --search FOLDER.
bool AnswerOptions(std::string& searched) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr) {
        return false;
    }
    bool answered = false;
    for (int i = 1; i < count && !answered; ++i) {
        const std::wstring_view arg = args[i];
        if (arg == L"--search" && i + 1 < count) {
            searched = sonavire::NarrowText(args[i + 1]);
        } else if (arg == L"--version") {
            Print(L"sonavire " SONAVIRE_VERSION "\n");
            answered = true;
        } else if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            Print(L"Usage: sonavire [OPTIONS]\n"
                  L"Opens the window that catches music files a web browser keeps in its\n"
                  L"cache folder.\n\n"
                  L"Options:\n"
                  L"  -h, --help        Print this help message and exit\n"
                  L"  --version         Print the version and exit\n"
                  L"  --search FOLDER   Start with FOLDER in the folder box, searching it\n"
                  L"                    for music\n");
            answered = true;
        }
    }
    LocalFree(args);
    return answered;
}

} // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int show) {
    std::string searched;
    if (AnswerOptions(searched)) {
        return 0;
    }
    // The shell's folder browser and the file dialogs need a single-threaded apartment.
    const HRESULT ole = OleInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_COOL_CLASSES |
                                                       ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    int code = 0;
    try {
        sonavire::win32::TWin32MainWindow window(sonavire::FormMainDescription(), {}, true);
        window.Show(show);
        if (!searched.empty()) {
            window.Form().SearchFolder(searched);
        }
        code = window.RunMessageLoop();
    } catch (const std::exception& e) {
        MessageBoxW(nullptr, sonavire::WideText(e.what()).c_str(), L"Sonavire",
                    MB_OK | MB_ICONERROR);
        code = 1;
    }
    if (SUCCEEDED(ole)) {
        OleUninitialize();
    }
    return code;
}
