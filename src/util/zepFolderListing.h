// One open listing of a folder's entries, read one at a time (the platform's first-match /
// next-match search). Used by the recursive search, which holds one listing per folder level.
#pragma once

#include <memory>
#include <string>

namespace sonavire {

enum class TEntryKind {
    File,         // anything that is not a folder, including links to files and dangling links
    Folder,       // a real folder, to be searched
    LinkedFolder, // a symbolic link or junction to a folder: not followed
};

struct TFolderEntry {
    std::string Name;
    TEntryKind Kind = TEntryKind::File;
};

class TFolderListing {
public:
    TFolderListing();
    ~TFolderListing();
    TFolderListing(const TFolderListing&) = delete;
    TFolderListing& operator=(const TFolderListing&) = delete;

    // Starts listing `folder` (given without a trailing separator; empty means the root).
    bool Open(const std::string& folder);
    // The next entry other than "." and ".."; false at the end or on error.
    bool Next(TFolderEntry& entry);

private:
    struct TImpl; // the operating system's search handle
    std::unique_ptr<TImpl> impl_;
};

} // namespace sonavire
