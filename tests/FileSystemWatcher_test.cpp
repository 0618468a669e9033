// The watcher's contract on real folders with real threads, as one suite over the change port
// of the platform: the inotify port on Linux, the Windows port in the Windows build (run under
// Wine, whose limits some cases skip with the reason). Waits are bounded and event-driven: the
// main queue runs until the expected events arrived, never a fixed sleep standing in for a check.
#include "ChangeEvent.h"
#include "TestSupport.h"
#include "watch/CaptureList.h"
#include "watch/FileSystemWatcher.h"
#include "watch/MainQueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

constexpr auto kPatience = 10s;

// Wine's change notification reports nothing below the sub-folders that existed before the
// watch began; Windows and the inotify port see the whole tree.
constexpr const char* kWineSubtreeLimit =
    "Wine's ReadDirectoryChangesW reports no changes below sub-folders that existed before the "
    "watch began";

using TEvent = test::TChangeEvent;

// The change port a run of the suite is about, and what sets it apart.
struct TPortUnderTest {
    const char* Name;
    TChangePortFactory Create;
    // It watches each folder of the tree on its own (inotify): a folder may lie too deep for its
    // path to be watched, and no change record is too long for it to pass on. (Windows' one
    // watch of the tree cannot put a record longer than its batch in one: it loses the change,
    // and the look over the tree that follows reports the file as added.)
    bool WatchesEachFolder;
    // The watched folder moving away, or a folder above it, ends the watch. (The Windows port
    // watches the folder through its handle, wherever it goes.)
    bool EndsWhenTheFolderMoves;
    // How many files made at once the system loses changes of while nobody takes them in.
    std::function<int()> ChangesToOverflow;
};

// How GoogleTest names the parameter (in test names and messages).
void PrintTo(const TPortUnderTest& port, std::ostream* out) {
    *out << port.Name;
}

#ifdef __linux__
int InotifyQueueOverflow() {
    // More than the system's queue holds (fs.inotify.max_queued_events, 16384 by default).
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int queued = 16384;
    limit >> queued;
    return queued + 2000;
}
const TPortUnderTest kPlatformPort{"Inotify", CreateChangePort, true, true, InotifyQueueOverflow};
#else
// The system's buffer of one watch holds the 4096 bytes of the first read: some 150 records.
const TPortUnderTest kPlatformPort{"Win32", CreateChangePort, false, false, [] { return 1000; }};
#endif

class WatcherContract : public ::testing::TestWithParam<TPortUnderTest> {
protected:
    WatcherContract()
        : watcher([this](std::function<void()> call) { Post(std::move(call)); },
                  GetParam().Create) {}

    void Post(std::function<void()> call) {
        ++posted;
        queue.Post([this, call = std::move(call)] {
            call();
            ++ran;
        });
    }

