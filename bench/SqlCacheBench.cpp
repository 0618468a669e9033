// Chromium's SQL cache. Listing the music of a 20,000-resource cache (three shards) as a search
// does — each shard listed in one query, each resource judged — against SQLite reading the keys
// and head sizes of the same shards; and extracting a 50 MB body kept in 64 KiB blobs against
// copying a plain 50 MB file. The shards are built with SQLite, laid out as the browser does.
#include "BenchCopy.h"
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "SearchFloor.h"
#include "SqlCacheBuilder.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "inspect/AudioFormat.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepFile.h"
#include "util/zepText.h"
#include "watch/FindMusic.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

using test::ChromiumKey;
using test::ChromiumResponseInfo;
using test::TSqlResource;

constexpr int kResources = 20000;
constexpr int kShards = 3;
constexpr std::size_t kBlob = 64 * 1024; // the largest blob the browser was seen to write

constexpr const char* kTypes[] = {
    "image/png",  "image/jpeg",       "image/webp",    "text/css",  "application/javascript",
    "font/woff2", "application/json", "image/svg+xml", "text/html", "audio/mpeg"};

std::vector<test::TSqlBlob> Blobs(const std::string& body) {
    std::vector<test::TSqlBlob> blobs;
    for (std::size_t at = 0; at < body.size(); at += kBlob) {
        blobs.push_back({static_cast<std::int64_t>(at), body.substr(at, kBlob)});
    }
    return blobs;
}

struct TSqlFolder {
    std::string Root;
    std::string Data; // the folder of the shards
    std::vector<std::string> Shards;
    std::int64_t Music = 0; // resources a search must list
};

// Twenty thousand resources over three shards: images, scripts, styles, fonts and a tenth
// tracks, each with a head of the browser's size (half with a certificate chain behind the
// headers), bodies of 1 KiB to 400 KiB in 64 KiB blobs.
TSqlFolder MakeSqlFolder() {
    TSqlFolder folder;
    folder.Root = Scratch() / "sql";
    const std::string data = folder.Root + "/Default/Cache/Cache_Data";
    folder.Data = data;
    MakeFolder(data);
    test::WriteSqlIndex(data);
    std::vector<std::unique_ptr<test::TSqlShardWriter>> writers;
    for (int i = 0; i < kShards; ++i) {
        folder.Shards.push_back(data + "/sqldb" + std::to_string(i));
        writers.push_back(std::make_unique<test::TSqlShardWriter>(folder.Shards.back()));
        writers.back()->Exec("PRAGMA synchronous = OFF; BEGIN");
    }
    TRandom rng(20260115);
    for (int serial = 0; serial < kResources; ++serial) {
        const char* type = kTypes[rng.Next() % std::size(kTypes)];
        const std::string body = rng.Bytes(static_cast<std::size_t>(BodySize(rng)));
        std::string head = ChromiumResponseInfo(
            "HTTP/1.1 200", {{"content-type", type},
                             {"content-length", std::to_string(body.size())},
                             {"date", "Sun, 14 Dec 2025 09:40:00 GMT"},
                             {"cache-control", "public, max-age=31536000, immutable"},
                             {"server", "cdn-edge"},
                             {"vary", "Accept-Encoding"}});
        if (rng.Next() % 2 == 0) {
            head += rng.Bytes(static_cast<std::size_t>(rng.Between(2500, 6000)));
        }
        TSqlResource resource;
        resource.Key =
            ChromiumKey("https://static" + std::to_string(serial % 7) + ".example.com/assets/" +
                        std::to_string(serial) + "?v=" + std::to_string(rng.Next() % 100000));
        resource.Head = head;
        resource.Blobs = Blobs(body);
        writers[rng.Next() % kShards]->Add(resource);
        if (DetectAudioFormat(type, std::string_view(body).substr(0, kSniffHeadSize)) !=
            TAudioFormat::None) {
            ++folder.Music;
        }
    }
    for (auto& writer : writers) {
        writer->Exec("COMMIT");
        writer->Close();
    }
    return folder;
}

const TSqlFolder& SqlFolder() {
    static const TSqlFolder folder = [] {
        TSqlFolder made = MakeSqlFolder();
        for (const std::string& shard : made.Shards) {
            ReadWhole(shard);
        }
        if (SearchMusic(made.Root) != made.Music) {
            throw std::runtime_error("the search did not list the cache's music");
        }
        return made;
    }();
    return folder;
}

