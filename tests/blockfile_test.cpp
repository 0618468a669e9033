// Chromium's blockfile cache built in code: every resource listed once and read back whole,
// the states of half-written entries, locators, records that appear after their files, and the
// damaged and lying variants a reader must survive.
#include "CacheEntryBuilder.h"
#include "MainCalls.h"
#include "StreamMediaBuilder.h"
#include "TestSupport.h"
#include "WatchedMusic.h"
#include "cache/BodyReader.h"
#include "cache/ByteOrder.h"
#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "cache/ChromiumBlockfile.h"
#include "cache/ProcessCaches.h"
#include "util/zepStream.h"
#include "util/zepText.h"
#include "watch/ContainerWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace sonavire {
namespace {

using test::Pattern;
using test::ReadBody;
using test::TBlockfileBuilder;
using test::TTempDir;

std::string Head(std::string_view status, const test::THeaderFields& fields) {
    return test::ChromiumResponseInfo(status, fields);
}

std::string Key(const std::string& name) {
    return test::ChromiumKey("https://music.example/" + name);
}

std::map<std::string, TCacheEntry> List(const std::string& folder) {
    std::map<std::string, TCacheEntry> found;
    const auto add = [&](TCacheEntry&& entry) {
        EXPECT_TRUE(found.emplace(entry.Url, entry).second) << entry.Url << " listed twice";
        return true;
    };
    // Named with the system's separator, as the files of the folder are.
    EXPECT_TRUE(ListContainedResources(IncludeTrailingPathDelimiter(folder) + "index", add));
    return found;
}

// What every reading must hold, however damaged the cache: spans inside their files, sorted,
// not overlapping; a complete body has no hole and reaches its stated total; the body reads
// back as long as it says; its locator reads it again.
void CheckEntry(const TCacheEntry& entry) {
    ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumBlockfile);
    std::int64_t end = 0;
    for (const TBodySpan& span : entry.Body) {
        ASSERT_LE(span.File, entry.SpanFiles.size());
        const std::string& file = span.File == 0 ? entry.FilePath : entry.SpanFiles[span.File - 1];
        TFileStream stream;
        ASSERT_TRUE(stream.Open(file)) << file;
        EXPECT_GT(span.Length, 0);
        EXPECT_LE(span.FileOffset + span.Length, stream.Size()) << file;
        EXPECT_GE(span.ResourceOffset, end);
        end = span.ResourceOffset + span.Length;
    }
    if (entry.State == TEntryState::Complete) {
        EXPECT_EQ(entry.ContiguousSize(), entry.StoredSize());
        EXPECT_TRUE(entry.TotalSize < 0 || entry.ContiguousSize() >= entry.TotalSize);
    }
    EXPECT_EQ(static_cast<std::int64_t>(ReadBody(entry).size()), entry.ContiguousSize());
    const TCacheEntry again = ReadCacheEntry(entry.Locator);
    EXPECT_EQ(again.Locator, entry.Locator);
    EXPECT_EQ(again.Body, entry.Body);
}

TEST(Blockfile, KeyHashIsTheOneTheBrowserStores) {
    // Hashes the browser stored beside these keys in its records (one per trailing length).
    EXPECT_EQ(BlockfileKeyHash("1/0/_dk_http://127.0.0.1 http://127.0.0.1 "
                               "http://127.0.0.1:47811/whole/id3v24.mp3"),
              0x3a57c036U);
    EXPECT_EQ(BlockfileKeyHash("1/0/_dk_http://127.0.0.1 http://127.0.0.1 "
                               "http://127.0.0.1:47811/whole/big.wav"),
              0xe8b215fcU);
    EXPECT_EQ(BlockfileKeyHash("1/0/_dk_http://127.0.0.1 http://127.0.0.1 "
                               "http://127.0.0.1:47812/ranged/tone.flac"),
              0xd768b598U);
    EXPECT_EQ(BlockfileKeyHash("1/0/_dk_http://127.0.0.1 http://127.0.0.1 "
                               "http://127.0.0.1:47812/ranged/stream?id=3"),
              0x404d2878U);
    EXPECT_EQ(BlockfileKeyHash(""), 0U);
}

