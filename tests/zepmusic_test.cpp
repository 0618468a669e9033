#include "TestSupport.h"
#include "inspect/zepmusic.h"

#include <gtest/gtest.h>

namespace sonavire {
namespace {

using test::TTempDir;

struct TTags {
    std::string Title = "before", Artist = "before", Album = "before";
    bool Found = false;
};

TTags Read(const std::string& file) {
    TTags t;
    t.Found = ReadMp3Tag(file, t.Title, t.Artist, t.Album);
    return t;
}

TEST(ReadMp3Tag, ReadsTheTrailerFields) {
    TTempDir dir;
    const std::string audio(300, '\xFF');
    struct TCase {
        const char* Name;
        std::string Trailer;
        const char* Title;
        const char* Artist;
        const char* Album;
    } const cases[] = {
        {"plain", test::Id3v1Trailer("Title", "Artist", "Album"), "Title", "Artist", "Album"},
        {"full30", test::Id3v1Trailer(std::string(30, 'T'), "A", ""),
         "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", "A", ""},
        {"lowercase-marker", test::Id3v1Trailer("T", "A", "B", "tag"), "T", "A", "B"},
        {"space-padded", test::Id3v1Trailer("Song   ", "A", "B"), "Song   ", "A", "B"},
        {"gbk", test::Id3v1Trailer("\xB8\xE8\xC7\xFA", "\xC3\xFB\xB3\xC6", "B"), "歌曲", "名称",
         "B"},
        {"utf8", test::Id3v1Trailer("歌曲", "A", "B"), "歌曲", "A", "B"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::WriteFile(dir / c.Name, audio + c.Trailer);
        const TTags t = Read(dir / c.Name);
        EXPECT_TRUE(t.Found);
        EXPECT_EQ(t.Title, c.Title);
        EXPECT_EQ(t.Artist, c.Artist);
        EXPECT_EQ(t.Album, c.Album);
    }
}

TEST(ReadMp3Tag, WithoutATrailerGivesUnknown) {
    TTempDir dir;
    test::WriteFile(dir / "short", "TAGshort file");
    test::WriteFile(dir / "notag", std::string(500, 'x'));
    test::WriteFile(dir / "empty", "");
    for (const std::string& file :
         {dir / "short", dir / "notag", dir / "empty", test::DataFile("bare.mp3")}) {
        const TTags t = Read(file);
        EXPECT_FALSE(t.Found) << file;
        EXPECT_EQ(t.Title, "未知");
        EXPECT_EQ(t.Artist, "未知");
        EXPECT_EQ(t.Album, "未知");
    }
}

TEST(ReadMp3Tag, UnreadableFileLeavesOutputsUntouched) {
    TTempDir dir;
    test::MakeFolder(dir / "folder.mp3");
    for (const std::string& file : {dir / "missing.mp3", dir / "folder.mp3"}) {
        const TTags t = Read(file);
        EXPECT_FALSE(t.Found);
        EXPECT_EQ(t.Title, "before");
        EXPECT_EQ(t.Album, "before");
    }
}

TEST(ReadMp3Tag, ReadsTheFfmpegFixtureWithBothTagVersions) {
    const TTags t = Read(test::DataFile("tagged.mp3"));
    EXPECT_TRUE(t.Found);
    EXPECT_EQ(t.Title, "Test Title");
    EXPECT_EQ(t.Artist, "Test Artist");
    EXPECT_EQ(t.Album, "Test Album");
}

} // namespace
} // namespace sonavire
