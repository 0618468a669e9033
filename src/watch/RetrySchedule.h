// The turns of what was judged "not yet" (a file or a resource a browser is still writing, a
// container holding such resources): when each is to be looked at again. It is kept once, above
// whatever reports the changes: the capture list keeps its waiting files here, the container
// watch its containers that hold unfinished resources; each gives its own policy.
//
// A key's turns: quick ones, at every call, for `Quick` after it was first seen or last named (by
// a change event, say: finishing an entry often changes no name, so only looking again tells);
// then after waits that double from `FirstBackOff` up to `LongestBackOff`. Of the keys past their
// quick turns whose turn has come, a call takes at most `BackedOffTurns`, those that waited
// longest first, so that what a call costs does not grow with the number of keys waiting.
//
// The caller tells the time (its clock, a test's own), looks at the keys Due() returns and then
// says of each whether it still waits (Wait) or not (Stop). Portable; used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavire {

class TRetrySchedule {
public:
    using TClock = std::chrono::steady_clock;

    struct TPolicy {
        TClock::duration Quick{};              // quick turns, after first seen or last named
        TClock::duration FirstBackOff{};       // the first wait after them
        TClock::duration LongestBackOff{};     // the waits double up to this
        std::size_t BackedOffTurns = SIZE_MAX; // turns past the quick ones a call takes
        TClock::duration Early{};              // a turn due this soon after a call is taken by it
    };

    explicit TRetrySchedule(TPolicy policy) : policy_(policy) {}

    // Notes that `key` is (still) waiting after a look at `now`: a new key, or one `named` again,
    // starts its quick turns; any other gets its next turn by its schedule.
    void Wait(const std::string& key, TClock::time_point now, bool named);
    // Notes that `key`, if waiting, was named again (by a change event) without being looked at:
    // it starts its quick turns again.
    void Named(const std::string& key, TClock::time_point now);
    // Forgets `key` (it was judged, or given up).
    void Stop(const std::string& key);
    void Clear();

    // The keys whose turn has come at `now`: every one in its quick turns, then those due after a
    // wait, the earliest first, up to the policy's BackedOffTurns.
    std::vector<std::string> Due(TClock::time_point now) const;
    // Whether the turn of `key` has come at `now` (whatever the call's cap).
    bool IsDue(const std::string& key, TClock::time_point now) const;
    // When `key` was first seen (a caller's patience runs from here); nothing when not waiting.
    std::optional<TClock::time_point> FirstSeen(const std::string& key) const;
    // When `key` was last looked at (its last Wait); nothing when not waiting.
    std::optional<TClock::time_point> LastLook(const std::string& key) const;
    bool Contains(const std::string& key) const { return waiting_.count(key) != 0; }
    std::size_t Count() const { return waiting_.size(); }
    bool Empty() const { return waiting_.empty(); }

private:
    struct TWaiting {
        TClock::time_point FirstSeen;
        TClock::time_point Looked;  // its last look
        TClock::time_point Since;   // first seen or last named: quick turns
        TClock::duration BackOff{}; // the wait before its next turn (zero: quick turns)
        TClock::time_point Due;     // its next turn after a wait
    };
    // Takes a waiting key's next turn away.
    void Unschedule(const std::string& key, const TWaiting& waiting);

    TPolicy policy_;
    std::unordered_map<std::string, TWaiting> waiting_;
    // The keys in their quick turns.
    std::set<std::string> quick_;
    // The others by their next turn, the earliest first.
    std::set<std::pair<TClock::time_point, std::string>> turns_;
};

} // namespace sonavire
