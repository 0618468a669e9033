// Firefox's page storage: the DOM cache and IndexedDB the real browser wrote
// (tests/data/browser/firefox-storage, made by tests/browser/make_firefox_storage.py), read
// back byte for byte without a write to the browser's folder; snappy frames, structured clones
// and keys built here, sound, damaged and hostile.
#include "MainCalls.h"
#include "TarGz.h"
#include "TestSupport.h"
#include "WatchedMusic.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "cache/FirefoxPageStorage.h"
#include "cache/SnappyFrames.h"
#include "watch/ContainerWatch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <snappy.h>
#include <sqlite3.h>
#include <zlib.h>

namespace sonavire {
namespace {

using test::TTempDir;

// Gives the bytes that were served under a name, which the stored bodies are compared with.
// big.wav is kept gzipped, so it is inflated here in 64 KiB steps. If its archive cannot be opened
// the result is empty, and a read error (-1) ends the loop just as the end of the file (0) does,
// so trouble here shows up as a mismatch in the calling test.
std::string Served(const std::string& name) {
    const std::string served = test::DataFile("browser/served");
    if (name != "big.wav") {
        return test::ReadFile(served + "/" + name);
    }
    gzFile in = gzopen((served + "/big.wav.gz").c_str(), "rb");
    std::string bytes;
    char buffer[1 << 16];
    int got = 0;
    while (in != nullptr && (got = gzread(in, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    gzclose(in);
    return bytes;
}

// Failures come back as text in angle brackets, so that a comparison with the served bytes fails
// and prints them. The two texts differ on purpose: the first means the body could not be opened,
// the second that it opened and the copy then broke off, which the test of a changed body relies
// on.
std::string Body(const TCacheEntry& entry) {
    TBodyReader reader;
    std::string out;
    TStringSink sink(out);
    if (!reader.Open(entry)) {
        return "<cannot open: " + reader.ErrorText() + ">";
    }
    const TCopyResult copied = CopyBody(reader, entry.ContentEncoding, sink);
    return copied.Status == TCopyStatus::Complete ? out : "<cannot copy>";
}

// Unpacks a fresh copy of the recorded profile into a temporary folder of its own for each
// instance, so a test may damage its databases without touching the test data or another test.
struct TFixture {
    TTempDir Root{"sonavire-ffstore"};
    nlohmann::json Manifest;
    std::string Origin;
    TFixture() {
        const std::string data = test::DataFile("browser/firefox-storage");
        Manifest = nlohmann::json::parse(test::ReadFile(data + "/manifest.json"));
        test::UnpackTarGz(data + "/" + Manifest["archive"].get<std::string>(), Root.Path());
        Origin = Root / Manifest["origin"].get<std::string>();
    }
    std::string DomCache() const { return Origin + "/cache/caches.sqlite"; }
    // The database's file name is not in the fixture's code, so it is looked up by extension. A
    // write-ahead log beside it has the extension .sqlite-wal and does not match. The result is
    // empty when there is no database.
    std::string IndexedDb() const {
        for (const auto& item : std::filesystem::directory_iterator(Origin + "/idb")) {
            if (item.path().extension() == ".sqlite") {
                return item.path().string();
            }
        }
        return {};
    }
};

std::map<std::string, TCacheEntry> ListByUrl(const std::string& container, TLayoutRead* result) {
    std::map<std::string, TCacheEntry> entries;
    *result = ListContainer(container, [&](TCacheEntry&& entry) {
        // The map's pair copies Url into the key before it moves the entry into the value, so the
        // key is still whole. A second entry with the same URL is dropped, so a test that looks
        // for duplicates must collect the locators itself.
        entries.emplace(entry.Url, std::move(entry));
        return true;
    });
    return entries;
}

// Every file below `folder` with its size and time: what a reader must leave as it was.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>>
Snapshot(const std::string& folder) {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            files[item.path().string()] = {item.file_size(), item.last_write_time()};
        }
    }
    return files;
}

TEST(RealFirefoxStorage, DomCacheEntriesReadBackAsServed) {
    const TFixture fixture;
    // Taken before the first listing, since opening a SQLite database in write-ahead-log mode can
    // itself create files beside it. A new file would appear as an extra key, a changed one as
    // another size or time.
    const auto before = Snapshot(fixture.Origin);
    TLayoutRead result;
    const auto entries = ListByUrl(fixture.DomCache(), &result);
    ASSERT_TRUE(result.IsRead()) << result.Error.SystemText;
    const std::string base = fixture.Manifest["base_url"];
    // Compared before the lookups below: those prove that the expected entries are there, this
    // that nothing else was listed under another URL.
    ASSERT_EQ(entries.size(), fixture.Manifest["dom_cache"].size());
    for (const auto& name : fixture.Manifest["dom_cache"]) {
        SCOPED_TRACE(name.get<std::string>());
        const auto it = entries.find(base + name.get<std::string>());
        ASSERT_NE(it, entries.end());
        const TCacheEntry& entry = it->second;
        const auto& track = fixture.Manifest["tracks"][name.get<std::string>()];
        EXPECT_EQ(entry.Layout, TEntryLayout::FirefoxDomCache);
        EXPECT_EQ(entry.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(entry.ContentType, track["content_type"]);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_EQ(entry.ContiguousSize(), track["size"].get<std::int64_t>());
        EXPECT_EQ(Body(entry), Served(name)); // big.wav runs over many chunks
        // Its locator reads the same resource again.
        const TCacheEntry again = ReadCacheEntry(entry.Locator);
        EXPECT_EQ(again.Url, entry.Url);
        EXPECT_EQ(again.Body, entry.Body);
    }
    // Firefox keeps these databases in write-ahead-log mode: nothing (no index, no
    // checkpoint) may be written beside them.
    EXPECT_EQ(Snapshot(fixture.Origin), before);
}

TEST(RealFirefoxStorage, IndexedDbBlobAndBuffersReadBackAsServed) {
    const TFixture fixture;
    const auto before = Snapshot(fixture.Origin);
    TLayoutRead result;
    const auto entries = ListByUrl(fixture.IndexedDb(), &result);
    ASSERT_TRUE(result.IsRead()) << result.Error.SystemText;
    ASSERT_EQ(entries.size(), fixture.Manifest["idb"].size());
    // The URL names the origin, the database, the store and the record's key.
    const std::string prefix = "http://127.0.0.1:47860/tracks/songs/";
    for (const auto& [key, track] : fixture.Manifest["idb"].items()) {
        SCOPED_TRACE(key);
        const auto it = entries.find(prefix + key);
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->second.Layout, TEntryLayout::FirefoxIndexedDb);
        EXPECT_EQ(it->second.State, TEntryState::Complete);
        EXPECT_EQ(Body(it->second), Served(track));
        // The locator alone, with no state from the listing passed along, must lead to the same
        // bytes.
        EXPECT_EQ(Body(ReadCacheEntry(it->second.Locator)), Served(track));
    }
    EXPECT_EQ(Snapshot(fixture.Origin), before);
}

TEST(RealFirefoxStorage, LocatorsThatNameNothingSaySo) {
    const TFixture fixture;
    struct TCase {
        std::string Locator;
        TLayoutRead::TStatus Status;
        TErrorCode Code;
    };
    // Well-formed locators of absent things (#99, #f99) and malformed ones (#x1, #v1.zz) must give
    // the same answer, so a caller handles a stale and a garbled locator alike. The database
    // itself is sound in these cases, hence NotFound and not Damaged.
    const TCase cases[] = {
        {fixture.DomCache() + "#99", TLayoutRead::Unreadable, TErrorCode::NotFound},
        {fixture.DomCache() + "#x1", TLayoutRead::Unreadable, TErrorCode::NotFound},
        {fixture.IndexedDb() + "#f99", TLayoutRead::Unreadable, TErrorCode::NotFound},
        {fixture.IndexedDb() + "#v1.3031", TLayoutRead::Unreadable, TErrorCode::NotFound},
        {fixture.IndexedDb() + "#v1.zz", TLayoutRead::Unreadable, TErrorCode::NotFound},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Locator);
        TCacheEntry entry;
        const TLayoutRead read = ReadCacheEntry(c.Locator, entry);
        EXPECT_FALSE(entry.IsEntry());
        EXPECT_EQ(read.Status, c.Status);
        EXPECT_EQ(read.Error.Code, c.Code);
    }
}

// Runs `sql` on a database (the copy a test damages).
void Execute(const std::string& database, const char* sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file if it does not exist, which the case of a foreign schema uses
    // to make its database. An ASSERT here leaves this helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closing the last connection to a database in write-ahead-log mode also moves the log's pages
    // into the database file and removes the log.
    sqlite3_close(db);
}

TEST(RealFirefoxStorage, HostileOrDamagedDatabasesGiveAClearResult) {
    {
        // A body id that is a path names no file, never one outside the morgue.
        const TFixture fixture;
        // Both rows get the same body id, which climbs out of its folder with three steps up. The
        // entries must still be listed, as Partial, but with no file path and no body pieces, so
        // that a later read has nothing to open.
        Execute(fixture.DomCache(),
                "UPDATE entries SET response_body_id = '../../../.metadata-v2'");
        TLayoutRead result;
        const auto entries = ListByUrl(fixture.DomCache(), &result);
        ASSERT_TRUE(result.IsRead());
        ASSERT_EQ(entries.size(), 2U);
        for (const auto& [url, entry] : entries) {
            EXPECT_EQ(entry.State, TEntryState::Partial);
            EXPECT_TRUE(entry.FilePath.empty());
            EXPECT_TRUE(entry.Body.empty());
        }
    }
    {
        // A body whose compressed bytes were changed: its copy fails, not a mixed track.
        const TFixture fixture;
        TLayoutRead result;
        const auto entries = ListByUrl(fixture.DomCache(), &result);
        // Listed before the damage is done, so the entry and its file path come from a sound
        // database and the failure can only arise while the body is read.
        const TCacheEntry& entry =
            entries.at(fixture.Manifest["base_url"].get<std::string>() + "big.wav");
        std::string bytes = test::ReadFile(entry.FilePath);
        // XOR with a value other than zero is certain to change the byte. The file keeps its
        // length, so the damage has to be caught by decoding or by the checksum, not by a size.
        bytes[bytes.size() / 2] ^= 0x55;
        test::WriteFile(entry.FilePath, bytes);
        EXPECT_EQ(Body(entry), "<cannot copy>");
    }
    {
        // Pages of the database overwritten past its header: damaged, said so.
        const TFixture fixture;
        // Moves the log's pages into the database and empties the log. Pages still in the log
        // would be read in place of those in the file and could hide the damage made below.
        Execute(fixture.IndexedDb(), "PRAGMA wal_checkpoint(TRUNCATE)");
        std::string bytes = test::ReadFile(fixture.IndexedDb());
        // The SQLite header takes the first 100 bytes. It is kept, so the file still passes for a
        // database and the trouble is met further in, which must give Damaged.
        for (std::size_t i = 100; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7);
        }
        test::WriteFile(fixture.IndexedDb(), bytes);
        TLayoutRead result;
        ListByUrl(fixture.IndexedDb(), &result);
        EXPECT_EQ(result.Status, TLayoutRead::Damaged);
        EXPECT_FALSE(result.Error.SystemText.empty());
    }
    {
        // One Blob put into two records: its file is listed once.
        const TFixture fixture;
        // (Firefox's trigger counts references with a function of its own: dropped.)
        Execute(fixture.IndexedDb(), "DROP TRIGGER object_data_update_trigger;"
                                     "UPDATE object_data SET file_ids = '1' WHERE file_ids = '.2'");
        // A plain list of locators is used, not ListByUrl, whose map keeps one entry for a URL and
        // could hide a second listing of the same file.
        std::vector<std::string> locators;
        ListContainer(fixture.IndexedDb(), [&](TCacheEntry&& entry) {
            locators.push_back(entry.Locator);
            return true;
        });
        EXPECT_EQ(std::count(locators.begin(), locators.end(), fixture.IndexedDb() + "#f1"), 1);
    }
    {
        // A database of another schema (a profile's own) is not page storage.
        const TTempDir dir;
        // The name begins with a digit, as an IndexedDB file's does in the names test below, where
        // plain places.sqlite is refused. So the name lets it through and the tables inside have
        // to tell that it is not page storage.
        const std::string other = dir / "7places.sqlite";
        Execute(other, "CREATE TABLE moz_places (id INTEGER PRIMARY KEY)");
        EXPECT_EQ(ListContainer(other, [](TCacheEntry&&) { return true; }).Status,
                  TLayoutRead::NotThisLayout);
    }
}

using test::TMainCalls;

TEST(RealFirefoxStorage, AnEntryStoredWhileWatchedIsFoundFromTheLogAlone) {
    const TFixture fixture;
    // The watch starts on an empty folder apart from the profile, so what it finds can come only
    // from the DOM cache added by hand below.
    const std::string watched = fixture.Root / "watched";
    test::MakeFolder(watched);
    TMainCalls main;
    std::vector<std::string> found;
    TContainerWatch watch(main.Post());
    test::StartListing(watch, watched, found, std::chrono::milliseconds(20));
    // A DOM cache told of as made while watched: all it holds is news.
    watch.Add(fixture.DomCache());
    // The fixture's DOM cache holds two entries. Waiting for both sets the baseline, so that a
    // third find can only be the row added later.
    ASSERT_TRUE(main.RunUntil([&] { return found.size() == 2; }, std::chrono::seconds(20)));
    // The page stores another track as the browser does: its body in the morgue, its row
    // committed to the log while the database stays open, so that the database file itself
    // does not change.
    const std::string body = ReadCacheEntry(found.front()).FilePath;
    // The folder matches the body's id: the id ends in aa, and 0xaa is 170. Body and folder are
    // written before the row that refers to them, so the watch cannot meet the row while its file
    // is still absent.
    test::MakeFolder(fixture.Origin + "/cache/morgue/170");
    test::WriteFile(fixture.Origin +
                        "/cache/morgue/170/{00000000-0000-0000-0000-0000000000aa}.final",
                    test::ReadFile(body));
    // The whole file's bytes are kept, to prove below that the commit went to the log alone.
    const std::string before = test::ReadFile(fixture.DomCache());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(fixture.DomCache().c_str(), &db), SQLITE_OK);
    // Row 1 is copied through a temporary table and changed in three columns, so the new row has
    // sound values in the columns this test does not name. Its id, 3, also goes into the header
    // row, which ties the content type to the new entry, and it is the number expected in the
    // locator at the end.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TEMP TABLE t AS SELECT * FROM entries WHERE id = 1;"
                           "UPDATE t SET id = 3, request_url_no_query = 'http://a.example/new',"
                           " response_body_id = '{00000000-0000-0000-0000-0000000000aa}';"
                           "INSERT INTO entries SELECT * FROM t;"
                           "INSERT INTO response_headers VALUES ('Content-Type', 'audio/mpeg', 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // Holds only while db is open: closing it would move the log into the file, and a watch that
    // looks at the database file alone would then notice the change too.
    EXPECT_EQ(test::ReadFile(fixture.DomCache()), before);
    // The outcome is kept and asserted after the clean-up, since a failing ASSERT would return at
    // once and leave the watch running and the database open.
    const bool caught = main.RunUntil([&] { return found.size() == 3; }, std::chrono::seconds(20));
    // Stopped before the close, so that the database file changing on close cannot add a find.
    watch.Stop();
    sqlite3_close(db);
    ASSERT_TRUE(caught);
    EXPECT_EQ(found.back(), fixture.DomCache() + "#3");
}

