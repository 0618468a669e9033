#include "front/win32/Win32MediaPlayer.h"

#include "util/zepWin32.h" // windows.h first

#include <mmsystem.h>
#include <stdexcept>

namespace sonavire::win32 {
namespace {

// The system's text for an MCI error, e.g. "指定的设备未打开，或不被 MCI 所识别。".
[[noreturn]] void Raise(MCIERROR error, const std::string& fileName) {
    wchar_t text[256] = {};
    std::string message;
    if (mciGetErrorStringW(error, text, static_cast<UINT>(std::size(text)))) {
        message = NarrowText(text);
    } else {
        message = "MCI error " + std::to_string(error);
    }
    throw std::runtime_error(fileName.empty() ? message : fileName + ": " + message);
}

} // namespace

TWin32MediaPlayer::~TWin32MediaPlayer() {
    Close();
}

void TWin32MediaPlayer::Close() {
    if (device_ != 0) {
        mciSendCommandW(device_, MCI_CLOSE, MCI_WAIT, 0);
        device_ = 0;
    }
}

void TWin32MediaPlayer::Open() {
    Close();
    const std::wstring element = WideText(fileName_);
    MCI_OPEN_PARMSW open{};
    open.lpstrElementName = element.c_str();
    // No device type: the system picks it by the file's extension.
    const MCIERROR error = mciSendCommandW(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT,
                                           reinterpret_cast<DWORD_PTR>(&open));
    if (error != 0) {
        Raise(error, fileName_);
    }
    device_ = open.wDeviceID;
}

void TWin32MediaPlayer::PlayOpen() {
    MCI_PLAY_PARMS play{};
    const MCIERROR error =
        mciSendCommandW(device_, MCI_PLAY, 0, reinterpret_cast<DWORD_PTR>(&play));
    if (error != 0) {
        Raise(error, fileName_);
    }
}

void TWin32MediaPlayer::StopOpen() {
    MCI_GENERIC_PARMS stop{};
    const MCIERROR error =
        mciSendCommandW(device_, MCI_STOP, MCI_WAIT, reinterpret_cast<DWORD_PTR>(&stop));
    if (error != 0) {
        Raise(error, fileName_);
    }
}

} // namespace sonavire::win32
