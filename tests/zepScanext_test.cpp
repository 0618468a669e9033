#include "TestSupport.h"
#include "inspect/zepScanext.h"

#include <gtest/gtest.h>

namespace sonavire {
namespace {

using test::TTempDir;

TEST(ScanExt, JudgesTheFirstBytes) {
    TTempDir dir;
    struct TCase {
        const char* Name;
        std::string Content;
        const char* Expected;
    } const cases[] = {
        {"riff", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ".wav"},
        {"id3", "ID3\x03\x00rest", ".mp3"},
        {"asf", "\x30\x26\xB2\x75\x8E\x66", ".wma"},
        {"mz", "MZ", ".exe"},
        {"one", "M", ""},
        {"empty", "", ""},
        {"text.mp3", "just some text", ""},
        {"short-riff", std::string("RIFF\0\0\0\0WA", 10), ""},           // "V" would be byte 10
        {"wav-before-id3", std::string("ID3\0\0\0\0\0WAV", 11), ".wav"}, // first test wins
        {"lower", "id3", ""},
    };
    for (const TCase& c : cases) {
        test::WriteFile(dir / c.Name, c.Content);
        EXPECT_EQ(ScanExt(dir / c.Name), c.Expected) << c.Name;
    }
}

TEST(ScanExt, RecognisesTheFixtures) {
    EXPECT_EQ(ScanExt(test::DataFile("tone.wav")), ".wav");
    EXPECT_EQ(ScanExt(test::DataFile("tagged.mp3")), ".mp3");
    EXPECT_EQ(ScanExt(test::DataFile("bare.mp3")), "");
    EXPECT_EQ(ScanExt(test::DataFile("tagged.wma")), ".wma");
}

TEST(ScanExt, MissingFileOrFolderGivesNothing) {
    TTempDir dir;
    test::MakeFolder(dir / "folder.mp3");
    EXPECT_EQ(ScanExt(dir / "missing.mp3"), "");
    EXPECT_EQ(ScanExt(dir / "folder.mp3"), "");
}

} // namespace
} // namespace sonavire
