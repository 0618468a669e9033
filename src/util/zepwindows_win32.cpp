#include "util/zepWin32.h" // windows.h first: shellapi.h needs its definitions

#include "util/zepText.h"
#include "util/zepwindows.h"

#include <iterator>
#include <shellapi.h>

namespace sonavire {

namespace detail {

bool SystemRunsAsProgram(const std::string& /*target*/, const std::string& ext) {
    // Whatever this system lists as runnable by name.
    if (ext.empty()) {
        return false;
    }
    wchar_t pathExt[2048] = {};
    const DWORD length = GetEnvironmentVariableW(L"PATHEXT", pathExt, std::size(pathExt));
    if (length == 0 || length >= std::size(pathExt)) {
        return false;
    }
    const std::string listed = ";" + LowerCase(NarrowText(pathExt)) + ";";
    return listed.find(";" + ext + ";") != std::string::npos;
}

} // namespace detail

bool ShellOpen(const std::string& target, const std::string& params) {
    if (RunsAsProgram(target)) {
        return false;
    }
    // The working folder is the folder part of the target. An address has none: the shell is
    // given no folder rather than the text up to the scheme's colon.
    const std::wstring folder =
        HasScheme(target) ? std::wstring() : WideText(ExtractFilePath(target));
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        GetActiveWindow(), nullptr, WideText(target).c_str(), WideText(params).c_str(),
        folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL));
    return result > 32;
}

} // namespace sonavire
