// The shards of Chromium's SQL cache as the SQL reader's units share them (ChromiumSql.h): the
// read-only file layer SQLite reads them through, connections checked against the change
// counter, and the connections a thread shares (ChromiumSqlShard.cpp). Not for use outside those
// units; built only with SQLite.
#pragma once

#include "cache/ChromiumSql.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace sonavire::sql {

// The resources of `shard` with res_id in (?1, ?2], live ones only, each with its blobs in
// order of their start. length(b.blob) is taken from the row's header, without reading the
// bytes; a head longer than ?3 is not read (length(r.head) still tells that there is one).
// b.check_sum is the blob's CRC-32 run on over r.cache_key_hash (4 bytes, big-endian), as the
// browser sums every blob it writes; a database without those columns is read with
// kResourcesUncheckedSql, its blobs unchecked.
inline constexpr const char* kResourcesSql =
    "SELECT r.res_id, r.cache_key, length(r.head), "
    "CASE WHEN length(r.head) <= ?3 THEN r.head END, r.body_end, "
    "b.blob_id, b.start, b.end, length(b.blob), b.check_sum, r.cache_key_hash "
    "FROM resources AS r LEFT JOIN blobs AS b ON b.res_id = r.res_id "
    "WHERE r.res_id > ?1 AND r.res_id <= ?2 AND r.doomed = 0 "
    "ORDER BY r.res_id, b.start";
inline constexpr const char* kResourcesUncheckedSql =
    "SELECT r.res_id, r.cache_key, length(r.head), "
    "CASE WHEN length(r.head) <= ?3 THEN r.head END, r.body_end, "
    "b.blob_id, b.start, b.end, length(b.blob), NULL, NULL "
    "FROM resources AS r LEFT JOIN blobs AS b ON b.res_id = r.res_id "
    "WHERE r.res_id > ?1 AND r.res_id <= ?2 AND r.doomed = 0 "
    "ORDER BY r.res_id, b.start";

// Stream 0 of the simple cache may be this long (headers and certificates); a longer head is
// not a response info, and nothing larger is read into memory.
inline constexpr std::int64_t kMaxHead = 2 * static_cast<std::int64_t>(kMaxHeaderBlock);
// The longest value SQLite may hand over: keys and heads are far shorter.
inline constexpr int kMaxValue = 4 * 1024 * 1024;
// How often a read that found the database changed is made again in a row before giving up,
// and how long to wait for a transaction in progress to end between attempts.
inline constexpr int kAttempts = 6;
inline constexpr std::chrono::milliseconds kJournalWait{15};
// Resources read before each check that the database did not change meanwhile.
inline constexpr std::size_t kBatch = 64;
// A query may run this many virtual machine steps per byte of the file (plus a floor): a
// database that asks more is hostile or damaged, not a cache.
inline constexpr std::int64_t kStepsPerByte = 64;
inline constexpr std::int64_t kStepFloor = 50'000'000;
inline constexpr int kProgressEvery = 1000;

// Whether the journal beside `shard` holds a transaction: its header starts with the journal
// magic from the moment the database file is about to be written until the commit has ended
// (then the browser empties it; a journal that does not exist or is empty is idle).
bool JournalInProgress(const std::string& shard);

struct TStampRead {
    TSqlReadStatus Status = TSqlReadStatus::Failed;
    std::string ErrorText;
};

// The change counter of an open shard file.
TStampRead ReadCounter(TFileStream& file, std::uint32_t& counter, bool wholeHeader);

// A shard as the file layer holds it open for SQLite.
struct TShardFile {
    TFileStream Stream;
    std::string Path;
    std::uint32_t OpenedCounter = 0;
    TFileStream::TWrites OpenedWrites; // its size and last write when opened
    bool OpenedWhileWriting = false;
    TStampRead Opened;                 // Read when the header was a database's
    std::uint64_t ReadsSinceCheck = 0; // reads from the file since the last check
    // Pages read ahead: a run of page reads that each start where the last one ended (a blob's
    // overflow pages, written one after the other) is read in blocks of kReadAhead bytes, so
    // that a large body costs a read per block rather than one per page.
    std::unique_ptr<unsigned char[]> Ahead;
    std::int64_t AheadAt = 0;      // the file offset of Ahead[0]
    std::int64_t AheadBytes = 0;   // how many bytes of Ahead hold the file's
    std::int64_t LastReadEnd = -1; // where the last read from the file ended
    std::int64_t RunBytes = 0;     // read so far by the run of reads that ended there
};

