// Firefox's disk cache: one file "cache2/entries/<40 hex digits>" per entry.
//
// The body is bytes [0, M) of the file, where M is the big-endian u32 in its last 4 bytes. The
// metadata between M and those 4 bytes is, big-endian: a u32 hash of the rest of the metadata,
// one u16 hash per 256 KiB chunk of the body, a header {u32 version, fetch count, last fetched,
// last modified, frecency, expiration time, key size, and from version 2 on a u32 of flags}, the
// key ("<tags>:<url>") and a NUL, then elements "name\0value\0" up to the end of the hashed
// bytes (version 4 adds a u32 after them, outside the hash), then the trailer. The element
// "response-head" holds the status line and headers as text; "alt-data" ("1;<offset>,<type>")
// says the body ends at that offset and the browser's own data follows it.
#pragma once

#include "cache/CacheEntry.h"

#include <cstdint>
#include <string_view>

namespace sonavire {

class TFileStream;
struct TCacheLayout;

// The hash the metadata carries over its own bytes (Bob Jenkins' lookup2 hash, initial value 0).
std::uint32_t FirefoxMetadataHash(std::string_view bytes);

// The URL inside a key: the text after the first ':', tags such as "a," or "O^...," coming first.
std::string_view UrlFromFirefoxKey(std::string_view key);
// The top-level site inside a key: its "O^partitionKey=%28https%2Csite.example%29" tag, which
// names the scheme and the host ("https://site.example"); empty when the key has none.
std::string SiteFromFirefoxKey(std::string_view key);

// Reads the file as a Firefox entry. Returns false (leaving `entry` as it was) unless the
// trailer, the metadata's hash and its structure all agree.
bool ReadFirefoxEntry(TFileStream& file, TCacheEntry& entry);
// The same for a caller that has taken the file's size already.
bool ReadFirefoxEntry(TFileStream& file, std::int64_t fileSize, TCacheEntry& entry);

// This layout's row of the table (CacheLayouts.h): files named by 40 hex digits, and a file of
// that name in a folder "entries" without valid metadata as an entry still being written (state
// Writing, the whole file its body so far).
const TCacheLayout& FirefoxLayout();

} // namespace sonavire
