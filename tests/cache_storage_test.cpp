// Chromium's CacheStorage: the real entries a page stored (a track with cache.add, an HLS stream
// with cache.addAll, tests/data/browser/chromium-cachestorage) and entries built in code for
// what the browser did not show: coded bodies, missing indexes, damaged metadata.
#include "CacheEntryBuilder.h"
#include "CacheStorageBuilder.h"
#include "TestSupport.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumCacheStorage.h"
#include "cache/ProcessCaches.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepText.h"
#include "watch/FindMusic.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace sonavire {
namespace {

using test::TTempDir;

// Built while the program starts, in the order written: kFixture is made from kBrowser, so it has
// to stay below it.
const std::string kBrowser = test::DataFile("browser");
const std::string kFixture = kBrowser + "/chromium-cachestorage";

// Parsed afresh for each caller. nlohmann's parse throws on text that is not JSON, so a broken
// manifest fails the calling test instead of giving it an empty list.
nlohmann::json Manifest() {
    return nlohmann::json::parse(test::ReadFile(kFixture + "/cachestorage.json"));
}

TEST(CacheStorageReal, EveryStoredResourceGivesItsUrlTypeOriginCacheAndBody) {
    const nlohmann::json manifest = Manifest();
    // Stops here when entries are missing: the loop below would pass without checking anything on
    // an empty list.
    ASSERT_EQ(manifest["entries"].size(), 7u);
    std::string origin = manifest["origin"].get<std::string>();
    for (const nlohmann::json& e : manifest["entries"]) {
        // Paths in the manifest start at the "browser" folder, not at the fixture's own folder, so
        // they are joined to kBrowser.
        const std::string path = kBrowser + "/" + e["path"].get<std::string>();
        SCOPED_TRACE(path);
        TCacheEntry entry;
        const TLayoutRead read = ReadCacheEntry(path, entry);
        ASSERT_TRUE(read.IsRead()) << read.Error.Text();
        EXPECT_EQ(LayoutName(entry.Layout), "chromium-cachestorage");
        EXPECT_EQ(entry.Url, e["url"]);
        EXPECT_EQ(entry.ContentType, e["content_type"]);
        EXPECT_EQ(entry.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_EQ(entry.Site, origin);
        EXPECT_EQ(entry.Store, e["cache"]);
        // Made in 2027 or later, and not in the future of the file's own making by much.
        EXPECT_GT(entry.ResponseTime, 1'798'761'600'000); // 2027-01-01
        // A track sent gzip-coded is kept decoded, with the coded response's headers.
        EXPECT_EQ(entry.ContentEncoding, "");
        // A response sent coded has no known total: its length counted coded bytes, while the file
        // holds decoded ones. For the others the total is the size of the body itself.
        EXPECT_EQ(entry.TotalSize, e.contains("sent_coded") ? -1 : e["size"].get<std::int64_t>());
        const std::string body = test::ReadBody(entry);
        EXPECT_EQ(body.size(), e["size"].get<std::size_t>());
        // "body" in the manifest is a pair of offset and length inside the entry file. The body
        // read through the spans must equal that raw slice, which also shows that no header or
        // metadata byte got into it.
        EXPECT_EQ(body, test::ReadFile(path).substr(e["body"][0].get<std::size_t>(),
                                                    e["body"][1].get<std::size_t>()));
    }
}

// Follows a stored track from its cache file to its tags, its proposed name and the extracted
// file. Entries without "tags" in the manifest are not tracks and are skipped.
TEST(CacheStorageReal, ATrackIsMusicWithItsTagsAndComesOutByteForByte) {
    const nlohmann::json manifest = Manifest();
    int tracks = 0;
    for (const nlohmann::json& e : manifest["entries"]) {
        if (!e.contains("tags")) {
            continue;
        }
        ++tracks;
        const std::string path = kBrowser + "/" + e["path"].get<std::string>();
        const TMusicFacts facts = ReadMusicFacts(path, LowerCase(kDefaultMask));
        EXPECT_EQ(facts.Format, TAudioFormat::Mp3);
        EXPECT_EQ(facts.Tags.Title, e["tags"]["title"]);
        EXPECT_EQ(facts.Tags.Artist, e["tags"]["artist"]);
        EXPECT_EQ(facts.Tags.Album, e["tags"]["album"]);
        EXPECT_EQ(EntryFileName(facts), "Test Band-Morning Tone.mp3");
        // A new folder for each track, so that both can be written as track.mp3 without meeting
        // the other's file.
        TTempDir out;
        const TExtractResult result = ExtractBody(facts, out / "track.mp3", true);
        ASSERT_EQ(result.Status, TExtractStatus::Whole) << result.Error.Text();
        // Compared with the file the server had, not with the cache file: the track sent
        // gzip-coded must come out as the same bytes as the one sent plain.
        EXPECT_EQ(test::ReadFile(out / "track.mp3"),
                  test::ReadFile(kBrowser + "/served/id3v24.mp3"));
    }
    // Without this count a manifest that lost its "tags" would skip each entry and the test would
    // still pass.
    EXPECT_EQ(tracks, 2); // sent plain and sent gzip-coded
}

TEST(CacheStorageReal, AStreamStoredWithAddAllJoinsAndASearchListsItOnceBesideTheTrack) {
    const nlohmann::json manifest = Manifest();
    std::string playlist;
    std::set<std::string> listed;
    // Collects what the search further down should list: the playlist and the served .mp3 files.
    // The stream's segments are left out on purpose.
    for (const nlohmann::json& e : manifest["entries"]) {
        const std::string served = e["served"].get<std::string>();
        const std::string path = kBrowser + "/" + e["path"].get<std::string>();
        if (served == "stream/index.m3u8") {
            playlist = path;
            listed.insert(path);
        } else if (served.ends_with(".mp3")) {
            listed.insert(path);
        }
    }
    ASSERT_FALSE(playlist.empty());
    const TMusicFacts facts = ReadMusicFacts(playlist, LowerCase(kDefaultMask));
    ASSERT_TRUE(facts.IsStream());
    EXPECT_EQ(facts.Stream.Segments.size(), 4u);
    EXPECT_EQ(facts.Stream.SegmentsPresent, 4u);
    EXPECT_TRUE(facts.Complete());
    EXPECT_EQ(facts.Format, TAudioFormat::Aac);
    // The playlist was served as stream/index.m3u8, and the title is that name without its
    // extension.
    EXPECT_EQ(facts.Tags.Title, "index");

    // The stream's parts live in its cache's folder, the tracks in another cache's: a search of
    // the origin's folder lists each once, no segment.
    std::filesystem::path origin = std::filesystem::path(playlist).parent_path().parent_path();
    std::set<std::string> found;
    // Windows' search joins names with '\', the manifest with '/'.
    FindMusic(
        origin.string(), std::string(kDefaultMask),
        [&](std::string path) {
            // The path is taken by value so that it can be changed here. Without the change the
            // same file would compare as different on Windows.
            std::replace(path.begin(), path.end(), '\\', '/');
            found.insert(path);
        },
        [](const std::string&) {}, [] { return false; });
    // Equality works both ways: a missing track and a segment listed by mistake both fail.
    EXPECT_EQ(found, listed);
}

// ---- Built in code ---------------------------------------------------------------------------

// An origin folder "<hash>/" with index.txt naming cache "music" in folder "c1", and the entry
// file written into "c1/".
struct TStorage {
    // Origin and Cache are paths inside Dir, so a TStorage has to outlive each read of its files.
    // Cache ends in '/', Origin does not.
    TTempDir Dir;
    std::string Origin;
    std::string Cache;

    // ForgetProcessCaches comes first, before this storage has any files. A test that writes its
    // own index.txt does so after construction and before its first read.
    TStorage(bool withIndex = true) {
        ForgetProcessCaches();
        // The folder depth matters: an entry must lie two folders below "CacheStorage". The name
        // 0a1b2c3d is also what stands in for the origin when no index can be read.
        Origin = Dir / "Service Worker/CacheStorage/0a1b2c3d";
        Cache = Origin + "/c1/";
        std::filesystem::create_directories(Cache);
        if (withIndex) {
            // "other" is listed before "music", so taking the first name in the index would give
            // the wrong cache. The name has to be found by the folder c1.
            test::WriteFile(Origin + "/index.txt",
                            test::CacheStorageIndexFile("https://music.example/",
                                                        {{"other", "c0"}, {"music", "c1"}}));
        }
    }
    // The file name is the same on each call, so a second Put in one storage replaces the first
    // entry. The name has the form of an entry file, 16 hex digits and "_0", without which the
    // path would not count as CacheStorage's.
    std::string Put(const std::string& file) {
        const std::string path = Cache + "0123456789abcdef_0";
        test::WriteFile(path, file);
        return path;
    }
};

TEST(CacheStorage, TheStoredHeadersGiveTheFactsAndACodedBodyIsKeptDecoded) {
    struct TCase {
        const char* Name;
        test::THeaderFields Headers;
        std::string MimeType;
        std::string Type;
        std::int64_t Total;
    };
    // 3000 bytes, the same number as the Content-Length of the "plain" case, which makes that
    // entry complete.
    const std::string body = test::Pattern(3000);
    const TCase cases[] = {
        {"plain",
         {{"Content-Type", "audio/mpeg"}, {"Content-Length", "3000"}},
         "",
         "audio/mpeg",
         3000},
        // The page was given the decoded body; the length counted the coded bytes.
        {"gzip on the wire",
         {{"Content-Type", "audio/mpeg"}, {"Content-Encoding", "gzip"}, {"Content-Length", "812"}},
         "",
         "audio/mpeg",
         -1},
        {"no Content-Type: the MIME type", {}, "audio/ogg", "audio/ogg", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A storage for each case, so that no case reads files left by the one before.
        TStorage storage;
        test::TStoredResponse response;
        response.Headers = c.Headers;
        response.MimeType = c.MimeType;
        const std::string path =
            storage.Put(test::CacheStorageEntryFile("https://music.example/a.mp3", body, response));
        TCacheEntry entry;
        ASSERT_TRUE(ReadCacheEntry(path, entry).IsRead());
        EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumCacheStorage);
        EXPECT_EQ(entry.Url, "https://music.example/a.mp3");
        EXPECT_EQ(entry.ContentType, c.Type);
        EXPECT_EQ(entry.ContentEncoding, "");
        EXPECT_EQ(entry.TotalSize, c.Total);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_EQ(entry.ResponseTime, 1'799'073'111'018); // 2027-01-04
        EXPECT_EQ(entry.Site, "https://music.example");
        EXPECT_EQ(entry.Store, "music");
        EXPECT_EQ(test::ReadBody(entry), body);
    }
}

TEST(CacheStorage, ABodyShorterThanItsLengthIsPartialAndAnUnfinishedEntryIsBeingWritten) {
    TStorage storage;
    test::TStoredResponse response;
    response.Headers = {{"Content-Length", "5000"}};
    // One entry object serves both reads, so the second also shows that values of the first, such
    // as Partial, do not stay behind.
    TCacheEntry entry;
    ASSERT_TRUE(
        ReadCacheEntry(
            storage.Put(test::CacheStorageEntryFile("https://m.example/a", "abc", response)), entry)
            .IsRead());
    EXPECT_EQ(entry.State, TEntryState::Partial);

    // With Ended off the file has no end records and no metadata yet. The URL can then only come
    // from the key, which here is the plain URL.
    test::TChromiumStreamOptions unfinished;
    unfinished.Ended = false;
    const std::string body = test::Pattern(900);
    ASSERT_TRUE(ReadCacheEntry(storage.Put(test::ChromiumStreamFile("https://m.example/b", body, "",
                                                                    unfinished)),
                               entry)
                    .IsRead());
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumCacheStorage);
    EXPECT_EQ(entry.State, TEntryState::Writing);
    EXPECT_EQ(entry.Url, "https://m.example/b");
    EXPECT_EQ(test::ReadBody(entry), body);
}

TEST(CacheStorage, WithoutAnIndexTheOriginFolderNamesTheOrigin) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged index" : "no index");
        TStorage storage(false);
        if (damaged) {
            // The second byte states a length of 64, but only the five letters of "short" follow,
            // so the index cannot be read to its end.
            test::WriteFile(storage.Origin + "/index.txt", "\x0a\x40short");
        }
        TCacheEntry entry;
        ASSERT_TRUE(
            ReadCacheEntry(
                storage.Put(test::CacheStorageEntryFile("https://m.example/a", "abc", {})), entry)
                .IsRead());
        EXPECT_EQ(entry.Site, "0a1b2c3d");
        // Only the index knows a cache's name. The folder name c1 is not put in its place, unlike
        // the origin's folder name above.
        EXPECT_EQ(entry.Store, "");
    }
}

