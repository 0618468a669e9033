#include "util/zepNewFile.h"

#include "util/zepText.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

namespace sonavire {
namespace {

// A temporary file untouched for this long belongs to no copy still running: a copy writes to
// its file all the time, and names it as soon as it is whole.
constexpr std::chrono::hours kStaleAfter{1};

} // namespace

std::string TemporaryNameBeside(const std::string& target) {
    // Seeded from the system's random source and, should that be weak, the time and the thread.
    static thread_local std::mt19937_64 random{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id())};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return ExtractFilePath(target) + std::string(kTemporaryPrefix) + suffix;
}

void RemoveStaleTemporaries(const std::string& folder) {
    static std::mutex lock;
    static std::set<std::string> lookedOver;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!lookedOver.insert(folder).second) {
            return;
        }
    }
    namespace fs = std::filesystem;
    const std::u8string name(folder.begin(), folder.end()); // UTF-8 on every system
    std::error_code ec;
    fs::directory_iterator entries(name.empty() ? fs::path(".") : fs::path(name), ec);
    const auto staleBefore = fs::file_time_type::clock::now() - kStaleAfter;
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::directory_entry& entry = *entries;
        const std::u8string file = entry.path().filename().u8string();
        std::error_code ignored;
        if (std::string(file.begin(), file.end()).starts_with(kTemporaryPrefix) &&
            entry.is_regular_file(ignored) && entry.last_write_time(ignored) < staleBefore) {
            fs::remove(entry.path(), ignored); // one still open on Windows is left alone
        }
    }
}

} // namespace sonavire
