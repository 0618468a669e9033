// Pieces named by their URLs: joining a 1-hour track (57.6 MB at 128 kbit/s) cached as 900 pieces
// whose URLs name their ranges (the description of the group through the cache folder's index,
// then the join into one file), against copying the same piece bodies out of their entry files
// into one file as `cat` would.
#include "BenchCopy.h"
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "cache/ProcessCaches.h"
#include "stream/CacheStreams.h"
#include "stream/PieceStream.h"

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr int kPieces = 900;
constexpr std::int64_t kPieceBytes = 64000;

struct TPieceFiles {
    std::string Folder;
    std::string LeadPath;
    std::vector<TCacheEntry> Bodies; // the pieces in order
    std::int64_t Total = 0;
    std::string Output;
};

const TPieceFiles& Pieces() {
    static const TPieceFiles files = [] {
        TPieceFiles f;
        f.Folder = Scratch() / "pieces";
        MakeFolder(f.Folder);
        f.Total = kPieces * kPieceBytes;
        const std::string url = "https://rr1.media.example.com/videoplayback/t.m4s?itag=140&clen=" +
                                std::to_string(f.Total);
        for (int i = 0; i < kPieces; ++i) {
            const std::int64_t first = i * kPieceBytes;
            std::string body(static_cast<std::size_t>(kPieceBytes), static_cast<char>(i));
            if (i == 0) {
                body.replace(0, 8,
                             std::string("\0\0\0\x08"
                                         "ftyp",
                                         8));
            }
            const std::string pieceUrl = url + "&range=" + std::to_string(first) + "-" +
                                         std::to_string(first + kPieceBytes - 1);
            char hash[17];
            // Not in order on disk: the join orders them by their ranges.
            std::snprintf(hash, sizeof(hash), "%016x", (i * 7919) % kPieces + 1);
            const std::string path = f.Folder + "/" + hash + "_0";
            WriteFile(path, test::ChromiumEntryFile(pieceUrl, "audio/mp4", body));
            if (i == 0) {
                f.LeadPath = path;
            }
            const TCacheEntry entry = ReadCacheEntry(path);
            if (entry.ContiguousSize() != kPieceBytes) {
                throw std::runtime_error("a made piece cannot be read back");
            }
            f.Bodies.push_back(entry);
        }
        f.Output = Scratch() / "pieces.out";
        return f;
    }();
    return files;
}

void BmJoinPieces(benchmark::State& state) {
    const TPieceFiles* files = nullptr;
    try {
        files = &Pieces();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    ForgetProcessCaches();
    SharedCacheFolderIndex(files->Folder, true); // the index as a watch or a search has it
    bool ok = true;
    for (auto _ : state) {
        const TCacheEntry lead = ReadCacheEntry(files->LeadPath);
        TCacheFolderLookup lookup(files->Folder);
        const TStreamDescription stream = DescribePieces(lead, TAudioFormat::Mp4, lookup);
        TFileSink sink(files->Output);
        const TAssembleResult result = AssembleStream(stream, lookup, sink);
        ok = sink.Close() && result.Status == TAssembleStatus::Complete &&
             stream.Segments.size() == kPieces && ok;
        ok = CheckAndRemove(state, files->Output, files->Total) && ok;
    }
    if (!ok) {
        state.SkipWithError("a join failed or wrote other than the pieces' bytes");
    }
    state.SetBytesProcessed(state.iterations() * files->Total);
}

// `cat` of the piece bodies in order: each entry file opened, its body read in 256 KiB blocks and
// written to one new file.
void BmCatPieces(benchmark::State& state) {
    const TPieceFiles* files = nullptr;
    try {
        files = &Pieces();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = CatBodies(files->Bodies, files->Output) && ok;
        ok = CheckAndRemove(state, files->Output, files->Total) && ok;
    }
    if (!ok) {
        state.SkipWithError("a copy failed or wrote other than the bodies");
    }
    state.SetBytesProcessed(state.iterations() * files->Total);
}

} // namespace

void RegisterPiecesBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("PiecesJoin/900_url_ranges", BmJoinPieces)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PiecesCat/900_url_ranges", BmCatPieces)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "p3",
                     .Subject = "PiecesJoin/900_url_ranges",
                     .Baseline = "PiecesCat/900_url_ranges",
                     .Target = 1.2,
                     .Note = "same entry files; the join also orders and checks the group"});
}

} // namespace sonavire::bench
