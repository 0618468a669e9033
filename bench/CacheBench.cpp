// Browser cache entries. Recognising every file of a generated 20,000-file cache folder, against
// the file access any recogniser needs (open, read the first and the last 4 KiB, close);
// extracting a 50 MB body to a new file, against copying a plain 50 MB file the same way; and
// listing a generated 20,000-entry blockfile cache, against reading its index and records.
#include "BenchCopy.h"
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumBlockfile.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepFile.h"
#include "watch/CacheJudge.h"
#include "watch/FindMusic.h"
#ifdef SONAVIRE_BENCH_SEARCH
#include "SearchFloor.h"
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
using test::ChromiumSparseFile;
using test::ChromiumStreamFile;
using test::FirefoxEntryFile;
using test::FirefoxResponseHead;
using test::THeaderFields;
using test::TSparseRange;

constexpr int kFolderFiles = 20000;
constexpr std::size_t kEdge = 4096; // what the baseline reads at each end of a file

struct TKind {
    const char* ContentType;
    const char* Extension;
    bool Text;
};
constexpr TKind kKinds[] = {
    {"image/png", ".png", false},    {"image/jpeg", ".jpg", false},
    {"image/webp", ".webp", false},  {"application/javascript", ".js", true},
    {"text/css", ".css", true},      {"text/html; charset=utf-8", ".html", true},
    {"font/woff2", ".woff2", false}, {"application/json", ".json", true},
    {"image/svg+xml", ".svg", true}, {"audio/mpeg", ".mp3", false},
};

