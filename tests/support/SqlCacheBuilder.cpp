#include "SqlCacheBuilder.h"

#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <zlib.h>

namespace sonavire::test {
namespace {

// The schema of the shards Chromium 156 writes (sqlite_schema of a real sqldb0).
constexpr const char* kSchema =
    "PRAGMA journal_mode = TRUNCATE;"
    "CREATE TABLE IF NOT EXISTS resources(res_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "last_used INTEGER NOT NULL,hints INTEGER NOT NULL,body_end INTEGER NOT NULL,"
    "bytes_usage INTEGER NOT NULL,doomed INTEGER NOT NULL,check_sum INTEGER NOT NULL,"
    "cache_key_hash INTEGER NOT NULL,cache_key TEXT NOT NULL,head BLOB);"
    "CREATE TABLE IF NOT EXISTS blobs(blob_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "res_id INTEGER NOT NULL,start INTEGER NOT NULL,end INTEGER NOT NULL,"
    "check_sum INTEGER NOT NULL,blob BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS index_resources_cache_key_hash_doomed "
    "ON resources(cache_key_hash, doomed);"
    "CREATE INDEX IF NOT EXISTS index_live_resources_last_used_bytes_usage "
    "ON resources(last_used, bytes_usage) WHERE doomed=0;"
    "CREATE INDEX IF NOT EXISTS index_live_resources_hints ON resources(hints) "
    "WHERE hints!=0 AND doomed=0;"
    "CREATE UNIQUE INDEX IF NOT EXISTS index_blobs_res_id_start ON blobs(res_id, start);"
    "CREATE TABLE IF NOT EXISTS meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, "
    "value LONGVARCHAR);"
    "INSERT OR IGNORE INTO meta VALUES('version', '8'), ('last_compatible_version', '8');";

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " +
                                 (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
}

// File access of its own, so that the fuzz seeds can use this builder without the test library.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes.str();
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::uint32_t Crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The sum the browser stores beside a head or a blob: the CRC-32 of its bytes run on over the
// resource's cache_key_hash, 4 bytes big-endian (so that it reads the same on every CPU).
std::int64_t CheckSum(const std::string& bytes, std::uint32_t keyHash) {
    const unsigned char hash[4] = {
        static_cast<unsigned char>(keyHash >> 24), static_cast<unsigned char>(keyHash >> 16),
        static_cast<unsigned char>(keyHash >> 8), static_cast<unsigned char>(keyHash)};
    const auto crc = static_cast<std::uint32_t>(crc32(Crc(bytes), hash, sizeof hash));
    return static_cast<std::int32_t>(crc);
}

} // namespace

TSqlShardWriter::TSqlShardWriter(const std::string& path, int pageSize) {
    Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          db_, "open");
    if (pageSize > 0) {
        Exec("PRAGMA page_size = " + std::to_string(pageSize));
    }
    Check(sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr), db_, "schema");
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO resources(last_used, hints, body_end, bytes_usage, "
                             "doomed, check_sum, cache_key_hash, cache_key, head) "
                             "VALUES(13441735765335799, 0, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             -1, &resource_, nullptr),
          db_, "prepare");
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO blobs(res_id, start, end, check_sum, blob) "
                             "VALUES(?1, ?2, ?3, ?4, ?5)",
                             -1, &blob_, nullptr),
          db_, "prepare");
}

TSqlShardWriter::~TSqlShardWriter() {
    Close();
}

