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

struct TExpected {
    const char* Browser;
    const char* Profile;
    const char* Name;
    const char* Path; // below the fake root, '/'-separated
};

void ExpectFound(const std::vector<TBrowserCache>& found, const TTempDir& root,
                 const std::vector<TExpected>& expected) {
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].Browser, expected[i].Browser) << i;
        EXPECT_EQ(found[i].Profile, expected[i].Profile) << i;
        EXPECT_EQ(found[i].Name, expected[i].Name) << i;
        EXPECT_EQ(found[i].Path, root / expected[i].Path) << i;
    }
}

void MakeFolders(const TTempDir& root, const std::vector<const char*>& folders) {
    for (const char* folder : folders) {
        test::MakeFolder(root / folder);
    }
}

TEST(BrowserCaches, LinuxCachesNativeSnapAndFlatpakInOrderWithTheirProfiles) {
    TTempDir home;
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
    test::WriteFile(home / ".cache/microsoft-edge", "a file where a browser's folder would be");

    const TUserFolders folders{home.Path(), home / ".cache", ""};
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
    const std::vector<TBrowserCache> moved =
        FindBrowserCaches(TUserFolders{home.Path(), elsewhere.Path(), ""});
    ASSERT_EQ(moved.size(), 5u);
    EXPECT_EQ(moved[0].Name, "Chrome Flatpak（默认）缓存");
    EXPECT_EQ(moved[1].Path, elsewhere / "vivaldi/Default/Cache/Cache_Data");
    EXPECT_EQ(moved[1].Name, "Vivaldi（默认）缓存");
    EXPECT_EQ(moved[2].Browser, "Chromium Snap");
}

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

TEST(BrowserCaches, NothingInstalledOrNoFoldersKnownFindsNothing) {
    TTempDir empty;
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{empty.Path(), empty / ".cache", ""}).empty());
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{}).empty());
    EXPECT_TRUE(FindBrowserCaches(TUserFolders{"", "", empty / "missing"}).empty());
}

#ifndef _WIN32
TEST(BrowserCaches, TheUsersFoldersComeFromHomeAndXdgCacheHome) {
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
    for (const TCase& c : cases) {
        setenv("HOME", c.Home, 1);
        if (c.Xdg != nullptr) {
            setenv("XDG_CACHE_HOME", c.Xdg, 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
        const TUserFolders folders = CurrentUserFolders();
        EXPECT_EQ(folders.Home, c.Home);
        EXPECT_EQ(folders.CacheHome, c.CacheHome) << c.Home << " " << (c.Xdg ? c.Xdg : "-");
        EXPECT_EQ(folders.LocalAppData, "");
    }
    // Without $HOME, the user database still knows the home folder.
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_FALSE(CurrentUserFolders().Home.empty());
    setenv("HOME", savedHome.c_str(), 1);
    if (xdg != nullptr) {
        setenv("XDG_CACHE_HOME", savedXdg.c_str(), 1);
    }
}
#endif

} // namespace
} // namespace sonavire
