// A new file written in one go, as a copy needs: the bytes go to a temporary file beside the
// target, which takes the target's name only when Commit succeeds. A writer dropped before that
// removes its temporary file, so a failed write leaves nothing. On Linux the temporary file has
// no name at all until Commit (O_TMPFILE), so even a process killed half-way leaves nothing
// behind. On Windows it is a hidden file that the system deletes when its handle is closed,
// however the process ends, until Commit names it. On a Linux file system without unnamed files
// (FAT) it is a hidden file that a killed process leaves behind.
#pragma once

#include "util/zepError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire {

// How the names of this program's temporary files begin (hidden on Linux).
inline constexpr std::string_view kTemporaryPrefix = ".sonavire-";

// A name for a temporary file beside `target`, in its folder: the prefix and 16 random hex
// digits, so that no two copies (in this process or another) pick the same one.
std::string TemporaryNameBeside(const std::string& target);

// Removes what copies killed half-way left in `folder`: on Linux file systems without unnamed
// files (FAT), and on Windows what versions before the system deleted them left there. This
// program's temporary files, untouched for an hour. Each folder is looked over once a run.
void RemoveStaleTemporaries(const std::string& folder);

class TNewFile {
public:
    TNewFile() = default;
    ~TNewFile();
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;

    // Starts the file that is to become `target`. With `failIfExists`, Create and Commit fail
    // when a directory entry of that name exists (of any kind: a folder or a dangling link
    // too); without it an existing file is replaced. `permissions` are the POSIX permission
    // bits the file gets, less the umask (Windows has none).
    bool Create(const std::string& target, bool failIfExists, std::uint32_t permissions = 0666);
    // Appends bytes; false on a write error (a full disk), with Error() saying why.
    bool Write(const void* data, std::size_t size);
    // Gives the file its name. False (and nothing left behind) when that fails.
    bool Commit();
    // Drops the file (also what the destructor does when Commit did not run).
    void Abort();
    // Why Create, Write or Commit failed: step Create or Write, the target as subject.
    const TError& Error() const { return error_; }
    // As the command line says it: "cannot create <target>: <the system's words>".
    std::string ErrorText() const { return error_.Text(); }

private:
    std::intptr_t handle_ = -1;
    std::string target_;
    std::string temporary_;
    bool failIfExists_ = true;
    TError error_;
};

} // namespace sonavire
