#include "util/zepWin32.h" // windows.h first

#include "util/BrowserCaches.h"

#include <shlobj.h>

namespace sonavire {

TUserFolders CurrentUserFolders() {
    TUserFolders folders;
    const DWORD need = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (need > 1) {
        std::wstring value(need, L'\0');
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), need);
        if (length > 0 && length < need) {
            value.resize(length);
            folders.LocalAppData = NarrowText(value);
            return folders;
        }
    }
    // Not in the environment: the shell's own record of the folder.
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(
            SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
        folders.LocalAppData = NarrowText(path);
    }
    return folders;
}

} // namespace sonavire
