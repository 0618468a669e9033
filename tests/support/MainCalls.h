// What a watcher hands to the main thread (its TPostToMainThread), run on the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace sonavire::test {

class TMainCalls {
public:
    std::function<void(std::function<void()>)> Post() {
        return [this](std::function<void()> call) {
            const std::lock_guard<std::mutex> lock(lock_);
            calls_.push_back(std::move(call));
            wake_.notify_all();
        };
    }
    // Runs the calls handed over until `done` holds, for at most `limit`; whether it held.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::vector<std::function<void()>> calls;
            {
                std::unique_lock<std::mutex> lock(lock_);
                if (!wake_.wait_until(lock, until, [&] { return !calls_.empty(); })) {
                    return done();
                }
                calls.swap(calls_);
            }
            for (auto& call : calls) {
                call();
            }
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> calls_;
};

} // namespace sonavire::test
