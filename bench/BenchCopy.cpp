#include "BenchCopy.h"

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {

TFileSink::TFileSink(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}

bool TFileSink::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = fd_ >= 0 ? ::write(fd_, bytes, size) : -1;
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failed_ = true;
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool TFileSink::Close() {
    if (fd_ < 0) {
        return false;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed && !failed_;
}

bool ExtractBodyTo(const std::string& entryPath, const std::string& output, std::int64_t size) {
    // As extract reads one file: its entry and body through one reading of a shard.
    const TContainerReadScope oneCopy(TReadScopeKind::OneCopy);
    const TCacheEntry entry = ReadCacheEntry(entryPath);
    TBodyReader body;
    if (!entry.IsEntry() || !body.Open(entry)) {
        return false;
    }
    TFileSink sink(output);
    if (!sink.IsOpen()) {
        return false;
    }
    const TCopyResult copied = CopyBody(body, entry.ContentEncoding, sink);
    return sink.Close() && copied.Status == TCopyStatus::Complete && copied.BytesWritten == size;
}

void ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

bool RemoveOutput(benchmark::State& state, const std::string& output) {
    state.PauseTiming();
    const bool removed = ::unlink(output.c_str()) == 0;
    state.ResumeTiming();
    return removed;
}

bool CheckAndRemove(benchmark::State& state, const std::string& output, std::int64_t size) {
    state.PauseTiming();
    struct stat st {};
    const bool ok =
        ::stat(output.c_str(), &st) == 0 && st.st_size == size && ::unlink(output.c_str()) == 0;
    state.ResumeTiming();
    return ok;
}

bool CatBodies(const std::vector<TCacheEntry>& bodies, const std::string& output) {
    std::vector<char> block(256 * 1024);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    for (const TCacheEntry& entry : bodies) {
        const int in = ::open(entry.FilePath.c_str(), O_RDONLY | O_CLOEXEC);
        ok = in >= 0 && ok;
        for (const TBodySpan& span : entry.Body) {
            for (std::int64_t at = 0; at < span.Length;) {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
                    span.Length - at, static_cast<std::int64_t>(block.size())));
                const ssize_t got = ::pread(in, block.data(), want, span.FileOffset + at);
                if (got <= 0 || ::write(out, block.data(), static_cast<std::size_t>(got)) != got) {
                    ok = false;
                    break;
                }
                at += got;
            }
        }
        ::close(in);
    }
    return ::close(out) == 0 && ok;
}

} // namespace sonavire::bench
