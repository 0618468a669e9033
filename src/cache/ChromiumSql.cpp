#include "cache/ChromiumSql.h"

#include "cache/ChromiumSimple.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace sonavire {
namespace {

// ---- Facts of the format ----------------------------------------------------------------------

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::int64_t kHeaderSize = 100;
constexpr std::int64_t kChangeCounterAt = 24;

// The resources of `shard` with res_id in (?1, ?2], live ones only, each with its blobs in
// order of their start. length(b.blob) is taken from the row's header, without reading the
// bytes; a head longer than ?3 is not read (length(r.head) still tells that there is one).
constexpr const char* kResourcesSql =
    "SELECT r.res_id, r.cache_key, length(r.head), "
    "CASE WHEN length(r.head) <= ?3 THEN r.head END, r.body_end, "
    "b.blob_id, b.start, b.end, length(b.blob) "
    "FROM resources AS r LEFT JOIN blobs AS b ON b.res_id = r.res_id "
    "WHERE r.res_id > ?1 AND r.res_id <= ?2 AND r.doomed = 0 "
    "ORDER BY r.res_id, b.start";

// Stream 0 of the simple cache may be this long (headers and certificates); a longer head is
// not a response info, and nothing larger is read into memory.
constexpr std::int64_t kMaxHead = 2 * static_cast<std::int64_t>(kMaxHeaderBlock);
// The longest value SQLite may hand over: keys and heads are far shorter.
constexpr int kMaxValue = 4 * 1024 * 1024;
// How often a read that found the database changed is made again in a row before giving up,
// and how long to wait for a transaction in progress to end between attempts.
constexpr int kAttempts = 6;
constexpr std::chrono::milliseconds kJournalWait{15};
// Resources read before each check that the database did not change meanwhile.
constexpr std::size_t kBatch = 64;
// A query may run this many virtual machine steps per byte of the file (plus a floor): a
// database that asks more is hostile or damaged, not a cache.
constexpr std::int64_t kStepsPerByte = 64;
constexpr std::int64_t kStepFloor = 50'000'000;
constexpr int kProgressEvery = 1000;

std::uint32_t LoadBE32(const unsigned char* b) {
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}

// Whether the journal beside `shard` holds a transaction: its header starts with the journal
// magic from the moment the database file is about to be written until the commit has ended
// (then the browser empties it; a journal that does not exist or is empty is idle).
bool JournalInProgress(const std::string& shard) {
    TFileStream journal;
    if (!journal.Open(shard + "-journal", TFileStream::TShare::DenyNone)) {
        // Usually there is none; one the browser holds so that it cannot be looked at may be
        // in use.
        return journal.HeldByAnother();
    }
    unsigned char magic[sizeof kJournalMagic];
    return journal.ReadAt(0, magic, sizeof magic) == static_cast<std::int64_t>(sizeof magic) &&
           std::memcmp(magic, kJournalMagic, sizeof magic) == 0;
}

struct TStampRead {
    TSqlReadStatus Status = TSqlReadStatus::Failed;
    std::string ErrorText;
};

// The change counter of an open shard file.
TStampRead ReadCounter(TFileStream& file, std::uint32_t& counter, bool wholeHeader) {
    unsigned char header[kHeaderSize];
    const std::int64_t want = wholeHeader ? kHeaderSize : kChangeCounterAt + 4;
    const std::int64_t got = file.ReadAt(0, header, static_cast<std::size_t>(want));
    if (got < 0) {
        return {file.HeldByAnother() ? TSqlReadStatus::Held : TSqlReadStatus::Failed,
                file.ErrorText()};
    }
    if (got < want || (wholeHeader && std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0)) {
        return {TSqlReadStatus::NotShard, "not an SQLite database"};
    }
    counter = LoadBE32(header + kChangeCounterAt);
    return {TSqlReadStatus::Read, {}};
}

// ---- The file layer ---------------------------------------------------------------------------
//
// SQLite reads the shard through these routines: the file opened as every cache file is (shared
// with the browser, which may go on writing, renaming or deleting it), nothing written, nothing
// locked, and the database declared immutable so that SQLite never looks for a journal to roll
// back. Every read from the file is counted, so that a check of the change counter is needed
// only after something new was read. No memory mapping: the browser shrinks its databases
// (incremental vacuum), and a mapped page past the new end would be a fault, not an error.

struct TShardFile {
    TFileStream Stream;
    std::string Path;
    std::uint32_t OpenedCounter = 0;
    bool OpenedWhileWriting = false;
    TStampRead Opened;                  // Read when the header was a database's
    std::uint64_t ReadsSinceCheck = 0;  // reads from the file since the last check
};

struct TVfsFile {
    sqlite3_file Base; // first: SQLite sees only this part
    TShardFile* Shard;
};

// Why the last open through the file layer on this thread failed.
thread_local TStampRead tOpenFailure;

TShardFile* ShardOf(sqlite3_file* file) { return reinterpret_cast<TVfsFile*>(file)->Shard; }

int FileClose(sqlite3_file* file) {
    delete ShardOf(file);
    reinterpret_cast<TVfsFile*>(file)->Shard = nullptr;
    return SQLITE_OK;
}

int FileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    TShardFile& shard = *ShardOf(file);
    if (amount < 0 || offset < 0) {
        return SQLITE_IOERR_READ;
    }
    ++shard.ReadsSinceCheck;
    // Straight into SQLite's buffer: a blob's pages go to the reader's buffer this way, one
    // copy (a read-ahead window of our own measured no faster and costs a copy more).
    auto* out = static_cast<unsigned char*>(buffer);
    const auto count = static_cast<std::size_t>(amount);
    const std::int64_t got = shard.Stream.ReadAt(offset, out, count);
    if (got < 0) {
        return SQLITE_IOERR_READ;
    }
    if (got < amount) {
        // SQLite wants the rest zeroed when the file ends early.
        std::memset(out + got, 0, count - static_cast<std::size_t>(got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int FileWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int FileTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int FileSync(sqlite3_file*, int) { return SQLITE_OK; }

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    const std::int64_t bytes = ShardOf(file)->Stream.Size();
    if (bytes < 0) {
        return SQLITE_IOERR_FSTAT;
    }
    *size = bytes;
    return SQLITE_OK;
}

int FileLock(sqlite3_file*, int) { return SQLITE_OK; }
int FileUnlock(sqlite3_file*, int) { return SQLITE_OK; }
int FileCheckReservedLock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int FileSectorSize(sqlite3_file*) { return 4096; }
int FileDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kFileMethods = {
    1,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char* kVfsName = "sonavire-cache-ro";

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* vfsFile = reinterpret_cast<TVfsFile*>(file);
    vfsFile->Base.pMethods = nullptr;
    vfsFile->Shard = nullptr;
    // Only the database itself: with an immutable database SQLite asks for nothing else.
    if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) {
        tOpenFailure = {TSqlReadStatus::Failed, "only the database is read"};
        return SQLITE_CANTOPEN;
    }
    auto* shard = new (std::nothrow) TShardFile;
    if (shard == nullptr) {
        return SQLITE_NOMEM;
    }
    shard->Path = name;
    if (!shard->Stream.Open(shard->Path, TFileStream::TShare::DenyNone)) {
        tOpenFailure = {shard->Stream.HeldByAnother() ? TSqlReadStatus::Held
                                                      : TSqlReadStatus::NotShard,
                        shard->Stream.ErrorText()};
        delete shard;
        return SQLITE_CANTOPEN;
    }
    // The stamp the whole connection is checked against, taken before SQLite reads a page;
    // then whether a transaction was in progress (that order: see CheckUnchanged).
    shard->Opened = ReadCounter(shard->Stream, shard->OpenedCounter, true);
    shard->OpenedWhileWriting = JournalInProgress(shard->Path);
    vfsFile->Shard = shard;
    vfsFile->Base.pMethods = &kFileMethods;
    if (outFlags != nullptr) {
        *outFlags = SQLITE_OPEN_READONLY;
    }
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

int VfsAccess(sqlite3_vfs*, const char*, int, int* result) {
    *result = 0; // no journal, no write-ahead log: nothing beside the database is looked at
    return SQLITE_OK;
}

int VfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::size_t length = std::strlen(name);
    if (size <= 0 || length >= static_cast<std::size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

sqlite3_vfs* DefaultVfs() { return sqlite3_vfs_find(nullptr); }

int VfsRandomness(sqlite3_vfs*, int size, char* out) {
    sqlite3_vfs* base = DefaultVfs();
    return base != nullptr ? base->xRandomness(base, size, out) : 0;
}
int VfsSleep(sqlite3_vfs*, int microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return microseconds;
}
int VfsCurrentTime(sqlite3_vfs*, double* now) {
    sqlite3_vfs* base = DefaultVfs();
    return base != nullptr ? base->xCurrentTime(base, now) : SQLITE_ERROR;
}
int VfsGetLastError(sqlite3_vfs*, int, char*) { return 0; }

// Registers the file layer once; false when SQLite could not be set up.
bool RegisterVfs() {
    static const bool registered = [] {
        static sqlite3_vfs vfs{};
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(TVfsFile));
        vfs.mxPathname = 4096;
        vfs.zName = kVfsName;
        vfs.xOpen = VfsOpen;
        vfs.xDelete = VfsDelete;
        vfs.xAccess = VfsAccess;
        vfs.xFullPathname = VfsFullPathname;
        vfs.xRandomness = VfsRandomness;
        vfs.xSleep = VfsSleep;
        vfs.xCurrentTime = VfsCurrentTime;
        vfs.xGetLastError = VfsGetLastError;
        return sqlite3_initialize() == SQLITE_OK && sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

// ---- Connections ------------------------------------------------------------------------------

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
    bool Open(const std::string& path, TStampRead& failure) {
        if (!RegisterVfs()) {
            failure = {TSqlReadStatus::Failed, "SQLite could not be set up"};
            return false;
        }
        tOpenFailure = {TSqlReadStatus::Failed, "cannot open"};
        const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX |
                                           SQLITE_OPEN_PRIVATECACHE,
                                       kVfsName);
        if (rc != SQLITE_OK) {
            failure = rc == SQLITE_CANTOPEN ? tOpenFailure
                                            : TStampRead{TSqlReadStatus::Failed, ErrorText()};
            Close();
            return false;
        }
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
            file == nullptr || file->pMethods != &kFileMethods) {
            failure = {TSqlReadStatus::Failed, "the database file is not ours"};
            Close();
            return false;
        }
        file_ = ShardOf(file);
        if (file_->Opened.Status != TSqlReadStatus::Read) {
            failure = file_->Opened;
            Close();
            return false;
        }
        if (file_->OpenedWhileWriting) {
            failure = {TSqlReadStatus::Changing, "the browser is writing the database"};
            Close();
            return false;
        }
        // A database from a cache folder is outside input: no views, triggers or functions
        // from its schema, values no longer than keys and heads can be, and work bounded by the
        // file's size.
        int ignored = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &ignored);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &ignored);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, &ignored);
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxValue);
        fileSize_ = std::max<std::int64_t>(file_->Stream.Size(), 0);
        stepBudget_ = fileSize_ > (INT64_MAX - kStepFloor) / kStepsPerByte
                          ? INT64_MAX
                          : fileSize_ * kStepsPerByte + kStepFloor;
        sqlite3_progress_handler(db_, kProgressEvery, Progress, this);
        sqlite3_exec(db_, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
        path_ = path;
        return true;
    }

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
    std::int64_t FileSize() const { return fileSize_; }
    std::string ErrorText() const {
        return db_ != nullptr ? sqlite3_errmsg(db_) : std::string("cannot open");
    }

    // Whether the database is still as it was when this connection opened: nothing newly read
    // since the last check, or the change counter unchanged and no transaction in progress.
    // Checked journal first, counter second (opened in the reverse order): a commit writes the
    // counter's page first and only while its journal is in progress, so a commit that wrote
    // anything read since the opening either still shows in the journal or has changed the
    // counter.
    TStep CheckUnchanged() {
        if (file_ == nullptr) {
            return TStep::Changed;
        }
        if (file_->ReadsSinceCheck == 0) {
            return TStep::Done;
        }
        if (JournalInProgress(path_)) {
            return TStep::Changed;
        }
        std::uint32_t counter = 0;
        if (ReadCounter(file_->Stream, counter, false).Status != TSqlReadStatus::Read ||
            counter != file_->OpenedCounter) {
            return TStep::Changed;
        }
        file_->ReadsSinceCheck = 0;
        return TStep::Done;
    }

    // The statement listing resources, reset and bound for ids in (after, upTo].
    sqlite3_stmt* Resources(std::int64_t after, std::int64_t upTo, int& rc) {
        rc = SQLITE_OK;
        if (resources_ == nullptr) {
            rc = sqlite3_prepare_v3(db_, kResourcesSql, -1, SQLITE_PREPARE_PERSISTENT,
                                    &resources_, nullptr);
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
    std::int64_t stepBudget_ = kStepFloor;
    std::int64_t steps_ = 0;
    std::int64_t fileSize_ = 0;
    std::string path_;
};

// The connection a listing on this thread has open for each shard: bodies opened while it runs
// read through it instead of opening the database again.
thread_local std::map<std::string, std::weak_ptr<TShardConnection>> tListings;

// The shard connections that bodies share on this thread while a TContainerReadScope lives, and
// how many live.
thread_local std::map<std::string, std::shared_ptr<TShardConnection>> tReused;
thread_local int tReuses = 0;

// A connection to `path`, or null with `failure` set.
std::shared_ptr<TShardConnection> Connect(const std::string& path, TStampRead& failure) {
    auto connection = std::make_shared<TShardConnection>();
    if (!connection->Open(path, failure)) {
        return nullptr;
    }
    return connection;
}

// What an SQLite error in the middle of a read means.
TStampRead ErrorResult(int rc, const TShardConnection& connection) {
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
        return {TSqlReadStatus::Damaged, connection.ErrorText()};
    case SQLITE_INTERRUPT:
        return {TSqlReadStatus::Damaged, "the database asks more work than its size allows"};
    case SQLITE_ERROR: // no such table or column: another schema
        return {TSqlReadStatus::NotShard, connection.ErrorText()};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {TSqlReadStatus::Held, connection.ErrorText()};
    default:
        return {TSqlReadStatus::Failed, connection.ErrorText()};
    }
}

