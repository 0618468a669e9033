// One open listing of a folder's entries, read one at a time through the folder's own handle.
// Used by the recursive search, which holds one listing per folder level and opens each
// sub-folder through its parent's listing, so a path's length is no limit, and by the watcher's
// walk of its tree, which lists one folder at a time, a few entries per step, and watches each
// folder through the handle it lists it with.
#pragma once

#include <cstdint>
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

// Why opening a listing failed.
enum class TListingError {
    None,
    TooLong, // the path is longer than the system takes
    Other,   // missing, not a folder, a link where none is followed, no access...
};

class TFolderListing {
public:
    TFolderListing();
    ~TFolderListing();
    TFolderListing(const TFolderListing&) = delete;
    TFolderListing& operator=(const TFolderListing&) = delete;

    // Starts listing `folder` (given without a trailing separator; empty means the root). With
    // `followLink` false, a symbolic link or junction in the folder's place is not entered.
    bool Open(const std::string& folder, bool followLink = true);
    // Starts listing the sub-folder `name` of the folder `parent` lists. Where the system allows,
    // it is opened relative to the parent's handle and never through a link; `path` (the full
    // path, which may be longer than the system takes in one call) serves systems that open by
    // path.
    bool OpenChild(TFolderListing& parent, const std::string& name, const std::string& path);
    // Why the last Open or OpenChild failed (None after a success).
    TListingError Error() const;
    // The next entry other than "." and ".."; false at the end or on error. An entry that went
    // away while it was being looked at is passed over.
    bool Next(TFolderEntry& entry);
    // When the entry Next gave last had its last change of any kind (created, renamed, moved,
    // written, its attributes set), in nanoseconds since 1970-01-01 UTC by the file system's own
    // clock, which FileClockNow reads; a time in whole seconds may have been cut down to them by
    // the file system. For a link, the link's own time. False when the entry went away meanwhile
    // or the listing gave its handle back (Park).
    bool ChangeTime(std::int64_t& nanoseconds);
    // Whether ChangeTime comes with the listing (Windows) rather than costing a call of its own
    // (Linux), where a reader that opens the file anyway takes it from there instead
    // (TFileStream::ChangedAtOpen).
    static const bool kChangeTimeListed;
    // The system's handle of the open folder (a file descriptor on Linux, a HANDLE on Windows),
    // for calls about that very folder, such as watching it for changes; it stays the listing's.
    // -1 when no folder is open.
    std::intptr_t Handle() const;

    // A deep walk cannot keep a handle open for every level. Park gives this listing's handle
    // back while keeping its place: the entries not read yet are read now and served from
    // memory. Unpark takes a handle again, through the handle of the sub-folder `child` that is
    // still open, and checks that it is the same folder; when the folder was moved meanwhile it
    // stays without a handle, so its remaining sub-folders cannot be opened. Both do nothing on
    // systems without such a limit.
    void Park();
    void Unpark(TFolderListing& child);

private:
    struct TImpl; // the operating system's folder handle and its entries
    std::unique_ptr<TImpl> impl_;
};

// The clock file systems stamp change times with, read now, in nanoseconds since 1970-01-01 UTC.
// FileClockNow reads it as coarsely as file systems stamp it (as cheap as a clock can be read):
// every change made after the reading is stamped at that time or later. Some file systems stamp
// some changes more finely than that clock ticks; FileClockNowFine reads it finely enough that
// every change made before the reading is stamped at that time or earlier.
std::int64_t FileClockNow();
std::int64_t FileClockNowFine();

} // namespace sonavire
