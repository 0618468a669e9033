#include "front/win32/Win32CallQueue.h"

namespace sonavire::win32 {

void TWin32CallQueue::Post(std::function<void()> call) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return; // `call` is dropped here, outside the lock
        }
        calls_.push_back(std::move(call));
        notify = !notified_;
        notified_ = true;
    }
    if (notify && !PostMessageW(window_, kRunMessage, 0, 0)) {
        std::lock_guard lock(mutex_);
        notified_ = false; // the window is going: Close() drops what is queued
    }
}

void TWin32CallQueue::RunPending(const std::function<void(const std::function<void()>&)>& run) {
    {
        std::lock_guard lock(mutex_);
        notified_ = false;
    }
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || calls_.empty()) {
                return;
            }
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        run(call);
    }
}

void TWin32CallQueue::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(calls_);
    }
    // `dropped` goes here, outside the lock: a call may hold the last reference to a worker.
}

} // namespace sonavire::win32