// ---- Resources --------------------------------------------------------------------------------

struct TBlobRow {
    std::int64_t BlobId = 0, Start = 0, End = 0, Length = 0;
};

// One resource as its rows give it, before it is made an entry.
struct TResourceRows {
    std::int64_t ResId = 0;
    std::string Key;
    bool HasKey = false;
    bool HasHead = false;
    std::string Head;
    std::int64_t BodyEnd = -1;
    std::vector<TBlobRow> Blobs;
    bool Damaged = false; // a value of the wrong type
};

bool IntegerColumn(sqlite3_stmt* statement, int column, std::int64_t& value) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) {
        return false;
    }
    value = sqlite3_column_int64(statement, column);
    return true;
}

// Starts a resource from a row of the listing statement.
void TakeResource(sqlite3_stmt* statement, TResourceRows& rows) {
    rows = {};
    rows.ResId = sqlite3_column_int64(statement, 0);
    if (const auto* key = sqlite3_column_text(statement, 1); key != nullptr) {
        const int bytes = sqlite3_column_bytes(statement, 1);
        if (bytes >= 0 && static_cast<std::size_t>(bytes) <= kMaxEntryKey) {
            rows.Key.assign(reinterpret_cast<const char*>(key), static_cast<std::size_t>(bytes));
            rows.HasKey = true;
        }
    }
    rows.HasHead = sqlite3_column_type(statement, 2) != SQLITE_NULL;
    if (const void* head = sqlite3_column_blob(statement, 3); head != nullptr) {
        rows.Head.assign(static_cast<const char*>(head),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
    }
    if (!IntegerColumn(statement, 4, rows.BodyEnd)) {
        rows.Damaged = true;
    }
}

// Adds the blob of a row of the listing statement, when it has one.
void TakeBlob(sqlite3_stmt* statement, TResourceRows& rows) {
    if (sqlite3_column_type(statement, 5) == SQLITE_NULL) {
        return; // no blob at all (LEFT JOIN)
    }
    TBlobRow blob;
    if (!IntegerColumn(statement, 5, blob.BlobId) || !IntegerColumn(statement, 6, blob.Start) ||
        !IntegerColumn(statement, 7, blob.End) || !IntegerColumn(statement, 8, blob.Length)) {
        rows.Damaged = true;
        return;
    }
    rows.Blobs.push_back(blob);
}

// The entry of a resource: its facts from the head, its body from the blobs. Blobs are taken in
// order of their start up to the first one that is not sound (empty, inconsistent with its own
// length, overlapping the one before, running past body_end, or more bytes in all than the file
// holds): the body then counts as partial, as it does with holes or short of body_end or of the
// stated total. False when the rows are not a resource (damaged, no key).
bool MakeEntry(const std::string& shard, std::int64_t fileSize, TResourceRows&& rows,
               TCacheEntry& entry) {
    if (rows.Damaged || !rows.HasKey || rows.ResId <= 0) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumSql;
    result.Url = UrlFromChromiumKey(rows.Key);
    result.FilePath = shard;
    result.Locator = MakeLocator(shard, std::to_string(rows.ResId));
    THttpResponse response;
    if (!rows.Head.empty() && ParseChromiumResponseInfo(rows.Head, response)) {
        TakeResponseFacts(response, result);
    }
    std::sort(rows.Blobs.begin(), rows.Blobs.end(),
              [](const TBlobRow& a, const TBlobRow& b) { return a.Start < b.Start; });
    bool cut = false;
    std::int64_t end = 0, stored = 0;
    for (const TBlobRow& blob : rows.Blobs) {
        if (blob.Start < end || blob.End <= blob.Start || blob.Length != blob.End - blob.Start ||
            blob.Length > INT_MAX || (rows.BodyEnd >= 0 && blob.End > rows.BodyEnd) ||
            blob.Length > fileSize - stored) {
            cut = true;
            break;
        }
        result.Body.push_back({blob.BlobId, blob.Length, blob.Start, 0});
        end = blob.End;
        stored += blob.Length;
    }
    const std::int64_t held = result.ContiguousSize();
    if (!rows.HasHead) {
        result.State = TEntryState::Writing; // the head is written when the body is finished
    } else if (cut || held != result.StoredSize() || held < rows.BodyEnd ||
               (result.TotalSize >= 0 && held < result.TotalSize)) {
        result.State = TEntryState::Partial;
    }
    entry = std::move(result);
    return true;
}

// Reads resources with ids in (after, upTo] through `connection`, handing them to `each` in
// batches, each batch only once the database is known not to have changed while it was read.
// `lastHanded` follows the last resource handed out.
TStep ReadResources(TShardConnection& connection, std::int64_t after, std::int64_t upTo,
                    const std::function<bool(TCacheEntry&& entry)>& each,
                    std::int64_t& lastHanded, bool& stopped, TStampRead& failure) {
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = connection.Resources(after, upTo, rc);
    if (statement == nullptr) {
        // Preparing reads the schema: a damaged page there may equally be a torn read.
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        failure = ErrorResult(rc, connection);
        return TStep::Failed;
    }
    std::vector<std::pair<std::int64_t, TCacheEntry>> batch; // res_id, entry
    TResourceRows rows;
    bool haveRows = false;
    // Hands the batch over once the database is known unchanged.
    auto handBatch = [&]() -> TStep {
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        for (auto& [resId, entry] : batch) {
            lastHanded = resId;
            if (!each(std::move(entry))) {
                stopped = true;
                break;
            }
        }
        batch.clear();
        return TStep::Done;
    };
    auto finishResource = [&] {
        const std::int64_t resId = rows.ResId;
        TCacheEntry entry;
        if (MakeEntry(connection.Path(), connection.FileSize(), std::move(rows), entry)) {
            batch.emplace_back(resId, std::move(entry));
        }
        haveRows = false;
    };
    for (;;) {
        rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) {
            break;
        }
        const std::int64_t resId = sqlite3_column_int64(statement, 0);
        if (resId <= after || resId > upTo || (haveRows && resId < rows.ResId)) {
            // Only a damaged table hands out a row outside the range asked for, or out of
            // order (a search through a broken page): it would be another resource.
            connection.EndResources();
            if (connection.CheckUnchanged() == TStep::Changed) {
                return TStep::Changed;
            }
            failure = {TSqlReadStatus::Damaged, "the resources table is damaged: a search gave id " +
                                                    std::to_string(resId) + " out of its order"};
            return TStep::Failed;
        }
        if (!haveRows || resId != rows.ResId) {
            if (haveRows) {
                finishResource();
                if (batch.size() >= kBatch) {
                    // The statement stays where it is while the batch is judged.
                    if (handBatch() == TStep::Changed) {
                        connection.EndResources();
                        return TStep::Changed;
                    }
                    if (stopped) {
                        connection.EndResources();
                        return TStep::Done;
                    }
                }
            }
            TakeResource(statement, rows);
            haveRows = true;
        }
        TakeBlob(statement, rows);
    }
    connection.EndResources();
    if (rc != SQLITE_DONE) {
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        failure = ErrorResult(rc, connection);
        return TStep::Failed;
    }
    if (haveRows) {
        finishResource();
    }
    return handBatch();
}

