#include "TestSupport.h"

#include "util/zepText.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace sonavire::test {

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace sonavire::test

namespace sonavire::test {
namespace {

fs::path ToPath(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

TTempDir::TTempDir(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path dir =
        fs::temp_directory_path() /
        (std::string(prefix) + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    path_ = FromPath(dir);
}

TTempDir::~TTempDir() {
    std::error_code ec;
    fs::remove_all(ToPath(path_), ec);
}

std::string TTempDir::operator/(std::string_view relative) const {
    std::string joined = path_;
    joined += kPathSeparator;
    for (char c : relative) {
        joined += c == '/' ? kPathSeparator : c;
    }
    return joined;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(ToPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void MakeFolder(const std::string& path) {
    fs::create_directories(ToPath(path));
}

void RemoveFile(const std::string& path) {
    fs::remove(ToPath(path));
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(ToPath(path), ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(ToPath(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool RunningUnderWine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

std::string DataFile(std::string_view name) {
    return std::string(SONAVIRE_TEST_DATA) + "/" + std::string(name);
}

std::string Id3v1Trailer(std::string_view title, std::string_view artist, std::string_view album,
                         std::string_view marker) {
    std::string trailer(128, '\0');
    std::string tag(marker.substr(0, 3));
    tag.resize(3, '\0');
    trailer.replace(0, 3, tag);
    auto put = [&](std::size_t at, std::string_view text) {
        trailer.replace(at, std::min<std::size_t>(text.size(), 30), text.substr(0, 30));
    };
    put(3, title);
    put(33, artist);
    put(63, album);
    return trailer;
}

#ifndef _WIN32
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
} // namespace

std::string RunBounded(const std::function<std::string()>& probe, unsigned seconds,
                       std::size_t memoryBytes) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start a child process");
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
        const rlimit fileSize{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        if (memoryBytes != 0 && !kSanitized) {
            // What the child holds already (the parent's copy), and `memoryBytes` more.
            unsigned long pages = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%lu", &pages) != 1) {
                    pages = 0;
                }
                std::fclose(statm);
            }
            const rlim_t space =
                static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                memoryBytes;
            const rlimit limit{space, space};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::string answer;
        try {
            answer = probe();
        } catch (const std::exception& e) {
            answer = std::string("threw: ") + e.what();
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t put = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (put <= 0) {
                ::_exit(3);
            }
            done += static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    return answer;
}

void MakeSpecialFiles(const std::string& folder, const std::string& suffix) {
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (::mkfifo((base + "fifo" + suffix).c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make a pipe in " + folder);
    }
    const std::string socketPath = base + "socket" + suffix;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!bound) {
        throw std::runtime_error("cannot make a socket " + socketPath);
    }
    WriteFile(base + "target" + suffix, "x");
    fs::create_symlink("/dev/zero", base + "zero" + suffix);
    fs::create_symlink(base + "target" + suffix, base + "link" + suffix);
    fs::create_symlink(base + "nowhere", base + "dangling" + suffix);
}

void MakeSparseFile(const std::string& path, std::int64_t size, std::string_view head) {
    WriteFile(path, head);
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot size " + path);
    }
}
#else
void MakeSparseFile(const std::string& path, std::int64_t size, std::string_view head) {
    WriteFile(path, head);
    const std::u16string wide = Utf8ToUtf16(path);
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path);
    }
    // Marked sparse first, so that the size takes no disk space.
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = size;
    const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    if (!sized) {
        throw std::runtime_error("cannot size " + path);
    }
}
#endif

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) & 0xFF);
    }
    return bytes;
}

std::string LetterNoise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bytes[i] = static_cast<char>((x >> 16) % 16 + 'a');
    }
    return bytes;
}

} // namespace sonavire::test
