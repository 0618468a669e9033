// The resources of one cache folder by URL, for what needs a cache's other resources: a playlist
// finds its segments here. Every entry file of the folder (not below it) and every resource of
// its container files (a blockfile index, SQL shards) is read once, and read again only when its
// file changes.
#pragma once

#include "cache/CacheEntry.h"
#include "util/zepError.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavire {

class TFileStream;

// What a reader above the cache makes of an entry file's first bytes while the index reads it
// (a search's look at its body's head): a small value kept beside the entry, so that the file
// need not be read again for it. Given the entry and its file, open, its first
// kHeadDigestBytes read ahead; 0 keeps nothing.
using THeadDigest = std::function<std::uint32_t(const TCacheEntry& entry,
                                                const std::shared_ptr<TFileStream>& file)>;
// As much of an entry file's start as its header, key and a body's first 64 KiB take.
inline constexpr std::size_t kHeadDigestBytes = 68 * 1024;

class TCacheFolderIndex {
public:
    // `folder`: the cache folder (a trailing separator is added when missing).
    explicit TCacheFolderIndex(std::string folder);

    const std::string& Folder() const { return folder_; }
    // Looks at the folder again: entry files made, changed (by their change time) or gone since
    // the last look are read again, the others kept (an entry still being written is always read
    // again); a container
    // file is listed again when its size or first bytes (where the layouts keep their change
    // counters) changed. Returns whether anything changed. Never throws. With `digest`, each
    // entry file read is read ahead in one read, and the digest of what it holds is kept.
    bool Refresh(const THeadDigest& digest = {});
    // Takes in an entry read elsewhere (a file the caller has just read), as a refresh would.
    void Add(const TCacheEntry& entry);

    // The resource stored under `url`: of several, a complete one first. False when none.
    bool Find(const std::string& url, TCacheEntry& entry) const;
    // Every resource, each once, by its locator (the key is a view of the entry's own Locator,
    // valid while the index holds the entry). Entries are shared between an index and the
    // snapshots made from it, never changed.
    using TEntryPtr = std::shared_ptr<const TCacheEntry>;
    const std::unordered_map<std::string_view, TEntryPtr>& Resources() const { return resources_; }
    // The resources whose URLs name a piece of the resource `groupKey` (PieceUrl.h), each URL
    // once, in no particular order; empty when none.
    std::vector<TEntryPtr> Pieces(const std::string& groupKey) const;
    // Whether one of them is the resource's first piece (its range starts at byte 0).
    bool HasFirstPiece(const std::string& groupKey) const;
    // The digest (THeadDigest) kept of the file `entry` (one of Resources()) was read from, or 0.
    std::uint32_t HeadDigest(const TCacheEntry& entry) const;
    // The files (by path) of the folder that the last look did not take in whole, and why:
    // containers damaged, unreadable or being written (what they gave before the failure is in
    // Resources()); files that could not be read for want of a resource of the system (no file
    // descriptor or memory left: code OutOfResources; what they held before kept meanwhile); and
    // those whose resources were not all taken in because the index holds as many as
    // kFolderIndexesPolicy.Items allows (code TooLarge). All are read again at the next look.
    const std::map<std::string, TError>& Unlisted() const { return unlisted_; }

private:
    struct TFileState {
        std::int64_t Size = -1;
        std::int64_t Changed = -1; // the file's change time, as the listing gave it
        std::uint64_t Seen = 0;    // the look that last found it
        bool Container = false;
        bool Cut = false;               // it gave more than the index had room for
        std::vector<TEntryPtr> Entries; // what the file gave
        std::uint32_t Digest = 0;       // of an entry file's first bytes, when read with one
        // What only a container has (most files of a folder are entry files): never changed once
        // made, so snapshots share it.
        struct TContainerFacts {
            std::string Head; // its first bytes
            TError Failure;   // why it was not listed through
        };
        std::shared_ptr<const TContainerFacts> Facts;
        const std::string& Head() const {
            static const std::string none;
            return Facts != nullptr ? Facts->Head : none;
        }
        const TError& Failure() const {
            static const TError none;
            return Facts != nullptr ? Facts->Failure : none;
        }
    };
    void Rebuild();

    std::string folder_;
    std::uint64_t looks_ = 0;                                   // Refresh calls so far
    std::unordered_map<std::string, TFileState> files_;         // by file name
    std::unordered_map<std::string_view, TEntryPtr> resources_; // by locator (the entry's own)
    std::unordered_map<std::string, TEntryPtr> byUrl_;          // by URL
    struct TPieceGroup {
        std::vector<TEntryPtr> Entries;
        bool HasFirst = false;
    };
    std::unordered_map<std::string, TPieceGroup> byPieceKey_; // pieces by group key
    std::map<std::string, TError> unlisted_;                  // by path, as of the last look
};

// The index of `folder` shared by every caller (the search's, the facts reader's and the
// window's threads): a snapshot that is never changed once handed out. With `refresh`, a new
// snapshot is made first when the folder has changed since the last look, at most once a second
// per folder; `digest` as Refresh takes it. Never throws.
std::shared_ptr<const TCacheFolderIndex>
SharedCacheFolderIndex(const std::string& folder, bool refresh, const THeadDigest& digest = {});
// Takes an entry read elsewhere into the shared index of its folder, when there is one.
void AddToSharedCacheFolderIndex(const TCacheEntry& entry);

} // namespace sonavire
