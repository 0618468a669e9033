// Firefox's IndexedDB as a row of the layout table (FirefoxPageStorage.h): built with SQLite
// and snappy.
#include "cache/CacheLayouts.h"
#include "cache/FirefoxPageStorage.h"
#include "cache/FirefoxStorageParts.h"
#include "cache/HttpHeaders.h"
#include "util/zepFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace sonavire {
namespace {

using namespace firefox;

// ---- IndexedDB ----

// The copy of the IndexedDB database read last, kept while its stamp stays the same, so that the
// bodies of a listing's records (each judged as it is handed out, or soon after) read the copy
// the listing made instead of copying the database once a record. One database at a time; the
// copy goes when another is read, or at the program's end.
struct TKeptCopy {
    std::recursive_mutex Lock;
    std::string Path;
    std::string Stamp;
    std::shared_ptr<TStorageDb> Db;
};

TKeptCopy& KeptCopy() {
    static TKeptCopy kept;
    return kept;
}

// `path` through the kept copy (made anew when its stamp changed); `lock` is held while it is
// read. Null with `result` saying why when it cannot be opened.
std::shared_ptr<TStorageDb> OpenKept(const std::string& path,
                                     std::unique_lock<std::recursive_mutex>& lock,
                                     TLayoutRead& result) {
    TKeptCopy& kept = KeptCopy();
    lock = std::unique_lock<std::recursive_mutex>(kept.Lock);
    std::string stamp;
    const bool stamped = ReadStorageStamp(path, stamp).IsRead();
    if (stamped && kept.Db != nullptr && kept.Path == path && kept.Stamp == stamp) {
        result = LayoutReadDone();
        return kept.Db;
    }
    auto db = std::make_shared<TStorageDb>();
    result = db->Open(path);
    if (!result.IsRead()) {
        return nullptr;
    }
    kept.Db = stamped ? db : nullptr;
    kept.Path = path;
    kept.Stamp = stamp;
    return db;
}

struct TIdbNames {
    std::string Origin;   // "http://a.example"
    std::string Database; // the name the page gave it
    std::map<std::int64_t, std::string> Stores;
};

std::string IdbUrl(const TIdbNames& names, std::int64_t store, const std::string& key) {
    const auto it = names.Stores.find(store);
    std::string url = names.Origin + "/" + names.Database + "/" +
                      (it != names.Stores.end() ? it->second : std::to_string(store)) + "/";
    for (const char c : key) {
        url += c == '/' || c == '#' || c == '?' ? '_' : c;
    }
    return url;
}

std::string HexOf(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += kHex[static_cast<unsigned char>(c) >> 4];
        text += kHex[static_cast<unsigned char>(c) & 15];
    }
    return text;
}
bool FromHex(std::string_view hex, std::string& bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + digit;
        }
        bytes += static_cast<char>(value);
    }
    return true;
}

std::string FilesFolder(const std::string& database) {
    constexpr std::string_view kSuffix = ".sqlite";
    return database.substr(0, database.size() - kSuffix.size()) + ".files" + kPathSeparator;
}

// The file ids a record names ("1 2", ".3" for the value itself), each with whether it holds
// the value.
std::vector<std::pair<std::int64_t, bool>> FileIds(std::string_view text) {
    std::vector<std::pair<std::int64_t, bool>> ids;
    std::size_t at = 0;
    while (at < text.size() && ids.size() < 4096) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        std::string_view token = text.substr(at, end - at);
        at = end + 1;
        const bool value = token.starts_with('.');
        if (value) {
            token.remove_prefix(1);
        }
        std::int64_t id = 0;
        if (ParseDecimalId(token, id)) {
            ids.emplace_back(id, value);
        }
    }
    return ids;
}

// The value of a record (its clone) as a source: the file holding it (snappy-framed), or the
// row's snappy block decoded into memory. Null, with `error` set, when it cannot be read.
std::unique_ptr<TBodySource> RecordValue(const std::string& database, std::string_view fileIds,
                                         std::string_view data, std::string& error) {
    for (const auto& [id, isValue] : FileIds(fileIds)) {
        if (isValue) {
            auto framed = std::make_unique<TFramedSource>();
            if (!framed->Open(FilesFolder(database) + std::to_string(id), error)) {
                return nullptr;
            }
            return framed;
        }
    }
    std::string clone;
    if (!SnappyUncompress(data, clone, kMaxValue, error)) {
        return nullptr;
    }
    return std::make_unique<TMemorySource>(std::move(clone));
}

// Walks the clone `value` holds (TCloneRead over the source).
bool WalkValue(TBodySource& value, TCloneFacts& facts) {
    return WalkStructuredClone(
        [&value](std::uint64_t offset, void* buffer, std::size_t count) {
            return value.ReadAt(static_cast<std::int64_t>(offset), buffer, count) ==
                   static_cast<std::int64_t>(count);
        },
        static_cast<std::uint64_t>(value.Size()), facts);
}

