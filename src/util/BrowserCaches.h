// The caches of the browsers installed for the current user, found where today's browsers keep
// them, each with a name for people ("Chrome（默认）缓存"). A window offers them as folders to
// watch; `sonavire-cli caches` prints them.
//
// Where they are looked for (<profile> is each folder below that holds the cache):
//   Windows, below %LOCALAPPDATA%:
//     Google\Chrome, Microsoft\Edge, BraveSoftware\Brave-Browser, Vivaldi, Chromium:
//         <browser>\User Data\<profile>\Cache\Cache_Data
//     Opera Software\Opera Stable and Opera GX Stable: the folder is the profile itself
//         (…\Opera Stable\Cache\Cache_Data), or holds profiles as the others do
//     Mozilla\Firefox\Profiles\<profile>\cache2
//   Linux, below the cache folder ($XDG_CACHE_HOME, else ~/.cache), below each Snap's
//   ~/snap/<name>/common/.cache and each Flatpak's ~/.var/app/<id>/cache:
//     google-chrome, microsoft-edge, BraveSoftware/Brave-Browser, vivaldi, opera, chromium:
//         <browser>/<profile>/Cache/Cache_Data
//     mozilla/firefox/<profile>/cache2
// A Chromium-family profile whose Cache folder has no Cache_Data (versions before 2021) gives
// its Cache folder.
//
// Only folders are looked at: nothing is created, written, opened for writing or locked, and
// nothing raises. Browsers that are not installed, and unreadable folders, are passed over.
#pragma once

#include <string>
#include <vector>

namespace sonavire {

struct TBrowserCache {
    // The browser, with how it is packaged when not natively: "Chrome", "Edge", "Brave",
    // "Vivaldi", "Opera", "Opera GX", "Chromium", "Firefox", "Chromium Snap",
    // "Firefox Flatpak"...
    std::string Browser;
    // The profile's folder name ("Default", "Profile 1", "abcd1234.default-release"); empty for
    // a browser whose own folder is its one profile (Opera).
    std::string Profile;
    // For people: "<browser>（<profile>）缓存", where a Chromium-family "Default" profile (and a
    // browser's one profile) reads 默认 and a Firefox profile is named by the part of its folder
    // name after the first dot ("default-release"): "Chrome（默认）缓存",
    // "Firefox（default-release）缓存".
    std::string Name;
    // The cache folder, in the system's form, without a trailing separator.
    std::string Path;
};

// The current user's folders the browsers' caches are below, as the system gives them; empty
// when not known. One source per system.
struct TUserFolders {
    std::string Home;         // Linux: $HOME, else the user database's home folder
    std::string CacheHome;    // Linux: $XDG_CACHE_HOME when absolute, else Home/.cache
    std::string LocalAppData; // Windows: %LOCALAPPDATA%, else the system's "Local AppData"
};
TUserFolders CurrentUserFolders();

// The caches found below `folders` (an empty folder is not looked at): browsers in the order
// Chrome, Edge, Brave, Vivaldi, Opera, Opera GX, Chromium, Firefox, each first as installed
// natively, then as a Snap, then as a Flatpak; a browser's profiles "Default" (or the one
// profile) first, then by name.
std::vector<TBrowserCache> FindBrowserCaches(const TUserFolders& folders);
// The same below the current user's folders.
std::vector<TBrowserCache> FindBrowserCaches();

} // namespace sonavire
