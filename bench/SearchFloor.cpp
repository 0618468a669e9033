// The floor reads (see SearchFloor.h), written as plainly as a small C program would.
#include "SearchFloor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr std::size_t kHead = 64 * 1024;  // what judging reads of a body at most
constexpr std::size_t kStartExtra = 4096; // the stream file's header and key before the body
constexpr std::size_t kTail = 8192;       // the end records and most streams 0
constexpr std::uint64_t kEofMagic = 0xf4fa6f45970d41d8ULL;

// Scratch space shared by the four floor routines: each read overwrites the last and the bytes are
// not looked at afterwards, so two routines must not run at the same time. At 69,632 bytes it has
// room for the larger first read in FloorSimple as well as the kHead reads elsewhere.
std::vector<char> gBuffer(kHead + kStartExtra);

bool IsHex(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        // Upper-case digits are refused, so a name with "AB" in its hash does not count as a cache
        // file.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool IsSimpleName(const char* name) {
    // The length is tested first, which keeps the fixed indexes 16 and 17 inside the string.
    return std::strlen(name) == 18 && IsHex(name, 16) && name[16] == '_' &&
           (name[17] == '0' || name[17] == '1' || name[17] == 's');
}

bool IsBodyName(const char* name) {
    return std::strlen(name) == 8 && name[0] == 'f' && name[1] == '_' && IsHex(name + 2, 6);
}

// Names read in folder order.
std::vector<std::string> Names(const std::string& folder, bool (*wanted)(const char*)) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* item = ::readdir(dir)) {
        if (wanted(item->d_name)) {
            // Copied into a string because the next readdir may reuse the entry that d_name points
            // into.
            names.emplace_back(item->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

} // namespace

long FloorSimple(const std::string& folder) {
    long read = 0;
    for (const std::string& name : Names(folder, IsSimpleName)) {
        const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            return -1;
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        // Capped at the file's own size, so that a full read returns exactly this many bytes and
        // anything shorter counts as a failure: a 1,000-byte file must give 1,000.
        const std::size_t start = std::min(size, gBuffer.size());
        if (::pread(fd, gBuffer.data(), start, 0) != static_cast<ssize_t>(start)) {
            return -1;
        }
        if (name.back() == '0') {
            const std::size_t tail = std::min(size, kTail);
            std::vector<char> end(tail);
            if (::pread(fd, end.data(), tail, static_cast<off_t>(size - tail)) !=
                static_cast<ssize_t>(tail)) {
                return -1;
            }
            // The last end record (24 bytes: magic, flags, CRC, stream 0's size), then stream 0
            // before it, and possibly its key's SHA-256 between them.
            std::uint64_t magic = 0;
            std::uint32_t stream0 = 0;
            // A file shorter than one record leaves magic at 0, which fails the comparison below
            // and ends the run with -1.
            if (tail >= 24) {
                // The record can begin at any offset in the buffer, so its fields are copied out
                // instead of being read through a cast pointer.
                std::memcpy(&magic, end.data() + tail - 24, 8);
                std::memcpy(&stream0, end.data() + tail - 24 + 16, 4);
            }
            if (magic != kEofMagic) {
                return -1;
            }
            // Widened before adding, so a large stream size cannot wrap in 32 bits. The 32 bytes
            // for the hash are counted whether or not it is there. A stream 0 of 8,136 bytes needs
            // exactly 8,192 and is already in the tail; one of 10,000 needs 10,056 and is read
            // again.
            const std::size_t wanted = std::size_t{stream0} + 24 + 32;
            // The upper bound keeps size - wanted from going below zero; a larger value skips the
            // second read without failing.
            if (wanted > tail && wanted <= size) {
                std::vector<char> more(wanted);
                if (::pread(fd, more.data(), wanted, static_cast<off_t>(size - wanted)) !=
                    static_cast<ssize_t>(wanted)) {
                    return -1;
                }
            }
        }
        ::close(fd);
        ++read;
    }
    return read;
}

namespace {

bool ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT; // not every cache has every block file
    }
    std::vector<char> block(1 << 20);
    ssize_t got = 0;
    // The data is dropped; the loop stops at 0 for the end of the file or -1 for an error, and the
    // return below tells them apart.
    while ((got = ::read(fd, block.data(), block.size())) > 0) {
    }
    ::close(fd);
    return got == 0;
}

} // namespace

