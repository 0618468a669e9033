// Chromium's blockfile cache. Listing the resources of a generated 20,000-entry cache (and
// judging each as the search does), against reading its index and its record file whole; and
// extracting a 50 MB body (an external file, or 50 sparse children of 1 MiB), against copying a
// plain 50 MB file.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumBlockfile.h"
#include "inspect/MusicFile.h"
#include "util/zepFile.h"

#include <algorithm>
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
using test::TBlockfileBuilder;

constexpr int kEntries = 20000;
// The table the browser made for its cache here (Debian's chromium 156): 2 MiB of index.
constexpr std::uint32_t kTableLength = 0x80000;
constexpr std::size_t kHeadRead = 64 * 1024; // what judging reads of a body at most

// A fixed pseudo-random sequence (xorshift64*), the same every run.
class TSequence {
public:
    explicit TSequence(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    std::int64_t Between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(high - low + 1));
    }

private:
    std::uint64_t state_;
};

// Body bytes: slices of one random block, so that making 20,000 of them costs little.
const std::string& RandomBlock() {
    static const std::string block = [] {
        TSequence sequence(7);
        std::string bytes(1 << 20, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(sequence.Next() >> 56);
        }
        return bytes;
    }();
    return block;
}

std::string BodyBytes(TSequence& sequence, std::int64_t size) {
    const std::string& block = RandomBlock();
    const auto start = static_cast<std::size_t>(
        sequence.Next() % (block.size() - static_cast<std::size_t>(size)));
    return block.substr(start, static_cast<std::size_t>(size));
}

struct TListingCache {
    std::string Folder;
    std::string Index, Records;     // its index and its record file
    std::int64_t Music = 0;         // resources judged music
    struct THead {
        std::string File;
        std::int64_t Offset = 0, Length = 0;
    };
    std::vector<THead> Heads; // where each body starts, and what judging reads of it
};