TEST(Blockfile, ListsEveryResourceOnceAndReadsItWhole) {
    TTempDir dir;
    TBlockfileBuilder cache;
    const std::string small = Pattern(5000, 1), large = Pattern(40000, 2);
    const std::string child0 = Pattern(1 << 20, 3), child1 = Pattern(300, 4);
    const std::string longName = std::string(1200, 'n') + ".mp3";
    const std::uint32_t smallAt = cache.Add(
        Key("small.mp3"),
        Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}, {"Content-Length", "5000"}}),
        small);
    cache.Add(Key("large.ogg"),
              Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/ogg"}, {"Content-Length", "40000"}}),
              large);
    const std::uint32_t sparseAt = cache.AddSparse(
        Key("ranged.wav"),
        Head("HTTP/1.1 206 Partial Content",
             {{"Content-Type", "audio/wav"}, {"Content-Range", "bytes 0-1048875/1048876"}}),
        {{1, child1, {}, -1}, {0, child0, {}, -1}});
    cache.Add(Key("empty"), Head("HTTP/1.1 204 No Content", {}), "");
    cache.Add(Key(longName), Head("HTTP/1.1 200 OK", {}), small);
    cache.Write(dir.Path());

    const auto found = List(dir.Path());
    ASSERT_EQ(found.size(), 5U) << "children are parts of their parent, not resources";
    for (const auto& [url, entry] : found) {
        SCOPED_TRACE(url);
        CheckEntry(entry);
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_EQ(LayoutName(entry.Layout), "chromium-blockfile");
    }
    const TCacheEntry& smallEntry = found.at("https://music.example/small.mp3");
    EXPECT_EQ(
        smallEntry.Locator, dir / "data_1#" + [&] {
            char id[9];
            std::snprintf(id, sizeof id, "%08x", smallAt);
            return std::string(id);
        }());
    EXPECT_EQ(smallEntry.FilePath, dir / "data_3") << "5000 bytes are in 4 KiB blocks";
    EXPECT_EQ(smallEntry.ContentType, "audio/mpeg");
    EXPECT_EQ(smallEntry.TotalSize, 5000);
    EXPECT_TRUE(ReadBody(smallEntry) == small);

    // A body over 16 KiB is an external file, which names the resource.
    const TCacheEntry& largeEntry = found.at("https://music.example/large.ogg");
    EXPECT_EQ(largeEntry.Locator, dir / "f_000001");
    EXPECT_EQ(largeEntry.FilePath, dir / "f_000001");
    EXPECT_TRUE(ReadBody(largeEntry) == large);
    const TCacheEntry viaFile = ReadCacheEntry(dir / "f_000001");
    EXPECT_EQ(viaFile.Url, "https://music.example/large.ogg");
    EXPECT_EQ(viaFile.Body, largeEntry.Body);

    // A sparse resource joins its children in order; its locator is its record's.
    const TCacheEntry& sparse = found.at("https://music.example/ranged.wav");
    EXPECT_EQ(sparse.Locator, BlockfileLocator(dir / "data_1", sparseAt));
    EXPECT_EQ(sparse.TotalSize, 1048876);
    EXPECT_EQ(sparse.SpanFiles.size(), 1U) << "child 0 in an external file, child 1 in blocks";
    EXPECT_TRUE(ReadBody(sparse) == child0 + child1);
    // The external file of a child leads to its parent.
    const TCacheEntry viaChild = ReadCacheEntry(dir / "f_000002");
    EXPECT_EQ(viaChild.Locator, sparse.Locator);
    EXPECT_EQ(viaChild.Body, sparse.Body);

    EXPECT_TRUE(found.at("https://music.example/empty").Body.empty());
    EXPECT_TRUE(ReadBody(found.at("https://music.example/" + longName)) == small)
        << "a key past 927 bytes lives at its long-key address";

    // Locators that do not name a listed record.
    char wrongFile[16];
    std::snprintf(wrongFile, sizeof wrongFile, "%08x", smallAt);
    for (const std::string& bad :
         {dir / "data_2#" + wrongFile, dir / "data_01#" + wrongFile, dir / "data_1#a001",
          dir / "data_1#zz010003", dir / "data_1#80000001", dir / "data_1#a00100ff",
          dir / "index#a0010003"}) {
        EXPECT_FALSE(ReadCacheEntry(bad).IsEntry()) << bad;
    }
    EXPECT_FALSE(ListContainedResources(dir / "data_1", [](TCacheEntry&&) { return true; }));
    int handed = 0;
    EXPECT_TRUE(ListContainedResources(dir / "index", [&](TCacheEntry&&) { return ++handed < 2; }));
    EXPECT_EQ(handed, 2) << "the listing stops when asked";
}

