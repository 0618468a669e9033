#include "util/zepFindFile.h"

#include "util/zepFolderListing.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

struct TSearch {
    std::string LowerMask;
    bool MatchAll = false;
    const TFindCallback& Callback;
};

std::int32_t SearchLevel(const std::string& dir, const TSearch& search) {
    bool stop = false;
    std::int32_t count = 0;
    const TFindCallback& callback = search.Callback;
    try {
        if (callback) {
            callback(dir, fkFolder, stop);
        }
        TFolderListing listing;
        if (!listing.Open(dir)) {
            return count;
        }
        TFolderEntry entry;
        std::string path;
        while (!stop && listing.Next(entry)) {
            path.assign(dir).append(1, kPathSeparator).append(entry.Name);
            try {
                if (entry.Kind == TEntryKind::Folder) {
                    count += SearchLevel(path, search);
                    if (callback) {
                        callback(dir, fkFolder, stop);
                    }
                } else if (entry.Kind == TEntryKind::File) {
                    if (callback) {
                        callback(path, fkFile, stop);
                    }
                    if (search.MatchAll || ExtensionInMask(entry.Name, search.LowerMask)) {
                        if (callback) {
                            callback(path, fkMatch, stop);
                        }
                        ++count;
                    }
                }
            } catch (...) {
                // An error while handling one entry skips only that entry.
            }
        }
    } catch (...) {
        // Anything else ends this level quietly with the count reached so far.
    }
    return count;
}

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
    TSearch search{LowerCase(mask), false, callback};
    search.MatchAll = search.LowerMask.find("*.*") != std::string::npos;
    return SearchLevel(dir, search);
}

} // namespace sonavire
