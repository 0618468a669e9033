// File facts: existence, size and times.
#pragma once

#include <cstdint>
#include <string>

#include "util/zepdate.h"

namespace sonavire {

// True when `fileName` names an existing file; a folder of that name does not count.
bool FileExists(const std::string& fileName);

// Looks the entry up and, when it is found, stores its size (the low 32 bits, as a signed
// number), its creation time and its last-write time (local, DOS resolution). A missing entry
// leaves the outputs as they were and still returns true; false means the lookup itself failed.
bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size);

// Copies `source` to `target`. With `failIfExists` an existing target is left alone and the copy
// fails; without it an existing target is replaced. A copy that fails leaves no partial target.
bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists);

// Renames `oldName` to `newName`; fails (and changes nothing) when `newName` exists.
bool RenameFile(const std::string& oldName, const std::string& newName);

} // namespace sonavire
