#include "util/BrowserCaches.h"

#include "util/zepFile.h"
#include "util/zepFolderListing.h"
#include "util/zepText.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sonavire {
namespace {

// A browser of Chromium's family: where it keeps its profiles below each base folder ('/'
// separates the parts; nullptr: not packaged that way).
struct TChromiumBrowser {
    const char* Browser;
    const char* Windows; // below %LOCALAPPDATA%
    const char* Linux;   // below a cache folder
    const char* Snap;    // the Snap's name
    const char* Flatpak; // the Flatpak's id
};

constexpr TChromiumBrowser kChromiumBrowsers[] = {
    {"Chrome", "Google/Chrome/User Data", "google-chrome", nullptr, "com.google.Chrome"},
    {"Edge", "Microsoft/Edge/User Data", "microsoft-edge", nullptr, "com.microsoft.Edge"},
    {"Brave", "BraveSoftware/Brave-Browser/User Data", "BraveSoftware/Brave-Browser", "brave",
     "com.brave.Browser"},
    {"Vivaldi", "Vivaldi/User Data", "vivaldi", "vivaldi", "com.vivaldi.Vivaldi"},
    {"Opera", "Opera Software/Opera Stable", "opera", "opera", "com.opera.Opera"},
    {"Opera GX", "Opera Software/Opera GX Stable", nullptr, nullptr, nullptr},
    {"Chromium", "Chromium/User Data", "chromium", "chromium", "org.chromium.Chromium"},
};

// Firefox's profiles, as above.
constexpr TChromiumBrowser kFirefox = {"Firefox", "Mozilla/Firefox/Profiles", "mozilla/firefox",
                                       "firefox", "org.mozilla.firefox"};

// `base` and the '/'-separated `relative` joined with the system's separator.
std::string Join(std::string_view base, std::string_view relative) {
    std::string path(base);
    while (path.size() > 1 && kPathDelimiters.find(path.back()) != std::string_view::npos &&
           path.back() != ':') {
        path.pop_back();
    }
    path += kPathSeparator;
    for (const char c : relative) {
        path += c == '/' ? kPathSeparator : c;
    }
    return path;
}

bool IsFolder(const std::string& path) {
    TFolderListing listing;
    return listing.Open(path);
}

// "Profile 2" before "Profile 10": runs of digits compare by their value.
bool NaturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && digit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && digit(b[endB])) {
                ++endB;
            }
            // Without leading zeros, the longer run is the larger number.
            std::string_view runA = a.substr(i, endA - i);
            std::string_view runB = b.substr(j, endB - j);
            runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
            runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
            if (runA.size() != runB.size()) {
                return runA.size() < runB.size();
            }
            if (runA != runB) {
                return runA < runB;
            }
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            }
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The folders in `folder` (links to folders too), "Default" first, then in natural order.
std::vector<std::string> Profiles(const std::string& folder) {
    std::vector<std::string> names;
    TFolderListing listing;
    if (!listing.Open(folder)) {
        return names;
    }
    TFolderEntry entry;
    while (listing.Next(entry)) {
        if (entry.Kind == TEntryKind::Folder || entry.Kind == TEntryKind::LinkedFolder) {
            names.push_back(entry.Name);
        }
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        if ((a == "Default") != (b == "Default")) {
            return a == "Default";
        }
        return NaturalLess(a, b);
    });
    return names;
}

std::string DisplayName(const std::string& browser, const std::string& profileLabel,
                        TCacheKind kind = TCacheKind::Http) {
    return browser + "（" + profileLabel + "）" +
           (kind == TCacheKind::PageStorage ? "网页存储" : "缓存");
}

// The label of a Chromium-family profile: 默认 for "Default" and for a browser's one profile.
std::string ChromiumLabel(const std::string& profile) {
    return profile.empty() || profile == "Default" ? "默认" : profile;
}

// "abcd1234.default-release" is the Firefox profile named "default-release".
std::string FirefoxLabel(const std::string& profile) {
    const std::size_t dot = profile.find('.');
    return dot != std::string::npos && dot + 1 < profile.size() ? profile.substr(dot + 1) : profile;
}

// A Chromium-family profile folder's HTTP cache: Cache/Cache_Data, else (before 2021) Cache;
// empty when it has none.
std::string ChromiumCacheOf(const std::string& profileFolder) {
    std::string cache = Join(profileFolder, "Cache/Cache_Data");
    if (!IsFolder(cache)) {
        cache = Join(profileFolder, "Cache");
        if (!IsFolder(cache)) {
            return {};
        }
    }
    return cache;
}