void TSqlShardWriter::Close() {
    sqlite3_finalize(resource_);
    sqlite3_finalize(blob_);
    resource_ = blob_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

std::int64_t TSqlShardWriter::Insert(const TSqlResource& r) {
    std::int64_t end = 0, bytes = 0;
    for (const TSqlBlob& blob : r.Blobs) {
        end =
            std::max<std::int64_t>(end, blob.Start + static_cast<std::int64_t>(blob.Bytes.size()));
        bytes += static_cast<std::int64_t>(blob.Bytes.size());
    }
    sqlite3_reset(resource_);
    sqlite3_bind_int64(resource_, 1, r.BodyEnd >= 0 ? r.BodyEnd : end);
    sqlite3_bind_int64(resource_, 2, bytes + static_cast<std::int64_t>(r.Key.size()));
    sqlite3_bind_int(resource_, 3, r.Doomed);
    const std::uint32_t keyHash = Crc(r.Key) >> 1;
    sqlite3_bind_int64(resource_, 4, CheckSum(r.Head.value_or(std::string()), keyHash));
    sqlite3_bind_int64(resource_, 5, keyHash);
    sqlite3_bind_text(resource_, 6, r.Key.data(), static_cast<int>(r.Key.size()), SQLITE_TRANSIENT);
    if (r.Head.has_value()) {
        sqlite3_bind_blob(resource_, 7, r.Head->data(), static_cast<int>(r.Head->size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(resource_, 7);
    }
    Check(sqlite3_step(resource_), db_, "insert resource");
    const std::int64_t resId = sqlite3_last_insert_rowid(db_);
    for (const TSqlBlob& blob : r.Blobs) {
        sqlite3_reset(blob_);
        sqlite3_bind_int64(blob_, 1, resId);
        sqlite3_bind_int64(blob_, 2, blob.Start);
        sqlite3_bind_int64(blob_, 3, blob.Start + static_cast<std::int64_t>(blob.Bytes.size()));
        sqlite3_bind_int64(blob_, 4, CheckSum(blob.Bytes, keyHash));
        sqlite3_bind_blob(blob_, 5, blob.Bytes.data(), static_cast<int>(blob.Bytes.size()),
                          SQLITE_STATIC);
        Check(sqlite3_step(blob_), db_, "insert blob");
    }
    return resId;
}

std::int64_t TSqlShardWriter::Add(const TSqlResource& resource) {
    // Inside a transaction the caller began, the resource joins it.
    const bool own = sqlite3_get_autocommit(db_) != 0;
    if (own) {
        Exec("BEGIN");
    }
    const std::int64_t resId = Insert(resource);
    if (own) {
        Exec("COMMIT");
    }
    return resId;
}

void TSqlShardWriter::AddAll(const std::vector<TSqlResource>& resources) {
    Exec("BEGIN");
    for (const TSqlResource& resource : resources) {
        Insert(resource);
    }
    Exec("COMMIT");
}

void TSqlShardWriter::Exec(const std::string& sql) {
    Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, sql.c_str());
}

void WriteSqlShard(const std::string& path, const std::vector<TSqlResource>& resources,
                   int pageSize) {
    std::filesystem::remove(path);
    TSqlShardWriter writer(path, pageSize);
    writer.AddAll(resources);
}

void WriteSqlIndex(const std::string& folder) {
    WriteBytes(std::filesystem::path(folder) / "index", "SQLCacheTruncate3");
}

std::string Gunzip(const std::string& gzipped) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
    z.avail_in = static_cast<uInt>(gzipped.size());
    std::string out;
    char buffer[1 << 16];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("not a whole gzip stream");
    }
    return out;
}

namespace {

// The page size a database file's header states (offset 16, big-endian; 1 means 65,536).
std::size_t PageSize(const std::string& shard) {
    if (shard.size() < 100) {
        throw std::runtime_error("not a database file");
    }
    const std::size_t size =
        (static_cast<unsigned char>(shard[16]) << 8) | static_cast<unsigned char>(shard[17]);
    return size == 1 ? 65536 : size;
}

} // namespace

std::vector<std::uint32_t> OverflowPagesOf(const std::string& shard, const std::string& blob) {
    const std::size_t pageSize = PageSize(shard);
    constexpr std::size_t kProbe = 32;
    std::vector<std::pair<std::size_t, std::uint32_t>> found; // offset in the blob, page
    for (std::size_t at = pageSize; at + pageSize <= shard.size(); at += pageSize) {
        const std::size_t offset = blob.find(shard.substr(at + 4, kProbe));
        if (offset != std::string::npos) {
            found.emplace_back(offset, static_cast<std::uint32_t>(at / pageSize + 1));
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::uint32_t> pages;
    for (const auto& [offset, page] : found) {
        pages.push_back(page);
    }
    return pages;
}

void LinkOverflowPage(std::string& shard, std::uint32_t page, std::uint32_t next) {
    const std::size_t at = (page - 1) * PageSize(shard);
    if (page < 2 || at + 4 > shard.size()) {
        throw std::runtime_error("no such page");
    }
    for (int i = 0; i < 4; ++i) {
        shard[at + static_cast<std::size_t>(i)] = static_cast<char>(next >> (24 - 8 * i));
    }
}

void ExpandSqlFixture(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const auto& item : std::filesystem::directory_iterator(from)) {
        const std::string name = item.path().filename().string();
        const std::string bytes = ReadBytes(item.path());
        if (name.ends_with(".gz")) {
            WriteBytes(std::filesystem::path(to) / name.substr(0, name.size() - 3), Gunzip(bytes));
        } else {
            WriteBytes(std::filesystem::path(to) / name, bytes);
        }
    }
}

} // namespace sonavire::test
