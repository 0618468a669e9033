// File helpers of the Windows tests that work past the classic path limit (the shared test
// helpers go through the standard library, which stops there), and small waits.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sonavire::win32test {

bool MakeFolders(const std::string& path); // with its parents
bool WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path); // empty when it cannot be read
// The names in a folder other than "." and "..", sorted.
std::vector<std::string> NamesIn(const std::string& folder);
bool RemoveTree(const std::string& path);

// A window's text (UTF-8) and class name.
std::string TextOf(HWND window);
std::wstring ClassOf(HWND window);

// Pumps this thread's window messages until `done()` holds or `timeout` passes; returns done().
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// For as long as it lives, the process's HKEY_CURRENT_USER is a fresh empty key, so registry
// lookups can be tried with keys missing, present, or holding odd values, without touching the
// user's own.
class TScratchUserKey {
public:
    TScratchUserKey();
    ~TScratchUserKey();
    TScratchUserKey(const TScratchUserKey&) = delete;
    TScratchUserKey& operator=(const TScratchUserKey&) = delete;

    // Writes the value `name` under `keyPath` (made when missing).
    static bool Set(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data,
                    DWORD bytes);
    static bool SetText(const wchar_t* keyPath, const wchar_t* name, DWORD type,
                        const std::wstring& text);
    static bool KeyExists(const wchar_t* keyPath);
    // Makes `folder` the cache folder the "Shell Folders" key records.
    static bool SetCacheFolder(const std::string& folder);

private:
    std::wstring path_;
    HKEY key_ = nullptr;
};

inline constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
inline constexpr const wchar_t* kUserShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// A message box or other dialog of this process, as a user sees it.
struct TSeenDialog {
    bool Found = false;
    std::string Title;
    std::string Text;     // its message: the longest static text
    bool HasIcon = false; // a static showing an icon
};

// Waits on its own thread for the first dialog box of this process to show, reads it, and
// answers it with the command `answer` (IDOK, IDCANCEL...). The thread that opens the dialog
// keeps running its own modal loop meanwhile.
class TDialogAnswerer {
public:
    explicit TDialogAnswerer(int answer,
                             std::chrono::milliseconds patience = std::chrono::seconds(20));
    ~TDialogAnswerer();
    // Waits for the thread and returns what it saw.
    TSeenDialog Result();

private:
    std::thread thread_;
    TSeenDialog seen_;
};

} // namespace sonavire::win32test
