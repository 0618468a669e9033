// Reading browser cache entries: every layout built byte for byte in code, and the damaged,
// truncated and lying variants a reader must survive.
#include "CacheEntryBuilder.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/FirefoxCache2.h"
#include "cache/HttpHeaders.h"
#include "cache/UrlFileName.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>

namespace sonavire {
namespace {

using test::Pattern;
using test::ReadBody;
using test::TTempDir;

const std::string kUrl = "https://music.example/a/song.mp3";
// Chromium names an entry's files by 16 hex digits and a suffix: "_0" for the stream file and "_s"
// for the sparse file in these tests. The same hash is what pairs the two.
const std::string kHash = "0123456789abcdef";
// 40 hex digits, the form of name that an unfinished Firefox entry is known by.
const std::string kFirefoxName = "0123456789ABCDEF0123456789ABCDEF01234567";

// Builds the response info that a stream file keeps as stream 0, behind the body. Passing an empty
// string instead of this leaves an entry without headers.
std::string Stream0(const test::THeaderFields& fields,
                    std::string_view status = "HTTP/1.1 200 OK") {
    return test::ChromiumResponseInfo(status, fields);
}

// Many tests write "5000" as Content-Length or total by hand. Changing this size turns their
// complete entries into partial ones.
const std::string kBody = Pattern(5000);

TEST(CacheEntry, ChromiumStreamFile) {
    TTempDir dir;
    const std::string file = dir / (kHash + "_0");
    const test::THeaderFields fields = {
        {"Content-Type", "audio/mpeg"}, {"Content-Encoding", "gzip"}, {"Content-Length", "5000"}};
    // The hash of the key is optional in the file, and its 32 bytes change where the records lie.
    // Both forms must give the same entry.
    for (const bool sha : {true, false}) {
        test::WriteFile(file, test::ChromiumStreamFile(test::ChromiumKey(kUrl), kBody,
                                                       Stream0(fields), {.KeySha256 = sha}));
        const TCacheEntry entry = ReadCacheEntry(file);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSimple) << sha;
        EXPECT_EQ(LayoutName(entry.Layout), "chromium-simple");
        EXPECT_EQ(entry.Url, kUrl);
        EXPECT_EQ(entry.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(entry.ContentType, "audio/mpeg");
        // The coding is kept here, as the HTTP cache stores the body as it was sent. The
        // Content-Length of 5000 therefore counts the stored bytes and can serve as the total.
        EXPECT_EQ(entry.ContentEncoding, "gzip");
        EXPECT_EQ(entry.TotalSize, 5000);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_EQ(entry.FilePath, file);
        // The body starts behind the 24-byte file header and the key. A span is {offset in the
        // file, length, offset in the resource}, so the whole body is one span starting at
        // resource offset 0.
        const std::int64_t bodyAt = 24 + static_cast<std::int64_t>(test::ChromiumKey(kUrl).size());
        EXPECT_EQ(entry.Body, (std::vector<TBodySpan>{{bodyAt, 5000, 0}}));
        EXPECT_TRUE(ReadBody(entry) == kBody);
    }
}

TEST(CacheEntry, ChromiumStreamFileStates) {
    TTempDir dir;
    const std::string file = dir / (kHash + "_0");
    const std::string key = test::ChromiumKey(kUrl);
    // Both strings grow by six characters a turn until they pass 1 MiB. One is a status line that
    // begins again and again, the other nearly begins as often, so work repeated for each start
    // would show as a very slow test.
    std::string longStatus, falseStarts;
    while (longStatus.size() < (1 << 20)) {
        longStatus += "HTTP/1";
        falseStarts += "HTTP/x";
    }
    struct TCase {
        const char* Name;
        std::string Bytes;
        TEntryState State;
        // How many bytes of kBody the entry should give, counted from its start.
        std::int64_t BodySize;
        const char* StatusLine;
    } const cases[] = {
        // Still being written: no end records, the body runs to the end of the file.
        {"writing", test::ChromiumStreamFile(key, kBody.substr(0, 1234), "", {.Ended = false}),
         TEntryState::Writing, 1234, ""},
        {"writing-empty", test::ChromiumStreamFile(key, "", "", {.Ended = false}),
         TEntryState::Writing, 0, ""},
        // Stored short of its Content-Length (the download broke off).
        {"short", test::ChromiumStreamFile(key, kBody, Stream0({{"Content-Length", "9000"}})),
         TEntryState::Partial, 5000, "HTTP/1.1 200 OK"},
        {"no-length", test::ChromiumStreamFile(key, kBody, Stream0({})), TEntryState::Complete,
         5000, "HTTP/1.1 200 OK"},
        {"no-headers", test::ChromiumStreamFile(key, kBody, std::string(40, 'x')),
         TEntryState::Complete, 5000, ""},
        // A status line that runs on, and its false starts, must not each cost a scan of the
        // whole stream.
        {"long-status", test::ChromiumStreamFile(key, kBody, longStatus), TEntryState::Complete,
         5000, ""},
        {"false-starts", test::ChromiumStreamFile(key, kBody, falseStarts), TEntryState::Complete,
         5000, ""},
    };
    for (const TCase& c : cases) {
        test::WriteFile(file, c.Bytes);
        const TCacheEntry entry = ReadCacheEntry(file);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSimple) << c.Name;
        EXPECT_EQ(entry.State, c.State) << c.Name;
        // The URL comes from the key at the front of the file, so it is there even for entries
        // without headers or end records.
        EXPECT_EQ(entry.Url, kUrl) << c.Name;
        // EXPECT_TRUE rather than EXPECT_EQ, which would print both strings on failure, and here
        // these can be very long.
        EXPECT_TRUE(entry.StatusLine == c.StatusLine) << c.Name;
        EXPECT_TRUE(ReadBody(entry) == kBody.substr(0, static_cast<std::size_t>(c.BodySize)))
            << c.Name;
    }
}

TEST(CacheEntry, AStreamFileBeingWrittenEndsWhereItsDataEnds) {
    // The browser keeps zeros behind the body it has so far, where stream 0 and the records will
    // go (312 bytes for a response info of 256; more with certificates): not body bytes.
    TTempDir dir;
    const std::string file = dir / (kHash + "_0");
    const std::string key = test::ChromiumKey(kUrl);
    const std::string data = kBody.substr(0, 1234);
    const std::string silence = data + std::string(3000, '\0'); // a body ending in zeros
    // An unfinished stream file with a chosen number of zeros behind its data. Since it has no end
    // records, the zeros are the last bytes of the file.
    const auto writing = [&](const std::string& body, std::size_t zeros) {
        return test::ChromiumStreamFile(key, body, "", {.Ended = false}) + std::string(zeros, '\0');
    };
    // At most 2 * 24 + 32 + 2 MiB = 2097232 zeros are taken for the browser's room. Of the 3 MiB
    // in the longest case, 3145728 - 2097232 = 1048496 stay as body. Ten zeros are fewer than one
    // 24-byte record and stay too.
    struct TCase {
        const char* Name;
        std::string Bytes;
        TEntryState State;
        std::string Body;
    } const cases[] = {
        {"tail", writing(data, 312), TEntryState::Writing, data},
        {"tail-with-certificates", writing(data, 6000), TEntryState::Writing, data},
        {"tail-alone", writing("", 312), TEntryState::Writing, ""},
        {"tail-past-the-tail-a-browser-keeps", writing("", 3 << 20), TEntryState::Writing,
         std::string((3 << 20) - (2 * 24 + 32 + (2 << 20)), '\0')},
        // Fewer zeros than an end record takes are not the browser's room: they stay.
        {"few-zeros", writing(data, 10), TEntryState::Writing, data + std::string(10, '\0')},
        // A complete entry's body is what its records say, zeros and all.
        {"complete-ending-in-zeros", test::ChromiumStreamFile(key, silence, Stream0({})),
         TEntryState::Complete, silence},
    };
    for (const TCase& c : cases) {
        test::WriteFile(file, c.Bytes);
        const TCacheEntry entry = ReadCacheEntry(file);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSimple) << c.Name;
        EXPECT_EQ(entry.State, c.State) << c.Name;
        // Checked beside the bytes themselves, so that the size the spans promise and the size the
        // reader delivers cannot drift apart.
        EXPECT_EQ(entry.ContiguousSize(), static_cast<std::int64_t>(c.Body.size())) << c.Name;
        EXPECT_TRUE(ReadBody(entry) == c.Body) << c.Name;
    }
}

