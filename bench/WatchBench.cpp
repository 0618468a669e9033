// The folder watcher on real folders with its real worker thread, its events run on a TMainQueue
// of the benchmark's thread as the command-line companion runs them. Each benchmark measures a
// whole experiment in one iteration and reports what it saw as counters; the ratio table
// compares those counters with a baseline measured in the same run:
//
//  - capture latency: from creating a file two levels below the watched folder to the moment
//    its path enters the capture list, against the same creation handed to the main thread by
//    a plain relay thread (a pipe and the same queue, no watching) and against the creation
//    alone;
//  - a burst of 10,000 files in 100 folders made during the burst: everything must be
//    captured; the time until the last capture against the time the creation took;
//  - arming a tree of 10,000 folders: SetActived(true) against `inotifywait -r` setting up its
//    watches on the same tree;
//  - the CPU share of an idle watcher and of one whose folder is missing, against the same
//    window with no watcher at all.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sonavire::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// How long any single expected event may take before it counts as lost.
constexpr auto kPatience = 10s;

constexpr int kLatencyFiles = 1000;
constexpr int kLatencyWarmUp = 20; // created and waited for before the measured ones

constexpr int kBurstTops = 10;
constexpr int kBurstSubs = 10; // per top folder
constexpr int kBurstFilesPerLeaf = 100;
constexpr int kBurstFiles = kBurstTops * kBurstSubs * kBurstFilesPerLeaf;
constexpr auto kBurstPatience = 60s; // for the whole burst to be captured

constexpr int kArmTops = 100;
constexpr int kArmSubs = 100; // per top folder: 10,000 folders below the root
constexpr int kArmIterations = 10;

constexpr auto kIdleWindow = 2s;
constexpr auto kIdleSettle = 100ms; // the worker starts up before the window opens