// ---- Snappy frames ----

std::string Chunk(unsigned char type, std::string_view data) {
    // A chunk is a type byte, the data's length in three bytes, lowest first, and the data. For
    // the identifier's six letters that is ff 06 00 00 and then the letters. Three bytes hold
    // lengths below 16 MiB; the callers stay far under that.
    std::string chunk(1, static_cast<char>(type));
    const auto length = static_cast<std::uint32_t>(data.size());
    chunk += static_cast<char>(length & 0xff);
    chunk += static_cast<char>((length >> 8) & 0xff);
    chunk += static_cast<char>((length >> 16) & 0xff);
    return chunk + std::string(data);
}
std::string Le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    // Lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}
const std::string kStreamId = Chunk(0xff, "sNaPpY");

// The checksum is taken over the plain bytes, not the packed block, then masked and put in front
// of the block, so the chunk's length counts four bytes more than the block. With firefoxCrc the
// complement of the checksum is masked instead, and the reader must accept that form as well.
std::string Compressed(std::string_view output, bool firefoxCrc = false) {
    std::string block;
    snappy::Compress(output.data(), output.size(), &block);
    const std::uint32_t crc = Crc32c(output.data(), output.size());
    return Chunk(0x00, Le32(MaskSnappyCrc(firefoxCrc ? ~crc : crc)) + block);
}
std::string Uncompressed(std::string_view output) {
    return Chunk(0x01,
                 Le32(MaskSnappyCrc(Crc32c(output.data(), output.size()))) + std::string(output));
}

