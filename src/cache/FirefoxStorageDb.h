// The SQLite databases of Firefox's page storage (the DOM cache's caches.sqlite, IndexedDB's
// <n>.sqlite) as the page storage readers open them. Firefox keeps them in write-ahead-log mode
// and holds them open with its own locks; the log beside a database ("-wal") holds what was
// committed since the last checkpoint, often everything. SQLite reads such a database only
// through a shared-memory index it would make beside it, in the browser's folder. So each
// reading takes a private copy of the database and its log into a folder of its own below the
// system's temporary folder (the log first, then the database: a checkpoint between the two
// leaves the log's frames to put the database's pages back as they were), checks that neither
// was restarted or checkpointed meanwhile (else copies again), opens the copy and removes it
// when done. The browser's files are only ever read.
//
// Queries bind their parameters; no SQL is made from what a file holds. A query may run a
// bounded number of steps per byte of the copy, so a hostile database cannot hold a reading up.
// Built only with SQLite and snappy (SONAVIRE_HAVE_SNAPPY).
#pragma once

#include "cache/CacheLayouts.h"

#include <cstdint>
#include <sqlite3.h>
#include <string>

namespace sonavire::firefox {

class TStorageDb {
public:
    TStorageDb() = default;
    ~TStorageDb();
    TStorageDb(const TStorageDb&) = delete;
    TStorageDb& operator=(const TStorageDb&) = delete;

    // Copies and opens `path`. NotThisLayout when it is no SQLite database (or gone);
    // Unreadable when it could not be read or copied (code OutOfResources for want of
    // descriptors, memory or room for the copy); Writing when the browser changed it under
    // every copy; Damaged when SQLite cannot open the copy.
    TLayoutRead Open(const std::string& path);

    sqlite3* Db() const { return db_; }
    std::string ErrorText() const;
    // Whether the database has a table of this name.
    bool HasTable(const char* name);
    // Starts a statement's step budget anew (before each query).
    void ResetBudget() { steps_ = 0; }

    // Databases larger than this (or with a larger log) are not copied: page storage holds its
    // bodies beside its databases, and no database of it comes near this size.
    static constexpr std::int64_t kMaxCopy = std::int64_t{1} << 30;

private:
    static int Progress(void* self);
    void Remove();

    sqlite3* db_ = nullptr;
    std::string folder_; // the private copy's folder (UTF-8)
    std::int64_t steps_ = 0;
    std::int64_t budget_ = 0;
};

// Whether `head` starts with SQLite's file header.
bool IsSqliteHeader(std::string_view head);

} // namespace sonavire::firefox
