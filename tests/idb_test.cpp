// Chromium's IndexedDB: the walk of serialized values on values built here, and the stores the
// real browser wrote (tests/data/browser/chromium-idb: a Blob, a File, ArrayBuffers large and
// small, a typed array and an object holding one), found, read and copied out byte for byte.
#include "CacheEntryBuilder.h"
#include "TarGz.h"
#include "TestSupport.h"
#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumIdb.h"
#include "cache/ChromiumIdbStore.h"
#include "cache/ChromiumIdbValue.h"
#include "cache/ProcessCaches.h"
#include "inspect/MusicFacts.h"
#include "watch/FindMusic.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace sonavire {
namespace {

using test::TTempDir;

// ---- The value walk.

std::string Varint(std::uint64_t v) {
    // Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes ac
    // 02. The loop runs at least once, so 0 still gives one byte.
    std::string out;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(b | (v != 0 ? 0x80 : 0));
    } while (v != 0);
    return out;
}

// Blink's version 21 header with its trailer offset, then V8's version 15 header.
std::string Headers() {
    // 17 bytes in all: 3, then 12 zeros for the trailer's offset and size, then 2. The lengths are
    // given because a string built from the bare literal would stop at a zero byte. 0x15 is 21 and
    // 0x0f is 15.
    return std::string("\xff\x15\xfe", 3) + std::string(12, '\0') + std::string("\xff\x0f", 2);
}

std::string Buffer(std::string_view bytes) {
    // The bytes start after the tag and the length, so 3 in for 300 bytes, whose length takes two,
    // and 2 in for anything shorter than 128. The expected offsets below count on this.
    return "B" + Varint(bytes.size()) + std::string(bytes);
}

