#include "AsfBuilder.h"
#include "TestSupport.h"
#include "inspect/AsfObjects.h"
#include "inspect/WMAfile.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace sonavire {
namespace {

using test::kContentDesc;
using test::kExtContentDesc;
using test::Le;
using test::TAsf;
using test::TTempDir;
using test::Utf16z;

constexpr unsigned char kOther[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct TLoaded {
    bool Ok;
    TWMAfile Wma;
};

TLoaded LoadBytes(const std::string& bytes) {
    TTempDir dir;
    test::WriteFile(dir / "x.wma", bytes);
    TLoaded r{false, {}};
    r.Ok = r.Wma.Load(dir / "x.wma");
    return r;
}

TEST(TWMAfile, ReadsTheFfmpegFixture) {
    TWMAfile wma;
    ASSERT_TRUE(wma.Load(test::DataFile("tagged.wma")));
    EXPECT_TRUE(wma.Valid);
    EXPECT_EQ(wma.FileSize, 4050);
    EXPECT_EQ(wma.ChannelCount, 1);
    EXPECT_EQ(wma.SampleRate, 22050);
    EXPECT_EQ(wma.BitRateKbps, 32);
    EXPECT_DOUBLE_EQ(wma.DurationSeconds, 4050 * 8 / 32000.0);
    EXPECT_EQ(wma.Title, u"Test Title");
    EXPECT_EQ(wma.Artist, u"Test Artist");
    EXPECT_EQ(wma.Album, u"Test Album"); // from "WM/AlbumTitle", matched case-insensitively
    EXPECT_EQ(wma.Genre, u"Test Genre");
}

TEST(TWMAfile, PlausibleStreamFacts) {
    struct TCase {
        std::uint32_t MaxBitRate;
        std::uint16_t Channels;
        std::uint32_t SampleRate;
        std::uint32_t ByteRate;
        bool Valid;
    } const cases[] = {
        {128000, 2, 44100, 16000, true}, {128000, 6, 44100, 16000, false},
        {319999, 1, 8000, 39999, true},  {320000, 1, 8000, 100, false},
        {0, 1, 8000, 100, false},        {1000, 1, 7999, 100, false},
        {1000, 1, 96001, 100, false},    {1000, 1, 96000, 40000, false},
        {1000, 0, 22050, 100, false},
    };
    for (const TCase& c : cases) {
        const TLoaded r = LoadBytes(TAsf()
                                        .FileProps(c.MaxBitRate)
                                        .StreamProps(c.Channels, c.SampleRate, c.ByteRate)
                                        .Content(u"T", u"A")
                                        .Bytes());
        EXPECT_TRUE(r.Ok);
        EXPECT_EQ(r.Wma.Valid, c.Valid) << c.MaxBitRate << " " << c.Channels << " " << c.SampleRate;
        EXPECT_EQ(r.Wma.Title, c.Valid ? u"T" : u"");
    }
    const TLoaded cd = LoadBytes(TAsf().Audio().Bytes());
    EXPECT_EQ(cd.Wma.BitRateKbps, 128);
    EXPECT_EQ(cd.Wma.ChannelCount, 2);
}

TEST(TWMAfile, DescriptorsOverrideTheContentDescriptionWhenTheyComeAfterIt) {
    const TLoaded r = LoadBytes(TAsf()
                                    .Audio()
                                    .Content(u"Old title", u"Author", u"  note ")
                                    .Extended({{u"  wm/title ", 0, Utf16z(u"New title")},
                                               {u"WM/AlbumTitle", 0, Utf16z(u"专辑")},
                                               {u"WM/Year", 0, Utf16z(u"1999")},
                                               {u"Ignored", 0, Utf16z(u"x")}})
                                    .Bytes());
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Wma.Title, u"New title");
    EXPECT_EQ(r.Wma.Artist, u"Author");
    EXPECT_EQ(r.Wma.Album, u"专辑");
    EXPECT_EQ(r.Wma.Year, u"1999");
    EXPECT_EQ(r.Wma.Comment, u"note");

    const TLoaded before = LoadBytes(TAsf()
                                         .Audio()
                                         .Extended({{u"WM/TITLE", 0, Utf16z(u"Early")}})
                                         .Content(u"Late", u"A")
                                         .Bytes());
    EXPECT_EQ(before.Wma.Title, u"Late");
}

TEST(TWMAfile, LongTitleIsCutAndTheNextFieldStillReads) {
    const std::u16string longTitle(300, u'x');
    const TLoaded r = LoadBytes(TAsf().Audio().Content(longTitle, u"Artist").Bytes());
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Wma.Title, std::u16string(250, u'x'));
    EXPECT_EQ(r.Wma.Artist, u"Artist");
}

