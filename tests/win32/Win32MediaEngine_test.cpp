// Playback through Media Foundation's media engine, and the window's players in their order:
// the media control interface (MCI) first, the engine for what MCI refuses, the associated
// program for what neither plays. Opening needs no sound device; playing does
// (scripts/test-windows gives Wine a silent one), so the tests that start playback say so and
// stop when the system has none.
#include "util/zepWin32.h" // windows.h first

#include "TestSupport.h"
#include "front/win32/Win32MainWindow.h"
#include "front/win32/Win32MediaEngine.h"
#include "front/win32/Win32MediaPlayer.h"
#include "gui/MediaPlayerChain.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mmsystem.h>
#include <stdexcept>

namespace sonavire {
namespace {

using test::ErrorOf;
using test::TTempDir;

bool HasSoundDevice() {
    return waveOutGetNumDevs() > 0;
}

constexpr const char* kNoSoundDevice =
    "this system has no sound device to play on (scripts/test-windows gives Wine a silent one)";

// Today's formats that MCI does not open and Media Foundation decodes (Wine: through GStreamer).
constexpr const char* kTodaysFormats[] = {"browser/served/aac.m4a", "browser/served/tone.flac",
                                          "browser/served/tone.opus"};

TEST(MediaEngine, CommandsWithNothingOpenRaiseTheNotOpenError) {
    win32::TMediaEnginePlayer player;
    EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "没有打开的 MCI 设备");
    EXPECT_EQ(ErrorOf([&] { player.Play(); }), "没有打开的 MCI 设备");
    player.Close(); // harmless
    EXPECT_FALSE(player.IsOpen());
}

TEST(MediaEngine, AFileItCannotReadOrDecodeRaisesAtOnceAndLeavesNothingOpen) {
    TTempDir dir;
    struct TCase {
        const char* Name;
        const char* Content; // nullptr: no such file
    } const cases[] = {
        {"missing.m4a", nullptr},
        {"empty.m4a", ""},
        {"text.m4a", "an M4A name, but text inside"},
        {"f_000123", "no extension, no decoder"},
        {"odd.xyz", "an extension nobody takes"},
    };
    win32::TMediaEnginePlayer player;
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        if (c.Content != nullptr) {
            test::WriteFile(path, c.Content);
        }
        player.SetFileName(path);
        const std::string error = ErrorOf([&] { player.Open(); });
        EXPECT_NE(error.find(path + ": Media Foundation: "), std::string::npos) << error;
        EXPECT_FALSE(player.IsOpen()) << c.Name;
        EXPECT_EQ(ErrorOf([&] { player.Play(); }), "没有打开的 MCI 设备");
    }
}

TEST(MediaEngine, OpensTodaysFormatsAndStartsAndStopsThem) {
    TTempDir dir;
    // A name with what a URL would read otherwise, outside the legacy code page.
    const std::string oddName = dir / "曲 Ω #1%20.m4a";
    test::WriteFile(oddName, test::ReadFile(test::DataFile("browser/served/aac.m4a")));
    std::vector<std::string> files = {oddName, test::DataFile("tone.wav"),
                                      test::DataFile("tagged.mp3")};
    for (const char* name : kTodaysFormats) {
        files.push_back(test::DataFile(name));
    }
    win32::TMediaEnginePlayer player;
    for (const std::string& file : files) {
        player.SetFileName(file);
        ASSERT_EQ(ErrorOf([&] { player.Open(); }), "") << file;
        EXPECT_TRUE(player.IsOpen());
        if (HasSoundDevice()) {
            EXPECT_EQ(ErrorOf([&] { player.Play(); }), "") << file;
            EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "") << file;
        }
    }
    player.Close();
    EXPECT_FALSE(player.IsOpen());
    EXPECT_EQ(ErrorOf([&] { player.Stop(); }), "没有打开的 MCI 设备");
    if (!HasSoundDevice()) {
        GTEST_SKIP() << "opened each file; not started: " << kNoSoundDevice;
    }
}

// The window's two players as the window chains them.
class RealChainTest : public ::testing::Test {
protected:
    win32::TWin32MediaPlayer mci;
    win32::TMediaEnginePlayer engine;
    gui::TMediaPlayerChain chain{{{"MCI", &mci}, {"Media Foundation", &engine}}};

    std::string Open(const std::string& file) {
        chain.SetFileName(file);
        return ErrorOf([&] { chain.Open(); });
    }
};

TEST_F(RealChainTest, MciOpensWhatItKnowsAndMediaFoundationWhatMciRefuses) {
    ASSERT_EQ(Open(test::DataFile("tone.wav")), "");
    EXPECT_EQ(chain.OpenedBy(), "MCI");
    EXPECT_TRUE(mci.IsOpen());
    for (const char* name : kTodaysFormats) {
        ASSERT_EQ(Open(test::DataFile(name)), "") << name;
        EXPECT_EQ(chain.OpenedBy(), "Media Foundation") << name;
        EXPECT_FALSE(mci.IsOpen()); // opening another file closed MCI's
    }
    chain.Close();
    EXPECT_FALSE(engine.IsOpen());
}

