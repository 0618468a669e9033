// The resources of one cache folder by URL, for what needs a cache's other resources: a playlist
// finds its segments here. Every entry file of the folder (not below it) and every resource of
// its container files (a blockfile index, SQL shards) is read once, and read again only when its
// file changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/CacheEntry.h"

namespace sonavire {

class TCacheFolderIndex {
public:
    // `folder`: the cache folder (a trailing separator is added when missing).
    explicit TCacheFolderIndex(std::string folder);

    const std::string& Folder() const { return folder_; }
    // Looks at the folder again: entry files made, grown or gone since the last look are read
    // again, the others kept (an entry still being written is always read again); a container
    // file is listed again when its size or first bytes (where the layouts keep their change
    // counters) changed. Returns whether anything changed. Never throws.
    bool Refresh();
    // Takes in an entry read elsewhere (a file the caller has just read), as a refresh would.
    void Add(const TCacheEntry& entry);

    // The resource stored under `url`: of several, a complete one first. False when none.
    bool Find(const std::string& url, TCacheEntry& entry) const;
    // Every resource, each once (by locator).
    const std::map<std::string, TCacheEntry>& Resources() const { return resources_; }

private:
    struct TFileState {
        std::int64_t Size = -1;
        std::string Head; // a container's first bytes
        bool Container = false;
        std::vector<TCacheEntry> Entries; // what the file gave
    };
    void Rebuild();

    std::string folder_;
    std::map<std::string, TFileState> files_;            // by file name
    std::map<std::string, TCacheEntry> resources_;       // by locator
    std::unordered_map<std::string, std::string> byUrl_; // URL -> locator
};

// The index of `folder` shared by every caller (the search's, the facts reader's and the
// window's threads): a snapshot that is never changed once handed out. With `refresh`, a new
// snapshot is made first when the folder has changed since the last look, at most once a second
// per folder. Never throws.
std::shared_ptr<const TCacheFolderIndex> SharedCacheFolderIndex(const std::string& folder,
                                                                bool refresh);
// Takes an entry read elsewhere into the shared index of its folder, when there is one.
void AddToSharedCacheFolderIndex(const TCacheEntry& entry);

} // namespace sonavire