std::string Body(TRandom& rng, const TKind& kind, std::int64_t size) {
    if (std::string_view(kind.ContentType).starts_with("audio/mpeg")) {
        // MPEG-1 layer III frames (128 kbit/s, 44.1 kHz: 417 bytes each) around random bytes: a
        // body is music only when its bytes show the format its type names.
        std::string out = rng.Bytes(static_cast<std::size_t>(size));
        for (std::size_t at = 0; at + 4 <= out.size(); at += 417) {
            out.replace(at, 4, "\xFF\xFB\x90\x64", 4);
        }
        return out;
    }
    if (!kind.Text) {
        return rng.Bytes(static_cast<std::size_t>(size));
    }
    static const std::string line =
        "function render(items){return items.map(function(x){return '<li>'+x.name+'</li>'})}\n";
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    while (out.size() < static_cast<std::size_t>(size)) {
        out += line;
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
}

THeaderFields ResponseFields(const TKind& kind, std::int64_t size, TRandom& rng) {
    // Appended rather than made with "\"" + ...: GCC 12 at -O3 wrongly warns (-Wrestrict)
    // about the copy inside the operator it inlines for the latter.
    std::string etag(1, '"');
    etag.append(rng.Hex(24, false)).append(1, '"');
    return {{"content-type", kind.ContentType},
            {"content-length", std::to_string(size)},
            {"date", "Sun, 14 Dec 2025 09:40:00 GMT"},
            {"last-modified", "Tue, 02 Dec 2025 17:12:44 GMT"},
            {"etag", etag},
            {"cache-control", "public, max-age=31536000, immutable"},
            {"server", "cdn-edge"},
            {"access-control-allow-origin", "*"},
            {"vary", "Accept-Encoding"},
            {"x-cache", "HIT"}};
}

std::string Url(TRandom& rng, const TKind& kind, int serial) {
    return "https://static" + std::to_string(serial % 7) + ".example.com/assets/" +
           rng.Hex(12, false) + "/" + std::to_string(serial) + kind.Extension +
           "?v=" + rng.Hex(8, false);
}

// Secure responses carry the certificate chain in stream 0 (Chromium) or the security-info
// element (Firefox): a few KiB behind the headers.
std::string CertificateBytes(TRandom& rng) {
    return rng.Bytes(static_cast<std::size_t>(rng.Between(2500, 6000)));
}

std::string Base64Like(TRandom& rng, std::size_t size) {
    static const char kSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(size, 'A');
    for (char& c : out) {
        c = kSet[rng.Next() % 64];
    }
    return out;
}

struct TFolder {
    std::vector<std::string> Files;
    std::vector<TEntryLayout> Expected; // what ReadCacheEntry must say of each file
    std::int64_t Bytes = 0;
};

void Add(TFolder& folder, const std::string& path, const std::string& bytes, TEntryLayout layout) {
    WriteFile(path, bytes);
    folder.Files.push_back(path);
    folder.Expected.push_back(layout);
    folder.Bytes += static_cast<std::int64_t>(bytes.size());
}

void AddChromium(TFolder& folder, const std::string& dir, TRandom& rng, int serial) {
    const TKind& kind = kKinds[rng.Next() % std::size(kKinds)];
    const std::int64_t size = BodySize(rng);
    const std::string url = Url(rng, kind, serial);
    std::string stream0 = ChromiumResponseInfo("HTTP/1.1 200", ResponseFields(kind, size, rng));
    if (rng.OneIn(2)) {
        stream0 += CertificateBytes(rng);
    }
    test::TChromiumStreamOptions options;
    options.KeySha256 = !rng.OneIn(5);
    options.Ended = !rng.OneIn(50); // a few still being written
    std::string body = Body(rng, kind, size);
    if (rng.OneIn(30)) {
        // A redirect or a 204: headers only.
        body.clear();
        stream0 = ChromiumResponseInfo("HTTP/1.1 204", {{"date", "Sun, 14 Dec 2025 09:40:00 GMT"}});
    }
    Add(folder, dir + "/" + rng.Hex(16, false) + "_0",
        ChromiumStreamFile(ChromiumKey(url), body, stream0, options), TEntryLayout::ChromiumSimple);
}

// A ranged download: an empty stream file holding the 206 headers, and the sparse file with
// the body in ranges of 64 KiB.
void AddChromiumSparse(TFolder& folder, const std::string& dir, TRandom& rng, int serial) {
    const TKind& kind = kKinds[9]; // media is what browsers fetch in ranges
    const std::int64_t size = rng.Between(64 * 1024, 1024 * 1024);
    const std::int64_t total = rng.OneIn(3) ? size * 2 : size; // some only partly fetched
    const std::string url = Url(rng, kind, serial);
    THeaderFields fields = ResponseFields(kind, size, rng);
    fields[1] = {"content-range",
                 "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(total)};
    const std::string stream0 =
        ChromiumResponseInfo("HTTP/1.1 206", fields) + CertificateBytes(rng);
    const std::string body = Body(rng, kind, size);
    std::vector<TSparseRange> ranges;
    for (std::int64_t at = 0; at < size; at += 64 * 1024) {
        ranges.push_back(
            {static_cast<std::uint64_t>(at), body.substr(static_cast<std::size_t>(at), 64 * 1024)});
    }
    const std::string name = dir + "/" + rng.Hex(16, false);
    Add(folder, name + "_0", ChromiumStreamFile(ChromiumKey(url), "", stream0),
        TEntryLayout::ChromiumSparse);
    Add(folder, name + "_s", ChromiumSparseFile(ChromiumKey(url), ranges),
        TEntryLayout::ChromiumSparse);
}

void AddFirefox(TFolder& folder, const std::string& dir, TRandom& rng, int serial) {
    const TKind& kind = kKinds[rng.Next() % std::size(kKinds)];
    const std::int64_t size = BodySize(rng);
    const std::string url = Url(rng, kind, serial);
    std::string body = Body(rng, kind, size);
    const std::string path = dir + "/" + rng.Hex(40, true);
    if (rng.OneIn(100)) {
        // Still being written: the body so far, no metadata yet.
        Add(folder, path, body, TEntryLayout::Firefox);
        return;
    }
    const std::string head =
        FirefoxResponseHead("HTTP/1.1 200 OK", ResponseFields(kind, size, rng));
    THeaderFields elements = {{"request-method", "GET"},
                              {"response-head", head},
                              {"original-response-headers", head},
                              {"net-response-time-onstart", "41"},
                              {"net-response-time-onstop", "57"}};
    if (rng.OneIn(2)) {
        elements.push_back(
            {"security-info", Base64Like(rng, static_cast<std::size_t>(rng.Between(3000, 7000)))});
    }
    if (kind.Text && rng.OneIn(4)) {
        // A script with the browser's compiled form stored behind it.
        elements.push_back(
            {"alt-data", "1;" + std::to_string(size) + ",javascript/moz-script-bytecode-20251201"});
        body += rng.Bytes(static_cast<std::size_t>(size / 2));
    }
    Add(folder, path, FirefoxEntryFile((rng.OneIn(3) ? "a,:" : ":") + url, body, elements),
        TEntryLayout::Firefox);
}

// A blockfile cache's own files: they are not entries and are read as such.
std::string BlockfileDataFile(TRandom& rng, std::uint32_t magic, std::size_t size) {
    std::string out(size, '\0');
    test::PutLE32(out, 0, magic);
    test::PutLE32(out, 4, 0x20000);
    const std::string used = rng.Bytes(size / 4);
    out.replace(8192, std::min(used.size(), size - 8192), used);
    return out;
}

// A cache folder as the browsers leave it: a Chromium simple cache, a Firefox cache2 folder and
// a Chromium blockfile cache, 20,000 files in all.
TFolder MakeCacheFolder() {
    TFolder folder;
    TRandom rng(20251214);
    const std::string root = Scratch() / "cache";
    const std::string chromium = root + "/chromium/Cache_Data";
    const std::string firefox = root + "/firefox/cache2";
    const std::string blockfile = root + "/blockfile/Cache_Data";
    MakeFolder(chromium + "/index-dir");
    MakeFolder(firefox + "/entries");
    MakeFolder(blockfile);

    // The caches' own files: indexes and block files.
    Add(folder, chromium + "/index", rng.Bytes(24), TEntryLayout::None);
    Add(folder, chromium + "/index-dir/the-real-index", rng.Bytes(20 * 12000), TEntryLayout::None);
    Add(folder, firefox + "/index", rng.Bytes(41 * 5400 + 32), TEntryLayout::None);
    Add(folder, blockfile + "/index", BlockfileDataFile(rng, 0xC103CAC3, 256 * 1024 + 368),
        TEntryLayout::None);
    Add(folder, blockfile + "/data_0", BlockfileDataFile(rng, 0xC104CAC3, 45056),
        TEntryLayout::None);
    Add(folder, blockfile + "/data_1", BlockfileDataFile(rng, 0xC104CAC3, 1056768),
        TEntryLayout::None);
    Add(folder, blockfile + "/data_2", BlockfileDataFile(rng, 0xC104CAC3, 1056768),
        TEntryLayout::None);
    Add(folder, blockfile + "/data_3", BlockfileDataFile(rng, 0xC104CAC3, 2105344),
        TEntryLayout::None);

    constexpr int kSparsePairs = 300;
    constexpr int kFirefoxEntries = 5400;
    constexpr int kBlockfileBodies = 2200;
    int serial = 0;
    for (int i = 0; i < kSparsePairs; ++i) {
        AddChromiumSparse(folder, chromium, rng, serial++);
    }
    for (int i = 0; i < kFirefoxEntries; ++i) {
        AddFirefox(folder, firefox + "/entries", rng, serial++);
    }
    for (int i = 0; i < kBlockfileBodies; ++i) {
        // Bodies over 16 KiB get a file of their own.
        const TKind& kind = kKinds[rng.Next() % std::size(kKinds)];
        char name[16];
        std::snprintf(name, sizeof name, "/f_%06x", i + 1);
        Add(folder, blockfile + name, Body(rng, kind, std::max<std::int64_t>(BodySize(rng), 16385)),
            TEntryLayout::ChromiumBlockfile);
    }
    while (folder.Files.size() < static_cast<std::size_t>(kFolderFiles)) {
        AddChromium(folder, chromium, rng, serial++);
    }
    return folder;
}

// Opens, reads `kEdge` bytes at the start and at the end, closes: the file access a recogniser
// of entries cannot do without (the formats have fields at both ends).
std::int64_t ReadEdges(const std::string& path, char* head, char* tail) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    std::int64_t bytes = -1;
    if (::fstat(fd, &st) == 0) {
        const ssize_t first = ::pread(fd, head, kEdge, 0);
        const ssize_t last =
            ::pread(fd, tail, kEdge, std::max<off_t>(0, st.st_size - static_cast<off_t>(kEdge)));
        if (first >= 0 && last >= 0) {
            bytes = first + last;
        }
    }
    ::close(fd);
    return bytes;
}

const TFolder& CacheFolder() {
    static const TFolder folder = [] {
        TFolder made = MakeCacheFolder();
        for (const std::string& file : made.Files) {
            ReadWhole(file);
        }
        for (std::size_t i = 0; i < made.Files.size(); ++i) {
            if (ReadCacheEntry(made.Files[i]).Layout != made.Expected[i]) {
                throw std::runtime_error("the generated file " + made.Files[i] +
                                         " is not read as the entry it was made to be");
            }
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

void BmRecogniseEntries(benchmark::State& state) {
    const TFolder* folder = SetUp(state, CacheFolder);
    if (folder == nullptr) {
        return;
    }
    std::int64_t wrong = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < folder->Files.size(); ++i) {
            const TCacheEntry entry = ReadCacheEntry(folder->Files[i]);
            wrong += entry.Layout != folder->Expected[i] ? 1 : 0;
            benchmark::DoNotOptimize(entry.Body.data());
        }
    }
    if (wrong != 0) {
        state.SkipWithError("ReadCacheEntry did not recognise every file as what it is");
    }
    state.SetItemsProcessed(state.iterations() * kFolderFiles);
}

void BmReadEdges(benchmark::State& state) {
    const TFolder* folder = SetUp(state, CacheFolder);
    if (folder == nullptr) {
        return;
    }
    std::array<char, kEdge> head{};
    std::array<char, kEdge> tail{};
    bool ok = true;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& file : folder->Files) {
            const std::int64_t got = ReadEdges(file, head.data(), tail.data());
            ok = ok && got > 0;
            bytes += got;
        }
        benchmark::DoNotOptimize(head.data());
        benchmark::DoNotOptimize(tail.data());
    }
    if (!ok) {
        state.SkipWithError("a file could not be read");
    }
    state.SetItemsProcessed(state.iterations() * kFolderFiles);
    state.SetBytesProcessed(bytes);
}

