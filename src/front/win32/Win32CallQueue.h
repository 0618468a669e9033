// The hand-over to the window's thread: calls queued from any thread and run by the window's
// message loop. Posting never blocks and never runs the call itself; once the window is gone,
// queued and later calls are dropped without running.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace sonavire::win32 {

class TWin32CallQueue {
public:
    // The private message that tells the window to run its queued calls.
    static constexpr UINT kRunMessage = WM_APP + 1;

    explicit TWin32CallQueue(HWND window) : window_(window) {}

    // Any thread.
    void Post(std::function<void()> call);
    // The window's thread, on kRunMessage: runs the calls queued so far, each through `run`
    // (which reports what it throws), one at a time, so that a call that opens a modal box lets
    // the next ones run meanwhile.
    void RunPending(const std::function<void(const std::function<void()>&)>& run);
    // The window's thread, as the window goes: drops what is queued; later calls are dropped.
    void Close();

private:
    std::mutex mutex_;
    HWND window_;
    std::deque<std::function<void()>> calls_;
    bool closed_ = false;
    bool notified_ = false; // a run message is on its way
};

} // namespace sonavire::win32