// The block a run of page reads is read ahead in.
inline constexpr std::int64_t kReadAhead = 256 * 1024;

// What a step of a read found.
enum class TStep {
    Done,    // read, and the database did not change meanwhile
    Changed, // the database changed (or a transaction was in progress): read again
    Failed,  // the reading failed for good: the result says why
};

class TShardConnection {
public:
    ~TShardConnection() { Close(); }

    // Opens `path`; false with `failure` set otherwise (Changing when a transaction was in
    // progress).
    bool Open(const std::string& path, TStampRead& failure);

    void Close() {
        if (blob_ != nullptr) {
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
        }
        if (resources_ != nullptr) {
            sqlite3_finalize(resources_);
            resources_ = nullptr;
        }
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
        }
        file_ = nullptr;
    }

    const std::string& Path() const { return path_; }

    // From now on CheckUnchanged looks at the database file alone, not for its journal, the
    // journal having been found idle when the connection opened: whatever a commit wrote to the
    // file since shows in the file's last write (and, where the writer moves it, the change
    // counter). For the connections a reading scope shares (one join, one extraction): their
    // reads follow one another within moments, and a check costs a read of the header and a
    // look at the file instead of an opening of the journal too.
    void CheckFileOnly(bool fileOnly) { fileOnly_ = fileOnly; }

    std::int64_t FileSize() const { return fileSize_; }
    std::string ErrorText() const {
        return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("cannot open");
    }

    // Whether the database is still as it was when this connection opened: nothing newly read
    // since the last check, or no transaction in progress and the file as it was: its change
    // counter, size and last write unchanged. The counter alone does not tell: a writer that
    // keeps the database in exclusive locking mode (as the browser does) commits without
    // raising it. Checked journal first, file second (opened in the reverse order): a commit
    // writes the file only while its journal is in progress, so a commit that wrote anything
    // read since the opening either still shows in the journal or has moved the file's last
    // write.
    TStep CheckUnchanged() {
        if (file_ == nullptr) {
            return TStep::Changed;
        }
        if (file_->ReadsSinceCheck == 0) {
            return TStep::Done;
        }
        if (!fileOnly_ && JournalInProgress(path_)) {
            return TStep::Changed;
        }
        std::uint32_t counter = 0;
        if (ReadCounter(file_->Stream, counter, false).Status != TSqlReadStatus::Read ||
            counter != file_->OpenedCounter || file_->Stream.Writes() != file_->OpenedWrites) {
            return TStep::Changed;
        }
        file_->ReadsSinceCheck = 0;
        return TStep::Done;
    }

    // The statement listing resources, reset and bound for ids in (after, upTo].
    sqlite3_stmt* Resources(std::int64_t after, std::int64_t upTo, int& rc) {
        rc = SQLITE_OK;
        if (resources_ == nullptr) {
            rc = sqlite3_prepare_v3(db_, kResourcesSql, -1, SQLITE_PREPARE_PERSISTENT, &resources_,
                                    nullptr);
            if (rc == SQLITE_ERROR) {
                rc = sqlite3_prepare_v3(db_, kResourcesUncheckedSql, -1, SQLITE_PREPARE_PERSISTENT,
                                        &resources_, nullptr);
            }
            if (rc != SQLITE_OK) {
                return nullptr;
            }
        } else {
            sqlite3_reset(resources_);
        }
        sqlite3_bind_int64(resources_, 1, after);
        sqlite3_bind_int64(resources_, 2, upTo);
        sqlite3_bind_int64(resources_, 3, kMaxHead);
        steps_ = 0;
        return resources_;
    }
    void EndResources() {
        if (resources_ != nullptr) {
            sqlite3_reset(resources_);
        }
    }

    // Reads `count` bytes at `offset` of the blob in row `blobId`, which must hold exactly
    // `length` bytes. SQLite's result code.
    int ReadBlob(std::int64_t blobId, std::int64_t length, std::int64_t offset, void* buffer,
                 int count) {
        steps_ = 0;
        int rc = SQLITE_OK;
        if (blob_ == nullptr) {
            rc = sqlite3_blob_open(db_, "main", "blobs", "blob", blobId, 0, &blob_);
            if (rc != SQLITE_OK) {
                sqlite3_blob_close(blob_); // SQLite may hand one out even on failure
                blob_ = nullptr;
                return rc;
            }
            blobRow_ = blobId;
        } else if (blobRow_ != blobId) {
            blobRow_ = -1;
            rc = sqlite3_blob_reopen(blob_, blobId);
            if (rc != SQLITE_OK) {
                return rc;
            }
            blobRow_ = blobId;
        }
        if (sqlite3_blob_bytes(blob_) != length) {
            return kBlobLengthChanged;
        }
        return sqlite3_blob_read(blob_, buffer, count, static_cast<int>(offset));
    }

    // What SQLite's own check of the database's structure (PRAGMA quick_check: every page
    // used once, every chain and cell sound, within the work the file's size allows) finds:
    // empty when it finds nothing wrong, else its first finding. A look at the whole file:
    // for a database a read has already found wrong.
    std::string QuickCheck() {
        steps_ = 0;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &statement, nullptr) !=
            SQLITE_OK) {
            return ErrorText();
        }
        std::string finding;
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            if (const auto* text = sqlite3_column_text(statement, 0); text != nullptr) {
                finding = reinterpret_cast<const char*>(text);
            }
            if (finding == "ok") {
                finding.clear();
            }
            // One line: without the name of the database, which is always "main" here.
            if (constexpr std::string_view kMain = "*** in database main ***\n";
                finding.starts_with(kMain)) {
                finding.erase(0, kMain.size());
            }
            std::replace(finding.begin(), finding.end(), '\n', ' ');
        } else {
            finding = rc == SQLITE_INTERRUPT
                          ? std::string("its check asks more work than the file's size allows")
                          : ErrorText();
        }
        sqlite3_finalize(statement);
        return finding;
    }

    // A result of ReadBlob of our own: the row's blob is not as long as its resource says.
    static constexpr int kBlobLengthChanged = SQLITE_CORRUPT | (200 << 8);