TEST(Blockfile, HalfWrittenEntriesSayWhatTheyAre) {
    TTempDir dir;
    TBlockfileBuilder cache;
    const std::string body = Pattern(30000, 5);
    auto head = [](std::int64_t length) {
        return Head("HTTP/1.1 200 OK",
                    {{"Content-Type", "audio/mpeg"}, {"Content-Length", std::to_string(length)}});
    };
    // Held open by the browser: short of its total, or without headers yet.
    cache.Add(Key("open-short.mp3"), head(60000), body, true);
    cache.Add(Key("open-no-head.mp3"), "", body, true);
    // Held open with every byte there (a track being played from the cache).
    cache.Add(Key("open-whole.mp3"), head(30000), body, true);
    // Closed short of its Content-Length.
    cache.Add(Key("closed-short.mp3"), head(60000), body);
    // Children: a block missing from the map, a child without its map, a part-filled last block.
    cache.AddSparse(Key("hole.mp3"),
                    Head("HTTP/1.1 206", {{"Content-Range", "bytes 0-9999/10000"}}),
                    {{0, Pattern(10000, 6), {3}, -1}});
    cache.AddSparse(Key("no-map.mp3"),
                    Head("HTTP/1.1 206", {{"Content-Range", "bytes 0-9999/10000"}}),
                    {{0, Pattern(10000, 7), {}, 0}});
    cache.AddSparse(Key("tail.mp3"), Head("HTTP/1.1 206", {{"Content-Range", "bytes 0-2499/2500"}}),
                    {{0, Pattern(2500, 8), {}, -1}});
    cache.AddSparse(Key("no-total.mp3"), "", {{0, Pattern(2500, 9), {}, -1}});
    cache.Write(dir.Path());

    struct TCase {
        const char* Name;
        TEntryState State;
        std::int64_t Held;
    } const cases[] = {
        {"open-short.mp3", TEntryState::Writing, 30000},
        {"open-no-head.mp3", TEntryState::Writing, 30000},
        {"open-whole.mp3", TEntryState::Complete, 30000},
        {"closed-short.mp3", TEntryState::Partial, 30000},
        {"hole.mp3", TEntryState::Partial, 3 * 1024},
        {"no-map.mp3", TEntryState::Partial, 0},
        {"tail.mp3", TEntryState::Complete, 2500},
        {"no-total.mp3", TEntryState::Partial, 2500},
    };
    const auto found = List(dir.Path());
    ASSERT_EQ(found.size(), std::size(cases));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCacheEntry& entry = found.at("https://music.example/" + std::string(c.Name));
        CheckEntry(entry);
        EXPECT_EQ(entry.State, c.State);
        EXPECT_EQ(entry.ContiguousSize(), c.Held);
    }
    EXPECT_TRUE(ReadBody(found.at("https://music.example/tail.mp3")) == Pattern(2500, 8));

    // The browser writes an external file ahead of the record it keeps open: the body is the
    // file as far as it runs. Once closed, the record's size counts and a shorter file is cut.
    TTempDir lag;
    TBlockfileBuilder lagging;
    lagging.Add(Key("lag.mp3"), "", body, true);
    lagging.Add(Key("cut.mp3"), head(30000), body, false);
    lagging.Write(lag.Path());
    test::WriteFile(lag / "f_000001", body + Pattern(5000, 10));
    test::WriteFile(lag / "f_000002", body.substr(0, 20000));
    ForgetBlockfileMaps();
    const TCacheEntry grown = ReadCacheEntry(lag / "f_000001");
    EXPECT_EQ(grown.State, TEntryState::Writing);
    EXPECT_EQ(grown.ContiguousSize(), 35000);
    const TCacheEntry cut = ReadCacheEntry(lag / "f_000002");
    EXPECT_EQ(cut.State, TEntryState::Partial);
    EXPECT_EQ(cut.ContiguousSize(), 20000);
}

