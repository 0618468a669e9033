#include "util/BrowserCaches.h"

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

std::string DisplayName(const std::string& browser, const std::string& profileLabel) {
    return browser + "（" + profileLabel + "）缓存";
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
        const std::string folder = profile.empty() ? root : Join(root, profile);
        std::string cache = Join(folder, "Cache/Cache_Data");
        if (!IsFolder(cache)) {
            cache = Join(folder, "Cache");
            if (!IsFolder(cache)) {
                continue;
            }
        }
        const std::string label = profile.empty() || profile == "Default" ? "默认" : profile;
        found.push_back({browser, profile, DisplayName(browser, label), cache});
    }
}

// Firefox's caches below `root`, the folder of its profiles: each profile's cache2.
void AddFirefoxCaches(const std::string& browser, const std::string& root,
                      std::vector<TBrowserCache>& found) {
    for (const std::string& profile : Profiles(root)) {
        const std::string cache = Join(Join(root, profile), "cache2");
        if (!IsFolder(cache)) {
            continue;
        }
        // "abcd1234.default-release" is the profile named "default-release".
        const std::size_t dot = profile.find('.');
        const std::string label = dot != std::string::npos && dot + 1 < profile.size()
                                      ? profile.substr(dot + 1)
                                      : profile;
        found.push_back({browser, profile, DisplayName(browser, label), cache});
    }
}

// Every place a browser is looked for, in order: Windows' own, the Linux cache folder, the
// Snap's, the Flatpak's.
template <typename TAdd>
void AddBrowser(const TChromiumBrowser& b, const TUserFolders& folders, TAdd add,
                std::vector<TBrowserCache>& found) {
    const std::string browser = b.Browser;
    if (!folders.LocalAppData.empty() && b.Windows != nullptr) {
        add(browser, Join(folders.LocalAppData, b.Windows), found);
    }
    if (b.Linux == nullptr) {
        return;
    }
    if (!folders.CacheHome.empty()) {
        add(browser, Join(folders.CacheHome, b.Linux), found);
    }
    if (folders.Home.empty()) {
        return;
    }
    if (b.Snap != nullptr) {
        add(browser + " Snap",
            Join(folders.Home, std::string("snap/") + b.Snap + "/common/.cache/" + b.Linux), found);
    }
    if (b.Flatpak != nullptr) {
        add(browser + " Flatpak",
            Join(folders.Home, std::string(".var/app/") + b.Flatpak + "/cache/" + b.Linux), found);
    }
}

} // namespace

std::vector<TBrowserCache> FindBrowserCaches(const TUserFolders& folders) {
    std::vector<TBrowserCache> found;
    for (const TChromiumBrowser& b : kChromiumBrowsers) {
        AddBrowser(b, folders, AddChromiumCaches, found);
    }
    AddBrowser(kFirefox, folders, AddFirefoxCaches, found);
    return found;
}

std::vector<TBrowserCache> FindBrowserCaches() {
    return FindBrowserCaches(CurrentUserFolders());
}

} // namespace sonavire
