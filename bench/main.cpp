// sonavire_bench: runs the benchmarks of the portable core and prints, after Google Benchmark's
// own output, the ratio of each subject to the baseline it was measured against in this run.
// Accepts Google Benchmark's usual flags (--benchmark_filter, --benchmark_repetitions, ...).
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using namespace sonavire::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        // Everything the benchmarks generate lives here and goes when main returns.
        const TTempDir scratch("sonavire-bench");
        SetScratch(&scratch);
        std::vector<TRatioPair> pairs;
        RegisterDispatchBenchmarks(pairs);
        RegisterFindFilesBenchmarks(pairs);
        RegisterCaptureListBenchmarks(pairs);
        RegisterTagReadBenchmarks(pairs);
        RegisterWatchLatencyBenchmarks(pairs);
        RegisterWatchBurstBenchmarks(pairs);
        RegisterWatchArmBenchmarks(pairs);
        RegisterWatchIdleBenchmarks(pairs);
        RegisterCacheBenchmarks(pairs);
        RegisterStreamBenchmarks(pairs);
        RegisterCacheStorageBenchmarks(pairs);
        RegisterPiecesBenchmarks(pairs);
#ifdef SONAVIRE_BENCH_BODY_TAGS
        RegisterCacheTagsBenchmarks(pairs);
#endif
#ifdef SONAVIRE_BENCH_SQL_CACHE
        RegisterSqlCacheBenchmarks(pairs);
#endif
#ifdef SONAVIRE_BENCH_SEARCH
        RegisterSearchBenchmarks(pairs);
#endif
#ifdef SONAVIRE_BENCH_IDB
        RegisterIdbBenchmarks(pairs);
#endif
#ifdef SONAVIRE_BENCH_PAGE_STORAGE
        RegisterPageStorageBenchmarks(pairs);
#endif
#ifdef SONAVIRE_BENCH_WINDOW
        RegisterWindowBenchmarks(pairs);
#endif

        // Colour only on a terminal, as Google Benchmark's own default reporter does.
        const bool colour = ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
        TRecordingReporter reporter(colour ? benchmark::ConsoleReporter::OO_Color
                                           : benchmark::ConsoleReporter::OO_None);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintRatioTable(std::cout, pairs);
        SetScratch(nullptr);
    } catch (const std::exception& e) {
        std::cerr << "sonavire_bench: " << e.what() << "\n";
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
