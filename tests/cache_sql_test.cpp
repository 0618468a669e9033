// Chromium's SQL cache: shards built with SQLite as the browser lays them out, damaged ones, one
// changing under a read, and the real caches Chromium wrote (tests/data/browser/chromium-sql*).
#include <gtest/gtest.h>

#ifdef _WIN32
#include "util/zepWin32.h" // windows.h first
#endif

#include "CacheEntryBuilder.h"
#include "MainCalls.h"
#include "SqlCacheBuilder.h"
#include "StreamMediaBuilder.h"
#include "TestSupport.h"
#include "WatchedMusic.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "cache/ChromiumSql.h"
#include "cache/HttpHeaders.h"
#include "cache/ProcessCaches.h"
#include "inspect/AudioFormat.h"
#include "inspect/BodyTags.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepText.h"
#include "watch/ContainerWatch.h"
#include "watch/FindMusic.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace sonavire {
namespace {

using test::Pattern;
using test::ReadBody;
using test::TSqlBlob;
using test::TSqlResource;
using test::TTempDir;

std::string Head(std::string_view status, const test::THeaderFields& fields) {
    return test::ChromiumResponseInfo(status, fields);
}

// A resource whose body is `body` cut into blobs of `piece` bytes.
TSqlResource Resource(const std::string& url, const std::string& body, std::size_t piece,
                      std::optional<std::string> head) {
    TSqlResource r;
    r.Key = test::ChromiumKey(url);
    r.Head = std::move(head);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        r.Blobs.push_back({static_cast<std::int64_t>(at), body.substr(at, piece)});
    }
    return r;
}

std::vector<TCacheEntry> List(const std::string& shard, TSqlReadResult* result = nullptr) {
    std::vector<TCacheEntry> entries;
    const TSqlReadResult read = ListChromiumSqlShard(shard, [&](TCacheEntry&& entry) {
        entries.push_back(std::move(entry));
        return true;
    });
    if (result != nullptr) {
        *result = read;
    }
    return entries;
}

const std::string kAudio = "https://music.example/a/";

TEST(ChromiumSql, ListsAndReadsEveryLiveResourceOnce) {
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    const std::string whole = Pattern(20000, 1), ranged = Pattern(150000, 2);
    const std::string ok200 =
        Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}, {"Content-Length", "20000"}});
    const std::string ok206 =
        Head("HTTP/1.1 206 Partial Content", {{"Content-Type", "audio/mp4"},
                                              {"Content-Range", "bytes 0-149999/150000"},
                                              {"Content-Length", "150000"}});
    std::vector<TSqlResource> resources = {
        Resource(kAudio + "1.mp3", whole, 65536, ok200),                       // whole
        Resource(kAudio + "2.m4a", ranged, 2048, ok206),                       // many blobs
        Resource(kAudio + "3.mp3", whole.substr(0, 6144), 2048, std::nullopt), // being written
        Resource(kAudio + "4.mp3", whole, 4096, ok200),                        // doomed: skipped
        Resource(kAudio + "5.m4a", ranged, 50000, ok206),                      // a blob missing
        Resource(kAudio + "6.mp3", whole.substr(0, 9000), 4096, ok200),     // short of its length
        Resource(kAudio + "7", "", 1, Head("HTTP/1.1 204 No Content", {})), // no body
        Resource(kAudio + "8", whole, 20000, std::string(50, 'x')),         // a head without text
    };
    resources[3].Doomed = 1;
    resources[4].Blobs.erase(resources[4].Blobs.begin() + 1);
    resources[4].BodyEnd = 150000;
    test::WriteSqlShard(shard, resources);

    struct TExpected {
        std::int64_t ResId;
        TEntryState State;
        std::string Body; // the readable run from offset 0
        std::int64_t TotalSize;
        const char* StatusLine;
        const char* ContentType;
    } const expected[] = {
        {1, TEntryState::Complete, whole, 20000, "HTTP/1.1 200 OK", "audio/mpeg"},
        {2, TEntryState::Complete, ranged, 150000, "HTTP/1.1 206 Partial Content", "audio/mp4"},
        {3, TEntryState::Writing, whole.substr(0, 6144), -1, "", ""},
        {5, TEntryState::Partial, ranged.substr(0, 50000), 150000, "HTTP/1.1 206 Partial Content",
         "audio/mp4"},
        {6, TEntryState::Partial, whole.substr(0, 9000), 20000, "HTTP/1.1 200 OK", "audio/mpeg"},
        {7, TEntryState::Complete, "", -1, "HTTP/1.1 204 No Content", ""},
        {8, TEntryState::Complete, whole, -1, "", ""},
    };
    TSqlReadResult result;
    const std::vector<TCacheEntry> listed = List(shard, &result);
    EXPECT_EQ(result.Status, TSqlReadStatus::Read) << result.ErrorText;
    EXPECT_EQ(result.LastResId, 8);
    ASSERT_EQ(listed.size(), std::size(expected));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const TExpected& e = expected[i];
        const TCacheEntry& entry = listed[i];
        const std::string locator = shard + "#" + std::to_string(e.ResId);
        SCOPED_TRACE(locator);
        EXPECT_EQ(entry.Locator, locator);
        EXPECT_EQ(entry.FilePath, shard);
        EXPECT_EQ(LayoutName(entry.Layout), "chromium-sql");
        EXPECT_EQ(entry.Url.substr(0, kAudio.size() + 1), kAudio + std::to_string(e.ResId));
        EXPECT_EQ(entry.State, e.State);
        EXPECT_EQ(entry.TotalSize, e.TotalSize);
        EXPECT_EQ(entry.StatusLine, e.StatusLine);
        EXPECT_EQ(entry.ContentType, e.ContentType);
        EXPECT_EQ(entry.ContiguousSize(), static_cast<std::int64_t>(e.Body.size()));
        EXPECT_TRUE(ReadBody(entry, 5000) == e.Body);
        // The locator reads the same resource again, on its own.
        const TCacheEntry again = ReadCacheEntry(locator);
        EXPECT_EQ(again.Body, entry.Body);
        EXPECT_EQ(again.State, entry.State);
        EXPECT_EQ(again.Locator, locator);
        EXPECT_EQ(again.Url, entry.Url);
    }
    // A ranged body spans its blobs, each a row (its id in FileOffset).
    EXPECT_EQ(listed[1].Body.size(), 74u);
    EXPECT_EQ(listed[1].Body[1].ResourceOffset, 2048);
    // Listing goes on after a given resource: what a watcher that saw up to 5 asks.
    std::vector<std::string> after;
    ListChromiumSqlShard(
        shard,
        [&](TCacheEntry&& entry) {
            after.push_back(entry.Locator);
            return after.size() < 2; // and stops when told
        },
        5);
    EXPECT_EQ(after, (std::vector<std::string>{shard + "#6", shard + "#7"}));
    // Through the general entry points.
    std::size_t contained = 0;
    EXPECT_TRUE(ListContainedResources(shard, [&](TCacheEntry&&) { return ++contained > 0; }));
    EXPECT_EQ(contained, std::size(expected));
    EXPECT_FALSE(ReadCacheEntry(shard).IsEntry()) << "the database itself is not an entry";
}

