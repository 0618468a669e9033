// Chromium's "simple" disk cache: one stream file "<16 hex>_0" per entry.
//
// Little-endian layout: a 24-byte header {u64 magic, u32 version, u32 key length K, u32 key hash,
// u32 padding}, the key, stream 1 (the body), stream 1's 24-byte end record {u64 magic,
// u32 flags, u32 crc32, u32 stream size, u32 padding}, stream 0 (the pickled response info whose
// raw headers are NUL-separated lines from "HTTP/"), an optional 32-byte SHA-256 of the key
// (end-record flag 2), and stream 0's end record as the file's last 24 bytes. The end records
// are written when the browser closes the entry; until then the file holds the header, the key
// and as much of the body as has arrived.
#pragma once

#include "cache/CacheEntry.h"
#include "cache/HttpHeaders.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire {

class TFileStream;
class TEntryFile;
struct TCacheLayout;

inline constexpr std::uint64_t kChromiumHeaderMagic = 0xfcfb6d1ba7725c30ULL;
inline constexpr std::uint64_t kChromiumEndMagic = 0xf4fa6f45970d41d8ULL;
inline constexpr std::int64_t kChromiumHeaderSize = 24;
inline constexpr std::int64_t kChromiumEndSize = 24;
inline constexpr std::uint32_t kChromiumEndHasCrc = 1;
inline constexpr std::uint32_t kChromiumEndHasKeySha256 = 2;

// The header and key every Chromium simple-cache file (stream or sparse) starts with.
struct TChromiumFileHeader {
    std::uint32_t Version = 0;
    std::string Key;
    std::int64_t KeyEnd = 0;      // file offset just after the key
    bool StartsWithRange = false; // a sparse range follows the key (StartsWithChromiumRange)
};

// Reads and checks the header and key: the magic number, a key no longer than kMaxEntryKey that
// fits in the file. Also tells whether a sparse range follows the key.
bool ReadChromiumFileHeader(TFileStream& file, std::int64_t fileSize, TChromiumFileHeader& header);
// The same from the file's first min(fileSize, 2048) bytes, already read (`head`).
bool ReadChromiumFileHeader(TFileStream& file, std::int64_t fileSize, std::string_view head,
                            TChromiumFileHeader& header);

// Whether `name` is "<16 hex>_<suffix>".
bool IsChromiumEntryName(std::string_view name, char suffix);
// For a file named "<16 hex>_<suffix>", the same entry's file with `otherSuffix`; empty for
// other names.
std::string ChromiumSibling(const std::string& fileName, char suffix, char otherSuffix);

// Which simple-cache file a file is by its first bytes: none (no magic number), a stream file,
// a sparse file (a range follows the key, or it ends at its key and is named "_s"), or damaged
// (the magic number with a header or key that cannot be). `header`, when given, gets the header
// of a stream or sparse file.
enum class TChromiumFileKind { None, Stream, Sparse, Damaged };
TChromiumFileKind ChromiumFileKindOf(TEntryFile& file, TChromiumFileHeader* header);

// This layout's row of the table (CacheLayouts.h): "<16 hex>_0" and "_1" stream files.
const TCacheLayout& ChromiumSimpleLayout();

// The URL inside a cache key: keys look like "1/0/_dk_<site> <site> <url>" (or the URL alone),
// so the URL is the last space-separated word, from its scheme on.
std::string UrlFromChromiumKey(std::string_view key);
// The top-level site inside a cache key: the word after "_dk_" ("1/0/_dk_https://site.example
// https://site.example https://host/a.mp3" gives "https://site.example", as does a subframe's
// "_dk_s_https://site.example ..."); empty when the key has none.
std::string SiteFromChromiumKey(std::string_view key);

// Reads a "_0" stream file. Returns false (leaving `entry` as it was) when the file is not one
// or is damaged; true with Layout ChromiumSimple otherwise. An entry without its end records is
// given state Writing, its body running to the file's end and its headers unknown.
bool ReadChromiumSimple(TFileStream& file, TCacheEntry& entry);
// The same for a caller that has read the file's size and its header already.
bool ReadChromiumSimple(TFileStream& file, std::int64_t fileSize, const TChromiumFileHeader& header,
                        TCacheEntry& entry);

// Where the streams of a "_0" stream file lie, for the layouts that keep other things than a
// response info in stream 0: sets `entry`'s body spans, its CRC and state Writing when the end
// records are not there yet (the body then running to the file's end), and hands stream 0 over
// as stored (empty while writing). Layout, URL and response facts are left to the caller.
// Returns false when the end records disagree with the file's size.
bool ReadChromiumStreams(TFileStream& file, std::int64_t fileSize,
                         const TChromiumFileHeader& header, TCacheEntry& entry,
                         std::string& stream0);

// Finds the raw response headers inside a stream 0 (a pickle) and parses them.
bool ParseChromiumResponseInfo(std::string_view stream0, THttpResponse& response);

} // namespace sonavire
