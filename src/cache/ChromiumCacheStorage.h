// Chromium's CacheStorage: what pages keep with `caches.open(name)` and `cache.add`/`put`, in
// "<profile>/Service Worker/CacheStorage/<origin hash>/<cache folder>/<16 hex>_0".
//
// Each cache folder is a simple-format cache (ChromiumSimple.h) whatever the HTTP cache uses:
// the key is the request's URL alone, stream 1 the body, and stream 0 a protobuf message
// (CacheMetadata) rather than a response info:
//   1 request  {1 method, 2 headers {1 name, 2 value}...}
//   2 response {1 status code, 2 status text, 3 type, 4 headers {1 name, 2 value}...,
//               6 response time (microseconds since 1601), 8 URL list..., 13 MIME type}
//   3 entry time (microseconds since 1601)
// The origin's folder holds "index.txt", a protobuf message (CacheStorageIndex) naming each
// cache: 1 cache {1 name, 2 folder}..., 2 origin, 3 storage key.
// Both are read with protozero's wire reader; a message that does not read is no such message.
#pragma once

#include "cache/CacheEntry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavire {

struct TCacheLayout;

using THeaderList = std::vector<std::pair<std::string, std::string>>;

struct TCacheStorageMetadata {
    std::string RequestMethod;
    THeaderList RequestHeaders;
    int Status = 0;
    std::string StatusText;
    int ResponseType = 0; // basic, CORS, default, error, opaque, opaque redirect
    THeaderList ResponseHeaders;
    std::int64_t ResponseTime = 0; // microseconds since 1601-01-01 UTC, as stored; 0 unknown
    std::vector<std::string> UrlList;
    std::string MimeType;
    std::int64_t EntryTime = 0; // microseconds since 1601-01-01 UTC; 0 unknown
};

// Reads a CacheMetadata message. False when the bytes are no such message: a field that runs
// past the end, a wire type that is not the field's, no response, a status outside 0..999.
// Never throws.
bool ParseCacheStorageMetadata(std::string_view bytes, TCacheStorageMetadata& metadata);

struct TCacheStorageIndex {
    struct TCache {
        std::string Name;   // what the page opened it as
        std::string Folder; // the cache folder's name beside index.txt
    };
    std::vector<TCache> Caches;
    std::string Origin; // "http://127.0.0.1:47840/"; the storage key where no origin is given
};

// Reads an index.txt. False when the bytes are no such message. Never throws.
bool ParseCacheStorageIndex(std::string_view bytes, TCacheStorageIndex& index);

// Microseconds since 1601 as Chromium stores times, as Unix milliseconds; -1 for 0 or a time
// before 1970.
std::int64_t ChromiumTimeToUnixMs(std::int64_t microsecondsSince1601);

// Whether `path` is laid out as a CacheStorage entry's file: "<16 hex>_0" in a folder whose
// parent's parent is named "CacheStorage". A cheap test of the text alone.
bool IsCacheStoragePath(std::string_view path);

// This layout's row of the table (CacheLayouts.h). An entry gets the request's URL, the status
// (as a status line "HTTP/1.1 200 OK"), the content type, coding and size from the stored
// headers (the MIME type where no Content-Type is stored), the response time, the origin as
// its Site and the cache's name as its Store (both from the origin's index.txt, the origin
// folder's name standing in when the index does not read).
const TCacheLayout& ChromiumCacheStorageLayout();

} // namespace sonavire
