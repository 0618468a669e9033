// The Windows change port on real folders: what a completion carries, wake-ups, a batch that
// overflows and the look over the tree that follows, and a watched folder that goes away. Every
// wait is bounded by a watchdog that posts a wake-up when the patience runs out.
#include "util/zepWin32.h" // windows.h first

#include "ChangeEvent.h"
#include "TestSupport.h"
#include "Win32TestSupport.h"
#include "watch/ChangePort.h"
#include "watch/ChangeRecords.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

constexpr std::uintptr_t kKey = 0x5A17;
constexpr std::uint32_t kNames = kNotifyFileName | kNotifyDirName;

using TEvent = test::TChangeEvent;

// Posts a wake-up to the port when `patience` passes without Cancel().
class TWatchdog {
public:
    TWatchdog(TChangePort& port, std::chrono::milliseconds patience)
        : thread_([this, &port, patience] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, patience, [this] { return cancelled_; })) {
                  fired_ = true;
                  port.PostWakeup();
              }
          }) {}
    ~TWatchdog() { Cancel(); }
    void Cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Fired() {
        Cancel();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class PortTest : public ::testing::Test {
protected:
    void Start(const std::string& folder) {
        folder_ = IncludeTrailingPathDelimiter(folder);
        port->SetProblemHandler([this](const TWatchProblem& problem) {
            std::lock_guard lock(problemsMutex);
            problems.push_back(problem);
        });
        ASSERT_EQ(port->Open(folder), TOpenResult::Ok) << port->ErrorText();
        ASSERT_TRUE(port->Bind(kKey));
        ASSERT_TRUE(port->Read(buffer, true, kNames));
    }
    // Waits for completions, decoding each batch and (with `rearm`) issuing the next read, until
    // `count` events arrived or the patience ran out.
    bool WaitForEvents(std::size_t count, bool rearm = true,
                       std::chrono::milliseconds patience = 10s) {
        while (events.size() < count) {
            TWatchdog watchdog(*port, patience);
            const TCompletion c = port->Wait();
            if (watchdog.Fired()) {
                return false;
            }
            if (c.Key != kKey) {
                continue;
            }
            ++completions;
            DispatchChanges(buffer, folder_, true,
                            [this](TFileOperation op, const std::string& a, const std::string& b) {
                                events.push_back({op, a, b});
                            });
            if (rearm) {
                port->Read(buffer, true, kNames);
            }
        }
        return true;
    }

    TTempDir dir;
    std::shared_ptr<TChangePort> port = CreateChangePort();
    alignas(std::uint32_t) std::array<std::uint8_t, kChangeBatchSize> buffer{};
    std::vector<TEvent> events;
    int completions = 0;
    std::mutex problemsMutex;
    std::vector<TWatchProblem> problems;

private:
    std::string folder_;
};

TEST_F(PortTest, TopLevelChangesArriveUnderTheBoundKeyWithFullPaths) {
    const std::string folder = dir / "监视 Ω";
    test::MakeFolder(folder);
    Start(folder);
    const std::string made = folder + "\\新 Ω 🎵.mp3";
    const std::string renamed = folder + "\\改 ж.mp3";
    test::WriteFile(made, "x");
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_TRUE(MoveFileW(WidePath(made).c_str(), WidePath(renamed).c_str()));
    ASSERT_TRUE(WaitForEvents(2));
    test::RemoveFile(renamed);
    ASSERT_TRUE(WaitForEvents(3)) << events.size();
    // A file may be reported as modified too while it is written; the name changes are these.
    std::vector<TEvent> names;
    for (const TEvent& e : events) {
        if (e.Op != opModified) {
            names.push_back(e);
        }
    }
    EXPECT_EQ(names,
              (std::vector<TEvent>{
                  {opAdded, made, ""}, {opRenamed, made, renamed}, {opRemoved, renamed, ""}}));
    EXPECT_TRUE(problems.empty());
}

TEST_F(PortTest, ChangesInANewSubFolderArriveWithItsPath) {
    Start(dir.Path());
    test::MakeFolder(dir / "sub");
    test::WriteFile(dir / "sub\\song.mp3", "x");
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(events[0], (TEvent{opAdded, dir / "sub", ""}));
    EXPECT_EQ(events[1], (TEvent{opAdded, dir / "sub\\song.mp3", ""}));
}

TEST_F(PortTest, WakeUpsAndClosingReleaseTheWaiter) {
    Start(dir.Path());
    // Wake-ups posted before the waits are each taken by one wait, with key 0.
    port->PostWakeup();
    port->PostWakeup();
    for (int i = 0; i < 2; ++i) {
        TWatchdog watchdog(*port, 10s);
        const TCompletion c = port->Wait();
        EXPECT_FALSE(watchdog.Fired());
        EXPECT_EQ(c.Key, 0u);
        EXPECT_EQ(c.Bytes, 0u);
    }
    // One posted while another thread waits releases it.
    std::atomic<bool> released{false};
    std::uintptr_t key = 1;
    std::thread waiter([&] {
        key = port->Wait().Key;
        released = true;
    });
    std::this_thread::sleep_for(50ms); // let it block first (the result holds either way)
    port->PostWakeup();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!released && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(released);
    waiter.join();
    EXPECT_EQ(key, 0u);
    // Closing releases a waiter, and a wait after closing returns at once; nothing more is read.
    std::thread closingWaiter([&] { key = port->Wait().Key; });
    std::this_thread::sleep_for(50ms);
    port->Close();
    closingWaiter.join();
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(port->Wait().Key, 0u);
    EXPECT_FALSE(port->Read(buffer, true, kNames));
}

TEST_F(PortTest, AnOverflowIsAnAllZeroBatchAndTheTreeIsLookedOverAgain) {
    test::MakeFolder(dir / "sub");
    Start(dir.Path());
    test::WriteFile(dir / "first.mp3", "");
    ASSERT_TRUE(WaitForEvents(1, false));
    // While nobody takes the port's completions, far more changes than its buffer holds: the
    // system keeps what fits and then drops the lot. Those below a folder made before the watch
    // began are seen by the look over the tree only, under Wine.
    std::vector<std::string> made;
    for (int i = 0; i < 200; ++i) {
        made.push_back(dir / (std::string(100, 'n') + std::to_string(i) + ".mp3"));
        test::WriteFile(made.back(), "");
    }
    made.push_back(dir / "sub\\below.mp3");
    test::WriteFile(made.back(), "");
    // The batches: what the system kept, then an all-zero one for the loss, then what the look
    // over the tree found.
    int lossBatches = 0;
    const auto seenAll = [&] {
        return std::all_of(made.begin(), made.end(), [&](const std::string& f) {
            return std::find(events.begin(), events.end(), TEvent{opAdded, f, ""}) != events.end();
        });
    };
    while (!seenAll()) {
        buffer.fill(0xEE);
        ASSERT_TRUE(port->Read(buffer, true, kNames));
        TWatchdog watchdog(*port, 10s);
        const TCompletion c = port->Wait();
        ASSERT_FALSE(watchdog.Fired()) << events.size() << " events";
        ASSERT_EQ(c.Key, kKey);
        if (c.Bytes == 0) {
            ++lossBatches;
            EXPECT_TRUE(
                std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
        }
        DispatchChanges(buffer, IncludeTrailingPathDelimiter(dir.Path()), true,
                        [this](TFileOperation op, const std::string& a, const std::string& b) {
                            events.push_back({op, a, b});
                        });
    }
    EXPECT_EQ(lossBatches, 1);
    {
        std::lock_guard lock(problemsMutex);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].Kind, TWatchProblemKind::Rescanning);
        EXPECT_TRUE(problems[0].Watching);
        EXPECT_NE(problems[0].Text.find("were lost"), std::string::npos) << problems[0].Text;
    }
    // Watching goes on (behind whatever else the look over the tree finds).
    ASSERT_TRUE(port->Read(buffer, true, kNames));
    test::WriteFile(dir / "after.mp3", "");
    const TEvent after{opAdded, dir / "after.mp3", ""};
    while (std::find(events.begin(), events.end(), after) == events.end()) {
        ASSERT_TRUE(WaitForEvents(events.size() + 1));
    }
}

