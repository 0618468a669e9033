// Chromium's "blockfile" disk cache: Windows' default, and Linux's with the feature
// DiskCacheBackendExperiment:backend/blockfile. A cache folder holds
//
//   index      a 368-byte header {u32 magic 0xC103CAC3, u32 version (0x30000), i32 entries,
//              i32 -, i32 last external file, i32 this_id, u32 stats address, i32 table length
//              (0: 0x10000), ...} and then the hash table: one u32 cache address per bucket, the
//              first record of the bucket (bucket = key hash & (table length - 1));
//   data_N     block files: an 8 KiB header {u32 magic 0xC104CAC3, u32 version, i16 this file,
//              i16 next file, i32 block size, ...} and then blocks of that size: data_0 rankings
//              nodes (36 bytes), data_1 256-byte blocks (entry records and small streams),
//              data_2 1 KiB, data_3 4 KiB blocks; data_4 and up continue a full file's chain;
//   f_xxxxxx   external files: one stream over 16 KiB each, its bytes from offset 0.
//
// A cache address (u32): bit 31 set when in use; bits 28-30 the file type (0 an external file,
// its number in bits 0-27; 1 rankings, 2 256-byte, 3 1 KiB, 4 4 KiB blocks); for blocks, bits
// 24-25 the block count - 1 (1 to 4 blocks in a row), bits 16-23 the block file's number N,
// bits 0-15 the first block: the bytes are at 8192 + block * block size in data_N.
//
// An entry record is 1 to 4 blocks of data_1 (EntryStore): {u32 key hash, u32 next record of
// the bucket, u32 rankings node, i32 reuse, i32 refetch, i32 state (0 normal, 1 evicted,
// 2 doomed), u64 creation time, i32 key length, u32 long key address, i32 stream sizes[4],
// u32 stream addresses[4], u32 flags (1 sparse parent, 2 sparse child), i32 pad[4], u32 self
// hash} and from byte 96 the key (NUL-terminated) when it fits, else at the long key address.
// The key hash is SuperFastHash of the key. Stream 0 holds the response info (as in the simple
// cache), stream 1 the body, stream 2 a sparse entry's control data. The rankings node in data_0
// {u64 last used, u64 -, u32 next, u32 prev, u32 record address, i32 dirty, u32 hash} has
// dirty set while the browser has the entry open (and still, when it was killed meanwhile).
//
// A ranged download is a parent entry (stream 1 empty; stream 2 a 64-byte header {i64
// signature, u32 magic 0xC103CAC3, i32 parent key length, i32 last block, i32 last block length,
// 40 bytes} and a bitmap of its children) and children keyed "Range_<key>:<signature hex>:<n
// hex>", each holding resource bytes [n MiB, n + 1 MiB) in its stream 1 and, in its stream 2,
// the same header (last block and its length: a part-filled 1 KiB block) and a 1024-bit map of
// the 1 KiB blocks written. Only the marked blocks (and the part-filled one) hold the resource.
//
// The browser keeps the index and block file headers mapped and writes records and small streams
// when it sees fit: a record may lag behind its external file, name no stream yet, or be missing
// while its file already exists. Everything read here is checked against the files; a damaged
// or half-written cache gives fewer resources, partial ones or "not an entry", never more.
#pragma once

#include "cache/CacheEntry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sonavire {

struct TCacheLayout;

inline constexpr std::uint32_t kBlockfileIndexMagic = 0xC103CAC3;
inline constexpr std::uint32_t kBlockfileBlockMagic = 0xC104CAC3;

// "f_" followed by six hex digits.
bool IsBlockfileBodyName(std::string_view name);

// Reads the external file `fileName` (`fileSize` bytes) of a blockfile cache: false unless its
// name has that form and its folder holds the cache's "index". When a record of the cache names
// the file as its body, gives that resource as ReadBlockfileResource does (the file of a sparse
// child gives its parent's resource, named by the parent's locator); otherwise, when the folder
// holds "data_0" too, the body as it is, the whole file, with no URL and an unknown total (its
// record may not be on disk yet). The folder's records are mapped once and the map is reused while
// the index header stays the same (or for 200 ms whatever it says: a browser at work changes it all
// the time); a file the map does not know makes it be made again at most once a second.
// Thread-safe.
bool ReadChromiumBlockfile(const std::string& fileName, std::int64_t fileSize, TCacheEntry& entry);

// The locator of the record at cache address `address` in block file `blockFile` ("…/data_1"):
// "…/data_1#a0010003", the address as 8 lower-case hex digits.
std::string BlockfileLocator(const std::string& blockFile, std::uint32_t address);

// Reads the resource whose record the locator "container#id" names (BlockfileLocator): the
// record must be one the index reaches, in that block file. A resource whose body is an external
// file is named by that file's path (its Locator); others by the locator. The body is the
// record's stream 1 (a span of a block file, or the external file), or for a sparse parent the
// marked blocks of its children's streams (SpanFiles). State: Writing while the browser holds
// the entry open (its rankings node is dirty) and the body falls short of the stated total or
// none is stated; Partial when bytes the record or headers state are missing; else Complete.
// False when the locator does not name such a record.
bool ReadBlockfileResource(const std::string& container, const std::string& id, TCacheEntry& entry);
// Whether the locator's parts have the form BlockfileLocator gives: a block file "data_N" and
// the 8 hex digits of an address in that file.
bool IsBlockfileLocator(const std::string& container, const std::string& id);

// When `indexPath` is a blockfile cache's "index": hands each resource of the cache to `each`
// once, in bucket order, as ReadBlockfileResource would read it (sparse children are parts of
// their parent, not resources; doomed and evicted records are left out; resources that are not
// music are handed over too). `each` returns false to stop. Returns false when the file is no
// such index. Reads the index and the record files whole, the rest record by record.
bool ListBlockfileResources(const std::string& indexPath,
                            const std::function<bool(TCacheEntry&& entry)>& each);

// The index header of the blockfile cache in `folder` (with its trailing separator) and the
// index file's size, or empty when there is none. The browser changes the header whenever it
// adds, drops or resizes an entry or makes an external file, through its mapping of the file:
// inotify reports no change of the index then, while the writes of records into data_1 are
// reported (seen with Debian's chromium 156).
std::string BlockfileIndexStamp(const std::string& folder);

// The key hash the cache files records under (SuperFastHash).
std::uint32_t BlockfileKeyHash(std::string_view key);

// Forgets the record maps of every folder (for tests that rewrite a cache in place).
void ForgetBlockfileMaps();

// This layout's row of the table (CacheLayouts.h): body files "f_xxxxxx" beside the index, the
// index as the container of every resource, records named by locators.
const TCacheLayout& ChromiumBlockfileLayout();

} // namespace sonavire
