// The layout table: one row per layout, the bids that decide which layout reads a file (the
// cases where a file's bytes look like another cache's entry above all), and what a reading
// that gives no entry came to.
#include "CacheEntryBuilder.h"
#include "TestSupport.h"
#include "cache/CacheEntry.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumBlockfile.h"
#include "util/zepStream.h"

#include <gtest/gtest.h>

#if SONAVIRE_MEDIA_BUILD
#include "SqlCacheBuilder.h"
#endif

#include <set>
#include <string>
#include <vector>

namespace sonavire {
namespace {

using test::TTempDir;

const std::string kHash = "0123456789abcdef";
const std::string kFirefoxName = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 13 + seed) & 0xFF);
    }
    return bytes;
}

std::string Key(std::string_view name) {
    return test::ChromiumKey("https://music.example/" + std::string(name));
}

std::string Head(std::string_view type) {
    return test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", std::string(type)}});
}

// The layout whose bid is the highest for the file, or None when no layout bids. Checks on the
// way that no layout bids above its MaxBid and that the order ReadCacheEntry tries the layouts
// in (asking for bids only as they are needed) is the order of all bids.
TEntryLayout TopBidder(const std::string& path) {
    TFileStream stream;
    if (!stream.Open(path)) {
        return TEntryLayout::None;
    }
    TEntryFile file(path, stream);
    const std::vector<TLayoutBid> bids = BidsFor(file);
    std::vector<const TCacheLayout*> all, asked;
    for (const TLayoutBid& bid : bids) {
        EXPECT_LE(bid.Bid, bid.Layout->MaxBid) << bid.Layout->Name;
        all.push_back(bid.Layout);
    }
    TBidOrder order(file);
    while (const TCacheLayout* layout = order.Next()) {
        asked.push_back(layout);
    }
    EXPECT_EQ(asked, all);
    return bids.empty() ? TEntryLayout::None : bids.front().Layout->Id;
}

TEST(CacheLayouts, EveryLayoutHasOneRowNamedAsLayoutNameSays) {
    std::set<TEntryLayout> ids;
    std::set<std::string_view> names;
    for (const TCacheLayout* layout : CacheLayouts()) {
        EXPECT_TRUE(ids.insert(layout->Id).second) << layout->Name;
        EXPECT_TRUE(names.insert(layout->Name).second) << layout->Name;
        EXPECT_EQ(FindCacheLayout(layout->Id), layout);
        EXPECT_EQ(LayoutName(layout->Id), layout->Name);
        // A layout that reads files bids for them, and one with containers lists them.
        EXPECT_EQ(layout->Bid == nullptr, layout->ReadFile == nullptr) << layout->Name;
        EXPECT_EQ(layout->MayHoldResources == nullptr, layout->ListContained == nullptr)
            << layout->Name;
    }
    EXPECT_EQ(ids,
              (std::set<TEntryLayout>{TEntryLayout::ChromiumSimple, TEntryLayout::ChromiumSparse,
                                      TEntryLayout::ChromiumBlockfile, TEntryLayout::Firefox,
                                      TEntryLayout::ChromiumSql, TEntryLayout::ChromiumCacheStorage,
                                      TEntryLayout::FirefoxDomCache, TEntryLayout::FirefoxIndexedDb,
                                      TEntryLayout::ChromiumIdbBlob, TEntryLayout::ChromiumIdb}));
    EXPECT_EQ(FindCacheLayout(TEntryLayout::None), nullptr);
    EXPECT_EQ(LayoutName(TEntryLayout::None), "");
    EXPECT_EQ(ContainerLayoutOf("/c/sqldb3"), FindCacheLayout(TEntryLayout::ChromiumSql));
    EXPECT_EQ(ContainerLayoutOf("/c/index"), FindCacheLayout(TEntryLayout::ChromiumBlockfile));
    EXPECT_EQ(ContainerLayoutOf("/c/data_1"), nullptr);
    EXPECT_EQ(ContainerLayoutOf("/c/CURRENT"), FindCacheLayout(TEntryLayout::ChromiumIdb));
}

