// The CPU share of an idle watcher and of one whose folder is missing, against the same window
// with no watcher at all; and the CPU share of an idle `sonavire-cli watch` (its watcher, and its
// list's upkeep once a second) with 300,000 captured files against the same with 1,000.
#include "Benchmarks.h"
#include "WatchRig.h"

#include <map>
#include <thread>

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

// A tree of `files` empty files (1,000 a folder), made once per size, older than the arming's
// allowance for coarse file-system clocks (so that arming reports none of them).
struct TListTree {
    std::string Root;
    std::size_t Folders = 0;
    std::vector<std::string> Files;
};

const TListTree& ListTree(std::size_t files) {
    static std::map<std::size_t, TListTree> trees;
    TListTree& tree = trees[files];
    if (tree.Root.empty()) {
        tree.Root = Scratch() / ("list_" + std::to_string(files));
        MakeFolder(tree.Root);
        for (std::size_t i = 0; i < files; ++i) {
            if (i % 1000 == 0) {
                MakeFolder(tree.Root + "/d" + std::to_string(i / 1000));
                ++tree.Folders;
            }
            tree.Files.push_back(tree.Root + "/d" + std::to_string(i / 1000) + "/f" +
                                 std::to_string(i) + ".mp3");
            CreateEmptyFile(tree.Files.back());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    return tree;
}

constexpr int kListTicks = 3; // the CLI's upkeep runs once a second

enum class TUpkeep { Watched, FullPrune };

// `sonavire-cli watch` idle: its watcher armed on the tree, its list holding every file of it,
// its main thread in its queue with the upkeep of the list every second.
void BmIdleList(benchmark::State& state, std::size_t files, TUpkeep upkeep) {
    const TListTree& tree = ListTree(files);
    for (auto _ : state) {
        std::string failure;
        double cpuSeconds = 0;
        double windowSeconds = 0;
        {
            TWatchRig rig;
            const std::size_t watches =
                CountWatches() + WatchesOfArmedTree(tree.Root, tree.Folders);
            for (const std::string& file : tree.Files) {
                rig.List.Append(file);
            }
            rig.Start(tree.Root);
            if (!WaitForWatches(watches, std::chrono::seconds(60))) {
                failure = "the tree was not armed";
            }
            rig.RunFor(kIdleSettle);
            int ticks = 0;
            const double cpuStart = ProcessCpuSeconds();
            const TClock::time_point start = TClock::now();
            rig.Queue.Run(std::chrono::milliseconds(1000), [&] {
                if (upkeep == TUpkeep::Watched) {
                    rig.List.PruneWatched();
                } else {
                    rig.List.Prune();
                }
                if (++ticks == kListTicks) {
                    rig.Queue.Quit();
                }
            });
            cpuSeconds = ProcessCpuSeconds() - cpuStart;
            windowSeconds = Seconds(TClock::now() - start);
            if (failure.empty() && rig.List.Count() != files) {
                failure = "the list changed while idle";
            } else if (failure.empty() && (rig.Events != 0 || !rig.Problems.empty())) {
                failure = "the idle watcher reported something";
            }
            if (!rig.StopAndSettle() && failure.empty()) {
                failure = "the worker did not end";
            }
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.counters["cpu_s"] = cpuSeconds;
        state.counters["window_s"] = windowSeconds;
        state.counters["entries"] = static_cast<double>(files);
    }
}

const std::string kNone = "IdleCpu/no_watcher_2s";
const std::string kEmpty = "IdleCpu/empty_folder_2s";
const std::string kMissing = "IdleCpu/missing_folder_2s";
const std::string kList1k = "IdleList/1k_files_3s";
const std::string kList300k = "IdleList/300k_files_3s";
const std::string kList300kFull = "IdleList/300k_files_full_prune_3s";

} // namespace

void RegisterWatchIdleBenchmarks(std::vector<TRatioPair>& pairs) {
    RegisterExperiment(kNone.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::NoWatcher); });
    RegisterExperiment(kEmpty.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::EmptyFolder); });
    RegisterExperiment(kMissing.c_str(), [](benchmark::State& state) {
        BmIdleCpu(state, TIdleCase::MissingFolder);
    });
    RegisterExperiment(kList1k.c_str(), [](benchmark::State& state) {
        BmIdleList(state, 1000, TUpkeep::Watched);
    });
    RegisterExperiment(kList300k.c_str(), [](benchmark::State& state) {
        BmIdleList(state, 300000, TUpkeep::Watched);
    });
    RegisterExperiment(kList300kFull.c_str(), [](benchmark::State& state) {
        BmIdleList(state, 300000, TUpkeep::FullPrune);
    });
    const TRatioPair table[] = {
        {.Label = "i1", .Subject = kList300k, .Baseline = kList1k,
         .Note = "idle CPU of watch with 300,000 captured files over the same with 1,000: flat, "
                 "near 1",
         .SubjectCounter = "cpu_s", .BaselineCounter = "cpu_s"},
        {.Label = "i2", .Subject = kList300k, .Baseline = kList300k,
         .Note = "its CPU share: near h0",
         .SubjectCounter = "cpu_s", .BaselineCounter = "window_s"},
        {.Label = "i3", .Subject = kList300kFull, .Baseline = kList300k,
         .Note = "checking the whole list every second instead, as watch did before: how much "
                 "that cost",
         .SubjectCounter = "cpu_s", .BaselineCounter = "cpu_s"},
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