// The folder alone does not make an entry CacheStorage's: when the content is an ordinary HTTP
// cache entry, it is read as one.
TEST(CacheStorage, AnHttpCacheEntryWhereCacheStorageKeepsItsOwnIsReadAsTheHttpCachesEntry) {
    TStorage storage;
    TCacheEntry entry;
    const std::string path = storage.Put(
        test::ChromiumEntryFile("https://m.example/a.mp3", "audio/mpeg", test::Pattern(100)));
    ASSERT_TRUE(ReadCacheEntry(path, entry).IsRead());
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumSimple);
    EXPECT_EQ(entry.ContentType, "audio/mpeg");

    // And a CacheStorage entry elsewhere is taken for a simple-cache entry: the folder decides.
    TTempDir elsewhere;
    // The file name is the same as in the storage, so the folder is the only thing about the path
    // that can change the result.
    test::WriteFile(elsewhere / "0123456789abcdef_0",
                    test::CacheStorageEntryFile("https://m.example/a", "abc", {}));
    ASSERT_TRUE(ReadCacheEntry(elsewhere / "0123456789abcdef_0", entry).IsRead());
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumSimple);
}

TEST(CacheStorage, OnlyEntryFilesTwoFoldersBelowCacheStorageAreItsOwn) {
    // The verdict comes from the text of the path. The refused ones are one folder too shallow,
    // one too deep, an "_s" file, the index, a folder whose name only ends in CacheStorage, and an
    // empty folder name.
    const std::pair<const char*, bool> cases[] = {
        {"/p/Service Worker/CacheStorage/abc/def/0123456789abcdef_0", true},
        {"CacheStorage/abc/def/0123456789abcdef_0", true},
        {"/p/CacheStorage/abc/0123456789abcdef_0", false},
        {"/p/CacheStorage/abc/def/ghi/0123456789abcdef_0", false},
        {"/p/CacheStorage/abc/def/0123456789abcdef_s", false},
        {"/p/CacheStorage/abc/def/index.txt", false},
        {"/p/XCacheStorage/abc/def/0123456789abcdef_0", false},
        {"/p/CacheStorage//def/0123456789abcdef_0", false},
    };
    for (const auto& [path, own] : cases) {
        EXPECT_EQ(IsCacheStoragePath(path), own) << path;
    }
}

