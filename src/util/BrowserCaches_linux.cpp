#include "util/BrowserCaches.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sonavire {
namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    // No $HOME (a service, a stripped environment): the user database knows it.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

} // namespace

TUserFolders CurrentUserFolders() {
    TUserFolders folders;
    folders.Home = HomeFolder();
    // $XDG_..._HOME when absolute, else the home folder's own.
    const auto xdgFolder = [&](const char* variable, const char* inHome) {
        const char* xdg = std::getenv(variable);
        if (xdg != nullptr && xdg[0] == '/') {
            return std::string(xdg);
        }
        if (folders.Home.empty()) {
            return std::string();
        }
        return folders.Home + (folders.Home.back() == '/' ? "" : "/") + inHome;
    };
    folders.CacheHome = xdgFolder("XDG_CACHE_HOME", ".cache");
    folders.ConfigHome = xdgFolder("XDG_CONFIG_HOME", ".config");
    return folders;
}

} // namespace sonavire
