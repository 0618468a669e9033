// Firefox's page storage, below a profile's storage/default/<origin>/ (the origin as a folder
// name, "https+++music.example"):
//  - the DOM cache (CacheStorage), cache/caches.sqlite: a row of `entries` per stored request
//    and response (URL, status, the body's id "{uuid}"), the response's headers in
//    `response_headers`; each body in cache/morgue/<n>/{uuid}.final, written through snappy's
//    framing format (SnappyFrames.h), n being the uuid's last byte in decimal. A body is stored
//    as the page got it, its content coding already undone (the headers still name it).
//    A resource is named by the locator "<...>/caches.sqlite#<entry id>".
//  - IndexedDB, idb/<n>.sqlite: a row of `object_data` per record (its key in Firefox's key
//    encoding, its value a snappy-compressed structured clone), and idb/<n>.files/<id>: the
//    raw bytes of each Blob or File the records hold (file_ids "1 2"), or a value too large for
//    the row, snappy-framed (file_ids ".3"). A record is a resource where it holds music's
//    bytes: a Blob or File (the locator "<...>/<n>.sqlite#f<id>", its body the raw file), or an
//    ArrayBuffer, a typed array or a DataView kept in the value (the locator
//    "<...>/<n>.sqlite#v<object store>.<key as hex>", its body the largest such buffer). Its URL
//    is the origin with the database, the store and the record's key ("http://a.example/
//    tracks/songs/track-1"); a File's own name stands for the key.
// Both are read through private copies of the databases (FirefoxStorageDb.h). Without snappy
// (or SQLite) the rows read nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sonavire {

struct TCacheLayout;
const TCacheLayout& FirefoxDomCacheLayout();
const TCacheLayout& FirefoxIndexedDbLayout();

// "caches.sqlite": the DOM cache's database.
inline bool IsFirefoxDomCacheName(std::string_view name) {
    return name == "caches.sqlite";
}
// "<digits><letters...>.sqlite", as Firefox names an IndexedDB database (a hash of its name,
// then letters of it): never one of the profile's own databases (places.sqlite...).
inline bool IsFirefoxIndexedDbName(std::string_view name) {
    constexpr std::string_view kSuffix = ".sqlite";
    return name.size() > kSuffix.size() + 1 && name.ends_with(kSuffix) && name[0] >= '0' &&
           name[0] <= '9';
}

// A key of Firefox's key encoding as text: a string as it is, a number in decimal (as
// JavaScript prints it for an integer), a date, binary or array key as hex. False when the
// bytes are no key.
bool DecodeFirefoxIdbKey(std::string_view key, std::string& text);

// Of a structured clone (as IndexedDB keeps a value, after snappy), the largest run of bytes an
// ArrayBuffer (or a typed array or DataView of one) holds: its offset and length in `clone`;
// and the name of the first File it refers to, when one does. False when the clone is not
// one, or holds no such buffer. Every length is checked against the clone's size; the walk
// does a bounded amount of work per byte.
struct TCloneFacts {
    std::uint64_t BufferOffset = 0;
    std::uint64_t BufferLength = 0;
    bool HasBuffer = false;
    std::string FileName; // of the first File (not a plain Blob) named in the value
};
bool WalkStructuredClone(std::string_view clone, TCloneFacts& facts);
// The same over a clone of `size` bytes read through `read` (exactly `count` bytes at `offset`,
// or false): only the words are read, never the bytes of a buffer or string passed over, so
// that a large value kept in a file costs a few reads.
using TCloneRead = std::function<bool(std::uint64_t offset, void* buffer, std::size_t count)>;
bool WalkStructuredClone(const TCloneRead& read, std::uint64_t size, TCloneFacts& facts);

} // namespace sonavire
