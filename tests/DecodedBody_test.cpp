// Bodies stored with a content coding read at any offset through their decoded bytes, and the
// tags of such bodies, in every layout, read as those of the same body stored as it is.
#include "CacheEntryBuilder.h"
#include "CodedBytes.h"
#include "SqlCacheBuilder.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/DecodedBody.h"
#include "inspect/BodyTags.h"
#include "inspect/MusicFacts.h"
#include "util/zepText.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tuple>

namespace sonavire {
namespace {

using test::CodedBytes;
using test::TTempDir;
using namespace std::string_literals;

// Stores `body` as a simple-cache file and returns the file's path, so that a call can stand
// inside ReadCacheEntry or ReadEntryFacts. An empty `coding` stores the body as it is and sends no
// Content-Encoding header; the header and the coding of the bytes hang on the same test, so the
// two agree.
std::string StoredEntry(const std::string& file, const std::string& url,
                        const std::string& contentType, const std::string& coding,
                        const std::string& body) {
    test::THeaderFields fields = {{"Content-Type", contentType}};
    if (!coding.empty()) {
        fields.push_back({"Content-Encoding", coding});
    }
    test::WriteFile(
        file, test::ChromiumStreamFile(test::ChromiumKey(url),
                                       coding.empty() ? body : CodedBytes(coding, body),
                                       test::ChromiumResponseInfo("HTTP/1.1 200 OK", fields)));
    return file;
}

// Makes a single ReadAt call and does not loop, so a read that stops short shows as a mismatch in
// the caller. A negative result becomes "<failed>", which keeps a failure apart from the empty
// string a read at the end gives.
std::string ReadAll(TBodyReader& body, std::int64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    const std::int64_t got = body.ReadAt(offset, bytes.data(), count);
    if (got < 0) {
        return "<failed>";
    }
    // Cuts the buffer to what was read: 100 bytes asked for 10 before the end leave 10, without
    // zero padding that would spoil the comparison.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

TEST(DecodedBody, ReadsAnyOffsetAsTheDecodedBytesWhateverIsHeld) {
    TTempDir dir;
    const std::string plain = test::LetterNoise(300 * 1024);
    // Small holdings, so that reads fall in the head, the tail, a window and outside them all.
    const TDecodedHolding small{4096, 4096, 16384, 1000};
    // The last item is two codings applied one after the other, so decoding has to undo both.
    for (const char* coding : {"gzip", "deflate", "br", "zstd", "gzip, br"}) {
        const TCacheEntry entry = ReadCacheEntry(
            StoredEntry(dir / "0000000000000001_0", "https://x.example/a.bin", "", coding, plain));
        // A new reader for each coding, so nothing held from the coding before can answer a read.
        TBodyReader body;
        ASSERT_TRUE(OpenDecodedBody(entry, body, {}, small)) << coding;
        // The size is that of the decoded bytes, not of the stored ones, and is known before the
        // first read.
        ASSERT_EQ(body.Size(), static_cast<std::int64_t>(plain.size())) << coding;
        // The order of these reads matters, as each one meets what the earlier ones left held. The
        // head ends at 4096, so 4000 to 4200 crosses it; 152000 lies inside the 150000 to 155000
        // just read; 50000 is behind that; and 100000 bytes exceed the 16384 of the window.
        const std::pair<std::int64_t, std::size_t> reads[] = {
            {0, 100},
            {4000, 200}, // in the head, then across its end
            {150000, 5000},
            {152000, 100}, // a window, then inside it
            {50000, 300},  // back before the window: decoded again
            {static_cast<std::int64_t>(plain.size()) - 100, 100}, // the tail
            {static_cast<std::int64_t>(plain.size()) - 10, 100},  // past the end: what there is
            {1000, 100000},                                       // larger than any holding
        };
        for (const auto& [offset, count] : reads) {
            // substr clips at the end just as ReadAt should: at offset 307190 of 307200 bytes,
            // asking for 100 expects 10.
            EXPECT_EQ(ReadAll(body, offset, count), plain.substr(offset, count))
                << coding << " at " << offset;
        }
        // An offset equal to the size is the end of the body, which gives no bytes, and not an
        // error.
        EXPECT_EQ(ReadAll(body, static_cast<std::int64_t>(plain.size()), 10), "");
        // A negative offset is an error. The buffer is null here, so the refusal has to come
        // before anything is written.
        EXPECT_EQ(body.ReadAt(-1, nullptr, 1), -1);
    }
}

TEST(DecodedBody, BoundedDecodingsCutBodiesAndBodiesThatCannotBeDecoded) {
    TTempDir dir;
    const std::string plain = test::LetterNoise(200 * 1024);
    const std::string gzip = CodedBytes("gzip", plain);
    // Takes the stored bytes as given and does not code them, unlike StoredEntry, so a case can
    // pair a coding with bytes that are cut, damaged or of another coding.
    const auto entryOf = [&](const std::string& coding, const std::string& stored) {
        test::WriteFile(
            dir / "0000000000000002_0",
            test::ChromiumStreamFile(
                test::ChromiumKey("https://x.example/b.bin"), stored,
                test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Encoding", coding}})));
        return ReadCacheEntry(dir / "0000000000000002_0");
    };
    // One reader serves all the cases below, so each opening also has to replace what the one
    // before left.
    TBodyReader body;

    // Read at more places than it may be decoded again for: the reads past that fail.
    ASSERT_TRUE(OpenDecodedBody(entryOf("gzip", gzip), body, {}, {1024, 1024, 1024, 2}));
    // Both 10000 and 100000 lie outside the 1024 bytes held at either end of the 204800, so these
    // two reads use up the allowance of 2. By the third read the window has moved away from 10000.
    EXPECT_EQ(ReadAll(body, 10000, 10), plain.substr(10000, 10));
    EXPECT_EQ(ReadAll(body, 100000, 10), plain.substr(100000, 10));
    EXPECT_EQ(ReadAll(body, 10000, 10), "<failed>");
    // Bytes 100 to 110 are within the first 1024, so they need no further decoding and the spent
    // allowance does not matter.
    EXPECT_EQ(ReadAll(body, 100, 10), plain.substr(100, 10)); // what is held still reads

    // A body the cache holds only part of: the bytes it decodes to, as far as they run.
    ASSERT_TRUE(OpenDecodedBody(entryOf("gzip", gzip.substr(0, gzip.size() / 2)), body));
    EXPECT_GT(body.Size(), 0);
    EXPECT_LT(body.Size(), static_cast<std::int64_t>(plain.size()));
    // The size is taken from the reader because how far half a gzip stream decodes depends on how
    // it was coded. The two checks above make sure it is neither nothing nor the whole body.
    const auto size = static_cast<std::size_t>(body.Size());
    EXPECT_EQ(ReadAll(body, 0, size), plain.substr(0, size));

    // Damaged, of an unknown coding, or past the decoded size limit: not opened.
    std::string damaged = gzip;
    // The XOR flips four bits of one byte in the middle, so the byte surely changes while the
    // length stays. This sets the case apart from the cut body above, which is opened.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_FALSE(OpenDecodedBody(entryOf("gzip", damaged), body));
    // The reader was open on the cut body until now: a failed opening leaves it closed, not still
    // reading the old body.
    EXPECT_FALSE(body.IsOpen());
    EXPECT_FALSE(OpenDecodedBody(entryOf("compress", gzip), body));
    TDecodeLimits limits;
    // Half of the 204800 bytes the body decodes to, so the limit is met midway through a sound
    // stream.
    limits.MaxOutput = 100 * 1024;
    EXPECT_FALSE(OpenDecodedBody(entryOf("gzip", gzip), body, limits));

    // Without a coding the body is read in place.
    ASSERT_TRUE(OpenDecodedBody(entryOf("identity", plain), body));
    EXPECT_EQ(ReadAll(body, 1000, 50), plain.substr(1000, 50));
}

// An ID3v2.3 tag of these frames (id, payload), sizes as plain 32-bit numbers.
std::string Id3v23(const std::vector<std::pair<std::string, std::string>>& frames) {
    // Big-endian: each cast keeps the low eight bits, so 300 becomes the bytes 0, 0, 1, 44.
    const auto be32 = [](std::size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    std::string body;
    for (const auto& [id, payload] : frames) {
        // Each frame has a ten-byte header: the four-letter id, the size of the payload alone, and
        // two flag bytes left zero.
        body += id + be32(payload.size()) + std::string(2, '\0') + payload;
    }
    const std::size_t n = body.size();
    // The tag's size, unlike the frame sizes, carries seven bits in each byte: 300 becomes 0, 0,
    // 2, 44, as 2 * 128 + 44. It counts the frames but not this ten-byte header, and must stay
    // below 2^28. The s suffix keeps the zero bytes inside the literal.
    return "ID3\x03\x00\x00"s + static_cast<char>((n >> 21) & 0x7F) +
           static_cast<char>((n >> 14) & 0x7F) + static_cast<char>((n >> 7) & 0x7F) +
           static_cast<char>(n & 0x7F) + body;
}

TEST(CodedBodyTags, AnMp3WithMegabytesOfAlbumArtOrOfFramesHasItsTags) {
    TTempDir dir;
    const std::string frames = test::ReadFile(test::DataFile("bare.mp3"));
    // An APIC payload: text encoding 0, the MIME type with its ending zero, picture type 3, an
    // empty description, then 10 MiB standing for the picture.
    const std::string art = "\0image/jpeg\0\x03\0"s + test::LetterNoise(10 << 20);
    // Frames of other bytes each (the same ones repeated would decode past the limits).
    const std::string noise = test::LetterNoise(2000 * 5000);
    std::vector<std::pair<std::string, std::string>> many;
    // Each frame takes 10 + 6 + 5000 bytes, so some ten million bytes come before the title added
    // after the loop. A reader that gives up early would find no title.
    for (std::size_t i = 0; i < 2000; ++i) {
        many.push_back({"PRIV", "owner\0"s + noise.substr(i * 5000, 5000)});
    }
    many.push_back({"TIT2", "\0Last Frame"s});
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Title;
    } const cases[] = {
        {"art", Id3v23({{"TIT2", "\0Big Art"s}, {"TPE1", "\0Painter"s}, {"APIC", art}}) + frames,
         "Big Art"},
        {"art-last", Id3v23({{"APIC", art}, {"TIT2", "\0After Art"s}}) + frames, "After Art"},
        {"many", Id3v23(many) + frames, "Last Frame"},
    };
    for (const TCase& c : cases) {
        TMusicFacts facts;
        ASSERT_TRUE(
            ReadEntryFacts(StoredEntry(dir / "00000000000000b0_0", "https://x.example/song.mp3",
                                       "audio/mpeg", "gzip", c.Bytes),
                           facts));
        EXPECT_EQ(facts.Tags.Title, c.Title) << c.Name;
    }
}

// A test file, the type it is served with and the tags it is known to hold. The expected texts are
// written out here so that a plain and a coded reading that both find nothing cannot pass as
// equal.
struct TTrack {
    const char* File;
    const char* ContentType;
    const char* Title;
    const char* Artist;
};

const TTrack kTracks[] = {
    {"browser/served/id3v24.mp3", "audio/mpeg", "Morning Tone", "Test Band"},
    {"browser/served/chinese.mp3", "audio/mpeg", "测试歌曲", "歌手甲"},
    {"browser/served/aac.m4a", "audio/mp4", "Square Dance", "M4A Player"},
    {"browser/served/tone.opus", "audio/ogg", "Opus Hum", "Ogg Singer"},
    {"browser/served/tone.flac", "audio/flac", "Flac Chime", "Lossless"},
    {"browser/served/tone.wav", "audio/wav", "Wave Beep", "Riff Maker"},
    {"tagged.wma", "audio/x-ms-wma", "Test Title", "Test Artist"},
};

TEST(CodedBodyTags, EveryFormatCodedHasTheTagsOfItsPlainBody) {
    TTempDir dir;
    for (const TTrack& track : kTracks) {
        const std::string bytes = test::ReadFile(test::DataFile(track.File));
        // The URL keeps the file's own name and so its extension, as a real address of the track
        // would.
        const std::string url = "https://x.example/" + ExtractFileName(track.File);
        TMusicFacts plain;
        ASSERT_TRUE(ReadEntryFacts(
            StoredEntry(dir / "00000000000000a0_0", url, track.ContentType, "", bytes), plain));
        // The plain reading is checked against the table first; only then does it serve as the
        // measure for the coded ones.
        EXPECT_EQ(plain.Tags.Title, track.Title) << track.File;
        EXPECT_EQ(plain.Tags.Artist, track.Artist) << track.File;
        for (const char* coding : {"gzip", "deflate", "br", "zstd", "gzip, zstd"}) {
            TMusicFacts coded;
            ASSERT_TRUE(ReadEntryFacts(
                StoredEntry(dir / "00000000000000a1_0", url, track.ContentType, coding, bytes),
                coded));
            EXPECT_EQ(coded.Format, plain.Format) << track.File << " " << coding;
            EXPECT_EQ(coded.Tags.Title, track.Title) << track.File << " " << coding;
            EXPECT_EQ(coded.Tags.Artist, plain.Tags.Artist) << track.File << " " << coding;
            // The table has no album, so this compares with the plain reading alone.
            EXPECT_EQ(coded.Tags.Album, plain.Tags.Album) << track.File << " " << coding;
        }
        // The tag reader's own reads, each outside what a tiny holding keeps: the same tags.
        const TCacheEntry entry = ReadCacheEntry(
            StoredEntry(dir / "00000000000000a2_0", url, track.ContentType, "br", bytes));
        TBodyReader body;
        // With 64 bytes held at each end and a window of 256, nearly all of the tag reader's jumps
        // need decoding again; the allowance of 100000 keeps them from failing for that reason.
        ASSERT_TRUE(OpenDecodedBody(entry, body, {}, {64, 64, 256, 100000})) << track.File;
        TMusicTags tags;
        EXPECT_TRUE(ReadBodyTags(body, plain.Format, tags)) << track.File;
        EXPECT_EQ(tags.Title, track.Title) << track.File;
        EXPECT_EQ(tags.Artist, plain.Tags.Artist) << track.File;
    }
}

TEST(CodedBodyTags, GzipBodiesInTheBlockfileAndSqlCachesHaveTheirTags) {
    TTempDir dir;
    const std::string wav = test::ReadFile(test::DataFile("browser/served/tone.wav"));
    // An MP3 that stays over 16 KiB coded: the blockfile keeps it in a file of its own.
    const std::string mp3 =
        test::ReadFile(test::DataFile("browser/served/chinese.mp3")) + test::LetterNoise(60000);
    const auto head = [](const char* type) {
        return test::ChromiumResponseInfo("HTTP/1.1 200 OK",
                                          {{"Content-Type", type}, {"Content-Encoding", "gzip"}});
    };
    const std::string wavKey = test::ChromiumKey("https://x.example/music/beep.wav");
    const std::string mp3Key = test::ChromiumKey("https://x.example/music/song.mp3");

    test::TBlockfileBuilder blockfile;
    blockfile.Add(wavKey, head("audio/wav"), CodedBytes("gzip", wav));
    // Guards the premise of the case: were the coded MP3 16 KiB or smaller, the blockfile would
    // not keep it in a separate file and that path would go untested.
    ASSERT_GT(CodedBytes("gzip", mp3).size(), 16u * 1024);
    blockfile.Add(mp3Key, head("audio/mpeg"), CodedBytes("gzip", mp3));
    test::MakeFolder(dir / "blockfile");
    blockfile.Write(dir / "blockfile");

    // An SQL cache: each coded body in blobs of 1000 bytes.
    test::MakeFolder(dir / "sql");
    std::vector<test::TSqlResource> resources;
    for (const auto& [key, type, body] :
         {std::tuple{wavKey, "audio/wav", wav}, std::tuple{mp3Key, "audio/mpeg", mp3}}) {
        // The reference points into the vector and holds only until the next emplace_back, which
        // may move the elements; it is not used beyond this round.
        test::TSqlResource& resource = resources.emplace_back();
        resource.Key = key;
        resource.Head = head(type);
        const std::string coded = CodedBytes("gzip", body);
        // Each blob is stored with its offset in the coded body. A coded body of 2500 bytes gives
        // blobs at 0, 1000 and 2000, the last of 500 bytes, since substr clips it.
        for (std::size_t at = 0; at < coded.size(); at += 1000) {
            resource.Blobs.push_back({static_cast<std::int64_t>(at), coded.substr(at, 1000)});
        }
    }
    test::WriteSqlShard(dir / "sql/sqldb0", resources);
    test::WriteSqlIndex(dir / "sql");

    std::vector<std::string> locators;
    // Each cache is listed through one file: the blockfile's index and the SQL cache's shard.
    for (const std::string& index : {dir / "blockfile/index", dir / "sql/sqldb0"}) {
        EXPECT_TRUE(ListContainedResources(index, [&](TCacheEntry&& entry) {
            // Only the locator is kept, so the facts below are read from that string alone,
            // without the listed entry.
            locators.push_back(entry.Locator);
            return true;
        })) << index;
    }
    // Two resources in each of two caches. Without this count, an empty listing would let the loop
    // below pass with nothing checked.
    ASSERT_EQ(locators.size(), 4u);
    for (const std::string& locator : locators) {
        TMusicFacts facts;
        ASSERT_TRUE(ReadEntryFacts(locator, facts)) << locator;
        // The URL tells which track this is, so the order in which a cache lists its resources
        // does not matter.
        const bool isWav = facts.Entry.Url.ends_with(".wav");
        EXPECT_EQ(facts.Format, isWav ? TAudioFormat::Wav : TAudioFormat::Mp3) << locator;
        EXPECT_EQ(facts.Tags.Title, isWav ? "Wave Beep" : "测试歌曲") << locator;
        EXPECT_EQ(facts.Tags.Artist, isWav ? "Riff Maker" : "歌手甲") << locator;
        EXPECT_EQ(facts.Tags.Album, isWav ? "Wav Album" : "专辑乙") << locator;
    }
}

// Chromium's own caches (tests/browser/make_coded.py): a WAV sent gzip-coded and fetched with
// fetch(), in the simple, blockfile and SQL backends.
TEST(CodedBodyTags, RealChromiumCachesOfAGzipWavGiveItsTagsAndItsBytes) {
    const std::string data = test::DataFile("browser/chromium-coded");
    // The manifest names the served track, the URL, the expected tags and the cache folders, so
    // what is expected stays with the recorded caches.
    const nlohmann::json manifest = nlohmann::json::parse(test::ReadFile(data + "/coded.json"));
    const std::string track =
        test::ReadFile(test::DataFile("browser/served/" + manifest["track"].get<std::string>()));
    // Makes sure the loop really runs for the three backends.
    ASSERT_EQ(manifest["caches"].size(), 3u);
    for (const auto& [backend, cache] : manifest["caches"].items()) {
        TTempDir dir;
        const std::string folder = dir / "Cache_Data";
        test::ExpandSqlFixture(test::DataFile("browser/" + cache["folder"].get<std::string>()),
                               folder);
        // Every resource of the folder, by its file or its locator.
        std::vector<TCacheEntry> entries;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            const std::string path = file.path().string();
            // Each file is first tried as one that contains many resources. If it lists none, it
            // is read as an entry of its own, and files that are neither are passed over. The same
            // loop thus serves all three layouts.
            if (!ListContainedResources(path, [&](TCacheEntry&& entry) {
                    entries.push_back(std::move(entry));
                    return true;
                })) {
                if (TCacheEntry entry = ReadCacheEntry(path); entry.IsEntry()) {
                    entries.push_back(std::move(entry));
                }
            }
        }
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const TCacheEntry& e) {
            return e.Url == manifest["url"];
        });
        // Has to end the test when the URL is absent, as `found` is dereferenced from here on.
        ASSERT_NE(found, entries.end()) << backend;
        EXPECT_EQ(found->ContentEncoding, "gzip") << backend;
        TMusicFacts facts;
        // Starts again from the locator alone, so the check also covers finding the resource a
        // second time.
        ASSERT_TRUE(ReadEntryFacts(found->Locator, facts)) << backend;
        EXPECT_EQ(facts.Format, TAudioFormat::Wav) << backend;
        EXPECT_EQ(facts.Tags.Title, manifest["tags"]["title"]) << backend;
        EXPECT_EQ(facts.Tags.Artist, manifest["tags"]["artist"]) << backend;
        EXPECT_EQ(facts.Tags.Album, manifest["tags"]["album"]) << backend;
        // Its decoded body is the track as served.
        TBodyReader body;
        ASSERT_TRUE(OpenDecodedBody(facts.Entry, body)) << backend;
        // Asks for one byte more than the track has: a decoded body that ran on past the track
        // would come back longer and fail the comparison.
        EXPECT_EQ(ReadAll(body, 0, track.size() + 1), track) << backend;
    }
}

} // namespace
} // namespace sonavire