// Runs a read of `shard` (ids in (after, upTo]) until it is done without the database changing
// under it, opening the shard again after each change, at most kAttempts times in a row without
// progress.
TSqlReadResult RunRead(const std::string& shard, std::int64_t after, std::int64_t upTo,
                       const std::function<bool(TCacheEntry&& entry)>& each) {
    TSqlReadResult result;
    std::int64_t lastHanded = after;
    int fruitless = 0;
    for (;;) {
        TStampRead failure;
        std::shared_ptr<TShardConnection> connection = Connect(shard, failure);
        TStep step = TStep::Failed;
        bool stopped = false;
        const std::int64_t before = lastHanded;
        if (connection != nullptr) {
            std::weak_ptr<TShardConnection>& listing = tListings[shard];
            std::weak_ptr<TShardConnection> outer = listing;
            listing = connection;
            step = ReadResources(*connection, lastHanded, upTo, each, lastHanded, stopped, failure);
            if (outer.expired()) {
                tListings.erase(shard);
            } else {
                tListings[shard] = outer;
            }
        } else if (failure.Status == TSqlReadStatus::Changing) {
            step = TStep::Changed;
        }
        result.LastResId = lastHanded > after ? lastHanded : 0;
        if (step == TStep::Done) {
            result.Status = TSqlReadStatus::Read;
            return result;
        }
        if (step == TStep::Failed) {
            result.Status = failure.Status;
            result.ErrorText = failure.ErrorText;
            return result;
        }
        fruitless = lastHanded > before ? 0 : fruitless + 1;
        if (fruitless >= kAttempts) {
            result.Status = TSqlReadStatus::Changing;
            result.ErrorText = "the browser kept changing the database";
            return result;
        }
        // A commit in progress ends within milliseconds; a finished one needs no wait.
        if (JournalInProgress(shard)) {
            std::this_thread::sleep_for(kJournalWait * fruitless);
        }
    }
}

