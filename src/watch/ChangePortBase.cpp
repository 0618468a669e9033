#include "watch/ChangePortBase.h"

#include <algorithm>
#include <utility>

namespace sonavire {

void TChangePortBase::MakeWalk(std::string root, bool followNewFolders) {
    TTreeWalk::THost& host = *this;
    walk_ = std::make_unique<TTreeWalk>(host, queue_, std::move(root), followNewFolders);
}

void TChangePortBase::BindKey(std::uintptr_t key) {
    std::lock_guard lock(mutex_);
    key_ = key;
}

void TChangePortBase::EndWatch(TWatchProblem problem) {
    if (!end_) {
        end_ = std::move(problem);
    }
}

bool TChangePortBase::Read(std::span<std::uint8_t> buffer, bool subTree, std::uint32_t filter) {
    bool started = true;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !walk_ || key_ == 0) {
            return false;
        }
        if (!configured_) {
            // The first read fixes what is watched: changes made after it returns are seen (a
            // walk that sets up the watches below the folder runs in Wait(), and no Wait() can
            // run before this).
            configured_ = true;
            walk_->Configure(subTree, filter);
            started = StartWatch(subTree, filter);
        }
        if (started) {
            buffer_ = buffer;
            std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0});
            armed_ = true;
        }
    }
    Kick(); // a waiter may already hold records for this read, or is to tell the end
    return started;
}

TCompletion TChangePortBase::Wait() {
    for (;;) {
        bool ending = false;
        std::optional<TWatchProblem> ended;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || !walk_) {
                return {};
            }
            if (wakeups_ > 0) {
                --wakeups_;
                return {};
            }
            TCompletion completion;
            std::size_t bytes = 0;
            if (armed_ && queue_.TakeBatch(buffer_, bytes, completion.Oversized)) {
                armed_ = false;
                completion.Key = key_;
                completion.Bytes = static_cast<std::uint32_t>(bytes);
                return completion;
            }
            ending = end_.has_value();
            if (ending && queue_.Empty()) {
                // Everything from before the watch broke has been delivered: end here.
                closed_ = true;
                armed_ = false;
                buffer_ = {};
                ended = end_;
            }
        }
        if (ended) {
            ReportProblem(*ended);
            TCompletion last;
            last.Ended = true;
            return last;
        }
        if (!ending && walk_->Walking() && MayWalk() && queue_.Size() < kWalkPendingLimit) {
            TakeChanges(false);     // the walk never runs ahead of the system's changes
            if (walk_->Walking()) { // the changes may have ended or restarted it
                walk_->Step();
            }
            continue;
        }
        TakeChanges(true);
    }
}

void TChangePortBase::PostWakeup() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    Kick();
}

void TChangePortBase::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        armed_ = false;
        buffer_ = {};
        Release();
    }
    Kick();
}

void TChangePortBase::Collect() {
    {
        std::lock_guard lock(mutex_);
        if (Stopped() || !configured_ || !walk_) {
            return;
        }
    }
    TakeChanges(false);
}

} // namespace sonavire