constexpr const char* kRecordsSql =
    "SELECT object_store_id, key, file_ids, data FROM object_data "
    "WHERE (?1 IS NULL OR (object_store_id = ?1 AND key = ?2)) ORDER BY object_store_id, key";

TLayoutRead ReadIdbNames(TStorageDb& db, const std::string& path, TIdbNames& names) {
    if (!db.HasTable("object_data") || !db.HasTable("object_store") || !db.HasTable("database")) {
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::Other, path,
                                 "no IndexedDB database");
    }
    {
        TStatement database(db, "SELECT name, origin FROM database");
        if (database.Handle == nullptr) {
            return QueryFailure(db, path);
        }
        if (sqlite3_step(database.Handle) == SQLITE_ROW) {
            names.Database = ColumnText(database.Handle, 0);
            names.Origin = ColumnText(database.Handle, 1);
        }
    }
    TStatement stores(db, "SELECT id, name FROM object_store");
    if (stores.Handle == nullptr) {
        return QueryFailure(db, path);
    }
    while (sqlite3_step(stores.Handle) == SQLITE_ROW && names.Stores.size() < 100'000) {
        names.Stores[sqlite3_column_int64(stores.Handle, 0)] = ColumnText(stores.Handle, 1);
    }
    return LayoutReadDone();
}

// Hands the resources of the records to `each`: of every record, or of the one of `store` whose
// key is `storeKeyHex` (its value alone) when that is given.
TLayoutRead ListIdb(const std::string& path, const std::string* storeKeyHex, std::int64_t store,
                    const TEachEntry& each) {
    std::unique_lock<std::recursive_mutex> lock;
    TLayoutRead opened;
    const std::shared_ptr<TStorageDb> kept = OpenKept(path, lock, opened);
    if (kept == nullptr) {
        return opened;
    }
    TStorageDb& db = *kept;
    TIdbNames names;
    if (TLayoutRead read = ReadIdbNames(db, path, names); !read.IsRead()) {
        return read;
    }
    TStatement records(db, kRecordsSql);
    if (records.Handle == nullptr) {
        return QueryFailure(db, path);
    }
    std::string key;
    if (storeKeyHex != nullptr) {
        FromHex(*storeKeyHex, key);
        sqlite3_bind_int64(records.Handle, 1, store);
        sqlite3_bind_blob(records.Handle, 2, key.data(), static_cast<int>(key.size()),
                          SQLITE_STATIC);
    }
    std::set<std::int64_t> listedFiles;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(records.Handle)) == SQLITE_ROW) {
        const std::int64_t storeId = sqlite3_column_int64(records.Handle, 0);
        const std::string keyBytes = ColumnBlob(records.Handle, 1);
        const std::string fileIds = ColumnText(records.Handle, 2);
        const std::string data = ColumnBlob(records.Handle, 3);
        std::string keyText;
        if (!DecodeFirefoxIdbKey(keyBytes, keyText)) {
            keyText = HexOf(keyBytes);
        }
        std::string error;
        TCloneFacts facts;
        if (const auto value = RecordValue(path, fileIds, data, error); value != nullptr) {
            WalkValue(*value, facts);
        }
        const std::string url =
            IdbUrl(names, storeId, facts.FileName.empty() ? keyText : facts.FileName);
        // Each Blob or File: its raw file, once however many records name it (a page may put
        // one Blob into several).
        for (const auto& [id, isValue] : FileIds(fileIds)) {
            if (isValue || storeKeyHex != nullptr || !listedFiles.insert(id).second) {
                continue;
            }
            TCacheEntry entry;
            entry.Layout = TEntryLayout::FirefoxIndexedDb;
            entry.Url = url;
            entry.FilePath = FilesFolder(path) + std::to_string(id);
            entry.Locator = MakeLocator(path, "f" + std::to_string(id));
            TFileStream file;
            if (file.Open(entry.FilePath, TFileStream::TShare::DenyNone) && file.SizeAtOpen() > 0) {
                entry.TotalSize = file.SizeAtOpen();
                entry.Body.push_back({0, file.SizeAtOpen(), 0, 0});
            } else {
                entry.State = TEntryState::Partial;
            }
            if (!each(std::move(entry))) {
                return LayoutReadDone();
            }
        }
        // An ArrayBuffer (or a view of one) in the value.
        if (facts.HasBuffer || storeKeyHex != nullptr) {
            TCacheEntry entry;
            entry.Layout = TEntryLayout::FirefoxIndexedDb;
            entry.Url = url;
            entry.FilePath = path;
            for (const auto& [id, isValue] : FileIds(fileIds)) {
                if (isValue) {
                    entry.FilePath = FilesFolder(path) + std::to_string(id);
                }
            }
            entry.Locator =
                MakeLocator(path, "v" + std::to_string(storeId) + "." + HexOf(keyBytes));
            if (facts.HasBuffer && facts.BufferLength > 0) {
                entry.TotalSize = static_cast<std::int64_t>(facts.BufferLength);
                entry.Body.push_back({0, entry.TotalSize, 0, 0});
            } else {
                entry.State = TEntryState::Partial;
            }
            if (!each(std::move(entry))) {
                return LayoutReadDone();
            }
        }
    }
    return rc == SQLITE_DONE ? LayoutReadDone() : QueryFailure(db, path);
}

