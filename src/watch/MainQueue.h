// A queue of calls to run on one thread (the "main" thread of a program without a window
// toolkit: the command-line companion and the tests). Any thread may post; the owning thread
// runs the calls in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace sonavire {

class TMainQueue {
public:
    using TClock = std::chrono::steady_clock;

    // Any thread. Never blocks for long.
    void Post(std::function<void()> call);
    // Runs calls until Quit(); when `tickInterval` is not zero, runs `tick` at that interval.
    // When `idle` is given and holds after a tick (the tick has nothing to do until a call
    // comes), the queue sleeps until a call is posted, and ticks again an interval after it.
    void Run(std::chrono::milliseconds tickInterval = {}, const std::function<void()>& tick = {},
             const std::function<bool()>& idle = {});
    // Any thread: makes Run return after the call it is running.
    void Quit();
    // Runs calls until `done()` holds or `timeout` passes; returns done().
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs the calls that are waiting now; returns how many ran.
    std::size_t RunPending();

private:
    // Waits until a call is queued, Quit() is called or `until` passes; runs one call if any.
    bool RunOne(TClock::time_point until);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
    bool quit_ = false;
};

} // namespace sonavire
