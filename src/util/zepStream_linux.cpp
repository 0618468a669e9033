#include "util/zepStream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace sonavire {
namespace {

TFileStream::TWrites WritesOf(const struct stat& st) {
    return {st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

TFileStream::~TFileStream() {
    Close();
}

bool TFileStream::Open(const std::string& fileName, TShare /*share: Linux has no share modes*/) {
    Close();
    // Opened without blocking: opening a FIFO for reading would otherwise wait for a writer.
    // Anything but a regular file (after links) is refused before a byte is read, so a link to
    // a device or a pipe gives the same prompt "cannot read" as a missing file.
    fileName_ = fileName;
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        error_ = SystemError(TErrorStep::Read, fileName, error);
        return false;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int statError = errno;
    if (!regular) {
        // A folder in the system's words; a pipe, a socket or a device in this program's.
        error_ = st.st_mode == 0 ? SystemError(TErrorStep::Read, fileName, statError)
                 : S_ISDIR(st.st_mode)
                     ? SystemError(TErrorStep::Read, fileName, EISDIR)
                     : MakeError(TErrorCode::NotRegularFile, TErrorStep::Read, fileName);
        ::close(fd);
        return false;
    }
    // Reads block as usual from here on (some network file systems honour the flag); of the
    // flags F_SETFL sets, O_NONBLOCK is the only one given to open.
    ::fcntl(fd, F_SETFL, 0);
    handle_ = fd;
    writesAtOpen_ = WritesOf(st);
    changedAtOpen_ = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    error_ = {};
    return true;
}

void TFileStream::Close() {
    if (IsOpen()) {
        ::close(static_cast<int>(handle_));
        handle_ = kNoHandle;
    }
    kept_ = nullptr;
    keptLength_ = 0;
    keptWhole_ = false;
}

std::int64_t TFileStream::Size() const {
    struct stat st {};
    if (!IsOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) {
        return -1;
    }
    return st.st_size;
}

TFileStream::TWrites TFileStream::Writes() const {
    struct stat st {};
    if (!IsOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) {
        return {};
    }
    return WritesOf(st);
}

std::int64_t TFileStream::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (!IsOpen() || offset < 0) {
        return -1;
    }
    if (std::int64_t got = 0; ReadKept(offset, buffer, count, got)) {
        return got;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = ::pread(static_cast<int>(handle_), out + total, count - total,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            error_ = SystemError(TErrorStep::Read, fileName_, error);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(total);
}

std::int64_t TFileStream::ReadPiecesAt(std::int64_t offset, std::span<const TPiece> pieces) {
    if (!IsOpen() || offset < 0) {
        return -1;
    }
    if (std::int64_t got = 0; ReadKept(offset, pieces, got)) {
        return got;
    }
    // Passed-over bytes land in a scratch block, shared by every gap of one call: sized once for
    // the largest, so that no gap's block moves while the read is being set up.
    std::size_t largestGap = 0;
    for (const TPiece& piece : pieces) {
        if (piece.Buffer == nullptr) {
            largestGap = std::max(largestGap, piece.Count);
        }
    }
    std::vector<char> scratch(largestGap);
    std::vector<iovec> vectors;
    vectors.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::int64_t total = 0;
    std::size_t next = 0;       // the first piece not wholly read
    std::size_t doneInNext = 0; // bytes of it already read
    while (next < pieces.size()) {
        vectors.clear();
        for (std::size_t i = next; i < pieces.size() && vectors.size() < IOV_MAX; ++i) {
            const std::size_t skip = i == next ? doneInNext : 0;
            const std::size_t count = pieces[i].Count - skip;
            if (count == 0) {
                continue;
            }
            void* into = nullptr;
            if (pieces[i].Buffer != nullptr) {
                into = static_cast<char*>(pieces[i].Buffer) + skip;
            } else {
                into = scratch.data();
            }
            vectors.push_back({into, count});
        }
        if (vectors.empty()) {
            break;
        }
        const ssize_t got =
            ::preadv(static_cast<int>(handle_), vectors.data(), static_cast<int>(vectors.size()),
                     static_cast<off_t>(offset + total));
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            error_ = SystemError(TErrorStep::Read, fileName_, error);
            return -1;
        }
        if (got == 0) {
            break; // the end of the file
        }
        total += got;
        // Move past what was read: whole pieces, then part of one.
        auto left = static_cast<std::size_t>(got);
        while (next < pieces.size() && left >= pieces[next].Count - doneInNext) {
            left -= pieces[next].Count - doneInNext;
            ++next;
            doneInNext = 0;
        }
        doneInNext += left;
    }
    return total;
}

} // namespace sonavire
