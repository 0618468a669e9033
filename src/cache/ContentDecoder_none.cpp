#include "cache/ContentDecoder.h"

namespace sonavire {

std::unique_ptr<TContentDecoder> MakeContentDecoder(std::string_view coding, std::string& error) {
    error = "Content-Encoding " + std::string(coding) +
            " cannot be decoded: this build has no decompression libraries";
    return nullptr;
}

} // namespace sonavire
