// The browsers' caches found below fake user folders shaped as each browser leaves them: on
// Linux natively, as a Snap and as a Flatpak, and on Windows below %LOCALAPPDATA% (the listing
// rules are the same code on both systems; only the separator differs).
#include "TestSupport.h"
#include "util/BrowserCaches.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sonavire {
namespace {

using test::TTempDir;

// One expected entry. It has no field for the kind of cache, so a test that mixes HTTP caches and
// page storage compares the kinds separately.
struct TExpected {
    const char* Browser;
    // The profile's folder name, or empty where the browser's or app's folder is itself the
    // profile.
    const char* Profile;
    // The label with the browser and a readable profile name; its ending tells an HTTP cache from
    // page storage.
    const char* Name;
    const char* Path; // below the fake root, '/'-separated
};

// Compares entry by entry, so the order of the results is part of what is tested. The index added
// to each message tells which entry differs.
void ExpectFound(const std::vector<TBrowserCache>& found, const TTempDir& root,
                 const std::vector<TExpected>& expected) {
    // The loop indexes `found` by the expected count, so a size mismatch has to stop here.
    // ASSERT_EQ returns from this helper alone; the calling test carries on.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].Browser, expected[i].Browser) << i;
        EXPECT_EQ(found[i].Profile, expected[i].Profile) << i;
        EXPECT_EQ(found[i].Name, expected[i].Name) << i;
        EXPECT_EQ(found[i].Path, root / expected[i].Path) << i;
    }
}

// The paths are several levels deep below an empty root, so the tests depend on MakeFolder
// creating the parents too.
void MakeFolders(const TTempDir& root, const std::vector<const char*>& folders) {
    for (const char* folder : folders) {
        test::MakeFolder(root / folder);
    }
}

