// Playback through the media control interface: what fails is raised at once (so the window can
// hand the file to the associated program), and stopping with nothing open says so.
#include "TestSupport.h"
#include "front/win32/Win32MediaPlayer.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace sonavire {
namespace {

using test::ErrorOf;
using test::TTempDir;

TEST(MciPlayer, CommandsWithNothingOpenRaiseTheNotOpenError) {
    win32::TWin32MediaPlayer player;
    EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "没有打开的 MCI 设备");
    EXPECT_EQ(ErrorOf([&] { player.Play(); }), "没有打开的 MCI 设备");
    player.Close(); // harmless
    EXPECT_FALSE(player.IsOpen());
}

TEST(MciPlayer, AFileNoDeviceTakesRaisesAtOnceAndLeavesNothingOpen) {
    TTempDir dir;
    struct TCase {
        const char* Name;
        const char* Content; // nullptr: no such file
    } const cases[] = {
        {"missing.wav", nullptr},
        {"f_000123", "no extension, no device"},
        {"odd.xyz", "an extension no device is registered for"},
    };
    win32::TWin32MediaPlayer player;
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        if (c.Content != nullptr) {
            test::WriteFile(path, c.Content);
        }
        player.SetFileName(path);
        const std::string error = ErrorOf([&] { player.Open(); });
        EXPECT_FALSE(error.empty()) << c.Name;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_FALSE(player.IsOpen()) << c.Name;
        EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "没有打开的 MCI 设备");
    }
}

TEST(MciPlayer, OpensAWaveFileAndClosesIt) {
    win32::TWin32MediaPlayer player;
    player.SetFileName(test::DataFile("tone.wav"));
    ASSERT_EQ(ErrorOf([&] { player.Open(); }), "");
    EXPECT_TRUE(player.IsOpen());
    // Playing needs a sound device, which a test machine may lack; stopping works either way.
    const std::string played = ErrorOf([&] { player.Play(); });
    EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "") << played;
    player.Close();
    EXPECT_FALSE(player.IsOpen());
    EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "没有打开的 MCI 设备");
}

} // namespace
} // namespace sonavire
