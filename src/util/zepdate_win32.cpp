#include <windows.h>

#include "util/zepdate.h"

namespace sonavire::detail {

bool FileTimeToLocalCalendar(TFileTime time, TDateTime& local) {
    FILETIME utc{static_cast<DWORD>(time.Ticks), static_cast<DWORD>(time.Ticks >> 32)};
    FILETIME localTime{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&utc, &localTime) || !FileTimeToSystemTime(&localTime, &st)) {
        return false;
    }
    local = TDateTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    return true;
}

} // namespace sonavire::detail
