#include "watch/MainQueue.h"

#include <algorithm>

namespace sonavire {

void TMainQueue::Post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    ready_.notify_one();
}

void TMainQueue::Quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    ready_.notify_one();
}

bool TMainQueue::RunOne(TClock::time_point until) {
    std::function<void()> call;
    {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, until, [this] { return quit_ || !calls_.empty(); });
        if (calls_.empty()) {
            return false;
        }
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    call();
    return true;
}

void TMainQueue::Run(std::chrono::milliseconds tickInterval, const std::function<void()>& tick,
                     const std::function<bool()>& idle) {
    auto nextTick = TClock::now() + tickInterval;
    bool resting = false; // the tick has nothing to do until a call comes
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                quit_ = false;
                return;
            }
        }
        const auto until =
            tickInterval.count() > 0 && !resting ? nextTick : TClock::time_point::max();
        const bool ran = RunOne(until);
        if (resting) {
            if (ran) {
                resting = false;
                nextTick = TClock::now() + tickInterval;
            }
            continue;
        }
        if (tickInterval.count() > 0 && TClock::now() >= nextTick) {
            tick();
            nextTick = TClock::now() + tickInterval;
            resting = idle && idle();
        }
    }
}

bool TMainQueue::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // `done` may turn true without any call being posted: look at it again every few ms.
    constexpr auto kRecheck = std::chrono::milliseconds(5);
    const auto until = TClock::now() + timeout;
    while (!done()) {
        const auto now = TClock::now();
        if (now >= until) {
            return done();
        }
        RunOne(std::min(until, now + kRecheck));
    }
    return true;
}

std::size_t TMainQueue::RunPending() {
    std::size_t count = 0;
    while (RunOne(TClock::now())) {
        ++count;
    }
    return count;
}

} // namespace sonavire