TEST(CacheEntry, UrlFromChromiumKeys) {
    TTempDir dir;
    const std::string file = dir / (kHash + "_0");
    // A key may be the bare URL or carry a prefix. For "odd key", which has no URL in it, the part
    // behind the space is taken as it is.
    const std::pair<std::string, std::string> cases[] = {
        {test::ChromiumKey(kUrl), kUrl},
        {kUrl, kUrl},
        {"1/0/" + kUrl, kUrl},
        {"odd key", "key"},
    };
    for (const auto& [key, url] : cases) {
        test::WriteFile(file, test::ChromiumStreamFile(key, "x", Stream0({})));
        EXPECT_EQ(ReadCacheEntry(file).Url, url) << key;
    }
}

// The top-level site a partitioned cache's key carries; the URL stays as it was read.
TEST(CacheEntry, SitesFromKeys) {
    // The site is the part behind "_dk_" or "_dk_s_", up to the space. Keys without that mark
    // belong to no site and give an empty string, yet their URL must still be found.
    const std::pair<std::string, std::string> chromium[] = {
        {"1/0/_dk_https://site.example https://site.example " + kUrl, "https://site.example"},
        {"1/0/_dk_s_https://site.example https://site.example " + kUrl, "https://site.example"},
        {kUrl, ""},
        {"1/0/" + kUrl, ""},
    };
    for (const auto& [key, site] : chromium) {
        EXPECT_EQ(SiteFromChromiumKey(key), site) << key;
        EXPECT_EQ(UrlFromChromiumKey(key), kUrl) << key;
    }
    const std::pair<std::string, std::string> firefox[] = {
        {"O^partitionKey=%28https%2Csite.example%29,a,:" + kUrl, "https://site.example"},
        {"O^partitionKey=%28http%2C127.0.0.1%2C8080%29,:" + kUrl, "http://127.0.0.1"},
        {"a,:" + kUrl, ""},
        {"O^partitionKey=%28https%29,:" + kUrl, ""},
        {":https://host/a?partitionKey=%28https%2Cx%29", ""},
    };
    for (const auto& [key, site] : firefox) {
        EXPECT_EQ(SiteFromFirefoxKey(key), site) << key;
    }
}

// A range-fetched resource: the body in the sparse file, the headers in the stream file.
struct TSparsePair {
    std::string Sparse, Stream;
};

// Writes both files of one entry under the same hash and key. The total goes into Content-Range,
// where "*" means unknown. With headersDone off the stream file lacks its end records, as if the
// browser were still writing it.
TSparsePair WriteSparse(const TTempDir& dir, const std::vector<test::TSparseRange>& ranges,
                        std::string_view total = "5000", bool headersDone = true) {
    const std::string key = test::ChromiumKey(kUrl);
    TSparsePair files{dir / (kHash + "_s"), dir / (kHash + "_0")};
    test::WriteFile(files.Sparse, test::ChromiumSparseFile(key, ranges));
    // Content-Range and Content-Length describe a first range of 100 bytes whatever ranges are
    // stored. Only the number behind the '/' says how large the resource is.
    const std::string contentRange = "bytes 0-99/" + std::string(total);
    test::WriteFile(files.Stream, test::ChromiumStreamFile(key, "",
                                                           Stream0({{"Content-Type", "audio/ogg"},
                                                                    {"Content-Range", contentRange},
                                                                    {"Content-Length", "100"}},
                                                                   "HTTP/1.1 206 Partial Content"),
                                                           {.Ended = headersDone}));
    return files;
}

// Cuts each {offset, length} out of kBody, so that ranges read back in the right places join to
// kBody again, and a misplaced one shows as wrong bytes.
std::vector<test::TSparseRange>
Ranges(std::initializer_list<std::pair<std::size_t, std::size_t>> spans) {
    std::vector<test::TSparseRange> ranges;
    for (const auto& [offset, length] : spans) {
        ranges.push_back({offset, kBody.substr(offset, length)});
    }
    return ranges;
}