TEST(TWMAfile, TrackTextAndNonStringDescriptors) {
    struct TCase {
        const char16_t* Text;
        std::int32_t Track;
    } const cases[] = {{u"7", 7},    {u" 07 ", 7}, {u"-3", -3}, {u"+4", 4},
                       {u"7/12", 0}, {u"", 0},     {u"x", 0},   {u"99999999999", 0}};
    for (const TCase& c : cases) {
        const TLoaded r =
            LoadBytes(TAsf().Audio().Extended({{u"WM/Track", 0, Utf16z(c.Text)}}).Bytes());
        EXPECT_EQ(r.Wma.Track, c.Track);
    }
    // A numeric descriptor gives its field no text; the descriptors after it still read.
    const TLoaded r = LoadBytes(TAsf()
                                    .Audio()
                                    .Extended({{u"WM/GENRE", 0, Utf16z(u"Pop")},
                                               {u"WM/Track", 3, Le(9, 4)},
                                               {u"WM/Genre", 3, Le(5, 4)},
                                               {u"WM/Year", 0, Utf16z(u"2001")}})
                                    .Bytes());
    EXPECT_EQ(r.Wma.Track, 0);
    EXPECT_EQ(r.Wma.Genre, u"");
    EXPECT_EQ(r.Wma.Year, u"2001");
}

TEST(TWMAfile, NotAsfIsReadableButNotValid) {
    for (const std::string& bytes : {std::string("ID3\x03 an mp3 renamed to wma........"),
                                     std::string("tiny"), std::string()}) {
        const TLoaded r = LoadBytes(bytes);
        EXPECT_TRUE(r.Ok);
        EXPECT_FALSE(r.Wma.Valid);
        EXPECT_EQ(r.Wma.FileSize, 0);
    }
    TWMAfile mp3;
    EXPECT_TRUE(mp3.Load(test::DataFile("tagged.mp3")));
    EXPECT_FALSE(mp3.Valid);
}

TEST(TWMAfile, ReadErrorsGiveFalseAndAResetObject) {
    const std::string full = TAsf().Audio().Content(u"Title", u"Artist").Bytes();
    const std::string cases[] = {
        full.substr(0, 20),              // the header's size is cut
        full.substr(0, full.size() - 5), // the last object is cut
        TAsf().Audio().Bytes(5),         // more objects stated than there are
    };
    for (const std::string& bytes : cases) {
        const TLoaded r = LoadBytes(bytes);
        EXPECT_FALSE(r.Ok) << bytes.size();
        EXPECT_FALSE(r.Wma.Valid);
        EXPECT_EQ(r.Wma.SampleRate, 0);
    }
    TTempDir dir;
    TWMAfile missing;
    EXPECT_FALSE(missing.Load(dir / "missing.wma"));
}

TEST(TWMAfile, DamagedObjectSizesEndTheWalkPromptly) {
    // An object of stated size 0 (or anything under its own 24-byte header) would be read again
    // and again up to the stated object count; the walk ends there and keeps what it read.
    for (std::int64_t size : {0, 1, 23}) {
        const TLoaded r = LoadBytes(TAsf()
                                        .Audio()
                                        .Content(u"Kept", u"A")
                                        .Object(kOther, std::string(40, '\0'), size)
                                        .Bytes(0xFFFFFFFF));
        EXPECT_TRUE(r.Ok) << size;
        EXPECT_TRUE(r.Wma.Valid);
        EXPECT_EQ(r.Wma.Title, u"Kept");
    }
    // A huge stated count over objects of valid size stops at the end of the file.
    const TLoaded r = LoadBytes(TAsf().Audio().Bytes(0xFFFFFFFF));
    EXPECT_FALSE(r.Ok);
}

