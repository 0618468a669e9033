// A user's search of a heavy user's cache, as the user runs it: `sonavire-cli search` over a
// cache of 20,000 entries in each of Chromium's three backends (simple files, blockfile, SQL
// shards), its output read through a pipe, against the floor — sonavire_search_floor doing the
// reads judging needs and nothing else, started the same way. Also the time to the first line
// against the whole run, and the search's peak memory against its budget.
#include "BenchCopy.h"
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "GzipBytes.h"
#include "SqlCacheBuilder.h"
#include "StreamMediaBuilder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Measures two command-line programs as child processes over generated caches. ForEachResource
// produces one fixed sequence of resources, and MakeSimple, MakeBlockfile and MakeSql each store
// it in their own layout. Cache builds a backend's folder on first use and checks both programs on
// it before either is timed. RunReading starts a program, reads its output and measures it, and
// the two benchmark functions check what it returns. Unless both program paths are defined at
// build time, only a registration function that adds nothing is compiled.
extern char** environ;

namespace sonavire::bench {
namespace {

#if defined(SONAVIRE_CLI_PATH) && defined(SONAVIRE_SEARCH_FLOOR_PATH)

// This total includes the music: 230 tracks and 3 * 41 = 123 stream resources leave 19,647 entries
// of other kinds.
constexpr int kEntries = 20000;
constexpr int kTracks = 230;
constexpr int kStreams = 3;
constexpr int kSegmentsPerStream = 40;
constexpr double kMemoryBudgetMiB = 32;

struct TKind {
    const char* ContentType;
    const char* Extension;
    // Chooses the body: generated text that may be gzip-coded, or random bytes stored as they are.
    bool Text;
};
constexpr TKind kKinds[] = {
    {"image/png", ".png", false},    {"image/jpeg", ".jpg", false},
    {"image/webp", ".webp", false},  {"application/javascript", ".js", true},
    {"text/css", ".css", true},      {"text/html; charset=utf-8", ".html", true},
    {"font/woff2", ".woff2", false}, {"application/json", ".json", true},
    {"image/svg+xml", ".svg", true},
};

// One resource as the browser received it.
struct TResource {
    std::string Url;
    std::string Stream0; // the response info (and, for a secure site, its certificate chain)
    std::string Body;
};

// The same script-like lines serve each text kind, whatever its content type; being repetitive,
// they compress well. The spare 128 bytes leave room for the line that runs past the size before
// the cut.
std::string TextBody(std::size_t size, TRandom& rng) {
    std::string out;
    out.reserve(size + 128);
    while (out.size() < size) {
        out += "function f" + rng.Hex(6, false) +
               "(items){return items.map(function(x){return '<li>'+x.name+'</li>'})}\n";
    }
    out.resize(size);
    return out;
}

// Counts 417 bytes to a frame and adds one frame, so that the cut shortens the data instead of
// padding it with zeros. For 262,144 bytes that is 628 + 1 = 629 frames, or 262,293 bytes, and the
// last frame is cut short.
std::string TrackBody(std::size_t size, unsigned seed) {
    std::string out = test::Mp3Frames(static_cast<int>(size / 417) + 1, seed);
    out.resize(size);
    return out;
}

// The size is that of the body as stored, so for a gzip-coded resource the caller passes the
// compressed length.
std::string Stream0(TRandom& rng, const std::string& type, std::size_t size, bool gzipped) {
    test::THeaderFields fields = {{"content-type", type},
                                  {"content-length", std::to_string(size)},
                                  {"date", "Sun, 14 Dec 2025 09:40:00 GMT"},
                                  {"cache-control", "public, max-age=31536000, immutable"},
                                  {"server", "cdn-edge"},
                                  {"vary", "Accept-Encoding"}};
    if (gzipped) {
        fields.push_back({"content-encoding", "gzip"});
    }
    std::string info = test::ChromiumResponseInfo("HTTP/1.1 200", fields);
    // About half the entries get this tail of noise in place of a certificate chain, so the
    // stream's length varies as well as its content.
    if (rng.OneIn(2)) {
        info += rng.Bytes(static_cast<std::size_t>(rng.Between(2500, 6000)));
    }
    return info;
}

// The heavy user's cache, the same every run: 18,000-odd scripts, styles, pages, images and
// fonts (the text half gzip-coded), 230 tracks of 256 KiB to 1 MiB, and three HLS streams of
// packed AAC (a playlist and 40 segments each), in an order a browser's writes would mix.
void ForEachResource(const std::function<void(const TResource&)>& take) {
    // The seed is fixed and each call starts from it, which is what gives the three backends the
    // same resources. Adding, removing or reordering a draw changes everything generated after it.
    TRandom rng(20270104);
    // Where each track and each stream goes among the others.
    std::vector<int> slot(static_cast<std::size_t>(kEntries), 0); // 0 other, 1 track, 2 stream
    // Only an empty slot advances the count, so a collision is drawn again and exactly kTracks
    // slots are marked. The loop below also skips the tracks placed here, so neither takes a slot
    // from the other.
    for (int placed = 0; placed < kTracks;) {
        const auto at = static_cast<std::size_t>(rng.Next() % kEntries);
        if (slot[at] == 0) {
            slot[at] = 1;
            ++placed;
        }
    }
    for (int placed = 0; placed < kStreams * (kSegmentsPerStream + 1);) {
        const auto at = static_cast<std::size_t>(rng.Next() % kEntries);
        if (slot[at] == 0) {
            slot[at] = 2;
            ++placed;
        }
    }
    // Counts the stream slots in the order they are met, whatever lies between them.
    int streamItem = 0;
    for (int i = 0; i < kEntries; ++i) {
        TResource resource;
        if (slot[static_cast<std::size_t>(i)] == 1) {
            const auto size = static_cast<std::size_t>(rng.Between(256 * 1024, 1024 * 1024));
            resource.Url = "https://music.example.com/album" + std::to_string(i % 17) + "/track" +
                           std::to_string(i) + ".mp3";
            resource.Body = TrackBody(size, static_cast<unsigned>(i));
            resource.Stream0 = Stream0(rng, "audio/mpeg", size, false);
        } else if (slot[static_cast<std::size_t>(i)] == 2) {
            // Segments first, each stream's playlist after its last segment.
            const int stream = streamItem / (kSegmentsPerStream + 1);
            // Each stream takes 41 slots in turn: item 39 is the last segment of stream 0, item 40
            // its playlist, and item 41 starts stream 1. Since exactly 123 slots were marked, no
            // stream ends up incomplete.
            const int item = streamItem % (kSegmentsPerStream + 1);
            ++streamItem;
            const std::string base = "https://live.example.com/show" + std::to_string(stream) + "/";
            if (item < kSegmentsPerStream) {
                resource.Url = base + "seg" + std::to_string(item) + ".aac";
                // HLS timestamps for packed audio run at 90 kHz, so 360,000 ticks are the 4
                // seconds the playlist gives each segment: segment 2 starts at 720,000, or 8
                // seconds.
                resource.Body = test::Id3Timestamp(static_cast<std::uint64_t>(item) * 360000) +
                                test::AdtsFrames(80, item);
                resource.Stream0 = Stream0(rng, "audio/aac", resource.Body.size(), false);
            } else {
                std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
                // The names are relative and resolve against the playlist's own URL, so playlist
                // and segments have to share the same base.
                for (int s = 0; s < kSegmentsPerStream; ++s) {
                    playlist += "#EXTINF:4.000,\nseg" + std::to_string(s) + ".aac\n";
                }
                resource.Url = base + "index.m3u8";
                resource.Body = playlist + "#EXT-X-ENDLIST\n";
                resource.Stream0 =
                    Stream0(rng, "application/vnd.apple.mpegurl", resource.Body.size(), false);
            }
        } else {
            const TKind& kind = kKinds[rng.Next() % std::size(kKinds)];
            const auto size = static_cast<std::size_t>(BodySize(rng));
            resource.Url = "https://static" + std::to_string(i % 7) + ".example.com/assets/" +
                           rng.Hex(12, false) + "/" + std::to_string(i) + kind.Extension;
            bool gzipped = false;
            if (kind.Text) {
                resource.Body = TextBody(size, rng);
                gzipped = rng.OneIn(2);
                // Compression has to come before Stream0 is called below, so that the content
                // length and the coding header describe the bytes really stored.
                if (gzipped) {
                    resource.Body = test::Gzip(resource.Body, 6);
                }
            } else {
                resource.Body = rng.Bytes(size);
            }
            resource.Stream0 = Stream0(rng, kind.ContentType, resource.Body.size(), gzipped);
        }
        // The resource lives only for this call, so a callback has to copy whatever it needs
        // later.
        take(resource);
    }
}

// A stream's 41 resources count as one line together, so a right search prints 230 + 3 = 233.
constexpr int kMusicLines = kTracks + kStreams; // a line a track, one a stream

// The builders fill this by position, so the order of the fields matters.
struct THeavyCache {
    std::string Folder;  // what the search is run on
    std::string Floor;   // the floor's mode
    long FloorCount = 0; // what the floor must read
};

THeavyCache MakeSimple() {
    THeavyCache cache{Scratch() / "heavy-simple/Cache_Data", "simple", kEntries};
    MakeFolder(cache.Folder);
    int serial = 0;
    ForEachResource([&](const TResource& resource) {
        char name[32];
        // Multiplying by an odd constant modulo 2^64 maps different serials to different values,
        // so no two entries share a file name, and the names do not follow the order of writing.
        // The first is 9e3779b97f4a7c15_0.
        std::snprintf(name, sizeof name, "/%016llx_0",
                      static_cast<unsigned long long>(0x9e3779b97f4a7c15ULL * ++serial));
        test::TChromiumStreamOptions options;
        // The serial was already raised while the name was made, so it starts at 1 here and every
        // second entry has the option on.
        options.KeySha256 = serial % 2 == 0;
        WriteFile(cache.Folder + name,
                  test::ChromiumStreamFile(test::ChromiumKey(resource.Url), resource.Body,
                                           resource.Stream0, options));
    });
    return cache;
}

THeavyCache MakeBlockfile() {
    THeavyCache cache{Scratch() / "heavy-blockfile/Cache_Data", "blockfile", 0};
    MakeFolder(cache.Folder);
    test::TBlockfileBuilder builder(0x80000);
    ForEachResource([&](const TResource& resource) {
        builder.Add(test::ChromiumKey(resource.Url), resource.Stream0, resource.Body);
    });
    builder.Write(cache.Folder);
    // The expected count is taken from the files the builder made, not from kEntries: only those
    // whose names start with "f_" count here.
    for (const auto& [name, bytes] : builder.Files()) {
        cache.FloorCount += name.starts_with("f_") ? 1 : 0;
    }
    return cache;
}

// Cuts the body into pieces that each carry their offset. A body of 150,000 bytes gives pieces at
// 0, 65,536 and 131,072, the last of 18,928 bytes; an empty body gives none.
std::vector<test::TSqlBlob> Blobs(const std::string& body) {
    constexpr std::size_t kBlob = 64 * 1024;
    std::vector<test::TSqlBlob> blobs;
    for (std::size_t at = 0; at < body.size(); at += kBlob) {
        blobs.push_back({static_cast<std::int64_t>(at), body.substr(at, kBlob)});
    }
    return blobs;
}

THeavyCache MakeSql() {
    THeavyCache cache{Scratch() / "heavy-sql/Cache_Data", "sql", kEntries};
    MakeFolder(cache.Folder);
    test::WriteSqlIndex(cache.Folder);
    std::vector<std::unique_ptr<test::TSqlShardWriter>> writers;
    for (int i = 0; i < 3; ++i) {
        writers.push_back(
            std::make_unique<test::TSqlShardWriter>(cache.Folder + "/sqldb" + std::to_string(i)));
        // The synchronous setting has to precede BEGIN, as SQLite does not change it inside a
        // transaction. Each shard then takes all its rows in one transaction.
        writers.back()->Exec("PRAGMA synchronous = OFF; BEGIN");
    }
    int serial = 0;
    ForEachResource([&](const TResource& resource) {
        test::TSqlResource row;
        row.Key = test::ChromiumKey(resource.Url);
        row.Head = resource.Stream0;
        row.Blobs = Blobs(resource.Body);
        // Deals the resources out in turn, so entries 0, 3, 6 and so on go to sqldb0 and the
        // shards differ by at most one row.
        writers[static_cast<std::size_t>(serial++ % 3)]->Add(row);
    });
    for (auto& writer : writers) {
        // Without the commit, closing would roll the rows back; both steps have to be done before
        // another process opens the shards.
        writer->Exec("COMMIT");
        writer->Close();
    }
    return cache;
}

// The defaults describe a run that never started: callers see Status -1 as a failure, and
// FirstLineMs stays -1 when no full line came.
struct TRun {
    int Status = -1;
    long Lines = 0;
    std::string FirstLine;
    double FirstLineMs = -1; // from the start to the first line read from the pipe
    double RunMs = 0;        // from the start to the program's end
    double PeakMiB = 0;      // the child's largest resident set seen
};

// Starts `args` with its output into a pipe this process reads as it comes, its errors thrown
// away; counts the lines and notes when the first one came.
TRun RunReading(std::vector<std::string> args) {
    TRun run;
    int pipeEnds[2];
    // Both ends close by themselves when the child executes its program. The copy that dup2 puts
    // on its standard output does not inherit the flag and stays open.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Taken before the spawn, so the times include starting the process.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // posix_spawn returns its error directly instead of setting errno.
    if (spawnError != 0) {
        ::close(pipeEnds[0]);
        return run;
    }
    const auto since = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    // The child's peak resident set, sampled from its /proc status every few milliseconds and
    // at every block it writes: the rusage of its end would include this process's, whose memory
    // it shared until its exec.
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    // VmHWM is the kernel's own high-water mark, so a late sample still shows an earlier peak, and
    // only growth after the last sample is missed. When the file or the line is gone, the peak so
    // far stands.
    const auto sample = [&] {
        FILE* file = std::fopen(status.c_str(), "r");
        if (file == nullptr) {
            return;
        }
        char line[256];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            long kib = 0;
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
                run.PeakMiB = std::max(run.PeakMiB, static_cast<double>(kib) / 1024.0);
            }
        }
        std::fclose(file);
    };
    char block[65536];
    ssize_t got = 0;
    for (;;) {
        // Waits at most 2 ms for output; a timeout means only that the child is silent, so its
        // memory is sampled and the wait starts again. A failed poll goes on to read, which
        // handles the error.
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, 2) == 0) {
            sample();
            continue;
        }
        got = ::read(pipeEnds[0], block, sizeof block);
        // Read reports the end only when no process holds a write end, which is why the parent
        // closed its own right after the spawn.
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        sample();
        for (ssize_t i = 0; i < got; ++i) {
            // The first line is collected across blocks until its newline. Lines counts newlines,
            // so an unterminated last line is not counted.
            if (block[i] != '\n') {
                if (run.Lines == 0) {
                    run.FirstLine.push_back(block[i]);
                }
                continue;
            }
            if (run.Lines++ == 0) {
                run.FirstLineMs = since();
            }
        }
    }
    ::close(pipeEnds[0]);
    int exit = 0;
    // A signal may interrupt the wait, so it is retried. Any other error leaves Status at -1.
    while (::waitpid(pid, &exit, 0) < 0) {
        if (errno != EINTR) {
            return run;
        }
    }
    // Taken after the wait, so the run time covers the program's exit and not just the end of its
    // output.
    run.RunMs = since();
    // A child ended by a signal has no exit code and gets -1, which the callers' test for 0
    // rejects.
    run.Status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
    return run;
}

