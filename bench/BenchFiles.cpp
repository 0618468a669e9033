#include "BenchFiles.h"

#include "watch/FindMusic.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace sonavire::bench {
namespace {

const TTempDir* gScratch = nullptr;

} // namespace

const TTempDir& Scratch() {
    if (gScratch == nullptr) {
        throw std::logic_error("no scratch folder set");
    }
    return *gScratch;
}

void SetScratch(const TTempDir* scratch) {
    gScratch = scratch;
}

std::int64_t SearchMusic(const std::string& root) {
    std::int64_t found = 0;
    FindMusic(
        root, "*.wav;*.mp3;*.wma", [&](std::string) { ++found; }, [](const std::string&) {},
        [] { return false; });
    return found;
}

std::int64_t ReadFirstBytes(const std::vector<std::string>& files, std::size_t bytes) {
    std::vector<char> buffer(bytes);
    std::int64_t total = 0;
    for (const std::string& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
        ::close(fd);
        if (got < 0) {
            return -1;
        }
        total += got;
    }
    return total;
}

} // namespace sonavire::bench
