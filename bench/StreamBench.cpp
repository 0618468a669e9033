// Streamed music: joining a 1-hour stream of 900 cached 4-second segments into one file (the
// description from the playlist, then the join), against copying the same segment bodies out of
// their entry files into one file as `cat` would. Two streams: fragmented MP4 (its segments
// copied as they are) and MPEG-TS (its audio taken out of the transport packets).
#include "BenchCopy.h"
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "SqlCacheBuilder.h"
#include "StreamLookup.h"
#include "StreamMediaBuilder.h"
#include "cache/BodyReader.h"
#include "inspect/MusicFacts.h"
#include "stream/CacheStreams.h"
#include "stream/StreamAssembler.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"
#include "watch/FindMusic.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr int kSegments = 900;               // 1 hour of 4-second segments
constexpr std::size_t kSegmentBytes = 64000; // 128 kbit/s

struct TStreamFiles {
    std::string PlaylistUrl;
    std::string Playlist;
    std::unique_ptr<test::TFolderLookup> Lookup; // the folder read once, as the program's index
    std::vector<TCacheEntry> Bodies;             // the segment entries (and init) in order
    std::int64_t Joined = 0;                     // what the join must write
    std::string Output;
};

// A cache folder holding the playlist's segments as Chromium stream files.
TStreamFiles MakeStream(const std::string& name, bool fmp4) {
    TStreamFiles f;
    const std::string dir = Scratch() / ("stream-" + name);
    MakeFolder(dir);
    const std::string base = "https://media.example.com/" + name + "/";
    f.PlaylistUrl = base + "index.m3u8";
    f.Playlist = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    int file = 0;
    auto add = [&](const std::string& url, const std::string& body, const char* type) {
        const test::THeaderFields fields = {{"content-type", type},
                                            {"content-length", std::to_string(body.size())}};
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016x", ++file);
        WriteFile(dir + "/" + hash + "_0",
                  test::ChromiumStreamFile(test::ChromiumKey(url), body,
                                           test::ChromiumResponseInfo("HTTP/1.1 200", fields)));
    };
    std::string esBytes;
    if (fmp4) {
        const std::string init = test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2));
        add(base + "init.mp4", init, "audio/mp4");
        f.Playlist += "#EXT-X-MAP:URI=\"init.mp4\"\n";
        f.Joined += static_cast<std::int64_t>(init.size());
    }
    for (int i = 0; i < kSegments; ++i) {
        std::string segment;
        if (fmp4) {
            segment = std::string("\0\0\0\x08moof", 8) +
                      std::string(kSegmentBytes - 8, static_cast<char>(i));
            f.Joined += static_cast<std::int64_t>(segment.size());
        } else {
            std::string es;
            while (es.size() < kSegmentBytes * 9 / 10) {
                es += test::AdtsFrames(50, i * 50 + static_cast<int>(es.size() % 7), 4);
            }
            segment = test::TransportStream(es, 0x0F, 4000);
            f.Joined += static_cast<std::int64_t>(es.size());
        }
        const std::string url = "seg" + std::to_string(i) + (fmp4 ? ".m4s" : ".ts");
        add(base + url, segment, fmp4 ? "video/iso.segment" : "video/mp2t");
        f.Playlist += "#EXTINF:4.000,\n" + url + "\n";
    }
    f.Playlist += "#EXT-X-ENDLIST\n";
    f.Lookup = std::make_unique<test::TFolderLookup>(dir);
    if (fmp4) {
        TCacheEntry init;
        f.Lookup->Find(base + "init.mp4", init);
        f.Bodies.push_back(init);
    }
    for (int i = 0; i < kSegments; ++i) {
        TCacheEntry entry;
        if (!f.Lookup->Find(base + "seg" + std::to_string(i) + (fmp4 ? ".m4s" : ".ts"), entry)) {
            throw std::runtime_error("a made segment is not in the cache folder");
        }
        f.Bodies.push_back(entry);
    }
    f.Output = Scratch() / ("stream-" + name + ".out");
    return f;
}

