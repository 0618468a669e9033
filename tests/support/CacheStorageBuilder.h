// Chromium CacheStorage files built in code: an entry's metadata (its stream 0) and an origin's
// index.txt, written with protozero's writer as the browser lays them out.
#pragma once

#include "CacheEntryBuilder.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonavire::test {

struct TStoredResponse {
    std::string Method = "GET";
    int Status = 200;
    std::string StatusText = "OK";
    THeaderFields Headers;
    std::string MimeType;
    std::int64_t ResponseTime = 13443546711018218; // microseconds since 1601 (2027-01-04)
    std::vector<std::string> UrlList;
};

// A CacheMetadata message: request {method}, response {...}, entry time.
std::string CacheStorageMetadata(const TStoredResponse& response);

// An index.txt: each cache as {name, folder}, then the origin.
std::string CacheStorageIndexFile(std::string_view origin,
                                  const std::vector<std::pair<std::string, std::string>>& caches);

// A whole entry file of `url` (the key is the bare URL) with this metadata and body.
std::string CacheStorageEntryFile(std::string_view url, std::string_view body,
                                  const TStoredResponse& response);

} // namespace sonavire::test
