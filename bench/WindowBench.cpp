// The window's main-thread work with a long list: one prune tick of the timer, and a burst of
// captures, on lists of 100,000 and of 1,000 entries. The real Qt window is used (on the
// offscreen platform) so that the list view's own bookkeeping is counted; the events that the
// changes post are processed inside the timed region.
#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "Benchmarks.h"
#include "front/qt/QtMainWindow.h"
#include "util/zepFile.h"

namespace sonavire::bench {
namespace {

constexpr int kLargeList = 100000;
constexpr int kSmallList = 1000;
constexpr int kBurst = 10000;

QApplication& App() {
    static int argc = 1;
    static char name[] = "sonavire_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

std::string ListedPath(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/window/listed/f_%06d.mp3", i);
    return Scratch().Path() + name;
}

std::string BurstPath(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/window/burst/b_%05d.mp3", i);
    return Scratch().Path() + name;
}

// The files once for the whole run: the largest list's entries and the burst's files.
void MakeFiles() {
    static bool made = false;
    if (made) {
        return;
    }
    MakeFolder(Scratch() / "window");
    MakeFolder(Scratch() / "window/listed");
    MakeFolder(Scratch() / "window/burst");
    for (int i = 0; i < kLargeList; ++i) {
        WriteFile(ListedPath(i), {});
    }
    for (int i = 0; i < kBurst; ++i) {
        WriteFile(BurstPath(i), {});
    }
    made = true;
}

struct TWindow {
    qt::TQtMainWindow Window{FormMainDescription()};

    explicit TWindow(int entries) {
        Window.show();
        Fill(entries);
    }
    void Fill(int entries) {
        TCaptureList& list = Window.Form().CapturedFiles();
        list.Clear();
        for (int i = 0; i < entries; ++i) {
            list.Append(ListedPath(i));
        }
        QCoreApplication::processEvents();
    }
};

void BmPruneTick(benchmark::State& state, int entries) {
    App();
    MakeFiles();
    TWindow window(entries);
    for (auto _ : state) {
        window.Window.Form().Timer1Timer();
        QCoreApplication::processEvents();
    }
    if (window.Window.Form().CapturedFiles().Count() != static_cast<std::size_t>(entries)) {
        state.SkipWithError("the prune deleted entries whose files exist");
    }
}

void BmCaptureBurst(benchmark::State& state, int entries) {
    App();
    MakeFiles();
    TWindow window(entries);
    TForm_main& form = window.Window.Form();
    double captureMs = 0;
    double eventsMs = 0;
    using TClock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto start = TClock::now();
        for (int i = 0; i < kBurst; ++i) {
            form.FileSystemWatcher1Change(opAdded, BurstPath(i), "");
        }
        const auto captured = TClock::now();
        QCoreApplication::processEvents();
        const auto shown = TClock::now();
        captureMs += std::chrono::duration<double, std::milli>(captured - start).count();
        eventsMs += std::chrono::duration<double, std::milli>(shown - captured).count();
        state.PauseTiming();
        const bool allCaptured =
            form.CapturedFiles().Count() == static_cast<std::size_t>(entries + kBurst);
        window.Fill(entries);
        state.ResumeTiming();
        if (!allCaptured) {
            state.SkipWithError("not every file of the burst was captured");
            break;
        }
    }
    // Where the time goes: the capture rule and the list, then the view catching up.
    state.counters["capture_ms"] = benchmark::Counter(captureMs / state.iterations());
    state.counters["view_ms"] = benchmark::Counter(eventsMs / state.iterations());
}

// What a burst of captures cannot avoid: asking the file system whether each file exists.
void BmExistenceChecks(benchmark::State& state) {
    MakeFiles();
    int found = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            found += FileExists(BurstPath(i)) ? 1 : 0;
        }
    }
    if (found != kBurst * static_cast<int>(state.iterations())) {
        state.SkipWithError("a burst file is missing");
    }
}

} // namespace

void RegisterWindowBenchmarks(std::vector<TRatioPair>& pairs) {
    for (int entries : {kSmallList, kLargeList}) {
        const std::string size = std::to_string(entries);
        benchmark::RegisterBenchmark(("WindowPruneTick/" + size).c_str(), BmPruneTick, entries)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("WindowCaptureBurst10k/" + size).c_str(), BmCaptureBurst,
                                     entries)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    benchmark::RegisterBenchmark("ExistenceChecks10k", BmExistenceChecks)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "w1",
                     .Subject = "WindowPruneTick/100000",
                     .Baseline = "WindowPruneTick/1000",
                     .Note = "one timer tick on 100,000 entries over 1,000 (target: the tick "
                             "itself under 50 ms, see its time above)"});
    pairs.push_back({.Label = "w2",
                     .Subject = "WindowCaptureBurst10k/100000",
                     .Baseline = "WindowCaptureBurst10k/1000",
                     .Note = "10,000 captures into a list of 100,000 over one of 1,000 (target: "
                             "the burst under 50 ms, see its time above)"});
    pairs.push_back({.Label = "w3",
                     .Subject = "WindowCaptureBurst10k/100000",
                     .Baseline = "ExistenceChecks10k",
                     .Note = "the burst over the 10,000 existence checks it must make"});
}

} // namespace sonavire::bench
