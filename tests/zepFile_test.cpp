#include <gtest/gtest.h>

#include <ctime>

#include "TestSupport.h"
#include "util/zepFile.h"

namespace sonavire {
namespace {

using test::TTempDir;

TEST(FileExists, IsTrueForFilesOnly) {
    TTempDir dir;
    test::WriteFile(dir / "a.mp3", "x");
    test::MakeFolder(dir / "folder.mp3");
    EXPECT_TRUE(FileExists(dir / "a.mp3"));
    EXPECT_FALSE(FileExists(dir / "folder.mp3"));
    EXPECT_FALSE(FileExists(dir / "missing.mp3"));
    EXPECT_FALSE(FileExists(""));
}

TEST(GetFileFacts, ReadsSizeAndTimes) {
    TTempDir dir;
    const std::string file = dir / "song.mp3";
    test::WriteFile(file, std::string(3 * 1048576 + 524288, 'x'));
    TDateTime created, modified;
    std::int32_t size = -1;
    ASSERT_TRUE(GetFileFacts(file, created, modified, size));
    EXPECT_EQ(size, 3 * 1048576 + 524288);
    // Just written: the last-write time is this year (in local time).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    EXPECT_EQ(modified.Year, local.tm_year + 1900);
    EXPECT_GE(created.Year, 1980);
}

TEST(GetFileFacts, MissingFileLeavesOutputsUntouched) {
    TTempDir dir;
    TDateTime created{2001, 2, 3, 4, 5, 6};
    TDateTime modified = created;
    std::int32_t size = 12345;
    EXPECT_TRUE(GetFileFacts(dir / "gone.mp3", created, modified, size));
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(created, (TDateTime{2001, 2, 3, 4, 5, 6}));
    EXPECT_EQ(modified, created);
}

} // namespace
} // namespace sonavire
