#include "Win32TestSupport.h"

#include "util/zepWin32.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace sonavire::win32test {

bool MakeFolders(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    const std::string parent = ExtractFilePath(path);
    if (parent.size() > 3 && parent.size() < path.size() &&
        !MakeFolders(parent.substr(0, parent.size() - 1))) {
        return false;
    }
    return CreateDirectoryW(WidePath(path).c_str(), nullptr) != FALSE;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                nullptr) != FALSE &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

std::string ReadFile(const std::string& path) {
    const HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    CloseHandle(file);
    return text;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW(WidePath(folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") {
            names.push_back(NarrowText(name));
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

bool RemoveTree(const std::string& path) {
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(wide.c_str()) != FALSE;
    }
    bool ok = true;
    for (const std::string& name : NamesIn(path)) {
        ok = RemoveTree(path + "\\" + name) && ok;
    }
    return RemoveDirectoryW(wide.c_str()) != FALSE && ok;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

TScratchUserKey::TScratchUserKey() {
    path_ = L"Software\\SonavireTest\\" + std::to_wstring(GetCurrentProcessId());
    RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, key_);
}

TScratchUserKey::~TScratchUserKey() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SonavireTest");
}

bool TScratchUserKey::Set(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data,
                          DWORD bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const bool ok =
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool TScratchUserKey::SetText(const wchar_t* keyPath, const wchar_t* name, DWORD type,
                              const std::wstring& text) {
    return Set(keyPath, name, type, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

bool TScratchUserKey::KeyExists(const wchar_t* keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

bool TScratchUserKey::SetCacheFolder(const std::string& folder) {
    return SetText(kShellFolders, L"Cache", REG_SZ, WideText(folder));
}

std::string TextOf(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return NarrowText(text);
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

namespace {

HWND FindOwnDialog() {
    struct TSearch {
        DWORD Process = GetCurrentProcessId();
        HWND Found = nullptr;
    } search;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<TSearch*>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == s.Process && IsWindowVisible(window) && ClassOf(window) == L"#32770") {
                s.Found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

} // namespace

TDialogAnswerer::TDialogAnswerer(int answer, std::chrono::milliseconds patience)
    : thread_([this, answer, patience] {
          const auto until = std::chrono::steady_clock::now() + patience;
          HWND dialog = nullptr;
          while ((dialog = FindOwnDialog()) == nullptr &&
                 std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (dialog == nullptr) {
              return;
          }
          seen_.Found = true;
          seen_.Title = TextOf(dialog);
          EnumChildWindows(
              dialog,
              [](HWND child, LPARAM data) -> BOOL {
                  auto& seen = *reinterpret_cast<TSeenDialog*>(data);
                  if (ClassOf(child) != L"Static") {
                      return TRUE;
                  }
                  const auto style = GetWindowLongPtrW(child, GWL_STYLE);
                  if ((style & SS_TYPEMASK) == SS_ICON) {
                      seen.HasIcon = true;
                  } else if (const std::string text = TextOf(child);
                             text.size() > seen.Text.size()) {
                      seen.Text = text;
                  }
                  return TRUE;
              },
              reinterpret_cast<LPARAM>(&seen_));
          PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
      }) {}

TDialogAnswerer::~TDialogAnswerer() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

TSeenDialog TDialogAnswerer::Result() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return seen_;
}

} // namespace sonavire::win32test
