// One open listing of a folder's entries, read one at a time (the platform's first-match /
// next-match search). Used by the recursive search, which holds one listing per folder level and
// opens each sub-folder through its parent's listing, so a path's length is no limit.
#pragma once

#include <memory>
#include <string>

namespace sonavire {

enum class TEntryKind {
    File,         // a regular file, or a link to one
    Folder,       // a real folder, to be searched
    LinkedFolder, // a symbolic link or junction to a folder: not followed
    Other,        // a pipe, device or socket, a link to one, or a dangling link: not a file to read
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
    // Starts listing the sub-folder `name` of the folder `parent` lists. Where the system allows,
    // it is opened relative to the parent's handle and never through a link; `path` (the full
    // path, which may be longer than the system takes in one call) serves systems that open by
    // path.
    bool OpenChild(TFolderListing& parent, const std::string& name, const std::string& path);
    // The next entry other than "." and ".."; false at the end or on error.
    bool Next(TFolderEntry& entry);

    // A deep walk cannot keep a handle open for every level. Park gives this listing's handle
    // back while keeping its place: the entries not read yet are read now and served from
    // memory. Unpark takes a handle again, through the handle of the sub-folder `child` that is
    // still open, and checks that it is the same folder; when the folder was moved meanwhile it
    // stays without a handle, so its remaining sub-folders cannot be opened. Both do nothing on
    // systems without such a limit.
    void Park();
    void Unpark(TFolderListing& child);

private:
    struct TImpl; // the operating system's search handle
    std::unique_ptr<TImpl> impl_;
};

} // namespace sonavire
