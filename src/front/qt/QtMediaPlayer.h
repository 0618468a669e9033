// Playback through Qt Multimedia (GStreamer).
#pragma once

#include "gui/Controls.h"

#include <memory>
#include <string>

class QAudioOutput;
class QMediaPlayer;

namespace sonavire::qt {

// Opening waits, for a bounded time, until the file is loaded or refused, so that a file the
// player cannot play fails at once and can be handed to the desktop instead; an error met
// once it plays is told through Failed. The player and its
// audio output are made when first needed, so a window that never plays does not connect to the
// sound server.
class TQtMediaPlayer final : public gui::TMediaPlayer {
public:
    TQtMediaPlayer();
    ~TQtMediaPlayer() override;
    void Close() override;
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    void Open() override;
    bool IsOpen() const override { return open_; }

protected:
    void PlayOpen() override;
    void StopOpen() override;

private:
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> output_;
    std::string fileName_;
    bool open_ = false;
    bool playing_ = false; // Play started it; a later error is told through Failed
};

} // namespace sonavire::qt
