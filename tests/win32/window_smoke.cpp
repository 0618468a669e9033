// Smoke test of the real window: starts sonavire.exe, finds its window and checks that it shows
// its controls, starts watching a fresh folder, creates a music file there, and reads the list
// and the details back through the window's own controls, as another program would. Then it
// closes the window while it is still watching: the program must end by itself, with status 0.
//
// Usage: window_smoke SONAVIRE.EXE
// With SONAVIRE_SCREENSHOT set to a file name, a picture of the window (24-bit BMP) is saved
// there once the file is listed and its details shown.
#include "util/zepWin32.h" // windows.h first

#include <chrono>
#include <commctrl.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <shellapi.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonavire::NarrowText;
using sonavire::WideText;

int failures = 0;

void Say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool Check(bool ok, const std::string& what) {
    Say((ok ? "ok    " : "FAIL  ") + what);
    if (!ok) {
        ++failures;
    }
    return ok;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string TextOf(HWND window) {
    // WM_GETTEXT is carried across processes with its buffer.
    wchar_t text[1024] = {};
    SendMessageW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
    return NarrowText(text);
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

std::vector<HWND> Descendants(HWND window) {
    std::vector<HWND> all;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

HWND Find(const std::vector<HWND>& windows, const wchar_t* className, const std::string& text) {
    for (HWND w : windows) {
        if (lstrcmpiW(ClassOf(w).c_str(), className) == 0 && (text.empty() || TextOf(w) == text)) {
            return w;
        }
    }
    return nullptr;
}

HWND FindToolTips(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM out) -> BOOL {
            if (lstrcmpiW(ClassOf(w).c_str(), TOOLTIPS_CLASSW) == 0) {
                *reinterpret_cast<HWND*>(out) = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The length of a status bar panel's text (the text itself cannot be read from another
// process: the status bar's messages carry no buffer across).
int PanelLength(HWND bar, int panel) {
    return LOWORD(SendMessageW(bar, SB_GETTEXTLENGTHW, panel, 0));
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
}

// An MP3 stand-in: frames of 0xFF and an ID3v1 trailer with title and artist.
std::string TaggedMp3(const std::string& title, const std::string& artist) {
    std::string trailer(128, '\0');
    trailer.replace(0, 3, "TAG");
    trailer.replace(3, title.size(), title);
    trailer.replace(33, artist.size(), artist);
    return std::string(600, '\xFF') + trailer;
}

bool SaveBitmap(HWND window, const std::string& path) {
    RECT r{};
    GetWindowRect(window, &r);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height; // bottom-up, as BMP files store rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD imageSize = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42; // "BM"
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + imageSize;
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file.append(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    file.append(static_cast<const char*>(bits), imageSize);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return WriteFileBytes(path, file);
}

std::string FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH] = {};
    GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return NarrowText(full);
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) {
        Say("usage: window_smoke SONAVIRE.EXE");
        return 2;
    }
    const std::string program = FullPath(argv[1]);
    LocalFree(argv);

    // A fresh folder to watch, with a name outside the legacy code pages.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::string folder =
        NarrowText(temp) + "sonavire-smoke-" + std::to_string(GetCurrentProcessId()) + " 监视 Ω";
    CreateDirectoryW(WideText(folder).c_str(), nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + WideText(program) + L"\"";
    if (!Check(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process) != FALSE,
               "starts " + program)) {
        return 1;
    }
    HWND window = nullptr;
    WaitFor(
        [&] {
            window = FindWindowW(L"TForm_main", L"Sonavire");
            return window != nullptr && IsWindowVisible(window);
        },
        60s);
    if (!Check(window != nullptr, "the window \"Sonavire\" opens")) {
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    DWORD windowProcess = 0;
    const DWORD uiThread = GetWindowThreadProcessId(window, &windowProcess);
    Check(windowProcess == process.dwProcessId, "the window belongs to the started program");

    const std::vector<HWND> controls = Descendants(window);
    for (const char* caption :
         {"开始监视", "播放音乐", "停止播放", "搜索音乐", "自动更名", "另存为"}) {
        const HWND button = Find(controls, L"Button", caption);
        Check(button != nullptr && IsWindowVisible(button), std::string("button ") + caption);
    }
    Check(Find(controls, L"Button", "监视所有创建文件") != nullptr, "check box 监视所有创建文件");
    for (const char* caption : {"了解兼职信息", "下载更多的免费软件"}) {
        Check(Find(controls, L"Static", caption) != nullptr, std::string("link ") + caption);
    }
    const HWND maskLabel = Find(controls, L"Static", "监视音乐");
    const HWND folderLabel = Find(controls, L"Static", "监视磁盘");
    const HWND maskEdit = maskLabel ? GetWindow(maskLabel, GW_HWNDNEXT) : nullptr;
    const HWND folderEdit = folderLabel ? GetWindow(folderLabel, GW_HWNDNEXT) : nullptr;
    Check(maskEdit != nullptr && ClassOf(maskEdit) == L"Edit" &&
              TextOf(maskEdit) == "*.wav;*.mp3;*.wma",
          "the edit after 监视音乐 holds the mask *.wav;*.mp3;*.wma");
    Check(folderEdit != nullptr && ClassOf(folderEdit) == L"Edit",
          "the edit after 监视磁盘 holds the folder: " + (folderEdit ? TextOf(folderEdit) : ""));
    Check(Find(controls, L"ReBarWindow32", "") != nullptr, "the cool bar");

    const HWND list = Find(controls, L"ListBox", "");
    const HWND status = Find(controls, STATUSCLASSNAMEW, "");
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    Check(list != nullptr && (GetWindowLongPtrW(list, GWL_STYLE) & LBS_EXTENDEDSEL) != 0 &&
              SendMessageW(list, LB_GETITEMHEIGHT, 0, 0) == MulDiv(16, dpi, 96),
          "an extended-selection list with items 16 pixels high");
    Check(status != nullptr && SendMessageW(status, SB_GETPARTS, 0, 0) == 5 &&
              PanelLength(status, 2) == 12,
          "a status bar of five panels (the details' four and the messages'), the third showing "
          "the 12-character slogan");
    const HWND tips = FindToolTips(uiThread);
    Check(tips != nullptr && SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0) == 7, "seven tooltips");
    if (failures > 0 || list == nullptr || status == nullptr || folderEdit == nullptr) {
        TerminateProcess(process.hProcess, 1);
        return 1;
    }

    // Start watching the fresh folder.
    const HWND start = Find(controls, L"Button", "开始监视");
    SendMessageW(folderEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(WideText(folder).c_str()));
    SendMessageW(start, BM_CLICK, 0, 0);
    Check(WaitFor([&] { return TextOf(start) == "中止监视"; }, 10s),
          "start (BitBtn1) begins watching: its caption reads 中止监视");

    // A page the mask does not take, then a music file: only the music file is listed.
    const std::string song = folder + "\\捕获 Ω.mp3";
    WriteFileBytes(folder + "\\page.html", "<html></html>");
    WriteFileBytes(song, TaggedMp3("Smoke", "Wine"));
    const bool listed = WaitFor([&] { return SendMessageW(list, LB_GETCOUNT, 0, 0) >= 1; }, 20s);
    std::string first;
    if (listed) {
        wchar_t text[MAX_PATH * 2] = {};
        SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
        first = NarrowText(text);
    }
    Check(listed && first == song, "the new file is listed: " + first);
    std::this_thread::sleep_for(1s);
    Check(SendMessageW(list, LB_GETCOUNT, 0, 0) == 1, "the page is not listed");

    // A click on the entry shows its details: "歌曲：Smoke" and "艺术家：Wine".
    const int itemHeight = static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
    const LPARAM at = MAKELPARAM(8, itemHeight / 2);
    PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
    Check(WaitFor([&] { return PanelLength(status, 0) == 8 && PanelLength(status, 1) == 8; }, 10s),
          "clicking the entry shows its title and artist in the status bar");

    if (const char* shot = std::getenv("SONAVIRE_SCREENSHOT"); shot != nullptr && *shot != '\0') {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        std::this_thread::sleep_for(1500ms);
        Check(SaveBitmap(window, FullPath(WideText(shot))),
              std::string("screenshot saved: ") + shot);
    }

    // Closing while watching: the program ends by itself, with status 0.
    PostMessageW(window, WM_CLOSE, 0, 0);
    const bool ended = WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    Check(ended && code == 0, "closing the window while watching ends the program (status " +
                                  std::to_string(code) + ")");
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    DeleteFileW(WideText(song).c_str());
    DeleteFileW(WideText(folder + "\\page.html").c_str());
    RemoveDirectoryW(WideText(folder).c_str());
    Say(failures == 0 ? "window smoke test passed" : "window smoke test FAILED");
    return failures == 0 ? 0 : 1;
}