double Microseconds(TClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}
double Milliseconds(TClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double Seconds(TClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The nearest-rank percentile (0 < p <= 1) of `values`, which it sorts.
double Percentile(std::vector<double>& values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::size_t CountThreads() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

// A folder of its own for each experiment, under the run's scratch folder.
std::string NewFolder(const std::string& stem) {
    static int serial = 0;
    const std::string path = Scratch() / (stem + "_" + std::to_string(++serial));
    MakeFolder(path);
    return path;
}

// Creates an empty file the way a downloader starts one: open with O_CREAT, then close.
void CreateEmptyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
}

std::string LatencyFileName(int index) {
    return "x_" + std::to_string(index) + ".mp3";
}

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
        Watcher.SetOnProblem([this](const std::string& text, bool) { Problems.push_back(text); });
        Watcher.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
            ++Events;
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

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// -------------------------------------------------------------------------------------------
// Capture latency

void SetLatencyCounters(benchmark::State& state, std::vector<double>& latenciesUs) {
    state.counters["files"] = static_cast<double>(latenciesUs.size());
    state.counters["p50_us"] = Percentile(latenciesUs, 0.50);
    state.counters["p99_us"] = Percentile(latenciesUs, 0.99);
    state.counters["max_us"] = latenciesUs.back();
}

void BmWatchCaptureLatency(benchmark::State& state) {
    for (auto _ : state) {
        const std::string root = NewFolder("latency");
        const std::string leaf = root + "/a/b";
        std::vector<double> latenciesUs;
        std::string failure;
        {
            MakeFolder(root + "/a");
            MakeFolder(leaf);
            TWatchRig rig;
            rig.Start(root);
            if (!rig.Problems.empty()) {
                failure = "cannot watch: " + rig.Problems.front();
            }
            for (int i = 0; failure.empty() && i < kLatencyWarmUp + kLatencyFiles; ++i) {
                const std::string path = leaf + "/" + LatencyFileName(i);
                const TClock::time_point start = TClock::now();
                CreateEmptyFile(path);
                if (!rig.WaitForCount(static_cast<std::size_t>(i) + 1)) {
                    failure = "lost event: " + path + " never captured";
                } else if (i >= kLatencyWarmUp) {
                    latenciesUs.push_back(Microseconds(*rig.LastCapture - start));
                }
            }
            if (failure.empty() && rig.Events != rig.List.Count()) {
                failure = std::to_string(rig.Events) + " events for " +
                          std::to_string(rig.List.Count()) + " files";
            }
            if (!rig.StopAndSettle() && failure.empty()) {
                failure = "the worker did not end";
            }
        }
        RemoveTree(root);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        SetLatencyCounters(state, latenciesUs);
    }
}

// The same creations handed to the main thread without any watching: a relay thread sleeps in
// poll() on a pipe as the worker sleeps on its change descriptor, is woken by the creator,
// posts the capture to the same kind of queue and the main thread runs it. The creator writes
// to the pipe as soon as open() has created the file, before close(), because that is when the
// system queues its change notification too. What the watcher adds over this is the
// notification machinery itself: the port, the batch and its decoding.
void BmRelayLatency(benchmark::State& state) {
    for (auto _ : state) {
        const std::string root = NewFolder("relay");
        const std::string leaf = root + "/a/b";
        MakeFolder(root + "/a");
        MakeFolder(leaf);
        std::vector<std::string> paths;
        for (int i = 0; i < kLatencyWarmUp + kLatencyFiles; ++i) {
            paths.push_back(leaf + "/" + LatencyFileName(i));
        }
        int pipeFds[2] = {-1, -1};
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe2 failed");
            return;
        }
        TMainQueue queue;
        TCaptureList list;
        std::optional<TClock::time_point> lastCapture;
        std::thread relay([&] {
            for (;;) {
                pollfd fd{pipeFds[0], POLLIN, 0};
                if (::poll(&fd, 1, -1) < 0) {
                    continue; // EINTR
                }
                int index = -1;
                if (::read(pipeFds[0], &index, sizeof index) != sizeof index || index < 0) {
                    return;
                }
                queue.Post([&, index] {
                    if (list.Capture(opAdded, paths[static_cast<std::size_t>(index)], {}) > 0) {
                        lastCapture = TClock::now();
                    }
                });
            }
        });
        std::vector<double> latenciesUs;
        std::string failure;
        for (int i = 0; i < kLatencyWarmUp + kLatencyFiles; ++i) {
            const std::string& path = paths[static_cast<std::size_t>(i)];
            const TClock::time_point start = TClock::now();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &i, sizeof i);
            if (fd < 0 || ::close(fd) != 0) {
                failure = "cannot create " + path;
                break;
            }
            const auto count = static_cast<std::size_t>(i) + 1;
            if (!queue.RunUntil([&] { return list.Count() >= count; }, kPatience)) {
                failure = "the relay lost a file";
                break;
            }
            if (i >= kLatencyWarmUp) {
                latenciesUs.push_back(Microseconds(*lastCapture - start));
            }
        }
        const int stop = -1;
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &stop, sizeof stop);
        relay.join();
        queue.RunPending();
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        RemoveTree(root);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        SetLatencyCounters(state, latenciesUs);
    }
}

// The creation alone, in an unwatched folder: the floor under both of the above.
void BmCreateFileLatency(benchmark::State& state) {
    for (auto _ : state) {
        const std::string root = NewFolder("create");
        const std::string leaf = root + "/a/b";
        MakeFolder(root + "/a");
        MakeFolder(leaf);
        std::vector<double> latenciesUs;
        for (int i = 0; i < kLatencyWarmUp + kLatencyFiles; ++i) {
            const std::string path = leaf + "/" + LatencyFileName(i);
            const TClock::time_point start = TClock::now();
            CreateEmptyFile(path);
            const TClock::time_point end = TClock::now();
            if (i >= kLatencyWarmUp) {
                latenciesUs.push_back(Microseconds(end - start));
            }
        }
        RemoveTree(root);
        SetLatencyCounters(state, latenciesUs);
    }
}

// -------------------------------------------------------------------------------------------
// Burst

