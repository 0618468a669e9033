// The window's facts reader: what it keeps of the files read last, and when it reads again.
#include "TestSupport.h"
#include "watch/FactsReader.h"
#include "watch/MainQueue.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

class FactsReaderTest : public ::testing::Test {
protected:
    // Reads `path` as the window asks for its facts, and waits for them.
    TMusicFacts Read(const std::string& path, bool anew = false) {
        TMusicFacts got;
        bool done = false;
        reader.Read(
            path, "*.mp3", false,
            [&](const std::string&, const TMusicFacts& facts) {
                got = facts;
                done = true;
            },
            anew);
        EXPECT_TRUE(queue.RunUntil([&] { return done; }, 10s)) << path;
        return got;
    }
    int Reads(const std::string& path) {
        const std::lock_guard<std::mutex> lock(readsLock);
        return reads[path];
    }

    TTempDir dir;
    TMainQueue queue;
    std::mutex readsLock;
    std::map<std::string, int> reads;
    std::size_t titleBytes = 1; // how long a title the reads give
    TFactsReader reader{[this](std::function<void()> call) { queue.Post(std::move(call)); },
                        [this](const std::string& path, const std::string&) {
                            const std::lock_guard<std::mutex> lock(readsLock);
                            ++reads[path];
                            TMusicFacts facts;
                            facts.Tags.Title.assign(titleBytes, 't');
                            return facts;
                        }};
};

TEST_F(FactsReaderTest, KeepsAsManyFactsAsItsBoundsAllowTheLeastRecentGoingFirst) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i <= TFactsReader::kKeptFacts; ++i) {
        files.push_back(dir / ("f" + std::to_string(i) + ".mp3"));
        test::WriteFile(files.back(), "x");
    }
    for (const std::string& file : files) {
        Read(file);
    }
    // One file more than are kept: the first read has gone, the last ones are kept.
    Read(files.back());
    Read(files[1]);
    Read(files[0]);
    EXPECT_EQ(Reads(files.back()), 1);
    EXPECT_EQ(Reads(files[1]), 1);
    EXPECT_EQ(Reads(files[0]), 2);

    // Facts that take more than half the bytes kept: the one read before goes.
    titleBytes = TFactsReader::kKeptBytes / 2 + 1;
    const std::string big1 = dir / "big1.mp3", big2 = dir / "big2.mp3";
    test::WriteFile(big1, "x");
    test::WriteFile(big2, "x");
    EXPECT_EQ(Read(big1).Tags.Title.size(), titleBytes);
    Read(big1);
    EXPECT_EQ(Reads(big1), 1);
    Read(big2);
    Read(big1);
    EXPECT_EQ(Reads(big1), 2);
    // Facts larger than all the bytes kept are not kept.
    titleBytes = TFactsReader::kKeptBytes + 1;
    Read(big2);
    Read(big2);
    EXPECT_EQ(Reads(big2), 3);
}

TEST_F(FactsReaderTest, ReadsAgainWhatChangedOrCannotBeToldUnchanged) {
    const std::string file = dir / "song.mp3";
    test::WriteFile(file, "x");
    Read(file);
    Read(file);
    EXPECT_EQ(Reads(file), 1);
    test::WriteFile(file, "longer");
    Read(file);
    EXPECT_EQ(Reads(file), 2);
    int reads = 2;
    // Its folder changed, as a new file beside it (a stream's part, perhaps) changes it. (Wine
    // cannot set a folder's time.)
    if (!test::RunningUnderWine()) {
        std::filesystem::last_write_time(dir.Path(),
                                         std::filesystem::last_write_time(dir.Path()) - 10s);
        Read(file);
        EXPECT_EQ(Reads(file), ++reads);
    }
    // Asked to read it anew: read, and kept again.
    Read(file, true);
    Read(file);
    EXPECT_EQ(Reads(file), ++reads);
    // What is not there is read each time.
    const std::string gone = dir / "gone.mp3";
    Read(gone);
    Read(gone);
    EXPECT_EQ(Reads(gone), 2);
}

} // namespace
} // namespace sonavire
