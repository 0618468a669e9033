// Bytes in gzip form, for tests that make compressed cache bodies (builds with zlib only).
#pragma once

#include <string>
#include <string_view>
#include <zlib.h>

namespace sonavire::test {

// `bytes` deflated at `level`, wrapped as zlib's `windowBits` says (15: a zlib stream; 15 + 16:
// a gzip member).
inline std::string Deflated(std::string_view bytes, int level, int windowBits) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `bytes` as one gzip member, at the best compression unless `level` says otherwise.
inline std::string Gzip(std::string_view bytes, int level = 9) {
    return Deflated(bytes, level, 15 + 16);
}

} // namespace sonavire::test
