#include "gui/Controls.h"

#include <exception>
#include <stdexcept>

namespace sonavire::gui {

std::string ListIndexError(long long index) {
    return "列表索引越界 (" + std::to_string(index) + ")";
}

std::string TListBox::Item(long long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= Count()) {
        throw std::out_of_range(ListIndexError(index));
    }
    return ItemAt(static_cast<std::size_t>(index));
}

std::size_t TStatusBar::Checked(int panel) const {
    if (panel < 0 || static_cast<std::size_t>(panel) >= PanelCount()) {
        throw std::out_of_range(ListIndexError(panel));
    }
    return static_cast<std::size_t>(panel);
}

std::string TStatusBar::PanelText(int panel) const {
    return PanelAt(Checked(panel));
}

void TStatusBar::SetPanelText(int panel, const std::string& text) {
    SetPanelAt(Checked(panel), text);
}

void TMediaPlayer::Play() {
    if (!IsOpen()) {
        throw std::runtime_error(kMediaNotOpen);
    }
    PlayOpen();
}

void TMediaPlayer::Stop() {
    if (!IsOpen()) {
        throw std::runtime_error(kMediaNotOpen);
    }
    StopOpen();
}

void RunHandler(TDialogs& dialogs, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        dialogs.ShowError(e.what());
    } catch (...) {
        dialogs.ShowError("unknown error");
    }
}

} // namespace sonavire::gui
