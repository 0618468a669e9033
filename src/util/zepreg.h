// Where the browser cache lives.
#pragma once

#include <string>

namespace sonavire {

// The current user's cache folder as the system records it, or the empty string.
// Linux: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
// Windows: the "Cache" value under the user's Explorer "Shell Folders" key, else under
// "User Shell Folders" (returned as stored, unexpanded); both keys are created when missing.
// A "Cache" value that is not a string raises std::runtime_error.
std::string GetCacheFolder();

} // namespace sonavire
