// The folder listing on real folders: each entry's kind and change time, and how a folder is
// opened (links in its place, paths too long).
#include "TestSupport.h"
#include "util/zepFolderListing.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace sonavire {
namespace {

using test::TTempDir;

TEST(TFolderListing, GivesEachEntryItsKindAndItsChangeTimeByTheFileClock) {
    TTempDir dir;
    test::MakeFolder(dir / "sub");
    const std::int64_t before = FileClockNow();
    test::WriteFile(dir / "song.mp3", "x");
    const std::int64_t after = FileClockNow();

    TFolderListing listing;
    EXPECT_EQ(listing.Handle(), -1);
    ASSERT_TRUE(listing.Open(dir.Path()));
    EXPECT_EQ(listing.Error(), TListingError::None);
    EXPECT_NE(listing.Handle(), -1);
    std::int64_t time = 0;
    EXPECT_FALSE(listing.ChangeTime(time)); // no entry yet
    std::map<std::string, TEntryKind> kinds;
    std::map<std::string, std::int64_t> times;
    TFolderEntry entry;
    while (listing.Next(entry)) {
        kinds[entry.Name] = entry.Kind;
        EXPECT_TRUE(listing.ChangeTime(times[entry.Name])) << entry.Name;
    }
    EXPECT_FALSE(listing.ChangeTime(time)); // past the end
    EXPECT_EQ(kinds, (std::map<std::string, TEntryKind>{{"song.mp3", TEntryKind::File},
                                                        {"sub", TEntryKind::Folder}}));
    // The file system stamps from the clock FileClockNow reads, give or take its tick (a host
    // under Wine may stamp more coarsely than Wine reads it); never later than the fine reading.
    constexpr std::int64_t kTick = std::chrono::nanoseconds(std::chrono::milliseconds(50)).count();
    EXPECT_GE(times["song.mp3"], before - kTick);
    EXPECT_LE(times["song.mp3"], after + kTick);
    EXPECT_LE(times["song.mp3"], FileClockNowFine());
    EXPECT_LE(times["sub"], before + kTick);
}

#ifndef _WIN32
TEST(TFolderListing, EntersALinkInAFoldersPlaceOnlyWhenToldToFollowIt) {
    TTempDir dir;
    test::MakeFolder(dir / "real");
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    TFolderListing followed;
    EXPECT_TRUE(followed.Open(dir / "link"));
    TFolderListing notFollowed;
    EXPECT_FALSE(notFollowed.Open(dir / "link", false));
    EXPECT_EQ(notFollowed.Error(), TListingError::Other);
    TFolderListing real;
    EXPECT_TRUE(real.Open(dir / "real", false));
}

TEST(TFolderListing, TellsAPathTooLongToOpen) {
    std::string deep = "/";
    while (deep.size() < 5000) {
        deep += std::string(200, 'd') + "/";
    }
    TFolderListing listing;
    EXPECT_FALSE(listing.Open(deep));
    EXPECT_EQ(listing.Error(), TListingError::TooLong);
    EXPECT_EQ(listing.Handle(), -1);
}
#endif

} // namespace
} // namespace sonavire
