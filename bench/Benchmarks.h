// The benchmark groups. Each registers its subject and baseline benchmarks with Google Benchmark
// and appends the ratio pairs it declares to `pairs`, in the order they are to be printed.
#pragma once

#include "RatioReporter.h"

#include <vector>

namespace sonavire::bench {

void RegisterDispatchBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterFindFilesBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterCaptureListBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterTagReadBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterWatchLatencyBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterWatchBurstBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterWatchArmBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterWatchIdleBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterCacheBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterStreamBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterCacheStorageBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterPiecesBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterCacheTagsBenchmarks(std::vector<TRatioPair>& pairs);   // when built with TagLib
void RegisterSqlCacheBenchmarks(std::vector<TRatioPair>& pairs);    // when built with SQLite
void RegisterPageStorageBenchmarks(std::vector<TRatioPair>& pairs); // with SQLite and snappy
void RegisterSearchBenchmarks(std::vector<TRatioPair>& pairs);
void RegisterWindowBenchmarks(std::vector<TRatioPair>& pairs); // when built with the window
void RegisterIdbBenchmarks(std::vector<TRatioPair>& pairs);    // when built with LevelDB

} // namespace sonavire::bench