TEST(AsfObjects, TheWalkTakesSizesWholeAndNeverRunsBackOrPastItsEnd) {
    // Objects as (GUID, 64-bit size) headers in memory; contents are not read by the walk.
    const auto header = [](const TAsfGuid& guid, std::uint64_t size) {
        std::string b(guid.begin(), guid.end());
        for (int i = 0; i < 8; ++i) {
            b += static_cast<char>((size >> (8 * i)) & 0xFF);
        }
        return b;
    };
    const TAsfGuid& desc = AsfGuid(TAsfObjectKind::ContentDescription);
    struct TCase {
        std::string Bytes;
        std::uint64_t MaxObjects;
        TAsfWalkEnd End;
        std::vector<std::int64_t> Sizes; // of the objects handed over
    } const cases[] = {
        {header(desc, 24) + header(desc, 30) + std::string(6, 'x'),
         10,
         TAsfWalkEnd::Done,
         {24, 30}},
        {header(desc, 24) + header(desc, 24), 1, TAsfWalkEnd::Done, {24}},
        // A size past 4 GiB is taken whole: the next object would start beyond the end.
        {header(desc, (std::uint64_t{1} << 32) + 24) + header(desc, 24),
         10,
         TAsfWalkEnd::Done,
         {(std::int64_t{1} << 32) + 24}},
        {header(desc, 23), 10, TAsfWalkEnd::Damaged, {}},
        {header(desc, ~std::uint64_t{0}), 10, TAsfWalkEnd::Damaged, {}},
        {header(desc, 24) + "cut", 10, TAsfWalkEnd::ReadError, {24}},
    };
    for (const TCase& c : cases) {
        std::vector<std::int64_t> sizes;
        const TAsfWalkEnd end = WalkAsfObjects(
            [&](std::int64_t offset, void* buffer, std::size_t count) {
                if (offset < 0 || offset + static_cast<std::int64_t>(count) >
                                      static_cast<std::int64_t>(c.Bytes.size())) {
                    return false;
                }
                c.Bytes.copy(static_cast<char*>(buffer), count, static_cast<std::size_t>(offset));
                return true;
            },
            0, static_cast<std::int64_t>(c.Bytes.size()), c.MaxObjects,
            [&](const TAsfObject& object) {
                EXPECT_EQ(object.Kind, TAsfObjectKind::ContentDescription);
                sizes.push_back(object.Size);
                return true;
            });
        EXPECT_EQ(end, c.End) << c.Bytes.size();
        EXPECT_EQ(sizes, c.Sizes) << c.Bytes.size();
    }
    EXPECT_EQ(AsfObjectKindOf(TAsfGuid{}), TAsfObjectKind::Other);
}

TEST(TWMAfile, TagFieldsEndAtTheEndOfTheirObject) {
    TAsf asf;
    asf.Audio().Content(u"Before", u"Artist");
    // Objects that claim 65,535 descriptors in 26 bytes, many times over: each list ends at its
    // object's end instead of walking on through the objects after it (which made reading such a
    // header cost time growing with the square of its size).
    for (int i = 0; i < 5000; ++i) {
        asf.Object(kExtContentDesc, Le(65535, 2));
    }
    // A descriptor cut by its object's end is dropped; the one before it is kept.
    const std::string descriptors =
        TAsf::ExtendedBody({{u"WM/Year", 0, Utf16z(u"1999")}, {u"WM/Genre", 0, Utf16z(u"Jazz")}});
    asf.Object(kExtContentDesc, descriptors.substr(0, descriptors.size() - 4));
    // So is a content-description field: the title is read, the author cut off.
    const std::string content = TAsf::ContentBody(u"Cut", u"Gone");
    asf.Object(kContentDesc, content.substr(0, content.size() - 4)); // ends in the author
    asf.Extended({{u"WM/AlbumTitle", 0, Utf16z(u"Album")}});

    const TLoaded r = LoadBytes(asf.Bytes());
    ASSERT_TRUE(r.Ok);
    EXPECT_TRUE(r.Wma.Valid);
    EXPECT_EQ(r.Wma.Year, u"1999");
    EXPECT_EQ(r.Wma.Genre, u"");
    EXPECT_EQ(r.Wma.Title, u"Cut");
    EXPECT_EQ(r.Wma.Artist, u"Artist");
    EXPECT_EQ(r.Wma.Album, u"Album");
}

#ifndef _WIN32
TEST(TWMAfile, AFileOfThreeGibibytesHasItsWholeSizeAndAPositiveDuration) {
    TTempDir dir;
    constexpr std::int64_t kSize = std::int64_t{3} << 30;
    test::MakeSparseFile(dir / "long.wma", kSize, TAsf().Audio().Content(u"Long", u"A").Bytes());
    TWMAfile wma;
    ASSERT_TRUE(wma.Load(dir / "long.wma"));
    EXPECT_TRUE(wma.Valid);
    EXPECT_EQ(wma.FileSize, kSize);
    EXPECT_DOUBLE_EQ(wma.DurationSeconds, kSize * 8 / 128000.0); // 55.9 hours at 128 kbit/s
    EXPECT_EQ(wma.Title, u"Long");
}
#endif

} // namespace
} // namespace sonavire