// Whether a Chromium-family profile folder holds page storage.
bool HasChromiumPageStorage(const std::string& profileFolder) {
    return IsFolder(Join(profileFolder, "Service Worker/CacheStorage")) ||
           IsFolder(Join(profileFolder, "IndexedDB"));
}

// A Chromium-family browser's caches below `root`: the root itself when it is the one profile
// (Opera), then each profile folder in it.
void AddChromiumCaches(const std::string& browser, const std::string& root,
                       std::vector<TBrowserCache>& found) {
    if (!IsFolder(root)) {
        return;
    }
    std::vector<std::string> profiles = Profiles(root);
    profiles.insert(profiles.begin(), std::string());
    for (const std::string& profile : profiles) {
        const std::string cache = ChromiumCacheOf(profile.empty() ? root : Join(root, profile));
        if (!cache.empty()) {
            found.push_back(
                {browser, profile, DisplayName(browser, ChromiumLabel(profile)), cache});
        }
    }
}

// The same browser's page storage below `root`, the folder of its profiles' settings.
void AddChromiumPageStorage(const std::string& browser, const std::string& root,
                            std::vector<TBrowserCache>& found) {
    if (!IsFolder(root)) {
        return;
    }
    std::vector<std::string> profiles = Profiles(root);
    profiles.insert(profiles.begin(), std::string());
    for (const std::string& profile : profiles) {
        const std::string folder = profile.empty() ? root : Join(root, profile);
        if (HasChromiumPageStorage(folder)) {
            found.push_back({browser, profile,
                             DisplayName(browser, ChromiumLabel(profile), TCacheKind::PageStorage),
                             folder, TCacheKind::PageStorage});
        }
    }
}

// Firefox's caches below `root`, the folder of its profiles: each profile's cache2.
void AddFirefoxCaches(const std::string& browser, const std::string& root,
                      std::vector<TBrowserCache>& found) {
    for (const std::string& profile : Profiles(root)) {
        const std::string cache = Join(Join(root, profile), "cache2");
        if (IsFolder(cache)) {
            found.push_back({browser, profile, DisplayName(browser, FirefoxLabel(profile)), cache});
        }
    }
}

// Firefox's page storage below `root`, the folder of its profiles: each one's storage/default.
void AddFirefoxPageStorage(const std::string& browser, const std::string& root,
                           std::vector<TBrowserCache>& found) {
    for (const std::string& profile : Profiles(root)) {
        const std::string storage = Join(Join(root, profile), "storage/default");
        if (IsFolder(storage)) {
            found.push_back({browser, profile,
                             DisplayName(browser, FirefoxLabel(profile), TCacheKind::PageStorage),
                             storage, TCacheKind::PageStorage});
        }
    }
}

using TAddFound = void (*)(const std::string& browser, const std::string& root,
                           std::vector<TBrowserCache>& found);

// One way a browser is installed: its name ("Chrome Snap") and the folders of its profiles'
// caches and of their settings (empty: not looked at).
struct TPlace {
    std::string Browser;
    std::string CacheRoot;
    std::string StorageRoot;
};

// A place's caches, each profile's page storage right after its HTTP cache, the page storage
// of profiles without one after them.
void AddPlace(const TPlace& place, TAddFound addCaches, TAddFound addStorage,
              std::vector<TBrowserCache>& found) {
    std::vector<TBrowserCache> caches;
    std::vector<TBrowserCache> storage;
    if (!place.CacheRoot.empty()) {
        addCaches(place.Browser, place.CacheRoot, caches);
    }
    if (!place.StorageRoot.empty()) {
        addStorage(place.Browser, place.StorageRoot, storage);
    }
    for (TBrowserCache& cache : caches) {
        const std::string profile = cache.Profile;
        found.push_back(std::move(cache));
        const auto own = std::find_if(storage.begin(), storage.end(),
                                      [&](const TBrowserCache& s) { return s.Profile == profile; });
        if (own != storage.end()) {
            found.push_back(std::move(*own));
            storage.erase(own);
        }
    }
    for (TBrowserCache& s : storage) {
        found.push_back(std::move(s));
    }
}

