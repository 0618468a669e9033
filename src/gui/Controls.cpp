#include "gui/Controls.h"

#include <cstdio>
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

namespace {

// The length of the bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069: the ones copies' names drop) that `text` starts with in UTF-8, or 0; `code` gets it.
std::size_t BidiControlAt(const std::string& text, std::size_t at, unsigned& code) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    if (byte(0) == 0xD8 && byte(1) == 0x9C) {
        code = 0x061C;
        return 2;
    }
    if (byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
        const unsigned c = 0x2000u + ((byte(1) & 0x3Fu) << 6) + (byte(2) & 0x3Fu);
        if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069)) {
            code = c;
            return 3;
        }
    }
    return 0;
}

std::string WithBidiControlsShown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned code = 0;
        if (const std::size_t length = BidiControlAt(text, i, code)) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "<U+%04X>", code);
            out += mark;
            i += length - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string TListBox::Shown(const std::string& item, const std::string& description) {
    const std::string shown = WithBidiControlsShown(item);
    return description.empty() ? shown
                               : WithBidiControlsShown(description) + " \xE2\x80\x94 " + shown;
}

} // namespace sonavire::gui