// A framed file held in memory. Index hands over a callback that captures this object, and the
// later ReadAt takes no source, so Frames goes on using the callback: the object must not be
// copied or moved after Index, and File must stay as it is.
struct TFramed {
    std::string File;
    TSnappyFrames Frames;
    TSnappyFrames::TStatus Index() {
        return Frames.Index(
            [this](std::int64_t offset, void* buffer, std::size_t count) -> std::int64_t {
                if (offset >= static_cast<std::int64_t>(File.size())) {
                    return 0;
                }
                // A read near the end is shortened to what is left: with 10 bytes in the file, 5
                // asked for at offset 8 give 2. The test above for an offset at or past the end
                // keeps this subtraction from wrapping.
                const std::size_t take =
                    std::min(count, File.size() - static_cast<std::size_t>(offset));
                std::memcpy(buffer, File.data() + offset, take);
                return static_cast<std::int64_t>(take);
            },
            static_cast<std::int64_t>(File.size()));
    }
    std::string ReadAll() {
        std::string out(static_cast<std::size_t>(Frames.Size()), '\0');
        const std::int64_t got = Frames.ReadAt(0, out.data(), out.size());
        // A short read counts as a failure too, not just -1.
        return got == Frames.Size() ? out : "<failed: " + Frames.ErrorText() + ">";
    }
};

