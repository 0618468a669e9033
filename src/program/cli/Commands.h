// The commands of sonavire-cli. Each returns the process exit status: 0 on success, 1 when some
// file or folder could not be read (after a one-line message on stderr naming it).
#pragma once

#include "program/cli/PathOutput.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace sonavire::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUnreadable = 1;
inline constexpr int kExitUsage = 2;

int Inspect(const std::vector<std::string>& files, bool json, std::ostream& out, std::ostream& err);
// Writes the music of each file into `folder` (empty: the current folder): a browser cache
// entry's body, or a copy of a plain music file, under the name its tags (or URL) give, never
// over an existing name; prints each path written. A file that cannot be read or is not music
// is named on stderr (status 1); a body the cache holds only part of is written as far as it
// runs and said to be partial on stderr.
int Extract(const std::vector<std::string>& files, const std::string& folder, std::ostream& out,
            std::ostream& err);
// What became of one file written as Extract writes it.
struct TExtracted {
    bool Written = false;      // false: `err` has said why
    bool AlreadyThere = false; // the folder held the same bytes: nothing left written
    std::string Target;        // the file written, or the one that holds the same bytes
};
// Writes the music of `path` into `into` (empty, or a folder ending in a separator) as Extract
// does, naming on `err` what it cannot write and a body written only in part; with
// `skipIdentical` the copy goes again when a name it passed over holds the same bytes.
TExtracted ExtractOne(const std::string& path, const std::string& into, bool skipIdentical,
                      std::ostream& err);
int Search(const std::string& folder, const std::string& mask, TPathFormat format,
           std::ostream& out, std::ostream& err);
// Prints the caches of the browsers installed for the current user (see util/BrowserCaches.h),
// one a line as "name<TAB>path", or with `json` one object a line with "browser", "profile",
// "name" and "path". None found: nothing printed (status 0).
int Caches(bool json, std::ostream& out);
// Watches `folder` and its whole tree, printing each file as it is captured, until SIGINT or
// SIGTERM (status 0, promptly whatever the output is doing), until the output is closed (status
// 0) or until the folder cannot be watched (status 1). With `saveTo`, each file printed is also
// saved there as Extract writes it, once it is whole, the same bytes not twice; each saved path
// is said on `err`, and so is a save that failed, and watching goes on. A `saveTo` that is no
// folder is refused at once (status 1).
int Watch(const std::string& folder, const std::string& mask, bool allCreated, TPathFormat format,
          const std::string& saveTo, std::ostream& out, std::ostream& err);

} // namespace sonavire::cli
