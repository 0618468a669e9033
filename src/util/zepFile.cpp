#include "util/zepFile.h"

namespace sonavire {

// The 32-bit size is the 64-bit one's low 32 bits, on every system.
bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size) {
    std::int64_t wide = size;
    const bool ok = GetFileFacts(fileName, created, modified, wide);
    size = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    return ok;
}

} // namespace sonavire
