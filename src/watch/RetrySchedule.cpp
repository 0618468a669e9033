#include "watch/RetrySchedule.h"

#include <algorithm>

namespace sonavire {

void TRetrySchedule::Wait(const std::string& key, TClock::time_point now, bool named) {
    const auto [it, isNew] = waiting_.try_emplace(key);
    TWaiting& waiting = it->second;
    if (isNew) {
        waiting.FirstSeen = now;
    } else {
        Unschedule(key, waiting);
    }
    waiting.Looked = now;
    if (isNew || named) {
        waiting.Since = now;
        waiting.BackOff = TClock::duration::zero();
    }
    if (now - waiting.Since < policy_.Quick) {
        quick_.insert(key);
    } else {
        waiting.BackOff = std::clamp<TClock::duration>(2 * waiting.BackOff, policy_.FirstBackOff,
                                                       policy_.LongestBackOff);
        waiting.Due = now + waiting.BackOff;
        turns_.emplace(waiting.Due, key);
    }
}

void TRetrySchedule::Named(const std::string& key, TClock::time_point now) {
    const auto it = waiting_.find(key);
    if (it != waiting_.end()) {
        const TClock::time_point looked = it->second.Looked;
        Wait(key, now, true);
        it->second.Looked = looked;
    }
}

void TRetrySchedule::Unschedule(const std::string& key, const TWaiting& waiting) {
    if (waiting.BackOff == TClock::duration::zero()) {
        quick_.erase(key);
    } else {
        turns_.erase({waiting.Due, key});
    }
}

void TRetrySchedule::Stop(const std::string& key) {
    const auto it = waiting_.find(key);
    if (it != waiting_.end()) {
        Unschedule(key, it->second);
        waiting_.erase(it);
    }
}

void TRetrySchedule::Clear() {
    waiting_.clear();
    quick_.clear();
    turns_.clear();
}

std::vector<std::string> TRetrySchedule::Due(TClock::time_point now) const {
    std::vector<std::string> due(quick_.begin(), quick_.end());
    std::size_t backedOff = 0;
    for (auto it = turns_.begin(); it != turns_.end() && backedOff < policy_.BackedOffTurns &&
                                   it->first <= now + policy_.Early;
         ++it, ++backedOff) {
        due.push_back(it->second);
    }
    return due;
}

bool TRetrySchedule::IsDue(const std::string& key, TClock::time_point now) const {
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) {
        return false;
    }
    const TWaiting& waiting = it->second;
    return waiting.BackOff == TClock::duration::zero() || waiting.Due <= now + policy_.Early;
}

std::optional<TRetrySchedule::TClock::time_point>
TRetrySchedule::FirstSeen(const std::string& key) const {
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) {
        return std::nullopt;
    }
    return it->second.FirstSeen;
}

std::optional<TRetrySchedule::TClock::time_point>
TRetrySchedule::LastLook(const std::string& key) const {
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) {
        return std::nullopt;
    }
    return it->second.Looked;
}

} // namespace sonavire
