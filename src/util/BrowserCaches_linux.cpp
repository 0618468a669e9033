#include "util/BrowserCaches.h"

#include <cstdlib>
#include <pwd.h>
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
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        folders.CacheHome = xdg;
    } else if (!folders.Home.empty()) {
        folders.CacheHome = folders.Home + (folders.Home.back() == '/' ? ".cache" : "/.cache");
    }
    return folders;
}

} // namespace sonavire
