// Auto-save's copies beside the window: made one at a time in the order asked, told on the main
// thread; what waits is dropped by Cancel, and nothing is told once the thread has gone.
#include "TestSupport.h"
#include "util/zepText.h"
#include "watch/MainQueue.h"
#include "watch/SaveThread.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

TEST(SaveThread, CopiesInOrderDropsWhatWaitsOnCancelAndTellsNothingOnceGone) {
    TTempDir dir, out;
    TMainQueue queue;
    const auto post = [&](std::function<void()> call) { queue.Post(std::move(call)); };
    const std::string into = IncludeTrailingPathDelimiter(out.Path());
    std::vector<std::string> told; // "entry -> copy" in the order told
    const auto done = [&](const std::string& entry, const TFolderCopy& copy) {
        told.push_back(ExtractFileName(entry) + " -> " + ExtractFileName(copy.Target));
    };
    const auto count = [&] {
        std::size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(out.Path())) {
            // (On Windows a copy being written is a hidden ".sonavire-…" file beside its target.)
            files += e.is_regular_file() && !e.path().filename().u8string().starts_with(u8".");
        }
        return files;
    };
    std::vector<std::string> songs;
    for (int i = 0; i < 50; ++i) {
        songs.push_back(dir / ("s" + std::to_string(i) + ".mp3"));
        test::WriteFile(songs.back(),
                        std::string(100000, static_cast<char>('a' + i % 26)) + std::to_string(i));
    }

    auto saves = std::make_unique<TSaveThread>(post);
    saves->Save(songs[0], into, "*.mp3", done);
    saves->Save(songs[1], into, "*.mp3", done);
    ASSERT_TRUE(queue.RunUntil([&] { return saves->Waiting() == 0; }, 10s));
    EXPECT_EQ(told,
              (std::vector<std::string>{"s0.mp3 -> 未知-未知.mp3", "s1.mp3 -> 未知-未知 (2).mp3"}));

    // Cancelled: at most the copy under way is still made, and it is told.
    told.clear();
    for (std::size_t i = 2; i < songs.size(); ++i) {
        saves->Save(songs[i], into, "*.mp3", done);
    }
    saves->Cancel();
    ASSERT_TRUE(queue.RunUntil([&] { return saves->Waiting() == 0; }, 10s));
    EXPECT_LE(told.size(), 1u);
    EXPECT_EQ(count(), 2 + told.size());
    saves->Save(songs.back(), into, "*.mp3", done); // and it goes on after
    ASSERT_TRUE(queue.RunUntil([&] { return saves->Waiting() == 0; }, 10s));
    EXPECT_EQ(told.back().substr(0, 8), "s49.mp3 ");

    // Gone before what it made was told: nothing is told.
    told.clear();
    const std::size_t before = count();
    saves->Save(songs[2], into, "*.mp3", done);
    for (int i = 0; i < 10000 && count() == before; ++i) {
        std::this_thread::sleep_for(1ms); // the copy made, its hand-over posted or about to be
    }
    saves.reset();
    queue.RunPending();
    EXPECT_TRUE(told.empty());
}

} // namespace
} // namespace sonavire
