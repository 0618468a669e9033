#include "util/zepWin32.h" // windows.h first: shellapi.h needs its definitions

#include <shellapi.h>

#include "util/zepwindows.h"

namespace sonavire {

bool ShellOpen(const std::string& target, const std::string& params) {
    // The working folder is the folder part of the target (for a web address the text up to
    // the scheme's colon, which the shell ignores).
    const std::wstring folder = WidePath(ExtractFilePath(target));
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(GetActiveWindow(), nullptr, WidePath(target).c_str(),
                      WidePath(params).c_str(), folder.c_str(), SW_SHOWNORMAL));
    return result > 32;
}

} // namespace sonavire
