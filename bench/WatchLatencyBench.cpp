// Capture latency: from creating a file two levels below the watched folder to the moment its
// path enters the capture list, against the same creation handed to the main thread by a plain
// relay thread (a pipe and the same queue, no watching) and against the creation alone.
#include "Benchmarks.h"
#include "WatchRig.h"

#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace sonavire::bench {
namespace {

constexpr int kLatencyFiles = 1000;
constexpr int kLatencyWarmUp = 20; // created and waited for before the measured ones

std::string LatencyFileName(int index) {
    return "x_" + std::to_string(index) + ".mp3";
}

// Makes `root`/a/b, where each experiment creates its files two folders below the root.
std::string MakeLeafFolder(const std::string& root) {
    MakeFolder(root + "/a");
    MakeFolder(root + "/a/b");
    return root + "/a/b";
}

void SetLatencyCounters(benchmark::State& state, std::vector<double>& latenciesUs) {
    state.counters["files"] = static_cast<double>(latenciesUs.size());
    state.counters["p50_us"] = Percentile(latenciesUs, 0.50);
    state.counters["p99_us"] = Percentile(latenciesUs, 0.99);
    state.counters["max_us"] = latenciesUs.back();
}

void BmWatchCaptureLatency(benchmark::State& state) {
    for (auto _ : state) {
        const std::string root = NewFolder("latency");
        const std::string leaf = MakeLeafFolder(root);
        std::vector<double> latenciesUs;
        std::string failure;
        {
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
        const std::string leaf = MakeLeafFolder(root);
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
        const std::string leaf = MakeLeafFolder(root);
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

const std::string kWatch = "WatchCaptureLatency/1000_files";
const std::string kRelay = "RelayLatency/1000_files";
const std::string kCreate = "CreateFileLatency/1000_files";

} // namespace

void RegisterWatchLatencyBenchmarks(std::vector<TRatioPair>& pairs) {
    RegisterExperiment(kWatch.c_str(), BmWatchCaptureLatency);
    RegisterExperiment(kRelay.c_str(), BmRelayLatency);
    RegisterExperiment(kCreate.c_str(), BmCreateFileLatency);
    const TRatioPair table[] = {
        {.Label = "e1",
         .Subject = kWatch,
         .Baseline = kRelay,
         .Note = "median latency over the same hand-over to the main thread",
         .SubjectCounter = "p50_us",
         .BaselineCounter = "p50_us"},
        {.Label = "e2",
         .Subject = kWatch,
         .Baseline = kRelay,
         .Note = "99th percentile, same baseline",
         .SubjectCounter = "p99_us",
         .BaselineCounter = "p99_us"},
        {.Label = "e3",
         .Subject = kWatch,
         .Baseline = kCreate,
         .Note = "median latency over the creation alone",
         .SubjectCounter = "p50_us",
         .BaselineCounter = "p50_us"},
        {.Label = "e4",
         .Subject = kWatch,
         .Baseline = kCreate,
         .Note = "99th percentile over the creation alone",
         .SubjectCounter = "p99_us",
         .BaselineCounter = "p99_us"},
    };
    pairs.insert(pairs.end(), std::begin(table), std::end(table));
}

} // namespace sonavire::bench