// Each backend's cache, made once per run, read whole once (so both sides find it in the page
// cache) and checked: the search lists exactly its tracks and streams, the floor reads every
// entry.
const THeavyCache& Cache(int backend) {
    // A slot is filled only after the checks pass, so a failed build leaves it null and the next
    // call tries again. The objects are kept for the rest of the process, so the returned
    // references stay valid.
    static const THeavyCache* caches[3] = {};
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    if (caches[backend] == nullptr) {
        auto* made = new THeavyCache(backend == 0   ? MakeSimple()
                                     : backend == 1 ? MakeBlockfile()
                                                    : MakeSql());
        for (int pass = 0; pass < 2; ++pass) {
            const TRun search = RunReading({SONAVIRE_CLI_PATH, "search", made->Folder});
            if (search.Status != 0 || search.Lines != kMusicLines) {
                throw std::runtime_error("the search of " + made->Folder + " listed " +
                                         std::to_string(search.Lines) + " lines, not " +
                                         std::to_string(kMusicLines));
            }
            const TRun floor = RunReading({SONAVIRE_SEARCH_FLOOR_PATH, made->Floor, made->Folder});
            // The floor prints the number of entries it read as its first line, which is compared
            // as text.
            if (floor.Status != 0 || floor.FirstLine != std::to_string(made->FloorCount)) {
                throw std::runtime_error("the floor read " + floor.FirstLine + " entries of " +
                                         made->Folder + ", not " +
                                         std::to_string(made->FloorCount));
            }
        }
        caches[backend] = made;
    }
    return *caches[backend];
}

