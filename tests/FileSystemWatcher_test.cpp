// The watcher on real folders with real threads. Waits are bounded and event-driven: the main
// queue runs until the expected events arrived, never a fixed sleep standing in for a check.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "ChangeEvent.h"
#include "TestSupport.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#endif

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

constexpr auto kPatience = 10s;

// Wine's change notification stops at the watched folder's direct sub-folders; Windows and the
// inotify port see the whole tree.
constexpr const char* kWineSubtreeLimit =
    "Wine's ReadDirectoryChangesW does not report changes two or more folders below the watched "
    "folder";

using TEvent = test::TChangeEvent;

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
        watcher.SetOnProblem([this](const TWatchProblem& problem) { problems.push_back(problem); });
        watcher.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
            events.push_back({op, a, b});
            captured.Capture(op, a, b);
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
    std::vector<TWatchProblem> problems;
    TCaptureList captured; // what the capture rule takes from the events
    TFileSystemWatcher watcher; // last: destroyed first, while the queue still exists
};

TEST_F(WatcherTest, ReportsChangesWithFullPathsAcrossTheTree) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << kWineSubtreeLimit;
    }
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

    // (Reconfigured, the watcher arms the tree again: after.mp3, made a moment ago, may be
    // reported again by that arming.)
    watcher.SetNotifyFilters({nfFileNameChange, nfDirNameChange});
    test::MakeFolder(dir / "folderB");
    ASSERT_TRUE(WaitFor([&] { return Seen({opAdded, dir / "folderB", ""}); }));
    EXPECT_FALSE(Seen({opAdded, dir / "folderA", ""}));
}

TEST_F(WatcherTest, NothingCreatedInANewFolderIsMissed) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << kWineSubtreeLimit;
    }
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
TEST_F(WatcherTest, NamesAreUsedExactlyAsTheSystemGivesThem) {
    if (kTrimRecordNames) {
        GTEST_SKIP() << "Windows trims the names of its change records";
    }
    Start(dir.Path());
    test::MakeFolder(dir / " spacedir");
    const std::vector<std::string> names = {" lead.mp3", "\tlead.mp3", " spacedir/in.mp3",
                                            "trail.mp3 ", "Song.mp3", "song.mp3"};
    for (const std::string& name : names) {
        test::WriteFile(dir / name, "");
    }
    ASSERT_TRUE(WaitForEvents(names.size())) << events.size();
    for (const std::string& name : names) {
        EXPECT_TRUE(Seen({opAdded, dir / name, ""})) << "[" << name << "]";
    }
    // Each music file is captured under its own name ("trail.mp3 " has the extension ".mp3 ",
    // which the mask does not hold); names that differ in letter case only are two files.
    EXPECT_EQ(captured.Count(), 5u);
    EXPECT_FALSE(captured.IsListed(dir / "trail.mp3 "));
}

TEST_F(WatcherTest, ACaseOnlyChangeOfTheWatchedFolderWatchesThatOtherFolder) {
    if (kPathsIgnoreCase) {
        GTEST_SKIP() << "one folder on Windows";
    }
    test::MakeFolder(dir / "Music");
    test::MakeFolder(dir / "music");
    Start(dir / "Music");
    watcher.SetWatchedDir(dir / "music");
    test::WriteFile(dir / "Music/old.mp3", "");
    test::WriteFile(dir / "music/new.mp3", "");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(events, (std::vector<TEvent>{{opAdded, dir / "music/new.mp3", ""}}));
}

