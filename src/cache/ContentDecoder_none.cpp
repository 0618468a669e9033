#include "cache/ContentDecoder.h"

namespace sonavire {

std::unique_ptr<TContentDecoder> MakeContentDecoder(std::string_view coding, std::string& error) {
    const bool known = coding == "gzip" || coding == "x-gzip" || coding == "deflate" ||
                       coding == "br" || coding == "zstd";
    error = known ? "Content-Encoding " + std::string(coding) +
                        " cannot be decoded: this build has no decompression libraries"
                  : "unknown Content-Encoding: " + std::string(coding);
    return nullptr;
}

} // namespace sonavire
