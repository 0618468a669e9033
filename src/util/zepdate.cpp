#include "util/zepdate.h"

#include <cstdio>

namespace sonavire {
namespace {
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;
constexpr TDateTime kDosFirst{1980, 1, 1, 0, 0, 0};
constexpr TDateTime kDosLast{2107, 12, 31, 23, 59, 58};
} // namespace

std::string TDateTime::ToString() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour,
                  Minute, Second);
    return text;
}

TFileTime FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::int64_t ticks = (seconds + kUnixEpochSeconds) * kTicksPerSecond + nanoseconds / 100;
    return TFileTime{ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks)};
}

TDateTime FileTimeToDate(TFileTime time) {
    TDateTime local;
    if (!detail::FileTimeToLocalCalendar(time, local)) {
        // Only times far outside the calendar fail; they lie beyond either end of the DOS range.
        return time.Ticks < static_cast<std::uint64_t>(kUnixEpochSeconds) * kTicksPerSecond
                   ? kDosFirst
                   : kDosLast;
    }
    if (local.Year < kDosFirst.Year) {
        return kDosFirst;
    }
    if (local.Year > kDosLast.Year) {
        return kDosLast;
    }
    local.Second -= local.Second % 2;
    return local;
}

} // namespace sonavire
