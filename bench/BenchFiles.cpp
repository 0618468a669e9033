#include "BenchFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

const TScratchDir* gScratch = nullptr;

std::runtime_error SystemError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

} // namespace

TScratchDir::TScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/sonavire-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw SystemError("cannot create", pattern);
    }
    path_ = buffer.data();
}

TScratchDir::~TScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const TScratchDir& Scratch() {
    if (gScratch == nullptr) {
        throw std::logic_error("no scratch folder set");
    }
    return *gScratch;
}

void SetScratch(const TScratchDir* scratch) {
    gScratch = scratch;
}

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw SystemError("cannot create", path);
    }
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw SystemError("cannot create", path);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            throw SystemError("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        throw SystemError("cannot close", path);
    }
}

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw SystemError("cannot open", path);
    }
    std::string bytes;
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            throw SystemError("cannot read", path);
        }
        if (n == 0) {
            break;
        }
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string DataFile(std::string_view name) {
    return std::string(SONAVIRE_BENCH_DATA) + "/" + std::string(name);
}

} // namespace sonavire::bench