TEST(ChromiumSql, LocatorsNamesAndIds) {
    TTempDir dir;
    const std::string shard = dir / "sqldb2";
    TSqlResource doomed = Resource(kAudio + "a.mp3", "abc", 3, Head("HTTP/1.1 200 OK", {}));
    doomed.Doomed = 1;
    test::WriteSqlShard(
        shard, {Resource(kAudio + "a.mp3", "abc", 3, Head("HTTP/1.1 200 OK", {})), doomed});
    EXPECT_TRUE(ReadCacheEntry(shard + "#1").IsEntry());
    for (const char* id : {"2", "3", "0", "01", "-1", "1x", "", "99999999999999999999"}) {
        EXPECT_FALSE(ReadCacheEntry(shard + "#" + id).IsEntry()) << id;
    }
    TCacheEntry entry;
    EXPECT_EQ(ReadChromiumSqlResource(shard, 2, entry).Status, TSqlReadStatus::NotFound);
    // A real file whose name holds a '#' is that file, even where a shard of that name exists.
    test::WriteFile(shard + "#1x", "plain");
    test::WriteFile(dir / "sqldb2#1", "plain");
    EXPECT_FALSE(ReadCacheEntry(dir / "sqldb2#1").IsEntry());
    // Only shard names are containers.
    std::filesystem::copy_file(shard, dir / "other.db");
    EXPECT_FALSE(ListContainedResources(dir / "other.db", [](TCacheEntry&&) { return true; }));
    EXPECT_FALSE(ReadCacheEntry(dir / "other.db#1").IsEntry());
    EXPECT_FALSE(ListContainedResources(dir / "sqldb9", [](TCacheEntry&&) { return true; }));

    struct TName {
        const char* Name;
        bool Shard;
    } const names[] = {{"sqldb0", true},          {"sqldb12", true}, {"sqldb", false},
                       {"sqldb0-journal", false}, {"sqldbx", false}, {"Sqldb0", false},
                       {"sqldb1234567890", false}};
    for (const TName& n : names) {
        EXPECT_EQ(IsChromiumSqlShardName(n.Name), n.Shard) << n.Name;
    }
    std::int64_t id = 0;
    EXPECT_TRUE(ParseChromiumSqlId("9223372036854775807", id));
    EXPECT_EQ(id, INT64_MAX);
    EXPECT_FALSE(ParseChromiumSqlId("9223372036854775808", id));
}

#ifdef _WIN32
TEST(ChromiumSql, AShardHeldExclusivelyIsSaidToBeHeldAndReadOnceReleased) {
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    test::WriteSqlShard(shard,
                        {Resource(kAudio + "a.mp3", Pattern(5000), 4096,
                                  Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}))});
    // The browser's open without sharing, as Chrome may hold its database on Windows.
    HANDLE held = CreateFileW(WideText(shard).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadContainerStamp(shard).State, TContainerStamp::Held);
    TCacheEntry entry;
    EXPECT_EQ(ReadChromiumSqlResource(shard, 1, entry).Status, TSqlReadStatus::Held);
    CloseHandle(held);
    EXPECT_EQ(ReadContainerStamp(shard).State, TContainerStamp::Readable);
    ASSERT_EQ(ReadChromiumSqlResource(shard, 1, entry).Status, TSqlReadStatus::Read);
    EXPECT_EQ(entry.ContiguousSize(), 5000);
}
#endif