TEST_F(PortTest, AWatchedFolderThatGoesAwayIsReportedAndReleased) {
    const std::string folder = dir / "doomed";
    test::MakeFolder(folder);
    Start(folder);
    test::WriteFile(folder + "\\a.mp3", "");
    ASSERT_TRUE(WaitForEvents(1));
    test::RemoveTree(folder);
    // The removal's records may still arrive; then the port's last completion says it ended.
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
        TWatchdog watchdog(*port, 3s);
        const TCompletion c = port->Wait();
        if (watchdog.Fired()) {
            break;
        }
        ended = c.Ended;
        if (c.Key == kKey) {
            port->Read(buffer, true, kNames);
        }
    }
    // The folder is really gone, not held open by the watch as a folder waiting to be deleted.
    const auto gone = [&folder] {
        return GetFileAttributesW(WidePath(folder).c_str()) == INVALID_FILE_ATTRIBUTES &&
               GetLastError() == ERROR_FILE_NOT_FOUND;
    };
    std::vector<TWatchProblem> told;
    {
        std::lock_guard lock(problemsMutex);
        told = problems;
    }
    if (!ended && told.empty() && test::RunningUnderWine()) {
        port->Close();
        EXPECT_TRUE(gone()); // released by closing
        GTEST_SKIP() << "Wine's ReadDirectoryChangesW does not end a read whose folder was "
                        "deleted: the watch goes quiet without telling";
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].Kind, TWatchProblemKind::FolderGone);
    EXPECT_FALSE(told[0].Watching);
    EXPECT_NE(told[0].Text.find("watching stopped"), std::string::npos) << told[0].Text;
    EXPECT_FALSE(port->Read(buffer, true, kNames));
    EXPECT_TRUE(gone());
    port->Close();
}

TEST(WindowsPort, OpenTellsAFileFromAFolder) {
    TTempDir dir;
    test::WriteFile(dir / "file.mp3", "");
    const auto port = CreateChangePort();
    EXPECT_EQ(port->Open(dir / "file.mp3"), TOpenResult::Failed);
    EXPECT_NE(port->ErrorText().find("not a folder"), std::string::npos);
    EXPECT_EQ(CreateChangePort()->Open(dir / "missing"), TOpenResult::FileNotFound);
    EXPECT_EQ(CreateChangePort()->Open(dir / "missing\\deeper"), TOpenResult::PathNotFound);
}

} // namespace
} // namespace sonavire
