#include "util/zepFindFile.h"

#include "util/zepFolderListing.h"
#include "util/zepText.h"

#include <deque>

namespace sonavire {
namespace {

// How many levels of the walk keep their folder open at once. The levels above give their handle
// back (TFolderListing::Park) and take it again on the way up, so a tree of any depth is searched
// with a bounded number of open handles.
constexpr std::size_t kOpenLevels = 32;

// One folder level of the walk: what the recursive form of the search keeps on its stack.
struct TLevel {
    explicit TLevel(std::size_t pathLength) : PathLength(pathLength) {}
    TFolderListing Listing;
    std::size_t PathLength; // the folder's path is the walk's path cut to this length
    bool Stop = false;      // this level's own flag: it ends this folder's listing only
    std::int32_t Count = 0; // matches found at this level and below
};

// The depth-first walk, with an explicit stack of levels instead of nested calls so that depth
// costs neither the call stack nor one open handle per level. The path of the entry at hand is
// built in one string, cut back to its folder's length for the next entry.
class TWalk {
public:
    TWalk(std::string dir, const std::string& mask, const TFindCallback& callback)
        : path_(std::move(dir)), lowerMask_(LowerCase(mask)),
          matchAll_(lowerMask_.find("*.*") != std::string::npos), callback_(callback) {}

    std::int32_t Run() {
        levels_.emplace_back(path_.size());
        if (!Enter(nullptr, std::string())) {
            return 0;
        }
        TFolderEntry entry;
        for (;;) {
            TLevel& level = levels_.back();
            if (!level.Stop && level.Listing.Next(entry)) {
                path_.resize(level.PathLength);
                path_.append(1, kPathSeparator).append(entry.Name);
                Visit(level, entry);
                continue;
            }
            // This folder is done: its count goes to its parent, which is reported again.
            const std::int32_t count = level.Count;
            if (levels_.size() == 1) {
                return count;
            }
            TLevel& parent = levels_[levels_.size() - 2];
            // Should the parent have been moved meanwhile, it cannot open further sub-folders:
            // each is then reported unreadable.
            parent.Listing.Unpark(level.Listing);
            levels_.pop_back();
            parent.Count += count;
            path_.resize(parent.PathLength);
            Report(fkFolder, parent.Stop);
        }
    }

private:
    // Calls the callback (when there is one) with the path at hand; false when it threw.
    bool Report(TFindKind kind, bool& stop) {
        if (!callback_) {
            return true;
        }
        try {
            callback_(path_, kind, stop);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Announces the folder of the newest level and opens it (through `parent`'s listing when
    // there is one). False, with the level removed, when the callback threw or the folder cannot
    // be listed (reported as fkUnreadable): the level then ends with nothing found.
    bool Enter(TLevel* parent, const std::string& name) {
        TLevel& level = levels_.back();
        bool open = Report(fkFolder, level.Stop);
        if (open) {
            open = parent == nullptr ? level.Listing.Open(path_)
                                     : level.Listing.OpenChild(parent->Listing, name, path_);
            if (!open) {
                Report(fkUnreadable, level.Stop);
            }
        }
        if (!open) {
            levels_.pop_back();
        }
        return open;
    }

    void Visit(TLevel& level, const TFolderEntry& entry) {
        if (entry.Kind == TEntryKind::Folder) {
            levels_.emplace_back(path_.size());
            if (Enter(&level, entry.Name)) {
                if (levels_.size() > kOpenLevels) {
                    levels_[levels_.size() - 1 - kOpenLevels].Listing.Park();
                }
                return;
            }
            // Nothing below it was searched: the folder itself is reported again at once.
            path_.resize(level.PathLength);
            Report(fkFolder, level.Stop);
        } else if (entry.Kind == TEntryKind::File) {
            // An error while handling one entry skips only that entry.
            if (!Report(fkFile, level.Stop)) {
                return;
            }
            if (matchAll_ || ExtensionInMask(entry.Name, lowerMask_)) {
                if (Report(fkMatch, level.Stop)) {
                    ++level.Count;
                }
            }
        }
        // Links to folders are not followed; pipes, devices and dangling links are no files.
    }

    std::string path_;
    std::string lowerMask_;
    bool matchAll_;
    const TFindCallback& callback_;
    std::deque<TLevel> levels_; // a deque keeps each level in place as levels come and go
};

} // namespace

std::int32_t FindFiles(const std::string& folder, const std::string& mask,
                       const TFindCallback& callback) {
    if (folder.empty()) {
        return 0;
    }
    std::string dir = folder;
    if (kPathDelimiters.find(dir.back()) != std::string::npos && dir.back() != ':') {
        dir.pop_back();
    }
    try {
        return TWalk(std::move(dir), mask, callback).Run();
    } catch (...) {
        return 0; // out of memory: nothing sensible was counted
    }
}

} // namespace sonavire
