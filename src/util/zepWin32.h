// Helpers for the Windows sources only: UTF-8 texts become UTF-16 at the OS boundary so that
// names outside the legacy code page still open, and paths too long for the classic limit are
// given in the extended form that the wide calls accept.
#pragma once

#include <windows.h>

#include "util/zepText.h"

#include <string>
#include <string_view>

namespace sonavire {

// UTF-8 to UTF-16 for any text (captions, parameters, addresses); bytes that are not UTF-8 keep
// their identity as U+DC80..U+DCFF.
inline std::wstring WideText(std::string_view text) {
    const std::u16string wide = Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

inline std::string NarrowText(std::wstring_view text) {
    return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

inline std::string NarrowText(const wchar_t* text) {
    return text == nullptr ? std::string() : NarrowText(std::wstring_view(text));
}

// Paths of this length and longer name folders and files past the classic limit (a folder's
// path must leave room for an 8.3 name below it, hence MAX_PATH - 12).
inline constexpr std::size_t kLongPathLength = MAX_PATH - 12;

// A path for the wide file calls: as given while it is short; a long one is made absolute and
// given the "\\?\" form ("\\?\UNC\" for a network path), which the calls take up to 32767
// characters. The extended form is taken literally, so it is normalised first: "/" becomes "\",
// "." and ".." parts are resolved, as the system does for short paths.
inline std::wstring WidePath(std::string_view path) {
    std::wstring wide = WideText(path);
    if (wide.size() < kLongPathLength || wide.rfind(L"\\\\?\\", 0) == 0 ||
        wide.rfind(L"\\\\.\\", 0) == 0) {
        return wide;
    }
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) {
        return wide;
    }
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) {
        return wide;
    }
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return L"\\\\?\\" + full;
    }
    return wide;
}

// The text of the calling thread's last error, e.g. "系统找不到指定的文件。 (2)" on a Chinese
// system: the system's own message and its code.
inline std::string LastErrorText(DWORD error = GetLastError()) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) {
        text = Trim(NarrowText(std::wstring_view(message, length)));
    }
    if (message != nullptr) {
        LocalFree(message);
    }
    if (text.empty()) {
        text = "Windows error";
    }
    return text + " (" + std::to_string(error) + ")";
}

} // namespace sonavire