TEST(CacheEntry, ChromiumSparseFileWithItsHeaders) {
    TTempDir dir;
    // Stored out of order, as a player seeking around leaves them.
    const TSparsePair files = WriteSparse(dir, Ranges({{3000, 2000}, {0, 1000}, {1000, 2000}}));
    for (const std::string& path : {files.Sparse, files.Stream}) {
        // Either file of the entry gives the whole entry, its spans in the sparse file.
        const TCacheEntry entry = ReadCacheEntry(path);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSparse) << path;
        EXPECT_EQ(entry.Url, kUrl);
        EXPECT_EQ(entry.StatusLine, "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(entry.ContentType, "audio/ogg");
        EXPECT_EQ(entry.TotalSize, 5000);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        // The paths do not depend on which of the two files was opened: the sparse file holds the
        // body, and the stream file is the companion.
        EXPECT_EQ(entry.FilePath, files.Sparse);
        EXPECT_EQ(entry.Companion, files.Stream);
        // Neighbouring ranges are sorted but not joined. The range at 3000, stored first, has to
        // come last.
        ASSERT_EQ(entry.Body.size(), 3u);
        EXPECT_EQ(entry.Body[0].ResourceOffset, 0);
        EXPECT_EQ(entry.Body[2].ResourceOffset, 3000);
        EXPECT_TRUE(ReadBody(entry) == kBody);
    }
}

TEST(CacheEntry, ChromiumSparseStates) {
    // Contiguous is the number of bytes readable from the start up to the first hole, which can be
    // far less than what is stored.
    struct TCase {
        const char* Name;
        std::vector<test::TSparseRange> Ranges;
        std::string Total;
        bool HeadersDone;
        bool WithHeaders;
        TEntryState State;
        std::int64_t Contiguous;
    };
    // Lengths and offsets in the file are claims. The first range states 9000 with 4000 bytes
    // there: the 4000 are used, but the entry stays partial, although 1000 + 4000 reaches the
    // total.
    std::vector<test::TSparseRange> cut = Ranges({{0, 1000}, {1000, 4000}});
    cut.back().StatedLength = 9000; // claims more than the file holds
    std::vector<test::TSparseRange> huge = Ranges({{0, 1000}, {1000, 100}});
    // 1 TiB stated for 100 bytes. Only what the file holds counts, so the body reaches 1000 + 100
    // = 1100.
    huge.back().StatedLength = std::int64_t{1} << 40;
    std::vector<test::TSparseRange> farOffset = Ranges({{0, 1000}});
    // The offset lies 11 below 2^64, beyond what a signed 64-bit offset can hold. Such a range
    // must add nothing to the body.
    farOffset.push_back({~std::uint64_t{0} - 10, "abc"});
    // In "overlaps" the ranges 1000-2000 and 0-10 lie inside 0-3000, and 2500-5000 loses its first
    // 500 bytes, so 5000 bytes remain without a hole. With no total, either as "*" or without the
    // headers file, nothing can prove that the body is whole, so it is partial even at 5000 bytes.
    const TCase cases[] = {
        {"hole", Ranges({{0, 1000}, {2000, 3000}}), "5000", true, true, TEntryState::Partial, 1000},
        {"no-start", Ranges({{1000, 4000}}), "5000", true, true, TEntryState::Partial, 0},
        {"short-of-total", Ranges({{0, 4000}}), "5000", true, true, TEntryState::Partial, 4000},
        {"total-unknown", Ranges({{0, 5000}}), "*", true, true, TEntryState::Partial, 5000},
        {"no-headers", Ranges({{0, 5000}}), "5000", true, false, TEntryState::Partial, 5000},
        {"headers-writing", Ranges({{0, 5000}}), "5000", false, true, TEntryState::Writing, 5000},
        {"overlaps", Ranges({{0, 3000}, {1000, 1000}, {2500, 2500}, {0, 10}}), "5000", true, true,
         TEntryState::Complete, 5000},
        {"cut-range", cut, "5000", true, true, TEntryState::Partial, 5000},
        {"huge-length", huge, "5000", true, true, TEntryState::Partial, 1100},
        {"far-offset", farOffset, "5000", true, true, TEntryState::Partial, 1000},
        {"empty", {}, "5000", true, true, TEntryState::Partial, 0},
    };
    for (const TCase& c : cases) {
        // A folder for each case. "no-headers" removes the stream file, and none from another case
        // may take its place.
        TTempDir dir;
        const TSparsePair files = WriteSparse(dir, c.Ranges, c.Total, c.HeadersDone);
        if (!c.WithHeaders) {
            test::RemoveFile(files.Stream);
        }
        const TCacheEntry entry = ReadCacheEntry(files.Sparse);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSparse) << c.Name;
        EXPECT_EQ(entry.State, c.State) << c.Name;
        EXPECT_EQ(entry.ContiguousSize(), c.Contiguous) << c.Name;
        EXPECT_TRUE(ReadBody(entry) == kBody.substr(0, static_cast<std::size_t>(c.Contiguous)))
            << c.Name;
        // Spans must be in order and free of overlaps, as reading relies on each starting at or
        // behind the end of the one before. Starting at 1 also passes over an empty body.
        for (std::size_t i = 1; i < entry.Body.size(); ++i) {
            EXPECT_GE(entry.Body[i].ResourceOffset,
                      entry.Body[i - 1].ResourceOffset + entry.Body[i - 1].Length)
                << c.Name;
        }
    }
}