// The inotify descriptors of this process.
std::set<int> InotifyDescriptors() {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string() == "anon_inode:inotify") {
            found.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

// The watches one inotify descriptor holds.
std::size_t WatchesOf(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::size_t count = 0;
    for (std::string line; std::getline(info, line);) {
        count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST_F(WatcherTest, ReadReturnsAtOnceAndTheWaitingThreadArmsTheTree) {
    test::MakeFolder(dir / "a/b/c");
    const std::set<int> before = InotifyDescriptors();
    const auto port = CreateChangePort();
    ASSERT_EQ(port->Open(dir.Path()), TOpenResult::Ok);
    ASSERT_TRUE(port->Bind(1));
    std::set<int> mine = InotifyDescriptors();
    for (int fd : before) {
        mine.erase(fd);
    }
    ASSERT_EQ(mine.size(), 1u);
    const int fd = *mine.begin();
    const std::size_t above = WatchesOf(fd) - 1; // the folders on the way to it, and itself
    std::array<std::uint8_t, kChangeBatchSize> buffer{};
    ASSERT_TRUE(port->Read(buffer, true, kNotifyFileName));
    EXPECT_EQ(WatchesOf(fd), above + 1); // the watched folder only: the walk waits for Wait()

    // Made before its folder is watched: the listing that follows the watch reports it.
    test::WriteFile(dir / "a/b/c/early.mp3", "");
    std::vector<TEvent> seen;
    std::thread waiter([&] {
        const TCompletion completion = port->Wait();
        DispatchChanges(buffer, dir.Path() + "/", completion.Key == 1,
                        [&](TFileOperation op, const std::string& a, const std::string& b) {
                            seen.push_back({op, a, b});
                        });
    });
    waiter.join();
    EXPECT_EQ(seen, (std::vector<TEvent>{{opAdded, dir / "a/b/c/early.mp3", ""}}));
    EXPECT_EQ(WatchesOf(fd), above + 4);
    port->Close();
}

// The platform's port behind a gate: while the gate is shut the worker waits in front of it and
// nothing takes in the system's queued changes, as when the program is stopped.
class TGate {
public:
    void Shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }
    bool IsShut() {
        std::lock_guard lock(mutex_);
        return shut_;
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !shut_; });
        --waiting_;
    }
    bool WaitUntilSomeoneWaits(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shut_ = false;
    int waiting_ = 0;
};

class TGatedPort final : public TChangePort {
public:
    explicit TGatedPort(TGate& gate) : gate_(gate), inner_(CreateChangePort()) {}
    TOpenResult Open(const std::string& folder) override {
        inner_->SetProblemHandler([this](const TWatchProblem& p) { ReportProblem(p); });
        const TOpenResult result = inner_->Open(folder);
        errorText_ = inner_->ErrorText();
        return result;
    }
    bool Bind(std::uintptr_t key) override { return inner_->Bind(key); }
    bool Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) override {
        return inner_->Read(buffer, subTree, filter);
    }
    TCompletion Wait() override {
        gate_.Pass();
        return inner_->Wait();
    }
    void PostWakeup() override { inner_->PostWakeup(); }
    void Close() override { inner_->Close(); }
    void Collect() override {
        if (!gate_.IsShut()) {
            inner_->Collect();
        }
    }

private:
    TGate& gate_;
    std::shared_ptr<TChangePort> inner_;
};

TEST_F(WatcherTest, NothingMadeBeforeTheTreeIsArmedIsLost) {
    test::MakeFolder(dir / "a/b");
    test::MakeFolder(dir / "c");
    // The worker is held before it has watched anything below the watched folder.
    TGate gate;
    gate.Shut();
    TFileSystemWatcher gated([this](std::function<void()> call) { Post(std::move(call)); },
                             [&] { return std::make_shared<TGatedPort>(gate); });
    gated.SetWatchedDir(dir.Path());
    gated.SetNotifyFilters({nfFileNameChange});
    gated.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
        events.push_back({op, a, b});
        captured.Capture(op, a, b);
    });
    gated.SetActived(true);
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits(kPatience));
    const std::vector<std::string> files = {dir / "top.mp3", dir / "a/b/deep.mp3",
                                            dir / "c/side.mp3", dir / "c/new/inside.mp3"};
    test::MakeFolder(dir / "c/new");
    for (const std::string& f : files) {
        test::WriteFile(f, "");
    }
    std::filesystem::rename(dir / "a/b/deep.mp3", dir / "a/b/renamed.mp3");
    gate.Open();
    const std::size_t expected = files.size(); // deep.mp3 went, renamed.mp3 came
    ASSERT_TRUE(WaitFor([&] { return captured.Count() == expected; })) << captured.Count();
    EXPECT_TRUE(captured.IsListed(dir / "a/b/renamed.mp3"));
    for (const std::string& f : {files[0], files[2], files[3]}) {
        EXPECT_TRUE(captured.IsListed(f)) << f;
    }
    // Each once, by its event or by the listing that followed its folder's watch.
    EXPECT_EQ(events.size(), expected) << events.size();
    // The tree is watched now.
    test::WriteFile(dir / "a/b/later.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return captured.IsListed(dir / "a/b/later.mp3"); }));
}

