#include "util/zepNewFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/zepText.h"

namespace sonavire {
namespace {

std::string SystemError() { return std::strerror(errno); }

// The permission bits a file created the ordinary way gets (mkostemp makes it owner-only).
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

TNewFile::~TNewFile() { Abort(); }

bool TNewFile::Create(const std::string& target, bool failIfExists) {
    Abort();
    target_ = target;
    failIfExists_ = failIfExists;
    // A hidden name beside the target, so that the final rename stays on one file system.
    std::string pattern = ExtractFilePath(target) + ".sonavire-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = "cannot create " + target + ": " + SystemError();
        return false;
    }
    ::fchmod(fd, NewFileMode());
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
            error_ = "cannot write " + target_ + ": " + SystemError();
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
    if (::close(fd) != 0) {
        error_ = "cannot write " + target_ + ": " + SystemError();
        Abort();
        return false;
    }
    // link() refuses an existing name of any kind, so nothing is replaced; rename() replaces.
    const bool named = failIfExists_ ? ::link(temporary_.c_str(), target_.c_str()) == 0
                                     : ::rename(temporary_.c_str(), target_.c_str()) == 0;
    if (!named) {
        error_ = "cannot create " + target_ + ": " + SystemError();
        Abort();
        return false;
    }
    if (failIfExists_) {
        ::unlink(temporary_.c_str());
    }
    temporary_.clear();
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
