// The watcher on real folders with real threads. Waits are bounded and event-driven: the main
// queue runs until the expected events arrived, never a fixed sleep standing in for a check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#ifdef __linux__
#include <dirent.h>
#endif

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

constexpr auto kPatience = 10s;

struct TEvent {
    TFileOperation Op;
    std::string Name1, Name2;
    friend bool operator==(const TEvent&, const TEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const TEvent& e) {
    return out << e.Op << " " << e.Name1 << " -> " << e.Name2;
}

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() : watcher([this](std::function<void()> call) { Post(std::move(call)); }) {}

    void Post(std::function<void()> call) {
        ++posted;
        queue.Post([this, call = std::move(call)] {
            call();
            ++ran;
        });
    }

    void Start(const std::string& folder, TNotifyFilters filters = {nfFileNameChange}) {
        watcher.SetWatchedDir(folder);
        watcher.SetNotifyFilters(filters);
        watcher.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
            events.push_back({op, a, b});
        });
        watcher.SetActived(true);
    }

    bool WaitFor(const std::function<bool()>& done) { return queue.RunUntil(done, kPatience); }
    bool WaitForEvents(std::size_t count) {
        return WaitFor([&] { return events.size() >= count; });
    }
    bool Seen(const TEvent& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }

    TTempDir dir;
    TMainQueue queue;
    std::atomic<int> posted{0};
    std::atomic<int> ran{0};
    std::vector<TEvent> events;
    TFileSystemWatcher watcher; // last: destroyed first, while the queue still exists
};

TEST_F(WatcherTest, ReportsChangesWithFullPathsAcrossTheTree) {
    test::MakeFolder(dir / "a/b");
    Start(dir.Path());
    test::WriteFile(dir / "a/b/song.mp3", "x");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(events[0], (TEvent{opAdded, dir / "a/b/song.mp3", ""}));

    std::filesystem::rename(dir / "a/b/song.mp3", dir / "a/b/renamed.mp3");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[1], (TEvent{opRenamed, dir / "a/b/song.mp3", dir / "a/b/renamed.mp3"}));

    test::RemoveFile(dir / "a/b/renamed.mp3");
    ASSERT_TRUE(WaitForEvents(3));
    EXPECT_EQ(events[2], (TEvent{opRemoved, dir / "a/b/renamed.mp3", ""}));
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(WatcherTest, MovesAcrossTheTreeBorderAreAddsAndRemoves) {
    TTempDir outside;
    test::MakeFolder(dir / "in");
    test::WriteFile(outside / "coming.mp3", "x");
    test::WriteFile(dir / "in/going.mp3", "x");
    Start(dir / "in");
    std::filesystem::rename(outside / "coming.mp3", dir / "in/coming.mp3");
    std::filesystem::rename(dir / "in/going.mp3", outside / "going.mp3");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_TRUE(Seen({opAdded, dir / "in/coming.mp3", ""}));
    EXPECT_TRUE(Seen({opRemoved, dir / "in/going.mp3", ""}));
}

TEST_F(WatcherTest, FolderEventsOnlyWithTheFolderFilter) {
    Start(dir.Path(), {nfFileNameChange});
    test::MakeFolder(dir / "folderA");
    test::WriteFile(dir / "folderA/after.mp3", "x");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(events[0], (TEvent{opAdded, dir / "folderA/after.mp3", ""}));

    watcher.SetNotifyFilters({nfFileNameChange, nfDirNameChange});
    test::MakeFolder(dir / "folderB");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[1], (TEvent{opAdded, dir / "folderB", ""}));
}

TEST_F(WatcherTest, NothingCreatedInANewFolderIsMissed) {
    TCaptureList list;
    watcher.SetWatchedDir(dir.Path());
    watcher.SetNotifyFilters({nfFileNameChange});
    watcher.SetOnChange([&](TFileOperation op, const std::string& a, const std::string& b) {
        list.Capture(op, a, b);
    });
    watcher.SetActived(true);
    // Folders and files made as fast as possible: files may land before their folder is
    // watched; the scan of each new folder reports them.
    std::vector<std::string> files;
    for (int f = 0; f < 20; ++f) {
        const std::string folder = "new" + std::to_string(f) + "/deeper";
        test::MakeFolder(dir / folder);
        for (int i = 0; i < 10; ++i) {
            files.push_back(dir / (folder + "/track" + std::to_string(i) + ".mp3"));
            test::WriteFile(files.back(), "x");
        }
    }
    ASSERT_TRUE(WaitFor([&] { return list.Count() == files.size(); })) << list.Count();
    for (const std::string& f : files) {
        EXPECT_TRUE(list.IsListed(f)) << f;
    }
}

