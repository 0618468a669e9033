// Decoding one full batch of change records, against copying the same 4096 bytes: the copy is
// the least any handler of the batch has to do, so the ratio is what decoding costs on top.
#include "Benchmarks.h"
#include "util/zepText.h"
#include "watch/ChangeBatchWriter.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace sonavire::bench {
namespace {

using TBatch = std::array<std::uint8_t, kChangeBatchSize>;

constexpr const char* kSongNames[] = {
    "some song name", "Track 07 - live", "intro", "夜曲", "a much longer title of a remix (edit)",
};

struct TFullBatch {
    TBatch Bytes{};
    std::size_t Records = 0;
};

// Added-file records with cache-like relative names, until the batch has no room for another.
const TFullBatch& FullBatch() {
    static const TFullBatch batch = [] {
        TFullBatch b;
        TChangeBatchWriter writer(b.Bytes);
        for (unsigned i = 0;; ++i) {
            char name[128];
            std::snprintf(name, sizeof name, "Cache/f_%06x/%s.mp3", 0x12au + i * 7,
                          kSongNames[i % std::size(kSongNames)]);
            if (!writer.Append(kActionAdded, Utf8ToUtf16(name))) {
                break;
            }
            ++b.Records;
        }
        return b;
    }();
    return batch;
}

void BmDispatchChanges(benchmark::State& state) {
    const TFullBatch& batch = FullBatch();
    std::size_t events = 0;
    std::size_t touched = 0;
    const TFileDealMethod callback = [&](TFileOperation op, const std::string& fileName1,
                                         const std::string& fileName2) {
        ++events;
        touched += static_cast<std::size_t>(op) + fileName1.size() + fileName2.size() +
                   static_cast<unsigned char>(fileName1.back());
    };
    for (auto _ : state) {
        DispatchChanges(batch.Bytes, "/home/u/.cache/browser/", true, callback);
        benchmark::DoNotOptimize(touched);
    }
    if (events != batch.Records * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("DispatchChanges raised a different number of events than records");
    }
    state.counters["records"] = static_cast<double>(batch.Records);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChangeBatchSize);
}

void BmMemcpyBatch(benchmark::State& state) {
    const TFullBatch& batch = FullBatch();
    static TBatch copy;
    for (auto _ : state) {
        std::memcpy(copy.data(), batch.Bytes.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChangeBatchSize);
}

} // namespace

void RegisterDispatchBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("DispatchChanges/batch4096", BmDispatchChanges);
    benchmark::RegisterBenchmark("Memcpy/batch4096", BmMemcpyBatch);
    pairs.push_back({.Label = "a",
                     .Subject = "DispatchChanges/batch4096",
                     .Baseline = "Memcpy/batch4096",
                     .Note = "no target: decoding cost over a bare copy"});
}

} // namespace sonavire::bench
