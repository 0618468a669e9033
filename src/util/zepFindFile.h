// Recursive file search: walks a folder tree depth-first and reports folders, files and files
// whose extension matches a mask through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sonavire {

enum TFindKind : std::int32_t {
    fkMatch = 0,      // a file whose extension matches the mask (after its fkFile call)
    fkFolder = 1,     // the folder being searched: before it is listed and after each sub-folder
    fkFile = 2,       // every file, before the match test
    fkUnreadable = 3, // a folder that could not be listed (after its first fkFolder call)
};

// `stop` belongs to one folder level: setting it ends the listing of that folder once the
// current entry has been handled; the parent level goes on.
using TFindCallback = std::function<void(const std::string& path, TFindKind kind, bool& stop)>;

// Searches `folder` and every folder below it, depth-first, however deep (each folder is opened
// through its parent's open handle, so paths longer than the system takes in one call are
// searched too and reported in full). Symbolic links to folders are not followed. Files are
// regular files and links to them; pipes, devices, sockets and dangling links are passed over.
// A folder that cannot be listed is skipped and reported as fkUnreadable. A file matches when its
// lower-cased extension is non-empty and occurs in the lower-cased `mask`, or when the mask
// contains "*.*". Returns the number of matching files. `callback` may be empty. An exception
// from the callback skips the entry it was raised for; FindFiles itself never throws.
std::int32_t FindFiles(const std::string& folder, const std::string& mask,
                       const TFindCallback& callback);

} // namespace sonavire
