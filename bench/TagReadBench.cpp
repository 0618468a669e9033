// Reading the tags of many small files, against opening each same file, reading its first 4 KiB
// and closing it: the baseline is the file access any reader pays, so the ratio is what parsing
// the tag costs on top.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "inspect/WMAfile.h"
#include "inspect/zepmusic.h"
#include "util/zepStream.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonavire::bench {
namespace {

// Times three ways of going through 1000 copies of a tagged audio file: reading the MP3 tag,
// loading the WMA header, and plain open, read and close. Registration only stores function
// pointers, so the copies are made when a benchmark first runs and asks for them through SetUp,
// before its timed loop starts. The tag reader and its baseline share one cached list of paths per
// format, so both sides of a ratio touch the same files. Each run also checks its results and
// reports an error instead of a figure when a file was not read as expected.
constexpr int kFileCount = 1000;

// `kFileCount` copies of a fixture file in their own folder.
std::vector<std::string> MakeCopies(const char* fixture, const char* folder, const char* ext) {
    // The fixture is read once and its bytes are written to every copy, so all files have the same
    // content and differ only in name.
    const std::string bytes = ReadFile(DataFile(fixture));
    const std::string dir = Scratch() / folder;
    MakeFolder(dir);
    std::vector<std::string> files;
    for (int i = 0; i < kFileCount; ++i) {
        char name[32];
        // The index is padded to four digits: 7 with ".mp3" gives "/track_0007.mp3". The leading
        // slash joins the name to the folder.
        std::snprintf(name, sizeof name, "/track_%04d%s", i, ext);
        files.push_back(dir + name);
        WriteFile(files.back(), bytes);
    }
    return files;
}

const std::vector<std::string>& Mp3Files() {
    // The library may call a benchmark function several times while it settles on an iteration
    // count; the static makes the copies once for all those calls. If making them throws, the
    // static stays unset and the next call tries again.
    static const std::vector<std::string> files = MakeCopies("tagged.mp3", "mp3", ".mp3");
    return files;
}

const std::vector<std::string>& WmaFiles() {
    static const std::vector<std::string> files = MakeCopies("tagged.wma", "wma", ".wma");
    return files;
}

// Takes the function rather than its list so that the copying, and anything it throws, happens
// inside the try. On null the error is already set, and the caller must return before its loop.
const std::vector<std::string>* SetUp(benchmark::State& state,
                                      const std::vector<std::string>& (*files)()) {
    try {
        return &files();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void BmReadMp3Tag(benchmark::State& state) {
    const std::vector<std::string>* files = SetUp(state, Mp3Files);
    if (files == nullptr) {
        return;
    }
    std::int64_t tagged = 0;
    std::string title, artist, album;
    for (auto _ : state) {
        for (const std::string& file : *files) {
            if (ReadMp3Tag(file, title, artist, album) && title == "Test Title") {
                ++tagged;
            }
        }
    }
    // Each iteration goes through all the files, so 5 iterations must give 5000 matches; a single
    // miss fails the run.
    if (tagged != state.iterations() * kFileCount) {
        state.SkipWithError("ReadMp3Tag missed the fixture's tag");
    }
    state.SetItemsProcessed(state.iterations() * kFileCount);
}

void BmLoadWma(benchmark::State& state) {
    const std::vector<std::string>* files = SetUp(state, WmaFiles);
    if (files == nullptr) {
        return;
    }
    std::int64_t valid = 0;
    // One object is reused for all the files, so its construction is not part of the timing.
    TWMAfile wma;
    for (auto _ : state) {
        for (const std::string& file : *files) {
            if (wma.Load(file) && wma.Valid && wma.Title == u"Test Title") {
                ++valid;
            }
        }
    }
    if (valid != state.iterations() * kFileCount) {
        state.SkipWithError("TWMAfile::Load did not read the fixture's header");
    }
    state.SetItemsProcessed(state.iterations() * kFileCount);
}

// Open, read up to 4 KiB from the start, close.
void BmOpenRead(benchmark::State& state, const std::vector<std::string>& (*filesOf)()) {
    const std::vector<std::string>* files = SetUp(state, filesOf);
    if (files == nullptr) {
        return;
    }
    std::array<char, 4096> head{};
    std::int64_t bytes = 0;
    bool ok = true;
    for (auto _ : state) {
        for (const std::string& file : *files) {
            TFileStream stream;
            const std::int64_t got =
                stream.Open(file) ? stream.ReadAt(0, head.data(), head.size()) : -1;
            // A failed open gives -1 and an empty file 0; either one clears the flag for the rest
            // of the run.
            ok = ok && got > 0;
            bytes += got;
            stream.Close();
        }
        benchmark::DoNotOptimize(head.data());
    }
    if (!ok) {
        state.SkipWithError("a file could not be read");
    }
    state.SetItemsProcessed(state.iterations() * kFileCount);
    state.SetBytesProcessed(bytes);
}

} // namespace

void RegisterTagReadBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("ReadMp3Tag/1000_files", BmReadMp3Tag)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenRead4K/1000_mp3_files", BmOpenRead, Mp3Files)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TWMAfile_Load/1000_files", BmLoadWma)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenRead4K/1000_wma_files", BmOpenRead, WmaFiles)
        ->Unit(benchmark::kMillisecond);
    // Subject and Baseline repeat the names registered above, so a renamed benchmark must be
    // renamed here too.
    pairs.push_back({.Label = "d1",
                     .Subject = "ReadMp3Tag/1000_files",
                     .Baseline = "OpenRead4K/1000_mp3_files",
                     .Note = "no target: parsing cost over plain file access"});
    pairs.push_back({.Label = "d2",
                     .Subject = "TWMAfile_Load/1000_files",
                     .Baseline = "OpenRead4K/1000_wma_files",
                     .Note = "no target: parsing cost over plain file access"});
}

} // namespace sonavire::bench
