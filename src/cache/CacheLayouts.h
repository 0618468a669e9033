// The cache layouts, one row each: which layout reads a file, a resource named by a locator, a
// file that holds many resources, and a body kept other than as byte spans of files. Every
// choice among layouts in this room is a loop over this table (CacheEntry.cpp, BodyReader.cpp,
// CacheFolderIndex.cpp), so a new layout is one new unit exporting its row and one line of the
// table in CacheLayouts.cpp.
//
// Which layout reads an entry file goes by bids, as an archive library lets each format bid for
// a stream: every layout bids on the file's name, its folder and its first bytes; the highest
// bid reads first, and when it finds the file is not its own (or damaged), the next one tries.
#pragma once

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "util/zepError.h"
#include "util/zepStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// What a layout's reading came to. "Not this layout" and "damaged" differ in that the file (or
// locator) carried the layout's marks; "unreadable" is a file of the layout that could not be
// read (gone, held, an I/O error: Error.Code says which); "writing" is one the browser changed
// under every attempt, to be read again a little later. An entry the browser is still writing
// but that could be read as it is so far is Read, with State Writing.
struct TLayoutRead {
    enum TStatus { Read, NotThisLayout, Damaged, Unreadable, Writing };
    TStatus Status = NotThisLayout;
    TError Error; // why, when not Read (may be empty for NotThisLayout)

    bool IsRead() const { return Status == Read; }
};

// "read", "not-this-layout", "damaged", "unreadable", "writing".
std::string_view LayoutReadStatusName(TLayoutRead::TStatus status);

inline TLayoutRead LayoutReadDone() {
    return {TLayoutRead::Read, {}};
}
inline TLayoutRead LayoutReadFailure(TLayoutRead::TStatus status, TErrorCode code,
                                     std::string subject, std::string why = {}) {
    return {status, MakeError(code, TErrorStep::Read, std::move(subject), std::move(why))};
}

// A file offered to the layouts' bids and readers: opened once, its size taken at opening, its
// first bytes read once when a bid first asks for them.
class TEntryFile {
public:
    // As many first bytes as a Chromium file's header, key and first range header nearly always
    // take (one read, as its reader makes anyway).
    static constexpr std::size_t kHeadBytes = 2048;

    TEntryFile(const std::string& path, TFileStream& stream)
        : path_(path), stream_(stream), size_(stream.SizeAtOpen()) {}

    const std::string& Path() const { return path_; }
    // The file-name part of the path.
    std::string_view Name() const;
    TFileStream& Stream() { return stream_; }
    // The size the file had when it was opened.
    std::int64_t Size() const { return size_; }
    // The first min(Size(), kHeadBytes) bytes; fewer (or none) when the read failed.
    std::string_view Head();
    // Whether reading the first bytes failed (the file could not be read at all).
    bool HeadUnreadable();

private:
    const std::string& path_;
    TFileStream& stream_;
    std::int64_t size_;
    bool headRead_ = false;
    bool headFailed_ = false;
    std::size_t headLength_ = 0;
    char head_[kHeadBytes]; // filled by the read only: never initialised
};

// Bids: 0 says "not mine". A layout whose marks sit elsewhere than at the file's start may
// read any file (kBidAnyFile); the layout whose marks the first bytes carry bids kBidContent;
// where the name (and folder) say which cache wrote the file, that cache bids kBidName, above
// the bytes: a body starts with what the server sent, which may be laid out as another cache's
// entry. Equal bids go by table order.
inline constexpr int kBidNone = 0;
inline constexpr int kBidAnyFile = 10;
inline constexpr int kBidContent = 50;
inline constexpr int kBidName = 100;

using TEachEntry = std::function<bool(TCacheEntry&& entry)>;

// One layout. Every function is optional (null: the layout has no such thing); each kind has
// one signature, and every reading returns a TLayoutRead.
struct TCacheLayout {
    TEntryLayout Id = TEntryLayout::None;
    std::string_view Name; // LayoutName

