#include "util/zepNewFile.h"
#include "util/zepText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire {
namespace {

mode_t CreationMode(std::uint32_t permissions) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(permissions) & 07777 & ~mask;
}

// The folder a new file is made in: the target's own.
std::string FolderOf(const std::string& target) {
    const std::string folder = ExtractFilePath(target);
    return folder.empty() ? std::string(".") : folder;
}

// Gives the unnamed file open as `fd` the name `name`; fails with EEXIST when the name is taken.
bool LinkUnnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return false;
    }
    // No /proc: the descriptor itself, which needs a privilege most users lack.
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Gives the unnamed file open as `fd` the name `target`: linked to it, which refuses a name
// already taken; or, to replace, linked under a hidden name and renamed over the target. Returns
// 0 or the error.
int NameUnnamedFile(int fd, const std::string& target, bool failIfExists) {
    if (failIfExists) {
        return LinkUnnamed(fd, target) ? 0 : errno;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string hidden = TemporaryNameBeside(target);
        if (LinkUnnamed(fd, hidden)) {
            if (::rename(hidden.c_str(), target.c_str()) == 0) {
                return 0;
            }
            const int error = errno;
            ::unlink(hidden.c_str());
            return error;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

} // namespace

TNewFile::~TNewFile() {
    Abort();
}

bool TNewFile::Create(const std::string& target, bool failIfExists, std::uint32_t permissions) {
    Abort();
    target_ = target;
    failIfExists_ = failIfExists;
    struct stat st {};
    if (failIfExists && ::lstat(target.c_str(), &st) == 0) {
        error_ = SystemError(TErrorStep::Create, target, EEXIST);
        return false;
    }
    const mode_t mode = CreationMode(permissions);
    // Unnamed, in the target's folder (so that linking it in stays on one file system).
    int fd = ::open(FolderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        handle_ = fd;
        return true;
    }
    if (const int error = errno; error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
        error_ = SystemError(TErrorStep::Create, target, error);
        return false;
    }
    // A file system without unnamed files: a hidden name beside the target.
    RemoveStaleTemporaries(ExtractFilePath(target));
    std::string pattern = ExtractFilePath(target) + std::string(kTemporaryPrefix) + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        error_ = SystemError(TErrorStep::Create, target, error);
        return false;
    }
    ::fchmod(fd, mode); // mkostemp makes it owner-only
    handle_ = fd;
    temporary_ = name.data();
    return true;
}

bool TNewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            error_ = SystemError(TErrorStep::Write, target_, error);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TNewFile::Commit() {
    if (handle_ < 0) {
        return false;
    }
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    int error = 0;
    if (temporary_.empty()) {
        error = NameUnnamedFile(fd, target_, failIfExists_);
        // Closing reports writes that never reached the disk (a network file system's quota).
        if (::close(fd) != 0 && error == 0) {
            error = errno;
            ::unlink(target_.c_str());
        }
    } else {
        if (::close(fd) != 0) {
            error = errno;
        } else if (failIfExists_ ? ::link(temporary_.c_str(), target_.c_str()) != 0
                                 : ::rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = errno;
        }
        if (error != 0 || failIfExists_) {
            ::unlink(temporary_.c_str()); // a rename that succeeded took this name away
        }
        temporary_.clear();
    }
    if (error != 0) {
        error_ = SystemError(TErrorStep::Create, target_, error);
        return false;
    }
    return true;
}

void TNewFile::Abort() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

} // namespace sonavire
