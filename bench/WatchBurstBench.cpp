// A burst of 10,000 files in 100 folders made during the burst: everything must be captured;
// the time until the last capture against the time the creation took.
#include "Benchmarks.h"
#include "WatchRig.h"

#include <atomic>
#include <thread>

namespace sonavire::bench {
namespace {

constexpr int kBurstTops = 10;
constexpr int kBurstSubs = 10; // per top folder
constexpr int kBurstFilesPerLeaf = 100;
constexpr int kBurstFiles = kBurstTops * kBurstSubs * kBurstFilesPerLeaf;
constexpr std::chrono::seconds kBurstPatience{60}; // for the whole burst to be captured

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

const std::string kBurst = "WatchBurst/10k_files_100_new_folders";

} // namespace

void RegisterWatchBurstBenchmarks(std::vector<TRatioPair>& pairs) {
    RegisterExperiment(kBurst.c_str(), BmWatchBurst);
    const TRatioPair table[] = {
        {.Label = "f1",
         .Subject = kBurst,
         .Baseline = kBurst,
         .Note = "must be 1.00: every file created is captured",
         .SubjectCounter = "captured",
         .BaselineCounter = "created"},
        {.Label = "f2",
         .Subject = kBurst,
         .Baseline = kBurst,
         .Note = "time to the last capture over the time the creation took",
         .SubjectCounter = "capture_ms",
         .BaselineCounter = "create_ms"},
    };
    pairs.insert(pairs.end(), std::begin(table), std::end(table));
}

} // namespace sonavire::bench