// ---- Extracting a 50 MB body ----

constexpr std::int64_t kExtractSize = 50 * 1024 * 1024;
constexpr std::size_t kRangeSize = 64 * 1024;

struct TExtractFiles {
    std::string Plain;           // the body as a plain file
    std::string Simple;          // a Chromium stream file holding it
    std::string Sparse;          // a Chromium sparse file holding it in ranges of 64 KiB
    std::string BlockfileWhole;  // a blockfile cache's external file holding it
    std::string BlockfileSparse; // a blockfile sparse parent (locator) with 50 children of 1 MiB
    std::vector<std::string> BlockfileFiles;
    std::string Output;
};

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

const TExtractFiles& ExtractFiles() {
    static const TExtractFiles files = [] {
        TExtractFiles f;
        const std::string dir = Scratch() / "extract";
        MakeFolder(dir + "/simple");
        MakeFolder(dir + "/sparse");
        TRandom rng(50);
        const std::string body = rng.Bytes(static_cast<std::size_t>(kExtractSize));
        const std::string url = "https://media.example.com/album/track01.mp3";
        const THeaderFields fields = {{"content-type", "audio/mpeg"},
                                      {"content-length", std::to_string(kExtractSize)},
                                      {"accept-ranges", "bytes"}};
        f.Plain = dir + "/track01.mp3";
        WriteFile(f.Plain, body);
        f.Simple = dir + "/simple/0123456789abcdef_0";
        WriteFile(f.Simple, ChromiumStreamFile(ChromiumKey(url), body,
                                               ChromiumResponseInfo("HTTP/1.1 200", fields)));
        std::vector<TSparseRange> ranges;
        for (std::size_t at = 0; at < body.size(); at += kRangeSize) {
            ranges.push_back({at, body.substr(at, kRangeSize)});
        }
        const THeaderFields rangeFields = {
            {"content-type", "audio/mpeg"},
            {"content-range",
             "bytes 0-" + std::to_string(kExtractSize - 1) + "/" + std::to_string(kExtractSize)}};
        f.Sparse = dir + "/sparse/fedcba9876543210_s";
        WriteFile(dir + "/sparse/fedcba9876543210_0",
                  ChromiumStreamFile(ChromiumKey(url), "",
                                     ChromiumResponseInfo("HTTP/1.1 206", rangeFields)));
        WriteFile(f.Sparse, ChromiumSparseFile(ChromiumKey(url), ranges));
        // A blockfile cache: the body whole in an external file, and fetched in ranges, in the
        // children of 1 MiB of a sparse parent, each an external file too.
        const std::string blockfile = dir + "/blockfile";
        MakeFolder(blockfile);
        test::TBlockfileBuilder cache(0x10000);
        cache.Add(ChromiumKey(url), ChromiumResponseInfo("HTTP/1.1 200", fields), body);
        std::vector<test::TBlockfileBuilder::TChild> children;
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
            children.push_back({at >> 20, body.substr(at, 1 << 20), {}, -1});
        }
        const std::uint32_t parent =
            cache.AddSparse(ChromiumKey(url + "?ranged"),
                            ChromiumResponseInfo("HTTP/1.1 206", rangeFields), children);
        cache.Write(blockfile);
        for (const auto& [name, bytes] : cache.Files()) {
            f.BlockfileFiles.push_back(blockfile + "/" + name);
        }
        f.BlockfileWhole = blockfile + "/f_000001";
        f.BlockfileSparse = BlockfileLocator(blockfile + "/data_1", parent);
        f.Output = dir + "/out.mp3";
        // Each extraction must give the body byte for byte.
        for (const std::string& entry : {f.Simple, f.Sparse, f.BlockfileWhole, f.BlockfileSparse}) {
            test::RemoveFile(f.Output);
            if (!ExtractBodyTo(entry, f.Output, kExtractSize) || ReadFile(f.Output) != body) {
                throw std::runtime_error("extracting " + entry + " did not give its body");
            }
        }
        test::RemoveFile(f.Output);
        for (const std::string& file : {f.Plain, f.Simple, f.Sparse}) {
            ReadWhole(file);
        }
        for (const std::string& file : f.BlockfileFiles) {
            ReadWhole(file);
        }
        return f;
    }();
    return files;
}