    // -- Entry files: one resource per file.
    // Whether the browser names this layout's entry files so (HasCacheEntryName).
    bool (*HasEntryName)(std::string_view name) = nullptr;
    // Whether an empty file of such a name is one the browser has made and will write into
    // (IsEntryFileToBeFilled).
    bool EmptyFilesFill = true;
    // The bid for a file (see kBid...), and the highest bid it ever makes: a layout is asked
    // for its bid only while it could still come before the best bid known, so that a file
    // whose name decides is read without a look at its first bytes.
    int (*Bid)(TEntryFile& file) = nullptr;
    int MaxBid = kBidName;
    // Reads the file as this layout's entry, setting `entry` only when Read.
    TLayoutRead (*ReadFile)(TEntryFile& file, TCacheEntry& entry) = nullptr;

    // -- Files that hold many resources (containers).
    // Whether a file of this name may be one (MayHoldResources). A cheap test of the name.
    bool (*MayHoldResources)(std::string_view name) = nullptr;
    // How many of a container's first bytes hold its change counters: the folder index lists
    // a container again when they (or its size or change time) change.
    std::size_t ContainerHeadBytes = 0;
    // Hands each resource of the container to `each` (false from it stops the listing).
    TLayoutRead (*ListContained)(const std::string& path, const TEachEntry& each) = nullptr;
    // A stamp of the container's change counters (ReadContainerStamp).
    TLayoutRead (*ReadStamp)(const std::string& path, std::string& stamp) = nullptr;
    // Whether the container's first bytes miss commits that its stamp shows (a database whose
    // commits go to a log beside it): the folder index then compares the stamp too.
    bool StampShowsCommits = false;
    // Reads the resource `id` inside the container file `container` (a locator's two parts);
    // NotThisLayout when the locator does not have this layout's form, with an Error saying why
    // when it has that form but for one part (an id no listing gives, a container that is not
    // the layout's).
    TLayoutRead (*ReadLocated)(const std::string& container, const std::string& id,
                               TCacheEntry& entry) = nullptr;

    // -- Bodies kept other than as byte spans of files (rows of a database).
    TLayoutRead (*OpenBody)(const TCacheEntry& entry, std::unique_ptr<TBodySource>& body) = nullptr;
};

// Every layout, in table order.
std::span<const TCacheLayout* const> CacheLayouts();
// The row of `id`; null for None.
const TCacheLayout* FindCacheLayout(TEntryLayout id);
// The layout whose containers are named like `path`; null when none is.
const TCacheLayout* ContainerLayoutOf(std::string_view path);

struct TLayoutBid {
    int Bid = 0;
    const TCacheLayout* Layout = nullptr;
};
// The layouts bidding for `file` (bid above 0), the highest first, equal bids in table order.
std::vector<TLayoutBid> BidsFor(TEntryFile& file);

// The same order, each layout asked for its bid only when it could come next (by its MaxBid):
// what ReadCacheEntry tries, one layout after another.
class TBidOrder {
public:
    explicit TBidOrder(TEntryFile& file);
    // The next bidder, or null when none is left.
    const TCacheLayout* Next();

    // The most rows the table may have.
    static constexpr std::size_t kMaxLayouts = 16;

private:
    struct TSlot {
        const TCacheLayout* Layout = nullptr;
        int Bid = -1; // -1: not asked yet
        bool Taken = false;
    };
    TEntryFile& file_;
    std::array<TSlot, kMaxLayouts> slots_; // the layouts that read files, in table order
    std::size_t count_ = 0;
};

// ReadCacheEntry (CacheEntry.h) with what its reading came to: for an entry that is not one
// (Layout None) whether the file is no layout's, damaged, unreadable or being written, and why
// (for a locator, what its layout found: a damaged shard, a journal in progress, a resource
// gone, an id of the wrong form). `entry` is what ReadCacheEntry returns.
TLayoutRead ReadCacheEntry(const std::string& fileName, TCacheEntry& entry,
                           std::int64_t* fileSize = nullptr);
// The same of a file the caller has opened as `file` (whose first bytes it may have read ahead,
// to look at them again afterwards): a file only, never a locator.
TLayoutRead ReadOpenCacheEntry(const std::string& fileName, TFileStream& file, TCacheEntry& entry,
                               std::int64_t* fileSize = nullptr);

// ListContainedResources (CacheEntry.h) with what the listing came to: NotThisLayout when
// `path` is no layout's container, else whether it was listed through (Read though `each`
// stopped it), damaged (what was handed out before the damage stands), unreadable (code
// OutOfResources when the system had no descriptor or memory left, what was handed out before
// then being all there is) or being written, and why.
TLayoutRead ListContainer(const std::string& path, const TEachEntry& each);

} // namespace sonavire