TEST(Blockfile, AFileGainsItsUrlWhenItsRecordAppears) {
    TTempDir dir;
    const std::string body = Pattern(20000, 11);
    TBlockfileBuilder before;
    before.Add(Key("first.mp3"), "", Pattern(20000, 12));
    before.Write(dir.Path());
    // The browser's second file is there before any record names it.
    test::WriteFile(dir / "f_000002", body);
    const TCacheEntry unnamed = ReadCacheEntry(dir / "f_000002");
    EXPECT_EQ(unnamed.Layout, TEntryLayout::ChromiumBlockfile);
    EXPECT_EQ(unnamed.Url, "");
    EXPECT_EQ(unnamed.Locator, dir / "f_000002");
    EXPECT_TRUE(ReadBody(unnamed) == body);

    TBlockfileBuilder after;
    after.Add(Key("first.mp3"), "", Pattern(20000, 12));
    after.Add(Key("second.mp3"), Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}), body);
    after.Write(dir.Path());
    // The index header changed: the map is made again (once it is older than a moment).
    auto readUntilNamed = [](const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        TCacheEntry entry = ReadCacheEntry(path);
        while (entry.Url.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            entry = ReadCacheEntry(path);
        }
        return entry;
    };
    TCacheEntry named = readUntilNamed(dir / "f_000002");
    EXPECT_EQ(named.Url, "https://music.example/second.mp3");

    // A record written in place, the index header left as it was, is found too (the map is
    // made again on a miss, at most once a second).
    std::vector<std::pair<std::string, std::string>> files = after.Files();
    TBlockfileBuilder third;
    third.Add(Key("first.mp3"), "", Pattern(20000, 12));
    third.Add(Key("second.mp3"), Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}), body);
    third.Add(Key("third.mp3"), "", body);
    for (const auto& [name, bytes] : third.Files()) {
        test::WriteFile(dir / name, name == "index"
                                        ? files.front().second.substr(0, 368) + bytes.substr(368)
                                        : bytes);
    }
    EXPECT_EQ(readUntilNamed(dir / "f_000003").Url, "https://music.example/third.mp3");
}

// The folder's index takes the body files from the records that name them, each resource once;
// a body file that no record names yet is a resource of its own, until its record comes.
TEST(Blockfile, TheFolderIndexTakesBodyFilesFromTheirRecords) {
    TTempDir dir;
    const std::string body = Pattern(20000, 21);
    TBlockfileBuilder before;
    before.Add(Key("first.mp3"), "", Pattern(20000, 22));
    before.Add(Key("small.mp3"), "", Pattern(3000, 23)); // in a block file
    before.Write(dir.Path());
    test::WriteFile(dir / "f_000002", body);
    ForgetProcessCaches();

    const auto urls = [](const TCacheFolderIndex& index) {
        std::multiset<std::string> found;
        for (const auto& [locator, entry] : index.Resources()) {
            found.insert(entry->Url.empty() ? ExtractFileName(locator) : entry->Url);
        }
        return found;
    };
    TCacheFolderIndex index(dir.Path());
    index.Refresh();
    EXPECT_EQ(urls(index),
              (std::multiset<std::string>{"https://music.example/first.mp3",
                                          "https://music.example/small.mp3", "f_000002"}));
    EXPECT_TRUE(index.Unlisted().empty());

    TBlockfileBuilder after;
    after.Add(Key("first.mp3"), "", Pattern(20000, 22));
    after.Add(Key("small.mp3"), "", Pattern(3000, 23));
    after.Add(Key("second.mp3"), "", body);
    after.Write(dir.Path());
    ForgetProcessCaches();
    EXPECT_TRUE(index.Refresh());
    EXPECT_EQ(urls(index), (std::multiset<std::string>{"https://music.example/first.mp3",
                                                       "https://music.example/small.mp3",
                                                       "https://music.example/second.mp3"}));
    TCacheEntry second;
    ASSERT_TRUE(index.Find("https://music.example/second.mp3", second));
    EXPECT_TRUE(ReadBody(second) == body);
}