// Records too long for the 4096-byte batch: a name of over 2,040 characters below the watched
// folder.
TEST_F(WatcherTest, ChangesWithNamesTooLongForABatchAreReportedWhole) {
    std::string deep;
    for (char c = 'a'; c < 'a' + 9; ++c) {
        deep += (deep.empty() ? "" : "/") + std::string(240, c);
    }
    test::MakeFolder(dir / deep);
    Start(dir.Path());
    const std::string song = dir / (deep + "/song.mp3");
    ASSERT_GT((deep + "/song.mp3").size() * 2 + kChangeRecordHeaderSize, kChangeBatchSize);
    test::WriteFile(song, "");
    ASSERT_TRUE(WaitFor([&] { return captured.IsListed(song); }));
    // Its folder is watched now (a listing follows the watch): a rename is a pair of records.
    std::filesystem::rename(song, dir / (deep + "/renamed.mp3"));
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[1], (TEvent{opRenamed, song, dir / (deep + "/renamed.mp3")}));
    EXPECT_TRUE(problems.empty());
}

// A chain of folders made and removed through descriptors, deeper than a path may be long.
class TDeepChain {
public:
    TDeepChain(const std::string& base, int levels) : base_(base), levels_(levels) {
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && fd >= 0; ++i) {
            ::mkdirat(fd, kName.c_str(), 0700);
            const int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        made_ = fd >= 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~TDeepChain() {
        const int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Remove(fd, levels_);
        ::close(fd);
    }
    bool Made() const { return made_; }
    inline static const std::string kName = std::string(250, 'd');

private:
    static void Remove(int parent, int levels) {
        const int fd = ::openat(parent, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (levels > 1) {
            Remove(fd, levels - 1);
        }
        ::close(fd);
        ::unlinkat(parent, kName.c_str(), AT_REMOVEDIR);
    }
    std::string base_;
    int levels_;
    bool made_ = false;
};

TEST_F(WatcherTest, FoldersTooDeepToWatchAreReported) {
    const TDeepChain chain(dir.Path(), 20); // about 5,000 bytes of path below the folder
    ASSERT_TRUE(chain.Made());
    Start(dir.Path());
    ASSERT_TRUE(WaitFor([&] { return !problems.empty(); }));
    EXPECT_EQ(problems[0].Kind, TWatchProblemKind::TooDeep);
    EXPECT_TRUE(problems[0].Watching);
    EXPECT_EQ(problems[0].Path.rfind(dir / TDeepChain::kName, 0), 0u) << problems[0].Path;
    // The rest of the tree is watched.
    test::WriteFile(dir / "shallow.mp3", "");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(events[0], (TEvent{opAdded, dir / "shallow.mp3", ""}));
}

TEST_F(WatcherTest, TheWatchedFolderGoingAwayStopsWatchingAndSaysSo) {
    enum THow { Deleted, Moved, FolderAboveMoved };
    const struct {
        THow How;
        TWatchProblemKind Kind;
    } kCases[] = {{Deleted, TWatchProblemKind::FolderGone},
                  {Moved, TWatchProblemKind::FolderMoved},
                  {FolderAboveMoved, TWatchProblemKind::FolderMoved}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.How);
        const std::string top = dir / ("top" + std::to_string(c.How));
        const std::string watched = top + "/w";
        test::MakeFolder(watched + "/sub");
        watcher.SetActived(false);
        events.clear();
        problems.clear();
        Start(watched);
        test::WriteFile(watched + "/sub/a.mp3", "");
        ASSERT_TRUE(WaitForEvents(1));
        switch (c.How) {
        case Deleted:
            test::RemoveTree(watched);
            break;
        case Moved:
            std::filesystem::rename(watched, top + "/elsewhere");
            test::WriteFile(top + "/elsewhere/sub/b.mp3", "");
            break;
        case FolderAboveMoved:
            std::filesystem::rename(top, top + "x");
            test::WriteFile(top + "x/w/sub/b.mp3", "");
            break;
        }
        ASSERT_TRUE(WaitFor([&] { return !problems.empty(); }));
        EXPECT_EQ(problems[0].Kind, c.Kind);
        EXPECT_FALSE(problems[0].Watching);
        EXPECT_EQ(problems[0].Path, watched + "/");
        // What came before was delivered first; nothing after, under the old path or another.
        if (c.How == Deleted) {
            EXPECT_TRUE(Seen({opRemoved, watched + "/sub/a.mp3", ""}));
        }
        for (const TEvent& e : events) {
            EXPECT_EQ(e.Name1.find("b.mp3"), std::string::npos) << e;
        }
        EXPECT_EQ(problems.size(), 1u);
    }
}

TEST_F(WatcherTest, LostChangesAreRecoveredByLookingTheTreeOver) {
    // What the tree held well before watching began (older than the port's allowance for coarse
    // file-system clocks, two seconds) is not news, before or after the recovery.
    test::MakeFolder(dir / "old");
    test::MakeFolder(dir / "busy");
    std::vector<std::string> old;
    for (int i = 0; i < 5; ++i) {
        old.push_back(dir / ("old/o" + std::to_string(i) + ".mp3"));
        test::WriteFile(old.back(), "");
    }
    std::this_thread::sleep_for(2500ms);

    TGate gate;
    std::shared_ptr<TGatedPort> port;
    TFileSystemWatcher gated([this](std::function<void()> call) { Post(std::move(call)); },
                             [&] { return port = std::make_shared<TGatedPort>(gate); });
    gated.SetWatchedDir(dir.Path());
    gated.SetNotifyFilters({nfFileNameChange});
    gated.SetOnProblem([this](const TWatchProblem& problem) { problems.push_back(problem); });
    gated.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
        events.push_back({op, a, b});
        captured.Capture(op, a, b);
    });
    gated.SetActived(true);
    test::WriteFile(dir / "busy/probe.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return captured.Count() == 1; }));

    // The worker is held at the gate while more changes come than the system's queue holds
    // (fs.inotify.max_queued_events, 16384 by default), in known folders and in new ones.
    gate.Shut();
    port->PostWakeup();
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits(kPatience));
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int queued = 16384;
    limit >> queued;
    std::vector<std::string> made;
    for (int i = 0; i < queued + 2000; ++i) {
        std::string name = std::to_string(i);
        made.push_back(dir / name.insert(0, "busy/f").append(".mp3"));
        test::WriteFile(made.back(), "");
    }
    test::MakeFolder(dir / "new");
    for (int i = 0; i < 100; ++i) {
        std::string name = std::to_string(i);
        made.push_back(dir / name.insert(0, "new/f").append(".mp3"));
        test::WriteFile(made.back(), "");
    }
    gate.Open();
    ASSERT_TRUE(queue.RunUntil([&] { return captured.Count() == made.size() + 1; }, 60s))
        << captured.Count() << " of " << made.size() + 1;
    for (const std::string& f : made) {
        ASSERT_TRUE(captured.IsListed(f)) << f;
    }
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].Kind, TWatchProblemKind::Rescanning);
    EXPECT_TRUE(problems[0].Watching);
    for (const std::string& f : old) {
        EXPECT_FALSE(Seen({opAdded, f, ""})) << f;
    }
    gated.SetActived(false);
}
#endif

} // namespace
} // namespace sonavire
