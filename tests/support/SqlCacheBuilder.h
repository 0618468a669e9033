// Chromium SQL cache shards built with SQLite, laid out as the browser lays them out (its tables
// and indexes, as found in the shards it writes), and the committed SQL caches expanded from their
// gzip-compressed form: for the tests, the benchmarks and the fuzz seeds. Failures throw
// std::runtime_error saying what failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sonavire::test {

struct TSqlBlob {
    std::int64_t Start = 0;
    std::string Bytes;
};

struct TSqlResource {
    std::string Key;                 // cache_key (ChromiumKey(url))
    std::optional<std::string> Head; // the pickled response info; none: still being written
    std::vector<TSqlBlob> Blobs;     // the body's rows
    std::int64_t BodyEnd = -1;       // -1: the end of the last blob
    int Doomed = 0;
};

// A shard file written with SQLite: created with Chromium's schema when it does not exist, then
// resources added each in a transaction of its own, as the browser commits them.
class TSqlShardWriter {
public:
    // `pageSize` 0 keeps SQLite's (4096, as the browser's); a smaller one makes small files.
    explicit TSqlShardWriter(const std::string& path, int pageSize = 0);
    ~TSqlShardWriter();
    TSqlShardWriter(const TSqlShardWriter&) = delete;
    TSqlShardWriter& operator=(const TSqlShardWriter&) = delete;

    // Adds a resource and its blobs (in a transaction of its own unless one was begun with
    // Exec("BEGIN")); returns its res_id.
    std::int64_t Add(const TSqlResource& resource);
    // Adds many resources in one transaction (quicker for large shards).
    void AddAll(const std::vector<TSqlResource>& resources);
    // Runs SQL text on the shard (for tests that change or damage it).
    void Exec(const std::string& sql);
    // Closes the database; the destructor does too.
    void Close();

private:
    std::int64_t Insert(const TSqlResource& resource);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* resource_ = nullptr;
    sqlite3_stmt* blob_ = nullptr;
};

// Writes a new shard holding `resources` (res_id 1, 2, ... in this order).
void WriteSqlShard(const std::string& path, const std::vector<TSqlResource>& resources,
                   int pageSize = 0);

// The 17-byte "index" file the browser writes beside its shards.
void WriteSqlIndex(const std::string& folder);

// The overflow pages holding `blob`'s bytes in the database file `shard` (its bytes), in the
// order of the bytes they hold: found by their content (each page's bytes after its 4-byte
// link to the next), so `blob` must not repeat itself. For tests that damage the chain.
std::vector<std::uint32_t> OverflowPagesOf(const std::string& shard, const std::string& blob);
// Makes overflow page `page` of the database file `shard` (its bytes) lead on to page `next`.
void LinkOverflowPage(std::string& shard, std::uint32_t page, std::uint32_t next);

// Copies the files of a committed SQL cache folder into `to`, each "*.gz" one gunzipped under
// its name without ".gz".
void ExpandSqlFixture(const std::string& from, const std::string& to);

// The bytes `gzipped` holds (a gzip stream).
std::string Gunzip(const std::string& gzipped);

// Unpacks a committed gzip'd ustar archive of plain files into `folder`.
void UnpackTarGz(const std::string& archive, const std::string& folder);

} // namespace sonavire::test