TEST(IdbValue, WalkFindsBinariesAndStopsAtWhatItCannotRead) {
    const std::string audio(300, 'a');
    struct TCase {
        const char* Name;
        std::string Value;
        bool Complete;
        std::vector<std::tuple<TIdbBinary::TKind, std::size_t, std::size_t, std::uint64_t>> Parts;
    };
    const std::size_t h = Headers().size();
    // An object with a title and an audio property, the latter a buffer with a view over it: 200
    // bytes from offset 10. The closing brace carries the number of properties. The literal before
    // audio is split because its a would be read as a digit of the hex escape.
    const std::string object = Headers() + "o\"\x05title\"\x03one\"\x05" + "audio" + Buffer(audio) +
                               "VB" + Varint(10) + Varint(200) + Varint(0) + "{" + Varint(2);
    // Where the buffer's bytes begin: after the headers, the object's tag (1), the strings title
    // (7), one (5) and audio (7), and the buffer's tag (1) and length (2). That is 40, so the
    // view's bytes start at 50.
    const std::size_t inObject = h + 1 + 7 + 5 + 7 + 1 + 2;
    // A part is its kind, offset, length and blob index; references to blobs use just the index,
    // the others just the offset and length. A view replaces the buffer it covers, so the object
    // yields one part. When the view is wrong, as with 2 + 3 past a buffer of 4 bytes, the buffer
    // stays: what was found before the walk stopped is kept.
    const TCase cases[] = {
        {"a bare buffer",
         Headers() + Buffer(audio),
         true,
         {{TIdbBinary::ArrayBuffer, h + 3, 300, 0}}},
        {"a typed array inside an object",
         object,
         true,
         {{TIdbBinary::View, inObject + 10, 200, 0}}},
        {"a Blob and a File list",
         Headers() + "o\\i" + Varint(0) + "\\L" + Varint(2) + Varint(1) + Varint(2) + "{" +
             Varint(2),
         true,
         {{TIdbBinary::BlobRef, 0, 0, 0},
          {TIdbBinary::FileRef, 0, 0, 1},
          {TIdbBinary::FileRef, 0, 0, 2}}},
        {"numbers, strings and arrays passed over",
         Headers() + "A" + Varint(3) + "I" + Varint(9) + "N" + std::string(8, '\x01') + "c" +
             Varint(4) + std::string("x\0y\0", 4) + "$" + Varint(0) + Varint(3) + Buffer("xyz"),
         true,
         {{TIdbBinary::ArrayBuffer, h + 1 + 1 + 2 + 9 + 6 + 3 + 2, 3, 0}}},
        {"a buffer longer than the value", Headers() + "B" + Varint(1000) + "short", false, {}},
        {"a view past its buffer",
         Headers() + Buffer("abcd") + "VB" + Varint(2) + Varint(3) + Varint(0),
         false,
         {{TIdbBinary::ArrayBuffer, h + 2, 4, 0}}},
        {"a view of no buffer", Headers() + "VB" + Varint(0) + Varint(0) + Varint(0), false, {}},
        {"an unknown tag after a buffer",
         Headers() + Buffer("abc") + "\x01zzz",
         false,
         {{TIdbBinary::ArrayBuffer, h + 2, 3, 0}}},
        {"a varint that never ends", Headers() + "I" + std::string(20, '\x80'), false, {}},
        {"a string past the end", Headers() + "\"" + Varint(50) + "abc", false, {}},
        {"a header cut short", std::string("\xff\x15\xfe\0\0", 5), false, {}},
        {"nothing", "", true, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TIdbValueWalk walk = WalkIdbValue(c.Value);
        EXPECT_EQ(walk.Complete, c.Complete) << walk.Why;
        // A reason is given exactly when the walk stopped early.
        EXPECT_EQ(walk.Complete, walk.Why.empty());
        // An ASSERT, because the loop below indexes both lists by the same number.
        ASSERT_EQ(walk.Parts.size(), c.Parts.size());
        for (std::size_t i = 0; i < c.Parts.size(); ++i) {
            const auto& [kind, offset, length, index] = c.Parts[i];
            EXPECT_EQ(walk.Parts[i].Kind, kind);
            if (walk.Parts[i].InValue()) {
                EXPECT_EQ(walk.Parts[i].Offset, offset);
                EXPECT_EQ(walk.Parts[i].Length, length);
                EXPECT_EQ(c.Value.substr(offset, length),
                          kind == TIdbBinary::View ? audio.substr(10, 200)
                          : length == 300          ? audio
                                                   : c.Value.substr(offset, length));
            } else {
                EXPECT_EQ(walk.Parts[i].BlobIndex, index);
            }
        }
    }
}

TEST(IdbValue, EnvelopesKeysAndOrigins) {
    EXPECT_EQ(ReadIdbEnvelope(Headers()).Kind, TIdbEnvelope::Plain);
    // A value moved out to a blob leaves three bytes, then its size and the index of the blob that
    // holds it.
    const TIdbEnvelope inBlob =
        ReadIdbEnvelope(std::string("\xff\x11\x01", 3) + Varint(130337) + Varint(2));
    EXPECT_EQ(inBlob.Kind, TIdbEnvelope::InBlob);
    EXPECT_EQ(inBlob.Size, 130337u);
    EXPECT_EQ(inBlob.Index, 2u);
    // The packed bytes start right after the three-byte mark.
    const TIdbEnvelope snappy = ReadIdbEnvelope(std::string("\xff\x11\x02xyz", 6));
    EXPECT_EQ(snappy.Kind, TIdbEnvelope::Snappy);
    EXPECT_EQ(snappy.Start, 3u);
    // The size's varint promises another byte that is not there, so the envelope must be given up
    // as a whole, not reported as InBlob with half a size.
    EXPECT_EQ(ReadIdbEnvelope(std::string("\xff\x11\x01\x80", 4)).Kind, TIdbEnvelope::Unknown);
    EXPECT_EQ(ReadIdbEnvelope("ID3").Kind, TIdbEnvelope::Unknown);

    // A raw MP3 or ADTS frame is no value; Blink's header is.
    EXPECT_TRUE(LooksLikeIdbValue(Headers()));
    EXPECT_FALSE(LooksLikeIdbValue("\xff\xfb\x90\x00"));
    EXPECT_FALSE(LooksLikeIdbValue("\xff\xf1\x50\x80"));

    // A type byte, the length in characters, then two bytes for each character with the high one
    // first. The cut key below promises nine characters and holds one.
    EXPECT_EQ(IdbKeyText(std::string("\x01\x02\x00h\x00i", 6)), "hi");
    std::string number("\x03", 1);
    const double seven = 7;
    number.append(reinterpret_cast<const char*>(&seven), 8);
    EXPECT_EQ(IdbKeyText(number), "7");
    // An array of two: the number and a binary key of two bytes. Its parts are joined with a comma
    // and binary is shown in hex.
    EXPECT_EQ(IdbKeyText(std::string("\x04\x02", 2) + number + std::string("\x06\x02\xab\x01", 4)),
              "7,ab01");
    EXPECT_EQ(IdbKeyText(std::string("\x01\x09\x00h", 4)), ""); // cut short
    // Reads as arrays of four nested a hundred deep, which must end in an empty text and not in
    // unbounded recursion.
    EXPECT_EQ(IdbKeyText(std::string(200, '\x04')), "");        // nested past any sense

    // Scheme, host and port are parted by underscores. A port of 0 stands for the scheme's default
    // and is left out of the URL, as the next line shows.
    EXPECT_EQ(IdbOriginUrl("http_127.0.0.1_47850.indexeddb.leveldb"), "http://127.0.0.1:47850");
    EXPECT_EQ(IdbOriginUrl("https_example.com_0.indexeddb.blob"), "https://example.com");
    EXPECT_EQ(IdbOriginUrl("example.indexeddb.leveldb"), "");
    EXPECT_EQ(IdbOriginUrl("https_example.com_0"), "");

    // Database number, folder, blob number. The folder repeats the second-lowest byte of the blob
    // number in two hex digits, so 2f lies in 00 and a number made of f digits lies in ff. Blob
    // numbers are lower-case hex without leading zeros, so that one blob has one path.
    EXPECT_TRUE(IsIdbBlobPath("/p/IndexedDB/https_a.b_0.indexeddb.blob/1/00/2f"));
    EXPECT_FALSE(IsIdbBlobPath("/p/IndexedDB/https_a.b_0.indexeddb.blob/1/00/02"));
    EXPECT_FALSE(IsIdbBlobPath("/p/IndexedDB/https_a.b_0.indexeddb.blob/x/00/2"));
    EXPECT_TRUE(IsIdbBlobPath("/p/https_a.b_0.indexeddb.blob/1/ff/fffffffffffffff"));
    EXPECT_FALSE(IsIdbBlobPath("/p/https_a.b_0.indexeddb.blob/1/ff/1000000000000000")); // > 2^63
    EXPECT_FALSE(IsIdbBlobPath("/p/https_a.b_0.indexeddb.blob/1/00/2F"));
    EXPECT_FALSE(IsIdbBlobPath("/p/other/1/00/2"));
    EXPECT_EQ(IdbStoreOfBlob("/p/https_a.b_0.indexeddb.blob/1/00/2"),
              "/p/https_a.b_0.indexeddb.leveldb");
}

// ---- The stores Chromium wrote.

struct TIdbFixture {
    // As with the Firefox fixture, each instance unpacks its own copy, which the tests below
    // damage or partly delete.
    TTempDir Root{"sonavire-idb-test"};
    nlohmann::json Manifest;
    TIdbFixture() {
        const std::string data = test::DataFile("browser/chromium-idb");
        Manifest = nlohmann::json::parse(test::ReadFile(data + "/manifest.json"));
        test::UnpackTarGz(data + "/idb.tar.gz", Root.Path());
    }
    std::string Store() const { return Root / Manifest["leveldb"].get<std::string>(); }
    std::string Served(const nlohmann::json& record) const {
        return test::ReadFile(Root / ("served/" + record["file"].get<std::string>()));
    }
};

// Every file below `folder` with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            // Whole contents are kept, so even a change that leaves size and time as they were is
            // noticed.
            files[item.path().string()] = test::ReadFile(item.path().string());
        }
    }
    return files;
}

