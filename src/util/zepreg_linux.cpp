#include "util/zepreg.h"

#include <cstdlib>
#include <string_view>

namespace sonavire {

std::string GetCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    std::string folder = home;
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder + ".cache";
}

} // namespace sonavire
