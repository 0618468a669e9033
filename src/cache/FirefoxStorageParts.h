// What Firefox's two page-storage rows (FirefoxDomCache.cpp, FirefoxIndexedDb.cpp) share: the
// columns, statements and query failures of their databases, the stamp of a database and its
// log, and the bodies they hand out (a snappy-framed file, a plain file, bytes in memory, a slice
// of another body).
#pragma once

#include "cache/BodyReader.h"
#include "cache/CacheLayouts.h"
#include "cache/FirefoxStorageDb.h"
#include "cache/SnappyFrames.h"
#include "util/zepStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sonavire::firefox {

// The most a value read into memory (a record's clone after snappy) may take.
inline constexpr std::size_t kMaxValue = std::size_t{256} << 20;

// The folder part of `path`, with its separator; empty for a bare name.
std::string FolderOf(const std::string& path);
// A column of the statement's current row as text (or as bytes); empty for NULL.
std::string ColumnText(sqlite3_stmt* statement, int column);
std::string ColumnBlob(sqlite3_stmt* statement, int column);

// A statement finalised at the end of its scope.
struct TStatement {
    sqlite3_stmt* Handle = nullptr;
    TStatement(TStorageDb& db, const char* sql) {
        db.ResetBudget();
        if (sqlite3_prepare_v2(db.Db(), sql, -1, &Handle, nullptr) != SQLITE_OK) {
            Handle = nullptr;
        }
    }
    ~TStatement() { sqlite3_finalize(Handle); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
};

// What a failed query of `db` comes to: out of memory, or the database damaged (or asking more
// work than its size allows).
TLayoutRead QueryFailure(TStorageDb& db, const std::string& path);

// A locator's row id: decimal digits, no leading zero, at most 18 (so that it fits in 63 bits).
bool ParseDecimalId(std::string_view id, std::int64_t& value);

// A stamp of what changes at each commit: the database's size and change counter, and its
// log's size and header.
TLayoutRead ReadStorageStamp(const std::string& path, std::string& stamp);

// ---- Bodies ----

class TFramedSource : public TBodySource {
public:
    bool Open(const std::string& path, std::string& error) {
        if (!file_.Open(path, TFileStream::TShare::DenyNone)) {
            error = file_.ErrorText();
            return false;
        }
        const auto status =
            frames_.Index([this](std::int64_t offset, void* buffer,
                                 std::size_t count) { return file_.ReadAt(offset, buffer, count); },
                          file_.SizeAtOpen());
        if (status != TSnappyFrames::Ok) {
            error = path + ": " + frames_.ErrorText();
            return false;
        }
        return true;
    }
    std::int64_t Size() const override { return frames_.Size(); }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        const std::int64_t got = frames_.ReadAt(offset, buffer, count);
        if (got < 0) {
            error_ = frames_.ErrorText();
        }
        return got;
    }

private:
    TFileStream file_;
    TSnappyFrames frames_;
};

class TFileSource : public TBodySource {
public:
    bool Open(const std::string& path, std::string& error) {
        if (!file_.Open(path, TFileStream::TShare::DenyNone)) {
            error = file_.ErrorText();
            return false;
        }
        return true;
    }
    std::int64_t Size() const override { return file_.SizeAtOpen(); }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset >= Size()) {
            return 0;
        }
        count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), Size() - offset));
        const std::int64_t got = file_.ReadAt(offset, buffer, count);
        if (got < 0) {
            error_ = file_.ErrorText();
        }
        return got;
    }

private:
    TFileStream file_;
};

class TMemorySource : public TBodySource {
public:
    explicit TMemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            error_ = "a negative offset";
            return -1;
        }
        if (offset >= Size()) {
            return 0;
        }
        const std::size_t take = std::min(count, bytes_.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes_.data() + offset, take);
        return static_cast<std::int64_t>(take);
    }

private:
    std::string bytes_;
};

// The bytes [offset, offset + length) of another source: a buffer inside a record's value.
class TSliceSource : public TBodySource {
public:
    TSliceSource(std::unique_ptr<TBodySource> whole, std::int64_t offset, std::int64_t length)
        : whole_(std::move(whole)), offset_(offset), length_(length) {}
    std::int64_t Size() const override { return length_; }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            error_ = "a negative offset";
            return -1;
        }
        if (offset >= length_) {
            return 0;
        }
        count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), length_ - offset));
        const std::int64_t got = whole_->ReadAt(offset_ + offset, buffer, count);
        if (got < 0) {
            error_ = whole_->ErrorText();
        }
        return got;
    }

private:
    std::unique_ptr<TBodySource> whole_;
    std::int64_t offset_;
    std::int64_t length_;
};

} // namespace sonavire::firefox
