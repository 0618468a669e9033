// File facts: existence, size and times.
#pragma once

#include "util/zepError.h"
#include "util/zepdate.h"

#include <cstdint>
#include <string>

namespace sonavire {

// True when `fileName` names an existing file; a folder of that name does not count.
bool FileExists(const std::string& fileName);

// True when `fileName` names a regular file or a link that leads to one: a file whose bytes can
// be read, as the capture list and the search count files. A folder, a pipe, a socket or a
// device (or a link to one) and a link that leads nowhere do not count.
bool RegularFileExists(const std::string& fileName);

// True when a directory entry of any kind has the name `name`: a file, a folder, a link (also
// one that leads nowhere). A new file cannot take such a name.
bool NameTaken(const std::string& name);

// Looks the entry up and, when it is found, stores its size (the low 32 bits, as a signed
// number), its creation time and its last-write time (local, DOS resolution). A missing entry
// leaves the outputs as they were and still returns true; false means the lookup itself failed.
bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size);
// The same with the whole 64-bit size, for what is shown: files of 2 GiB and more.
bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int64_t& size);

// Copies `source`, which must be a regular file (after links), to `target`. With `failIfExists` an
// existing target is left alone and the copy fails; without it an existing target is replaced.
// A source that is a pipe, a device or a folder fails at once. A copy that fails leaves no
// partial target, and neither does a copy whose process is killed half-way (TNewFile; but for a
// hidden file on a Linux file system without unnamed files, removed by a later copy).
bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists);
// The same; a failure says why in `error`: the step (reading the source; creating or writing
// the target), the file, and the system's words.
bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists,
                TError& error);

// Renames the regular file (or link to one) `oldName` to `newName`; fails (and changes nothing)
// when `newName` exists or `oldName` is anything else.
bool RenameFile(const std::string& oldName, const std::string& newName);

} // namespace sonavire
