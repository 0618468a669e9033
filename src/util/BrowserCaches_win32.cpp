#include "util/zepWin32.h" // windows.h first

#include "util/BrowserCaches.h"

#include <shlobj.h>

namespace sonavire {

namespace {

// The folder in the environment's `variable`, else the shell's record of folder `csidl`.
std::string KnownFolder(const wchar_t* variable, int csidl) {
    const DWORD need = GetEnvironmentVariableW(variable, nullptr, 0);
    if (need > 1) {
        std::wstring value(need, L'\0');
        const DWORD length = GetEnvironmentVariableW(variable, value.data(), need);
        if (length > 0 && length < need) {
            value.resize(length);
            return NarrowText(value);
        }
    }
    // Not in the environment: the shell's own record of the folder.
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) {
        return NarrowText(path);
    }
    return {};
}

} // namespace

TUserFolders CurrentUserFolders() {
    TUserFolders folders;
    folders.LocalAppData = KnownFolder(L"LOCALAPPDATA", CSIDL_LOCAL_APPDATA);
    folders.AppData = KnownFolder(L"APPDATA", CSIDL_APPDATA);
    return folders;
}

} // namespace sonavire