TEST(ChromiumSql, DamagedAndForeignDatabasesAreRefused) {
    TTempDir dir;
    const std::string good = dir / "good";
    test::WriteSqlShard(
        good, {Resource(kAudio + "a.mp3", Pattern(30000), 8192, Head("HTTP/1.1 200 OK", {}))});
    const std::string goodBytes = test::ReadFile(good);
    auto patched = [&](std::size_t at, std::string_view bytes) {
        std::string copy = goodBytes;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    auto withSql = [&](const std::string& sql) {
        const std::string path = dir / "scratch";
        std::filesystem::remove(path);
        test::WriteFile(path, goodBytes);
        {
            test::TSqlShardWriter writer(path);
            writer.Exec(sql);
        }
        return test::ReadFile(path);
    };
    struct TCase {
        const char* Name;
        std::string Bytes;
        TSqlReadStatus Status;
        std::size_t Listed;
    } const cases[] = {
        {"empty", "", TSqlReadStatus::NotShard, 0},
        {"not-sqlite", std::string(8192, 'x'), TSqlReadStatus::NotShard, 0},
        {"header-only", goodBytes.substr(0, 100), TSqlReadStatus::Damaged, 0},
        {"cut", goodBytes.substr(0, 20000), TSqlReadStatus::Damaged, 0},
        {"page-size", patched(16, "\x12\x34"), TSqlReadStatus::Damaged, 0},
        {"pages-garbled", patched(4096, std::string(8192, '\xA5')), TSqlReadStatus::Damaged, 0},
        {"other-schema", withSql("DROP TABLE blobs"), TSqlReadStatus::NotShard, 0},
        // The schema is the file's: a view standing in for the table could make a query of
        // ours run for ever, so views are not read at all.
        {"endless-view",
         withSql("ALTER TABLE resources RENAME TO r0; CREATE VIEW resources AS WITH RECURSIVE "
                 "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i AS res_id, 'k' AS "
                 "cache_key, NULL AS head, 0 AS body_end, 0 AS doomed FROM n"),
         TSqlReadStatus::NotShard, 0},
        // Values of the wrong kind or size: the resource is not handed out, the rest is.
        {"text-body-end", withSql("UPDATE resources SET body_end = 'x'"), TSqlReadStatus::Read, 0},
        {"huge-key", withSql("UPDATE resources SET cache_key = hex(zeroblob(40000))"),
         TSqlReadStatus::Read, 0},
        {"huge-head", withSql("UPDATE resources SET head = zeroblob(3000000)"),
         TSqlReadStatus::Read, 1},
        {"blob-shorter", withSql("UPDATE blobs SET end = end + 1 WHERE start = 8192"),
         TSqlReadStatus::Read, 1},
    };
    for (const TCase& c : cases) {
        const std::string shard = dir / "sqldb0";
        test::WriteFile(shard, c.Bytes);
        const auto probe = [&] {
            TSqlReadResult read;
            const std::vector<TCacheEntry> listed = List(shard, &read);
            std::string text =
                std::string(SqlReadStatusName(read.Status)) + " " + std::to_string(listed.size());
            for (const TCacheEntry& entry : listed) {
                ReadBody(entry); // must not fail any other way than by its result
            }
            return text;
        };
#ifdef _WIN32
        const std::string result = probe(); // no child processes to bound it with here
#else
        const std::string result = test::RunBounded(probe);
#endif
        EXPECT_EQ(result, std::string(SqlReadStatusName(c.Status)) + " " + std::to_string(c.Listed))
            << c.Name;
    }
    // A resource whose blob rows disagree with each other is read up to the disagreement.
    test::WriteFile(dir / "sqldb0", withSql("UPDATE blobs SET end = end + 1 WHERE start = 8192"));
    const std::vector<TCacheEntry> listed = List(dir / "sqldb0");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].State, TEntryState::Partial);
    EXPECT_EQ(listed[0].ContiguousSize(), 8192);
    // A huge head is not read into memory: the resource has no response facts.
    test::WriteFile(dir / "sqldb0", withSql("UPDATE resources SET head = zeroblob(3000000)"));
    EXPECT_EQ(List(dir / "sqldb0").at(0).StatusLine, "");
}

// A table damaged so that a search for one id lands on the row before it (found by fuzzing):
// a resource read by its locator is that resource or none, never its neighbour.
TEST(ChromiumSql, ALocatorReadsItsOwnResourceOrNone) {
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    test::WriteFile(shard, test::ReadFile(test::DataFile("fuzz/sql-search-off-range.sqlite")));
    const std::vector<TCacheEntry> listed = List(shard);
    ASSERT_FALSE(listed.empty());
    bool refused = false;
    for (const TCacheEntry& entry : listed) {
        SCOPED_TRACE(entry.Locator);
        std::string container, id;
        std::int64_t resId = 0;
        ASSERT_TRUE(SplitLocator(entry.Locator, container, id) && ParseChromiumSqlId(id, resId));
        TCacheEntry again;
        const TSqlReadResult read = ReadChromiumSqlResource(shard, resId, again);
        if (read.Status == TSqlReadStatus::Read) {
            EXPECT_EQ(again.Locator, entry.Locator);
            EXPECT_EQ(again.Url, entry.Url);
        } else {
            EXPECT_EQ(read.Status, TSqlReadStatus::Damaged) << read.ErrorText;
            refused = true;
        }
        const TCacheEntry byLocator = ReadCacheEntry(entry.Locator);
        EXPECT_TRUE(!byLocator.IsEntry() || byLocator.Url == entry.Url) << byLocator.Url;
    }
    EXPECT_TRUE(refused) << "the fixture no longer leads a search astray";
}

// Two tracks whose blobs span many overflow pages, one of them damaged so that its chain of
// pages leads into the other track's chain, or back into its own: the copy of the damaged one
// is refused as damaged (its bytes fail the sum the browser stored), with what SQLite's check
// of the database finds, and the other is still copied whole.
TEST(ChromiumSql, ABlobWhosePagesLeadAstrayIsDamagedNeverAnotherTracksBytes) {
    TTempDir dir;
    const std::string mp3 = Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    const std::string a = test::Mp3Frames(100, 1), b = test::Mp3Frames(100, 2);
    const std::string shard = dir / "sqldb0";
    test::WriteSqlShard(shard,
                        {Resource(kAudio + "a.mp3", a, a.size(), mp3),
                         Resource(kAudio + "b.mp3", b, b.size(), mp3)},
                        1024);
    const std::string built = test::ReadFile(shard);
    const std::vector<std::uint32_t> pagesA = test::OverflowPagesOf(built, a);
    const std::vector<std::uint32_t> pagesB = test::OverflowPagesOf(built, b);
    ASSERT_GT(pagesA.size(), 30u);
    ASSERT_GT(pagesB.size(), 30u);
    // What a copy of each resource gives: "whole", or its status and why.
    const auto copies = [&] {
        std::string text;
        for (const auto& [id, body] : {std::pair{1, a}, std::pair{2, b}}) {
            const TCacheEntry entry = ReadCacheEntry(MakeLocator(shard, std::to_string(id)));
            TBodyReader reader;
            if (!entry.IsEntry() || !reader.Open(entry)) {
                text += "unread;";
                continue;
            }
            std::string copy;
            TStringSink sink(copy);
            const TCopyResult result = CopyBody(reader, {}, sink);
            if (result.Status == TCopyStatus::Complete) {
                text += copy == body ? "whole;" : "mixed;";
            } else if (result.Status == TCopyStatus::Damaged &&
                       result.Error.Code == TErrorCode::Damaged &&
                       result.Error.Text().find("the database is damaged: ") != std::string::npos) {
                text += "damaged;";
            } else {
                text += "other: " + result.Error.Text() + ";";
            }
        }
        return text;
    };
    ASSERT_EQ(copies(), "whole;whole;");
    struct TCase {
        const char* Name;
        std::uint32_t Page, Next;
    };
    for (const TCase& c :
         {TCase{"cross-linked", pagesA[10], pagesB[11]}, TCase{"looping", pagesA[10], pagesA[8]}}) {
        std::string damaged = built;
        test::LinkOverflowPage(damaged, c.Page, c.Next);
        test::WriteFile(shard, damaged);
#ifdef _WIN32
        const std::string result = copies();
#else
        const std::string result = test::RunBounded(copies);
#endif
        EXPECT_EQ(result, "damaged;whole;") << c.Name;
    }
}

