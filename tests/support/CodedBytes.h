// Bytes in each HTTP content coding a cached body may be stored in (gzip, deflate, br, zstd),
// made in one call each, for tests that store coded bodies (builds with the media libraries).
#pragma once

#include "GzipBytes.h"

#include <brotli/encode.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <zlib.h>
#include <zstd.h>

namespace sonavire::test {

// `bytes` in one coding ("gzip", "deflate" as zlib's stream, "br", "zstd"); a list such as
// "gzip, br" applies each in turn, as a Content-Encoding lists them.
inline std::string CodedBytes(std::string_view coding, std::string_view bytes) {
    if (const std::size_t comma = coding.find(','); comma != std::string_view::npos) {
        std::string_view rest = coding.substr(comma + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        return CodedBytes(rest, CodedBytes(coding.substr(0, comma), bytes));
    }
    std::string out;
    if (coding == "gzip" || coding == "deflate") {
        out = Deflated(bytes, 9, coding == "gzip" ? 15 + 16 : 15);
    } else if (coding == "br") {
        std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
        out.resize(size);
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
        out.resize(size);
    } else if (coding == "zstd") {
        out.resize(ZSTD_compressBound(bytes.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    } else {
        throw std::invalid_argument("no encoder for " + std::string(coding));
    }
    return out;
}

} // namespace sonavire::test
