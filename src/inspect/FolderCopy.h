// Copies saved into a folder the way the window's batch copy saves them: under the names the
// copies get (CopyNames), never over anything (a name taken gets a number), and not kept when a
// name passed over on the way holds the same bytes already. The batch copy, the window's
// auto-save and the command line's saves while watching all go through here.
#pragma once

#include "util/zepError.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace sonavire {

// `target`, or when that name is taken (by a file, a folder or a link, even one that leads
// nowhere) or was already given in this batch (`used`, upper-cased by UpperCase), the first free
// "name (2).ext", "name (3).ext"...; the names passed over on the way are added to `taken`.
std::string UniqueTarget(const std::string& target, const std::unordered_set<std::string>& used,
                         std::vector<std::string>& taken);

// When one of `taken` (the names a copy's target passed over) holds the bytes just written to
// `copy`, the copy goes again, the folder having that file already: returns that name. Else
// returns empty and leaves the copy.
std::string DropIfAlreadyThere(const std::string& copy, const std::vector<std::string>& taken);

// True when `path` names something below `folder` (ending in a separator), at any depth, by the
// platform's rule for paths (SamePath). What is saved into a folder that lies in the watched
// tree is caught in turn: it is saved already, and is not saved into it again.
bool LiesIn(const std::string& path, const std::string& folder);

enum class TFolderCopyStatus {
    Whole,        // the music was written whole
    Partial,      // the cache holds only part of it: written as far as it runs
    AlreadyThere, // the folder held the same bytes already: nothing left written
    NotWhole,     // asked for whole tracks only, and the cache holds only part of it
    NotATrack,    // asked for tracks only, and it holds none: a cache entry's body that is no
                  // music, a plain file whose extension is not in the mask (Error says why)
    Failed,       // nothing written: Error says why
};
struct TFolderCopy {
    TFolderCopyStatus Status = TFolderCopyStatus::Failed;
    // The copy written; for AlreadyThere the file of the folder that holds the same bytes.
    std::string Target;
    TError Error; // Failed: why
};

// Saves the music of `path` into `folder` (ending in a separator) as the batch copy does: a
// browser cache entry's body (ExtractBody) under EntryFileName, a plain file copied as it is
// under PlainCopyName with `lowerMask`; a name taken or in `used` gets a number (UniqueTarget),
// and the copy goes again when a name passed over holds the same bytes (DropIfAlreadyThere).
// A copy kept has its name added to `used`. With `wholeTracksOnly` (saving what is caught), only
// whole tracks are written: not an entry or stream the cache holds only part of (NotWhole), nor
// what holds no music, by the capture rule's own tests (NotATrack): an entry whose body is none,
// a plain file whose extension is not in the mask. Never throws.
TFolderCopy CopyIntoFolder(const std::string& path, const std::string& folder,
                           const std::string& lowerMask, bool wholeTracksOnly,
                           std::unordered_set<std::string>& used);

} // namespace sonavire