// While a search's read scope lives, the bodies of a blockfile cache's resources are read through
// block files opened once for all of them (and the external body files through a few kept
// open): each body is still its own bytes, and nothing stays open once the scope ends.
TEST(Blockfile, BodiesReadInOneScopeShareTheBlockFilesAndLeaveNothingOpen) {
    TTempDir dir;
    TBlockfileBuilder cache;
    std::map<std::string, std::string> bodies; // by URL
    for (int i = 0; i < 60; ++i) {
        // Most in block files of each size, every third an external file of its own.
        const std::size_t size = i % 3 == 0 ? 20000 + i : 200 + 90 * static_cast<std::size_t>(i);
        const std::string name = "r" + std::to_string(i) + ".mp3";
        bodies["https://music.example/" + name] = Pattern(size, 40 + i);
        cache.Add(Key(name), "", bodies["https://music.example/" + name]);
    }
    cache.Write(dir.Path());
    ForgetProcessCaches();
    std::vector<TCacheEntry> entries;
    ASSERT_TRUE(ListContainedResources(dir / "index", [&](TCacheEntry&& entry) {
        entries.push_back(std::move(entry));
        return true;
    }));
    ASSERT_EQ(entries.size(), bodies.size());
    // The descriptors open, where /proc tells them (Linux); 0 elsewhere. (A Windows program
    // under Wine sees the Linux process's /proc, whose descriptors Wine opens and keeps as it
    // likes, so it does not count there.)
    const auto openFiles = [] {
        std::size_t count = 0;
#ifndef _WIN32
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/fd", error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
#endif
        return count;
    };
    const std::size_t before = openFiles();
    std::size_t most = before;
    {
        const TContainerReadScope scope;
        for (int pass = 0; pass < 2; ++pass) {
            for (const TCacheEntry& entry : entries) {
                SCOPED_TRACE(entry.Url);
                EXPECT_TRUE(ReadBody(entry) == bodies.at(entry.Url));
                most = std::max(most, openFiles());
            }
        }
    }
    EXPECT_EQ(openFiles(), before);
    if (before > 0) {
        // /proc tells (Linux): the block files and a few external files at most.
        EXPECT_GT(most, before);
        EXPECT_LE(most, before + 16);
    }
}

// A server may send bytes laid out as an entry of another cache; in a blockfile body file they
// are still that resource's body, read whole, with or without its record (found by fuzzing).
TEST(Blockfile, ABodyLaidOutAsAnotherCachesEntryIsStillItsRecordsBody) {
    const std::string music = Pattern(20000, 21);
    const std::string head = Head("HTTP/1.1 200 OK", {{"Content-Type", "text/html"}});
    const struct {
        const char* Name;
        std::string Body;
    } cases[] = {
        {"chromium simple entry",
         test::ChromiumStreamFile(Key("posing.mp3"), music, head) + Pattern(100, 22)},
        {"firefox entry", test::FirefoxEntryFile(":https://music.example/posing.mp3", music, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        TBlockfileBuilder before;
        before.Add(Key("first.mp3"), "", Pattern(20000, 12));
        before.Write(dir.Path());
        test::WriteFile(dir / "f_000002", c.Body);
        const TCacheEntry unnamed = ReadCacheEntry(dir / "f_000002");
        EXPECT_EQ(unnamed.Layout, TEntryLayout::ChromiumBlockfile);
        EXPECT_EQ(unnamed.Url, "");
        EXPECT_TRUE(ReadBody(unnamed) == c.Body);

        TTempDir named;
        TBlockfileBuilder cache;
        cache.Add(Key("first.mp3"), "", Pattern(20000, 12));
        cache.Add(Key("second.mp3"), Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}),
                  c.Body);
        cache.Write(named.Path());
        const TCacheEntry entry = ReadCacheEntry(named / "f_000002");
        EXPECT_EQ(entry.Layout, TEntryLayout::ChromiumBlockfile);
        EXPECT_EQ(entry.Url, "https://music.example/second.mp3");
        EXPECT_EQ(entry.ContentType, "audio/mpeg");
        EXPECT_TRUE(ReadBody(entry) == c.Body);
    }
}

TEST(Blockfile, ReadsFromSeveralThreadsAtOnce) {
    TTempDir dir;
    TBlockfileBuilder cache;
    for (int i = 0; i < 40; ++i) {
        cache.Add(Key("t" + std::to_string(i) + ".mp3"), "", Pattern(17000 + i, i));
    }
    cache.Write(dir.Path());
    auto work = [&](int seed) {
        int right = 0;
        for (int round = 0; round < 20; ++round) {
            if (seed == 0 && round % 5 == 0) {
                ForgetBlockfileMaps();
            }
            for (int i = 0; i < 40; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "f_%06x", i + 1);
                const TCacheEntry entry = ReadCacheEntry(dir / name);
                right += entry.Url == "https://music.example/t" + std::to_string(i) + ".mp3" &&
                         entry.ContiguousSize() == 17000 + i;
            }
        }
        return right;
    };
    int results[3] = {};
    std::thread a([&] { results[0] = work(0); });
    std::thread b([&] { results[1] = work(1); });
    results[2] = work(2);
    a.join();
    b.join();
    for (int r : results) {
        EXPECT_EQ(r, 800);
    }
}