// Which layout bids highest for a file and which one reads it in the end: a name that says
// which cache wrote the file beats bytes that look like another cache's entry (a body starts
// with what the server sent); a name alone does not make an entry, so when that layout finds
// the file is not its own the next bidder reads it.
TEST(CacheLayouts, TheHighestBidderReadsAndTheNextOneWhenItIsNotItsFile) {
    const std::string chromium =
        test::ChromiumStreamFile(Key("posing.mp3"), Bytes(3000, 1), Head("text/html"));
    const std::string chromiumKeyOnly =
        test::ChromiumStreamFile(Key("new.mp3"), "", "", {.Ended = false});
    const std::string sparse =
        test::ChromiumSparseFile(Key("ranged.mp3"), {{0, Bytes(2000, 2)}, {4000, Bytes(500, 3)}});
    const std::string sparseKeyOnly = test::ChromiumSparseFile(Key("ranged.mp3"), {});
    const std::string firefox =
        test::FirefoxEntryFile(":https://music.example/f.mp3", Bytes(4000, 4), {});
    const std::string firefoxHoldingChromium =
        test::FirefoxEntryFile(":https://music.example/f.mp3", chromium, {});

    const struct {
        const char* Name;
        std::string File; // relative to the cache folder
        std::string Bytes;
        bool Blockfile;    // the folder holds a blockfile cache's index and data_0
        TEntryLayout Top;  // the highest bidder
        TEntryLayout Read; // the layout of the entry read
        TEntryState State;
    } cases[] = {
        {"stream file", kHash + "_0", chromium, false, TEntryLayout::ChromiumSimple,
         TEntryLayout::ChromiumSimple, TEntryState::Complete},
        {"stream file of its key only", kHash + "_0", chromiumKeyOnly, false,
         TEntryLayout::ChromiumSimple, TEntryLayout::ChromiumSimple, TEntryState::Writing},
        {"sparse file", kHash + "_s", sparse, false, TEntryLayout::ChromiumSparse,
         TEntryLayout::ChromiumSparse, TEntryState::Partial},
        // Only the name tells a sparse file that holds no range yet from a stream file.
        {"sparse file of its key only", kHash + "_s", sparseKeyOnly, false,
         TEntryLayout::ChromiumSparse, TEntryLayout::ChromiumSparse, TEntryState::Partial},
        {"chromium bytes under another name", "copied.bin", chromium, false,
         TEntryLayout::ChromiumSimple, TEntryLayout::ChromiumSimple, TEntryState::Complete},
        {"firefox entry", "entries/" + kFirefoxName, firefox, false, TEntryLayout::Firefox,
         TEntryLayout::Firefox, TEntryState::Complete},
        {"firefox entry under another name", "saved.bin", firefox, false, TEntryLayout::Firefox,
         TEntryLayout::Firefox, TEntryState::Complete},
        {"firefox entry whose body is laid out as a chromium entry", "entries/" + kFirefoxName,
         firefoxHoldingChromium, false, TEntryLayout::Firefox, TEntryLayout::Firefox,
         TEntryState::Complete},
        // In Firefox's entries folder a file without metadata yet is an entry being written,
        // whatever its bytes look like.
        {"firefox entry being written, laid out as a chromium entry", "entries/" + kFirefoxName,
         chromium, false, TEntryLayout::Firefox, TEntryLayout::Firefox, TEntryState::Writing},
        // Outside it, such a name is a Chromium entry copied under it.
        {"chromium entry under a firefox name", "copies/" + kFirefoxName, chromium, false,
         TEntryLayout::Firefox, TEntryLayout::ChromiumSimple, TEntryState::Complete},
        // A blockfile body file beside the index is the blockfile's, whatever its bytes.
        {"blockfile body laid out as a chromium entry", "f_000009", chromium, true,
         TEntryLayout::ChromiumBlockfile, TEntryLayout::ChromiumBlockfile, TEntryState::Complete},
        {"blockfile body laid out as a firefox entry", "f_000009", firefox, true,
         TEntryLayout::ChromiumBlockfile, TEntryLayout::ChromiumBlockfile, TEntryState::Complete},
        // Without the index beside it the file is not the blockfile's: the next bidder reads.
        {"f_ file without a blockfile cache", "f_000009", chromium, false,
         TEntryLayout::ChromiumBlockfile, TEntryLayout::ChromiumSimple, TEntryState::Complete},
        {"no entry at all", "notes.txt", "just some text, long enough to be looked at", false,
         TEntryLayout::Firefox, TEntryLayout::None, TEntryState::Complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        if (c.Blockfile) {
            test::TBlockfileBuilder cache;
            cache.Add(Key("first.mp3"), "", Bytes(20000, 5));
            cache.Write(dir.Path());
        }
        const std::string path = dir / c.File;
        test::MakeFolder(dir / c.File.substr(0, c.File.rfind('/') + 1));
        test::WriteFile(path, c.Bytes);
        EXPECT_EQ(TopBidder(path), c.Top);
        TCacheEntry entry;
        const TLayoutRead read = ReadCacheEntry(path, entry);
        EXPECT_EQ(entry.Layout, c.Read);
        EXPECT_EQ(read.IsRead(), c.Read != TEntryLayout::None);
        EXPECT_EQ(ReadCacheEntry(path).Layout, c.Read);
        if (entry.IsEntry()) {
            EXPECT_EQ(entry.State, c.State);
            EXPECT_EQ(entry.FilePath, path);
        }
    }
}

// Every reading that gives no entry gives Layout None (ReadCacheEntry), and says why.
TEST(CacheLayouts, AReadingThatGivesNoEntrySaysWhetherTheFileIsDamagedUnreadableOrBeingWritten) {
    TTempDir dir;
    const std::string chromium =
        test::ChromiumStreamFile(Key("a.mp3"), Bytes(3000, 6), Head("audio/mpeg"));
    // The magic number and a key, with a key length that runs past the file's end.
    const std::string cutKey = chromium.substr(0, 60);
    // The two end records disagreeing about where stream 1 ends.
    const std::string disagreeing = test::ChromiumStreamFile(
        Key("a.mp3"), Bytes(3000, 6), Head("audio/mpeg"), {.Stream1SizeField = 2999});
    test::WriteFile(dir / "notes.txt", "just some text, long enough to be looked at");
    test::WriteFile(dir / (kHash + "_0"), disagreeing);
    test::WriteFile(dir / (kHash + "_1"), cutKey);
    test::MakeFolder(dir / "blockfile");
    test::TBlockfileBuilder cache;
    const std::uint32_t record = cache.Add(Key("first.mp3"), "", Bytes(20000, 5));
    cache.Write(dir / "blockfile");
    const std::string dataFile = dir / ("blockfile/" + test::TBlockfileBuilder::FileOf(record));

    const struct {
        const char* Name;
        std::string Path;
        TLayoutRead::TStatus Status;
        TErrorCode Code;
    } cases[] = {
        {"no layout's file", dir / "notes.txt", TLayoutRead::NotThisLayout, TErrorCode::None},
        {"chromium entry with disagreeing end records", dir / (kHash + "_0"), TLayoutRead::Damaged,
         TErrorCode::Damaged},
        {"chromium entry whose key runs past its end", dir / (kHash + "_1"), TLayoutRead::Damaged,
         TErrorCode::Damaged},
        {"missing file", dir / "gone_0", TLayoutRead::Unreadable, TErrorCode::NotFound},
        {"locator no layout has", dir / "notes.txt#12", TLayoutRead::Unreadable,
         TErrorCode::NotFound},
        {"blockfile locator of no record", MakeLocator(dataFile, "a0010077"),
         TLayoutRead::Unreadable, TErrorCode::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TCacheEntry entry;
        entry.Url = "left from before";
        const TLayoutRead read = ReadCacheEntry(c.Path, entry);
        EXPECT_EQ(LayoutReadStatusName(read.Status), LayoutReadStatusName(c.Status));
        EXPECT_EQ(read.Error.Code, c.Code);
        EXPECT_FALSE(entry.IsEntry());
        EXPECT_EQ(entry.Url, "");
        EXPECT_FALSE(ReadCacheEntry(c.Path).IsEntry());
        if (c.Status != TLayoutRead::NotThisLayout) {
            EXPECT_FALSE(read.Error.Text().empty());
            EXPECT_NE(read.Error.Subject, "");
        }
    }
    // The record's own locator reads.
    TCacheEntry entry;
    EXPECT_TRUE(ReadCacheEntry(BlockfileLocator(dataFile, record), entry).IsRead());
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumBlockfile);
}

#if SONAVIRE_MEDIA_BUILD
// An SQL shard the browser is writing (its journal holds a transaction) cannot be read now:
// being written; a row that is not there is unreadable; a file that is no database is not
// this layout's.
TEST(CacheLayouts, AnSqlShardBeingWrittenIsToldFromAMissingRow) {
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    test::TSqlResource resource;
    resource.Key = Key("a.mp3");
    resource.Head = Head("audio/mpeg");
    resource.Blobs.push_back({0, Bytes(5000, 7)});
    test::WriteSqlShard(shard, {resource});
    TCacheEntry entry;
    ASSERT_TRUE(ReadCacheEntry(shard + "#1", entry).IsRead());
    EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumSql);

    TLayoutRead read = ReadCacheEntry(shard + "#2", entry);
    EXPECT_EQ(read.Status, TLayoutRead::Unreadable);
    EXPECT_EQ(read.Error.Code, TErrorCode::NotFound);
    EXPECT_FALSE(entry.IsEntry());

    test::WriteFile(shard + "-journal",
                    std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\0'));
    read = ReadCacheEntry(shard + "#1", entry);
    EXPECT_EQ(read.Status, TLayoutRead::Writing);
    EXPECT_FALSE(entry.IsEntry());
    test::WriteFile(shard + "-journal", "");

    // Not a database at all: not this layout's, and the locator says so (not that it names a
    // file that is not there).
    const std::string other = dir / "sqldb1";
    test::WriteFile(other, Bytes(8192, 8));
    EXPECT_FALSE(ListContainedResources(other, [](TCacheEntry&&) { return true; }));
    read = ReadCacheEntry(other + "#1", entry);
    EXPECT_EQ(read.Status, TLayoutRead::Unreadable);
    EXPECT_EQ(read.Error.Code, TErrorCode::Other);
    EXPECT_EQ(read.Error.Why(), "not a shard of an SQL cache: not an SQLite database");
}
#endif

} // namespace
} // namespace sonavire