TEST(CacheStorage, MetadataThatDoesNotReadIsNoMetadata) {
    const std::string good = test::CacheStorageMetadata({});
    TCacheStorageMetadata metadata;
    ASSERT_TRUE(ParseCacheStorageMetadata(good, metadata));
    EXPECT_EQ(metadata.Status, 200);
    EXPECT_EQ(metadata.RequestMethod, "GET");
    // Every cut of a good message fails or reads (never past its end), and these do not read.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        TCacheStorageMetadata part;
        // The result is not checked, as a cut between two fields may still read. Each cut is a
        // string of its own length, so a read past its end would leave that string.
        ParseCacheStorageMetadata(good.substr(0, cut), part);
    }
    // The bytes are protobuf fields. In "status over 999" the varint e8 07 is 0x68 + 7 * 128 =
    // 1000, one above the limit. In "field past the end" a length of 127 is stated and three bytes
    // follow. "tag 0" gives its length because it begins with a NUL.
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""},
        {"no response", "\x0a\x05\x0a\x03GET"},
        {"response of the wrong wire type", "\x10\x01"},
        {"status of the wrong wire type", "\x12\x04\x0a\x02OK"},
        {"field past the end", "\x12\x7f\x08\xc8\x01"},
        {"tag 0", std::string("\x00\x01", 2)},
        {"wire type 7", "\x17\x01"},
        {"status over 999", "\x12\x03\x08\xe8\x07"},
        {"header without a name", "\x12\x05\x08\xc8\x01\x22\x00"},
        {"an HTTP head", "HTTP/1.1 200 OK\0Content-Type: audio/mpeg\0\0"},
    };
    for (const auto& [name, bytes] : bad) {
        EXPECT_FALSE(ParseCacheStorageMetadata(bytes, metadata)) << name;
    }
}

} // namespace
} // namespace sonavire