void BmExtractBody(benchmark::State& state, std::string TExtractFiles::*entry) {
    const TExtractFiles* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ExtractBodyTo(files->*entry, files->Output, kExtractSize) && ok;
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("an extraction failed or did not write the whole body");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

void BmCopyFile(benchmark::State& state) {
    const TExtractFiles* files = SetUp(state, ExtractFiles);
    if (files == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = CopyFileTo(files->Plain, files->Output, true) && ok;
        state.PauseTiming();
        ok = SizeOf(files->Output) == kExtractSize && ok;
        state.ResumeTiming();
        ok = RemoveOutput(state, files->Output) && ok;
    }
    if (!ok) {
        state.SkipWithError("a copy failed or did not write the whole file");
    }
    state.SetBytesProcessed(state.iterations() * kExtractSize);
}

// ---- Listing a blockfile cache ----

constexpr int kBlockfileEntries = 20000;
// The table Debian's chromium made for its cache here: 0x80000 cells, 2 MiB of index.
constexpr std::uint32_t kBlockfileTable = 0x80000;
constexpr std::int64_t kJudgedHead = 64 * 1024; // what judging reads of a body at most

struct TBlockfileListing {
    std::string Index, Records; // the index and the record file
    std::int64_t Music = 0;     // the resources judged music
    struct THead {
        std::string File;
        std::int64_t Offset = 0, Length = 0;
    };
    std::vector<THead> Heads; // where each body starts, and how much of it judging reads
};

// A browser's blockfile cache of 20,000 resources, the kinds and headers of the cache folder
// above: three bodies in five of 1 to 16 KiB, in blocks; the others 17 to 64 KiB, external files.
const TBlockfileListing& BlockfileListing() {
    static const TBlockfileListing listing = [] {
        TBlockfileListing made;
        const std::string folder = Scratch() / "blockfile/Cache_Data";
        MakeFolder(folder);
        TRandom rng(20251215);
        test::TBlockfileBuilder cache(kBlockfileTable);
        for (int i = 0; i < kBlockfileEntries; ++i) {
            const TKind& kind = kKinds[rng.Next() % std::size(kKinds)];
            const std::int64_t size = rng.Next() % 5 < 3 ? rng.Between(1024, 16 * 1024)
                                                         : rng.Between(17 * 1024, 64 * 1024);
            std::string stream0 =
                ChromiumResponseInfo("HTTP/1.1 200", ResponseFields(kind, size, rng));
            if (rng.OneIn(2)) {
                stream0 += CertificateBytes(rng);
            }
            cache.Add(ChromiumKey(Url(rng, kind, i)), stream0, Body(rng, kind, size));
        }
        cache.Write(folder);
        made.Index = folder + "/index";
        made.Records = folder + "/data_1";
        // Checked once: every resource listed; what judging reads noted for the baseline.
        std::int64_t listed = 0;
        ListContainedResources(made.Index, [&](TCacheEntry&& entry) {
            ++listed;
            made.Music += JudgeEntry(entry).Verdict == TEntryVerdict::Music ? 1 : 0;
            if (!entry.Body.empty()) {
                made.Heads.push_back({entry.FilePath, entry.Body[0].FileOffset,
                                      std::min(entry.Body[0].Length, kJudgedHead)});
            }
            return true;
        });
        if (listed != kBlockfileEntries || made.Heads.size() != static_cast<std::size_t>(listed) ||
            made.Music == 0) {
            throw std::runtime_error("the generated blockfile cache does not list as it was made");
        }
        return made;
    }();
    return listing;
}

// Lists every resource; with `judge`, judges each as the search does.
void BmBlockfileList(benchmark::State& state, bool judge) {
    const TBlockfileListing* cache = SetUp(state, BlockfileListing);
    if (cache == nullptr) {
        return;
    }
    std::int64_t wrong = 0;
    for (auto _ : state) {
        std::int64_t listed = 0, music = 0;
        ListContainedResources(cache->Index, [&](TCacheEntry&& entry) {
            ++listed;
            if (judge) {
                music += JudgeEntry(entry).Verdict == TEntryVerdict::Music ? 1 : 0;
            }
            benchmark::DoNotOptimize(entry.Body.data());
            return true;
        });
        wrong += listed != kBlockfileEntries || (judge && music != cache->Music) ? 1 : 0;
    }
    if (wrong != 0) {
        state.SkipWithError("the listing or the judgement differed from the first one");
    }
    state.SetItemsProcessed(state.iterations() * kBlockfileEntries);
}

// Reads the index and the record file whole; with `heads`, also each body's first bytes, as
// many as judging reads, its file opened for it: the file access judging cannot do without.
void BmBlockfileRead(benchmark::State& state, bool heads) {
    const TBlockfileListing* cache = SetUp(state, BlockfileListing);
    if (cache == nullptr) {
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(kJudgedHead));
    bool ok = true;
    for (auto _ : state) {
        ReadWhole(cache->Index);
        ReadWhole(cache->Records);
        for (std::size_t i = 0; heads && i < cache->Heads.size(); ++i) {
            const TBlockfileListing::THead& head = cache->Heads[i];
            const int fd = ::open(head.File.c_str(), O_RDONLY | O_CLOEXEC);
            ok = fd >= 0 &&
                 ::pread(fd, buffer.data(), static_cast<std::size_t>(head.Length), head.Offset) ==
                     head.Length &&
                 ok;
            ::close(fd);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    if (!ok) {
        state.SkipWithError("a body could not be read");
    }
}

#ifdef SONAVIRE_BENCH_SEARCH
// The floor of the listing with judging: the index and the block files read whole once, then each
// external body file's first 64 KiB (SearchFloor.h); every resource whose body is in a block file
// is judged from the block file read whole.
void BmBlockfileFloor(benchmark::State& state) {
    const TBlockfileListing* cache = SetUp(state, BlockfileListing);
    if (cache == nullptr) {
        return;
    }
    const std::string folder = cache->Index.substr(0, cache->Index.rfind('/'));
    const long bodies = FloorBlockfile(folder);
    bool ok = bodies > 0;
    for (auto _ : state) {
        ok = FloorBlockfile(folder) == bodies && ok;
    }
    if (!ok) {
        state.SkipWithError("the floor could not read the cache's files");
    }
    state.counters["body_files"] = static_cast<double>(bodies);
}
#endif

} // namespace

void RegisterCacheBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("CacheRecognise/20k_files", BmRecogniseEntries)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheReadEdges4K/20k_files", BmReadEdges)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheExtract/50MB_simple", BmExtractBody, &TExtractFiles::Simple)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheExtract/50MB_sparse_64k", BmExtractBody,
                                 &TExtractFiles::Sparse)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheExtract/50MB_blockfile_external", BmExtractBody,
                                 &TExtractFiles::BlockfileWhole)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheExtract/50MB_blockfile_sparse_1MiB", BmExtractBody,
                                 &TExtractFiles::BlockfileSparse)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CacheCopyFile/50MB", BmCopyFile)->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "r",
                     .Subject = "CacheRecognise/20k_files",
                     .Baseline = "CacheReadEdges4K/20k_files",
                     .Target = 1.5,
                     .Note = "both sides find the files in the page cache"});
    pairs.push_back({.Label = "x1",
                     .Subject = "CacheExtract/50MB_simple",
                     .Baseline = "CacheCopyFile/50MB",
                     .Target = 1.2,
                     .Note = "same file system, same 256 KiB blocks"});
    pairs.push_back({.Label = "x2",
                     .Subject = "CacheExtract/50MB_sparse_64k",
                     .Baseline = "CacheCopyFile/50MB",
                     .Target = 1.2,
                     .Note = "same file system, same 256 KiB blocks"});
    benchmark::RegisterBenchmark("BlockfileList/20k_entries", BmBlockfileList, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileListJudge/20k_entries", BmBlockfileList, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileReadIndexData1/20k_entries", BmBlockfileRead, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BlockfileReadIndexData1Heads/20k_entries", BmBlockfileRead, true)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "x3",
                     .Subject = "CacheExtract/50MB_blockfile_external",
                     .Baseline = "CacheCopyFile/50MB",
                     .Target = 1.2,
                     .Note = "same file system, same 256 KiB blocks"});
    pairs.push_back({.Label = "x4",
                     .Subject = "CacheExtract/50MB_blockfile_sparse_1MiB",
                     .Baseline = "CacheCopyFile/50MB",
                     .Target = 1.2,
                     .Note = "50 external files of 1 MiB"});
#ifdef SONAVIRE_BENCH_SEARCH
    benchmark::RegisterBenchmark("BlockfileFloor/20k_entries", BmBlockfileFloor)
        ->Unit(benchmark::kMillisecond);
    const char* floor = "BlockfileFloor/20k_entries";
#else
    const char* floor = "BlockfileReadIndexData1/20k_entries";
#endif
    pairs.push_back({.Label = "y1",
                     .Subject = "BlockfileList/20k_entries",
                     .Baseline = floor,
                     .Target = 1.3,
                     .Note = "the listing alone"});
    pairs.push_back({.Label = "y2",
                     .Subject = "BlockfileListJudge/20k_entries",
                     .Baseline = floor,
                     .Target = 1.3,
                     .Note = "judging reads each body's first bytes"});
    pairs.push_back({.Label = "y3",
                     .Subject = "BlockfileListJudge/20k_entries",
                     .Baseline = "BlockfileReadIndexData1Heads/20k_entries",
                     .Note = "against the reads judging needs"});
}

} // namespace sonavire::bench
