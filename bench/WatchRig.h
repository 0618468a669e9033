// The shared rig of the watcher experiments: the folder watcher on real folders with its real
// worker thread, its events run on a TMainQueue of the benchmark's thread as the command-line
// companion runs them, and the small measuring helpers the experiments share. Each experiment
// measures a whole run in one iteration and reports what it saw as counters; its ratio pairs
// compare those counters with a baseline measured in the same run.
#pragma once

#include "BenchFiles.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonavire::bench {

using TClock = std::chrono::steady_clock;

// How long any single expected event may take before it counts as lost.
inline constexpr std::chrono::seconds kPatience{10};

double Microseconds(TClock::duration d);
double Milliseconds(TClock::duration d);
double Seconds(TClock::duration d);
// CPU time this process has used, all threads.
double ProcessCpuSeconds();
// The nearest-rank percentile (0 < p <= 1) of `values`, which it sorts.
double Percentile(std::vector<double>& values, double p);
// Threads of this process now.
std::size_t CountThreads();
// Folders this process watches now, over all its inotify descriptors (each watcher also watches
// the folders on the way to its own: a handful).
std::size_t CountWatches();
// Waits, looking every `interval` from the calling thread, until this process watches at least
// `count` folders; false when that does not happen within `patience`. (A look at 10,000 watches
// reads about a megabyte of /proc text: not too often, on a busy machine.)
bool WaitForWatches(std::size_t count, std::chrono::milliseconds patience,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(10));
// The ids of this process's threads now.
std::vector<int> ThreadIds();
// Waits until this process watches at least `count` folders, looking at the watches only when
// every thread not in `before` (the watcher's worker) is asleep: a look at the watches reads
// their text from /proc (about a megabyte for 10,000), whose making holds the lock the worker
// needs to add a watch, so looking every few milliseconds slowed the arming it measured by half.
// The threads' states are looked at every millisecond, the watches at most every 10 ms. False
// when the count is not reached within `patience`.
bool WaitForArming(const std::vector<int>& before, std::size_t count,
                   std::chrono::milliseconds patience);
// The watches a watcher of the tree at `root` (an absolute path) with `folders` folders below it
// holds once it is armed: those folders, the root, and the folders on the way to the root.
std::size_t WatchesOfArmedTree(const std::string& root, std::size_t folders);
// A folder of its own for each experiment, under the run's scratch folder.
std::string NewFolder(const std::string& stem);
// Creates an empty file the way a downloader starts one: open with O_CREAT, then close.
void CreateEmptyFile(const std::string& path);
// Sets counter `name` to the median of `values` (nothing when there are none).
void SetMedianCounter(benchmark::State& state, const char* name, std::vector<double> values);

// Registers one experiment, run once per repetition. A file that cannot be made or removed
// throws; the benchmark then fails with that message instead of ending the whole run.
benchmark::internal::Benchmark* RegisterExperiment(const char* name,
                                                   std::function<void(benchmark::State&)> body);

// A watcher as the program runs it: events are posted to the queue of this thread, which
// captures them into the list. Destroyed watcher first, queue last.
struct TWatchRig {
    TMainQueue Queue;
    TCaptureList List;
    std::size_t Events = 0;                        // OnChange calls
    std::optional<TClock::time_point> LastCapture; // when the list last grew
    std::vector<std::string> Problems;
    TFileSystemWatcher Watcher{[this](std::function<void()> call) { Queue.Post(std::move(call)); }};

    void Start(const std::string& folder) {
        Watcher.SetWatchedDir(folder);
        Watcher.SetWatchSubTree(true);
        Watcher.SetNotifyFilters({nfFileNameChange});
        Watcher.SetOnProblem(
            [this](const TWatchProblem& problem) { Problems.push_back(problem.Text); });
        Watcher.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
            ++Events;
            List.NoteGone(op, a, b);
            if (List.Capture(op, a, b) > 0) {
                LastCapture = TClock::now();
            }
        });
        Watcher.SetActived(true);
    }

    bool WaitForCount(std::size_t count, std::chrono::milliseconds patience = kPatience) {
        return Queue.RunUntil([&] { return List.Count() >= count; }, patience);
    }

    // Keeps the main thread in its event loop for `window` without looking at anything in
    // between (no polling of its own), as a program with nothing to do would sit.
    void RunFor(TClock::duration window) {
        Queue.Run(std::chrono::duration_cast<std::chrono::milliseconds>(window),
                  [this] { Queue.Quit(); });
    }

    // Stops watching and runs the queue until the worker has ended and freed itself, so that no
    // thread or watch of this experiment is left to disturb the next one. False when the worker
    // does not go away. `stopTook`, when given, receives how long SetActived(false) took.
    bool StopAndSettle(TClock::duration* stopTook = nullptr) {
        const std::weak_ptr<TShellChangeThread> worker = Watcher.Worker();
        const TClock::time_point start = TClock::now();
        Watcher.SetActived(false);
        if (stopTook != nullptr) {
            *stopTook = TClock::now() - start;
        }
        return Queue.RunUntil([&] { return worker.expired(); }, kPatience);
    }
};

} // namespace sonavire::bench