TEST(SnappyFrames, Crc32cIsCastagnoli) {
    // The published check value of CRC-32C for these nine digits. The ordinary CRC-32 that zlib
    // computes gives another number, so a mix-up of the two polynomials fails here.
    EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
}

TEST(SnappyFrames, ChunksOfEveryKindReadBackAtAnyOffset) {
    // The first piece is exactly 64 KiB, the most one chunk may hold; a byte more is refused in
    // the damage test below.
    const std::string a = test::Pattern(65536, 1), b = test::Pattern(1000, 2),
                      c = test::Pattern(30000, 3);
    TFramed framed;
    // Between the data lie the chunks a reader has to pass over without adding output: padding
    // (0xfe), a skippable type (0x80) and a repeated identifier. The last piece of data is empty,
    // so its chunk holds nothing but a checksum, and the third carries the complemented checksum.
    framed.File = kStreamId + Compressed(a) + Chunk(0xfe, std::string(9, '\0')) + Uncompressed(b) +
                  Chunk(0x80, "skip me") + kStreamId + Compressed(c, true) + Uncompressed("");
    ASSERT_EQ(framed.Index(), TSnappyFrames::Ok) << framed.Frames.ErrorText();
    EXPECT_EQ(framed.Frames.Size(), static_cast<std::int64_t>(a.size() + b.size() + c.size()));
    EXPECT_EQ(framed.ReadAll(), a + b + c);
    // A read across chunk boundaries, and one past the end.
    char buffer[2000];
    // The first piece ends at 65536 and the second at 66536, so these 2000 bytes are 536 of the
    // first, all 1000 of the second and 464 of the third, with the skipped chunks in between.
    ASSERT_EQ(framed.Frames.ReadAt(65000, buffer, sizeof buffer), 2000);
    EXPECT_EQ(std::string(buffer, 2000), (a + b + c).substr(65000, 2000));
    // The end is reported as 0, distinct from the -1 of a failed read.
    EXPECT_EQ(framed.Frames.ReadAt(framed.Frames.Size(), buffer, 10), 0);
}