// ---- Bodies -----------------------------------------------------------------------------------

class TSqlBody final : public TBodySource {
public:
    TSqlBody(std::shared_ptr<TShardConnection> connection, std::string shard, std::int64_t resId,
             std::vector<TBodySpan> spans, std::int64_t size)
        : connection_(std::move(connection)), shard_(std::move(shard)), resId_(resId),
          spans_(std::move(spans)), size_(size) {}

    std::int64_t Size() const override { return size_; }

    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            return -1;
        }
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (connection_ == nullptr && !Reconnect()) {
                return -1;
            }
            int rc = SQLITE_OK;
            const std::int64_t got = ReadSpans(offset, buffer, count, rc);
            if (connection_->CheckUnchanged() == TStep::Done) {
                if (rc == SQLITE_OK) {
                    return got;
                }
                error_ = "cannot read the body from the database: " +
                         (rc == TShardConnection::kBlobLengthChanged
                              ? std::string("a blob is not as long as its row says")
                              : connection_->ErrorText());
                return -1;
            }
            // Read while the database changed: those bytes are not to be trusted. Read again
            // on a connection of its own (a listing sharing the old one finds out by itself).
            connection_.reset();
            if (JournalInProgress(shard_)) {
                std::this_thread::sleep_for(kJournalWait * (attempt + 1));
            }
        }
        error_ = "the browser kept changing the database";
        return -1;
    }

