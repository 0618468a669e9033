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
// Beside each profile's HTTP cache comes its page storage (网页存储), what pages keep for
// offline play, when the profile has any. One offered folder holds all of it, so that one
// search or watch covers every kind:
//   Chromium's family: the profile folder itself, which holds "Service Worker/CacheStorage" and
//     "IndexedDB" (on Windows also its HTTP cache, offered on its own line too); the profiles
//     are where the caches are on Windows, below the configuration folder on Linux
//     ($XDG_CONFIG_HOME, else ~/.config; a Snap's ~/snap/<name>/current/.config, a Flatpak's
//     ~/.var/app/<id>/config);
//   Firefox: the profile's "storage/default" (every origin's DOM cache and IndexedDB), the
//     profiles below %APPDATA%\Mozilla\Firefox\Profiles on Windows, ~/.mozilla/firefox on
//     Linux (a Snap's ~/snap/firefox/common/.mozilla/firefox, a Flatpak's
//     ~/.var/app/<id>/.mozilla/firefox).
// Then the desktop apps built on Chromium (Electron, CEF), each of which keeps one profile in
// a folder of its own: a folder "<app>/Cache/Cache_Data" holding a cache's "index" below
// %APPDATA% and %LOCALAPPDATA% on Windows, below the configuration folder on Linux (the
// browsers' own folders there passed over), offered as "<app>（默认）缓存", and its page storage
// ("<app>（默认）网页存储": the app's folder) when it has any.
//
// Only folders are looked at: nothing is created, written, opened for writing or locked, and
// nothing raises. Browsers that are not installed, and unreadable folders, are passed over.
#pragma once

#include <string>
#include <vector>

namespace sonavire {

enum class TCacheKind {
    Http,        // the HTTP cache
    PageStorage, // what pages keep themselves: CacheStorage, IndexedDB (Firefox: DOM cache too)
};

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
    // Page storage is named "<browser>（<profile>）网页存储" (its word in place of 缓存).
    TCacheKind Kind = TCacheKind::Http;
};

// The current user's folders the browsers' caches are below, as the system gives them; empty
// when not known. One source per system.
struct TUserFolders {
    std::string Home;            // Linux: $HOME, else the user database's home folder
    std::string CacheHome;       // Linux: $XDG_CACHE_HOME when absolute, else Home/.cache
    std::string LocalAppData;    // Windows: %LOCALAPPDATA%, else the system's "Local AppData"
    std::string ConfigHome = {}; // Linux: $XDG_CONFIG_HOME when absolute, else Home/.config
    std::string AppData = {};    // Windows: %APPDATA%, else the system's "AppData" (roaming)
};
TUserFolders CurrentUserFolders();

// The caches found below `folders` (an empty folder is not looked at): browsers in the order
// Chrome, Edge, Brave, Vivaldi, Opera, Opera GX, Chromium, Firefox, each first as installed
// natively, then as a Snap, then as a Flatpak; a browser's profiles "Default" (or the one
// profile) first, then by name, each profile's page storage right after its HTTP cache (a
// profile with page storage only after them); then the apps by their folders' names.
std::vector<TBrowserCache> FindBrowserCaches(const TUserFolders& folders);
// The same below the current user's folders.
std::vector<TBrowserCache> FindBrowserCaches();

} // namespace sonavire
