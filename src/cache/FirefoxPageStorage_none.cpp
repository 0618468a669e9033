// A build without snappy (or SQLite) reads no Firefox page storage: its rows name the layouts
// and read nothing.
#include "cache/CacheLayouts.h"
#include "cache/FirefoxPageStorage.h"

namespace sonavire {

const TCacheLayout& FirefoxDomCacheLayout() {
    static const TCacheLayout layout{.Id = TEntryLayout::FirefoxDomCache,
                                     .Name = "firefox-dom-cache"};
    return layout;
}

const TCacheLayout& FirefoxIndexedDbLayout() {
    static const TCacheLayout layout{.Id = TEntryLayout::FirefoxIndexedDb, .Name = "firefox-idb"};
    return layout;
}

} // namespace sonavire
