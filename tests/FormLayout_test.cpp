// What every backend takes from the form description: places as the window's size changes and
// the keyboard's order, computed once and checked here without any toolkit; and the checks the
// control interfaces make for every backend.
#include "front/memory/MemoryControls.h"
#include "gui/FormLayout.h"
#include "ui/Unit_main.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace sonavire {
namespace {

using gui::TPlacement;
using gui::TRect;

TRect PlaceOf(const std::vector<TPlacement>& places, std::string_view name) {
    for (const TPlacement& p : places) {
        if (p.Control->Name == name) {
            return p.Rect;
        }
    }
    ADD_FAILURE() << name << " not placed";
    return {};
}

TEST(FormLayout, DockedControlsFollowTheParentsSizeAndTheRestKeepTheirPlaces) {
    const gui::TFormDesc& form = FormMainDescription();
    // At the described size every control is where the description puts it.
    const auto atDesign = gui::LayoutChildren(form, "", {0, 0, 688, 446});
    EXPECT_EQ(PlaceOf(atDesign, "CoolBar1"), (TRect{0, 0, 688, 139}));
    EXPECT_EQ(PlaceOf(atDesign, "Panel1"), (TRect{0, 139, 688, 307}));
    const auto panel1 = gui::LayoutChildren(form, "Panel1", {1, 1, 686, 305});
    EXPECT_EQ(PlaceOf(panel1, "StatusBar1"), (TRect{1, 284, 686, 22}));
    EXPECT_EQ(PlaceOf(panel1, "ListBox1"), (TRect{1, 1, 686, 283}));
    // A bigger window: the bar stays on top, the list and status bar take the rest; the
    // buttons inside the band keep their places, scaled with the display.
    const auto big = gui::LayoutChildren(form, "", {0, 0, 1000, 700}, 1.5);
    EXPECT_EQ(PlaceOf(big, "CoolBar1"), (TRect{0, 0, 1000, 209}));
    EXPECT_EQ(PlaceOf(big, "Panel1"), (TRect{0, 209, 1000, 491}));
    EXPECT_EQ(PlaceOf(gui::LayoutChildren(form, "Panel2", {0, 0, 0, 0}, 1.5), "BitBtn1"),
              (TRect{9, 129, 131, 57}));
    // Too small a window: nothing gets a negative size.
    const auto tiny = gui::LayoutChildren(form, "Panel1", {0, 0, 10, 10});
    EXPECT_EQ(PlaceOf(tiny, "ListBox1").Height, 0);
}

TEST(FormLayout, TheKeyboardVisitsNumberedStopsFirstThenTheOthersInTableOrder) {
    const gui::TFormDesc& form = FormMainDescription();
    const auto names = [&](std::string_view parent) {
        std::vector<std::string_view> order;
        for (const gui::TControlDesc* c : gui::TabOrder(form, parent)) {
            order.push_back(c->Name);
        }
        return order;
    };
    EXPECT_EQ(names("Panel2"), (std::vector<std::string_view>{
                                   "BitBtn2", "BitBtn3", "BitBtn1", "Edit1", "Edit2", "CheckBox1",
                                   "MediaPlayer1", "BitBtn4", "BitBtn5", "Button1", "Button2"}));
    // The list has no number: it is still a stop, after any numbered ones.
    EXPECT_EQ(names("Panel1"), (std::vector<std::string_view>{"ListBox1"}));
    EXPECT_TRUE(names("").empty());
}

TEST(ControlChecks, EveryBackendRefusesPanelsItLacksAndMediaCommandsWithNothingOpen) {
    memory::TMemoryStatusBar bar(4);
    bar.SetPanelText(3, "3.5MB");
    EXPECT_EQ(bar.PanelText(3), "3.5MB");
    for (int panel : {-1, 4}) {
        try {
            bar.SetPanelText(panel, "x");
            ADD_FAILURE() << panel;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), gui::ListIndexError(panel));
        }
        EXPECT_THROW(bar.PanelText(panel), std::out_of_range);
    }
    memory::TMemoryMediaPlayer player;
    for (auto command : {&gui::TMediaPlayer::Play, &gui::TMediaPlayer::Stop}) {
        try {
            (player.*command)();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), gui::kMediaNotOpen);
        }
    }
    EXPECT_TRUE(player.Log.empty());
}

} // namespace
} // namespace sonavire