const TStreamFiles& Fmp4Stream() {
    static const TStreamFiles files = MakeStream("fmp4", true);
    return files;
}
const TStreamFiles& TsStream() {
    static const TStreamFiles files = MakeStream("ts", false);
    return files;
}

// The program's join of the stream: its playlist described, its parts assembled into a new file.
template <class TFiles> void BmJoin(benchmark::State& state, const TFiles& (*make)()) {
    const TFiles* files = nullptr;
    try {
        files = &make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        std::string error;
        const TStreamDescription stream =
            DescribeStream({files->PlaylistUrl, "application/vnd.apple.mpegurl", files->Playlist},
                           *files->Lookup, error);
        TFileSink sink(files->Output);
        const TAssembleResult result = AssembleStream(stream, *files->Lookup, sink);
        ok = sink.Close() && result.Status == TAssembleStatus::Complete && ok;
        ok = CheckAndRemove(state, files->Output, files->Joined) && ok;
    }
    if (!ok) {
        state.SkipWithError("a join failed or wrote other than the stream's bytes");
    }
    state.SetBytesProcessed(state.iterations() * files->Joined);
}

// `cat` of the segment bodies: each entry file opened, its body read in 256 KiB blocks and
// written to one new file.
void BmCat(benchmark::State& state, const TStreamFiles& (*make)()) {
    const TStreamFiles* files = nullptr;
    try {
        files = &make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::int64_t total = 0;
    for (const TCacheEntry& entry : files->Bodies) {
        total += entry.ContiguousSize();
    }
    bool ok = true;
    for (auto _ : state) {
        ok = CatBodies(files->Bodies, files->Output) && ok;
        ok = CheckAndRemove(state, files->Output, total) && ok;
    }
    if (!ok) {
        state.SkipWithError("a copy failed or wrote other than the bodies");
    }
    state.SetBytesProcessed(state.iterations() * total);
}

// ---- The same stream kept in an SQL or a blockfile cache ----

// The fragmented MP4 stream of Fmp4Stream as resources of one shard of a Chromium SQL cache
// (each segment one blob, as the browser writes bodies under 64 KiB) or of a Chromium blockfile
// cache (each segment an external file f_…, its record in data_1), found through the program's
// own folder index; and its segment bodies as plain files, for `cat`.
struct TContainerStreamFiles {
    std::string PlaylistUrl;
    std::string Playlist;
    std::unique_ptr<TCacheFolderLookup> Lookup;
    std::vector<std::string> PlainSegments; // init first
    std::int64_t Joined = 0;
    std::string Output;
};

TContainerStreamFiles MakeContainerStream(bool sql) {
    TContainerStreamFiles f;
    const std::string root = Scratch() / (sql ? "stream-sql" : "stream-blockfile");
    const std::string dir = root + "/Cache_Data";
    MakeFolder(root);
    MakeFolder(dir);
    MakeFolder(root + "/plain");
    const std::string base = "https://media.example.com/container/";
    test::TBlockfileBuilder blockfile(0x10000);
    f.PlaylistUrl = base + "index.m3u8";
    f.Playlist = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n"
                 "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    std::vector<test::TSqlResource> resources;
    auto add = [&](const std::string& url, const std::string& body, const char* type) {
        test::TSqlResource r;
        r.Key = test::ChromiumKey(url);
        r.Head = test::ChromiumResponseInfo(
            "HTTP/1.1 200",
            {{"content-type", type}, {"content-length", std::to_string(body.size())}});
        r.Blobs.push_back({0, body});
        if (sql) {
            resources.push_back(std::move(r));
        } else {
            blockfile.Add(r.Key, *r.Head, body);
        }
        const std::string plain = root + "/plain/part" + std::to_string(f.PlainSegments.size());
        WriteFile(plain, body);
        f.PlainSegments.push_back(plain);
        f.Joined += static_cast<std::int64_t>(body.size());
    };
    add(base + "init.mp4", test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2)),
        "audio/mp4");
    for (int i = 0; i < kSegments; ++i) {
        const std::string url = "seg" + std::to_string(i) + ".m4s";
        add(base + url,
            std::string("\0\0\0\x08moof", 8) + std::string(kSegmentBytes - 8, static_cast<char>(i)),
            "video/iso.segment");
        f.Playlist += "#EXTINF:4.000,\n" + url + "\n";
    }
    f.Playlist += "#EXT-X-ENDLIST\n";
    if (sql) {
        test::WriteSqlShard(dir + "/sqldb0", resources);
    } else {
        blockfile.Write(dir);
    }
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        ReadWhole(item.path().string());
    }
    f.Lookup = std::make_unique<TCacheFolderLookup>(dir);
    TCacheEntry init;
    if (!f.Lookup->Find(base + "init.mp4", init)) {
        throw std::runtime_error("the cache's resources are not in the folder's index");
    }
    f.Output = root + "/joined.out";
    return f;
}

