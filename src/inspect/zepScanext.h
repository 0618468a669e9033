// Content sniffing: the extension a file should have, judged from its first bytes.
#pragma once

#include <string>

namespace sonavire {

// Returns ".wav" (RIFF WAVE), ".mp3" (ID3v2 tag at the start), ".wma" (ASF header) or ".exe"
// ("MZ"), tested in that order on the first 50 bytes; empty when none holds or the file does
// not exist. When the file exists but cannot be read, returns the name's own extension.
// Never throws.
std::string ScanExt(const std::string& fileName);

} // namespace sonavire
