// The media player over the media control interface (MCI): one device at a time, opened on the
// file with the device type the system associates with its extension.
#pragma once

#include "gui/Controls.h"

#include <cstdint>
#include <string>

namespace sonavire::win32 {

class TWin32MediaPlayer final : public gui::TMediaPlayer {
public:
    TWin32MediaPlayer() = default;
    ~TWin32MediaPlayer() override;
    TWin32MediaPlayer(const TWin32MediaPlayer&) = delete;
    TWin32MediaPlayer& operator=(const TWin32MediaPlayer&) = delete;

    void Close() override;
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    // Opens the file; a file no device takes raises the system's error text at once.
    void Open() override;
    bool IsOpen() const override { return device_ != 0; }

protected:
    // Starts playing without waiting for the end.
    void PlayOpen() override;
    void StopOpen() override;

private:
    std::uint32_t device_ = 0; // the open device, 0 when none
    std::string fileName_;
};

} // namespace sonavire::win32
