#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "util/zepFile.h"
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

bool CopyContents(int from, int to) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR) {
                return false;
            }
            done += put > 0 ? put : 0;
        }
    }
}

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
    // Closes now, reporting whether the last writes reached the file.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

} // namespace

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists) {
    // Opened without blocking (a FIFO would wait for a writer) and copied only when it is a
    // regular file: a link to a device would otherwise stream until the disk is full.
    TFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (from.Get() < 0 || ::fstat(from.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    ::fcntl(from.Get(), F_SETFL, 0); // blocking reads again: O_NONBLOCK was its only such flag
    const mode_t mode = st.st_mode & 0777;
    if (failIfExists) {
        // Created exclusively: a file that exists, or appears meanwhile, is never touched.
        TFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (to.Get() < 0) {
            return false;
        }
        if (!CopyContents(from.Get(), to.Get()) || !to.Close()) {
            ::unlink(target.c_str());
            return false;
        }
        return true;
    }
    // Written beside the target and renamed over it, so the target is either the old file or
    // the whole copy (and copying a file onto itself keeps it intact).
    std::string temp = ExtractFilePath(target) + ".sonavire-copy-XXXXXX";
    TFd to(::mkostemp(temp.data(), O_CLOEXEC));
    if (to.Get() < 0) {
        return false;
    }
    const bool copied = CopyContents(from.Get(), to.Get()) && ::fchmod(to.Get(), mode) == 0;
    if (!to.Close() || !copied || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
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
