#include "util/zepStream.h"

#include <algorithm>
#include <cstring>

namespace sonavire {

TStreamReader::TStreamReader(TFileStream& stream, std::size_t blockSize)
    : stream_(stream), size_(stream.Size()),
      block_(std::make_unique_for_overwrite<unsigned char[]>(blockSize)), blockSize_(blockSize) {}

bool TStreamReader::Read(void* buffer, std::size_t count) {
    if (position_ < 0 || size_ < 0 || static_cast<std::int64_t>(count) > size_ - position_) {
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const bool inBlock = position_ >= blockStart_ &&
                             position_ < blockStart_ + static_cast<std::int64_t>(blockLength_);
        if (!inBlock) {
            const std::int64_t got = stream_.ReadAt(position_, block_.get(), blockSize_);
            if (got <= 0) {
                return false;
            }
            blockStart_ = position_;
            blockLength_ = static_cast<std::size_t>(got);
        }
        const auto offset = static_cast<std::size_t>(position_ - blockStart_);
        const std::size_t n = std::min(count, blockLength_ - offset);
        std::memcpy(out, block_.get() + offset, n);
        out += n;
        count -= n;
        position_ += static_cast<std::int64_t>(n);
    }
    return true;
}

bool TStreamReader::ReadU16(std::uint16_t& value) {
    unsigned char b[2];
    if (!Read(b, sizeof b)) {
        return false;
    }
    value = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool TStreamReader::ReadU32(std::uint32_t& value) {
    unsigned char b[4];
    if (!Read(b, sizeof b)) {
        return false;
    }
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

} // namespace sonavire
