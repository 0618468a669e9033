// Chromium's SQL disk cache: the cache folder holds "index" (17 bytes starting "SQLCache") and
// the shards "sqldb0", "sqldb1", ... — SQLite databases, each with its rollback journal
// "sqldbN-journal" beside it (empty between transactions). A resource is a row
//   resources(res_id INTEGER PRIMARY KEY, ..., body_end, ..., doomed, ..., cache_key TEXT, head
//   BLOB)
// whose body is the rows blobs(blob_id INTEGER PRIMARY KEY, res_id, start, end, ..., blob BLOB),
// each holding the body's bytes [start, end). `head` is the pickled response info (as stream 0 of
// the simple cache) and stays NULL until the browser has finished the resource; `doomed` is set
// when the resource was replaced or removed while still in use, and the row goes once it is
// closed. A ranged (206) download is stored the same way, its blobs at their offsets.
//
// Databases are opened read-only through a file layer of this unit (shared with the browser, no
// locks taken, nothing written: no journal is ever made or rolled back), so a running browser
// is never held up. Because nothing is locked, every read is checked afterwards: the database's
// change counter (file header offset 24), size and last write must be those seen when it was
// opened (the browser keeps its shards in exclusive locking mode, where commits do not always
// raise the counter) and no journal may be in progress; otherwise the database changed under the
// read, and it is read again (a bounded number of times) rather than given out mixed. Queries bind
// their parameters; no SQL is made from what a file holds. Work is bounded by the file's size.
//
// A resource is named by the locator "<shard path>#<res_id>" (MakeLocator). Its TCacheEntry has
// Layout ChromiumSql, FilePath the shard and one body span per blob, whose FileOffset is the
// blob's row id (blob_id) in that shard. The build reads these databases when SONAVIRE_MEDIA is
// on (SQLite); ChromiumSql_none.cpp otherwise reads none (status Unsupported).
#pragma once

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "util/zepStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sonavire {

// "sqldb" followed by one to nine decimal digits: a shard's file name (not its journal's).
inline bool IsChromiumSqlShardName(std::string_view name) {
    constexpr std::string_view kPrefix = "sqldb";
    if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 9 ||
        name.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    for (char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A resource id as a locator writes it: decimal digits without sign or leading zero, from 1 to
// 2^63 - 1.
inline bool ParseChromiumSqlId(std::string_view id, std::int64_t& resId) {
    if (id.empty() || id.size() > 19 || id[0] == '0') {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    resId = static_cast<std::int64_t>(value);
    return true;
}

enum class TSqlReadStatus {
    Read,        // read through; what was handed out is consistent
    NotShard,    // not an SQL cache shard: missing, not a database, or not this schema
    NotFound,    // the shard holds no live resource of that id
    Damaged,     // the database is damaged where it was read, or it is a hostile one that asks
                 // more work than its size allows
    Held,        // another program holds the file exclusively (Windows): read it again once
                 // released. The browser on Linux never does this.
    Changing,    // the browser changed the database under every attempt (or has a transaction
                 // open): read it again a little later
    Failed,      // the file could not be read (an I/O error): ErrorText says why
    Exhausted,   // the system had no file descriptor or memory left for the read: read it
                 // again once some are free
    Unsupported, // this build reads no SQL caches
};

// "read", "not-shard", "not-found", "damaged", "held", "changing", "failed", "exhausted",
// "unsupported".
inline std::string_view SqlReadStatusName(TSqlReadStatus status) {
    switch (status) {
    case TSqlReadStatus::Read:
        return "read";
    case TSqlReadStatus::NotShard:
        return "not-shard";
    case TSqlReadStatus::NotFound:
        return "not-found";
    case TSqlReadStatus::Damaged:
        return "damaged";
    case TSqlReadStatus::Held:
        return "held";
    case TSqlReadStatus::Changing:
        return "changing";
    case TSqlReadStatus::Failed:
        return "failed";
    case TSqlReadStatus::Exhausted:
        return "exhausted";
    case TSqlReadStatus::Unsupported:
        return "unsupported";
    }
    return {};
}

struct TSqlReadResult {
    TSqlReadStatus Status = TSqlReadStatus::Failed;
    std::string ErrorText;      // why, when not Read
    std::int64_t LastResId = 0; // the highest res_id handed out (listing), else 0
};

// What changes in a shard whenever the browser commits to it: the cheap test of the live
// watching. Reading it opens the shard's file (not SQLite) and reads its first 100 bytes and the
// journal's first 8.
struct TSqlShardStamp {
    // Big-endian u32 at file offset 24. Raised by a commit, but not by every one: a database
    // kept open in exclusive locking mode (as the browser keeps its shards) may commit many
    // times without moving it, so the file's size and last write tell those commits.
    std::uint32_t ChangeCounter = 0;
    TFileStream::TWrites Writes;
    bool Writing = false; // the journal holds a transaction in progress
    friend bool operator==(const TSqlShardStamp&, const TSqlShardStamp&) = default;
};

// Reads the stamp of `shard`. Read, NotShard (missing, or no SQLite header), Held, Exhausted
// (no descriptor left to open it) or Failed.
TSqlReadStatus ReadChromiumSqlStamp(const std::string& shard, TSqlShardStamp& stamp,
                                    std::string* errorText = nullptr);

// Hands every live (not doomed) resource of `shard` whose res_id is above `afterResId` to
// `each`, once each, in res_id order, with one query for the shard (not one per row), as
// ReadCacheEntry of its locator reads it: resources the browser is still writing come with
// state Writing. `each` returns false to stop (the result is then Read). Bodies opened inside
// `each` (TBodyReader::Open) share the listing's connection. When the database changes under
// the listing, the listing goes on from the last resource handed out, so nothing is handed
// twice. Never throws.
TSqlReadResult ListChromiumSqlShard(const std::string& shard,
                                    const std::function<bool(TCacheEntry&& entry)>& each,
                                    std::int64_t afterResId = 0);

// Reads the live resource `resId` of `shard` (Read, with `entry` set) or says why not.
TSqlReadResult ReadChromiumSqlResource(const std::string& shard, std::int64_t resId,
                                       TCacheEntry& entry);

// The body of an entry of Layout ChromiumSql, read from its blobs by offset (never a whole blob
// into memory): the run from offset 0 up to the first hole. Bytes never mix two states of the
// database: a read that finds the database changed since the body was opened is made again on a
// fresh reading of the resource's blobs, and a resource gone from the cache by then, or whose
// bytes moved, is a read error. (Bytes read before a change are served on from memory.) Null,
// with `error` set (and `status`, when given, saying why: Exhausted for want of descriptors or
// memory), when the shard cannot be opened or the build reads no SQL caches.
std::unique_ptr<TBodySource> OpenChromiumSqlBody(const TCacheEntry& entry, std::string& error,
                                                 TSqlReadStatus* status = nullptr);

// This layout's row of the table (CacheLayouts.h): shards as containers, rows named by
// locators, bodies read from blobs. In a build without SQLite it reads nothing.
struct TCacheLayout;
const TCacheLayout& ChromiumSqlLayout();

} // namespace sonavire
