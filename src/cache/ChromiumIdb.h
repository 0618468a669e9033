// Chromium's IndexedDB as cache layouts: what web pages keep in an origin's store
// ("<profile>/IndexedDB/<origin>.indexeddb.leveldb/") and its blob folder
// ("<origin>.indexeddb.blob/<database id>/<2 hex>/<hex number>").
//
// - chromium-idb-blob: a blob file read as an entry file of its own: the raw bytes of a Blob or
//   File put in a record (the whole file its body), or a large value kept out of its record (the
//   serialized value, whose largest ArrayBuffer or typed array is the body). The record naming
//   the file, where the store can be read, gives its key, type and File name.
// - chromium-idb: a value kept in the store itself, a resource of the store named by the locator
//   "<folder>/CURRENT#<database>.<object store>.<key as hex>" (the store's CURRENT file stands
//   for the folder); also a blob file whose value is snappy-compressed, whose body is decoded.
// An entry's URL is the origin and the record's key ("http://127.0.0.1:47850/track-1"), which
// names a copy whose body has no tags.
#pragma once

#include "cache/CacheLayouts.h"
#include "cache/ChromiumIdbValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sonavire {

const TCacheLayout& ChromiumIdbBlobLayout();
const TCacheLayout& ChromiumIdbLayout();

// Whether `path` lies where Chromium keeps an IndexedDB blob file.
bool IsIdbBlobPath(std::string_view path);

// The largest value read whole (a blob file holding a serialized value, a decoded value).
inline constexpr std::size_t kMaxIdbValueBytes = std::size_t{256} << 20;

// ---- Shared by the two rows.

// A body held in memory: bytes [offset, offset + length) of a value.
std::unique_ptr<TBodySource> IdbMemoryBody(std::shared_ptr<const std::string> value,
                                           std::size_t offset, std::size_t length);

// The URL an entry is given: the origin and the record's key as text (percent-encoded).
std::string IdbEntryUrl(const std::string& originUrl, const std::string& keyText);

// The store folder beside a blob folder path (".../x.indexeddb.blob/1/00/2" ->
// ".../x.indexeddb.leveldb"); empty when the path is no blob file's.
std::string IdbStoreOfBlob(std::string_view blobPath);

} // namespace sonavire
