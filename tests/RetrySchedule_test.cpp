#include "watch/RetrySchedule.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using TClock = TRetrySchedule::TClock;

const TClock::time_point kStart = TClock::time_point{} + 1000h;

// The seconds, after a key was first seen, at which its turns come when every turn finds it still
// waiting; the calls come once a second.
std::vector<long> Turns(TRetrySchedule& schedule, const std::string& key, long seconds) {
    std::vector<long> turns;
    for (long second = 1; second <= seconds; ++second) {
        const TClock::time_point now = kStart + std::chrono::seconds(second);
        for (const std::string& due : schedule.Due(now)) {
            EXPECT_TRUE(schedule.IsDue(due, now));
            if (due == key) {
                turns.push_back(second);
            }
            schedule.Wait(due, now, false);
        }
    }
    return turns;
}

// Quick turns first, then waits that double up to the longest; a policy without quick turns
// starts with its first wait, and one whose first and longest waits are equal keeps one pace.
TEST(RetryScheduleTest, TurnsComeQuicklyThenAfterDoublingWaits) {
    const struct {
        TRetrySchedule::TPolicy Policy;
        long Seconds;
        std::vector<long> Turns;
    } cases[] = {
        {{5s, 2s, 60s}, 250, {1, 2, 3, 4, 5, 7, 11, 19, 35, 67, 127, 187, 247}},
        {{0s, 3s, 10s}, 40, {3, 9, 19, 29, 39}},
        {{0s, 5s, 5s}, 21, {5, 10, 15, 20}},
    };
    for (const auto& c : cases) {
        TRetrySchedule schedule(c.Policy);
        schedule.Wait("entry", kStart, false);
        EXPECT_EQ(Turns(schedule, "entry", c.Seconds), c.Turns) << c.Seconds;
        EXPECT_EQ(schedule.Count(), 1u);
    }
}

// Named again, a key has its quick turns again and its waits start over, while its patience
// still runs from when it was first seen; stopped, it is forgotten.
TEST(RetryScheduleTest, NamingAKeyStartsItsTurnsOverAndStopForgetsIt) {
    TRetrySchedule schedule({5s, 2s, 60s});
    schedule.Wait("entry", kStart, true);
    ASSERT_EQ(Turns(schedule, "entry", 100).back(), 67);
    const TClock::time_point named = kStart + 100s + 300ms;
    EXPECT_FALSE(schedule.IsDue("entry", named));
    schedule.Wait("entry", named, true);
    EXPECT_TRUE(schedule.IsDue("entry", named));
    EXPECT_EQ(schedule.FirstSeen("entry"), kStart);
    std::vector<long> after;
    for (long second = 101; second <= 120; ++second) {
        const TClock::time_point now = kStart + std::chrono::seconds(second);
        if (schedule.IsDue("entry", now)) {
            after.push_back(second);
            schedule.Wait("entry", now, false);
        }
    }
    EXPECT_EQ(after, (std::vector<long>{101, 102, 103, 104, 105, 106, 108, 112, 120}));

    schedule.Stop("entry");
    EXPECT_TRUE(schedule.Empty());
    EXPECT_FALSE(schedule.FirstSeen("entry"));
    EXPECT_FALSE(schedule.IsDue("entry", kStart + 1h));
    EXPECT_TRUE(schedule.Due(kStart + 1h).empty());
}

// A call takes every quick key but only a few of the keys due after a wait, those due first; a
// turn due within the policy's early margin is taken by the call.
TEST(RetryScheduleTest, ACallTakesEveryQuickKeyAndTheFewBackedOffKeysDueFirst) {
    TRetrySchedule schedule({5s, 2s, 60s, 2, 250ms});
    // Past their quick turns, due at 10 s, 11 s and 12 s.
    for (int i = 0; i < 3; ++i) {
        const TClock::time_point seen = kStart + std::chrono::seconds(i);
        schedule.Wait("old" + std::to_string(i), seen, true);
        schedule.Wait("old" + std::to_string(i), seen + 8s, false);
    }
    schedule.Wait("fresh", kStart + 9s, true);
    EXPECT_EQ(schedule.Due(kStart + 9s), std::vector<std::string>{"fresh"});
    EXPECT_EQ(schedule.Due(kStart + 10s - 250ms), (std::vector<std::string>{"fresh", "old0"}));
    EXPECT_EQ(schedule.Due(kStart + 20s), (std::vector<std::string>{"fresh", "old0", "old1"}));
    EXPECT_TRUE(schedule.IsDue("old2", kStart + 20s));
    EXPECT_EQ(schedule.Count(), 4u);
    schedule.Clear();
    EXPECT_TRUE(schedule.Due(kStart + 20s).empty());
}

} // namespace
} // namespace sonavire