private:
    std::int64_t ReadSpans(std::int64_t offset, void* buffer, std::size_t count, int& rc) {
        auto* out = static_cast<unsigned char*>(buffer);
        std::int64_t done = 0;
        auto it = SpanFrom(spans_, offset);
        while (count > 0 && it != spans_.end()) {
            const std::int64_t into = offset - it->ResourceOffset;
            if (into >= it->Length) {
                ++it;
                continue;
            }
            const auto want = static_cast<int>(
                std::min<std::int64_t>(static_cast<std::int64_t>(std::min<std::size_t>(count, INT_MAX)),
                                       it->Length - into));
            rc = connection_->ReadBlob(it->FileOffset, it->Length, into, out, want);
            if (rc != SQLITE_OK) {
                return -1;
            }
            done += want;
            out += want;
            offset += want;
            count -= static_cast<std::size_t>(want);
        }
        return done;
    }

    // Opens the shard again and reads the resource anew; its bytes must still be where they
    // were (blobs are written once: the same rows hold the same bytes).
    bool Reconnect() {
        TCacheEntry fresh;
        const TSqlReadResult read = ReadChromiumSqlResource(shard_, resId_, fresh);
        if (read.Status != TSqlReadStatus::Read) {
            error_ = read.Status == TSqlReadStatus::NotFound
                         ? "the resource has left the cache"
                         : "cannot read the database again: " + read.ErrorText;
            return false;
        }
        std::int64_t end = 0;
        std::size_t i = 0;
        for (; i < spans_.size() && i < fresh.Body.size() && end < size_; ++i) {
            if (!(spans_[i] == fresh.Body[i])) {
                break;
            }
            end += spans_[i].Length;
        }
        if (end < size_) {
            error_ = "the resource's body changed in the cache";
            return false;
        }
        TStampRead failure;
        connection_ = Connect(shard_, failure);
        if (connection_ == nullptr) {
            error_ = failure.ErrorText;
            return false;
        }
        return true;
    }

    std::shared_ptr<TShardConnection> connection_;
    std::string shard_;
    std::int64_t resId_;
    std::vector<TBodySpan> spans_; // the run from offset 0
    std::int64_t size_;
};

} // namespace

