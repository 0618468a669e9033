// CRC-32 as zlib computes it: the check value Chromium stores beside a body and each range of it.
// The build picks one source: Crc32_codecs.cpp (zlib) or Crc32_none.cpp where zlib is not built
// in, which computes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonavire {

// Whether this build computes CRC-32s (when not, stored ones go unchecked).
bool Crc32Available();

// The CRC-32 of the bytes fed so far, `crc` (0 to start) extended by `size` more bytes.
std::uint32_t UpdateCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

} // namespace sonavire
