// Browser cache entries: whether a file is one, what it holds, and where its body lies.
//
// Chromium and Firefox keep each download inside an entry file together with its URL and the
// response headers. Reading one gives the URL, the response facts and the body as byte spans of
// a file, so that the body can be read like a file of its own (see BodyReader.h). Entries are
// only ever read: never modified, renamed or locked against the browser. Nothing here throws,
// and nothing allocates more than the file's real size and fixed limits allow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// One value per row of the layout table (CacheLayouts.h).
enum class TEntryLayout {
    None,
    ChromiumSimple,
    ChromiumSparse,
    ChromiumBlockfile,
    Firefox,
    ChromiumSql,          // a resource row of an SQL cache's database (ChromiumSql.h)
    ChromiumCacheStorage, // a page's CacheStorage entry (ChromiumCacheStorage.h)
    FirefoxDomCache,      // a request of Firefox's DOM cache (FirefoxPageStorage.h)
    FirefoxIndexedDb,     // a Blob, File or buffer of a Firefox IndexedDB record
    ChromiumIdbBlob,      // a blob file of an IndexedDB store (ChromiumIdb.h)
    ChromiumIdb,          // a value kept in an IndexedDB store, or compressed in a blob file
};

// The name of the layout's row in the layout table (CacheLayouts.h): "chromium-simple",
// "firefox", ...; empty for None.
std::string_view LayoutName(TEntryLayout layout);

enum class TEntryState {
    Complete, // the body is all there as far as the entry tells
    Partial,  // holes, cut short, or shorter than the stated total size
    Writing,  // the browser has not finished the entry: its end record is missing
};

// Bytes [FileOffset, FileOffset + Length) of one of the entry's files are the resource's bytes
// [ResourceOffset, ResourceOffset + Length). `File` says which file: 0 is the entry's FilePath,
// n its SpanFiles[n - 1] (a blockfile body may lie in block files and external files). In a
// database (Layout ChromiumSql) a span is a row: FileOffset is the row's id, the row holds the
// Length bytes.
struct TBodySpan {
    std::int64_t FileOffset = 0;
    std::int64_t Length = 0;
    std::int64_t ResourceOffset = 0;
    std::uint32_t File = 0;

    friend bool operator==(const TBodySpan&, const TBodySpan&) = default;
};

// Of spans sorted by ResourceOffset, the last one starting at or before `offset` (it holds
// `offset` when it reaches that far); end() when all start after it.
inline std::vector<TBodySpan>::const_iterator SpanFrom(const std::vector<TBodySpan>& spans,
                                                       std::int64_t offset) {
    auto it = std::upper_bound(
        spans.begin(), spans.end(), offset,
        [](std::int64_t value, const TBodySpan& span) { return value < span.ResourceOffset; });
    return it == spans.begin() ? spans.end() : std::prev(it);
}

// What one resource's span list may cost (a span takes 32 bytes of memory): any list of up to
// kFreeSpans spans; a longer one only while its spans describe kBytesPerSpan bytes each on
// average, and never more than kMaxSpans of them. A layout whose list would go past that (a
// damaged or hostile cache: blocks written every other kilobyte, a body in millions of tiny
// rows) stops taking spans there and counts the resource partial, so that what it costs stays
// a small part of the bytes it describes, and bounded.
inline constexpr std::size_t kFreeSpans = 4096;
inline constexpr std::int64_t kBytesPerSpan = 4096;
inline constexpr std::size_t kMaxSpans = std::size_t{1} << 20;
// Whether a list of `spans` spans describing `bytes` bytes may take one more of `length` bytes.
inline bool SpanAffordable(std::size_t spans, std::int64_t bytes, std::int64_t length) {
    if (spans < kFreeSpans) {
        return true;
    }
    return spans < kMaxSpans &&
           (bytes + length) / kBytesPerSpan >= static_cast<std::int64_t>(spans + 1);
}

