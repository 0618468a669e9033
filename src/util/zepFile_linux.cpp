#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepText.h"

namespace sonavire {

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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

namespace {

class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

} // namespace

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists,
                std::string& errorText) {
    const auto cannotRead = [&](int error) {
        errorText = "cannot read " + source + ": " + std::strerror(error);
        return false;
    };
    // Opened without blocking (a FIFO would wait for a writer) and copied only when it is a
    // regular file: a link to a device would otherwise stream until the disk is full.
    TFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (from.Get() < 0 || ::fstat(from.Get(), &st) != 0) {
        return cannotRead(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        errorText = "cannot read " + source + ": " +
                    (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return false;
    }
    ::fcntl(from.Get(), F_SETFL, 0); // blocking reads again: O_NONBLOCK was its only such flag
    // Written to an unnamed file beside the target that takes the target's name at the end, so
    // the target is either untouched or the whole copy (and copying a file onto itself keeps
    // it intact).
    TNewFile to;
    if (!to.Create(target, failIfExists, st.st_mode & 0777)) {
        errorText = to.ErrorText();
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(from.Get(), buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return cannotRead(errno);
        }
        if (!to.Write(buffer.data(), static_cast<std::size_t>(got))) {
            errorText = to.ErrorText();
            return false;
        }
    }
    if (!to.Commit()) {
        errorText = to.ErrorText();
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