#ifdef __linux__
// The inotify port keeps what does not fit in one batch for the next; Windows instead reports
// an overflow (an empty batch) when changes outrun the reader.
TEST_F(WatcherTest, ABurstLargerThanOneBatchLosesNothing) {
    Start(dir.Path());
    // Long names: about 18 records fill a 4096-byte batch.
    const std::string stem(100, 'n');
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) {
        test::WriteFile(dir / (stem + std::to_string(i) + ".mp3"), "");
    }
    ASSERT_TRUE(WaitForEvents(kFiles)) << events.size();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kFiles));
    EXPECT_GT(ran.load(), 1); // it took several batches
}

TEST_F(WatcherTest, ABusyMainThreadLosesNothing) {
    Start(dir.Path());
    // More changes than the system's queue holds by default (16384) arrive while the main
    // thread does not run: the worker keeps taking them in meanwhile.
    constexpr int kFiles = 20000;
    std::thread maker([this] {
        for (int i = 0; i < kFiles; ++i) {
            std::string name = std::to_string(i); // not "f" + ...: GCC 12's -O3 -Wrestrict
            test::WriteFile(dir / name.insert(0, 1, 'f').append(".mp3"), "");
        }
    });
    maker.join();
    ASSERT_TRUE(queue.RunUntil([&] { return events.size() >= kFiles; }, 60s)) << events.size();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kFiles));
}
#endif

TEST_F(WatcherTest, ReconfiguringToAMissingFolderStopsEventsAndBackResumesThem) {
    test::MakeFolder(dir / "real");
    Start(dir / "real");
    test::WriteFile(dir / "real/1.mp3", "");
    ASSERT_TRUE(WaitForEvents(1));

    watcher.SetWatchedDir(dir / "missing");
    EXPECT_EQ(watcher.Worker()->LastOpenResult(), TOpenResult::FileNotFound);
    test::WriteFile(dir / "real/2.mp3", "");

    watcher.SetWatchedDir(dir / "real");
    test::WriteFile(dir / "real/3.mp3", "");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[1], (TEvent{opAdded, dir / "real/3.mp3", ""}));
    // Whatever else came, 2.mp3 (made while the folder was missing) was not reported.
    EXPECT_FALSE(Seen({opAdded, dir / "real/2.mp3", ""}));
}

TEST_F(WatcherTest, OpenResultsTellMissingFolderFromMissingPath) {
    std::vector<TWatchProblem> problems;
    watcher.SetOnProblem([&](const TWatchProblem& problem) { problems.push_back(problem); });
    Start(dir / "missing");
    EXPECT_EQ(watcher.Worker()->LastOpenResult(), TOpenResult::FileNotFound);
    watcher.SetWatchedDir(dir / "missing/deeper");
    EXPECT_EQ(watcher.Worker()->LastOpenResult(), TOpenResult::PathNotFound);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].Kind, TWatchProblemKind::CannotWatch);
    EXPECT_EQ(problems[0].Path, dir / "missing");
    EXPECT_FALSE(problems[0].Watching);
}

