// Chromium's SQL cache. Listing the music of a 20,000-resource cache (three shards) as a search
// does — each shard listed in one query, each resource judged — against SQLite reading the keys
// and head sizes of the same shards; and extracting a 50 MB body kept in 64 KiB blobs against
// copying a plain 50 MB file. The shards are built with SQLite, laid out as the browser does.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "SqlCacheBuilder.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "inspect/AudioFormat.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepText.h"
#include "watch/FindMusic.h"
#include "util/zepFile.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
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

// The same pseudo-random cache every run (splitmix64).
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::int64_t Between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(high - low + 1));
    }
    std::string Bytes(std::size_t count) {
        std::string out(count, '\0');
        for (std::size_t i = 0; i < count; i += 8) {
            const std::uint64_t v = Next();
            for (std::size_t j = 0; j < 8 && i + j < count; ++j) {
                out[i + j] = static_cast<char>(v >> (8 * j));
            }
        }
        return out;
    }

private:
    std::uint64_t state_;
};

// Body sizes of a browser cache, as in the other cache benchmarks: half under 8 KiB.
std::int64_t BodySize(TRandom& rng) {
    const std::uint64_t bucket = rng.Next() % 100;
    if (bucket < 50) {
        return rng.Between(1024, 8 * 1024);
    }
    if (bucket < 85) {
        return rng.Between(8 * 1024, 48 * 1024);
    }
    if (bucket < 97) {
        return rng.Between(48 * 1024, 160 * 1024);
    }
    return rng.Between(160 * 1024, 400 * 1024);
}

constexpr const char* kTypes[] = {"image/png",  "image/jpeg",       "image/webp",
                                  "text/css",   "application/javascript", "font/woff2",
                                  "application/json", "image/svg+xml", "text/html",
                                  "audio/mpeg"};

std::vector<test::TSqlBlob> Blobs(const std::string& body) {
    std::vector<test::TSqlBlob> blobs;
    for (std::size_t at = 0; at < body.size(); at += kBlob) {
        blobs.push_back({static_cast<std::int64_t>(at), body.substr(at, kBlob)});
    }
    return blobs;
}

struct TSqlFolder {
    std::string Root;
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
        resource.Key = ChromiumKey("https://static" + std::to_string(serial % 7) +
                                   ".example.com/assets/" + std::to_string(serial) + "?v=" +
                                   std::to_string(rng.Next() % 100000));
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

// Reads every byte of a file, so that both sides of a pair find it in the page cache.
void ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

std::int64_t SearchMusic(const std::string& root) {
    std::int64_t found = 0;
    FindMusic(
        root, "*.wav;*.mp3;*.wma", [&](std::string) { ++found; }, [](const std::string&) {},
        [] { return false; });
    return found;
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

template <typename T>
const T* SetUp(benchmark::State& state, const T& (*make)()) {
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

// ---- Extracting a 50 MB body ----

constexpr std::int64_t kExtractSize = 50 * 1024 * 1024;

class TFileSink final : public TByteSink {
public:
    explicit TFileSink(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
    TFileSink(const TFileSink&) = delete;
    TFileSink& operator=(const TFileSink&) = delete;
    ~TFileSink() override { Close(); }
    bool Write(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(fd_, bytes, size);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                failed_ = true;
                return false;
            }
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }
    bool Close() {
        if (fd_ < 0) {
            return false;
        }
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed && !failed_;
    }

private:
    int fd_;
    bool failed_ = false;
};

struct TSqlExtract {
    std::string Plain, Locator, Output;
};

bool Extract(const std::string& locator, const std::string& output) {
    const TCacheEntry entry = ReadCacheEntry(locator);
    TBodyReader body;
    if (!entry.IsEntry() || !body.Open(entry)) {
        return false;
    }
    TFileSink sink(output);
    const TCopyResult copied = CopyBody(body, entry.ContentEncoding, sink);
    return sink.Close() && copied.Status == TCopyStatus::Complete &&
           copied.BytesWritten == kExtractSize;
}

const TSqlExtract& ExtractFiles() {
    static const TSqlExtract files = [] {
        TSqlExtract f;
        const std::string dir = Scratch() / "sql-extract";
        MakeFolder(dir + "/Cache_Data");
        TRandom rng(51);
        const std::string body = rng.Bytes(static_cast<std::size_t>(kExtractSize));
        f.Plain = dir + "/track01.mp3";
        WriteFile(f.Plain, body);
        TSqlResource resource;
        resource.Key = ChromiumKey("https://media.example.com/album/track01.mp3");
        resource.Head = ChromiumResponseInfo(
            "HTTP/1.1 200", {{"content-type", "audio/mpeg"},
                             {"content-length", std::to_string(kExtractSize)}});
        resource.Blobs = Blobs(body);
        const std::string shard = dir + "/Cache_Data/sqldb0";
        test::WriteSqlShard(shard, {resource});
        f.Locator = MakeLocator(shard, "1");
        f.Output = dir + "/out.mp3";
        if (!Extract(f.Locator, f.Output) || ReadFile(f.Output) != body) {
            throw std::runtime_error("extracting " + f.Locator + " did not give its body");
        }
        test::RemoveFile(f.Output);
        ReadWhole(shard);
        ReadWhole(f.Plain);
        return f;
    }();
    return files;
}

bool RemoveOutput(benchmark::State& state, const std::string& output) {
    state.PauseTiming();
    const bool removed = ::unlink(output.c_str()) == 0;
    state.ResumeTiming();
    return removed;
}

void BmExtractSql(benchmark::State& state) {
    const TSqlExtract* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = Extract(files->Locator, files->Output) && ok;
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("an extraction failed or did not write the whole body");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

void BmCopyPlain(benchmark::State& state) {
    const TSqlExtract* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = CopyFileTo(files->Plain, files->Output, true) && ok;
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
    benchmark::RegisterBenchmark("SqlCopyFile/50MB", BmCopyPlain)->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "q1",
                     .Subject = "SqlListMusic/20k_resources",
                     .Baseline = "SqlSelectKeys/20k_resources",
                     .Target = 2.0,
                     .Note = "both sides find the shards in the page cache"});
    pairs.push_back({.Label = "q2",
                     .Subject = "SqlExtract/50MB_64k_blobs",
                     .Baseline = "SqlCopyFile/50MB",
                     .Target = 1.3,
                     .Note = "same file system; the copy reads 256 KiB blocks"});
}

} // namespace sonavire::bench