TEST(CacheEntry, TheStoredCrc32sOfABodyAreKept) {
    TTempDir dir;
    const std::string key = test::ChromiumKey(kUrl);
    // A stream file's body has one, when its end record says so.
    const std::string file = dir / (kHash + "_0");
    test::WriteFile(file, test::ChromiumStreamFile(key, kBody, Stream0({})));
    // A check is {offset in the resource, length, CRC-32}; for a stream file one check covers the
    // whole body.
    EXPECT_EQ(ReadCacheEntry(file).Checks,
              (std::vector<TBodyCheck>{{0, 5000, test::Crc32Of(kBody)}}));
    test::WriteFile(file, test::ChromiumStreamFile(key, kBody, Stream0({}), {.BodyCrc = false}));
    EXPECT_TRUE(ReadCacheEntry(file).Checks.empty());
    // A sparse file's ranges have one each, sorted as the body is; a range cut short by the
    // file, or trimmed where an earlier one overlaps it, has none that counts.
    TTempDir sparse;
    // The range 1500-2000 lies inside 1000-3000 and vanishes. A CRC covers a whole stored range,
    // so it cannot be compared once bytes of that range are left out.
    std::vector<test::TSparseRange> ranges =
        Ranges({{3000, 2000}, {0, 1000}, {1000, 2000}, {1500, 500}});
    // States 200 bytes and holds 100, so its CRC cannot be tested. Its place at 6000 also leaves a
    // hole behind the 5000 bytes of the other ranges.
    ranges.push_back({6000, kBody.substr(0, 100), 200});
    const TCacheEntry entry = ReadCacheEntry(WriteSparse(sparse, ranges).Sparse);
    EXPECT_EQ(entry.Checks,
              (std::vector<TBodyCheck>{{0, 1000, test::Crc32Of(kBody.substr(0, 1000))},
                                       {1000, 2000, test::Crc32Of(kBody.substr(1000, 2000))},
                                       {3000, 2000, test::Crc32Of(kBody.substr(3000, 2000))}}));
    // The body reader keeps those inside the readable run.
    TBodyReader reader;
    ASSERT_TRUE(reader.Open(entry));
    EXPECT_EQ(reader.Checks(), entry.Checks);
    // A copy, because the untouched entry is still needed to compare the checks with.
    TCacheEntry holed = entry;
    holed.Body.erase(holed.Body.begin() + 1); // a hole at 1000
    ASSERT_TRUE(reader.Open(holed));
    // With 1000-3000 gone, the readable run ends at 1000. The check at 3000 is dropped although
    // its span is still stored.
    EXPECT_EQ(reader.Checks(), (std::vector<TBodyCheck>{entry.Checks[0]}));
}

TEST(CacheEntry, SparseSpansAreSortedAndOverlapsTrimmed) {
    // In "front-overlap" the first span covers 0-50 and the second starts at 40. The second loses
    // ten bytes, so its file offset and its resource offset both move by ten and its length falls
    // from 50 to 40. Moving only one of the offsets would give bytes from the wrong place.
    struct TCase {
        const char* Name;
        std::vector<TBodySpan> In, Out;
    } const cases[] = {
        {"sorted", {{100, 10, 20}, {200, 10, 0}}, {{200, 10, 0}, {100, 10, 20}}},
        {"contained", {{100, 50, 0}, {200, 10, 20}}, {{100, 50, 0}}},
        {"front-overlap", {{100, 50, 0}, {200, 50, 40}}, {{100, 50, 0}, {210, 40, 50}}},
        // Equal starts: the one stored first keeps the bytes, the longer one the rest.
        {"same-start", {{100, 10, 0}, {200, 30, 0}}, {{100, 10, 0}, {210, 20, 10}}},
        {"empty-and-negative", {{100, 0, 0}, {100, 5, -5}, {100, 5, 5}}, {{100, 5, 5}}},
    };
    for (const TCase& c : cases) {
        std::vector<TBodySpan> spans = c.In;
        // Works in place, so the case's own list is copied first.
        NormaliseSpans(spans);
        EXPECT_EQ(spans, c.Out) << c.Name;
    }
}

TEST(CacheEntry, FirefoxEntry) {
    TTempDir dir;
    test::MakeFolder(dir / "cache2/entries");
    const std::string file = dir / ("cache2/entries/" + kFirefoxName);
    const std::string head = test::FirefoxResponseHead(
        "HTTP/1.1 200 OK", {{"Content-Type", "audio/flac"}, {"Content-Length", "5000"}});
    // A Firefox key is a list of attributes, then ':' and the URL. This one carries a partition,
    // from which the site is read.
    const std::string key = "O^partitionKey=%28https%2Cexample%29,a,:" + kUrl;
    // The metadata differs between versions, yet the facts read from it have to be the same.
    for (const std::uint32_t version : {1u, 3u, 4u}) {
        test::WriteFile(file, test::FirefoxEntryFile(key, kBody,
                                                     {{"request-method", "GET"},
                                                      {"response-head", head},
                                                      {"net-response-time-onstop", "91"}},
                                                     version));
        const TCacheEntry entry = ReadCacheEntry(file);
        ASSERT_EQ(entry.Layout, TEntryLayout::Firefox) << version;
        EXPECT_EQ(entry.Url, kUrl);
        EXPECT_EQ(entry.Site, "https://example");
        EXPECT_EQ(entry.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(entry.ContentType, "audio/flac");
        EXPECT_EQ(entry.TotalSize, 5000);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        // A Firefox file begins with the body itself and keeps its metadata behind it, so there is
        // no header to skip and the span starts at file offset 0.
        EXPECT_EQ(entry.Body, (std::vector<TBodySpan>{{0, 5000, 0}}));
        EXPECT_TRUE(ReadBody(entry) == kBody);
    }
    // The name is only a hint: content decides, so a copy elsewhere is still an entry.
    test::WriteFile(dir / "copy", test::ReadFile(file));
    EXPECT_EQ(ReadCacheEntry(dir / "copy").Layout, TEntryLayout::Firefox);

    // A body laid out as a Chromium entry is still this entry's body.
    const std::string posing = test::ChromiumStreamFile(
        test::ChromiumKey("https://music.example/posing.mp3"), kBody,
        test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "text/html"}}));
    test::WriteFile(file, test::FirefoxEntryFile(key, posing, {{"response-head", head}}));
    const TCacheEntry entry = ReadCacheEntry(file);
    EXPECT_EQ(entry.Layout, TEntryLayout::Firefox);
    EXPECT_EQ(entry.Url, kUrl);
    EXPECT_TRUE(ReadBody(entry) == posing);
}

