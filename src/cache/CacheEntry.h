// Browser cache entries: whether a file is one, what it holds, and where its body lies.
//
// Chromium and Firefox keep each download inside an entry file together with its URL and the
// response headers. Reading one gives the URL, the response facts and the body as byte spans of
// a file, so that the body can be read like a file of its own (see BodyReader.h). Entries are
// only ever read: never modified, renamed or locked against the browser. Nothing here throws,
// and nothing allocates more than the file's real size and fixed limits allow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

enum class TEntryLayout { None, ChromiumSimple, ChromiumSparse, ChromiumBlockfile, Firefox };

// "chromium-simple", "chromium-sparse", "chromium-blockfile", "firefox"; empty for None.
std::string_view LayoutName(TEntryLayout layout);

enum class TEntryState {
    Complete, // the body is all there as far as the entry tells
    Partial,  // holes, cut short, or shorter than the stated total size
    Writing,  // the browser has not finished the entry: its end record is missing
};

// Bytes [FileOffset, FileOffset + Length) of the entry's file are the resource's bytes
// [ResourceOffset, ResourceOffset + Length).
struct TBodySpan {
    std::int64_t FileOffset = 0;
    std::int64_t Length = 0;
    std::int64_t ResourceOffset = 0;

    friend bool operator==(const TBodySpan&, const TBodySpan&) = default;
};

// The longest key an entry may have; a longer one means the entry is damaged.
inline constexpr std::size_t kMaxEntryKey = 64 * 1024;

struct TCacheEntry {
    TEntryLayout Layout = TEntryLayout::None;
    TEntryState State = TEntryState::Complete;
    std::string Url;             // from the entry's key; empty when the layout has none
    std::string StatusLine;      // "HTTP/1.1 200 OK"; empty when the headers are not there
    std::string ContentType;     // the header's value as stored ("audio/mpeg; x=y")
    std::string ContentEncoding; // as stored ("gzip"); empty: none
    std::int64_t TotalSize = -1; // Content-Range total or Content-Length; -1 unknown
    std::vector<TBodySpan> Body; // sorted by ResourceOffset, no overlaps, no empty spans
    std::string FilePath;        // the file the spans are in
    // The other file of the same entry: the sparse file beside a Chromium "_0" file, or the
    // "_0" file (which holds the headers) beside a sparse "_s" file. Empty when there is none.
    std::string Companion;

    bool IsEntry() const { return Layout != TEntryLayout::None; }
    // The bytes stored in all spans.
    std::int64_t StoredSize() const;
    // The bytes from resource offset 0 up to the first hole.
    std::int64_t ContiguousSize() const;
};

// Reads `fileName` as a cache entry. Recognition goes by content (magic numbers, sizes that agree
// with each other, Firefox's metadata hash); names only help where content cannot tell:
//  - a Chromium "_0" file whose body is empty because it was fetched in ranges gives the entry
//    of the "_s" file beside it (FilePath the "_s" file, Companion this one), and a "_s" file
//    takes its response facts from the "_0" file beside it;
//  - "f_" and six hex digits in a folder holding "index" and "data_0" is a blockfile body;
//  - a 40-hex-digit name in a folder "entries" without valid metadata is a Firefox entry still
//    being written (state Writing, the whole file its body so far).
// Returns an entry with Layout None when the file is not an entry, is damaged beyond use, or
// cannot be read. Never throws. `fileSize`, when given, gets the file's size as the reader
// found it (-1 when the file cannot be opened), so that a caller needs no second look.
TCacheEntry ReadCacheEntry(const std::string& fileName, std::int64_t* fileSize = nullptr);

// Whether the browser caches name files like `path`: Chromium's "<16 hex>_0", "_1", "_s" and
// "f_<6 hex>", Firefox's 40 hex digits. A cheap test of the name alone, for callers that look
// at many files and open only those.
bool HasCacheEntryName(std::string_view path);

} // namespace sonavire