TEST(ChromiumSql, ReadsAgainWhenTheBrowserChangesTheDatabase) {
    TTempDir dir;
    const std::string shard = dir / "sqldb1";
    std::vector<TSqlResource> resources;
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 150; ++i) {
        bodies.push_back(Pattern(3000 + i * 97, i));
        resources.push_back(Resource(kAudio + std::to_string(i) + ".mp3", bodies.back(), 1500,
                                     Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}})));
    }
    test::WriteSqlShard(shard, resources);
    test::TSqlShardWriter browser(shard);

    // A body read in two halves, the database rewritten in between: every page of it moves
    // (VACUUM keeps the row ids), so bytes read through what the first half saw would be
    // another resource's or none. The second half is read again from the moved rows.
    TCacheEntry entry;
    ASSERT_EQ(ReadChromiumSqlResource(shard, 100, entry).Status, TSqlReadStatus::Read);
    TBodyReader reader;
    ASSERT_TRUE(reader.Open(entry));
    std::string body(static_cast<std::size_t>(reader.Size()), '\0');
    ASSERT_EQ(reader.ReadAt(0, body.data(), 1000), 1000);
    browser.Exec("DELETE FROM blobs WHERE res_id < 50; DELETE FROM resources WHERE res_id < 50;"
                 "VACUUM");
    const auto rest = static_cast<std::int64_t>(body.size()) - 1000;
    ASSERT_EQ(reader.ReadAt(1000, body.data() + 1000, static_cast<std::size_t>(rest)), rest)
        << reader.ErrorText();
    EXPECT_TRUE(body == bodies[99]);
    // A resource the browser removes before its bytes are read is a read error, not other
    // bytes.
    ASSERT_EQ(ReadChromiumSqlResource(shard, 110, entry).Status, TSqlReadStatus::Read);
    ASSERT_TRUE(reader.Open(entry));
    browser.Exec("DELETE FROM blobs WHERE res_id = 110; DELETE FROM resources WHERE res_id = 110;"
                 "VACUUM");
    EXPECT_EQ(reader.ReadAt(0, body.data(), 10), -1);
    EXPECT_EQ(reader.ErrorText(), "the resource has left the cache");

    // Listings during which the browser changes the database: each live resource is handed
    // exactly once, with its own bytes; what the browser dooms meanwhile is not handed from
    // pages read before (the rows just after the first batch of 64 are read by then); what it
    // adds is handed too. Once by changing rows in place, once by rewriting every page.
    for (const char* rewrite : {"", "VACUUM"}) {
        std::map<std::string, int> seen;
        bool changed = false;
        const std::size_t added = bodies.size();
        const TSqlReadResult read = ListChromiumSqlShard(shard, [&](TCacheEntry&& listed) {
            ++seen[listed.Url];
            const std::string name = listed.Url.substr(kAudio.size());
            EXPECT_TRUE(ReadBody(listed) == bodies.at(std::stoul(name))) << name;
            if (!changed) {
                changed = true;
                for (std::size_t j = added; j < added + 10; ++j) {
                    bodies.push_back(Pattern(5000, static_cast<unsigned>(j)));
                    browser.Add(Resource(kAudio + std::to_string(j) + ".mp3", bodies.back(), 1500,
                                         Head("HTTP/1.1 200 OK", {})));
                }
                browser.Exec("UPDATE resources SET doomed = 1 WHERE res_id BETWEEN 116 AND 125;" +
                             std::string(rewrite));
            }
            return true;
        });
        EXPECT_EQ(read.Status, TSqlReadStatus::Read) << read.ErrorText;
        for (std::size_t i = 115; i < 125; ++i) {
            EXPECT_EQ(seen.count(kAudio + std::to_string(i) + ".mp3"), 0u) << i << rewrite;
        }
        for (std::size_t i = added; i < added + 10; ++i) {
            EXPECT_EQ(seen.count(kAudio + std::to_string(i) + ".mp3"), 1u) << i << rewrite;
        }
        for (const auto& [url, count] : seen) {
            EXPECT_EQ(count, 1) << url;
        }
        browser.Exec("UPDATE resources SET doomed = 0");
    }

    // While a transaction is in progress (its journal started), the database is not read; a
    // listing waits a little and then says so. The stamp tells both.
    TSqlShardStamp before, during, after;
    ASSERT_EQ(ReadChromiumSqlStamp(shard, before), TSqlReadStatus::Read);
    EXPECT_FALSE(before.Writing);
    test::WriteFile(shard + "-journal",
                    std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\0'));
    ASSERT_EQ(ReadChromiumSqlStamp(shard, during), TSqlReadStatus::Read);
    EXPECT_TRUE(during.Writing);
    TSqlReadResult busy;
    EXPECT_TRUE(List(shard, &busy).empty());
    EXPECT_EQ(busy.Status, TSqlReadStatus::Changing);
    test::WriteFile(shard + "-journal", "");
    browser.Add(Resource(kAudio + "x.mp3", "x", 1, Head("HTTP/1.1 200 OK", {})));
    ASSERT_EQ(ReadChromiumSqlStamp(shard, after), TSqlReadStatus::Read);
    EXPECT_NE(after.ChangeCounter, before.ChangeCounter) << "every commit raises the counter";
    EXPECT_FALSE(after.Writing);
    EXPECT_EQ(ReadChromiumSqlStamp(dir / "missing", after), TSqlReadStatus::NotShard);
}

// The browser keeps its shards in exclusive locking mode, where SQLite raises the file's change
// counter only with a commit that rewrites the header's page (one that grows the file, say):
// a row written into a page the file has commits without moving it. Takes `browser` there.
void KeepExclusively(test::TSqlShardWriter& browser) {
    browser.Exec("PRAGMA locking_mode = EXCLUSIVE;"
                 "UPDATE resources SET last_used = last_used + 1 WHERE res_id = 1");
}