// A browser's cache of 20,000 resources: images, scripts, styles, fonts and some tracks; bodies
// of 1 to 16 KiB in blocks (three in five), 17 to 64 KiB in external files; half the responses
// carry a certificate chain of 2.5 to 6 KB in stream 0.
const TListingCache& ListingCache() {
    static const TListingCache cache = [] {
        struct TKind {
            const char* ContentType;
            const char* Extension;
        };
        static constexpr TKind kKinds[] = {
            {"image/png", ".png"},        {"image/jpeg", ".jpg"},        {"image/webp", ".webp"},
            {"application/javascript", ".js"}, {"text/css", ".css"},   {"text/html", ".html"},
            {"font/woff2", ".woff2"},     {"application/json", ".json"}, {"image/svg+xml", ".svg"},
            {"audio/mpeg", ".mp3"},
        };
        TListingCache made;
        made.Folder = Scratch() / "blockfile/Cache_Data";
        MakeFolder(made.Folder);
        TSequence sequence(20251214);
        TBlockfileBuilder builder(kTableLength);
        for (int i = 0; i < kEntries; ++i) {
            const TKind& kind = kKinds[sequence.Next() % std::size(kKinds)];
            const std::int64_t size = sequence.Next() % 5 < 3 ? sequence.Between(1024, 16 * 1024)
                                                               : sequence.Between(17 * 1024, 64 * 1024);
            std::string head = ChromiumResponseInfo(
                "HTTP/1.1 200", {{"content-type", kind.ContentType},
                                 {"content-length", std::to_string(size)},
                                 {"date", "Sun, 14 Dec 2025 09:40:00 GMT"},
                                 {"cache-control", "public, max-age=31536000"},
                                 {"etag", "\"" + std::to_string(sequence.Next()) + "\""},
                                 {"server", "cdn-edge"}});
            if (sequence.Next() % 2 == 0) {
                head += BodyBytes(sequence, sequence.Between(2500, 6000));
            }
            const std::string url = "https://static" + std::to_string(i % 7) +
                                    ".example.com/assets/" + std::to_string(sequence.Next()) + "/" +
                                    std::to_string(i) + kind.Extension;
            builder.Add(ChromiumKey(url), head, BodyBytes(sequence, size));
        }
        builder.Write(made.Folder);
        made.Index = made.Folder + "/index";
        made.Records = made.Folder + "/data_1";
        // Checked, and what each body's judging reads noted for the baseline.
        std::int64_t resources = 0;
        ListContainedResources(made.Index, [&](TCacheEntry&& entry) {
            ++resources;
            made.Music += JudgeCacheEntry(entry).Verdict == TEntryVerdict::Music ? 1 : 0;
            if (!entry.Body.empty()) {
                made.Heads.push_back({entry.FilePath, entry.Body[0].FileOffset,
                                      std::min<std::int64_t>(entry.Body[0].Length, kHeadRead)});
            }
            return true;
        });
        if (resources != kEntries || made.Heads.size() != static_cast<std::size_t>(kEntries) ||
            made.Music == 0) {
            throw std::runtime_error("the generated blockfile cache does not list as made");
        }
        return made;
    }();
    return cache;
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

void BmList(benchmark::State& state) {
    const TListingCache* cache = SetUp(state, ListingCache);
    if (cache == nullptr) {
        return;
    }
    std::int64_t wrong = 0;
    for (auto _ : state) {
        std::int64_t listed = 0;
        ListContainedResources(cache->Index, [&](TCacheEntry&& entry) {
            ++listed;
            benchmark::DoNotOptimize(entry.Body.data());
            return true;
        });
        wrong += listed != kEntries ? 1 : 0;
    }
    if (wrong != 0) {
        state.SkipWithError("the listing did not give every resource");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BmListAndJudge(benchmark::State& state) {
    const TListingCache* cache = SetUp(state, ListingCache);
    if (cache == nullptr) {
        return;
    }
    std::int64_t wrong = 0;
    for (auto _ : state) {
        std::int64_t music = 0;
        ListContainedResources(cache->Index, [&](TCacheEntry&& entry) {
            music += JudgeCacheEntry(entry).Verdict == TEntryVerdict::Music ? 1 : 0;
            return true;
        });
        wrong += music != cache->Music ? 1 : 0;
    }
    if (wrong != 0) {
        state.SkipWithError("the judgement differed from the first one");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// Reads the whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<char>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    ::close(fd);
    return got == 0;
}

void BmReadIndexAndRecords(benchmark::State& state) {
    const TListingCache* cache = SetUp(state, ListingCache);
    if (cache == nullptr) {
        return;
    }
    std::vector<char> buffer(4 << 20);
    bool ok = true;
    for (auto _ : state) {
        ok = ReadWholeFile(cache->Index, buffer) && ReadWholeFile(cache->Records, buffer) && ok;
        benchmark::DoNotOptimize(buffer.data());
    }
    if (!ok) {
        state.SkipWithError("the index or data_1 could not be read");
    }
}

// The file access judging cannot do without: the index and records, and then for each body its
// file opened and its first bytes (as many as judging reads) read.
void BmReadIndexRecordsAndHeads(benchmark::State& state) {
    const TListingCache* cache = SetUp(state, ListingCache);
    if (cache == nullptr) {
        return;
    }
    std::vector<char> buffer(4 << 20);
    bool ok = true;
    for (auto _ : state) {
        ok = ReadWholeFile(cache->Index, buffer) && ReadWholeFile(cache->Records, buffer) && ok;
        for (const TListingCache::THead& head : cache->Heads) {
            const int fd = ::open(head.File.c_str(), O_RDONLY | O_CLOEXEC);
            ok = fd >= 0 && ::pread(fd, buffer.data(), static_cast<std::size_t>(head.Length),
                                    head.Offset) == head.Length && ok;
            ::close(fd);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    if (!ok) {
        state.SkipWithError("a file could not be read");
    }
}

// ---- Extracting a 50 MB body ----

constexpr std::int64_t kExtractSize = 50 * 1024 * 1024;

struct TExtractCache {
    std::string Plain;  // the body as a plain file
    std::string Whole;  // an external file holding it ("f_000001")
    std::string Sparse; // the locator of a sparse parent holding it in 50 children
    std::string Output;
};

// Writes what the copy hands over to a new file, as it comes.
class TFileSink final : public TByteSink {
public:
    explicit TFileSink(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
    TFileSink(const TFileSink&) = delete;
    TFileSink& operator=(const TFileSink&) = delete;
    ~TFileSink() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Opened() const { return fd_ >= 0; }
    bool Write(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(fd_, bytes, size);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

private:
    int fd_;
};

bool Extract(const std::string& name, const std::string& output) {
    const TCacheEntry entry = ReadCacheEntry(name);
    TBodyReader body;
    TFileSink sink(output);
    if (!entry.IsEntry() || !body.Open(entry) || !sink.Opened()) {
        return false;
    }
    const TCopyResult copied = CopyBody(body, entry.ContentEncoding, sink);
    return copied.Status == TCopyStatus::Complete && copied.BytesWritten == kExtractSize;
}

const TExtractCache& ExtractCache() {
    static const TExtractCache files = [] {
        TExtractCache f;
        const std::string folder = Scratch() / "blockfile-extract/Cache_Data";
        MakeFolder(folder);
        std::string body;
        body.reserve(static_cast<std::size_t>(kExtractSize));
        while (body.size() < static_cast<std::size_t>(kExtractSize)) {
            body += RandomBlock();
        }
        body.resize(static_cast<std::size_t>(kExtractSize));
        f.Plain = Scratch() / "blockfile-extract/track.mp3";
        WriteFile(f.Plain, body);
        const std::string total = std::to_string(kExtractSize);
        TBlockfileBuilder builder(0x10000);
        builder.Add(ChromiumKey("https://media.example.com/album/whole.mp3"),
                    ChromiumResponseInfo("HTTP/1.1 200", {{"content-type", "audio/mpeg"},
                                                          {"content-length", total}}),
                    body);
        std::vector<TBlockfileBuilder::TChild> children;
        for (std::int64_t id = 0; id * (1 << 20) < kExtractSize; ++id) {
            children.push_back({static_cast<std::uint64_t>(id),
                                body.substr(static_cast<std::size_t>(id << 20), 1 << 20), {}, -1});
        }
        const std::uint32_t parent = builder.AddSparse(
            ChromiumKey("https://media.example.com/album/ranged.mp3"),
            ChromiumResponseInfo("HTTP/1.1 206", {{"content-type", "audio/mpeg"},
                                                  {"content-range", "bytes 0-" +
                                                   std::to_string(kExtractSize - 1) + "/" + total}}),
            children);
        builder.Write(folder);
        f.Whole = folder + "/f_000001";
        f.Sparse = BlockfileLocator(folder + "/data_1", parent);
        f.Output = Scratch() / "blockfile-extract/out.mp3";
        for (const std::string& name : {f.Whole, f.Sparse}) {
            test::RemoveFile(f.Output);
            if (!Extract(name, f.Output) || ReadFile(f.Output) != body) {
                throw std::runtime_error("extracting " + name + " did not give its body");
            }
        }
        test::RemoveFile(f.Output);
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

void BmExtract(benchmark::State& state, std::string TExtractCache::*name) {
    const TExtractCache* files = SetUp(state, ExtractCache);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = Extract(files->*name, files->Output) && ok;
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("an extraction failed or did not write the whole body");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

void BmCopyPlain(benchmark::State& state) {
    const TExtractCache* files = SetUp(state, ExtractCache);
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

void RegisterBlockfileBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("BlockfileList/20k_entries", BmList)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileListJudge/20k_entries", BmListAndJudge)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileReadIndexData1/20k_entries", BmReadIndexAndRecords)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileReadIndexData1Heads/20k_entries",
                                 BmReadIndexRecordsAndHeads)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileExtract/50MB_external", BmExtract, &TExtractCache::Whole)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileExtract/50MB_sparse_50_children", BmExtract,
                                 &TExtractCache::Sparse)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileCopyPlain/50MB", BmCopyPlain)->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "y1",
                     .Subject = "BlockfileList/20k_entries",
                     .Baseline = "BlockfileReadIndexData1/20k_entries",
                     .Target = 2.0,
                     .Note = "the listing alone"});
    pairs.push_back({.Label = "y2",
                     .Subject = "BlockfileListJudge/20k_entries",
                     .Baseline = "BlockfileReadIndexData1/20k_entries",
                     .Target = 2.0,
                     .Note = "judging reads each body's first bytes"});
    pairs.push_back({.Label = "y3",
                     .Subject = "BlockfileListJudge/20k_entries",
                     .Baseline = "BlockfileReadIndexData1Heads/20k_entries",
                     .Note = "against the reads judging needs"});
    pairs.push_back({.Label = "y4",
                     .Subject = "BlockfileExtract/50MB_external",
                     .Baseline = "BlockfileCopyPlain/50MB",
                     .Target = 1.3,
                     .Note = "same file system, same 256 KiB blocks"});
    pairs.push_back({.Label = "y5",
                     .Subject = "BlockfileExtract/50MB_sparse_50_children",
                     .Baseline = "BlockfileCopyPlain/50MB",
                     .Target = 1.3,
                     .Note = "50 external files of 1 MiB"});
}

} // namespace sonavire::bench
