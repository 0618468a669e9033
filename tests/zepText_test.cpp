#include "util/zepText.h"

#include <gtest/gtest.h>

namespace sonavire {
namespace {

struct TPathCase {
    const char* Path;
    std::string_view Delims;
    const char* Ext;
    const char* Name;
    const char* Folder;
};

TEST(PathParts, FollowTheLastDelimiterAndTheLastDotAfterIt) {
    constexpr std::string_view win = "\\/:";
    constexpr std::string_view nix = "/";
    const TPathCase cases[] = {
        {"C:\\cache\\song.MP3", win, ".MP3", "song.MP3", "C:\\cache\\"},
        {"C:\\cache.d\\noext", win, "", "noext", "C:\\cache.d\\"},
        {"C:song.wma", win, ".wma", "song.wma", "C:"},
        {"C:\\a\\b.tar.gz", win, ".gz", "b.tar.gz", "C:\\a\\"},
        {"C:\\a\\.hidden", win, ".hidden", ".hidden", "C:\\a\\"},
        {"C:\\a\\trailingdot.", win, ".", "trailingdot.", "C:\\a\\"},
        {"/home/u/.cache/x.d/f", nix, "", "f", "/home/u/.cache/x.d/"},
        {"/home/u/a:b.mp3", nix, ".mp3", "a:b.mp3", "/home/u/"},
        {"back\\slash.wav", nix, ".wav", "back\\slash.wav", ""},
        {"", nix, "", "", ""},
    };
    for (const TPathCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(ExtractFileExt(c.Path, c.Delims), c.Ext);
        EXPECT_EQ(ExtractFileName(c.Path, c.Delims), c.Name);
        EXPECT_EQ(ExtractFilePath(c.Path, c.Delims), c.Folder);
    }
}

TEST(TextCase, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(SameText("C:\\Music\\A.MP3", "c:\\music\\a.mp3"));
    EXPECT_FALSE(SameText("a.mp3", "a.mp4"));
    EXPECT_FALSE(SameText("a", "ab"));
    // "É" and "é" differ outside ASCII and stay different.
    EXPECT_FALSE(SameText("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(LowerCase("AbC\xC3\x89.MP3"), "abc\xC3\x89.mp3");
    EXPECT_EQ(UpperCase("wm/albumTitle"), "WM/ALBUMTITLE");
}

TEST(Trim, RemovesCodesUpTo32AtBothEndsOnly) {
    EXPECT_EQ(Trim(std::string_view("\t \x01song name \r\n\0", 16)), "song name");
    EXPECT_EQ(Trim(" \x1f "), "");
    EXPECT_EQ(Trim(std::u16string_view(u"\0\0 Title\0", 9)), u"Title");
    EXPECT_EQ(Trim(std::u16string_view(u"a\0b", 3)), std::u16string_view(u"a\0b", 3));
}

TEST(ExtensionInMask, IsASubstringTestOfTheLowerCasedExtension) {
    const std::string mask = LowerCase(kDefaultMask);
    const std::pair<const char*, bool> cases[] = {
        {"x/song.mp3", true},       {"x/song.MP3", true},   {"x/song.wav", true},
        {"x/song.wma", true},       {"x/partial.mp", true}, {"x/partial.wa", true},
        {"x/partial.w", true},      {"x/noext", false},     {"x/song.ogg", false},
        {"x/song.mp3.part", false}, {"x/dot.", true}, // the extension "." occurs in every "*.ext"
                                                      // mask
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(ExtensionInMask(path, mask), expected) << path;
    }
}

TEST(Utf16, ConvertsBothWaysIncludingSurrogatePairs) {
    const std::u16string text = u"歌曲 \U0001F3B5 a/b";
    EXPECT_EQ(Utf16ToUtf8(text), "歌曲 \xF0\x9F\x8E\xB5 a/b");
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(Utf16, RawBytesOfInvalidUtf8SurviveARoundTrip) {
    const std::string raw = "caf\xE9-\xFF\xC0\x80.mp3"; // Latin-1 é, 0xFF, overlong NUL
    const std::u16string wide = Utf8ToUtf16(raw);
    EXPECT_EQ(wide[3], 0xDCE9);
    EXPECT_EQ(Utf16ToUtf8(wide), raw);
    // Unpaired surrogates that stand for no byte become U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");
}

TEST(AnsiToUtf8, KeepsUtf8AndDecodesGbk) {
    EXPECT_EQ(AnsiToUtf8("Plain ASCII"), "Plain ASCII");
    EXPECT_EQ(AnsiToUtf8("未知"), "未知");
    EXPECT_EQ(AnsiToUtf8("\xB8\xE8\xC7\xFA: A"), "歌曲: A"); // GBK
    EXPECT_EQ(AnsiToUtf8("\xC3\xFB\xB3\xC6 \xCE\xB4\xD6\xAA"), "名称 未知");
    // A lead byte with nothing after it cannot be decoded; the rest still is.
    EXPECT_EQ(AnsiToUtf8("\xB8\xE8\xC7"), "歌\xEF\xBF\xBD");
}

} // namespace
} // namespace sonavire
