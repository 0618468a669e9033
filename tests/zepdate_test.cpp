#include "util/zepdate.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace sonavire {
namespace {

#ifndef _WIN32
// Pins local time to UTC for the duration of a test.
class TUtcZone {
public:
    TUtcZone() {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        oldZone_ = hadZone_ ? old : "";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~TUtcZone() {
        if (hadZone_) {
            setenv("TZ", oldZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadZone_;
    std::string oldZone_;
};

TEST(FileTimeToDate, GivesTheLocalCalendarTime) {
    TUtcZone utc;
    // 2024-02-29 13:45:10.9 UTC
    EXPECT_EQ(FileTimeToDate(FileTimeFromUnix(1709214310, 900'000'000)),
              (TDateTime{2024, 2, 29, 13, 45, 10}));
    EXPECT_EQ(FileTimeToDate(FileTimeFromUnix(1709214310)).ToString(), "2024-02-29 13:45:10");
}
#endif

TEST(FileTimeToDate, RoundsOddSecondsDownToTheEvenSecond) {
    // Time zones shift by whole minutes, so the seconds do not depend on the zone.
    for (int second = 0; second < 60; ++second) {
        const TDateTime date = FileTimeToDate(FileTimeFromUnix(1'700'000'000 + second));
        EXPECT_EQ(date.Second % 2, 0);
        EXPECT_EQ(date.Second, ((1'700'000'000 + second) % 60) / 2 * 2);
    }
}

TEST(FileTimeToDate, HoldsTheYearToTheDosRange) {
    EXPECT_EQ(FileTimeToDate(FileTimeFromUnix(0)), (TDateTime{1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(FileTimeToDate(TFileTime{0}), (TDateTime{1980, 1, 1, 0, 0, 0}));
    // 2200-01-01
    EXPECT_EQ(FileTimeToDate(FileTimeFromUnix(7'258'118'400)),
              (TDateTime{2107, 12, 31, 23, 59, 58}));
    EXPECT_EQ(FileTimeToDate(TFileTime{~0ull}), (TDateTime{2107, 12, 31, 23, 59, 58}));
}

} // namespace
} // namespace sonavire
