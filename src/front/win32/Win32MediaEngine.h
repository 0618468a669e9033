// The media player over Media Foundation's media engine (Windows 8 and later): it plays what the
// system's Media Foundation decodes, which the media control interface does not open (AAC in
// MP4/M4A, FLAC, and Opus or Vorbis where the system has their decoders). Sound only: no window,
// no video device.
//
// Media Foundation is loaded when the first file is opened, from the system folder, so the
// programs start on systems without it (Windows 7 lacks the engine; the "N" editions lack Media
// Foundation until its pack is installed): there, Open raises, saying so. The engine's thread
// starts Media Foundation at its first file and shuts it down when it ends.
//
// Threads: the engines live on a thread of their own in the multithreaded apartment, which
// needs no message loop. Its events arrive on Media Foundation's own threads;
// Open and Play wait for them (bounded) so that they can raise at once, as the media control
// interface does. Waiting so on the window's thread, a single-threaded apartment, would either
// risk a deadlock (no messages pumped) or let timer ticks and clicks run inside a handler
// (messages pumped). Each command is handed to the engine's thread and the caller waits, never
// longer than a bound, for its result. A thread that does not answer in time is given up and
// left to end by itself (Wine's media source can deadlock when shut down mid-stream), so the
// window never hangs on it; the next file gets a new thread.
#pragma once

#include "gui/Controls.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sonavire::win32 {

class TMediaEnginePlayer final : public gui::TMediaPlayer {
public:
    TMediaEnginePlayer();
    ~TMediaEnginePlayer() override;
    TMediaEnginePlayer(const TMediaEnginePlayer&) = delete;
    TMediaEnginePlayer& operator=(const TMediaEnginePlayer&) = delete;

    // Shuts the engine of the open file down; nothing open: nothing happens.
    void Close() override;
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    // Opens the file and waits until the engine has read its format. Raises, naming the file,
    // when Media Foundation or its engine is missing, the file cannot be read, or no decoder of
    // the system takes it; nothing is left open then.
    void Open() override;
    bool IsOpen() const override { return open_; }

protected:
    // Starts playing without waiting for the end; raises when the engine reports that it cannot
    // (e.g. no sound device).
    void PlayOpen() override;
    // Pauses where it is, as the media control interface's stop does.
    void StopOpen() override;

private:
    class TEngineThread;
    // Runs `task` on the engine's thread, waiting at most `time`; raises what it raises. False
    // when it did not end in time: the thread is then given up, with the file it had open.
    bool Run(const std::function<void(TEngineThread&)>& task, std::chrono::milliseconds time);

    std::shared_ptr<TEngineThread> thread_; // started by the first Open
    std::string fileName_;
    std::string openName_; // the open file's name
    bool open_ = false;
};

} // namespace sonavire::win32
