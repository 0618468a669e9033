#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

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

#ifndef _WIN32
TEST(GetFileFacts, SizesOfTwoGibibytesAndMore) {
    TTempDir dir;
    const std::string file = dir / "huge.wav";
    test::MakeSparseFile(file, (std::int64_t{3} << 30) + 5);
    TDateTime created, modified;
    std::int64_t whole = 0;
    ASSERT_TRUE(GetFileFacts(file, created, modified, whole));
    EXPECT_EQ(whole, (std::int64_t{3} << 30) + 5);
    // The 32-bit form keeps the low 32 bits, as a signed number.
    std::int32_t low = 0;
    ASSERT_TRUE(GetFileFacts(file, created, modified, low));
    EXPECT_EQ(low, -(1 << 30) + 5);
}
#endif

TEST(GetFileFacts, MissingFileLeavesOutputsUntouched) {
    TTempDir dir;
    TDateTime created{2001, 2, 3, 4, 5, 6};
    TDateTime modified = created;
    std::int32_t size = 12345;
    EXPECT_TRUE(GetFileFacts(dir / "gone.mp3", created, modified, size));
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(created, (TDateTime{2001, 2, 3, 4, 5, 6}));
    EXPECT_EQ(modified, created);
    std::int64_t whole = 12345;
    EXPECT_TRUE(GetFileFacts(dir / "gone.mp3", created, modified, whole));
    EXPECT_EQ(whole, 12345);
}

} // namespace
} // namespace sonavire

namespace sonavire {
namespace {

TEST(CopyFileTo, ReplacesOnlyWhenAskedAndLeavesNoPartialFile) {
    TTempDir dir;
    const std::string source = dir / "source.mp3";
    const std::string target = dir / "target.mp3";
    test::WriteFile(source, "new");
    test::WriteFile(target, "old");
    EXPECT_FALSE(CopyFileTo(source, target, true));
    EXPECT_EQ(test::ReadFile(target), "old");
    EXPECT_TRUE(CopyFileTo(source, target, false));
    EXPECT_EQ(test::ReadFile(target), "new");
    EXPECT_TRUE(CopyFileTo(source, dir / "fresh.mp3", true));
    EXPECT_EQ(test::ReadFile(dir / "fresh.mp3"), "new");
    // Onto itself: whether the system allows it or not, the file stays whole.
    CopyFileTo(source, source, false);
    EXPECT_EQ(test::ReadFile(source), "new");
    // A missing source or target folder fails and leaves nothing behind.
    EXPECT_FALSE(CopyFileTo(dir / "missing.mp3", dir / "x.mp3", false));
    EXPECT_FALSE(FileExists(dir / "x.mp3"));
    EXPECT_FALSE(CopyFileTo(source, dir / "no/folder/x.mp3", false));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
}

TEST(RenameFile, NeverReplacesAnExistingFile) {
    TTempDir dir;
    test::WriteFile(dir / "a", "a");
    test::WriteFile(dir / "b", "b");
    EXPECT_FALSE(RenameFile(dir / "a", dir / "b"));
    EXPECT_EQ(test::ReadFile(dir / "a"), "a");
    EXPECT_EQ(test::ReadFile(dir / "b"), "b");
    EXPECT_TRUE(RenameFile(dir / "a", dir / "a.mp3"));
    EXPECT_FALSE(FileExists(dir / "a"));
    EXPECT_FALSE(RenameFile(dir / "gone", dir / "gone.mp3"));
}

} // namespace
} // namespace sonavire