TEST(CacheEntry, FirefoxBodyEnds) {
    TTempDir dir;
    // The folder is not called "entries", so a file with unusable metadata is not taken for one
    // still being written. That is what lets the alt-data cases below come out as no entry.
    const std::string file = dir / kFirefoxName;
    const std::string head =
        test::FirefoxResponseHead("HTTP/1.1 200 OK", {{"Content-Length", "5000"}});
    // The number behind "1;" is where the alt-data starts and so where the body ends. At 3000 the
    // body is short of its Content-Length of 5000, hence partial. At 5000 it is whole, and 5001
    // lies behind the stored data, so the entry is refused.
    struct TCase {
        const char* Name;
        std::string Bytes;
        TEntryLayout Layout;
        TEntryState State;
        std::size_t BodySize;
    } const cases[] = {
        // The browser's own data after the body (alt-data) is not part of it.
        {"alt-data",
         test::FirefoxEntryFile(
             ":" + kUrl, kBody,
             {{"response-head", head}, {"alt-data", "1;3000,javascript/moz-bytecode"}}),
         TEntryLayout::Firefox, TEntryState::Partial, 3000},
        {"alt-data-at-end",
         test::FirefoxEntryFile(":" + kUrl, kBody,
                                {{"alt-data", "1;5000,x"}, {"response-head", head}}),
         TEntryLayout::Firefox, TEntryState::Complete, 5000},
        {"alt-data-past-body",
         test::FirefoxEntryFile(":" + kUrl, kBody, {{"alt-data", "1;5001,x"}}), TEntryLayout::None,
         TEntryState::Complete, 0},
        {"alt-data-garbled", test::FirefoxEntryFile(":" + kUrl, kBody, {{"alt-data", "2;10,x"}}),
         TEntryLayout::None, TEntryState::Complete, 0},
        {"short",
         test::FirefoxEntryFile(":" + kUrl, kBody.substr(0, 4000), {{"response-head", head}}),
         TEntryLayout::Firefox, TEntryState::Partial, 4000},
        {"empty-body", test::FirefoxEntryFile(":" + kUrl, "", {}), TEntryLayout::Firefox,
         TEntryState::Complete, 0},
    };
    for (const TCase& c : cases) {
        test::WriteFile(file, c.Bytes);
        const TCacheEntry entry = ReadCacheEntry(file);
        EXPECT_EQ(entry.Layout, c.Layout) << c.Name;
        // For the refused cases the state and size in the table are only fillers and are not
        // compared.
        if (entry.IsEntry()) {
            EXPECT_EQ(entry.State, c.State) << c.Name;
            EXPECT_TRUE(ReadBody(entry) == kBody.substr(0, c.BodySize)) << c.Name;
        }
    }
}

TEST(CacheEntry, FirefoxEntryBeingWritten) {
    TTempDir dir;
    test::MakeFolder(dir / "entries");
    // Until the browser closes the entry, the file holds the body received so far and no
    // metadata: only its place and name tell it is an entry.
    test::WriteFile(dir / ("entries/" + kFirefoxName), kBody.substr(0, 700));
    const TCacheEntry entry = ReadCacheEntry(dir / ("entries/" + kFirefoxName));
    EXPECT_EQ(entry.Layout, TEntryLayout::Firefox);
    EXPECT_EQ(entry.State, TEntryState::Writing);
    EXPECT_TRUE(ReadBody(entry) == kBody.substr(0, 700));
    // The bytes so far are the server's, even when laid out as a Chromium entry.
    const std::string posing = test::ChromiumStreamFile(
        test::ChromiumKey("https://music.example/posing.mp3"), kBody.substr(0, 700),
        test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}));
    test::WriteFile(dir / ("entries/" + kFirefoxName), posing);
    const TCacheEntry posed = ReadCacheEntry(dir / ("entries/" + kFirefoxName));
    EXPECT_EQ(posed.Layout, TEntryLayout::Firefox);
    EXPECT_EQ(posed.State, TEntryState::Writing);
    // Without metadata no URL is known. The one inside the body is the server's text and must not
    // be shown as the entry's.
    EXPECT_EQ(posed.Url, "");
    EXPECT_TRUE(ReadBody(posed) == posing);
    // The right name in the wrong folder, then a wrong name in the right folder: both are needed,
    // as ordinary files would otherwise be taken for entries.
    test::WriteFile(dir / kFirefoxName, kBody.substr(0, 700));
    EXPECT_FALSE(ReadCacheEntry(dir / kFirefoxName).IsEntry());
    test::WriteFile(dir / "entries/0123", kBody.substr(0, 700));
    EXPECT_FALSE(ReadCacheEntry(dir / "entries/0123").IsEntry());
}

TEST(CacheEntry, ChromiumBlockfileBodies) {
    TTempDir dir;
    test::MakeFolder(dir / "Cache/Cache_Data");
    test::WriteFile(dir / "Cache/Cache_Data/f_00012a", kBody);
    // Without the block files beside it the name alone is not enough.
    EXPECT_FALSE(ReadCacheEntry(dir / "Cache/Cache_Data/f_00012a").IsEntry());
    // The same file becomes an entry once index and data_0 lie beside it, so these neighbours must
    // be written before it is read again.
    test::WriteFile(dir / "Cache/Cache_Data/index", std::string(256, '\0'));
    test::WriteFile(dir / "Cache/Cache_Data/data_0", std::string(256, '\0'));
    const TCacheEntry entry = ReadCacheEntry(dir / "Cache/Cache_Data/f_00012a");
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumBlockfile);
    // The file is nothing but body. It holds neither URL nor headers, so the total stays unknown.
    EXPECT_EQ(entry.TotalSize, -1);
    EXPECT_EQ(entry.Url, "");
    EXPECT_TRUE(ReadBody(entry) == kBody);
    // The name must be "f_" and exactly six hex digits. These have five digits, a letter that is
    // no hex digit, another prefix, and seven digits.
    for (const char* name : {"f_00012", "f_00012g", "g_00012a", "f_00012a0"}) {
        test::WriteFile(dir / ("Cache/Cache_Data/" + std::string(name)), kBody);
        EXPECT_FALSE(ReadCacheEntry(dir / ("Cache/Cache_Data/" + std::string(name))).IsEntry())
            << name;
    }
}

