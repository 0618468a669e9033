#include "FuzzSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace sonavire::fuzz {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
    std::perror((std::string("fuzz input file: ") + what + " " + path).c_str());
    std::abort();
}

class TInputFile {
public:
    TInputFile() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folders[] = {"/dev/shm", (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp"};
        for (const std::string& folder : folders) {
            std::string pattern = folder + "/sonavire-fuzz-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd_ = ::mkstemp(name.data());
            if (fd_ >= 0) {
                path_ = name.data();
                return;
            }
        }
        Fail("cannot create", "sonavire-fuzz-XXXXXX");
    }
    ~TInputFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const std::string& Write(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Fail("cannot write", path_);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            Fail("cannot truncate", path_);
        }
        return path_;
    }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace

void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

const std::string& WriteInputFile(const std::uint8_t* data, std::size_t size) {
    static TInputFile file;
    return file.Write(data, size);
}

} // namespace sonavire::fuzz
