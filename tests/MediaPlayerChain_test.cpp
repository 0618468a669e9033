// The window's players tried in order: the first that opens and starts a file plays it, a later
// one gets it only when the earlier ones refuse, and the chain raises only when none can play.
#include "TestSupport.h"
#include "front/memory/MemoryControls.h"
#include "gui/MediaPlayerChain.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonavire {
namespace {

using test::ErrorOf;

using Log = std::vector<std::string>;

class ChainTest : public ::testing::Test {
protected:
    memory::TMemoryMediaPlayer first, second; // as the media control interface, Media Foundation
    gui::TMediaPlayerChain chain{{{"MCI", &first}, {"Media Foundation", &second}}};

    // The form's play command: close, name, open, play.
    std::string PlayFile(const std::string& file) {
        chain.Close();
        first.Log.clear();
        second.Log.clear();
        chain.SetFileName(file);
        return ErrorOf([&] {
            chain.Open();
            chain.Play();
        });
    }
};

TEST_F(ChainTest, EachFileIsPlayedByTheFirstPlayerThatOpensAndStartsIt) {
    first.CanPlay = [](const std::string& f) { return f != "a.m4a" && f != "junk"; };
    first.CanStart = [](const std::string& f) { return f != "opens-only.flac"; };
    second.CanPlay = [](const std::string& f) { return f != "junk"; };
    struct TCase {
        const char* File;
        const char* PlayedBy; // empty: neither
        Log First, Second;
    } const cases[] = {
        {"a.mp3", "MCI", {"open a.mp3", "play"}, {}},
        // Refused by the first at opening, at starting: the second opens and plays it.
        {"a.m4a", "Media Foundation", {"open a.m4a", "close"}, {"open a.m4a", "play"}},
        {"opens-only.flac",
         "Media Foundation",
         {"open opens-only.flac", "play", "close"},
         {"open opens-only.flac", "play"}},
        {"junk", "", {"open junk", "close"}, {"open junk", "close"}},
    };
    for (const TCase& c : cases) {
        const std::string error = PlayFile(c.File);
        EXPECT_EQ(chain.OpenedBy(), c.PlayedBy) << c.File;
        EXPECT_EQ(error.empty(), *c.PlayedBy != '\0') << c.File << ": " << error;
        EXPECT_EQ(first.Log, c.First) << c.File;
        EXPECT_EQ(second.Log, c.Second) << c.File;
    }
    // Neither: every reason, in the chain's order; nothing is open.
    EXPECT_EQ(PlayFile("junk"), "MCI: cannot open junk; Media Foundation: cannot open junk");
    EXPECT_FALSE(first.IsOpen() || second.IsOpen());
    EXPECT_EQ(ErrorOf([&] { chain.Stop(); }), gui::kMediaNotOpen);
    EXPECT_EQ(ErrorOf([&] { chain.Play(); }), gui::kMediaNotOpen);
}

TEST_F(ChainTest, AFileNoPlayerCanStartRaisesEveryReasonAndLeavesNothingOpen) {
    first.CanStart = [](const std::string&) { return false; };
    second.CanPlay = [](const std::string&) { return false; };
    EXPECT_EQ(PlayFile("a.wav"), "MCI: cannot start a.wav; Media Foundation: cannot open a.wav");
    EXPECT_EQ(chain.OpenedBy(), "");
    EXPECT_FALSE(first.IsOpen() || second.IsOpen());
}

TEST_F(ChainTest, StopAndCloseGoToThePlayerThatHasTheFileAndANewFileClosesIt) {
    first.CanPlay = [](const std::string& f) { return f == "a.mp3"; };
    ASSERT_EQ(PlayFile("b.m4a"), "");
    ASSERT_EQ(chain.OpenedBy(), "Media Foundation");
    chain.Stop();
    EXPECT_EQ(second.Log.back(), "stop");

    // Opening another file closes the one that had the last; the first player takes it.
    first.Log.clear();
    second.Log.clear();
    chain.SetFileName("a.mp3");
    chain.Open();
    EXPECT_EQ(second.Log, Log{"close"});
    EXPECT_EQ(first.Log, Log{"open a.mp3"});
    chain.Stop();
    EXPECT_EQ(first.Log.back(), "stop");
    EXPECT_FALSE(second.IsOpen());

    chain.Close();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(chain.OpenedBy(), "");
    chain.Close(); // nothing open: nothing happens
    EXPECT_EQ(first.Log.back(), "close");
    EXPECT_EQ(ErrorOf([&] { chain.Stop(); }), gui::kMediaNotOpen);
}

} // namespace
} // namespace sonavire
