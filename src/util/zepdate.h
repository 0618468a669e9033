// File times and the calendar date-time value they are shown as.
#pragma once

#include <cstdint>
#include <string>

namespace sonavire {

// A file time as Windows records it: 100-nanosecond ticks since 1601-01-01 00:00 UTC.
struct TFileTime {
    std::uint64_t Ticks = 0;
};

// A local calendar date and time (no time zone attached).
struct TDateTime {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;

    friend bool operator==(const TDateTime&, const TDateTime&) = default;
    // "YYYY-MM-DD hh:mm:ss"
    std::string ToString() const;
};

// Converts a UTC file time to local time at the resolution of a DOS date-time: seconds are
// rounded down to an even number and the year is held to 1980..2107 (earlier times give
// 1980-01-01 00:00:00, later ones 2107-12-31 23:59:58).
TDateTime FileTimeToDate(TFileTime time);

// Ticks of a POSIX time (seconds and nanoseconds since 1970-01-01 UTC).
TFileTime FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0);

namespace detail {
// The operating system's conversion of a UTC file time to the local calendar; false when the
// time cannot be represented.
bool FileTimeToLocalCalendar(TFileTime time, TDateTime& local);
} // namespace detail

} // namespace sonavire
