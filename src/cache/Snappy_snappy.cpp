#include "cache/Snappy.h"

#include <new>
#include <snappy.h>

namespace sonavire {

bool SnappyAvailable() {
    return true;
}

bool SnappyUncompress(std::string_view block, std::string& out, std::size_t maxSize,
                      std::string& error) {
    std::size_t length = 0;
    if (!snappy::GetUncompressedLength(block.data(), block.size(), &length)) {
        error = "no snappy block (its length does not read)";
        return false;
    }
    // No element of a block gives more than 64 bytes from 3 (a copy with a 2-byte offset): a
    // block claiming more than that ratio allows is no block, and its claim is not allocated.
    if (length > maxSize || length / 22 > block.size()) {
        error = "a snappy block says it holds " + std::to_string(length) +
                " bytes, more than its place allows";
        return false;
    }
    // Checked before any output is made, so a damaged block costs no memory.
    if (!snappy::IsValidCompressedBuffer(block.data(), block.size())) {
        error = "a snappy block does not decode";
        return false;
    }
    try {
        out.resize(length);
    } catch (const std::bad_alloc&) {
        error = "no memory for a snappy block's " + std::to_string(length) + " bytes";
        return false;
    }
    if (!snappy::RawUncompress(block.data(), block.size(), out.data())) {
        out.clear();
        error = "a snappy block does not decode";
        return false;
    }
    return true;
}

} // namespace sonavire
