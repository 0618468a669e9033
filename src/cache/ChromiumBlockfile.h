// Chromium's "blockfile" disk cache (the default on Windows): small records live in the block
// files data_0..data_3, and bodies over 16 KiB are external files "f_xxxxxx" holding the raw
// bytes from offset 0. Only the external files are read here, as plain bodies: their URL and
// headers stay in the block files, which are not read.
#pragma once

#include "cache/CacheEntry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire {

// "f_" followed by six hex digits.
bool IsBlockfileBodyName(std::string_view name);

// Takes the file `fileName`, `fileSize` bytes long, as an external body file when its name has
// that form and the folder holds the cache's "index" and "data_0" files. The whole file is the
// body; its total size is unknown. Returns false otherwise.
bool ReadChromiumBlockfile(const std::string& fileName, std::int64_t fileSize,
                           TCacheEntry& entry);

} // namespace sonavire