TEST(ChromiumSql, CommitsOfAShardKeptExclusivelyShowInItsStampAndTheFolderIndex) {
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    test::WriteSqlIndex(dir.Path());
    test::WriteSqlShard(
        shard, {Resource(kAudio + "a.mp3", Pattern(9000, 1), 4096, Head("HTTP/1.1 200 OK", {}))});
    test::TSqlShardWriter browser(shard);
    KeepExclusively(browser);
    TCacheFolderIndex index(dir.Path());
    index.Refresh();
    ASSERT_EQ(index.Resources().count(shard + "#1"), 1u);
    TSqlShardStamp before;
    ASSERT_EQ(ReadChromiumSqlStamp(shard, before), TSqlReadStatus::Read);
    const std::string stamp = ReadContainerStamp(shard).Stamp;
    // A commit that changes neither the counter nor the file's size (the resource doomed in
    // place), a moment later than the file system's clock tells apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    browser.Exec("UPDATE resources SET doomed = 1 WHERE res_id = 1");
    TSqlShardStamp after;
    ASSERT_EQ(ReadChromiumSqlStamp(shard, after), TSqlReadStatus::Read);
    ASSERT_EQ(after.ChangeCounter, before.ChangeCounter) << "the case this test is about";
    ASSERT_EQ(after.Writes.Size, before.Writes.Size);
    EXPECT_NE(ReadContainerStamp(shard).Stamp, stamp);
    index.Refresh();
    EXPECT_EQ(index.Resources().count(shard + "#1"), 0u) << "the doomed resource is still listed";
}

TEST(ChromiumSql, OneCopyReadsItsResourcesThroughOneConnectionAndStillSeesTheBrowsersChanges) {
    // Bodies of many 64 KiB blobs (their pages read ahead in blocks), read as a join reads its
    // parts: each located, opened and read in blocks of 256 KiB, through the one connection the
    // scope keeps, checked by the database file alone.
    TTempDir dir;
    const std::string shard = dir / "sqldb0";
    std::vector<std::string> bodies;
    std::vector<TSqlResource> resources;
    for (unsigned i = 0; i < 4; ++i) {
        bodies.push_back(Pattern(700 * 1024 + i * 4099, i + 7));
        resources.push_back(Resource(kAudio + std::to_string(i) + ".mp3", bodies.back(), 65536,
                                     Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}})));
    }
    test::WriteSqlShard(shard, resources);
    test::TSqlShardWriter browser(shard);
    const TContainerReadScope oneCopy(TReadScopeKind::OneCopy);
    auto read = [&](std::int64_t resId, std::string& body, std::function<void()> midway) {
        TCacheEntry entry;
        const TSqlReadResult located = ReadChromiumSqlResource(shard, resId, entry);
        if (located.Status != TSqlReadStatus::Read) {
            return located.ErrorText;
        }
        TBodyReader reader;
        if (!reader.Open(entry)) {
            return reader.ErrorText();
        }
        body.assign(static_cast<std::size_t>(reader.Size()), '\0');
        for (std::int64_t at = 0; at < reader.Size();) {
            const std::size_t want =
                std::min<std::size_t>(256 * 1024, body.size() - static_cast<std::size_t>(at));
            const std::int64_t got = reader.ReadAt(at, body.data() + at, want);
            if (got <= 0) {
                return reader.ErrorText();
            }
            at += got;
            if (midway && at >= reader.Size() / 2) {
                midway();
                midway = nullptr;
            }
        }
        return std::string();
    };
    std::string body;
    EXPECT_EQ(read(1, body, nullptr), "");
    EXPECT_TRUE(body == bodies[0]);
    // The browser rewrites every page halfway through a body: the rest is read again from the
    // moved rows, and so is the next resource, never through pages the old connection kept.
    EXPECT_EQ(
        read(2, body,
             [&] {
                 browser.Exec(
                     "DELETE FROM blobs WHERE res_id = 4; DELETE FROM resources WHERE res_id = 4;"
                     "VACUUM");
             }),
        "");
    EXPECT_TRUE(body == bodies[1]);
    EXPECT_EQ(read(3, body, nullptr), "");
    EXPECT_TRUE(body == bodies[2]);
    EXPECT_EQ(read(4, body, nullptr), "no live resource 4");
}

using test::TMainCalls;

// `bytes` as an SQL blob literal.
std::string BlobLiteral(const std::string& bytes) {
    std::string hex = "X'";
    for (const unsigned char c : bytes) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex + "'";
}