// Damaged and lying entries: each is "not an entry" (or, where the issue is missing bytes,
// an entry whose state says so), never a crash or a read beyond the file.
TEST(CacheEntry, DamagedEntriesAreRefused) {
    TTempDir dir;
    const std::string key = test::ChromiumKey(kUrl);
    // One good entry of each kind. Each damaged case changes a copy in one place, so that the
    // refusal can be traced to that place.
    const std::string stream =
        test::ChromiumStreamFile(key, kBody, Stream0({{"Content-Type", "audio/mpeg"}}));
    const std::string firefox =
        test::FirefoxEntryFile(":" + kUrl, kBody, {{"response-head", "HTTP/1.1 200 OK\r\n"}});
    // Offsets of the metadata and its header in a Firefox file with this body. They hold for the
    // entry above only while both use kBody.
    const test::TFirefoxLayout ff = test::FirefoxLayoutOf(kBody);
    // Takes the bytes by value, so the good entry stays as it is for the next case.
    auto patched = [](std::string bytes, auto&& change) {
        change(bytes);
        return bytes;
    };
    // Changes the entry and then makes its hash right again. Without that, each of these cases
    // would be refused for the hash and never reach the field it is about.
    auto rehashed = [&](auto&& change) {
        return patched(firefox, [&](std::string& b) {
            change(b);
            test::RehashFirefoxEntry(b, ff.MetaStart);
        });
    };
    // Start of the last end record, which is 24 bytes long and belongs to stream 0. The size of
    // the stream is 16 bytes into it.
    const std::size_t end0 = stream.size() - 24;
    // Offset 12 of the file header is the key's length. "key-over-64k" adds 80000 bytes so that a
    // key of 70000 would fit and only the limit can refuse it. A false stream 0 size of 12 moves
    // the place where the record of stream 1 is looked for, so none is found there.
    struct TCase {
        const char* Name;
        std::string Bytes;
    } const cases[] = {
        {"empty", ""},
        {"magic-only", stream.substr(0, 8)},
        {"header-only", stream.substr(0, 24)},
        {"key-cut", stream.substr(0, 30)},
        {"key-length-past-end",
         patched(stream, [](std::string& b) { test::PutLE32(b, 12, 0x7fffffff); })},
        {"key-over-64k", patched(stream, [](std::string& b) { test::PutLE32(b, 12, 70000); }) +
                             std::string(80000, 'k')},
        {"key-empty", patched(stream, [](std::string& b) { test::PutLE32(b, 12, 0); })},
        {"stream0-size-past-start",
         patched(stream, [&](std::string& b) { test::PutLE32(b, end0 + 16, 0x7fffff00); })},
        {"stream0-size-huge",
         patched(stream, [&](std::string& b) { test::PutLE32(b, end0 + 16, 0xffffffff); })},
        {"stream1-end-missing",
         patched(stream, [&](std::string& b) { test::PutLE32(b, end0 + 16, 12); })},
        {"stream1-size-lies", patched(stream,
                                      [&](std::string& b) {
                                          // The size in the body's own end record, which lies
                                          // behind the header, the key and the body. 4999 no
                                          // longer agrees with the 5000 bytes between the key and
                                          // that record.
                                          test::PutLE32(b, 24 + key.size() + kBody.size() + 16,
                                                        4999);
                                      })},
        {"ff-trailer-past-end",
         patched(firefox, [](std::string& b) { test::PutBE32(b, b.size() - 4, 0xfffffff0); })},
        {"ff-trailer-zero",
         patched(firefox, [](std::string& b) { test::PutBE32(b, b.size() - 4, 0); })},
        {"ff-hash-wrong", patched(firefox, [&](std::string& b) { b[ff.MetaStart] ^= 1; })},
        {"ff-key-size-huge",
         rehashed([&](std::string& b) { test::PutBE32(b, ff.HeaderStart + 24, 0x7fffffff); })},
        {"ff-key-size-short",
         rehashed([&](std::string& b) { test::PutBE32(b, ff.HeaderStart + 24, 3); })},
        {"ff-version-zero", rehashed([&](std::string& b) { test::PutBE32(b, ff.HeaderStart, 0); })},
        {"ff-element-unpaired", rehashed([&](std::string& b) {
             b.insert(b.size() - 8, "odd");
             test::PutBE32(b, b.size() - 4, static_cast<std::uint32_t>(kBody.size()));
         })},
        {"plain-mp3", test::ReadFile(test::DataFile("tagged.mp3"))},
    };
    for (const TCase& c : cases) {
        // The Firefox cases get a Chromium name too. What is tested is the content, and this name
        // cannot make them pass as unfinished Firefox entries.
        test::WriteFile(dir / (kHash + "_0"), c.Bytes);
        const TCacheEntry entry = ReadCacheEntry(dir / (kHash + "_0"));
        EXPECT_FALSE(entry.IsEntry()) << c.Name;
        // A refused file must not leave spans behind, as a caller could read them without asking
        // IsEntry first.
        EXPECT_TRUE(entry.Body.empty()) << c.Name;
    }
    // A stream file cut short has lost its end records: it reads as not finished.
    for (std::size_t cut : {std::size_t{1}, std::size_t{30}, std::size_t{200}}) {
        test::WriteFile(dir / (kHash + "_0"), stream.substr(0, stream.size() - cut));
        const TCacheEntry entry = ReadCacheEntry(dir / (kHash + "_0"));
        EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumSimple) << cut;
        EXPECT_EQ(entry.State, TEntryState::Writing) << cut;
    }
    EXPECT_FALSE(ReadCacheEntry(dir / "missing").IsEntry());
    test::MakeFolder(dir / "folder");
    EXPECT_FALSE(ReadCacheEntry(dir / "folder").IsEntry());
}

TEST(BodyReader, ReadsAcrossSpansUpToTheFirstHole) {
    TTempDir dir;
    // File bytes "..ABCD..EF..GH": resource bytes ABCDEF from two spans, then a hole, then GH.
    test::WriteFile(dir / "f", "..ABCD..EF..GH");
    TCacheEntry entry;
    entry.FilePath = dir / "f";
    // Resource bytes 0-4 lie at file offset 2 and bytes 4-6 at offset 8. The third span starts at
    // 10, so bytes 6-10 are missing and the readable size is 6, with GH out of reach.
    entry.Body = {{2, 4, 0}, {8, 2, 4}, {12, 2, 10}};
    TBodyReader reader;
    ASSERT_TRUE(reader.Open(entry));
    EXPECT_EQ(reader.Size(), 6);
    // {3, 2} crosses a border between spans: D comes from file offset 5 and E from 8. {4, 10} asks
    // for more than there is and gets two bytes. A read at or behind the end gives 0 bytes and is
    // no error.
    struct TCase {
        std::int64_t Offset;
        std::size_t Count;
        std::string Expected;
    } const cases[] = {
        {0, 6, "ABCDEF"}, {3, 2, "DE"}, {4, 10, "EF"}, {5, 1, "F"},
        {6, 4, ""},       {100, 1, ""}, {0, 0, ""},
    };
    for (const TCase& c : cases) {
        std::string out(c.Count, '?');
        const std::int64_t got = reader.ReadAt(c.Offset, out.data(), out.size());
        // Must come before the cast below, which would turn a -1 into a huge length.
        ASSERT_GE(got, 0);
        EXPECT_EQ(out.substr(0, static_cast<std::size_t>(got)), c.Expected) << c.Offset;
    }
    char byte;
    EXPECT_EQ(reader.ReadAt(-1, &byte, 1), -1);

    // The file shrinking under the reader gives fewer bytes, not garbage.
    test::WriteFile(dir / "f", "..AB");
    std::string out(6, '?');
    // The first span expects four bytes at file offset 2, but the file now ends at 4. The read
    // stops after those two and does not go on with the next span, whose bytes would land in the
    // wrong place.
    EXPECT_EQ(reader.ReadAt(0, out.data(), out.size()), 2);
    EXPECT_EQ(out.substr(0, 2), "AB");

    ASSERT_TRUE(reader.OpenFile(dir / "f"));
    EXPECT_EQ(reader.Size(), 4);
    EXPECT_FALSE(reader.OpenFile(dir / "missing"));
    EXPECT_FALSE(reader.ErrorText().empty());
    // A failed open also drops the file that was open before: the size is 0, not the earlier 4.
    EXPECT_EQ(reader.Size(), 0);
}