TEST(BrowserCaches, LinuxCachesNativeSnapAndFlatpakInOrderWithTheirProfiles) {
    TTempDir home;
    // Profile 10 is made before Profile 2 and Default, so the expected order has to come from the
    // search and not from the order of creation. Folders that must be passed over stand among the
    // real ones.
    MakeFolders(home,
                {
                    ".cache/google-chrome/Profile 10/Cache/Cache_Data",
                    ".cache/google-chrome/Profile 2/Cache/Cache_Data",
                    ".cache/google-chrome/Default/Cache/Cache_Data",
                    ".cache/google-chrome/Default/Code Cache/js",
                    ".cache/google-chrome/Crashpad",                // not a profile: no cache
                    ".cache/google-chrome/System Profile/GPUCache", // a profile without a cache
                    ".cache/chromium/Default/Cache",                // before Cache_Data (2021)
                    ".cache/BraveSoftware/Brave-Browser/Default/Cache/Cache_Data",
                    ".cache/mozilla/firefox/abcd1234.default-release/cache2/entries",
                    ".cache/mozilla/firefox/wxyz5678.default/startupCache", // no cache2
                    ".cache/mozilla/firefox/nodot/cache2",
                    "snap/chromium/common/.cache/chromium/Default/Cache/Cache_Data",
                    "snap/firefox/common/.cache/mozilla/firefox/q1.default-release/cache2",
                    ".var/app/com.google.Chrome/cache/google-chrome/Default/Cache/Cache_Data",
                    ".var/app/org.mozilla.firefox/cache/mozilla/firefox/f.work/cache2",
                    ".config/google-chrome/Default", // the profile's settings, not its cache
                });
    // An entry with a browser's folder name that is no folder must add nothing to the results and
    // must not end the search.
    test::WriteFile(home / ".cache/microsoft-edge", "a file where a browser's folder would be");

    // The members are given by position: home, cache home, local app data. The configuration
    // folder is left empty here, and the expected entries are HTTP caches alone.
    const TUserFolders folders{home.Path(), home / ".cache", ""};
    // Browsers come in a fixed order, each with its native, Snap and Flatpak caches together.
    // Profiles sort by number: plain text order would put "Profile 10" before "Profile 2". A
    // Chromium cache is the Cache_Data folder if there is one, else Cache itself. A Firefox cache
    // is cache2 and not the entries folder in it, and its label drops the part before the dot, so
    // "q1.default-release" shows as "default-release", while "nodot" stays whole.
    ExpectFound(
        FindBrowserCaches(folders), home,
        {
            {"Chrome", "Default", "Chrome（默认）缓存",
             ".cache/google-chrome/Default/Cache/Cache_Data"},
            {"Chrome", "Profile 2", "Chrome（Profile 2）缓存",
             ".cache/google-chrome/Profile 2/Cache/Cache_Data"},
            {"Chrome", "Profile 10", "Chrome（Profile 10）缓存",
             ".cache/google-chrome/Profile 10/Cache/Cache_Data"},
            {"Chrome Flatpak", "Default", "Chrome Flatpak（默认）缓存",
             ".var/app/com.google.Chrome/cache/google-chrome/Default/Cache/Cache_Data"},
            {"Brave", "Default", "Brave（默认）缓存",
             ".cache/BraveSoftware/Brave-Browser/Default/Cache/Cache_Data"},
            {"Chromium", "Default", "Chromium（默认）缓存", ".cache/chromium/Default/Cache"},
            {"Chromium Snap", "Default", "Chromium Snap（默认）缓存",
             "snap/chromium/common/.cache/chromium/Default/Cache/Cache_Data"},
            {"Firefox", "abcd1234.default-release", "Firefox（default-release）缓存",
             ".cache/mozilla/firefox/abcd1234.default-release/cache2"},
            {"Firefox", "nodot", "Firefox（nodot）缓存", ".cache/mozilla/firefox/nodot/cache2"},
            {"Firefox Snap", "q1.default-release", "Firefox Snap（default-release）缓存",
             "snap/firefox/common/.cache/mozilla/firefox/q1.default-release/cache2"},
            {"Firefox Flatpak", "f.work", "Firefox Flatpak（work）缓存",
             ".var/app/org.mozilla.firefox/cache/mozilla/firefox/f.work/cache2"},
        });

    // The cache folder moved elsewhere ($XDG_CACHE_HOME): the native caches are looked for
    // there, the Snap and Flatpak ones still below the home folder.
    TTempDir elsewhere;
    test::MakeFolder(elsewhere / "vivaldi/Default/Cache/Cache_Data");
    // The native caches below the first home's .cache must now be missing. What remains is the
    // Vivaldi cache and the four Snap and Flatpak ones, which makes 5.
    const std::vector<TBrowserCache> moved =
        FindBrowserCaches(TUserFolders{home.Path(), elsewhere.Path(), ""});
    // An assertion that ends the test, since the lines below index the vector.
    ASSERT_EQ(moved.size(), 5u);
    EXPECT_EQ(moved[0].Name, "Chrome Flatpak（默认）缓存");
    // Vivaldi stands between Chrome Flatpak and Chromium Snap, so a native cache keeps its
    // browser's place in the order even when its folder lies elsewhere.
    EXPECT_EQ(moved[1].Path, elsewhere / "vivaldi/Default/Cache/Cache_Data");
    EXPECT_EQ(moved[1].Name, "Vivaldi（默认）缓存");
    EXPECT_EQ(moved[2].Browser, "Chromium Snap");
}