TEST(IdbStore, EveryRecordIsFoundWithItsBytesTagsAndLayout) {
    TIdbFixture fixture;
    const std::string idb = fixture.Root / "IndexedDB";
    const auto before = Snapshot(idb);
    std::vector<std::string> found;
    // A call of the second callback fails the test and names its folder; the third keeps answering
    // that the search should not stop.
    FindMusic(
        idb, "*.mp3", [&](std::string path) { found.push_back(std::move(path)); },
        [](const std::string& folder) { ADD_FAILURE() << folder; }, [] { return false; });
    ASSERT_EQ(found.size(), fixture.Manifest["records"].size());

    std::set<std::string> matched;
    for (const std::string& path : found) {
        SCOPED_TRACE(path);
        const TCacheEntry entry = ReadCacheEntry(path);
        ASSERT_TRUE(entry.IsEntry());
        EXPECT_EQ(entry.Locator, path);
        EXPECT_EQ(entry.Site, "http://127.0.0.1:47850");
        // A found path does not tell which manifest record it belongs to, so the body is matched
        // against the served bytes of the records. The set of matched keys then has to reach the
        // full count, which catches a record missed or a body read wrongly.
        const std::string body = test::ReadBody(entry);
        for (const auto& record : fixture.Manifest["records"]) {
            if (fixture.Served(record) != body) {
                continue;
            }
            const std::string key = record["key"];
            matched.insert(key);
            const std::string kind = record["kind"];
            // A Blob or File has a file of its own. Buffers may lie in the store or, when large,
            // in a blob file, so both layouts are accepted for them.
            const bool ownFile = kind == "blob" || kind == "file";
            // A File names its entry by its own name, any other record by its key.
            EXPECT_EQ(entry.Url, "http://127.0.0.1:47850/" +
                                     (kind == "file" ? record["file"].get<std::string>() : key));
            if (ownFile) {
                EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumIdbBlob);
                EXPECT_EQ(entry.ContentType, record["type"]);
            } else {
                EXPECT_TRUE(entry.Layout == TEntryLayout::ChromiumIdb ||
                            (entry.Layout == TEntryLayout::ChromiumIdbBlob && IsIdbBlobPath(path)))
                    << LayoutName(entry.Layout);
                // Exactly one of the two holds: a record inside the store is named by the CURRENT
                // file with a part after #, a value in a blob file by that file's plain path.
                EXPECT_EQ(path.find('#') != std::string::npos, !IsIdbBlobPath(path));
            }
            TMusicFacts facts;
            ASSERT_TRUE(ReadEntryFacts(path, facts));
            EXPECT_EQ(facts.Tags.Title, record["tags"]["title"]);
            EXPECT_EQ(facts.Tags.Artist, record["tags"]["artist"]);
        }
    }
    EXPECT_EQ(matched.size(), fixture.Manifest["records"].size());
    // The browser's files were only read: the store was opened on a copy.
    EXPECT_EQ(Snapshot(idb), before);
}