TEST(SnappyFrames, DamagedAndHostileStreamsAreToldSo) {
    const std::string data = test::Pattern(5000, 4);
    std::string badCrc = Compressed(data);
    // Byte 0 is the type, 1 to 3 the length and 4 to 7 the checksum, so this changes the checksum
    // and leaves the block sound.
    badCrc[5] ^= 1;
    std::string badBlock = Compressed(data);
    badBlock[badBlock.size() / 2] ^= 0x7f;
    std::string overlong; // a block that says it holds more than a chunk may
    snappy::Compress(test::Pattern(70000, 5).data(), 70000, &overlong);
    struct TCase {
        const char* Name;
        std::string File;
        TSnappyFrames::TStatus Index;
        bool ReadFails;
    };
    // Index judges the structure: identifiers, types, and lengths against the file and the 64 KiB
    // limit. Wrong content passes it and is met by ReadAt, which is why the last two cases expect
    // Ok and then a failing read. The header case leaves two of four header bytes, and the chunk
    // without a checksum has two bytes where the checksum alone needs four.
    const TCase cases[] = {
        {"no identifier", Compressed(data), TSnappyFrames::NotFramed, false},
        {"empty", "", TSnappyFrames::NotFramed, false},
        {"cut in a header", kStreamId + std::string("\x00\x10", 2), TSnappyFrames::Damaged, false},
        {"cut in a chunk", kStreamId + Compressed(data).substr(0, 100), TSnappyFrames::Damaged,
         false},
        {"reserved type", kStreamId + Chunk(0x02, "xxxx"), TSnappyFrames::Damaged, false},
        {"data chunk without CRC", kStreamId + Chunk(0x01, "ab"), TSnappyFrames::Damaged, false},
        {"raw chunk over 64 KiB", kStreamId + Uncompressed(std::string(65537, 'x')),
         TSnappyFrames::Damaged, false},
        {"block over 64 KiB", kStreamId + Chunk(0x00, Le32(0) + overlong), TSnappyFrames::Damaged,
         false},
        {"second identifier wrong", kStreamId + Chunk(0xff, "sNaPpX"), TSnappyFrames::Damaged,
         false},
        {"CRC differs", kStreamId + badCrc, TSnappyFrames::Ok, true},
        {"block does not decode", kStreamId + badBlock, TSnappyFrames::Ok, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFramed framed;
        framed.File = c.File;
        EXPECT_EQ(framed.Index(), c.Index) << framed.Frames.ErrorText();
        if (c.Index != TSnappyFrames::Ok) {
            EXPECT_FALSE(framed.Frames.ErrorText().empty());
            EXPECT_EQ(framed.Frames.Size(), 0);
        } else if (c.ReadFails) {
            char buffer[16];
            // Sixteen bytes are asked for, but the checksum covers the chunk's whole 5000 bytes,
            // so even a small read must fail and hand out nothing unchecked.
            EXPECT_EQ(framed.Frames.ReadAt(0, buffer, sizeof buffer), -1);
            EXPECT_FALSE(framed.Frames.ErrorText().empty());
        }
    }
}

TEST(SnappyBlocks, SoundOnesDecodeAndFalseClaimsAreRefused) {
    // A bare block has no 64 KiB limit, so 150000 bytes are fine here. The run of one letter packs
    // very tightly and checks that the test for impossible claims does not refuse an honest high
    // ratio.
    const std::string value = test::Pattern(100000, 7) + std::string(50000, 'a');
    std::string block, out, error;
    snappy::Compress(value.data(), value.size(), &block);
    ASSERT_TRUE(SnappyUncompress(block, out, value.size(), error)) << error;
    // Compared with == and not EXPECT_EQ, which would print both long strings on a mismatch.
    EXPECT_TRUE(out == value);
    // More than the caller allows; more than any block of that size can hold (a claim of
    // 128 MiB in 8 bytes); bytes that do not decode.
    EXPECT_FALSE(SnappyUncompress(block, out, value.size() - 1, error));
    // The first four bytes are the claimed length, seven bits each, lowest first: 0x40 shifted
    // left by 21 is 134217728. The limit of 1 GiB lies above that, so the block's own size must be
    // what refuses it. The literal is split because abc would otherwise be read as more digits of
    // the hex escape.
    EXPECT_FALSE(SnappyUncompress(std::string("\x80\x80\x80\x40\x00"
                                              "abc",
                                              8),
                                  out, std::size_t{1} << 30, error));
    EXPECT_NE(error.find("more than its place allows"), std::string::npos) << error;
    std::string damaged = block;
    damaged[damaged.size() / 2] ^= 0x5a;
    damaged.resize(damaged.size() - 100);
    EXPECT_FALSE(SnappyUncompress(damaged, out, value.size(), error));
    EXPECT_FALSE(error.empty());
}

// ---- Structured clones and keys ----

std::string Word(std::uint32_t tag, std::uint32_t data) {
    // Data comes first because the pair forms one 64-bit little-endian word with the tag in its
    // upper half: Word(0xFFF10000, 3) is 03 00 00 00 00 00 f1 ff.
    return Le32(data) + Le32(tag);
}
std::string U64(std::uint64_t value) {
    return Le32(static_cast<std::uint32_t>(value)) + Le32(static_cast<std::uint32_t>(value >> 32));
}
std::string Padded(std::string bytes) {
    // Rounds up to a multiple of eight with zero bytes: 10 becomes 16, 8 stays 8 and an empty
    // string stays empty. The length written beside it is the one before padding.
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    return bytes;
}
std::string Latin1(std::string_view text) {
    // The top bit of the data marks one byte per character; the other bits are the length, so a
    // single letter gives 0x80000001.
    return Word(0xFFFF0004, static_cast<std::uint32_t>(text.size()) | 0x80000000u) +
           Padded(std::string(text));
}
const std::string kCloneHeader = Word(0xFFF10000, 3);
const std::string kObject = Word(0xFFFF0008, 0);
const std::string kEnd = Word(0xFFFF0013, 0);

TEST(StructuredClone, FindsTheLargestBufferAndAFilesName) {
    const std::string small = "small buffer", large = test::Pattern(3000, 6);
    // The 10 and 8 are the lengths of the type and the name, each followed by its padded text. The
    // walker has to step over the type to reach the name.
    const std::string file = Word(0xFFFF8005, 0) + U64(123) + Word(0, 10) + Padded("audio/mpeg") +
                             U64(1700000000000) + Word(0, 8) + Padded("song.mp3");
    // The small buffer comes first, so taking the first one found would fail. The large one lies
    // inside a view, which puts its own length before the buffer and an offset after it. The last
    // property is a plain 64-bit value whose upper half is none of the tags, and it must be
    // stepped over as well.
    const std::string clone = kCloneHeader + kObject + Latin1("a") + Word(0xFFFF001F, 0) +
                              U64(small.size()) + Padded(small) + Latin1("b") +
                              Word(0xFFFF0020, 1) + U64(large.size()) + Word(0xFFFF001F, 0) +
                              U64(large.size()) + Padded(large) + U64(0) + Latin1("c") + file +
                              Latin1("n") + U64(0x400921FB54442D18ull) + kEnd;
    TCloneFacts facts;
    ASSERT_TRUE(WalkStructuredClone(clone, facts));
    EXPECT_EQ(clone.substr(facts.BufferOffset, facts.BufferLength), large);
    EXPECT_EQ(facts.FileName, "song.mp3");
}

TEST(StructuredClone, LengthsPastTheEndFindNothing) {
    // The wrapping case is about rounding: 2^64 - 1 plus 7 wraps to 6, and 6 / 8 * 8 is 0, so a
    // bounds check made after the padding would let it through. In the string cut short, the eight
    // bytes of the buffer's tag word are taken as the missing text, and no buffer is left to find.
    const std::string cases[] = {
        "",
        kObject + kEnd,                                                    // no header
        kCloneHeader + kObject + kEnd,                                     // no buffer
        kCloneHeader + Word(0xFFFF001F, 0) + U64(1ull << 40),              // past the end
        kCloneHeader + Word(0xFFFF001F, 0) + U64(~0ull) + "12345678",      // wraps
        kCloneHeader + Word(0xFFFF0009, 100) + "12345678",                 // old form, past end
        kCloneHeader + Latin1("x").substr(0, 8) + Word(0xFFFF001F, 0),     // a string cut short
        kCloneHeader + Word(0xFFFF0020, 1) + U64(8) + Word(0xFFFF001F, 0), // a view cut short
    };
    for (const std::string& clone : cases) {
        TCloneFacts facts;
        EXPECT_FALSE(WalkStructuredClone(clone, facts));
        EXPECT_FALSE(facts.HasBuffer);
    }
}

TEST(IndexedDbKeys, DecodeAsText) {
    // The first byte gives the key's type. In text, a plain character is stored plus one, so b is
    // written c; U+00E9 is 0x80 and then 0xE9 - 0x7F = 0x6A. Numbers are doubles with trailing
    // zero bytes dropped: a positive one has its sign bit flipped (3F F0 becomes BF F0), a
    // negative one all its bits. Binary keys are shown in hex with the type byte kept.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x30"
                     "cmpc.gmbd",
                     10),
         "blob-flac"},
        {std::string("\x30\x80\x6A", 3), "\xC3\xA9"},         // U+00E9, two bytes
        {std::string("\x30\xD3\x80\x00", 4), "\xE4\xB8\x80"}, // U+4E00, three bytes
        {std::string("\x10\xBF\xF0", 3), "1"},                // the number 1
        {std::string("\x10\x40\x0F\xFF\xFF\xFF\xFF\xFF\xFF", 9), "-1"},
        {std::string("\x10\x00\xFE\x10", 4), "-6.1504594052491732e+303"}, // no integer
        {std::string("\x40\x02\x03", 3), "400203"},                       // binary: hex
    };
    for (const auto& [key, text] : cases) {
        std::string decoded;
        EXPECT_TRUE(DecodeFirefoxIdbKey(key, decoded));
        EXPECT_EQ(decoded, text);
    }
    std::string decoded;
    EXPECT_FALSE(DecodeFirefoxIdbKey("", decoded));
    // 0x80 starts a two-byte character, and its second byte is missing.
    EXPECT_FALSE(DecodeFirefoxIdbKey(std::string("\x30\x80", 2), decoded)); // a unit cut short
}

TEST(FirefoxStorageNames, OnlyPageStorageDatabasesAreContainers) {
    EXPECT_TRUE(IsFirefoxDomCacheName("caches.sqlite"));
    EXPECT_TRUE(IsFirefoxIndexedDbName("1300839805tsrkac.sqlite"));
    // A log beside a database shares its beginning and must not be taken for one, so the name has
    // to end in .sqlite exactly; the digits in front are needed as well.
    for (const char* name : {"places.sqlite", "storage.sqlite", "caches.sqlite-wal",
                             "1300839805tsrkac.sqlite-wal", "1.files", ".sqlite"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsFirefoxIndexedDbName(name));
    }
    // Addresses are compared, so the lookup must return the very object that the layout's function
    // refers to, not an equal copy.
    EXPECT_EQ(ContainerLayoutOf("/p/storage/default/o/cache/caches.sqlite"),
              &FirefoxDomCacheLayout());
    EXPECT_EQ(ContainerLayoutOf("/p/storage/default/o/idb/1300839805tsrkac.sqlite"),
              &FirefoxIndexedDbLayout());
}

} // namespace
} // namespace sonavire