TEST(BodyReader, ReadsSpansOfSeveralFilesAndSourcesOfTheirOwn) {
    TTempDir dir;
    // Resource "ABCDEF": "AB" in the entry's file, "CDE" in a second file, "F" in the first
    // again; the second file is opened only when a read reaches it.
    test::WriteFile(dir / "a", "xABxF");
    test::WriteFile(dir / "b", "..CDE");
    TCacheEntry entry;
    entry.FilePath = dir / "a";
    // The fourth number of a span picks its file: 0 is FilePath, and 1 is the first of SpanFiles.
    entry.SpanFiles = {dir / "b"};
    // AB is at offset 1 of "a", CDE at offset 2 of "b" and F at offset 4 of "a", which gives
    // ABCDEF in resource order.
    entry.Body = {{1, 2, 0, 0}, {2, 3, 2, 1}, {4, 1, 5, 0}};
    EXPECT_EQ(ReadBody(entry), "ABCDEF");

    TBodyReader reader;
    // Opened anew, so this reader has not touched "b" yet. Had it read from "b" before the
    // removal, an open handle could still deliver the bytes on some systems.
    ASSERT_TRUE(reader.Open(entry));
    char two[2];
    ASSERT_EQ(reader.ReadAt(0, two, 2), 2); // the first file alone
    std::remove((dir / "b").c_str());
    char one;
    // Byte 3 lies in "b". A missing file is reported as -1, not as 0, which would look like the
    // end of the body.
    EXPECT_EQ(reader.ReadAt(3, &one, 1), -1) << "a span file gone is a read error";
    EXPECT_FALSE(reader.ErrorText().empty());

    // A span naming a file the entry does not have ends the readable body there.
    entry.Body = {{1, 2, 0, 0}, {2, 3, 2, 7}};
    ASSERT_TRUE(reader.Open(entry));
    // File number 7 does not exist, so only the two bytes in front of that span remain, and
    // opening still succeeds.
    EXPECT_EQ(reader.Size(), 2);

    // A source of its own: reads are bounded by its size.
    class TText final : public TBodySource {
    public:
        std::int64_t Size() const override { return 4; }
        std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
            const std::string text = "WXYZ";
            EXPECT_LE(offset + static_cast<std::int64_t>(count), 4);
            text.copy(static_cast<char*>(buffer), count, static_cast<std::size_t>(offset));
            return static_cast<std::int64_t>(count);
        }
    };
    // The reader takes over the source through the unique_ptr, so the test keeps no pointer to it.
    ASSERT_TRUE(reader.Open(std::make_unique<TText>()));
    std::string out(8, '?');
    // Eight bytes are asked for at offset 1, and the reader cuts this to 4 - 1 = 3 before it calls
    // the source.
    EXPECT_EQ(reader.ReadAt(1, out.data(), out.size()), 3);
    EXPECT_EQ(out.substr(0, 3), "XYZ");
    EXPECT_EQ(reader.ReadAt(4, out.data(), 1), 0);
    EXPECT_FALSE(reader.Open(std::unique_ptr<TBodySource>()));
}

TEST(CacheEntry, LocatorsNameResourcesInsideFiles) {
    TTempDir dir;
    EXPECT_EQ(MakeLocator("/c/sqldb2", "17"), "/c/sqldb2#17");
    std::string container, id;
    // The split is at the last '#', as a folder name may hold one itself.
    ASSERT_TRUE(SplitLocator("/c/a#b/sqldb2#17", container, id));
    EXPECT_EQ(container, "/c/a#b/sqldb2");
    EXPECT_EQ(id, "17");
    // No '#', nothing in front of it, and nothing behind it: both parts are needed.
    for (const char* bad : {"/c/sqldb2", "#17", "/c/sqldb2#"}) {
        EXPECT_FALSE(SplitLocator(bad, container, id)) << bad;
    }
    // A real file whose name holds a '#' is that file.
    test::WriteFile(dir / "x#1", "not an entry");
    EXPECT_FALSE(ReadCacheEntry(dir / "x#1").IsEntry());
    EXPECT_FALSE(ReadCacheEntry(dir / "nothing#1").IsEntry());
}

TEST(BodyCopy, CopiesAPlainBodyAndRefusesCodingsItCannotUndo) {
    TTempDir dir;
    test::WriteFile(dir / "f", kBody);
    TBodyReader reader;
    ASSERT_TRUE(reader.OpenFile(dir / "f"));
    std::string out;
    // The sink writes into out itself, so clearing out below is enough to start the next case
    // empty.
    TStringSink sink(out);
    const TCopyResult plain = CopyBody(reader, "identity", sink);
    EXPECT_EQ(plain.Status, TCopyStatus::Complete);
    EXPECT_TRUE(out == kBody);

    std::vector<std::pair<std::string, std::string>> refused = {
        {"compress", "unknown Content-Encoding"}};
    // Gzip is refused only in a build without the media libraries. In a full build it can be
    // decoded and does not belong in this list.
    if (!SONAVIRE_MEDIA_BUILD) {
        refused.push_back({"gzip", "this build has no decompression libraries"});
    }
    for (const auto& [coding, message] : refused) {
        out.clear();
        const TCopyResult result = CopyBody(reader, coding, sink);
        EXPECT_EQ(result.Status, TCopyStatus::Failed) << coding;
        EXPECT_NE(result.Error.Text().find(message), std::string::npos) << result.Error.Text();
        // The coding has to be checked before the first byte is written, or the caller would be
        // left with part of a body it cannot use.
        EXPECT_TRUE(out.empty()) << coding;
        EXPECT_FALSE(CanDecode(coding)) << coding;
    }
}

