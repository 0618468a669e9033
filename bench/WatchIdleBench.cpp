// The CPU share of an idle watcher and of one whose folder is missing, against the same window
// with no watcher at all; the CPU share of an idle `sonavire-cli watch` (its watcher, and its
// list's upkeep once a second) with 300,000 captured files against the same with 1,000; and the
// same idle `watch` with 50,000 cache entries it waits for (left unfinished by their browser)
// against the same tree with none waiting.
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "WatchRig.h"
#include "watch/CacheJudge.h"

#include <cstdio>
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
        state.counters["cpu_per_s"] = cpuSeconds / windowSeconds;
        state.counters["entries"] = static_cast<double>(files);
    }
}

// A tree of `files` cache entries the browser never finished (a Chromium stream file with a
// small body and no end records, as a browser killed while writing leaves them; 1,000 a folder),
// made once per size, older than the arming's allowance.
const TListTree& WaitingTree(std::size_t files) {
    static std::map<std::size_t, TListTree> trees;
    TListTree& tree = trees[files];
    if (tree.Root.empty()) {
        tree.Root = Scratch() / ("waiting_" + std::to_string(files));
        MakeFolder(tree.Root);
        const std::string unfinished = test::ChromiumStreamFile(
            test::ChromiumKey("https://music.example/track.mp3"), std::string(1024, '\x55'),
            test::ChromiumResponseInfo("HTTP/1.1 200", {{"content-type", "audio/mpeg"}}),
            {.Ended = false});
        for (std::size_t i = 0; i < files; ++i) {
            const std::string folder = tree.Root + "/d" + std::to_string(i / 1000);
            if (i % 1000 == 0) {
                MakeFolder(folder);
                ++tree.Folders;
            }
            char name[32];
            std::snprintf(name, sizeof name, "/%016zx_0", i + 1);
            tree.Files.push_back(folder + name);
            test::WriteFile(tree.Files.back(), unfinished);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    return tree;
}

constexpr int kWaitingTicks = 5;

enum class TWaitingCase {
    None,    // the tree watched, no entry waiting
    Settled, // every entry waiting for minutes already: each judged by its schedule
    Fresh,   // every entry just reported: each judged at every tick, as before the back-off
};

// `sonavire-cli watch` idle on a tree of unfinished cache entries: its watcher armed on the tree,
// its list waiting for `files` of them (reported created before the window; a judge that counts
// its judgements and asks the real one), the upkeep of `watch` once a second. For Settled the
// entries were reported over a minute and have waited three more on the list's clock, which the
// set-up runs ahead of the real one tick by tick (outside the window).
void BmIdleWaiting(benchmark::State& state, std::size_t files, TWaitingCase waitingCase) {
    const TListTree& tree = WaitingTree(files);
    for (auto _ : state) {
        std::string failure;
        double cpuSeconds = 0;
        double windowSeconds = 0;
        std::size_t judged = 0;
        std::size_t waiting = 0;
        double upkeepSeconds = 0;
        {
            TWatchRig rig;
            bool live = false;
            TClock::time_point simulated = TClock::now();
            TClock::duration ahead{};
            rig.List.SetClock([&] { return live ? TClock::now() + ahead : simulated; });
            rig.List.SetJudge([&](const std::string& path) {
                ++judged;
                return JudgeCacheFile(path);
            });
            if (waitingCase == TWaitingCase::Settled) {
                // A minute of reports, then three of waiting, a tick a second as `watch` runs.
                const std::size_t perTick = (tree.Files.size() + 59) / 60;
                std::size_t reported = 0;
                for (int tick = 0; tick < 240; ++tick) {
                    for (std::size_t i = 0; i < perTick && reported < tree.Files.size(); ++i) {
                        rig.List.Capture(opAdded, tree.Files[reported++], "");
                    }
                    simulated += std::chrono::seconds(1);
                    rig.List.Recheck();
                }
                ahead = simulated - TClock::now();
            }
            live = true;
            if (waitingCase == TWaitingCase::Fresh) {
                for (const std::string& file : tree.Files) {
                    rig.List.Capture(opAdded, file, "");
                }
            }
            const std::size_t watches =
                CountWatches() + WatchesOfArmedTree(tree.Root, tree.Folders);
            rig.Start(tree.Root);
            if (!WaitForWatches(watches, std::chrono::seconds(60))) {
                failure = "the tree was not armed";
            }
            rig.RunFor(kIdleSettle);
            waiting = rig.List.WaitingCount();
            judged = 0;
            int ticks = 0;
            TClock::duration upkeep{};
            const double cpuStart = ProcessCpuSeconds();
            const TClock::time_point start = TClock::now();
            rig.Queue.Run(std::chrono::milliseconds(1000), [&] {
                const TClock::time_point tickStart = TClock::now();
                rig.List.PruneWatched();
                rig.List.Recheck();
                upkeep += TClock::now() - tickStart;
                if (++ticks == kWaitingTicks) {
                    rig.Queue.Quit();
                }
            });
            cpuSeconds = ProcessCpuSeconds() - cpuStart;
            windowSeconds = Seconds(TClock::now() - start);
            upkeepSeconds = Seconds(upkeep);
            const std::size_t expected = waitingCase == TWaitingCase::None ? 0 : files;
            if (failure.empty() && (waiting != expected || rig.List.WaitingCount() != expected)) {
                failure = "the list waits for " + std::to_string(rig.List.WaitingCount()) +
                          " entries, not " + std::to_string(expected);
            } else if (failure.empty() && rig.List.Count() != 0) {
                failure = "an unfinished entry was listed";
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
        state.counters["cpu_per_s"] = cpuSeconds / windowSeconds;
        state.counters["waiting"] = static_cast<double>(waiting);
        state.counters["judged_per_s"] = static_cast<double>(judged) / windowSeconds;
        state.counters["upkeep_s"] = upkeepSeconds;
    }
}

const std::string kNone = "IdleCpu/no_watcher_2s";
const std::string kEmpty = "IdleCpu/empty_folder_2s";
const std::string kMissing = "IdleCpu/missing_folder_2s";
const std::string kList1k = "IdleList/1k_files_3s";
const std::string kList300k = "IdleList/300k_files_3s";
const std::string kList300kFull = "IdleList/300k_files_full_prune_3s";
const std::string kWaitingNone = "IdleWaiting/50k_entries_none_waiting_5s";
const std::string kWaitingSettled = "IdleWaiting/50k_entries_waiting_5s";
const std::string kWaitingFresh = "IdleWaiting/50k_entries_waiting_every_tick_5s";
constexpr std::size_t kWaitingEntries = 50000;

} // namespace

void RegisterWatchIdleBenchmarks(std::vector<TRatioPair>& pairs) {
    RegisterExperiment(kNone.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::NoWatcher); });
    RegisterExperiment(kEmpty.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::EmptyFolder); });
    RegisterExperiment(kMissing.c_str(),
                       [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::MissingFolder); });
    RegisterExperiment(kList1k.c_str(),
                       [](benchmark::State& state) { BmIdleList(state, 1000, TUpkeep::Watched); });
    RegisterExperiment(kList300k.c_str(), [](benchmark::State& state) {
        BmIdleList(state, 300000, TUpkeep::Watched);
    });
    RegisterExperiment(kList300kFull.c_str(), [](benchmark::State& state) {
        BmIdleList(state, 300000, TUpkeep::FullPrune);
    });
    RegisterExperiment(kWaitingNone.c_str(), [](benchmark::State& state) {
        BmIdleWaiting(state, kWaitingEntries, TWaitingCase::None);
    });
    RegisterExperiment(kWaitingSettled.c_str(), [](benchmark::State& state) {
        BmIdleWaiting(state, kWaitingEntries, TWaitingCase::Settled);
    });
    RegisterExperiment(kWaitingFresh.c_str(), [](benchmark::State& state) {
        BmIdleWaiting(state, kWaitingEntries, TWaitingCase::Fresh);
    });
    const TRatioPair table[] = {
        {.Label = "i1",
         .Subject = kList300k,
         .Baseline = kList1k,
         .Note = "idle CPU of watch with 300,000 captured files over the same with 1,000: flat, "
                 "near 1",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
        {.Label = "i2",
         .Subject = kList300k,
         .Baseline = kList300k,
         .Note = "its CPU share: near h0",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "window_s"},
        {.Label = "i3",
         .Subject = kList300kFull,
         .Baseline = kList300k,
         .Note = "checking the whole list every second instead, as watch did before: how much "
                 "that cost",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
        {.Label = "i4",
         .Subject = kWaitingSettled,
         .Baseline = kWaitingNone,
         .Note = "idle CPU of watch waiting for 50,000 unfinished cache entries (waiting for "
                 "minutes) over the same watch waiting for none: near 1",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
        {.Label = "i5",
         .Subject = kWaitingSettled,
         .Baseline = kWaitingSettled,
         .Note = "its CPU share: near h0",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "window_s"},
        {.Label = "i6",
         .Subject = kWaitingFresh,
         .Baseline = kWaitingSettled,
         .Note = "judging every waiting entry at every tick instead, as watch did before (and "
                 "still does in an entry's first seconds): how much that cost",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
        {.Label = "i7",
         .Subject = kWaitingSettled,
         .Baseline = kList1k,
         .Note = "CPU per second of that watch over the idle watch of i1 with 1,000 listed files "
                 "(whose upkeep checks them all each second): below 1",
         .SubjectCounter = "cpu_per_s",
         .BaselineCounter = "cpu_per_s"},
        {.Label = "h0",
         .Subject = kNone,
         .Baseline = kNone,
         .Note = "CPU share of the window with no watcher",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "window_s"},
        {.Label = "h1",
         .Subject = kEmpty,
         .Baseline = kEmpty,
         .Note = "CPU share of an idle watcher: must be near h0",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "window_s"},
        {.Label = "h2",
         .Subject = kMissing,
         .Baseline = kMissing,
         .Note = "CPU share of a watcher of a missing folder: must be near h0",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "window_s"},
        {.Label = "h3",
         .Subject = kEmpty,
         .Baseline = kNone,
         .Note = "CPU seconds against the window with no watcher; both near zero, so noisy",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
        {.Label = "h4",
         .Subject = kMissing,
         .Baseline = kNone,
         .Note = "the same for the missing folder",
         .SubjectCounter = "cpu_s",
         .BaselineCounter = "cpu_s"},
    };
    pairs.insert(pairs.end(), std::begin(table), std::end(table));
}

} // namespace sonavire::bench
