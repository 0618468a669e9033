// The duplicate test of the capture list on lists of growing size. The subject and baseline are
// the same lookup on a large and on a small list: a flat cost keeps the ratio near 1.
#include "Benchmarks.h"
#include "util/zepText.h"
#include "watch/CaptureList.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace sonavire::bench {
namespace {

constexpr int kLookupsPerIteration = 1024;

std::string CachePath(int index) {
    char path[96];
    std::snprintf(path, sizeof path, "/home/u/.cache/browser/Cache/f_%06d.mp3", index);
    return path;
}

struct TListed {
    TCaptureList List;
    // Thirds of listed paths, listed paths in capitals (a hit where paths ignore letter case, as
    // on Windows; a miss where they are bytes, as on Linux), and paths that are not listed, in a
    // shuffled order so that consecutive lookups land far apart in the index.
    std::vector<std::string> Queries;
    int ExpectedHits = 0;
};

const TListed& Listed(int size) {
    static std::map<int, std::unique_ptr<TListed>> lists;
    std::unique_ptr<TListed>& slot = lists[size];
    if (!slot) {
        slot = std::make_unique<TListed>();
        for (int i = 0; i < size; ++i) {
            slot->List.Append(CachePath(i));
        }
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> listed(0, size - 1);
        std::uniform_int_distribution<int> unlisted(size, 2 * size + 1000);
        for (int i = 0; i < kLookupsPerIteration; ++i) {
            switch (i % 3) {
            case 0:
                slot->Queries.push_back(CachePath(listed(random)));
                ++slot->ExpectedHits;
                break;
            case 1:
                slot->Queries.push_back(UpperCase(CachePath(listed(random))));
                slot->ExpectedHits += kPathsIgnoreCase ? 1 : 0;
                break;
            default:
                slot->Queries.push_back(CachePath(unlisted(random)));
                break;
            }
        }
        std::shuffle(slot->Queries.begin(), slot->Queries.end(), random);
    }
    return *slot;
}

void BmIsListed(benchmark::State& state, int size) {
    const TListed& listed = Listed(size);
    std::int64_t hits = 0;
    for (auto _ : state) {
        for (const std::string& query : listed.Queries) {
            hits += listed.List.IsListed(query) ? 1 : 0;
        }
        benchmark::DoNotOptimize(hits);
    }
    if (hits != static_cast<std::int64_t>(listed.ExpectedHits) * state.iterations()) {
        state.SkipWithError("IsListed gave a wrong answer");
    }
    state.SetItemsProcessed(state.iterations() * kLookupsPerIteration);
}

} // namespace

void RegisterCaptureListBenchmarks(std::vector<TRatioPair>& pairs) {
    for (int size : {1000, 10000, 100000}) {
        benchmark::RegisterBenchmark(("IsListed/" + std::to_string(size)).c_str(), BmIsListed, size)
            ->Unit(benchmark::kMicrosecond);
    }
    pairs.push_back({.Label = "c1",
                     .Subject = "IsListed/10000",
                     .Baseline = "IsListed/1000",
                     .Note = "target: flat cost, i.e. near 1.00"});
    pairs.push_back({.Label = "c2",
                     .Subject = "IsListed/100000",
                     .Baseline = "IsListed/1000",
                     .Note = "target: flat cost, i.e. near 1.00"});
}

} // namespace sonavire::bench