TEST_F(RealChainTest, AFileNeitherOpensRaisesMciReasonFirstThenMediaFoundations) {
    TTempDir dir;
    const std::string junk = dir / "junk.xyz";
    test::WriteFile(junk, "neither MCI nor Media Foundation plays this");
    const std::string error = Open(junk);
    EXPECT_EQ(error.rfind("MCI: " + junk + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("; Media Foundation: " + junk + ": Media Foundation: "), std::string::npos)
        << error;
    EXPECT_EQ(chain.OpenedBy(), "");
    EXPECT_FALSE(mci.IsOpen() || engine.IsOpen());
}

TEST_F(RealChainTest, MciStillPlaysMp3AndWaveAndMediaFoundationTheRest) {
    if (!HasSoundDevice()) {
        GTEST_SKIP() << kNoSoundDevice;
    }
    struct TCase {
        const char* File;
        const char* PlayedBy;
    } const cases[] = {
        {"tone.wav", "MCI"},
        {"tagged.mp3", "MCI"},
        {"browser/served/long.mp3", "MCI"},
        {"browser/served/aac.m4a", "Media Foundation"},
        {"browser/served/tone.flac", "Media Foundation"},
        {"browser/served/tone.opus", "Media Foundation"},
    };
    for (const TCase& c : cases) {
        ASSERT_EQ(Open(test::DataFile(c.File)), "") << c.File;
        EXPECT_EQ(ErrorOf([&] { chain.Play(); }), "") << c.File;
        EXPECT_EQ(chain.OpenedBy(), c.PlayedBy) << c.File;
        EXPECT_EQ(ErrorOf([&] { chain.Stop(); }), "") << c.File;
    }
}

// The real window. The sound system reads the user's registry when it is first used and keeps
// its keys open, so this window works on the user's own registry (in the tests' fresh Wine
// prefix), not on a scratch key set over it as the other window tests do: a scratch key taken
// away again would leave the sound system unable to play for the rest of the process.
class PlayingWindowTest : public ::testing::Test {
protected:
    PlayingWindowTest() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        window = std::make_unique<win32::TWin32MainWindow>(
            FormMainDescription(), [this](const std::string& target, const std::string&) {
                opened.push_back(target);
                return true;
            });
        window->Show(SW_SHOWNORMAL);
    }
    ~PlayingWindowTest() override {
        window.reset();
        CoUninitialize();
    }
    // A user's click on the list's entry `index`.
    void ClickEntry(int index) {
        HWND list = window->Control("ListBox1");
        RECT item{};
        SendMessageW(list, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item));
        const LPARAM at = MAKELPARAM(item.left + 4, (item.top + item.bottom) / 2);
        SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(list, WM_LBUTTONUP, 0, at);
    }

    TTempDir dir;
    std::vector<std::string> opened; // what was handed to the associated program
    std::unique_ptr<win32::TWin32MainWindow> window;
};

TEST_F(PlayingWindowTest, PlayGoesToMciThenMediaFoundationThenTheAssociatedProgram) {
    if (!HasSoundDevice()) {
        GTEST_SKIP() << kNoSoundDevice;
    }
    const std::string junk = dir / "junk.xyz";
    test::WriteFile(junk, "neither MCI nor Media Foundation plays this");
    struct TCase {
        std::string File;
        const char* PlayedBy; // empty: handed to the associated program
    } const cases[] = {
        {test::DataFile("tone.wav"), "MCI"},
        {test::DataFile("tagged.mp3"), "MCI"},
        {test::DataFile("browser/served/aac.m4a"), "Media Foundation"},
        {test::DataFile("browser/served/tone.flac"), "Media Foundation"},
        {junk, ""},
    };
    for (const TCase& c : cases) {
        window->Form().CapturedFiles().Append(c.File);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        ClickEntry(static_cast<int>(i));
        opened.clear();
        SendMessageW(window->Control("BitBtn2"), BM_CLICK, 0, 0); // 播放音乐
        EXPECT_EQ(window->Player().OpenedBy(), c.PlayedBy) << c.File;
        const bool played = *c.PlayedBy != '\0';
        EXPECT_EQ(opened, played ? std::vector<std::string>{} : std::vector<std::string>{c.File});
        if (played) {
            // 停止播放 stops it quietly: no error box.
            EXPECT_NO_THROW(window->Form().BitBtn5Click()) << c.File;
        }
    }
}

} // namespace
} // namespace sonavire
