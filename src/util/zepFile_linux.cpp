#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/zepFile.h"

namespace sonavire {

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size) {
    struct statx st {};
    if (::statx(AT_FDCWD, fileName.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        // Not found (or not reachable) is an answer, not a failure of the lookup.
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    const auto toDate = [](const struct statx_timestamp& t) {
        return FileTimeToDate(FileTimeFromUnix(t.tv_sec, t.tv_nsec));
    };
    size = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.stx_size));
    // File systems that do not record a birth time give the last-write time instead.
    created = toDate((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime);
    modified = toDate(st.stx_mtime);
    return true;
}

} // namespace sonavire