// Damaged caches: each gives fewer resources, partial ones or none, never a crash, a read
// outside a file or a hang.
TEST(Blockfile, DamagedCachesGiveFewerResourcesNeverMore) {
    TBlockfileBuilder cache(0x40);
    const std::uint32_t first = cache.Add(
        Key("a.mp3"), Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}), Pattern(3000, 1));
    cache.Add(Key("b.mp3"), Head("HTTP/1.1 200 OK", {}), Pattern(20000, 1));
    const std::uint32_t parent = cache.AddSparse(
        Key("c.mp3"), Head("HTTP/1.1 206", {{"Content-Range", "bytes 0-4999/5000"}}),
        {{0, Pattern(5000, 1), {}, -1}});
    const auto& files = cache.Files();
    const std::map<std::string, std::string> original(files.begin(), files.end());
    const std::size_t record = TBlockfileBuilder::Offset(first);
    const std::size_t parentRecord = TBlockfileBuilder::Offset(parent);

    using TPatch = std::function<void(std::map<std::string, std::string>&)>;
    auto put = [](const char* file, std::size_t at, std::uint32_t value) -> TPatch {
        return [=](std::map<std::string, std::string>& f) { test::PutLE32(f[file], at, value); };
    };
    struct TCase {
        const char* Name;
        TPatch Patch;
        bool Listed;     // ListContainedResources still takes the index
        std::size_t Max; // at most this many resources
    } const cases[] = {
        {"intact", [](auto&) {}, true, 3},
        {"index-magic", put("index", 0, 0x12345678), false, 0},
        {"index-version", put("index", 4, 0x90000), false, 0},
        {"table-not-power-of-two", put("index", 28, 0x41), false, 0},
        {"table-past-end", put("index", 28, 0x80000), false, 0},
        {"index-cut", [](auto& f) { f["index"].resize(300); }, false, 0},
        {"record-file-gone", [](auto& f) { f.erase("data_1"); }, true, 0},
        // (found by fuzzing) A body file whose record names it is that resource, rankings or not.
        {"rankings-file-gone", [](auto& f) { f.erase("data_0"); }, true, 3},
        {"record-file-magic", put("data_1", 0, 0), true, 0},
        {"record-file-number", put("data_1", 8, 7), true, 0},
        {"record-file-block-size", put("data_1", 12, 1000), true, 0},
        {"record-file-cut", [](auto& f) { f["data_1"].resize(8192 + 100); }, true, 0},
        {"bucket-past-file",
         [](auto& f) {
             for (std::size_t at = 368; at < f["index"].size(); at += 4) {
                 test::PutLE32(f["index"], at, 0xa001fff0);
             }
         },
         true, 0},
        {"bucket-wrong-type",
         [](auto& f) {
             for (std::size_t at = 368; at < f["index"].size(); at += 4) {
                 test::PutLE32(f["index"], at, 0x80000001);
             }
         },
         true, 0},
        {"key-hash", put("data_1", record, 1), true, 2},
        {"key-length-huge", put("data_1", record + 32, 0x7fffffff), true, 2},
        {"key-length-past-record", put("data_1", record + 32, 300), true, 2},
        {"long-key-nowhere", put("data_1", record + 36, 0x80000077), true, 2},
        {"stream-size-negative", put("data_1", record + 44, 0xfffffff0), true, 2},
        {"stream-past-its-blocks", put("data_1", record + 44, 9000), true, 3},
        {"stream-in-rankings", put("data_1", record + 60, 0x90000000), true, 3},
        {"stream-file-gone", [](auto& f) { f.erase("data_3"); }, true, 3},
        {"stream0-past-blocks", put("data_1", record + 40, 100000), true, 3},
        {"external-gone", [](auto& f) { f.erase("f_000001"); }, true, 3},
        {"chain-loops", put("data_1", record + 4, first), true, 3},
        {"rankings-elsewhere", put("data_1", record + 8, 0xa0010000), true, 3},
        {"parent-signature",
         [&](auto& f) {
             // The parent's control data names another generation: its child is not its own.
             const std::uint32_t control =
                 LoadLE32(reinterpret_cast<const unsigned char*>(original.at("data_1").data()) +
                          parentRecord + 64);
             test::PutLE32(f[TBlockfileBuilder::FileOf(control)],
                           TBlockfileBuilder::Offset(control), 7);
         },
         true, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        std::map<std::string, std::string> damaged = original;
        c.Patch(damaged);
        for (const auto& [name, bytes] : damaged) {
            test::WriteFile(dir / name, bytes);
        }
        ForgetBlockfileMaps();
        std::size_t listed = 0;
        const bool taken = ListContainedResources(dir / "index", [&](TCacheEntry&& entry) {
            ++listed;
            CheckEntry(entry);
            return true;
        });
        EXPECT_EQ(taken, c.Listed);
        EXPECT_LE(listed, c.Max);
        // The files themselves: an external file is a body at worst.
        for (const auto& [name, bytes] : damaged) {
            const TCacheEntry entry = ReadCacheEntry(dir / name);
            if (IsBlockfileBodyName(name) && (damaged.contains("data_0") || entry.IsEntry())) {
                ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumBlockfile);
                CheckEntry(entry);
            } else {
                EXPECT_FALSE(entry.IsEntry()) << name;
            }
        }
    }
}