void BmWatchBurst(benchmark::State& state) {
    for (auto _ : state) {
        const std::string root = NewFolder("burst");
        std::string failure;
        double createMs = 0;
        double captureMs = 0;
        std::size_t captured = 0;
        std::size_t events = 0;
        std::size_t missingFromList = 0;
        {
            TWatchRig rig;
            rig.Start(root);
            if (!rig.Problems.empty()) {
                failure = "cannot watch: " + rig.Problems.front();
            }
            // The creator stands for the browser: another thread, while the main thread runs
            // its queue. It makes each folder just before filling it.
            std::vector<std::string> files;
            files.reserve(kBurstFiles);
            for (int top = 0; top < kBurstTops; ++top) {
                for (int sub = 0; sub < kBurstSubs; ++sub) {
                    for (int f = 0; f < kBurstFilesPerLeaf; ++f) {
                        files.push_back(root + "/t" + std::to_string(top) + "/s" +
                                        std::to_string(sub) + "/x_" + std::to_string(f) + ".mp3");
                    }
                }
            }
            std::atomic<bool> created{false};
            std::string createError;
            const TClock::time_point start = TClock::now();
            TClock::time_point createdAt = start;
            std::thread creator([&] {
                try {
                    std::size_t next = 0;
                    for (int top = 0; top < kBurstTops; ++top) {
                        const std::string topPath = root + "/t" + std::to_string(top);
                        MakeFolder(topPath);
                        for (int sub = 0; sub < kBurstSubs; ++sub) {
                            MakeFolder(topPath + "/s" + std::to_string(sub));
                            for (int f = 0; f < kBurstFilesPerLeaf; ++f) {
                                CreateEmptyFile(files[next++]);
                            }
                        }
                    }
                } catch (const std::exception& e) {
                    createError = e.what();
                }
                createdAt = TClock::now();
                created.store(true);
            });
            const bool all = rig.Queue.RunUntil(
                [&] {
                    return created.load() &&
                           (rig.List.Count() >= files.size() || !createError.empty());
                },
                kBurstPatience);
            creator.join();
            // Whatever is still queued is captured too, so that a shortfall is a true loss.
            rig.Queue.RunPending();
            captured = rig.List.Count();
            events = rig.Events;
            for (const std::string& file : files) {
                missingFromList += rig.List.IsListed(file) ? 0 : 1;
            }
            createMs = Milliseconds(createdAt - start);
            if (rig.LastCapture) {
                captureMs = Milliseconds(*rig.LastCapture - start);
            }
            if (!createError.empty()) {
                failure = "creating the burst failed: " + createError;
            } else if (!all || missingFromList != 0) {
                failure = "lost events: captured " + std::to_string(captured) + " of " +
                          std::to_string(files.size()) + " files (" +
                          std::to_string(missingFromList) + " never captured)";
            }
            if (!rig.StopAndSettle() && failure.empty()) {
                failure = "the worker did not end";
            }
        }
        RemoveTree(root);
        state.counters["created"] = kBurstFiles;
        state.counters["captured"] = static_cast<double>(captured);
        state.counters["events"] = static_cast<double>(events);
        state.counters["create_ms"] = createMs;
        state.counters["capture_ms"] = captureMs;
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
}

// -------------------------------------------------------------------------------------------
// Arming a large tree

struct TArmTree {
    std::string Root;
    std::string DeepestFolder;
};

const TArmTree& ArmTree() {
    static const TArmTree tree = [] {
        TArmTree t;
        t.Root = Scratch() / "arm_tree";
        MakeFolder(t.Root);
        for (int top = 0; top < kArmTops; ++top) {
            const std::string topPath = t.Root + "/d" + std::to_string(top);
            MakeFolder(topPath);
            for (int sub = 0; sub < kArmSubs; ++sub) {
                t.DeepestFolder = topPath + "/e" + std::to_string(sub);
                MakeFolder(t.DeepestFolder);
            }
        }
        // Warm the directory cache so that neither side pays for the first walk.
        std::size_t folders = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(t.Root)) {
            folders += entry.is_directory() ? 1 : 0;
        }
        if (folders != static_cast<std::size_t>(kArmTops) * (1 + kArmSubs)) {
            throw std::runtime_error("the folder tree is incomplete");
        }
        return t;
    }();
    return tree;
}

void SetMedianCounter(benchmark::State& state, const char* name, std::vector<double> values) {
    if (!values.empty()) {
        state.counters[name] = Percentile(values, 0.5);
    }
}