// A check value the cache stores for resource bytes [ResourceOffset, ResourceOffset + Length):
// their CRC-32 as zlib computes it (Chromium keeps one for a simple entry's whole body and one
// for each range of a sparse file).
struct TBodyCheck {
    std::int64_t ResourceOffset = 0;
    std::int64_t Length = 0;
    std::uint32_t Crc32 = 0;

    friend bool operator==(const TBodyCheck&, const TBodyCheck&) = default;
};

// The longest key an entry may have; a longer one means the entry is damaged.
inline constexpr std::size_t kMaxEntryKey = 64 * 1024;

struct TCacheEntry {
    TEntryLayout Layout = TEntryLayout::None;
    TEntryState State = TEntryState::Complete;
    std::string Url; // from the entry's key; empty when the layout has none
    // The top-level site the resource was fetched for, as the key carries it when the cache is
    // partitioned by site ("https://site.example"); empty when the key carries none.
    std::string Site;
    // Page storage: the name of the store that holds the resource (the cache a page opened);
    // empty for the HTTP caches. Its origin is the Site.
    std::string Store;
    // When the response came, in Unix milliseconds; -1 when the layout does not say.
    std::int64_t ResponseTime = -1;
    std::string StatusLine;      // "HTTP/1.1 200 OK"; empty when the headers are not there
    std::string ContentType;     // the header's value as stored ("audio/mpeg; x=y")
    std::string ContentEncoding; // as stored ("gzip"); empty: none
    std::int64_t TotalSize = -1; // Content-Range total or Content-Length; -1 unknown
    std::vector<TBodySpan> Body; // sorted by ResourceOffset, no overlaps, no empty spans
    // The stored CRC-32s of body bytes, each over bytes that lie in the spans as stored: sorted
    // by ResourceOffset, no overlaps, none empty. Empty when the layout stores none.
    std::vector<TBodyCheck> Checks;
    std::string FilePath;               // the file the spans are in (those with File 0)
    std::vector<std::string> SpanFiles; // the files of spans with File 1, 2, ...
    // How the resource is named to the user and to every feature (the list, search, watch,
    // inspect, extract): the path of the file that holds it, or for a resource without a file
    // of its own (a database row, a record inside a block file) a locator "container#id"
    // (MakeLocator). ReadCacheEntry of it reads this entry again.
    std::string Locator;
    // The other file of the same entry: the sparse file beside a Chromium "_0" file, or the
    // "_0" file (which holds the headers) beside a sparse "_s" file. Empty when there is none.
    std::string Companion;

    bool IsEntry() const { return Layout != TEntryLayout::None; }
    // The bytes stored in all spans.
    std::int64_t StoredSize() const;
    // The bytes from resource offset 0 up to the first hole.
    std::int64_t ContiguousSize() const;
};

// "container#id": names the resource `id` inside the file `container`.
std::string MakeLocator(std::string_view container, std::string_view id);
// Splits a locator into its container file and id, at the last '#'. False when `path` has no
// '#', or nothing on either side of it. (Whether it names a resource or a file whose name holds
// a '#' is ReadCacheEntry's to tell: a real file of that name always means that file.)
bool SplitLocator(std::string_view path, std::string& container, std::string& id);

// Reads `fileName` as a cache entry. Recognition goes by content (magic numbers, sizes that agree
// with each other, Firefox's metadata hash); names only help where content cannot tell:
//  - a Chromium "_0" file whose body is empty because it was fetched in ranges gives the entry
//    of the "_s" file beside it (FilePath the "_s" file, Companion this one), and a "_s" file
//    takes its response facts from the "_0" file beside it;
//  - "f_" and six hex digits in a folder holding "index" and "data_0" is a blockfile body: the
//    resource whose record names it (ChromiumBlockfile.h), or the file alone while none does;
//  - a 40-hex-digit name in a folder "entries" without valid metadata is a Firefox entry still
//    being written (state Writing, the whole file its body so far).
// A locator ("container#id") that is not itself a file is read by the layout whose container
// it names. The entry's Locator is set in every case (the path itself for a file).
// Which layout reads the file is decided by the layouts' bids (CacheLayouts.h).
// Returns an entry with Layout None when the file is not an entry, is damaged beyond use, or
// cannot be read; the ReadCacheEntry of CacheLayouts.h says which of these it was. Never throws.
// `fileSize`, when given, gets the file's size as the reader found it (-1 when the file cannot be
// opened), so that a caller needs no second look.
TCacheEntry ReadCacheEntry(const std::string& fileName, std::int64_t* fileSize = nullptr);

