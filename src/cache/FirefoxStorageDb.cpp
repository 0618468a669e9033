#include "cache/FirefoxStorageDb.h"

#include "util/zepStream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

namespace sonavire::firefox {
namespace {

constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);
constexpr int kCopyAttempts = 4;
constexpr std::int64_t kStepsPerByte = 64;
constexpr std::int64_t kStepFloor = 50'000'000;
constexpr int kProgressEvery = 1000;

std::filesystem::path FsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// What tells that a file changed while it was copied: its size and its first bytes (a log's
// header holds its salts, new at each restart; a database's, its change counter).
struct TFileMark {
    bool Exists = false;
    std::int64_t Size = 0;
    std::array<char, 32> Head{};
    friend bool operator==(const TFileMark&, const TFileMark&) = default;
};

TFileMark MarkOf(const std::string& path) {
    TFileMark mark;
    TFileStream file;
    if (file.Open(path, TFileStream::TShare::DenyNone)) {
        mark.Exists = true;
        mark.Size = file.SizeAtOpen();
        file.ReadAt(0, mark.Head.data(), mark.Head.size());
    }
    return mark;
}

// Copies `from` (read shared with the browser) to `to`, at most `limit` bytes of it.
TLayoutRead CopyFile(const std::string& from, const std::string& to, bool mayBeMissing) {
    TFileStream source;
    if (!source.Open(from, TFileStream::TShare::DenyNone)) {
        if (mayBeMissing && source.Error().Code == TErrorCode::NotFound) {
            return LayoutReadDone();
        }
        return {source.Error().Code == TErrorCode::NotFound ? TLayoutRead::NotThisLayout
                                                            : TLayoutRead::Unreadable,
                source.Error()};
    }
    if (source.SizeAtOpen() > TStorageDb::kMaxCopy) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::TooLarge, from,
                                 "larger than any database of page storage");
    }
    std::ofstream target(FsPath(to), std::ios::binary | std::ios::trunc);
    if (!target) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::OutOfResources, from,
                                 "no private copy could be made of it");
    }
    std::vector<char> buffer(256 * 1024);
    for (std::int64_t at = 0;;) {
        const std::int64_t got = source.ReadAt(at, buffer.data(), buffer.size());
        if (got < 0) {
            return {TLayoutRead::Unreadable, source.Error()};
        }
        if (got == 0) {
            break;
        }
        target.write(buffer.data(), got);
        at += got;
        if (at > TStorageDb::kMaxCopy) {
            return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::TooLarge, from,
                                     "larger than any database of page storage");
        }
    }
    target.close();
    if (!target) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::DiskFull, from,
                                 "no private copy could be made of it (no room left)");
    }
    return LayoutReadDone();
}

std::string NewFolderName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "sonavire-storage-" + std::to_string(random()) + "-" + std::to_string(now) + "-" +
           std::to_string(counter.fetch_add(1));
}

} // namespace

bool IsSqliteHeader(std::string_view head) {
    return head.starts_with(kSqliteHeader);
}

TStorageDb::~TStorageDb() {
    Remove();
}

void TStorageDb::Remove() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(FsPath(folder_), ec);
        folder_.clear();
    }
}

int TStorageDb::Progress(void* self) {
    auto& db = *static_cast<TStorageDb*>(self);
    db.steps_ += kProgressEvery;
    return db.steps_ > db.budget_ ? 1 : 0;
}

std::string TStorageDb::ErrorText() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("not open");
}

bool TStorageDb::HasTable(const char* name) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

TLayoutRead TStorageDb::Open(const std::string& path) {
    Remove();
    {
        TFileStream file;
        if (!file.Open(path, TFileStream::TShare::DenyNone)) {
            return {file.Error().Code == TErrorCode::NotFound ||
                            file.Error().Code == TErrorCode::NotRegularFile
                        ? TLayoutRead::NotThisLayout
                        : TLayoutRead::Unreadable,
                    file.Error()};
        }
        char head[16] = {};
        if (file.ReadAt(0, head, sizeof head) != static_cast<std::int64_t>(sizeof head) ||
            !IsSqliteHeader(std::string_view(head, sizeof head))) {
            return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::Other, path,
                                     "no SQLite database");
        }
    }
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Io, path,
                                 "the system names no temporary folder for a private copy");
    }
    const std::filesystem::path folder = temp / NewFolderName();
    if (!std::filesystem::create_directory(folder, ec) || ec) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::OutOfResources, path,
                                 "no folder for a private copy: " + ec.message());
    }
    folder_ = Utf8(folder);
    const std::string copy = Utf8(folder / "db.sqlite");
    const std::string wal = path + "-wal";
    bool steady = false;
    for (int attempt = 0; attempt < kCopyAttempts && !steady; ++attempt) {
        const TFileMark walBefore = MarkOf(wal);
        const TFileMark dbBefore = MarkOf(path);
        TLayoutRead copied = CopyFile(wal, copy + "-wal", true);
        if (copied.IsRead()) {
            copied = CopyFile(path, copy, false);
        }
        if (!copied.IsRead()) {
            Remove();
            return copied;
        }
        const TFileMark walAfter = MarkOf(wal);
        // A log that only grew was appended to: frames past the last whole commit are ignored
        // by SQLite's recovery. One restarted (new salts) or checkpointed is copied again.
        steady = dbBefore == MarkOf(path) && walBefore.Exists == walAfter.Exists &&
                 walBefore.Head == walAfter.Head && walAfter.Size >= walBefore.Size;
    }
    if (!steady) {
        Remove();
        return LayoutReadFailure(TLayoutRead::Writing, TErrorCode::Other, path,
                                 "the browser changed the database under every copy");
    }
    const int rc = sqlite3_open_v2(copy.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
        Remove();
        return LayoutReadFailure(
            rc == SQLITE_NOMEM ? TLayoutRead::Unreadable : TLayoutRead::Damaged,
            rc == SQLITE_NOMEM ? TErrorCode::OutOfResources : TErrorCode::Damaged, path, why);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_limit(
        db_, SQLITE_LIMIT_LENGTH,
        static_cast<int>(std::min<std::int64_t>(kMaxCopy, std::numeric_limits<int>::max())));
    std::int64_t size = 0;
    for (const std::string& file : {copy, copy + "-wal"}) {
        std::error_code sizeError;
        const auto bytes = std::filesystem::file_size(FsPath(file), sizeError);
        size += sizeError ? 0 : static_cast<std::int64_t>(bytes);
    }
    budget_ = kStepFloor + kStepsPerByte * size;
    sqlite3_progress_handler(db_, kProgressEvery, Progress, this);
    // Reading the schema proves the copy is a database; a damaged one says so here.
    ResetBudget();
    char* error = nullptr;
    if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        const std::string why = error != nullptr ? error : "cannot read its schema";
        sqlite3_free(error);
        Remove();
        return LayoutReadFailure(TLayoutRead::Damaged, TErrorCode::Damaged, path, why);
    }
    return LayoutReadDone();
}

} // namespace sonavire::firefox
