#include "util/zepdate.h"

#include <ctime>

namespace sonavire::detail {

bool FileTimeToLocalCalendar(TFileTime time, TDateTime& local) {
    const auto seconds = static_cast<std::int64_t>(time.Ticks / 10'000'000) - 11'644'473'600LL;
    const auto posix = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&posix, &tm) == nullptr) {
        return false;
    }
    local = TDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour,        tm.tm_min,     tm.tm_sec > 59 ? 59 : tm.tm_sec};
    return true;
}

} // namespace sonavire::detail
