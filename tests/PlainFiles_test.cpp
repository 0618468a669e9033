// Plain files (a file a user points at, a blob page storage keeps) without a music extension:
// judged by their first bytes as cache bodies are, named and tagged by what they hold, while
// files with a music extension are read as they always were.
#include "TestSupport.h"
#include "inspect/CopyNames.h"
#include "inspect/MusicFacts.h"
#include "inspect/MusicTags.h"
#include "inspect/zepScanext.h"
#include "util/zepText.h"

#include <gtest/gtest.h>

namespace sonavire {
namespace {

using namespace std::string_literals;
using test::TTempDir;

const std::string kMask = "*.wav;*.mp3;*.wma";

std::string Served(const char* name) {
    return test::ReadFile(test::DataFile("browser/served/"s + name));
}

// An AAC ADTS frame of `length` bytes (LC, 44.1 kHz, stereo, no CRC).
std::string AdtsFrame(std::size_t length = 100) {
    std::string frame = "\xFF\xF1\x50"s;
    frame.push_back(static_cast<char>(0x80 | ((length >> 11) & 3)));
    frame.push_back(static_cast<char>((length >> 3) & 0xFF));
    frame.push_back(static_cast<char>(((length & 7) << 5) | 0x1F));
    frame.push_back('\xFC');
    frame.resize(length, '\0');
    return frame;
}

TEST(PlainFiles, TheFirstBytesGiveTheExtensionOfEveryFormatTheCacheReadersKnow) {
    TTempDir dir;
    // An empty ID3v2.4 tag in front of another format's bytes.
    const std::string emptyId3 = "ID3\x04\x00\x00\x00\x00\x00\x00"s;
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Ext;
        const char* ScanExtSays; // what ScanExt alone says
        bool Audio = true;
    } const cases[] = {
        {"id3v2-mp3", Served("chinese.mp3"), ".mp3", ".mp3"},
        {"frames-mp3", test::ReadFile(test::DataFile("bare.mp3")), ".mp3", ""},
        {"m4a", Served("aac.m4a"), ".m4a", ""},
        {"opus", Served("tone.opus"), ".opus", ""},
        {"flac", Served("tone.flac"), ".flac", ""},
        {"id3v2-flac", emptyId3 + Served("tone.flac"), ".flac", ".mp3"},
        {"adts", AdtsFrame() + AdtsFrame() + AdtsFrame(), ".aac", ""},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s + std::string(100, '\0'), ".webm", ""},
        {"wav", Served("tone.wav"), ".wav", ".wav"},
        {"wma", test::ReadFile(test::DataFile("tagged.wma")), ".wma", ".wma"},
        // What shows no audio format keeps ScanExt's answer.
        {"exe", "MZ\x90\x00"s, ".exe", ".exe", false},
        {"id3-cut", "ID3\x03\x00"s + std::string(400, '\xFF'), ".mp3", ".mp3", false},
        {"wav-letters", "RIFF\0\0\0\0WAV"s, ".wav", ".wav", false},
        {"page", "<!DOCTYPE html><html></html>", "", "", false},
        {"empty", "", "", "", false},
    };
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        test::WriteFile(path, c.Bytes);
        TAudioFormat format = TAudioFormat::None;
        EXPECT_EQ(SniffedExt(path, &format), c.Ext) << c.Name;
        // An audio format is named only where the bytes show one.
        EXPECT_EQ(std::string(FormatExtension(format)), c.Audio ? c.Ext : "") << c.Name;
        EXPECT_EQ(ScanExt(path), c.ScanExtSays) << c.Name; // ScanExt is as it was
    }
    EXPECT_EQ(SniffedExt(dir / "missing"), "");
}

TEST(PlainFiles, FilesReadByTheirContentHaveTheirFormatsTagsAndNames) {
    TTempDir dir;
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Kind;
        TMusicTags Tags;
        const char* CopyName;
    } const cases[] = {
        // ID3v2 tags and no ID3v1 trailer: the copy is named from them.
        {"blob1",
         Served("chinese.mp3"),
         ".mp3",
         {"测试歌曲", "歌手甲", "专辑乙"},
         "歌手甲-测试歌曲.mp3"},
        // A trailer still comes first.
        {"blob2",
         Served("chinese.mp3") + test::Id3v1Trailer("Trailer", "Tail", ""),
         ".mp3",
         {"Trailer", "Tail", ""},
         "Tail-Trailer.mp3"},
        // Neither: as an MP3 without a trailer has always been named.
        {"blob3",
         test::ReadFile(test::DataFile("bare.mp3")),
         ".mp3",
         {"未知", "未知", "未知"},
         "未知-未知.mp3"},
        {"blob4",
         Served("tone.flac"),
         ".flac",
         {"Flac Chime", "Lossless", "Flac Album"},
         "Lossless-Flac Chime.flac"},
        {"blob5",
         Served("aac.m4a"),
         ".m4a",
         {"Square Dance", "M4A Player", "Mp4 Album"},
         "M4A Player-Square Dance.m4a"},
        {"blob6.bin",
         Served("tone.opus"),
         ".opus",
         {"Opus Hum", "Ogg Singer", "Ogg Album"},
         "Ogg Singer-Opus Hum.opus"},
        {"blob7",
         Served("tone.wav"),
         ".wav",
         {"Wave Beep", "Riff Maker", "Wav Album"},
         "Riff Maker-Wave Beep.wav"},
        {"blob8",
         test::ReadFile(test::DataFile("tagged.wma")),
         ".wma",
         {"Test Title", "Test Artist", "Test Album"},
         "Test Artist-Test Title.wma"},
        // Music without tags keeps its name, given the format's extension.
        {"blob9", AdtsFrame() + AdtsFrame(), ".aac", {}, "blob9.aac"},
        {"blob10", "MZ", ".exe", {}, "blob10.exe"},
        // A music extension is read as it always was: the ID3v1 trailer alone, nothing for WAV.
        {"song.mp3", Served("chinese.mp3"), ".mp3", {"未知", "未知", "未知"}, "未知-未知.mp3"},
        {"beep.wav", Served("tone.wav"), ".wav", {}, "beep.wav"},
    };
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        test::WriteFile(path, c.Bytes);
        std::string kind;
        const TMusicTags tags = ReadPlainTags(path, kMask, &kind);
        EXPECT_EQ(kind, c.Kind) << c.Name;
        EXPECT_EQ(tags.Title, c.Tags.Title) << c.Name;
        EXPECT_EQ(tags.Artist, c.Tags.Artist) << c.Name;
        EXPECT_EQ(tags.Album, c.Tags.Album) << c.Name;
        EXPECT_EQ(PlainCopyName(path, kMask), c.CopyName) << c.Name;
        // The window's details read the same facts.
        const TMusicFacts facts = ReadMusicFacts(path, kMask);
        EXPECT_FALSE(facts.IsEntry()) << c.Name;
        EXPECT_EQ(facts.Tags.Title, c.Tags.Title) << c.Name;
    }
}

} // namespace
} // namespace sonavire