TEST(ChromiumSql, WatchedLiveAStreamIsListedByItsPlaylistWhicheverRowComesFirst) {
    // A packed-audio stream of one segment, the segment's row before its playlist's: in one look
    // at the shard the segment is judged first, while no playlist has named it yet. Or the
    // segment's row is finished while its playlist's is still being written (no head yet): the
    // segment is held back, and the playlist, finished within the hold, lists the stream.
    for (const bool playlistLate : {false, true}) {
        SCOPED_TRACE(playlistLate ? "the playlist finished after its segment" : "both finished");
        TTempDir dir;
        const std::string cache = dir / "Cache_Data";
        test::MakeFolder(cache);
        test::WriteSqlIndex(cache);
        const std::string stream = "https://music.example/hls/";
        const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                     "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.9,\nseg0.aac\n"
                                     "#EXT-X-ENDLIST\n";
        const std::string playlistHead =
            Head("HTTP/1.1 200 OK", {{"Content-Type", "application/vnd.apple.mpegurl"}});
        const std::string shard = cache + "/sqldb0";

        // Watching an empty folder; the shard is told of as a file made while watched (it lies
        // beside the folder, so that the first look over the tree cannot take it for one that
        // was there before).
        test::MakeFolder(dir / "watched");
        TMainCalls main;
        std::vector<std::string> found;
        TContainerWatch watch(main.Post());
        test::StartListing(watch, dir / "watched", found,
                           playlistLate ? std::chrono::milliseconds(100) : std::chrono::hours(1));
        test::WriteSqlShard(
            shard,
            {Resource(stream + "seg0.aac", test::Id3Timestamp(126000) + test::AdtsFrames(40), 4096,
                      Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/aac"}})),
             Resource(stream + "index.m3u8", playlist, 4096,
                      playlistLate ? std::nullopt : std::optional<std::string>(playlistHead))});
        watch.Add(shard);
        if (playlistLate) {
            main.RunUntil([] { return false; }, std::chrono::seconds(1));
            EXPECT_TRUE(found.empty()) << found.front();
            test::TSqlShardWriter browser(shard);
            browser.Exec("UPDATE resources SET head = " + BlobLiteral(playlistHead) +
                         " WHERE res_id = 2");
        }
        ASSERT_TRUE(main.RunUntil([&] { return !found.empty(); }));
        if (playlistLate) {
            main.RunUntil([] { return false; }, std::chrono::seconds(3)); // past the hold
        }
        watch.Stop();
        EXPECT_EQ(found, std::vector<std::string>{shard + "#2"});
    }
}

TEST(ContainerLooks, BackOffWhileNothingChangesAndComeBackOnAChangeEvent) {
    using namespace std::chrono_literals;
    const TLookPace::TClock::time_point t0{};
    TLookPace pace(1s, 8s, t0);
    EXPECT_EQ(pace.Next(), t0 + 1s);
    // Quiet looks: the waits double up to the longest.
    struct TQuiet {
        std::chrono::seconds At, Wait, Next;
    };
    for (const TQuiet& q :
         {TQuiet{1s, 2s, 3s}, TQuiet{3s, 4s, 7s}, TQuiet{7s, 8s, 15s}, TQuiet{15s, 8s, 23s}}) {
        pace.Looked(t0 + q.At, false);
        EXPECT_EQ(pace.Wait(), q.Wait) << q.At.count();
        EXPECT_EQ(pace.Next(), t0 + q.Next) << q.At.count();
    }
    // A change event long after the last look: the next look at once, the quick pace again.
    pace.Named(t0 + 16s);
    EXPECT_EQ(pace.Next(), t0 + 16s);
    EXPECT_EQ(pace.Wait(), 1s);
    pace.Looked(t0 + 16s, false);
    EXPECT_EQ(pace.Next(), t0 + 18s);
    // One soon after a look waits out the quick wait from it, never longer than the pace did.
    pace.Named(t0 + 16s + 100ms);
    EXPECT_EQ(pace.Next(), t0 + 17s);
    pace.Named(t0 + 16s + 200ms);
    EXPECT_EQ(pace.Next(), t0 + 17s);
    // A container that changed keeps the quick pace.
    pace.Looked(t0 + 17s, true);
    EXPECT_EQ(pace.Wait(), 1s);
    EXPECT_EQ(pace.Next(), t0 + 18s);
    // Resources still written cap the wait without holding the back-off.
    for (int i = 0; i < 4; ++i) {
        pace.Looked(t0 + 20s, false, 5s);
    }
    EXPECT_EQ(pace.Wait(), 8s);
    EXPECT_EQ(pace.Next(), t0 + 25s);
}

TEST(ContainerLooks, AChangeEventBringsALookWithinASecondWhateverTheQuickWait) {
    using namespace std::chrono_literals;
    const TLookPace::TClock::time_point t0{};
    TLookPace pace(1h, 8h, t0);
    pace.Looked(t0 + 1h, false);
    EXPECT_EQ(pace.Next(), t0 + 3h);
    pace.Named(t0 + 1h);
    EXPECT_EQ(pace.Next(), t0 + 1h + 1s);
    // A longest wait below the quick one is the quick one.
    TLookPace flat(4s, 1s, t0);
    flat.Looked(t0 + 4s, false);
    EXPECT_EQ(flat.Next(), t0 + 8s);
}

TEST(ChromiumSql, WatchedAShardWrittenBesideAChangeIsLookedAtThoughThePaceIsSlow) {
    // Looks an hour apart: only the change events beside the shard bring a look.
    TTempDir dir;
    const std::string cache = dir / "Cache_Data";
    test::MakeFolder(cache);
    test::WriteSqlIndex(cache);
    test::MakeFolder(dir / "watched");
    const std::string shard = cache + "/sqldb0";
    const std::string head = Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    const auto track = [](int frames) {
        std::string body;
        for (int i = 0; i < frames; ++i) {
            body += test::Mp3Frame(static_cast<unsigned char>(i));
        }
        return body;
    };
    const TSqlResource first = Resource(kAudio + "first.mp3", track(8), 4096, head);
    TMainCalls main;
    std::vector<std::string> found;
    TContainerWatch watch(main.Post());
    test::StartListing(watch, dir / "watched", found, std::chrono::hours(1));
    // Made while watched: looked at once.
    test::WriteSqlShard(shard, {first});
    watch.Add(shard);
    ASSERT_TRUE(main.RunUntil([&] { return found.size() == 1; }));
    // A second download: a row added to the shard, as the browser commits one.
    {
        test::TSqlShardWriter browser(shard);
        browser.Add(Resource(kAudio + "second.mp3", track(9), 4096, head));
    }
    watch.Changed(dir / "elsewhere.txt"); // in no container's folder
    watch.Changed(cache + "/f_000001");
    ASSERT_TRUE(main.RunUntil([&] { return found.size() == 2; }, std::chrono::seconds(30)));
    watch.Stop();
    EXPECT_EQ(found, (std::vector<std::string>{shard + "#1", shard + "#2"}));
}

// ---- Real caches ------------------------------------------------------------------------------

std::string ServedTrack(const std::string& name) {
    const std::string plain = test::DataFile("browser/served/" + name);
    if (std::filesystem::exists(plain)) {
        return test::ReadFile(plain);
    }
    return test::Gunzip(test::ReadFile(plain + ".gz"));
}

TEST(RealEntries, SqlCacheResourcesReadAsTheBrowserWroteThem) {
    const std::string root = test::DataFile("browser");
    const nlohmann::json manifest = nlohmann::json::parse(test::ReadFile(root + "/manifest.json"));
    // The committed shards are gzip-compressed: expanded into a folder of the same layout.
    TTempDir dir;
    std::set<std::string> folders;
    for (const nlohmann::json& e : manifest["entries"]) {
        if (e["layout"] == "chromium-sql") {
            const std::string shard = e["shard"].get<std::string>();
            folders.insert(shard.substr(0, shard.rfind('/')));
        }
    }
    ASSERT_EQ(folders.size(), 4u);
    for (const std::string& folder : folders) {
        test::ExpandSqlFixture(root + "/" + folder, dir / folder);
    }
    // Every resource each shard lists, by locator.
    std::map<std::string, int> listed;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir.Path())) {
        if (IsChromiumSqlShardName(item.path().filename().string())) {
            TSqlReadResult read;
            for (const TCacheEntry& entry : List(item.path().string(), &read)) {
                ++listed[entry.Locator];
            }
            EXPECT_EQ(read.Status, TSqlReadStatus::Read) << item.path();
        }
    }
    std::set<std::string> states;
    std::set<std::string> found; // the music resources, whole or partial
    for (const nlohmann::json& e : manifest["entries"]) {
        if (e["layout"] != "chromium-sql") {
            continue;
        }
        const std::string locator = dir / e["path"].get<std::string>();
        const std::string state = e["state"].get<std::string>();
        SCOPED_TRACE(locator);
        states.insert(state);
        const TCacheEntry entry = ReadCacheEntry(locator);
        if (state == "doomed") {
            // Replaced while in use: neither read nor listed.
            EXPECT_FALSE(entry.IsEntry());
            EXPECT_EQ(listed.count(locator), 0u);
            continue;
        }
        EXPECT_EQ(listed[locator], 1);
        ASSERT_EQ(entry.Layout, TEntryLayout::ChromiumSql);
        const TMusicFacts facts = ReadMusicFacts(locator, LowerCase(kDefaultMask));
        EXPECT_EQ(entry.Url, e["url"].get<std::string>());
        const std::string served = ServedTrack(e["served"].get<std::string>());
        const auto held = e["held"].get<std::size_t>();
        EXPECT_EQ(entry.ContiguousSize(), static_cast<std::int64_t>(held));
        // The body is the served file (as far as the cache holds it), byte for byte.
        EXPECT_TRUE(ReadBody(entry) == served.substr(0, held));
        if (state == "writing") {
            EXPECT_EQ(entry.State, TEntryState::Writing);
            continue;
        }
        // Taken out as extract and the window's copies do: as far as it runs.
        ASSERT_TRUE(facts.IsMusicEntry());
        const std::string target = dir / ("out" + std::to_string(found.size()));
        const TExtractResult extracted = ExtractBody(facts, target, true);
        EXPECT_EQ(extracted.Status,
                  state == "complete" ? TExtractStatus::Whole : TExtractStatus::Partial);
        EXPECT_TRUE(test::ReadFile(target) == served.substr(0, held));
        found.insert(locator);
        EXPECT_EQ(entry.State, state == "complete" ? TEntryState::Complete : TEntryState::Partial);
        EXPECT_EQ(entry.TotalSize, e["size"].get<std::int64_t>());
        EXPECT_EQ(MediaType(entry.ContentType), e["content_type"].get<std::string>());
        EXPECT_EQ(entry.StatusLine.substr(entry.StatusLine.find(' ') + 1, 3),
                  std::to_string(e["status"].get<int>()));
        std::vector<TBodySpan> spans;
        for (const auto& b : e["blobs"]) {
            const std::int64_t start = b[1].get<std::int64_t>(), end = b[2].get<std::int64_t>();
            spans.push_back({b[0].get<std::int64_t>(), end - start, start, 0});
        }
        EXPECT_EQ(entry.Body, spans);
        if (state != "complete") {
            continue;
        }
        EXPECT_EQ(held, served.size());
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(entry));
        std::string head;
        ASSERT_TRUE(ReadBodyHead(reader, entry.ContentEncoding, kSniffHeadSize, head));
        const TAudioFormat format = DetectAudioFormat(entry.ContentType, head);
        TMusicTags tags;
        EXPECT_TRUE(ReadBodyTags(reader, format, tags));
        const nlohmann::json& expected = e["tags"];
        EXPECT_EQ(tags.Title, expected.value("title", ""));
        EXPECT_EQ(tags.Artist, expected.value("artist", ""));
        EXPECT_EQ(tags.Album, expected.value("album", ""));
        EXPECT_EQ(facts.Tags.Title, tags.Title.empty() ? "stream" : tags.Title);
        EXPECT_EQ(EntryFileName(facts),
                  tags.Title.empty()
                      ? "stream.mp3"
                      : tags.Artist + "-" + tags.Title + std::string(FormatExtension(format)));
    }
    EXPECT_EQ(states, (std::set<std::string>{"complete", "partial", "writing", "doomed"}));
    // A search of the folders lists the music resources, each once, by its locator; not the
    // pages, not what is still being written.
    std::set<std::string> searched;
    FindMusic(
        dir.Path(), "*.mp3", [&](std::string path) { EXPECT_TRUE(searched.insert(path).second); },
        [](const std::string&) {}, [] { return false; });
    EXPECT_EQ(searched, found);
}

