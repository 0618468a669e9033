#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepStream.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire {

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RegularFileExists(const std::string& fileName) {
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int64_t& size) {
    struct statx st {};
    if (::statx(AT_FDCWD, fileName.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        // Not found (or not reachable) is an answer, not a failure of the lookup.
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    const auto toDate = [](const struct statx_timestamp& t) {
        return FileTimeToDate(FileTimeFromUnix(t.tv_sec, t.tv_nsec));
    };
    size = static_cast<std::int64_t>(st.stx_size);
    // File systems that do not record a birth time give the last-write time instead.
    created = toDate((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime);
    modified = toDate(st.stx_mtime);
    return true;
}

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists,
                TError& error) {
    // Regular files only (a pipe would block, a link to a device stream until the disk is full).
    TFileStream from;
    if (!from.Open(source)) {
        error = from.Error();
        return false;
    }
    struct stat st {};
    const mode_t permissions = ::stat(source.c_str(), &st) == 0 ? st.st_mode & 0777 : 0666;
    // Written to an unnamed file beside the target that takes the target's name at the end, so
    // the target is either untouched or the whole copy (and copying a file onto itself keeps
    // it intact).
    TNewFile to;
    if (!to.Create(target, failIfExists, permissions)) {
        error = to.Error();
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (std::int64_t at = 0;;) {
        const std::int64_t got = from.ReadAt(at, buffer.data(), buffer.size());
        if (got < 0) {
            error = from.Error();
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!to.Write(buffer.data(), static_cast<std::size_t>(got))) {
            error = to.Error();
            return false;
        }
        at += got;
    }
    if (!to.Commit()) {
        error = to.Error();
        return false;
    }
    return true;
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
    struct stat st {};
    if (::stat(oldName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false; // only files are renamed: not folders, pipes, devices or dangling links
    }
    if (::renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the no-replace rename: a hard link fails when the name exists.
    if (::link(oldName.c_str(), newName.c_str()) != 0) {
        return false;
    }
    ::unlink(oldName.c_str());
    return true;
}

} // namespace sonavire
