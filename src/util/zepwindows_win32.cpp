#include "util/zepWin32.h" // windows.h first: shellapi.h needs its definitions

#include <shellapi.h>

#include "util/zepwindows.h"

namespace sonavire {
namespace {

// A web address or other "scheme:" target, as opposed to a path ("C:\..." has a one-letter
// drive where a scheme would be).
bool HasScheme(const std::string& target) {
    const auto colon = target.find(':');
    return colon != std::string::npos && colon > 1 &&
           target.find_first_of("\\/") > colon;
}

} // namespace

bool ShellOpen(const std::string& target, const std::string& params) {
    // The working folder is the folder part of the target. An address has none: the shell is
    // given no folder rather than the text up to the scheme's colon.
    const std::wstring folder = HasScheme(target) ? std::wstring() : WideText(ExtractFilePath(target));
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        GetActiveWindow(), nullptr, WideText(target).c_str(), WideText(params).c_str(),
        folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL));
    return result > 32;
}

} // namespace sonavire