// A body of MPEG audio frames, music by its bytes.
std::string Mp3Body(int frames) {
    std::string body;
    for (int i = 0; i < frames; ++i) {
        body += test::Mp3Frame(static_cast<unsigned char>(i));
    }
    return body;
}

#ifndef _WIN32
// A cache folder of `shards` shards, each holding one track.
void WriteShardsOfOneTrack(const std::string& folder, int shards) {
    test::WriteSqlIndex(folder);
    const std::string head = Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    for (int i = 0; i < shards; ++i) {
        const std::string n = std::to_string(i);
        test::WriteSqlShard(folder + "/sqldb" + n,
                            {Resource(kAudio + "t" + n + ".mp3", Mp3Body(8), 4096, head)}, 512);
    }
}

// Lets this process open no more than `spare` files beside those it has open.
void LimitDescriptors(int spare) {
    std::set<int> open;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(fd.path().filename().string()));
    }
    int limit = 0;
    for (int free = 0; free < spare; ++limit) {
        free += open.count(limit) == 0 ? 1 : 0;
    }
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = static_cast<rlim_t>(limit); // raised again by RaiseDescriptors
    setrlimit(RLIMIT_NOFILE, &descriptors);
}

void RaiseDescriptors() {
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
}

TEST(ChromiumSql, ASearchKeepsAFewShardsOpenAndSaysWhatItCouldNotRead) {
    TTempDir dir;
    constexpr int kShards = 40;
    WriteShardsOfOneTrack(dir.Path(), kShards);
    // Searched with `spare` descriptors beyond those open: what is listed, what is said.
    const auto search = [&](int spare) {
        return test::RunBounded([&] {
            LimitDescriptors(spare);
            int listed = 0, told = 0, otherwise = 0;
            FindMusic(
                dir.Path(), "*.mp3", [&](std::string) { ++listed; },
                [&](const std::string&) { ++otherwise; }, [] { return false; },
                [&](const std::string& path, const TError& error) {
                    // A shard, or the folder's other files (its index).
                    const bool shard = path.find("sqldb") != std::string::npos;
                    if (error.Code != TErrorCode::OutOfResources) {
                        ++otherwise;
                    } else if (shard) {
                        ++told;
                    }
                });
            return std::to_string(listed) + " listed, " + std::to_string(told) + " told, " +
                   std::to_string(otherwise) + " otherwise";
        });
    };
    // A few connections are kept however many shards the folder has (given up when another is
    // needed and none is left).
    const int pool = static_cast<int>(kSqlConnectionsPolicy.Folders);
    EXPECT_EQ(search(pool + 6), "40 listed, 0 told, 0 otherwise");
    // Short of descriptors (the walk takes the last one), whatever is not listed is told. The
    // sanitizers' own checks at the child's end need descriptors of their own and fail without
    // them, so this half runs in the other builds.
    if (test::UnderAddressSanitizer()) {
        return;
    }
    const std::string starved = search(1);
    int listed = 0, told = 0, otherwise = 0;
    ASSERT_EQ(std::sscanf(starved.c_str(), "%d listed, %d told, %d otherwise", &listed, &told,
                          &otherwise),
              3)
        << starved;
    EXPECT_GT(told, 0) << starved;
    EXPECT_EQ(listed + told, kShards) << starved;
    EXPECT_EQ(otherwise, 0) << starved;
}