void BmHeavySearch(benchmark::State& state, int backend) {
    const THeavyCache* cache = nullptr;
    try {
        cache = &Cache(backend);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool ok = true;
    std::vector<double> first, whole, peak;
    for (auto _ : state) {
        const TRun run = RunReading({SONAVIRE_CLI_PATH, "search", cache->Folder});
        ok = ok && run.Status == 0 && run.Lines == kMusicLines;
        first.push_back(run.FirstLineMs);
        whole.push_back(run.RunMs);
        peak.push_back(run.PeakMiB);
    }
    // Leaves before the counters are set, so a failed search reports no figures.
    if (!ok) {
        state.SkipWithError("a search failed or did not list the cache's music");
        return;
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) {
            sum += x;
        }
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    state.counters["first_line_ms"] = mean(first);
    state.counters["run_ms"] = mean(whole);
    // The largest peak, not the mean, so that a single run over the budget shows. The loop has run
    // at least once here, so there is an element to point to.
    state.counters["peak_mib"] = *std::max_element(peak.begin(), peak.end());
    // The budget is published as a counter because a pair can compare only two counters or two
    // times.
    state.counters["budget_mib"] = kMemoryBudgetMiB;
}

void BmHeavyFloor(benchmark::State& state, int backend) {
    const THeavyCache* cache = nullptr;
    try {
        cache = &Cache(backend);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        const TRun run = RunReading({SONAVIRE_SEARCH_FLOOR_PATH, cache->Floor, cache->Folder});
        ok = ok && run.Status == 0 && run.FirstLine == std::to_string(cache->FloorCount);
    }
    if (!ok) {
        state.SkipWithError("the floor failed or did not read every entry");
    }
}

#endif

} // namespace

