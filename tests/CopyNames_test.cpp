// The names copies are written under: the rules, as one table each, apart from any window.
#include "inspect/CopyNames.h"
#include "util/zepText.h"

#include <gtest/gtest.h>
#include <set>

namespace sonavire {
namespace {

std::string Repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(CopyNames, SafeFileNameChangesOnlyWhatSafetyNeeds) {
    // The leading-dot rule is Linux's: there such a copy would be hidden.
    const std::string hiddenPrefix = kLeadingDotHides ? "_" : "";
    struct TCase {
        std::string Stem, Ext, Expected;
    } const cases[] = {
        {"Artist-Title", ".mp3", "Artist-Title.mp3"},
        // Separators, characters Windows refuses and control characters become "_".
        {"AC/DC-..\\..\\x", ".mp3", "AC_DC-.._.._x.mp3"},
        {"a:b*c?d\"e<f>g|h\x01i\x7f", ".wma", "a_b_c_d_e_f_g_h_i_.wma"},
        // The tags' padding stays, as the tags have it.
        {"  Padded   -Title   ", ".mp3", "  Padded   -Title   .mp3"},
        {"", ".mp3", "_.mp3"},
        // Nothing follows the stem: Windows would drop its trailing dots and blanks.
        {"Title. ", "", "Title"},
        {"..", "", "_"},
        {"..", ".mp3", hiddenPrefix + "...mp3"},
        {".hidden-x", ".mp3", hiddenPrefix + ".hidden-x.mp3"},
        // Windows' device names, whatever follows the first dot and with blanks before it.
        {"CON", ".mp3", "_CON.mp3"},
        {"CON.x-T", ".mp3", "_CON.x-T.mp3"},
        {"nul .-x", ".mp3", "_nul .-x.mp3"},
        {"com1-1", ".mp3", "com1-1.mp3"},
        {"COM1", "", "_COM1"},
        // Bidirectional controls, which would show "3pm.exe" as "exe.mp3", are dropped.
        {"rtl-\u202e3pm.exe", ".mp3", "rtl-3pm.exe.mp3"},
        {"\u2066a\u2069\u200e\u200f\u061c\u202ab\u202c", ".mp3", "ab.mp3"},
        {"\u202e", "", "_"},
        // Too long: cut at a character so that the name with its extension fits 255 bytes.
        {std::string(300, 'a'), ".mp3", std::string(251, 'a') + ".mp3"},
        {Repeat("歌", 100), ".flac", Repeat("歌", 83) + ".flac"},
        {std::string(300, '.'), ".mp3",
         kLeadingDotHides ? "_" + std::string(250, '.') + ".mp3" : std::string(251, '.') + ".mp3"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(SafeFileName(c.Stem, c.Ext), c.Expected) << c.Stem;
        EXPECT_LE(SafeFileName(c.Stem, c.Ext).size(), 255u) << c.Stem;
    }
    EXPECT_EQ(TagFileName({"Title", "Artist", "Album"}, ".m4a"), "Artist-Title.m4a");
    EXPECT_EQ(TagFileName({"", "Artist", "Album"}, ".m4a"), "");
    // No artist: the title alone, never a name that starts with "-".
    EXPECT_EQ(TagFileName({"Title", "", "Album"}, ".m4a"), "Title.m4a");
    EXPECT_EQ(TagFileName({"CON", "", ""}, ".mp3"), "_CON.mp3");
}

TEST(CopyNames, AFilesOwnNameLosesOnlyItsBidirectionalControls) {
    EXPECT_EQ(OwnCopyName("a:b  .mp3"), "a:b  .mp3"); // as it is
    EXPECT_EQ(OwnCopyName("rtl-\xE2\x80\xAE"
                          "3pm.exe.mp3"),
              "rtl-3pm.exe.mp3");
    EXPECT_EQ(OwnCopyName("\xE2\x80\x8F"
                          "CON.mp3"),
              "_CON.mp3"); // no device name once the control has gone
    EXPECT_EQ(OwnCopyName("\xD8\x9C"), "_");
}

TEST(CopyNames, FreeNameNumbersTakenNamesAndKeepsThemShortEnough) {
    struct TCase {
        std::string Target;
        std::set<std::string> Taken;
        std::string Expected;
    } const cases[] = {
        {"/o/a.mp3", {}, "/o/a.mp3"},
        {"/o/a.mp3", {"/o/a.mp3"}, "/o/a (2).mp3"},
        {"/o/a.mp3", {"/o/a.mp3", "/o/a (2).mp3"}, "/o/a (3).mp3"},
        {"/o/noext", {"/o/noext"}, "/o/noext (2)"},
        // A name of 255 bytes gives way to its number; the folder part is never cut.
        {"/o/" + std::string(251, 'n') + ".mp3",
         {"/o/" + std::string(251, 'n') + ".mp3"},
         "/o/" + std::string(247, 'n') + " (2).mp3"},
        {"/" + std::string(300, 'd') + "/" + std::string(260, 'n'),
         {},
         "/" + std::string(300, 'd') + "/" + std::string(255, 'n')},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(
            FreeName(c.Target, [&](const std::string& name) { return c.Taken.count(name) != 0; }),
            c.Expected)
            << c.Target;
    }
}

TEST(CopyNames, EntryFileNameComesFromTagsElseTheUrlElseTheFormat) {
    struct TCase {
        std::string Url;
        TAudioFormat Format;
        TMusicTags Tags;
        std::string Expected;
    } const cases[] = {
        {"https://m.example/a/song.mp3",
         TAudioFormat::Mp3,
         {"Title", "Artist", ""},
         "Artist-Title.mp3"},
        // A title that only stands in for the URL's name names the file as the URL does.
        {"https://m.example/a/song.mp3", TAudioFormat::Mp3, {"song", "", ""}, "song.mp3"},
        {"https://m.example/a/song.bin?x=1", TAudioFormat::Mp4, {"song", "", ""}, "song.m4a"},
        {"https://m.example/a/SONG.M4A", TAudioFormat::Mp4, {"SONG", "", ""}, "SONG.M4A"},
        // A real title that happens to equal the URL's name, with an artist, is a tag.
        {"https://m.example/a/song.mp3", TAudioFormat::Mp3, {"song", "Band", ""}, "Band-song.mp3"},
        {"https://m.example/", TAudioFormat::OggOpus, {"", "", ""}, "music.opus"},
        {"https://m.example/a/b/", TAudioFormat::Flac, {"", "", ""}, "music.flac"},
        // A URL's name shows its letters in their order: no bidirectional control is kept.
        {"https://m.example/rtl-%E2%80%AE3pm.exe.mp3",
         TAudioFormat::Mp3,
         {"rtl-\xE2\x80\xAE"
          "3pm.exe",
          "", ""},
         "rtl-3pm.exe.mp3"},
        {"https://m.example/%E2%81%A6song%E2%81%A9.bin",
         TAudioFormat::Mp3,
         {"", "", ""},
         "song.mp3"},
    };
    for (const TCase& c : cases) {
        TMusicFacts facts;
        facts.Entry.Layout = TEntryLayout::ChromiumSimple;
        facts.Entry.Url = c.Url;
        facts.Format = c.Format;
        facts.Tags = c.Tags;
        EXPECT_EQ(EntryFileName(facts), c.Expected) << c.Url;
    }
}

} // namespace
} // namespace sonavire