const TContainerStreamFiles& SqlStream() {
    static const TContainerStreamFiles files = MakeContainerStream(true);
    return files;
}
const TContainerStreamFiles& BlockfileStream() {
    static const TContainerStreamFiles files = MakeContainerStream(false);
    return files;
}

// `cat` of the segment bodies kept as plain files.
void BmCatPlain(benchmark::State& state, const TContainerStreamFiles& (*make)()) {
    const TContainerStreamFiles* files = nullptr;
    try {
        files = &make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<char> block(256 * 1024);
    bool ok = true;
    for (auto _ : state) {
        const int out =
            ::open(files->Output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ok = out >= 0 && ok;
        for (const std::string& path : files->PlainSegments) {
            const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ok = in >= 0 && ok;
            for (;;) {
                const ssize_t got = ::read(in, block.data(), block.size());
                if (got <= 0) {
                    ok = got == 0 && ok;
                    break;
                }
                if (::write(out, block.data(), static_cast<std::size_t>(got)) != got) {
                    ok = false;
                    break;
                }
            }
            ::close(in);
        }
        ok = ::close(out) == 0 && ok;
        ok = CheckAndRemove(state, files->Output, files->Joined) && ok;
    }
    if (!ok) {
        state.SkipWithError("a copy failed or wrote other than the bodies");
    }
    state.SetBytesProcessed(state.iterations() * files->Joined);
}

// ---- Finding the streams of a cache folder ----

constexpr int kFindEntries = 20000;
constexpr int kFindStreams = 20;         // each a playlist and its segments
constexpr int kSegmentsPerStream = 49;   // 1,000 of the 20,000 entries are stream parts
constexpr std::size_t kSmallBody = 2048; // what most of a cache holds: small resources

struct TFindFolder {
    std::string Folder;
    std::size_t Streams = 0; // playlists, each to be listed once
    std::size_t Music = 0;   // entries the former rule lists as music (segments included)
};

// A Chromium cache folder of 20,000 entries: pages, scripts and images, a few tracks, and 20
// streams whose segments are packed AAC (which, judged one by one, pass for music).
const TFindFolder& FindFolder() {
    static const TFindFolder folder = [] {
        TFindFolder f;
        f.Folder = Scratch() / "stream-find";
        MakeFolder(f.Folder);
        int file = 0;
        auto add = [&](const std::string& url, const std::string& body, const char* type) {
            const test::THeaderFields fields = {{"content-type", type},
                                                {"content-length", std::to_string(body.size())}};
            char hash[17];
            std::snprintf(hash, sizeof(hash), "%016x", ++file);
            WriteFile(f.Folder + "/" + hash + "_0",
                      test::ChromiumStreamFile(test::ChromiumKey(url), body,
                                               test::ChromiumResponseInfo("HTTP/1.1 200", fields)));
        };
        // An empty ID3v2.4 tag (its ten bytes hold NULs, so it is made with its length) before
        // the frames, as packed audio starts.
        const std::string segment =
            std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + test::AdtsFrames(20, 0, 4);
        for (int s = 0; s < kFindStreams; ++s) {
            const std::string base = "https://media.example.com/track" + std::to_string(s) + "/";
            std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
            for (int i = 0; i < kSegmentsPerStream; ++i) {
                const std::string name = "seg" + std::to_string(i) + ".aac";
                add(base + name, segment, "audio/aac");
                playlist += "#EXTINF:4.000,\n" + name + "\n";
                ++f.Music;
            }
            add(base + "index.m3u8", playlist + "#EXT-X-ENDLIST\n",
                "application/vnd.apple.mpegurl");
            ++f.Streams;
        }
        const std::string page(kSmallBody, 'x');
        while (file < kFindEntries) {
            const int n = file;
            const char* type = n % 3 == 0   ? "text/html"
                               : n % 3 == 1 ? "image/png"
                                            : "text/javascript";
            add("https://site.example.com/r" + std::to_string(n), page, type);
        }
        return f;
    }();
    return folder;
}

// Finding the streams: the search as it is, one line a stream and none for its segments.
void BmFindStreams(benchmark::State& state) {
    const TFindFolder& f = FindFolder();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        FindMusic(
            f.Folder, std::string(kDefaultMask), [&](std::string) { ++found; },
            [](const std::string&) {}, [] { return false; });
    }
    if (found != f.Streams) {
        state.SkipWithError("the search did not list each stream once");
    }
}

// Listing the folder's music by the former rule: each entry file judged on its own (read, its
// body's first bytes sniffed), streams unknown, so each segment is listed as a track.
void BmListMusicOneByOne(benchmark::State& state) {
    const TFindFolder& f = FindFolder();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        FindFiles(f.Folder, std::string(kDefaultMask),
                  [&](const std::string& path, TFindKind kind, bool&) {
                      if (kind != fkFile || !HasCacheEntryName(path)) {
                          return;
                      }
                      const TCacheEntry entry = ReadCacheEntry(path);
                      TBodyReader body;
                      if (entry.IsEntry() && EntryBodyFormat(entry, body) != TAudioFormat::None) {
                          ++found;
                      }
                  });
    }
    if (found != f.Music) {
        state.SkipWithError("the former rule did not list the segments");
    }
}

} // namespace

void RegisterStreamBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("StreamFind/20k_entries", BmFindStreams)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MusicListOneByOne/20k_entries", BmListMusicOneByOne)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "s3",
                     .Subject = "StreamFind/20k_entries",
                     .Baseline = "MusicListOneByOne/20k_entries",
                     .Target = 1.3,
                     .Note = "both read every entry of the folder from the page cache"});
    benchmark::RegisterBenchmark("StreamJoin/fmp4_900_segments", BmJoin<TStreamFiles>, &Fmp4Stream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamCat/fmp4_900_segments", BmCat, &Fmp4Stream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamJoin/ts_900_segments", BmJoin<TStreamFiles>, &TsStream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamCat/ts_900_segments", BmCat, &TsStream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamJoin/sql_fmp4_900_segments", BmJoin<TContainerStreamFiles>,
                                 &SqlStream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamCat/plain_fmp4_900_segments", BmCatPlain, &SqlStream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamJoin/blockfile_fmp4_900_segments",
                                 BmJoin<TContainerStreamFiles>, &BlockfileStream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("StreamCat/plain_blockfile_fmp4_900_segments", BmCatPlain,
                                 &BlockfileStream)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "s1",
                     .Subject = "StreamJoin/fmp4_900_segments",
                     .Baseline = "StreamCat/fmp4_900_segments",
                     .Target = 1.2,
                     .Note = "same entry files, same file system"});
    pairs.push_back({.Label = "s2",
                     .Subject = "StreamJoin/ts_900_segments",
                     .Baseline = "StreamCat/ts_900_segments",
                     .Target = 1.2,
                     .Note = "the join writes the audio out of the packets, cat the packets"});
    pairs.push_back({.Label = "s4",
                     .Subject = "StreamJoin/sql_fmp4_900_segments",
                     .Baseline = "StreamCat/plain_fmp4_900_segments",
                     .Target = 1.2,
                     .Note = "the segments as rows of one SQL shard, cat of them as plain files"});
    pairs.push_back({.Label = "s5",
                     .Subject = "StreamJoin/blockfile_fmp4_900_segments",
                     .Baseline = "StreamCat/plain_blockfile_fmp4_900_segments",
                     .Target = 1.2,
                     .Note = "the segments in a blockfile cache, cat of them as plain files"});
}

} // namespace sonavire::bench