// Every place a Chromium-family browser is looked for, in order: Windows' own, Linux's, the
// Snap's, the Flatpak's.
std::vector<TPlace> ChromiumPlaces(const TChromiumBrowser& b, const TUserFolders& folders) {
    std::vector<TPlace> places;
    const std::string browser = b.Browser;
    if (!folders.LocalAppData.empty() && b.Windows != nullptr) {
        const std::string root = Join(folders.LocalAppData, b.Windows);
        places.push_back({browser, root, root});
    }
    if (b.Linux == nullptr) {
        return places;
    }
    places.push_back({browser, folders.CacheHome.empty() ? "" : Join(folders.CacheHome, b.Linux),
                      folders.ConfigHome.empty() ? "" : Join(folders.ConfigHome, b.Linux)});
    if (folders.Home.empty()) {
        return places;
    }
    if (b.Snap != nullptr) {
        const std::string snap = std::string("snap/") + b.Snap;
        places.push_back({browser + " Snap", Join(folders.Home, snap + "/common/.cache/" + b.Linux),
                          Join(folders.Home, snap + "/current/.config/" + b.Linux)});
    }
    if (b.Flatpak != nullptr) {
        const std::string app = std::string(".var/app/") + b.Flatpak;
        places.push_back({browser + " Flatpak", Join(folders.Home, app + "/cache/" + b.Linux),
                          Join(folders.Home, app + "/config/" + b.Linux)});
    }
    return places;
}

// The same for Firefox, whose profiles' settings lie apart from their caches on both systems.
std::vector<TPlace> FirefoxPlaces(const TUserFolders& folders) {
    std::vector<TPlace> places;
    if (!folders.LocalAppData.empty() || !folders.AppData.empty()) {
        places.push_back(
            {"Firefox",
             folders.LocalAppData.empty() ? "" : Join(folders.LocalAppData, kFirefox.Windows),
             folders.AppData.empty() ? "" : Join(folders.AppData, kFirefox.Windows)});
    }
    places.push_back({"Firefox",
                      folders.CacheHome.empty() ? "" : Join(folders.CacheHome, kFirefox.Linux),
                      folders.Home.empty() ? "" : Join(folders.Home, ".mozilla/firefox")});
    if (folders.Home.empty()) {
        return places;
    }
    const std::string snap = std::string("snap/") + kFirefox.Snap + "/common/";
    places.push_back({"Firefox Snap", Join(folders.Home, snap + ".cache/" + kFirefox.Linux),
                      Join(folders.Home, snap + ".mozilla/firefox")});
    const std::string app = std::string(".var/app/") + kFirefox.Flatpak + "/";
    places.push_back({"Firefox Flatpak", Join(folders.Home, app + "cache/" + kFirefox.Linux),
                      Join(folders.Home, app + ".mozilla/firefox")});
    return places;
}

// Whether `name`, a folder of the configuration folder, is a browser's own there.
bool IsBrowsersFolder(std::string_view name) {
    for (const TChromiumBrowser& b : kChromiumBrowsers) {
        if (b.Linux != nullptr) {
            const std::string_view folder = b.Linux;
            if (name == folder.substr(0, folder.find('/'))) {
                return true;
            }
        }
    }
    return name == "mozilla";
}

// The Chromium-based apps below `base`: each folder "<app>" whose Cache/Cache_Data holds a
// cache's index, and its page storage.
void AddApps(const std::string& base, bool passOverBrowsers, std::vector<TBrowserCache>& found) {
    if (base.empty()) {
        return;
    }
    for (const std::string& app : Profiles(base)) {
        if (passOverBrowsers && IsBrowsersFolder(app)) {
            continue;
        }
        const std::string folder = Join(base, app);
        const std::string cache = Join(folder, "Cache/Cache_Data");
        if (!RegularFileExists(Join(cache, "index"))) {
            continue;
        }
        found.push_back({app, "", DisplayName(app, "默认"), cache});
        if (HasChromiumPageStorage(folder)) {
            found.push_back({app, "", DisplayName(app, "默认", TCacheKind::PageStorage), folder,
                             TCacheKind::PageStorage});
        }
    }
}

} // namespace

std::vector<TBrowserCache> FindBrowserCaches(const TUserFolders& folders) {
    std::vector<TBrowserCache> found;
    for (const TChromiumBrowser& b : kChromiumBrowsers) {
        for (const TPlace& place : ChromiumPlaces(b, folders)) {
            AddPlace(place, AddChromiumCaches, AddChromiumPageStorage, found);
        }
    }
    for (const TPlace& place : FirefoxPlaces(folders)) {
        AddPlace(place, AddFirefoxCaches, AddFirefoxPageStorage, found);
    }
    AddApps(folders.AppData, false, found);
    AddApps(folders.LocalAppData, false, found);
    AddApps(folders.ConfigHome, true, found);
    return found;
}

std::vector<TBrowserCache> FindBrowserCaches() {
    return FindBrowserCaches(CurrentUserFolders());
}

} // namespace sonavire