// Whether the browser caches name files like `path`: Chromium's "<16 hex>_0", "_1", "_s" and
// "f_<6 hex>", Firefox's 40 hex digits. A cheap test of the name alone, for callers that look
// at many files and open only those.
bool HasCacheEntryName(std::string_view path);

// Whether `path` may name a cache entry: a file named as HasCacheEntryName says, or a locator
// of a resource inside a file. A cheap test of the text alone.
bool MayBeCacheEntry(std::string_view path);

// Whether an empty file named `path` is an entry file a browser has made and not yet written
// into (so that it is worth judging again later): the entry files named as HasCacheEntryName
// says, but for a blockfile's external body files.
bool IsEntryFileToBeFilled(std::string_view path);

// Whether a file of this name may hold many resources (ListContainedResources): an SQL cache's
// shard, a blockfile cache's index. A cheap test of the name alone.
bool MayHoldResources(std::string_view path);

// What a file holding many resources tells cheaply of its state: a stamp of its change counters
// (an SQL shard's commit counter, size and last write; a blockfile index's header), equal as long
// as nothing in it changed; Held when another program holds it exclusively (a browser on Windows
// may), with the system's words; Short when the system had no file descriptor or memory left to
// read it (to be looked at again later), with the system's words; Gone when it is no such file (any
// more).
struct TContainerStamp {
    enum { Readable, Held, Short, Gone } State = Gone;
    std::string Stamp;
    std::string ErrorText;
};
TContainerStamp ReadContainerStamp(const std::string& path);

// An entry read from a body file that no record names yet (a blockfile cache's `f_` file): the
// browser writes the record a moment after the body, and with it the URL and the resource the
// file belongs to (a piece of a ranged download belongs to its parent).
bool AwaitsItsRecord(const TCacheEntry& entry);

// While one lives on a thread, the bodies opened there from a file that holds many resources
// (an SQL cache's shard) share one reading of that file, opened by the first of them, instead of
// each opening it anew. A few such readings are kept at a time (kSqlConnectionsPolicy in
// ProcessCaches.h), the least recently used closed when another file is opened; the rest close
// when the last scope on the thread ends. For a loop that reads the bodies of many resources of
// one cache folder (judging them after they were listed).
//
// A scope for one copy (a join of a stream's parts, an extraction) lasts moments: while one
// lives, a reading opened in it has the file's journal looked at once, when it opens, and
// after that checks the database file alone (see ChromiumSqlShard.h).
enum class TReadScopeKind {
    Search,  // a search or a watch's judging: every check as for any reading
    OneCopy, // one join or extraction
};

class TContainerReadScope {
public:
    explicit TContainerReadScope(TReadScopeKind kind = TReadScopeKind::Search);
    ~TContainerReadScope();
    TContainerReadScope(const TContainerReadScope&) = delete;
    TContainerReadScope& operator=(const TContainerReadScope&) = delete;

private:
    [[maybe_unused]] TReadScopeKind kind_; // (unused where SQL caches are not read)
};

// The resources inside a file that holds many of them (a blockfile cache's index, an SQL cache's
// database), each handed to `each` as ReadCacheEntry of its locator would read it; `each`
// returns false to stop. Returns false when `path` is not such a file. Never throws.
bool ListContainedResources(const std::string& path,
                            const std::function<bool(TCacheEntry&& entry)>& each);

} // namespace sonavire
