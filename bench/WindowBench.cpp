// The window's main-thread work with a long list: one prune tick of the timer, and a burst of
// captures, on lists of 100,000 and of 1,000 entries; and the longest time the window stops
// answering while 搜索音乐 lists 110,000 files. The real Qt window is used (on the offscreen
// platform) so that the list view's own bookkeeping is counted; the events that the changes post
// are processed inside the timed region.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "WatchRig.h"
#include "front/qt/QtMainWindow.h"
#include "util/zepFile.h"
#include "util/zepFindFile.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A timer firing every millisecond on the window's thread: the longest gap between two firings
// is the longest time the window did not answer.
class TStallMeter {
public:
    TStallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longestMs_ = std::max(longestMs_, static_cast<double>(clock_.nsecsElapsed()) / 1e6);
            clock_.restart();
        });
        clock_.start();
        timer_.start();
    }
    // The longest gap since the last call, which starts a new measure.
    double TakeLongestMs() {
        clock_.restart();
        return std::exchange(longestMs_, 0.0);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double longestMs_ = 0;
};

// 搜索音乐 over the run's 110,000 files (all of them ".mp3"), as the window runs it, against
// the same search done on the window's thread (as it once was): the longest gap of a 1 ms timer
// during each, and how long each took.
void BmSearchStall(benchmark::State& state) {
    App();
    MakeFiles();
    const std::string cache = Scratch() / "window";
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache));
    constexpr std::size_t kFiles = kLargeList + kBurst;
    TWindow window(0);
    TForm_main& form = window.Window.Form();
    TStallMeter meter;
    std::vector<double> idleMs, inlineMs, inlineStallMs, searchMs, searchStallMs;
    using TClock = std::chrono::steady_clock;
    const auto runFor = [](std::chrono::milliseconds span) {
        const auto until = TClock::now() + span;
        while (TClock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    };
    for (auto _ : state) {
        runFor(std::chrono::milliseconds(300));
        idleMs.push_back(meter.TakeLongestMs());

        // The baseline: the walk and the list filled on the window's thread.
        TCaptureList& list = form.CapturedFiles();
        list.Clear();
        QCoreApplication::processEvents();
        meter.TakeLongestMs();
        auto start = TClock::now();
        FindFiles(cache, "*.mp3", [&](const std::string& path, TFindKind kind, bool&) {
            if (kind == fkMatch && !list.IsListed(path)) {
                list.Append(path);
            }
        });
        QCoreApplication::processEvents();
        inlineMs.push_back(Milliseconds(TClock::now() - start));
        runFor(std::chrono::milliseconds(20));
        inlineStallMs.push_back(meter.TakeLongestMs());

        // The subject: the window's own search, its results handed over in batches.
        start = TClock::now();
        form.Button1Click();
        while (form.Searching()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        searchMs.push_back(Milliseconds(TClock::now() - start));
        searchStallMs.push_back(meter.TakeLongestMs());
        if (list.Count() != kFiles) {
            state.SkipWithError("the search did not list every file");
            return;
        }
    }
    SetMedianCounter(state, "idle_stall_ms", std::move(idleMs));
    SetMedianCounter(state, "inline_ms", std::move(inlineMs));
    SetMedianCounter(state, "inline_stall_ms", std::move(inlineStallMs));
    SetMedianCounter(state, "search_ms", std::move(searchMs));
    SetMedianCounter(state, "search_stall_ms", std::move(searchStallMs));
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
    benchmark::RegisterBenchmark("WindowSearchStall/110k_files", BmSearchStall)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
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
    pairs.push_back({.Label = "w4",
                     .Subject = "WindowSearchStall/110k_files",
                     .Baseline = "WindowSearchStall/110k_files",
                     .Note = "the window's longest stall while 搜索音乐 lists 110,000 files, over "
                             "that stall when the search ran on the window's thread; the stall "
                             "itself must stay under 100 ms",
                     .SubjectCounter = "search_stall_ms",
                     .BaselineCounter = "inline_stall_ms"});
}

} // namespace sonavire::bench
