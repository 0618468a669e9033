// Firefox's DOM cache (CacheStorage) as a row of the layout table (FirefoxPageStorage.h):
// built with SQLite and snappy.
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

// ---- The DOM cache ----

// "{8-4-4-4-12 hex}": a body's id, as the morgue names its file. Anything else (a path in a
// hostile database) names no file.
bool IsBodyId(std::string_view id) {
    if (id.size() != 38 || id.front() != '{' || id.back() != '}') {
        return false;
    }
    for (std::size_t i = 1; i < 37; ++i) {
        const char c = id[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string MorguePath(const std::string& database, const std::string& bodyId) {
    const int last = std::stoi(bodyId.substr(35, 2), nullptr, 16);
    return FolderOf(database) + "morgue" + kPathSeparator + std::to_string(last) + kPathSeparator +
           bodyId + ".final";
}

constexpr const char* kEntriesSql =
    "SELECT id, request_url_no_query, request_url_query, response_status, response_status_text, "
    "response_body_id FROM entries WHERE id >= ?1 AND id <= ?2 AND response_body_id IS NOT NULL "
    "ORDER BY id";
constexpr const char* kHeadersSql =
    "SELECT name, value FROM response_headers WHERE entry_id = ?1 ORDER BY rowid";

// The entry of one row of `entries` (statement columns as kEntriesSql gives them).
TCacheEntry DomCacheEntry(const std::string& database, sqlite3_stmt* row, sqlite3_stmt* headers) {
    TCacheEntry entry;
    entry.Layout = TEntryLayout::FirefoxDomCache;
    const std::int64_t id = sqlite3_column_int64(row, 0);
    entry.Url = ColumnText(row, 1) + ColumnText(row, 2);
    entry.StatusLine = "HTTP/1.1 " + std::to_string(sqlite3_column_int(row, 3));
    if (std::string text = ColumnText(row, 4); !text.empty()) {
        entry.StatusLine += " " + text;
    }
    entry.Locator = MakeLocator(database, std::to_string(id));
    sqlite3_reset(headers);
    sqlite3_bind_int64(headers, 1, id);
    while (sqlite3_step(headers) == SQLITE_ROW) {
        const std::string name = ColumnText(headers, 0);
        if (SameText(name, "content-type") && entry.ContentType.empty()) {
            entry.ContentType = ColumnText(headers, 1);
        }
        // The body is kept decoded: a Content-Encoding header names what the server sent.
    }
    const std::string bodyId = ColumnText(row, 5);
    if (!IsBodyId(bodyId)) {
        entry.State = TEntryState::Partial;
        return entry;
    }
    entry.FilePath = MorguePath(database, bodyId);
    TFramedSource body;
    std::string error;
    if (body.Open(entry.FilePath, error)) {
        entry.TotalSize = body.Size();
        if (body.Size() > 0) {
            entry.Body.push_back({0, body.Size(), 0, 0});
        }
    } else {
        entry.State = TEntryState::Partial; // its body is gone, or damaged from its start
    }
    return entry;
}

TLayoutRead ListDomCache(const std::string& path, std::int64_t first, std::int64_t last,
                         const TEachEntry& each) {
    TStorageDb db;
    if (TLayoutRead opened = db.Open(path); !opened.IsRead()) {
        return opened;
    }
    if (!db.HasTable("entries") || !db.HasTable("response_headers")) {
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::Other, path,
                                 "no DOM cache database");
    }
    TStatement rows(db, kEntriesSql);
    TStatement headers(db, kHeadersSql);
    if (rows.Handle == nullptr || headers.Handle == nullptr) {
        return QueryFailure(db, path);
    }
    sqlite3_bind_int64(rows.Handle, 1, first);
    sqlite3_bind_int64(rows.Handle, 2, last);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(rows.Handle)) == SQLITE_ROW) {
        if (!each(DomCacheEntry(path, rows.Handle, headers.Handle))) {
            return LayoutReadDone();
        }
    }
    return rc == SQLITE_DONE ? LayoutReadDone() : QueryFailure(db, path);
}

bool IsDomCacheName(std::string_view name) {
    return IsFirefoxDomCacheName(name);
}

TLayoutRead ListDomCacheAll(const std::string& path, const TEachEntry& each) {
    return ListDomCache(path, 1, INT64_MAX, each);
}

TLayoutRead ReadDomCacheEntry(const std::string& container, const std::string& id,
                              TCacheEntry& entry) {
    if (!IsFirefoxDomCacheName(ExtractFileName(container))) {
        return {};
    }
    const std::string locator = MakeLocator(container, id);
    std::int64_t entryId = 0;
    if (!ParseDecimalId(id, entryId)) {
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::NotFound, locator,
                                 "\"" + id + "\" is no entry id (decimal digits, no leading zero)");
    }
    bool found = false;
    TLayoutRead read = ListDomCache(container, entryId, entryId, [&](TCacheEntry&& one) {
        entry = std::move(one);
        found = true;
        return false;
    });
    if (read.IsRead() && !found) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound, locator,
                                 "the DOM cache holds no such entry (any more)");
    }
    if (read.Status == TLayoutRead::NotThisLayout && !FileExists(container)) {
        return {};
    }
    return read;
}

TLayoutRead OpenDomCacheBody(const TCacheEntry& entry, std::unique_ptr<TBodySource>& body) {
    auto source = std::make_unique<TFramedSource>();
    std::string error;
    if (entry.FilePath.empty() || !source->Open(entry.FilePath, error)) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Io, entry.Locator,
                                 entry.FilePath.empty() ? "the entry has no body" : error);
    }
    body = std::move(source);
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& FirefoxDomCacheLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::FirefoxDomCache,
        .Name = "firefox-dom-cache",
        .MayHoldResources = IsDomCacheName,
        .ContainerHeadBytes = 100,
        .ListContained = ListDomCacheAll,
        .ReadStamp = ReadStorageStamp,
        .StampShowsCommits = true,
        .ReadLocated = ReadDomCacheEntry,
        .OpenBody = OpenDomCacheBody,
    };
    return layout;
}

} // namespace sonavire
