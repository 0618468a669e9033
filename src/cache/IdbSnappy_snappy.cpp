/*
 * Decodes raw snappy blocks with libsnappy, doing the cheap checks first: the stated length, then
 * the block's structure, and only then the allocation and the decoding. A refusal returns false
 * with its reason in `error`.
 */
#include "cache/IdbSnappy.h"

#include <new>
#include <snappy.h>

namespace sonavire {

bool IdbSnappyAvailable() {
    return true;
}

bool UncompressIdbSnappy(std::string_view block, std::string& out, std::size_t maxSize,
                         std::string& error) {
    std::size_t length = 0;
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &length)) {
        error = "the compressed value has no sound length";
        return false;
    }
    if (length > maxSize) {
        error = "the compressed value states " + std::to_string(length) + " bytes, more than the " +
                std::to_string(maxSize) + " allowed";
        return false;
    }
    // Checked before any output is made, so a damaged block costs no memory.
    if (!snappy::IsValidCompressedBuffer(block.data(), block.size())) {
        error = "the compressed value is damaged";
        return false;
    }
    // A length within `maxSize` may still be more than the process can get; that too is reported
    // as an unreadable value.
    try {
        out.resize(length);
    } catch (const std::bad_alloc&) {
        error = "no memory for the value's " + std::to_string(length) + " bytes";
        return false;
    }
    if (!snappy::RawUncompress(block.data(), block.size(), out.data())) {
        // The resize has already given `out` its full length, so it is emptied rather than left
        // with partial output.
        out.clear();
        error = "the compressed value is damaged";
        return false;
    }
    return true;
}

} // namespace sonavire