TEST(IdbStore, LocatorsOfNoRecordAndDamagedStoresSaySo) {
    TIdbFixture fixture;
    // CURRENT stands for the whole LevelDB folder, so locators and listings are given this file.
    const std::string current = fixture.Store() + "/CURRENT";
    TCacheEntry entry;
    TLayoutRead read = ReadCacheEntry(current + "#1.1.0100", entry);
    EXPECT_FALSE(entry.IsEntry());
    EXPECT_EQ(read.Error.Code, TErrorCode::NotFound);

    // A log of garbage: LevelDB passes over records whose checks fail; none is made up.
    const std::string log = fixture.Store() + "/000003.log";
    std::string bytes = test::ReadFile(log);
    // The header of a log record is itself seven bytes long, so a change at every seventh byte
    // reaches each record and breaks its check.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    }
    test::WriteFile(log, bytes);
    ForgetProcessCaches(); // the same size, and on some systems the same time
    std::size_t listed = 0;
    read = ListContainer(current, [&](TCacheEntry&&) { return ++listed, true; });
    // LevelDB may recover with the broken records left out or refuse the store, so both results
    // are accepted; what matters is that nothing is listed.
    EXPECT_TRUE(read.IsRead() || read.Status == TLayoutRead::Damaged) << read.Error.SystemText;
    EXPECT_EQ(listed, 0u);

    // A CURRENT naming no manifest.
    test::WriteFile(current, "MANIFEST-000099\n");
    ForgetProcessCaches();
    read = ListContainer(current, [&](TCacheEntry&&) { return true; });
    EXPECT_FALSE(read.IsRead());
    EXPECT_NE(read.Status, TLayoutRead::NotThisLayout);
    EXPECT_FALSE(read.Error.SystemText.empty());

    // A CURRENT outside any IndexedDB store is not the layout's.
    TTempDir other;
    // The same file name, but in a folder that is no IndexedDB store, so the path alone decides.
    test::WriteFile(other / "CURRENT", "MANIFEST-000002\n");
    EXPECT_EQ(ListContainer(other / "CURRENT", [&](TCacheEntry&&) { return true; }).Status,
              TLayoutRead::NotThisLayout);
}

TEST(IdbStore, ABlobFileWithoutItsStoreIsStillRead) {
    TIdbFixture fixture;
    std::filesystem::remove_all(fixture.Store());
    // Drops what earlier reads may have kept of the store, so that the blob has to be read without
    // its record.
    ForgetIdbStores();
    for (const auto& blob : fixture.Manifest["blob_files"]) {
        const std::string path = fixture.Root / blob["path"].get<std::string>();
        SCOPED_TRACE(path);
        const TCacheEntry entry = ReadCacheEntry(path);
        ASSERT_TRUE(entry.IsEntry());
        EXPECT_EQ(entry.ContentType, ""); // no record to tell it
        // With the store gone there is no record to compare with, so a plausible size is all that
        // is checked.
        EXPECT_GT(test::ReadBody(entry).size(), 4000u);
    }
}

} // namespace
} // namespace sonavire
