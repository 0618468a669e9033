// The CPU share of an idle watcher and of one whose folder is missing, against the same window
// with no watcher at all.
#include "Benchmarks.h"
#include "WatchRig.h"

namespace sonavire::bench {
namespace {

constexpr std::chrono::seconds kIdleWindow{2};
constexpr std::chrono::milliseconds kIdleSettle{100}; // the worker starts before the window opens

enum class TIdleCase { NoWatcher, EmptyFolder, MissingFolder };

void BmIdleCpu(benchmark::State& state, TIdleCase idleCase) {
    for (auto _ : state) {
        const std::string root = NewFolder("idle");
        std::string failure;
        double cpuSeconds = 0;
        double windowSeconds = 0;
        std::size_t threads = 0;
        {
            TWatchRig rig;
            if (idleCase != TIdleCase::NoWatcher) {
                rig.Start(idleCase == TIdleCase::EmptyFolder ? root : root + "/missing");
                const auto& worker = rig.Watcher.Worker();
                if (!worker || worker->Terminated()) {
                    failure = "no worker runs";
                } else if (idleCase == TIdleCase::MissingFolder &&
                           worker->LastOpenResult() != TOpenResult::FileNotFound) {
                    failure = "the missing folder was opened";
                } else if (idleCase == TIdleCase::EmptyFolder && !rig.Problems.empty()) {
                    failure = "cannot watch: " + rig.Problems.front();
                }
            }
            rig.RunFor(kIdleSettle);
            threads = CountThreads();
            const double cpuStart = ProcessCpuSeconds();
            const TClock::time_point start = TClock::now();
            rig.RunFor(kIdleWindow);
            cpuSeconds = ProcessCpuSeconds() - cpuStart;
            windowSeconds = Seconds(TClock::now() - start);
            if (failure.empty() && idleCase == TIdleCase::EmptyFolder) {
                // The idle watcher was watching all along: a change is still seen.
                CreateEmptyFile(root + "/after_idle.mp3");
                if (!rig.WaitForCount(1)) {
                    failure = "the idle watcher missed a file created after the window";
                }
            }
            if (idleCase != TIdleCase::NoWatcher && !rig.StopAndSettle() && failure.empty()) {
                failure = "the worker did not end";
            }
        }
        RemoveTree(root);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.counters["cpu_s"] = cpuSeconds;
        state.counters["window_s"] = windowSeconds;
        state.counters["threads"] = static_cast<double>(threads);
    }
}

const std::string kNone = "IdleCpu/no_watcher_2s";
const std::string kEmpty = "IdleCpu/empty_folder_2s";
const std::string kMissing = "IdleCpu/missing_folder_2s";

} // namespace

void RegisterWatchIdleBenchmarks(std::vector<TRatioPair>& pairs) {
    RegisterExperiment(kNone.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::NoWatcher); });
    RegisterExperiment(kEmpty.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::EmptyFolder); });
    RegisterExperiment(kMissing.c_str(), [](benchmark::State& state) {
        BmIdleCpu(state, TIdleCase::MissingFolder);
    });
    const TRatioPair table[] = {
        {.Label = "h0", .Subject = kNone, .Baseline = kNone,
         .Note = "CPU share of the window with no watcher",
         .SubjectCounter = "cpu_s", .BaselineCounter = "window_s"},
        {.Label = "h1", .Subject = kEmpty, .Baseline = kEmpty,
         .Note = "CPU share of an idle watcher: must be near h0",
         .SubjectCounter = "cpu_s", .BaselineCounter = "window_s"},
        {.Label = "h2", .Subject = kMissing, .Baseline = kMissing,
         .Note = "CPU share of a watcher of a missing folder: must be near h0",
         .SubjectCounter = "cpu_s", .BaselineCounter = "window_s"},
        {.Label = "h3", .Subject = kEmpty, .Baseline = kNone,
         .Note = "CPU seconds against the window with no watcher; both near zero, so noisy",
         .SubjectCounter = "cpu_s", .BaselineCounter = "cpu_s"},
        {.Label = "h4", .Subject = kMissing, .Baseline = kNone,
         .Note = "the same for the missing folder",
         .SubjectCounter = "cpu_s", .BaselineCounter = "cpu_s"},
    };
    pairs.insert(pairs.end(), std::begin(table), std::end(table));
}

} // namespace sonavire::bench
