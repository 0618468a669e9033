#include "WatchRig.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace sonavire::bench {

double Microseconds(TClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}
double Milliseconds(TClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double Seconds(TClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sums the CPU time of all threads in the process, so a worker's share is included; only
// differences between two calls are meaningful.
double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nearest rank: five values at 0.5 give ceil(2.5) = 3, hence index 2. The values must not be
// empty, and they stay sorted afterwards, which lets a caller take the maximum from the back.
double Percentile(std::vector<double>& values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::size_t CountThreads() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

std::size_t CountWatches() {
    // Read in large blocks and counted in place: the text of 10,000 watches is about a
    // megabyte, and a look line by line through a stream cost more than the arming it watched.
    static thread_local std::vector<char> block(1 << 20);
    constexpr std::string_view kWatchLine = "inotify wd:";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.string() != "anon_inode:inotify") {
            continue;
        }
        const std::string info = "/proc/self/fdinfo/" + entry.path().filename().string();
        const int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::size_t kept = 0; // bytes of a line cut by the block's end, moved to its start
        for (;;) {
            const ssize_t got = ::read(fd, block.data() + kept, block.size() - kept);
            if (got <= 0) {
                break;
            }
            const std::string_view text(block.data(), kept + static_cast<std::size_t>(got));
            std::size_t lineStart = 0;
            for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
                 nl = text.find('\n', lineStart)) {
                count += text.substr(lineStart, nl - lineStart).starts_with(kWatchLine) ? 1 : 0;
                lineStart = nl + 1;
            }
            kept = text.size() - lineStart;
            std::memmove(block.data(), block.data() + lineStart, kept);
        }
        count += std::string_view(block.data(), kept).starts_with(kWatchLine) ? 1 : 0;
        ::close(fd);
    }
    return count;
}

bool WaitForWatches(std::size_t count, std::chrono::milliseconds patience,
                    std::chrono::milliseconds interval) {
    const TClock::time_point until = TClock::now() + patience;
    while (CountWatches() < count) {
        if (TClock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

std::vector<int> ThreadIds() {
    std::vector<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

namespace {

// Whether thread `tid` of this process is asleep (or gone).
bool ThreadAsleep(int tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        return true;
    }
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const std::string_view stat(text, static_cast<std::size_t>(got));
    const std::size_t close = stat.rfind(')');
    return close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] == 'S';
}

} // namespace

bool WaitForArming(const std::vector<int>& before, std::size_t count,
                   std::chrono::milliseconds patience) {
    const TClock::time_point until = TClock::now() + patience;
    TClock::time_point nextCount = TClock::now();
    for (;;) {
        const TClock::time_point now = TClock::now();
        if (now >= until) {
            return CountWatches() >= count;
        }
        bool asleep = true;
        for (const int tid : ThreadIds()) {
            if (!std::binary_search(before.begin(), before.end(), tid) && !ThreadAsleep(tid)) {
                asleep = false;
                break;
            }
        }
        if (asleep && now >= nextCount) {
            if (CountWatches() >= count) {
                return true;
            }
            nextCount = TClock::now() + std::chrono::milliseconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Expects an absolute path. For "/tmp/x/" with 3 folders, the trimmed path has 2 slashes, giving 3
// + 1 + 2 = 6.
std::size_t WatchesOfArmedTree(const std::string& root, std::size_t folders) {
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto above = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    return folders + 1 + above;
}

std::string NewFolder(const std::string& stem) {
    static int serial = 0;
    const std::string path = Scratch() / (stem + "_" + std::to_string(++serial));
    MakeFolder(path);
    return path;
}

void CreateEmptyFile(const std::string& path) {
    // O_EXCL makes an existing file an error, so success always means a real creation.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
}

// Takes a copy because the percentile sorts its input; with no values the counter stays unset.
void SetMedianCounter(benchmark::State& state, const char* name, std::vector<double> values) {
    if (!values.empty()) {
        state.counters[name] = Percentile(values, 0.5);
    }
}

benchmark::internal::Benchmark* RegisterExperiment(const char* name,
                                                   std::function<void(benchmark::State&)> body) {
    return benchmark::RegisterBenchmark(name,
                                        [body = std::move(body)](benchmark::State& state) {
                                            try {
                                                body(state);
                                            } catch (const std::exception& e) {
                                                state.SkipWithError(e.what());
                                            }
                                        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

} // namespace sonavire::bench
