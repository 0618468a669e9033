#include "util/zepWin32.h"

#include "util/zepreg.h"

#include <stdexcept>

namespace sonavire {
namespace {

// Reads the string value "Cache" of the key, creating the key when it is missing.
std::string ReadCacheValue(const wchar_t* keyPath) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0;
    DWORD bytes = 0;
    std::string result;
    LSTATUS status = RegQueryValueExW(key, L"Cache", nullptr, &type, nullptr, &bytes);
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
        RegCloseKey(key);
        throw std::runtime_error("'Cache' 的数据类型是无效的");
    }
    if (status == ERROR_SUCCESS && bytes > 0) {
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        status = RegQueryValueExW(key, L"Cache", nullptr, &type,
                                  reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (status == ERROR_SUCCESS) {
            result = NarrowText(value.c_str());
        }
    }
    RegCloseKey(key);
    return result;
}

} // namespace

std::string GetCacheFolder() {
    std::string folder =
        ReadCacheValue(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
    if (folder.empty()) {
        folder = ReadCacheValue(
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
    }
    return folder;
}

} // namespace sonavire