private:
    static int Progress(void* self) {
        auto& connection = *static_cast<TShardConnection*>(self);
        connection.steps_ += kProgressEvery;
        return connection.steps_ > connection.stepBudget_ ? 1 : 0;
    }

    sqlite3* db_ = nullptr;
    TShardFile* file_ = nullptr; // owned by SQLite's file object
    sqlite3_stmt* resources_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
    std::int64_t blobRow_ = -1;
    bool fileOnly_ = false;
    std::int64_t stepBudget_ = kStepFloor;
    std::int64_t steps_ = 0;
    std::int64_t fileSize_ = 0;
    std::string path_;
};

// The connection a listing on this thread has open for each shard: bodies opened while it runs
// read through it instead of opening the database again.
std::map<std::string, std::weak_ptr<TShardConnection>>& ListingConnections();
// The shard connections that bodies share on this thread while a TContainerReadScope lives
// (at most kSqlConnectionsPolicy.Folders, the most recently used first), and how many scopes
// live. PooledConnection makes the one of `shard` the most recent (null when none is kept);
// PoolConnection keeps one, closing the least recently used beyond the bound (a body still
// reading through it keeps it open until it ends).
std::shared_ptr<TShardConnection> PooledConnection(const std::string& shard);
void PoolConnection(const std::string& shard, std::shared_ptr<TShardConnection> connection);
// Drops `connection` from the pool (a read found the database changed under it).
void DropPooledConnection(const std::string& shard, const TShardConnection* connection);
void ClearPooledConnections();
int& ReuseScopes();
// How many of those scopes are for one copy (TReadScopeKind::OneCopy): connections opened while
// one lives check the database file alone, until the last of them ends (EndFileOnlyChecks).
int& CopyScopes();
void EndFileOnlyChecks();

// A connection to `path`, or null with `failure` set. When the system has no descriptor or
// memory left, the pooled connections are closed and the opening tried once more.
std::shared_ptr<TShardConnection> Connect(const std::string& path, TStampRead& failure);
// While a TContainerReadScope lives on this thread: the pooled connection to `path`, or a new
// one, pooled (checking the database file alone within a scope for one copy); otherwise a new one,
// as Connect.
std::shared_ptr<TShardConnection> SharedConnection(const std::string& path, TStampRead& failure);

// What an SQLite error in the middle of a read means.
TStampRead ErrorResult(int rc, const TShardConnection& connection);

} // namespace sonavire::sql