TEST_F(WatcherTest, AnInactiveWorkerWaitsAndReArmsButRaisesNothing) {
    std::vector<TEvent> raised;
    auto worker = TShellChangeThread::Create(
        [&](TFileOperation op, const std::string& a, const std::string& b) {
            raised.push_back({op, a, b});
        },
        [this](std::function<void()> call) { Post(std::move(call)); });
    worker->Configure(dir.Path(), false, NotifyMask({nfFileNameChange}), true);
    worker->Resume();
    test::WriteFile(dir / "one.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= 1; })); // a batch was handed over
    test::WriteFile(dir / "two.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= 2; })); // and the read was re-armed
    EXPECT_TRUE(raised.empty());
    worker->Terminate();
}

TEST_F(WatcherTest, PropertiesIgnoreUnchangedWritesAndRestartFreshWorkers) {
    Start(dir.Path());
    const auto first = watcher.Worker();
    ASSERT_TRUE(first);
    watcher.SetActived(false);
    EXPECT_FALSE(watcher.Worker());
    EXPECT_TRUE(first->Terminated());
    watcher.SetActived(true);
    const auto second = watcher.Worker();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->Terminated());

    TFileSystemWatcher idle([](std::function<void()>) {});
    idle.SetActived(true); // without OnChange nothing runs
    EXPECT_FALSE(idle.Worker());
}

TEST_F(WatcherTest, OpensTheFolderOnlyWhenItMustBeWatched) {
    int opens = 0;
    TFileSystemWatcher counted([this](std::function<void()> call) { Post(std::move(call)); },
                               [&opens] {
                                   ++opens;
                                   return CreateChangePort();
                               });
    counted.SetWatchedDir(dir.Path());
    counted.SetOnChange([](TFileOperation, const std::string&, const std::string&) {});
    EXPECT_EQ(opens, 0); // not active yet
    counted.SetActived(true);
    EXPECT_EQ(opens, 1);
    counted.SetOnChange([](TFileOperation, const std::string&, const std::string&) {});
    EXPECT_EQ(opens, 2); // a fresh worker for the new handler, opened once
    counted.SetWatchedDir(dir.Path());
    EXPECT_EQ(opens, 2); // the same folder: ignored
    counted.SetWatchedDir(dir.Path() + kPathSeparator);
    EXPECT_EQ(opens, 3); // reconfigured
    // A change of letter case only is another folder on Linux, the same one on Windows.
    const std::string shouted = UpperCase(dir.Path() + kPathSeparator);
    counted.SetWatchedDir(shouted);
    EXPECT_EQ(opens, kPathsIgnoreCase ? 3 : 4);
    EXPECT_EQ(counted.WatchedDir(), kPathsIgnoreCase ? dir.Path() + kPathSeparator : shouted);
    const int before = opens;
    counted.SetActived(false);
    EXPECT_EQ(opens, before); // stopping does not open the folder again
}

TEST(NotifyMask, MapsEachFilterToItsBit) {
    EXPECT_EQ(NotifyMask({nfFileNameChange}), 0x1u);
    EXPECT_EQ(NotifyMask({nfFileNameChange, nfDirNameChange}), 0x3u);
    EXPECT_EQ(NotifyMask({nfSecurityChange}), 0x100u);
    EXPECT_EQ(NotifyMask({nfFileNameChange, nfDirNameChange, nfAttributeChange, nfSizeChange,
                          nfWriteChange, nfAccessChange, nfCreationDateChange, nfSecurityChange}),
              0x17Fu);
    EXPECT_EQ(NotifyMask({}), 0u);
}

#ifdef __linux__
std::size_t CountEntries(const char* folder) {
    std::size_t count = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d) != nullptr) {
            ++count;
        }
        closedir(d);
    }
    return count;
}
std::size_t Threads() { return CountEntries("/proc/self/task"); }
std::size_t Descriptors() { return CountEntries("/proc/self/fd"); }

// Workers of earlier tests end on their own shortly after; wait for the process to be back to
// its main thread so that the counts taken next are a true baseline.
void SettleThreads() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (Threads() > 3 /* ".", "..", main */ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(WatcherTest, StartStopCyclesLeaveNoThreadOrDescriptorBehind) {
    test::MakeFolder(dir / "sub");
    watcher.SetWatchedDir(dir.Path());
    watcher.SetOnChange([](TFileOperation, const std::string&, const std::string&) {});
    SettleThreads();
    const std::size_t threads = Threads();
    const std::size_t descriptors = Descriptors();
    for (int i = 0; i < 1000; ++i) {
        watcher.SetActived(true);
        watcher.SetActived(false);
    }
    // Stopped workers end on their own; give them a bounded time to do so.
    EXPECT_TRUE(WaitFor([&] { return Threads() == threads && Descriptors() == descriptors; }))
        << Threads() << " threads, " << Descriptors() << " descriptors";
}

TEST_F(WatcherTest, DestroyingTheWatcherDuringAHandOverNeitherBlocksNorRaises) {
    SettleThreads();
    const std::size_t threads = Threads();
    const std::size_t descriptors = Descriptors();
    std::vector<TEvent> raised;
    {
        TFileSystemWatcher doomed([this](std::function<void()> call) { Post(std::move(call)); });
        doomed.SetWatchedDir(dir.Path());
        doomed.SetOnChange([&](TFileOperation op, const std::string& a, const std::string& b) {
            raised.push_back({op, a, b});
        });
        doomed.SetActived(true);
        test::WriteFile(dir / "late.mp3", "");
        // The worker has posted its hand-over and waits for the main thread, which does not run.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (posted.load() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(posted.load(), 1);
    }
    // The worker ended without the hand-over having run...
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while ((Threads() != threads || Descriptors() != descriptors) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(Descriptors(), descriptors);
    // ...and when the main thread gets to it, nothing is raised into the destroyed owner.
    queue.RunPending();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(raised.empty());
}
#endif

} // namespace
} // namespace sonavire