long FloorBlockfile(const std::string& folder) {
    // These files must be readable if present, but they do not add to the returned count.
    for (const char* name : {"index", "data_0", "data_1", "data_2", "data_3"}) {
        if (!ReadWhole(folder + "/" + name)) {
            return -1;
        }
    }
    long read = 0;
    for (const std::string& name : Names(folder, IsBodyName)) {
        const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // Body files may be shorter than kHead, so any result that is not negative is accepted.
        if (fd < 0 || ::pread(fd, gBuffer.data(), kHead, 0) < 0) {
            return -1;
        }
        ::close(fd);
        ++read;
    }
    return read;
}

namespace {

bool IsShardName(const char* name) {
    // Takes "sqldb0" and "sqldb12" but not "sqldb0-wal" or "sqldb0-journal", which SQLite keeps
    // beside a database and which are not databases themselves.
    return std::strncmp(name, "sqldb", 5) == 0 && name[5] >= '0' && name[5] <= '9' &&
           std::strchr(name, '-') == nullptr;
}

} // namespace

long FloorSql(const std::string& folder) {
    long read = 0;
    for (const std::string& name : Names(folder, IsShardName)) {
        const std::string uri = "file:" + folder + "/" + name + "?mode=ro";
        sqlite3* db = nullptr;
        sqlite3_stmt* rows = nullptr;
        // Prepare runs only if the open succeeded. The query gives one row per live resource, with
        // the id of its blob of lowest start, or NULL when it has no blobs.
        if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(db,
                               "SELECT r.head, (SELECT b.blob_id FROM blobs b WHERE b.res_id = "
                               "r.res_id ORDER BY b.start LIMIT 1) FROM resources r WHERE "
                               "r.doomed = 0",
                               -1, &rows, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), sqlite3_errmsg(db));
            sqlite3_close(db);
            return -1;
        }
        // One handle serves the whole shard: the first body opens it read-only, and later rows
        // move it to their own blob with reopen, which costs less than a new open.
        sqlite3_blob* blob = nullptr;
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            const void* head = sqlite3_column_blob(rows, 0);
            const int headBytes = sqlite3_column_bytes(rows, 0);
            if (head == nullptr || headBytes <= 0) {
                continue; // still being written: nothing to judge
            }
            // Counted before the body is looked at, so a resource with a head but no blobs still
            // counts.
            ++read;
            if (sqlite3_column_type(rows, 1) == SQLITE_NULL) {
                continue;
            }
            const sqlite3_int64 id = sqlite3_column_int64(rows, 1);
            const int opened = blob == nullptr
                                   ? sqlite3_blob_open(db, "main", "blobs", "blob", id, 0, &blob)
                                   : sqlite3_blob_reopen(blob, id);
            if (opened != SQLITE_OK) {
                std::fprintf(stderr, "%s: blob %lld: %s\n", name.c_str(),
                             static_cast<long long>(id), sqlite3_errmsg(db));
                return -1;
            }
            // Reading past a blob's end is an error in SQLite, hence the clamp: a 1,024-byte blob
            // is read whole, a 200,000-byte one up to 65,536.
            const int bytes = std::min(sqlite3_blob_bytes(blob), static_cast<int>(kHead));
            if (sqlite3_blob_read(blob, gBuffer.data(), bytes, 0) != SQLITE_OK) {
                return -1;
            }
        }
        // The blob handle and statement go before the connection, since sqlite3_close refuses
        // while either is open. Closing a null blob, when no row had a body, does nothing.
        sqlite3_blob_close(blob);
        sqlite3_finalize(rows);
        sqlite3_close(db);
        // The loop also ends on an error; only SQLITE_DONE means that every row was seen.
        if (rc != SQLITE_DONE) {
            return -1;
        }
    }
    return read;
}

namespace {

bool IsCacheName(const char* name) {
    return IsSimpleName(name) || IsBodyName(name);
}

} // namespace

long FloorTree(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long read = 0;
    // Subfolders wait here until this folder is closed, so the recursion holds one directory
    // stream open at a time however deep the tree goes.
    std::vector<std::string> below;
    while (const dirent* item = ::readdir(dir)) {
        // Skips "." and "..", which would make the recursion endless, and with them every hidden
        // file and folder.
        if (item->d_name[0] == '.') {
            continue;
        }
        const std::string path = folder + "/" + item->d_name;
        if (item->d_type == DT_DIR) {
            below.push_back(path);
            continue;
        }
        ++read;
        if (IsCacheName(item->d_name)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::pread(fd, gBuffer.data(), kHead, 0) < 0) {
                ::closedir(dir);
                return -1;
            }
            ::close(fd);
        }
    }
    ::closedir(dir);
    for (const std::string& sub : below) {
        const long more = FloorTree(sub);
        if (more < 0) {
            return -1;
        }
        read += more;
    }
    return read;
}

} // namespace sonavire::bench