// Covers the two layouts of Opera: in one the browser's folder is itself the profile, so the
// profile is empty and labelled like a default one; in the other it holds a Default folder. "Guest
// Profile" counts as a profile because it has a cache, while ShaderCache does not.
TEST(BrowserCaches, WindowsCachesBelowLocalAppData) {
    TTempDir local;
    MakeFolders(local,
                {
                    "Google/Chrome/User Data/Default/Cache/Cache_Data",
                    "Google/Chrome/User Data/Guest Profile/Cache/Cache_Data",
                    "Google/Chrome/User Data/ShaderCache",
                    "Microsoft/Edge/User Data/Profile 1/Cache/Cache_Data",
                    "Opera Software/Opera Stable/Cache/Cache_Data", // the folder is the profile
                    "Opera Software/Opera GX Stable/Default/Cache/Cache_Data", // or holds profiles
                    "Mozilla/Firefox/Profiles/k3j2.default-release/cache2/entries",
                });
    // Home and cache home are empty, so the results can come from the local app data folder alone.
    ExpectFound(
        FindBrowserCaches(TUserFolders{"", "", local.Path()}), local,
        {
            {"Chrome", "Default", "Chrome（默认）缓存",
             "Google/Chrome/User Data/Default/Cache/Cache_Data"},
            {"Chrome", "Guest Profile", "Chrome（Guest Profile）缓存",
             "Google/Chrome/User Data/Guest Profile/Cache/Cache_Data"},
            {"Edge", "Profile 1", "Edge（Profile 1）缓存",
             "Microsoft/Edge/User Data/Profile 1/Cache/Cache_Data"},
            {"Opera", "", "Opera（默认）缓存", "Opera Software/Opera Stable/Cache/Cache_Data"},
            {"Opera GX", "Default", "Opera GX（默认）缓存",
             "Opera Software/Opera GX Stable/Default/Cache/Cache_Data"},
            {"Firefox", "k3j2.default-release", "Firefox（default-release）缓存",
             "Mozilla/Firefox/Profiles/k3j2.default-release/cache2"},
        });
}

// Page storage beside each profile's HTTP cache, and the caches of apps built on Chromium.
TEST(BrowserCaches, LinuxPageStorageBesideItsCacheAndAppsByTheirFolders) {
    TTempDir home;
    // Each group leaves out one thing: Profile 1 has a cache without page storage, Profile 3 the
    // reverse, and NoIndex a cache folder without the index file that would mark it as an app's.
    MakeFolders(
        home, {
                  ".cache/google-chrome/Default/Cache/Cache_Data",
                  ".cache/google-chrome/Profile 1/Cache/Cache_Data",
                  ".config/google-chrome/Default/Service Worker/CacheStorage",
                  ".config/google-chrome/Profile 1/Preferences.d", // no page storage
                  ".config/google-chrome/Profile 3/IndexedDB",     // page storage, no cache
                  ".cache/mozilla/firefox/ab.default-release/cache2",
                  ".mozilla/firefox/ab.default-release/storage/default",
                  ".mozilla/firefox/cd.other/storage/permanent", // not what pages keep
                  "snap/chromium/common/.cache/chromium/Default/Cache/Cache_Data",
                  "snap/chromium/current/.config/chromium/Default/IndexedDB",
                  ".var/app/org.mozilla.firefox/.mozilla/firefox/f.work/storage/default",
                  ".config/Some App/Cache/Cache_Data",
                  ".config/Some App/Service Worker/CacheStorage", ".config/Player/Cache/Cache_Data",
                  ".config/NoIndex/Cache/Cache_Data", // no cache's index: not an app's cache
                  ".config/opera/Cache/Cache_Data",   // a browser's own folder
                  ".config/chromium/Default/Cache/Cache_Data", // the same
              });
    // The opera folder gets an index too, so it is kept out of the apps for belonging to a known
    // browser and not for lacking an index.
    for (const char* index :
         {".config/Some App/Cache/Cache_Data/index", ".config/Player/Cache/Cache_Data/index",
          ".config/opera/Cache/Cache_Data/index"}) {
        // Empty files are enough: the presence of the index counts here, not its content.
        test::WriteFile(home / index, "");
    }
    const TUserFolders folders{home.Path(), home / ".cache", "", home / ".config"};
    const std::vector<TBrowserCache> found = FindBrowserCaches(folders);
    // A profile's page storage follows its cache directly, and stands alone where there is no
    // cache. For Chromium browsers and apps its path is the profile folder, for Firefox the
    // storage/default folder inside the profile. Apps come after the browsers, Player before Some
    // App although it was made later. The Snap keeps its cache below "common" but its page storage
    // below "current".
    ExpectFound(
        found, home,
        {
            {"Chrome", "Default", "Chrome（默认）缓存",
             ".cache/google-chrome/Default/Cache/Cache_Data"},
            {"Chrome", "Default", "Chrome（默认）网页存储", ".config/google-chrome/Default"},
            {"Chrome", "Profile 1", "Chrome（Profile 1）缓存",
             ".cache/google-chrome/Profile 1/Cache/Cache_Data"},
            {"Chrome", "Profile 3", "Chrome（Profile 3）网页存储",
             ".config/google-chrome/Profile 3"},
            {"Chromium Snap", "Default", "Chromium Snap（默认）缓存",
             "snap/chromium/common/.cache/chromium/Default/Cache/Cache_Data"},
            {"Chromium Snap", "Default", "Chromium Snap（默认）网页存储",
             "snap/chromium/current/.config/chromium/Default"},
            {"Firefox", "ab.default-release", "Firefox（default-release）缓存",
             ".cache/mozilla/firefox/ab.default-release/cache2"},
            {"Firefox", "ab.default-release", "Firefox（default-release）网页存储",
             ".mozilla/firefox/ab.default-release/storage/default"},
            {"Firefox Flatpak", "f.work", "Firefox Flatpak（work）网页存储",
             ".var/app/org.mozilla.firefox/.mozilla/firefox/f.work/storage/default"},
            {"Player", "", "Player（默认）缓存", ".config/Player/Cache/Cache_Data"},
            {"Some App", "", "Some App（默认）缓存", ".config/Some App/Cache/Cache_Data"},
            {"Some App", "", "Some App（默认）网页存储", ".config/Some App"},
        });
    std::vector<TCacheKind> kinds;
    for (const TBrowserCache& cache : found) {
        kinds.push_back(cache.Kind);
    }
    using enum TCacheKind;
    // Same order as the twelve entries above. The two neighbouring PageStorage values are
    // Firefox's and Firefox Flatpak's, the latter having no cache of its own here.
    EXPECT_EQ(kinds,
              (std::vector<TCacheKind>{Http, PageStorage, Http, PageStorage, Http, PageStorage,
                                       Http, PageStorage, PageStorage, Http, Http, PageStorage}));
}