TEST(ChromiumSql, WatchedShortOfDescriptorsItSaysSoAndReadsTheShardsOnceItCan) {
    TTempDir dir;
    const std::string cache = dir / "Cache_Data";
    test::MakeFolder(cache);
    WriteShardsOfOneTrack(cache, 3);
    test::MakeFolder(dir / "watched");
    const std::string answer = test::RunBounded([&] {
        TMainCalls main;
        std::set<std::string> found;
        std::vector<TError> told;
        TContainerWatch watch(main.Post());
        watch.SetOnShortOfResources([&](const TError& error) { told.push_back(error); });
        watch.Start(
            dir / "watched",
            [&](const std::vector<TEntryJudgement>& music) {
                for (const TEntryJudgement& judgement : music) {
                    found.insert(judgement.ListPath);
                }
            },
            [](const std::string&, bool, const std::string&) {}, std::chrono::milliseconds(20));
        // No descriptor to spare while the shards come: each is said to be unread, none listed.
        LimitDescriptors(0);
        for (int i = 0; i < 3; ++i) {
            watch.Add(cache + "/sqldb" + std::to_string(i));
        }
        const bool saidAll =
            main.RunUntil([&] { return told.size() >= 3; }, std::chrono::seconds(5));
        const std::size_t foundMeanwhile = found.size();
        RaiseDescriptors();
        const bool foundAll =
            main.RunUntil([&] { return found.size() == 3; }, std::chrono::seconds(5));
        watch.Stop();
        std::string answer = std::string(saidAll ? "said" : "not said") + ", " +
                             std::to_string(foundMeanwhile) + " found meanwhile, " +
                             (foundAll ? "all found after" : "not all found after");
        for (const TError& error : told) {
            if (error.Code != TErrorCode::OutOfResources) {
                answer += "; told " + error.Text();
            }
        }
        return answer;
    });
    EXPECT_EQ(answer, "said, 0 found meanwhile, all found after");
}
#endif

TEST(ChromiumSql, WhatOneFolderAndOneResourceCostIsBounded) {
    TTempDir dir;
    const std::string head = Head("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    // A body in thousands of rows of 16 bytes: its spans are cut where they would cost more than
    // the bytes they describe allow, and it counts partial.
    test::WriteSqlShard(dir / "sqldb0", {Resource(kAudio + "tiny.mp3", Mp3Body(400), 16, head)});
    const std::vector<TCacheEntry> entries = List(dir / "sqldb0");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Body.size(), kFreeSpans);
    EXPECT_EQ(entries[0].ContiguousSize(), static_cast<std::int64_t>(kFreeSpans) * 16);
    EXPECT_EQ(entries[0].State, TEntryState::Partial);

    // A folder of more resources than an index holds: the index keeps as many as it may and
    // says which file it did not read to the end; a search says so too and lists what it read.
    const std::size_t room = kFolderIndexesPolicy.Items;
    {
        std::vector<TSqlResource> many(room + 1);
        for (std::size_t i = 0; i < many.size(); ++i) {
            many[i].Key = test::ChromiumKey(kAudio + std::to_string(i));
            many[i].Head = head;
        }
        many[7] = Resource(kAudio + "track.mp3", Mp3Body(8), 4096, head);
        std::filesystem::create_directory(dir / "big");
        test::WriteSqlIndex(dir / "big");
        test::TSqlShardWriter writer(dir / "big/sqldb1", 4096);
        writer.AddAll(many);
    }
    const std::string big = dir / "big";
    TCacheFolderIndex index(big);
    index.Refresh();
    EXPECT_EQ(index.Resources().size(), room);
    ASSERT_EQ(index.Unlisted().size(), 1u);
    EXPECT_EQ(index.Unlisted().begin()->second.Code, TErrorCode::TooLarge);
    EXPECT_EQ(index.Unlisted().begin()->first, dir / "big/sqldb1");
    EXPECT_EQ(index.Unlisted().begin()->second.Subject, dir / "big/sqldb1");
    std::vector<std::string> found;
    std::vector<TError> unread;
    FindMusic(
        big, "*.mp3", [&](std::string path) { found.push_back(path); }, [](const std::string&) {},
        [] { return false; },
        [&](const std::string&, const TError& error) { unread.push_back(error); });
    EXPECT_EQ(found, std::vector<std::string>{dir / "big/sqldb1#8"});
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].Code, TErrorCode::TooLarge);
}

} // namespace
} // namespace sonavire
