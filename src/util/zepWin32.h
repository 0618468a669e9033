// Helpers for the Windows sources only: UTF-8 paths become UTF-16 at the OS boundary so that
// names outside the legacy code page still open.
#pragma once

#include <windows.h>

#include <string>

#include "util/zepText.h"

namespace sonavire {

inline std::wstring WidePath(std::string_view path) {
    const std::u16string wide = Utf8ToUtf16(path);
    return std::wstring(wide.begin(), wide.end());
}

inline std::string NarrowText(const wchar_t* text) {
    const std::wstring_view view(text);
    return Utf16ToUtf8(std::u16string(view.begin(), view.end()));
}

inline std::string LastErrorText() {
    return "Windows error " + std::to_string(GetLastError());
}

} // namespace sonavire