    // Watches `folder` with `target` (the watcher, or one of a test's own).
    void Start(TFileSystemWatcher& target, const std::string& folder,
               TNotifyFilters filters = {nfFileNameChange}) {
        target.SetWatchedDir(folder);
        target.SetNotifyFilters(filters);
        target.SetOnProblem([this](const TWatchProblem& problem) { problems.push_back(problem); });
        target.SetOnChange([this](TFileOperation op, const std::string& a, const std::string& b) {
            events.push_back({op, a, b});
            captured.Capture(op, a, b);
        });
        target.SetActived(true);
    }
    void Start(const std::string& folder, TNotifyFilters filters = {nfFileNameChange}) {
        Start(watcher, folder, filters);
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
    TCaptureList captured;      // what the capture rule takes from the events
    TFileSystemWatcher watcher; // last: destroyed first, while the queue still exists
};

TEST_P(WatcherContract, ReportsChangesWithFullPathsAcrossTheTree) {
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

TEST_P(WatcherContract, MovesAcrossTheTreeBorderAreAddsAndRemoves) {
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

TEST_P(WatcherContract, FolderEventsOnlyWithTheFolderFilter) {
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

// With sizes and write times asked for, a file written to is reported modified; on Linux once,
// when the writer closes it (inotify's close-after-write), not at each write. Names alone report
// no writes (the case above). The capture rule lists nothing for a written file that its name
// would not have listed.
TEST_P(WatcherContract, AFileWrittenToIsReportedModifiedWhenWritesAreAsked) {
    const std::string before = dir / "made-before.mp3";
    test::WriteFile(before, "x");
    Start(dir.Path(), {nfFileNameChange, nfSizeChange, nfWriteChange});
    const std::string written = dir / "written.bin";
    {
        std::FILE* out = std::fopen(written.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 3; ++i) {
            std::fputs("chunk", out);
            std::fflush(out);
        }
        std::fclose(out);
    }
    ASSERT_TRUE(WaitFor([&] { return Seen({opModified, written, ""}); }));
    EXPECT_TRUE(Seen({opAdded, written, ""}));
    {
        std::FILE* out = std::fopen(before.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::fputs("more", out);
        std::fclose(out);
    }
    ASSERT_TRUE(WaitFor([&] { return Seen({opModified, before, ""}); }));
#ifdef __linux__
    EXPECT_EQ(std::count(events.begin(), events.end(), TEvent{opModified, written, ""}), 1);
#endif
    EXPECT_TRUE(captured.Items().empty());
    EXPECT_TRUE(problems.empty());
}

TEST_P(WatcherContract, NothingCreatedInANewFolderIsMissed) {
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

// What does not fit in one batch waits in the port for the next; should the system lose
// changes meanwhile, the look over the tree that follows finds what they were. Either way each
// file is reported once.
TEST_P(WatcherContract, ABurstLargerThanOneBatchLosesNothing) {
    Start(dir.Path());
    // Long names: about 18 records fill a 4096-byte batch.
    const std::string stem(100, 'n');
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) {
        test::WriteFile(dir / (stem + std::to_string(i) + ".mp3"), "");
    }
    ASSERT_TRUE(WaitForEvents(kFiles)) << events.size();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(captured.Count(), static_cast<std::size_t>(kFiles));
    EXPECT_GT(ran.load(), 1); // it took several batches
}

TEST_P(WatcherContract, ABusyMainThreadLosesNothing) {
    Start(dir.Path());
    // More changes than the system holds arrive while the main thread does not run: the worker
    // keeps taking them in meanwhile.
    const int files = GetParam().ChangesToOverflow();
    std::thread maker([this, files] {
        for (int i = 0; i < files; ++i) {
            std::string name = std::to_string(i); // not "f" + ...: GCC 12's -O3 -Wrestrict
            test::WriteFile(dir / name.insert(0, 1, 'f').append(".mp3"), "");
        }
    });
    maker.join();
    const auto count = static_cast<std::size_t>(files);
    ASSERT_TRUE(queue.RunUntil([&] { return captured.Count() >= count; }, 60s)) << captured.Count();
    EXPECT_EQ(events.size(), count);
}

TEST_P(WatcherContract, ReconfiguringToAMissingFolderStopsEventsAndBackResumesThem) {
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

TEST_P(WatcherContract, OpenResultsTellMissingFolderFromMissingPath) {
    Start(dir / "missing");
    EXPECT_EQ(watcher.Worker()->LastOpenResult(), TOpenResult::FileNotFound);
    watcher.SetWatchedDir(dir / "missing/deeper");
    EXPECT_EQ(watcher.Worker()->LastOpenResult(), TOpenResult::PathNotFound);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].Kind, TWatchProblemKind::CannotWatch);
    EXPECT_EQ(problems[0].Path, dir / "missing");
    EXPECT_FALSE(problems[0].Watching);
}

TEST_P(WatcherContract, AnInactiveWorkerWaitsAndReArmsButRaisesNothing) {
    std::vector<TEvent> raised;
    auto worker = TShellChangeThread::Create(
        [&](TFileOperation op, const std::string& a, const std::string& b) {
            raised.push_back({op, a, b});
        },
        [this](std::function<void()> call) { Post(std::move(call)); }, GetParam().Create);
    worker->Configure(dir.Path(), false, NotifyMask({nfFileNameChange}), true);
    worker->Resume();
    test::WriteFile(dir / "one.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= 1; })); // a batch was handed over
    test::WriteFile(dir / "two.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= 2; })); // and the read was re-armed
    EXPECT_TRUE(raised.empty());
    worker->Terminate();
}

TEST_P(WatcherContract, PropertiesIgnoreUnchangedWritesAndRestartFreshWorkers) {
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

TEST_P(WatcherContract, OpensTheFolderOnlyWhenItMustBeWatched) {
    int opens = 0;
    TFileSystemWatcher counted([this](std::function<void()> call) { Post(std::move(call)); },
                               [&opens] {
                                   ++opens;
                                   return GetParam().Create();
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

// Makes ports with the platform's factory and keeps track of them: a port is gone once its
// folder and its system handles are released.
class TPortTracker {
public:
    explicit TPortTracker(TChangePortFactory create) : create_(std::move(create)) {}
    TChangePortFactory Factory() {
        return [this] {
            auto port = create_();
            std::lock_guard lock(mutex_);
            made_.push_back(port);
            return port;
        };
    }
    bool AllGone() {
        std::lock_guard lock(mutex_);
        return std::all_of(made_.begin(), made_.end(), [](const auto& p) { return p.expired(); });
    }

private:
    TChangePortFactory create_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<TChangePort>> made_;
};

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
std::size_t Threads() {
    return CountEntries("/proc/self/task");
}
std::size_t Descriptors() {
    return CountEntries("/proc/self/fd");
}

// Workers of earlier tests end on their own shortly after; wait for the process to be back to
// its main thread so that the counts taken next are a true baseline.
void SettleThreads() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (Threads() > 3 /* ".", "..", main */ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
}
#else
// The process's threads and descriptors are counted through /proc on Linux; elsewhere the ports
// going away (each with its folder's handles) is what is checked.
std::size_t Threads() {
    return 0;
}
std::size_t Descriptors() {
    return 0;
}
void SettleThreads() {}
#endif

TEST_P(WatcherContract, StartStopCyclesLeaveNoThreadOrDescriptorBehind) {
    test::MakeFolder(dir / "sub");
    TPortTracker ports(GetParam().Create);
    TFileSystemWatcher cycled([this](std::function<void()> call) { Post(std::move(call)); },
                              ports.Factory());
    cycled.SetWatchedDir(dir.Path());
    cycled.SetOnChange([](TFileOperation, const std::string&, const std::string&) {});
    SettleThreads();
    const std::size_t threads = Threads();
    const std::size_t descriptors = Descriptors();
    for (int i = 0; i < 1000; ++i) {
        cycled.SetActived(true);
        cycled.SetActived(false);
    }
    // Stopped workers end on their own; give them a bounded time to do so.
    EXPECT_TRUE(WaitFor([&] {
        return ports.AllGone() && Threads() == threads && Descriptors() == descriptors;
    })) << Threads()
        << " threads, " << Descriptors() << " descriptors";
}

TEST_P(WatcherContract, DestroyingTheWatcherDuringAHandOverNeitherBlocksNorRaises) {
    SettleThreads();
    const std::size_t threads = Threads();
    const std::size_t descriptors = Descriptors();
    TPortTracker ports(GetParam().Create);
    std::vector<TEvent> raised;
    {
        TFileSystemWatcher doomed([this](std::function<void()> call) { Post(std::move(call)); },
                                  ports.Factory());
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
    while ((!ports.AllGone() || Threads() != threads || Descriptors() != descriptors) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ports.AllGone());
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(Descriptors(), descriptors);
    // ...and when the main thread gets to it, nothing is raised into the destroyed owner.
    queue.RunPending();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(raised.empty());
}

TEST_P(WatcherContract, NamesAreUsedExactlyAsTheSystemGivesThem) {
    if (kTrimRecordNames) {
        GTEST_SKIP() << "Windows trims the names of its change records";
    }
    Start(dir.Path());
    test::MakeFolder(dir / " spacedir");
    const std::vector<std::string> names = {" lead.mp3",  "\tlead.mp3", " spacedir/in.mp3",
                                            "trail.mp3 ", "Song.mp3",   "song.mp3"};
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

TEST_P(WatcherContract, ACaseOnlyChangeOfTheWatchedFolderWatchesThatOtherFolder) {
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

#ifdef __linux__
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
#endif

TEST_P(WatcherContract, ReadReturnsAtOnceAndTheWaitingThreadArmsTheTree) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << kWineSubtreeLimit;
    }
    test::MakeFolder(dir / "a/b/c");
#ifdef __linux__
    // The inotify port watches folder by folder: its watches show where the walk stands.
    const std::set<int> before = InotifyDescriptors();
#endif
    const auto port = GetParam().Create();
    ASSERT_EQ(port->Open(dir.Path()), TOpenResult::Ok);
    ASSERT_TRUE(port->Bind(1));
#ifdef __linux__
    std::set<int> mine = InotifyDescriptors();
    for (int fd : before) {
        mine.erase(fd);
    }
    ASSERT_EQ(mine.size(), 1u);
    const int fd = *mine.begin();
    const std::size_t above = WatchesOf(fd) - 1; // the folders on the way to it, and itself
#endif
    alignas(std::uint32_t) std::array<std::uint8_t, kChangeBatchSize> buffer{};
    ASSERT_TRUE(port->Read(buffer, true, kNotifyFileName));
#ifdef __linux__
    EXPECT_EQ(WatchesOf(fd), above + 1); // the watched folder only: the walk waits for Wait()
#endif

    // Made before its folder is watched (by a port that watches each folder): the listing that
    // follows the watch reports it.
    test::WriteFile(dir / "a/b/c/early.mp3", "");
    std::vector<TEvent> seen;
    std::thread waiter([&] {
        const TCompletion completion = port->Wait();
        DispatchChanges(buffer, IncludeTrailingPathDelimiter(dir.Path()), completion.Key == 1,
                        [&](TFileOperation op, const std::string& a, const std::string& b) {
                            seen.push_back({op, a, b});
                        });
    });
    waiter.join();
    EXPECT_EQ(seen, (std::vector<TEvent>{{opAdded, dir / "a/b/c/early.mp3", ""}}));
#ifdef __linux__
    EXPECT_EQ(WatchesOf(fd), above + 4);
#endif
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
    TGatedPort(TGate& gate, const TChangePortFactory& create) : gate_(gate), inner_(create()) {}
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

TEST_P(WatcherContract, NothingMadeBeforeTheTreeIsArmedIsLost) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << kWineSubtreeLimit;
    }
    test::MakeFolder(dir / "a/b");
    test::MakeFolder(dir / "c");
    // The worker is held before it has watched anything below the watched folder.
    TGate gate;
    gate.Shut();
    TFileSystemWatcher gated([this](std::function<void()> call) { Post(std::move(call)); },
                             [&] { return std::make_shared<TGatedPort>(gate, GetParam().Create); });
    Start(gated, dir.Path());
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits(kPatience));
    const std::vector<std::string> files = {dir / "top.mp3", dir / "a/b/deep.mp3",
                                            dir / "c/side.mp3", dir / "c/new/inside.mp3"};
    test::MakeFolder(dir / "c/new");
    for (const std::string& f : files) {
        test::WriteFile(f, "");
    }
    std::filesystem::rename(std::filesystem::u8path(dir / "a/b/deep.mp3"),
                            std::filesystem::u8path(dir / "a/b/renamed.mp3"));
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
TEST_P(WatcherContract, ChangesWithNamesTooLongForABatchAreReportedWhole) {
    if (!GetParam().WatchesEachFolder) {
        GTEST_SKIP() << "the system's one watch of the tree cannot put such a record in its "
                        "batch: it says changes were lost, and the look over the tree that "
                        "follows reports the file as added";
    }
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
    std::filesystem::rename(std::filesystem::u8path(song),
                            std::filesystem::u8path(dir / (deep + "/renamed.mp3")));
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[1], (TEvent{opRenamed, song, dir / (deep + "/renamed.mp3")}));
    EXPECT_TRUE(problems.empty());
}

#ifdef __linux__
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
#endif

TEST_P(WatcherContract, FoldersTooDeepToWatchAreReported) {
    if (!GetParam().WatchesEachFolder) {
        GTEST_SKIP() << "the system's one watch covers the whole tree: no folder lies too deep "
                        "to be watched";
    }
#ifdef __linux__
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
#endif
}

TEST_P(WatcherContract, TheWatchedFolderGoingAwayStopsWatchingAndSaysSo) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << "Wine's ReadDirectoryChangesW does not end a read whose folder was "
                        "deleted: the watch goes quiet without telling";
    }
    enum THow { Deleted, Moved, FolderAboveMoved };
    const struct {
        THow How;
        TWatchProblemKind Kind;
    } kCases[] = {{Deleted, TWatchProblemKind::FolderGone},
                  {Moved, TWatchProblemKind::FolderMoved},
                  {FolderAboveMoved, TWatchProblemKind::FolderMoved}};
    const auto rename = [](const std::string& from, const std::string& to) {
        std::filesystem::rename(std::filesystem::u8path(from), std::filesystem::u8path(to));
    };
    for (const auto& c : kCases) {
        if (c.How != Deleted && !GetParam().EndsWhenTheFolderMoves) {
            continue; // it watches the folder where it went
        }
        SCOPED_TRACE(c.How);
        const std::string top = "top" + std::to_string(c.How);
        const std::string watched = dir / (top + "/w");
        test::MakeFolder(dir / (top + "/w/sub"));
        watcher.SetActived(false);
        events.clear();
        problems.clear();
        Start(watched);
        test::WriteFile(dir / (top + "/w/sub/a.mp3"), "");
        ASSERT_TRUE(WaitForEvents(1));
        switch (c.How) {
        case Deleted:
            test::RemoveTree(watched);
            break;
        case Moved:
            rename(watched, dir / (top + "/elsewhere"));
            test::WriteFile(dir / (top + "/elsewhere/sub/b.mp3"), "");
            break;
        case FolderAboveMoved:
            rename(dir / top, dir / (top + "x"));
            test::WriteFile(dir / (top + "x/w/sub/b.mp3"), "");
            break;
        }
        ASSERT_TRUE(WaitFor([&] { return !problems.empty(); }));
        EXPECT_EQ(problems[0].Kind, c.Kind);
        EXPECT_FALSE(problems[0].Watching);
        EXPECT_EQ(problems[0].Path, IncludeTrailingPathDelimiter(watched));
        // What came before was delivered first; nothing after, under the old path or another.
        if (c.How == Deleted) {
            EXPECT_TRUE(Seen({opRemoved, dir / (top + "/w/sub/a.mp3"), ""}));
        }
        for (const TEvent& e : events) {
            EXPECT_EQ(e.Name1.find("b.mp3"), std::string::npos) << e;
        }
        EXPECT_EQ(problems.size(), 1u);
    }
}

TEST_P(WatcherContract, LostChangesAreRecoveredByLookingTheTreeOver) {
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
    TFileSystemWatcher gated(
        [this](std::function<void()> call) { Post(std::move(call)); },
        [&] { return port = std::make_shared<TGatedPort>(gate, GetParam().Create); });
    Start(gated, dir.Path());
    test::WriteFile(dir / "probe.mp3", "");
    ASSERT_TRUE(WaitFor([&] { return captured.Count() == 1; }));

    // The worker is held at the gate while more changes come than the system holds, in the
    // watched folder, in a folder below it (under Wine, found by the look over the tree only)
    // and in a new one.
    gate.Shut();
    port->PostWakeup();
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits(kPatience));
    std::vector<std::string> made;
    const auto make = [&](const char* stem, int count) {
        for (int i = 0; i < count; ++i) {
            std::string name = std::to_string(i);
            made.push_back(dir / name.insert(0, stem).append(".mp3"));
            test::WriteFile(made.back(), "");
        }
    };
    make("f", GetParam().ChangesToOverflow());
    make("busy/f", 100);
    test::MakeFolder(dir / "new");
    make("new/f", 100);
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
    // Each file once, whether by its event or by the look over the tree.
    EXPECT_EQ(events.size(), made.size() + 1);
    gated.SetActived(false);
}

INSTANTIATE_TEST_SUITE_P(Port, WatcherContract, ::testing::Values(kPlatformPort),
                         [](const ::testing::TestParamInfo<TPortUnderTest>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
TEST(MainQueue, AnIdleTickSleepsUntilACallComesAndTicksAgainAfterIt) {
    // Ticks every millisecond; after the first, the tick says it has nothing to do until a
    // call comes. Over some 40 intervals without a call it ticks no more; a call brings the
    // ticks back, until the tick is idle again.
    TMainQueue queue;
    int ticks = 0;
    bool work = false; // set by the posted call: the next tick has something to do
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        queue.Post([&] { work = true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        queue.Quit();
    });
    queue.Run(
        std::chrono::milliseconds(1), [&] { ++ticks; },
        [&] {
            const bool idle = !work;
            work = false;
            return idle;
        });
    poster.join();
    // The first tick, then the one after the call and the one after that (which found the
    // call's work done).
    EXPECT_EQ(ticks, 3);
}

} // namespace sonavire