void RegisterSearchBenchmarks(std::vector<TRatioPair>& pairs) {
#if defined(SONAVIRE_CLI_PATH) && defined(SONAVIRE_SEARCH_FLOOR_PATH)
    const char* names[] = {"simple", "blockfile", "sql"};
    for (int backend = 0; backend < 3; ++backend) {
        const std::string search = std::string("HeavySearch/") + names[backend] + "_20k";
        const std::string floor = std::string("HeavyFloor/") + names[backend] + "_20k";
        // Nearly all the work is done in a child process, so wall time is used both to report and
        // to decide how many iterations to run.
        benchmark::RegisterBenchmark(search.c_str(), BmHeavySearch, backend)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(floor.c_str(), BmHeavyFloor, backend)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (int backend = 0; backend < 3; ++backend) {
        const std::string search = std::string("HeavySearch/") + names[backend] + "_20k";
        const std::string label = std::to_string(backend + 1);
        // The search may take up to 1.3 times the floor's real time: 130 ms against 100 ms. The
        // labels here are z1 to z3.
        pairs.push_back({.Label = "z" + label,
                         .Subject = search,
                         .Baseline = std::string("HeavyFloor/") + names[backend] + "_20k",
                         .CpuComparable = false,
                         .Target = 1.3,
                         .Note = "both are started as processes, output read through a pipe"});
    }
    for (int backend = 0; backend < 3; ++backend) {
        const std::string search = std::string("HeavySearch/") + names[backend] + "_20k";
        // Subject and baseline are one benchmark, compared through its two counters: in a run of
        // 500 ms, the first line has to come within 50 ms. The labels go on from z4 to z6.
        pairs.push_back({.Label = "z" + std::to_string(backend + 4),
                         .Subject = search,
                         .Baseline = search,
                         .Target = 0.1,
                         .Note = "the time to the first line of the run",
                         .SubjectCounter = "first_line_ms",
                         .BaselineCounter = "run_ms"});
    }
    for (int backend = 0; backend < 3; ++backend) {
        const std::string search = std::string("HeavySearch/") + names[backend] + "_20k";
        // Again one benchmark against itself: a peak of 24 MiB gives 24 / 32 = 0.75, and a ratio
        // above 1 means the budget was passed. The labels are z7 to z9.
        pairs.push_back({.Label = "z" + std::to_string(backend + 7),
                         .Subject = search,
                         .Baseline = search,
                         .Target = 1.0,
                         .Note = "the peak resident set against 32 MiB",
                         .SubjectCounter = "peak_mib",
                         .BaselineCounter = "budget_mib"});
    }
#else
    (void)pairs;
#endif
}

} // namespace sonavire::bench