// On Windows, Chrome keeps cache and page storage in one profile folder, while Firefox splits
// them: the cache in the local folder, the storage in the roaming one. The two halves must still
// come out side by side under the same profile name.
TEST(BrowserCaches, WindowsPageStorageInTheProfileAndFirefoxsInTheRoamingProfile) {
    TTempDir local;
    TTempDir roaming;
    MakeFolders(local, {
                           "Google/Chrome/User Data/Default/Cache/Cache_Data",
                           "Google/Chrome/User Data/Default/IndexedDB",
                           "Mozilla/Firefox/Profiles/k3.default-release/cache2",
                           "Tool/Cache/Cache_Data",
                       });
    MakeFolders(roaming, {
                             "Mozilla/Firefox/Profiles/k3.default-release/storage/default",
                             "Chat/Cache/Cache_Data",
                             "Chat/IndexedDB",
                         });
    // Apps are searched for in both the roaming and the local folder, so each gets one with an
    // index file.
    test::WriteFile(roaming / "Chat/Cache/Cache_Data/index", "");
    test::WriteFile(local / "Tool/Cache/Cache_Data/index", "");
    // The fourth member, the configuration folder, stays empty; the roaming folder is the fifth.
    const std::vector<TBrowserCache> found =
        FindBrowserCaches(TUserFolders{"", "", local.Path(), "", roaming.Path()});
    // Label and full path are paired here because the entries lie below two roots, and ExpectFound
    // takes one. Chat, from the roaming folder, comes before Tool from the local one.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Chrome（默认）缓存", local / "Google/Chrome/User Data/Default/Cache/Cache_Data"},
        {"Chrome（默认）网页存储", local / "Google/Chrome/User Data/Default"},
        {"Firefox（default-release）缓存",
         local / "Mozilla/Firefox/Profiles/k3.default-release/cache2"},
        {"Firefox（default-release）网页存储",
         roaming / "Mozilla/Firefox/Profiles/k3.default-release/storage/default"},
        {"Chat（默认）缓存", roaming / "Chat/Cache/Cache_Data"},
        {"Chat（默认）网页存储", roaming / "Chat"},
        {"Tool（默认）缓存", local / "Tool/Cache/Cache_Data"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const TBrowserCache& cache : found) {
        got.emplace_back(cache.Name, cache.Path);
    }
    // Comparing whole vectors covers count and order as well, so no size check is needed first.
    EXPECT_EQ(got, expected);
}