bool IsIdbName(std::string_view name) {
    return IsFirefoxIndexedDbName(name);
}

TLayoutRead ListIdbAll(const std::string& path, const TEachEntry& each) {
    return ListIdb(path, nullptr, 0, each);
}

// "f<file id>" or "v<object store id>.<key as hex>".
bool ParseIdbId(std::string_view id, std::int64_t& fileOrStore, std::string& keyHex) {
    if (id.size() < 2) {
        return false;
    }
    if (id[0] == 'f') {
        keyHex.clear();
        return ParseDecimalId(id.substr(1), fileOrStore);
    }
    const std::size_t dot = id.find('.');
    std::string key;
    if (id[0] != 'v' || dot == std::string_view::npos ||
        !ParseDecimalId(id.substr(1, dot - 1), fileOrStore) || dot + 1 == id.size() ||
        !FromHex(id.substr(dot + 1), key)) {
        return false;
    }
    keyHex = std::string(id.substr(dot + 1));
    return true;
}

TLayoutRead ReadIdbResource(const std::string& container, const std::string& id,
                            TCacheEntry& entry) {
    if (!IsFirefoxIndexedDbName(ExtractFileName(container))) {
        return {};
    }
    const std::string locator = MakeLocator(container, id);
    std::int64_t number = 0;
    std::string keyHex;
    if (!ParseIdbId(id, number, keyHex)) {
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::NotFound, locator,
                                 "\"" + id +
                                     "\" is no record id (f<file id> or "
                                     "v<store id>.<key as hex>)");
    }
    bool found = false;
    TLayoutRead read;
    if (id[0] == 'f') {
        read = ListIdb(container, nullptr, 0, [&](TCacheEntry&& one) {
            if (one.Locator == locator) {
                entry = std::move(one);
                found = true;
                return false;
            }
            return true;
        });
    } else {
        read = ListIdb(container, &keyHex, number, [&](TCacheEntry&& one) {
            entry = std::move(one);
            found = true;
            return false;
        });
    }
    if (read.IsRead() && !found) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, locator,
                                 "the database holds no such record (any more)");
    }
    if (read.Status == TLayoutRead::NotThisLayout && !FileExists(container)) {
        return {};
    }
    return read;
}

TLayoutRead OpenIdbBody(const TCacheEntry& entry, std::unique_ptr<TBodySource>& body) {
    std::string container, id;
    SplitLocator(entry.Locator, container, id);
    std::string error;
    if (id.starts_with('f')) {
        auto source = std::make_unique<TFileSource>();
        if (!source->Open(entry.FilePath, error)) {
            return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Io, entry.Locator, error);
        }
        body = std::move(source);
        return LayoutReadDone();
    }
    std::int64_t store = 0;
    std::string keyHex, key;
    if (!ParseIdbId(id, store, keyHex) || !FromHex(keyHex, key)) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, entry.Locator,
                                 "no record id");
    }
    std::unique_lock<std::recursive_mutex> lock;
    TLayoutRead opened;
    const std::shared_ptr<TStorageDb> kept = OpenKept(container, lock, opened);
    if (kept == nullptr) {
        return opened;
    }
    TStorageDb& db = *kept;
    TStatement records(db, kRecordsSql);
    if (records.Handle == nullptr) {
        return QueryFailure(db, container);
    }
    sqlite3_bind_int64(records.Handle, 1, store);
    sqlite3_bind_blob(records.Handle, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(records.Handle) != SQLITE_ROW) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, entry.Locator,
                                 "the database holds no such record (any more)");
    }
    TCloneFacts facts;
    auto value =
        RecordValue(container, ColumnText(records.Handle, 2), ColumnBlob(records.Handle, 3), error);
    if (value == nullptr || !WalkValue(*value, facts)) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Damaged, entry.Locator,
                                 error.empty() ? "the record's value holds no buffer" : error);
    }
    body = std::make_unique<TSliceSource>(std::move(value),
                                          static_cast<std::int64_t>(facts.BufferOffset),
                                          static_cast<std::int64_t>(facts.BufferLength));
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& FirefoxIndexedDbLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::FirefoxIndexedDb,
        .Name = "firefox-idb",
        .MayHoldResources = IsIdbName,
        .ContainerHeadBytes = 100,
        .ListContained = ListIdbAll,
        .ReadStamp = ReadStorageStamp,
        .StampShowsCommits = true,
        .ReadLocated = ReadIdbResource,
        .OpenBody = OpenIdbBody,
    };
    return layout;
}

} // namespace sonavire
