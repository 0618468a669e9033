// The search for the music a user looks for below a folder: the rule 搜索音乐 and the command
// line's search share.
#pragma once

#include "util/zepError.h"

#include <functional>
#include <string>

namespace sonavire {

// Searches `folder` and every folder below it (FindFiles) for files whose extension is in
// `mask`, and browser cache entries holding music whatever their names (each once, by the path
// that lists it, though a ranged entry has two files). `found` gets each path, `unreadable`
// each folder that could not be listed, and `unlisted` (when given) each cache file or resource
// that could not be read or judged, with why: a file holding many resources (an SQL cache's
// shard) damaged, unreadable or being written (what it gave before is still found); a file or
// resource not read for want of a resource of the system (no file descriptor or memory left;
// code OutOfResources); the files past the resources a folder's index holds (code TooLarge).
// Nothing is passed over in silence. The whole walk ends as soon as `stopped` holds (asked
// before each entry, at every level).
void FindMusic(
    const std::string& folder, const std::string& mask,
    const std::function<void(std::string path)>& found,
    const std::function<void(const std::string& folder)>& unreadable,
    const std::function<bool()>& stopped,
    const std::function<void(const std::string& path, const TError& why)>& unlisted = {});

} // namespace sonavire