// Three ways to have nothing: a home folder that exists but is empty, no folders known at all, and
// a local app data folder that does not exist. Each must give an empty list and not an error.
TEST(BrowserCaches, NothingInstalledOrNoFoldersKnownFindsNothing) {
    TTempDir empty;
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{empty.Path(), empty / ".cache", ""}).empty());
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{}).empty());
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{"", "", empty / "missing"}).empty());
}

#ifndef _WIN32
TEST(BrowserCaches, TheUsersFoldersComeFromHomeAndXdgCacheHome) {
    // The values are copied because a pointer from getenv may no longer be valid after setenv
    // changes the variable. `xdg` is later compared with null alone, to tell an unset variable
    // from an empty one.
    const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::string savedXdg = xdg != nullptr ? xdg : "";
    struct TCase {
        const char* Home;
        const char* Xdg; // nullptr: unset
        const char* CacheHome;
    } const cases[] = {
        {"/home/u", nullptr, "/home/u/.cache"},
        {"/home/u/", nullptr, "/home/u/.cache"},
        {"/home/u", "/var/cache/u", "/var/cache/u"},
        {"/home/u", "relative/cache", "/home/u/.cache"}, // not absolute: not used
    };
    // The environment belongs to the whole process, so the old values are put back at the end. The
    // checks in between are EXPECTs, which let the test run on to that point after a failure.
    for (const TCase& c : cases) {
        setenv("HOME", c.Home, 1);
        if (c.Xdg != nullptr) {
            setenv("XDG_CACHE_HOME", c.Xdg, 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
        // Asked anew for each case, so the folders must follow the environment as it is now. With
        // "/home/u/" the home folder keeps its trailing slash, yet the cache path gets no double
        // one.
        const TUserFolders folders = CurrentUserFolders();
        EXPECT_EQ(folders.Home, c.Home);
        // Streaming a null char pointer is not allowed, so an unset variable is printed as "-".
        EXPECT_EQ(folders.CacheHome, c.CacheHome) << c.Home << " " << (c.Xdg ? c.Xdg : "-");
        EXPECT_EQ(folders.LocalAppData, "");
    }
    // The configuration folder (where Chromium's profiles keep their page storage) by the
    // same rule.
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = xdgConfig != nullptr ? xdgConfig : "";
    setenv("HOME", "/home/u", 1);
    // The first entry spells out std::pair and fixes the element type for the others. A relative
    // or empty value falls back to .config below the home folder.
    for (const auto& [value, expected] :
         {std::pair{"/etc/u", "/etc/u"}, {"rel", "/home/u/.config"}, {"", "/home/u/.config"}}) {
        setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(CurrentUserFolders().ConfigHome, expected) << value;
    }
    // Setting an empty value would not be the same as having none, so a variable that was unset is
    // removed again.
    if (xdgConfig != nullptr) {
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    // Without $HOME, the user database still knows the home folder.
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    // The real home folder depends on the account running the test, so the check asks just that
    // one was found.
    EXPECT_FALSE(CurrentUserFolders().Home.empty());
    setenv("HOME", savedHome.c_str(), 1);
    // No else branch is needed: the variable was removed above, which is already its old state if
    // it was unset.
    if (xdg != nullptr) {
        setenv("XDG_CACHE_HOME", savedXdg.c_str(), 1);
    }
}
#endif

} // namespace
} // namespace sonavire
