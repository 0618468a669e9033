#include "cache/Crc32.h"

namespace sonavire {

bool Crc32Available() {
    return false;
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const unsigned char* /*data*/, std::size_t /*size*/) {
    return crc;
}

} // namespace sonavire