TEST(HttpHeaders, ParsesBothBrowsersBlocks) {
    THttpResponse response;
    // Chromium separates the lines with NUL and ends the block with two. "Ignored" stands behind
    // that end and must not be found, while the blanks around the Content-Range value are dropped.
    static constexpr char kRaw[] = "HTTP/1.1 206 Partial Content\0content-type: audio/ogg\0"
                                   "Content-Range:  bytes 10-19/300 \0\0Ignored: x\0";
    // The length is given because the text holds NULs, and it is one less than the array, which
    // ends in a NUL of its own.
    const std::string chromium(kRaw, sizeof kRaw - 1);
    ASSERT_TRUE(ParseHttpResponse(chromium, response));
    EXPECT_EQ(response.StatusCode, 206);
    EXPECT_EQ(response.Field("Content-Type"), "audio/ogg");
    EXPECT_EQ(response.Field("ignored"), "");
    // The total is the number behind the '/', 300, not the ten bytes of the range.
    EXPECT_EQ(StatedTotalSize(response), 300);

    // Firefox's form with line breaks. A line without a colon is skipped, and the fields before it
    // still count.
    ASSERT_TRUE(
        ParseHttpResponse("HTTP/1.0 200 OK\r\nContent-Length: 77\r\nbroken line\r\n", response));
    EXPECT_EQ(response.StatusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(StatedTotalSize(response), 77);
    ASSERT_TRUE(ParseHttpResponse("HTTP/1.1 206 x\nContent-Length: 77\n", response));
    EXPECT_EQ(StatedTotalSize(response), -1); // a 206's length is the range's

    // The status line must come first and have a numeric version, so a request line or a leading
    // blank line is refused.
    for (const char* bad : {"", "GET / HTTP/1.1\r\n", "HTTP/x 200\r\n", "\r\nHTTP/1.1 200 OK"}) {
        EXPECT_FALSE(ParseHttpResponse(bad, response)) << bad;
    }
    // The 'a's alone fill the limit, and the status line in front takes the block above it.
    EXPECT_FALSE(
        ParseHttpResponse("HTTP/1.1 200 OK\n" + std::string(kMaxHeaderBlock, 'a'), response));

    // Last is included in the range, so 0-99 of 100 is the whole resource and 0-100 of 100 reaches
    // one byte too far. A "*" as total is allowed and gives -1, while a total too large for 64
    // bits is refused.
    struct TRangeCase {
        const char* Text;
        bool Ok;
        std::int64_t First, Last, Total;
    } const ranges[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"BYTES 5-5/*", true, 5, 5, -1},
        {"bytes 0-100/100", false, -1, -1, -1},
        {"bytes 9-3/100", false, -1, -1, -1},
        {"bytes */100", false, -1, -1, -1},
        {"items 0-1/2", false, -1, -1, -1},
        {"bytes 0-1/99999999999999999999", false, -1, -1, -1},
    };
    for (const TRangeCase& c : ranges) {
        // New for each case. A text that does not parse must leave -1 in each field, never the
        // part read before the error.
        TContentRange range;
        EXPECT_EQ(ParseContentRange(c.Text, range), c.Ok) << c.Text;
        EXPECT_EQ(range.First, c.First) << c.Text;
        EXPECT_EQ(range.Last, c.Last) << c.Text;
        EXPECT_EQ(range.Total, c.Total) << c.Text;
    }
    EXPECT_EQ(MediaType(" Audio/MPEG ; charset=x"), "audio/mpeg");
}

TEST(UrlFileName, TakesTheLastPathPartMadeSafe) {
    // Escapes are decoded before the name is made safe, so a coded '/' becomes '_' and cannot lead
    // to another folder. For ..%2F..%2Fetc the slashes become '_' and the leading dots go, which
    // leaves _.._etc. Device names that Windows reserves get a '_' in front, with or without an
    // extension, and an incomplete escape stays as text.
    const std::pair<const char*, std::string> cases[] = {
        {"http://127.0.0.1:47801/whole/id3v24.mp3", "id3v24.mp3"},
        {"https://a.example/x/stream?id=3#t=1", "stream"},
        {"https://a.example/%E6%B5%8B%E8%AF%95.mp3", "测试.mp3"},
        {"https://a.example/%B2%E2%CA%D4.mp3", "测试.mp3"}, // not UTF-8: the legacy code page
        {"https://a.example/a%2Fb%5Cc%3Ad.mp3", "a_b_c_d.mp3"},
        {"https://a.example/bad%2", "bad%2"},
        {"https://a.example/..%2F..%2Fetc", "_.._etc"},
        {"https://a.example/...", ""},
        {"https://a.example/ name. ", "name"},
        {"https://a.example/con.mp3", "_con.mp3"},
        {"https://a.example/LPT1", "_LPT1"},
        {"https://a.example/tab%09nul%00.mp3", "tab_nul_.mp3"},
        {"https://a.example/folder/", ""},
        {"https://a.example", ""},
        {"data:audio/mpeg;base64,AAAA", ""},
        {"", ""},
    };
    for (const auto& [url, name] : cases) {
        EXPECT_EQ(FileNameFromUrl(url), name) << url;
    }
    // More than 300 bytes with the extension last: the cut has to come out of the stem, or the
    // file would lose its type.
    const std::string longName =
        FileNameFromUrl("https://a.example/" + std::string(300, 'a') + "%E6%B5%8B.flac");
    EXPECT_LE(longName.size(), kMaxUrlFileName);
    EXPECT_TRUE(longName.ends_with(".flac"));
    // 100 characters of three UTF-8 bytes each, 300 bytes once decoded.
    const std::string longChinese = FileNameFromUrl("https://a.example/" + [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "%E6%B5%8B";
        return s;
    }());
    EXPECT_LE(longChinese.size(), kMaxUrlFileName);
    // A cut inside a character would leave a remainder of 1 or 2 and a name that is not valid
    // UTF-8.
    EXPECT_EQ(longChinese.size() % 3, 0u); // whole characters only
}

} // namespace
} // namespace sonavire
