// The shards of Chromium's SQL cache opened for reading: the file layer and the connections.
#include "cache/ChromiumSqlShard.h"

#include "cache/ByteOrder.h"
#include "cache/ProcessCaches.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

namespace sonavire {
namespace sql {
namespace {

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::int64_t kHeaderSize = 100;
constexpr std::int64_t kChangeCounterAt = 24;

// ---- The file layer ---------------------------------------------------------------------------
//
// SQLite reads the shard through these routines: the file opened as every cache file is (shared
// with the browser, which may go on writing, renaming or deleting it), nothing written, nothing
// locked, and the database declared immutable so that SQLite never looks for a journal to roll
// back. Every read from the file is counted, so that a check of the file (CheckUnchanged) is
// needed only after something new was read; runs of pages are read ahead in blocks. No memory
// mapping: the browser shrinks its databases (incremental vacuum), and a mapped page past the new
// end would be a fault, not an error.

struct TVfsFile {
    sqlite3_file Base; // first: SQLite sees only this part
    TShardFile* Shard;
};

// Why the last open through the file layer on this thread failed.
thread_local TStampRead tOpenFailure;

TShardFile* ShardOf(sqlite3_file* file) {
    return reinterpret_cast<TVfsFile*>(file)->Shard;
}

int FileClose(sqlite3_file* file) {
    delete ShardOf(file);
    reinterpret_cast<TVfsFile*>(file)->Shard = nullptr;
    return SQLITE_OK;
}

// Hands over `count` bytes of the block read ahead, from file offset `offset`.
void TakeAhead(TShardFile& shard, std::int64_t offset, unsigned char* out, std::size_t count) {
    std::memcpy(out, shard.Ahead.get() + (offset - shard.AheadAt), count);
    shard.LastReadEnd = offset + static_cast<std::int64_t>(count);
    shard.RunBytes += static_cast<std::int64_t>(count);
}

int FileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    TShardFile& shard = *ShardOf(file);
    if (amount < 0 || offset < 0) {
        return SQLITE_IOERR_READ;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    const auto count = static_cast<std::size_t>(amount);
    if (shard.Ahead != nullptr && offset >= shard.AheadAt &&
        offset + amount <= shard.AheadAt + shard.AheadBytes) {
        // Read from the file with the block: a check since then covered them, or the next one
        // will (they count as the block's read).
        TakeAhead(shard, offset, out, count);
        return SQLITE_OK;
    }
    ++shard.ReadsSinceCheck;
    // A page that starts where the last read ended continues a run: the run's next pages are
    // read with it, twice as many as the run has read so far (so that the scattered pages of
    // a table cost no more than a little), up to kReadAhead.
    const bool continues = offset == shard.LastReadEnd && amount > 0 && amount <= kReadAhead / 4;
    shard.RunBytes = continues ? shard.RunBytes : 0;
    shard.LastReadEnd = offset + amount;
    if (continues) {
        if (shard.Ahead == nullptr) {
            shard.Ahead.reset(new (std::nothrow) unsigned char[kReadAhead]);
        }
        if (shard.Ahead != nullptr) {
            const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(
                2 * shard.RunBytes, 2 * static_cast<std::int64_t>(amount), kReadAhead));
            const std::int64_t got = shard.Stream.ReadAt(offset, shard.Ahead.get(), want);
            shard.AheadAt = offset;
            shard.AheadBytes = std::max<std::int64_t>(got, 0);
            if (got >= amount) {
                TakeAhead(shard, offset, out, count);
                return SQLITE_OK;
            }
            shard.AheadBytes = 0; // the file ends within the page: read it as below
        }
    }
    // Straight into SQLite's buffer: a blob's pages go to the reader's buffer this way, one
    // copy.
    const std::int64_t got = shard.Stream.ReadAt(offset, out, count);
    if (got < 0) {
        return SQLITE_IOERR_READ;
    }
    shard.RunBytes += got;
    if (got < amount) {
        // SQLite wants the rest zeroed when the file ends early.
        std::memset(out + got, 0, count - static_cast<std::size_t>(got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int FileWrite(sqlite3_file*, const void*, int, sqlite3_int64) {
    return SQLITE_READONLY;
}
int FileTruncate(sqlite3_file*, sqlite3_int64) {
    return SQLITE_READONLY;
}
int FileSync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    const std::int64_t bytes = ShardOf(file)->Stream.Size();
    if (bytes < 0) {
        return SQLITE_IOERR_FSTAT;
    }
    *size = bytes;
    return SQLITE_OK;
}

int FileLock(sqlite3_file*, int) {
    return SQLITE_OK;
}
int FileUnlock(sqlite3_file*, int) {
    return SQLITE_OK;
}
int FileCheckReservedLock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
int FileControl(sqlite3_file*, int, void*) {
    return SQLITE_NOTFOUND;
}
int FileSectorSize(sqlite3_file*) {
    return 4096;
}
int FileDeviceCharacteristics(sqlite3_file*) {
    return SQLITE_IOCAP_IMMUTABLE;
}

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
        // A shard that cannot be opened for want of descriptors is still a shard.
        tOpenFailure = {shard->Stream.HeldByAnother() ? TSqlReadStatus::Held
                        : shard->Stream.Error().Code == TErrorCode::OutOfResources
                            ? TSqlReadStatus::Exhausted
                            : TSqlReadStatus::NotShard,
                        shard->Stream.ErrorText()};
        delete shard;
        return SQLITE_CANTOPEN;
    }
    // The stamp the whole connection is checked against, taken before SQLite reads a page;
    // then whether a transaction was in progress (that order: see CheckUnchanged).
    shard->Opened = ReadCounter(shard->Stream, shard->OpenedCounter, true);
    shard->OpenedWrites = shard->Stream.WritesAtOpen();
    shard->OpenedWhileWriting = JournalInProgress(shard->Path);
    vfsFile->Shard = shard;
    vfsFile->Base.pMethods = &kFileMethods;
    if (outFlags != nullptr) {
        *outFlags = SQLITE_OPEN_READONLY;
    }
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char*, int) {
    return SQLITE_IOERR_DELETE;
}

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

sqlite3_vfs* DefaultVfs() {
    return sqlite3_vfs_find(nullptr);
}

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
int VfsGetLastError(sqlite3_vfs*, int, char*) {
    return 0;
}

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

} // namespace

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

TStampRead ReadCounter(TFileStream& file, std::uint32_t& counter, bool wholeHeader) {
    unsigned char header[kHeaderSize];
    const std::int64_t want = wholeHeader ? kHeaderSize : kChangeCounterAt + 4;
    const std::int64_t got = file.ReadAt(0, header, static_cast<std::size_t>(want));
    if (got < 0) {
        return {file.HeldByAnother() ? TSqlReadStatus::Held : TSqlReadStatus::Failed,
                file.ErrorText()};
    }
    if (got < want ||
        (wholeHeader && std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0)) {
        return {TSqlReadStatus::NotShard, "not an SQLite database"};
    }
    counter = LoadBE32(header + kChangeCounterAt);
    return {TSqlReadStatus::Read, {}};
}

bool TShardConnection::Open(const std::string& path, TStampRead& failure) {
    if (!RegisterVfs()) {
        failure = {TSqlReadStatus::Failed, "SQLite could not be set up"};
        return false;
    }
    tOpenFailure = {TSqlReadStatus::Failed, "cannot open"};
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
        kVfsName);
    if (rc != SQLITE_OK) {
        failure = rc == SQLITE_CANTOPEN ? tOpenFailure
                  : (rc & 0xFF) == SQLITE_NOMEM
                      ? TStampRead{TSqlReadStatus::Exhausted, "out of memory"}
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
    // Rows and blobs are read once each, so pages are seldom asked for again: a small cache
    // (the B-tree's upper pages) serves as well as SQLite's 2 MB, in each of the connections
    // a search keeps.
    sqlite3_exec(db_, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    path_ = path;
    return true;
}

std::map<std::string, std::weak_ptr<TShardConnection>>& ListingConnections() {
    thread_local std::map<std::string, std::weak_ptr<TShardConnection>> listings;
    return listings;
}

namespace {

using TPool = std::list<std::pair<std::string, std::shared_ptr<TShardConnection>>>;

// The thread's pool, made when first used and dropped when emptied: a thread-local object with
// a destructor of its own would be destroyed at the thread's end, which the Windows runtime
// does not survive in every order of its thread-local objects, so none is left to destroy then.
TPool*& PoolSlot() {
    thread_local TPool* pool = nullptr;
    return pool;
}

TPool& Pool() {
    TPool*& pool = PoolSlot();
    if (pool == nullptr) {
        pool = new TPool;
    }
    return *pool;
}

} // namespace

std::shared_ptr<TShardConnection> PooledConnection(const std::string& shard) {
    TPool& pool = Pool();
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->first == shard) {
            pool.splice(pool.begin(), pool, it);
            return pool.front().second;
        }
    }
    return nullptr;
}

void PoolConnection(const std::string& shard, std::shared_ptr<TShardConnection> connection) {
    TPool& pool = Pool();
    std::erase_if(pool, [&](const auto& kept) { return kept.first == shard; });
    pool.emplace_front(shard, std::move(connection));
    while (pool.size() > kSqlConnectionsPolicy.Folders) {
        pool.pop_back();
    }
}

void DropPooledConnection(const std::string& shard, const TShardConnection* connection) {
    if (PoolSlot() != nullptr) {
        std::erase_if(*PoolSlot(), [&](const auto& kept) {
            return kept.first == shard && kept.second.get() == connection;
        });
    }
}

void ClearPooledConnections() {
    TPool*& pool = PoolSlot();
    delete pool;
    pool = nullptr;
}

int& ReuseScopes() {
    thread_local int scopes = 0;
    return scopes;
}

int& CopyScopes() {
    thread_local int scopes = 0;
    return scopes;
}

void EndFileOnlyChecks() {
    if (PoolSlot() != nullptr) {
        for (auto& kept : *PoolSlot()) {
            kept.second->CheckFileOnly(false);
        }
    }
}

std::shared_ptr<TShardConnection> Connect(const std::string& path, TStampRead& failure) {
    auto connection = std::make_shared<TShardConnection>();
    if (connection->Open(path, failure)) {
        return connection;
    }
    // Out of descriptors or memory: the connections kept for later are given up first.
    if (failure.Status == TSqlReadStatus::Exhausted && PoolSlot() != nullptr &&
        !PoolSlot()->empty()) {
        ClearPooledConnections();
        if (connection->Open(path, failure)) {
            return connection;
        }
    }
    return nullptr;
}

std::shared_ptr<TShardConnection> SharedConnection(const std::string& path, TStampRead& failure) {
    if (ReuseScopes() <= 0) {
        return Connect(path, failure);
    }
    if (auto pooled = PooledConnection(path)) {
        return pooled;
    }
    auto connection = Connect(path, failure);
    if (connection != nullptr) {
        connection->CheckFileOnly(CopyScopes() > 0);
        PoolConnection(path, connection);
    }
    return connection;
}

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
    case SQLITE_NOMEM:
        return {TSqlReadStatus::Exhausted, connection.ErrorText()};
    default:
        return {TSqlReadStatus::Failed, connection.ErrorText()};
    }
}

} // namespace sql
} // namespace sonavire