void BmWatchArm(benchmark::State& state) {
    const TArmTree* tree = nullptr;
    try {
        tree = &ArmTree();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> armMs;
    std::vector<double> disarmMs;
    int probe = 0;
    for (auto _ : state) {
        std::string failure;
        const std::string probePath =
            tree->DeepestFolder + "/probe_" + std::to_string(++probe) + ".mp3";
        {
            TWatchRig rig;
            const TClock::time_point start = TClock::now();
            rig.Start(tree->Root);
            const TClock::duration took = TClock::now() - start;
            state.SetIterationTime(Seconds(took));
            armMs.push_back(Milliseconds(took));
            // The tree is watched when SetActived returns: a file two levels down is reported.
            CreateEmptyFile(probePath);
            if (!rig.Problems.empty()) {
                failure = "watching the tree: " + rig.Problems.front();
            } else if (!rig.WaitForCount(1)) {
                failure = "a file in the last folder of the armed tree was not captured";
            }
            TClock::duration stopTook{};
            if (!rig.StopAndSettle(&stopTook) && failure.empty()) {
                failure = "the worker did not end";
            }
            disarmMs.push_back(Milliseconds(stopTook));
        }
        ::unlink(probePath.c_str());
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.counters["folders"] = kArmTops * (1 + kArmSubs) + 1;
    SetMedianCounter(state, "arm_ms", std::move(armMs));
    SetMedianCounter(state, "disarm_ms", std::move(disarmMs));
}

// Starts `inotifywait -r -m` on the tree and returns the time until it reports "Watches
// established." on its standard error, or an error text.
std::string RunInotifywait(const std::string& root, TClock::duration& took) {
    int errPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        return "pipe2 failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The events the watcher's port asks for on every folder; no -q, which would hide the line
    // waited for.
    std::vector<std::string> args = {"inotifywait", "-r",     "-m", "-e",   "create",
                                     "-e",          "delete", "-e", "move", root};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const TClock::time_point start = TClock::now();
    const int spawnError =
        ::posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    if (spawnError != 0) {
        ::close(errPipe[0]);
        return "cannot start inotifywait (install inotify-tools): " +
               std::string(std::strerror(spawnError));
    }
    std::string said;
    bool established = false;
    char block[512];
    while (!established) {
        const ssize_t n = ::read(errPipe[0], block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        said.append(block, static_cast<std::size_t>(n));
        established = said.find("Watches established.") != std::string::npos;
    }
    took = TClock::now() - start;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    return established ? std::string() : "inotifywait said: " + said;
}

void BmInotifywaitArm(benchmark::State& state) {
    const TArmTree* tree = nullptr;
    try {
        tree = &ArmTree();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> armMs;
    for (auto _ : state) {
        TClock::duration took{};
        const std::string failure = RunInotifywait(tree->Root, took);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(Seconds(took));
        armMs.push_back(Milliseconds(took));
    }
    state.counters["folders"] = kArmTops * (1 + kArmSubs) + 1;
    SetMedianCounter(state, "arm_ms", std::move(armMs));
}

// -------------------------------------------------------------------------------------------
// CPU while idle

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

// Registers one experiment, run once per repetition. A file that cannot be made or removed
// throws; the benchmark then fails with that message instead of ending the whole run.
benchmark::internal::Benchmark* Register(const char* name,
                                         std::function<void(benchmark::State&)> body) {
    return benchmark::RegisterBenchmark(name,
                                        [body = std::move(body)](benchmark::State& state) {
                                            try {
                                                body(state);
                                            } catch (const std::exception& e) {
                                                state.SkipWithError(e.what());
                                            }
                                        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

} // namespace

void RegisterWatchBenchmarks(std::vector<TRatioPair>& pairs) {
    // Each iteration is a whole experiment that reports counters; repeat with
    // --benchmark_repetitions for medians over several.
    Register("WatchCaptureLatency/1000_files", BmWatchCaptureLatency);
    Register("RelayLatency/1000_files", BmRelayLatency);
    Register("CreateFileLatency/1000_files", BmCreateFileLatency);
    Register("WatchBurst/10k_files_100_new_folders", BmWatchBurst);
    // Arming is short: several iterations, each timed by hand without its set-up and teardown.
    Register("WatchArm/10k_folders", BmWatchArm)->UseManualTime()->Iterations(kArmIterations);
    Register("InotifywaitArm/10k_folders", BmInotifywaitArm)
        ->UseManualTime()
        ->Iterations(kArmIterations);
    Register("IdleCpu/no_watcher_2s",
             [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::NoWatcher); });
    Register("IdleCpu/empty_folder_2s",
             [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::EmptyFolder); });
    Register("IdleCpu/missing_folder_2s",
             [](benchmark::State& state) { BmIdleCpu(state, TIdleCase::MissingFolder); });

    const std::string latency = "WatchCaptureLatency/1000_files";
    pairs.push_back({.Label = "e1",
                     .Subject = latency,
                     .Baseline = "RelayLatency/1000_files",
                     .Note = "median latency over the same hand-over to the main thread",
                     .SubjectCounter = "p50_us",
                     .BaselineCounter = "p50_us"});
    pairs.push_back({.Label = "e2",
                     .Subject = latency,
                     .Baseline = "RelayLatency/1000_files",
                     .Note = "99th percentile, same baseline",
                     .SubjectCounter = "p99_us",
                     .BaselineCounter = "p99_us"});
    pairs.push_back({.Label = "e3",
                     .Subject = latency,
                     .Baseline = "CreateFileLatency/1000_files",
                     .Note = "median latency over the creation alone",
                     .SubjectCounter = "p50_us",
                     .BaselineCounter = "p50_us"});
    pairs.push_back({.Label = "e4",
                     .Subject = latency,
                     .Baseline = "CreateFileLatency/1000_files",
                     .Note = "99th percentile over the creation alone",
                     .SubjectCounter = "p99_us",
                     .BaselineCounter = "p99_us"});
    const std::string burst = "WatchBurst/10k_files_100_new_folders";
    pairs.push_back({.Label = "f1",
                     .Subject = burst,
                     .Baseline = burst,
                     .Note = "must be 1.00: every file created is captured",
                     .SubjectCounter = "captured",
                     .BaselineCounter = "created"});
    pairs.push_back({.Label = "f2",
                     .Subject = burst,
                     .Baseline = burst,
                     .Note = "time to the last capture over the time the creation took",
                     .SubjectCounter = "capture_ms",
                     .BaselineCounter = "create_ms"});
    pairs.push_back({.Label = "g1",
                     .Subject = "WatchArm/10k_folders",
                     .Baseline = "InotifywaitArm/10k_folders",
                     .Note = "median; the baseline includes starting the inotifywait process",
                     .SubjectCounter = "arm_ms",
                     .BaselineCounter = "arm_ms"});
    pairs.push_back({.Label = "g2",
                     .Subject = "WatchArm/10k_folders",
                     .Baseline = "WatchArm/10k_folders",
                     .Note = "SetActived(false) over SetActived(true) on the same tree: stopping "
                             "should cost a small fraction of arming",
                     .SubjectCounter = "disarm_ms",
                     .BaselineCounter = "arm_ms"});
    pairs.push_back({.Label = "h0",
                     .Subject = "IdleCpu/no_watcher_2s",
                     .Baseline = "IdleCpu/no_watcher_2s",
                     .Note = "CPU share of the window with no watcher",
                     .SubjectCounter = "cpu_s",
                     .BaselineCounter = "window_s"});
    pairs.push_back({.Label = "h1",
                     .Subject = "IdleCpu/empty_folder_2s",
                     .Baseline = "IdleCpu/empty_folder_2s",
                     .Note = "CPU share of an idle watcher: must be near h0",
                     .SubjectCounter = "cpu_s",
                     .BaselineCounter = "window_s"});
    pairs.push_back({.Label = "h2",
                     .Subject = "IdleCpu/missing_folder_2s",
                     .Baseline = "IdleCpu/missing_folder_2s",
                     .Note = "CPU share of a watcher of a missing folder: must be near h0",
                     .SubjectCounter = "cpu_s",
                     .BaselineCounter = "window_s"});
    pairs.push_back({.Label = "h3",
                     .Subject = "IdleCpu/empty_folder_2s",
                     .Baseline = "IdleCpu/no_watcher_2s",
                     .Note = "CPU seconds against the window with no watcher; both near zero, so "
                             "noisy",
                     .SubjectCounter = "cpu_s",
                     .BaselineCounter = "cpu_s"});
    pairs.push_back({.Label = "h4",
                     .Subject = "IdleCpu/missing_folder_2s",
                     .Baseline = "IdleCpu/no_watcher_2s",
                     .Note = "the same for the missing folder",
                     .SubjectCounter = "cpu_s",
                     .BaselineCounter = "cpu_s"});
}

} // namespace sonavire::bench