TSqlReadStatus ReadChromiumSqlStamp(const std::string& shard, TSqlShardStamp& stamp,
                                    std::string* errorText) {
    TFileStream file;
    TStampRead read;
    if (!file.Open(shard, TFileStream::TShare::DenyNone)) {
        read = {file.HeldByAnother() ? TSqlReadStatus::Held : TSqlReadStatus::NotShard,
                file.ErrorText()};
    } else {
        read = ReadCounter(file, stamp.ChangeCounter, true);
        stamp.Writing = JournalInProgress(shard);
    }
    if (errorText != nullptr) {
        *errorText = read.ErrorText;
    }
    return read.Status;
}

TSqlReadResult ListChromiumSqlShard(const std::string& shard,
                                    const std::function<bool(TCacheEntry&& entry)>& each,
                                    std::int64_t afterResId) {
    return RunRead(shard, std::max<std::int64_t>(afterResId, 0), INT64_MAX, each);
}

TSqlReadResult ReadChromiumSqlResource(const std::string& shard, std::int64_t resId,
                                       TCacheEntry& entry) {
    if (resId <= 0) {
        return {TSqlReadStatus::NotFound, "no such resource", 0};
    }
    bool found = false;
    TSqlReadResult result = RunRead(shard, resId - 1, resId, [&](TCacheEntry&& read) {
        entry = std::move(read);
        found = true;
        return false;
    });
    result.LastResId = 0;
    if (result.Status == TSqlReadStatus::Read && !found) {
        result = {TSqlReadStatus::NotFound, "no live resource " + std::to_string(resId), 0};
    }
    return result;
}