template <typename T> const T* SetUp(benchmark::State& state, const T& (*make)()) {
    try {
        return &make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void BmListSqlMusic(benchmark::State& state) {
    const TSqlFolder* folder = SetUp(state, SqlFolder);
    if (folder == nullptr) {
        return;
    }
    bool right = true;
    for (auto _ : state) {
        right = SearchMusic(folder->Root) == folder->Music && right;
    }
    if (!right) {
        state.SkipWithError("the search did not list the cache's music");
    }
    state.SetItemsProcessed(state.iterations() * kResources);
}

// SQLite alone: every shard opened read-only and immutable, its keys and head sizes read.
void BmSelectKeys(benchmark::State& state) {
    const TSqlFolder* folder = SetUp(state, SqlFolder);
    if (folder == nullptr) {
        return;
    }
    std::int64_t rows = 0, bytes = 0;
    bool ok = true;
    for (auto _ : state) {
        for (const std::string& shard : folder->Shards) {
            sqlite3* db = nullptr;
            sqlite3_stmt* statement = nullptr;
            ok = sqlite3_open_v2(("file:" + shard + "?immutable=1").c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(db, "SELECT cache_key, length(head) FROM resources", -1,
                                    &statement, nullptr) == SQLITE_OK &&
                 ok;
            while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
                ++rows;
                bytes += sqlite3_column_bytes(statement, 0) + sqlite3_column_int64(statement, 1);
                benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
            }
            sqlite3_finalize(statement);
            sqlite3_close(db);
        }
    }
    if (!ok || rows != state.iterations() * kResources) {
        state.SkipWithError("SQLite did not read every resource");
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kResources);
}

// The floor of the search (SearchFloor.h): each shard opened read-only, every live row's head
// and its first blob's first 64 KiB read through SQLite's incremental blob I/O.
void BmSqlFloor(benchmark::State& state) {
    const TSqlFolder* folder = SetUp(state, SqlFolder);
    if (folder == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = FloorSql(folder->Data) == kResources && ok;
    }
    if (!ok) {
        state.SkipWithError("the floor did not read every resource");
    }
    state.SetItemsProcessed(state.iterations() * kResources);
}

// ---- Extracting a 50 MB body ----

constexpr std::int64_t kExtractSize = 50 * 1024 * 1024;

struct TSqlExtract {
    std::string Plain, Locator, Output;
    // The same bytes written 4 KiB at a time, as SQLite writes a database's pages: the page
    // cache then holds the file in pages of 4 KiB, as it holds the shard, where one write of
    // the whole file leaves it in larger pieces that copy twice as fast.
    std::string PlainPaged;
};

const TSqlExtract& ExtractFiles() {
    static const TSqlExtract files = [] {
        TSqlExtract f;
        const std::string dir = Scratch() / "sql-extract";
        MakeFolder(dir + "/Cache_Data");
        TRandom rng(51);
        const std::string body = rng.Bytes(static_cast<std::size_t>(kExtractSize));
        f.Plain = dir + "/track01.mp3";
        WriteFile(f.Plain, body);
        f.PlainPaged = dir + "/track01-paged.mp3";
        {
            std::ofstream paged(f.PlainPaged, std::ios::binary);
            for (std::size_t at = 0; at < body.size(); at += 4096) {
                paged.write(body.data() + at, 4096);
                paged.flush(); // each page a write of its own
            }
            if (!paged) {
                throw std::runtime_error("cannot write " + f.PlainPaged);
            }
        }
        TSqlResource resource;
        resource.Key = ChromiumKey("https://media.example.com/album/track01.mp3");
        resource.Head = ChromiumResponseInfo(
            "HTTP/1.1 200",
            {{"content-type", "audio/mpeg"}, {"content-length", std::to_string(kExtractSize)}});
        resource.Blobs = Blobs(body);
        const std::string shard = dir + "/Cache_Data/sqldb0";
        test::WriteSqlShard(shard, {resource});
        f.Locator = MakeLocator(shard, "1");
        f.Output = dir + "/out.mp3";
        if (!ExtractBodyTo(f.Locator, f.Output, kExtractSize) || ReadFile(f.Output) != body) {
            throw std::runtime_error("extracting " + f.Locator + " did not give its body");
        }
        test::RemoveFile(f.Output);
        ReadWhole(shard);
        ReadWhole(f.Plain);
        ReadWhole(f.PlainPaged);
        return f;
    }();
    return files;
}

void BmExtractSql(benchmark::State& state) {
    const TSqlExtract* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ExtractBodyTo(files->Locator, files->Output, kExtractSize) && ok;
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("an extraction failed or did not write the whole body");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

void BmCopyPlain(benchmark::State& state, bool paged) {
    const TSqlExtract* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = CopyFileTo(paged ? files->PlainPaged : files->Plain, files->Output, true) && ok;
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("a copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

} // namespace

void RegisterSqlCacheBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("SqlListMusic/20k_resources", BmListSqlMusic)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqlSelectKeys/20k_resources", BmSelectKeys)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqlExtract/50MB_64k_blobs", BmExtractSql)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqlCopyFile/50MB", BmCopyPlain, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqlCopyFile/50MB_written_by_pages", BmCopyPlain, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SqlFloor/20k_resources", BmSqlFloor)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "q1",
                     .Subject = "SqlListMusic/20k_resources",
                     .Baseline = "SqlFloor/20k_resources",
                     .Target = 1.3,
                     .Note = "both sides find the shards in the page cache"});
    pairs.push_back({.Label = "q0",
                     .Subject = "SqlListMusic/20k_resources",
                     .Baseline = "SqlSelectKeys/20k_resources",
                     .Note = "against reading the keys and head sizes alone"});
    pairs.push_back({.Label = "q2",
                     .Subject = "SqlExtract/50MB_64k_blobs",
                     .Baseline = "SqlCopyFile/50MB",
                     .Target = 1.2,
                     .Note = "same file system; the copy reads 256 KiB blocks"});
    pairs.push_back({.Label = "q3",
                     .Subject = "SqlExtract/50MB_64k_blobs",
                     .Baseline = "SqlCopyFile/50MB_written_by_pages",
                     .Target = 1.2,
                     .Note = "the plain file written 4 KiB at a time, as the shard is"});
}

} // namespace sonavire::bench