#ifndef _WIN32
TEST(Blockfile, ASparseParentOfAlternatingBlockMapsCostsLittle) {
    // 512 children each claiming every other kilobyte of a mebibyte, all in one sparse file:
    // a quarter of a million runs, whose span list would cost far more than a folder's judging
    // may. It is cut where it would cost more than its bytes allow; the resource is partial.
    TTempDir dir;
    TBlockfileBuilder cache(0x400);
    std::vector<TBlockfileBuilder::TChild> children(512);
    for (std::size_t i = 0; i < children.size(); ++i) {
        children[i].Id = i;
        children[i].HoleSize = 1 << 20;
        for (int block = 1; block < 1024; block += 2) {
            children[i].Unmarked.push_back(block);
        }
    }
    cache.AddSparse(Key("alternating.mp3"),
                    Head("HTTP/1.1 206", {{"Content-Range", "bytes 0-536870911/536870912"}}),
                    children);
    cache.Write(dir.Path());
    const std::string answer = test::RunBounded(
        [&] {
            const auto found = List(dir.Path());
            const TCacheEntry& entry = found.at("https://music.example/alternating.mp3");
            return std::to_string(entry.Body.size()) + " spans, " +
                   std::to_string(entry.ContiguousSize()) + " bytes held, " +
                   (entry.State == TEntryState::Partial ? "partial" : "not partial");
        },
        30, std::size_t{1} << 30);
    EXPECT_EQ(answer, std::to_string(kFreeSpans) + " spans, 1024 bytes held, partial");
}
#endif

TEST(BlockfileWatch, ASegmentWholeBeforeItsPlaylistIsHeldBackUntilThePlaylistClaimsIt) {
    // A packed-audio segment's record is finished while its playlist's is still held open: the
    // segment is held back (its locator names data_1, the index lists it), and the playlist,
    // finished within the hold, lists the stream.
    const std::string stream = "https://music.example/hls/";
    const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                 "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.9,\nseg0.aac\n"
                                 "#EXT-X-ENDLIST\n";
    // The cache's files, the playlist's entry held open or finished.
    const auto build = [&](bool playlistOpen) {
        TBlockfileBuilder cache;
        cache.Add(test::ChromiumKey(stream + "seg0.aac"),
                  Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/aac"}}),
                  test::Id3Timestamp(126000) + test::AdtsFrames(40));
        cache.Add(test::ChromiumKey(stream + "index.m3u8"),
                  Head("HTTP/1.1 200 OK", {{"Content-Type", "application/vnd.apple.mpegurl"}}),
                  playlist, playlistOpen);
        return cache;
    };
    TTempDir dir;
    const std::string cache = dir / "Cache_Data";
    test::MakeFolder(cache);
    test::MakeFolder(dir / "watched");
    test::TMainCalls main;
    std::vector<std::string> found;
    TContainerWatch watch(main.Post());
    test::StartListing(watch, dir / "watched", found, std::chrono::milliseconds(100));
    build(true).Write(cache);
    watch.Add(cache + "/index");
    main.RunUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(found.empty()) << found.front();
    build(false).Write(cache);
    ASSERT_TRUE(main.RunUntil([&] { return !found.empty(); }));
    main.RunUntil([] { return false; }, std::chrono::seconds(3)); // past the segment's hold
    watch.Stop();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ReadCacheEntry(found.front()).Url, stream + "index.m3u8");
}

} // namespace
} // namespace sonavire