std::unique_ptr<TBodySource> OpenChromiumSqlBody(const TCacheEntry& entry, std::string& error) {
    std::string container, id;
    std::int64_t resId = 0;
    if (entry.Layout != TEntryLayout::ChromiumSql || !SplitLocator(entry.Locator, container, id) ||
        !ParseChromiumSqlId(id, resId) || container != entry.FilePath) {
        error = "not a resource of an SQL cache";
        return nullptr;
    }
    // The run from offset 0 without a hole, as for every body.
    std::vector<TBodySpan> spans;
    std::int64_t end = 0;
    for (const TBodySpan& span : entry.Body) {
        if (span.ResourceOffset != end || span.Length <= 0 || span.Length > INT_MAX) {
            break;
        }
        spans.push_back(span);
        end += span.Length;
    }
    std::shared_ptr<TShardConnection> connection;
    if (const auto listing = tListings.find(entry.FilePath); listing != tListings.end()) {
        connection = listing->second.lock();
    }
    if (connection == nullptr && tReuses > 0) {
        if (const auto reused = tReused.find(entry.FilePath); reused != tReused.end()) {
            connection = reused->second;
        }
    }
    if (connection == nullptr) {
        TStampRead failure;
        connection = Connect(entry.FilePath, failure);
        // A transaction in progress only delays the first read, which opens the shard again.
        if (connection == nullptr && failure.Status != TSqlReadStatus::Changing) {
            error = failure.ErrorText;
            return nullptr;
        }
        if (connection != nullptr && tReuses > 0) {
            tReused[entry.FilePath] = connection;
        }
    }
    return std::make_unique<TSqlBody>(std::move(connection), entry.FilePath, resId,
                                      std::move(spans), end);
}

TContainerReadScope::TContainerReadScope() { ++tReuses; }

TContainerReadScope::~TContainerReadScope() {
    if (--tReuses == 0) {
        tReused.clear();
    }
}

} // namespace sonavire
