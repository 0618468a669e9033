#include "util/zepStream.h"

#include <algorithm>
#include <cstring>

namespace sonavire {

bool TFileStream::ReadAhead(std::span<char> buffer) {
    kept_ = nullptr;
    keptLength_ = 0;
    keptWhole_ = false;
    const std::int64_t got = ReadAt(0, buffer.data(), buffer.size());
    if (got < 0) {
        return false;
    }
    kept_ = buffer.data();
    keptLength_ = static_cast<std::size_t>(got);
    keptWhole_ = keptLength_ < buffer.size();
    return true;
}

bool TFileStream::ReadKept(std::int64_t offset, void* buffer, std::size_t count,
                           std::int64_t& got) const {
    const auto kept = static_cast<std::int64_t>(keptLength_);
    if (kept == 0 || offset < 0 ||
        (!keptWhole_ && (offset > kept || static_cast<std::int64_t>(count) > kept - offset))) {
        return false;
    }
    got = std::clamp<std::int64_t>(kept - offset, 0, static_cast<std::int64_t>(count));
    if (got > 0) {
        std::memcpy(buffer, kept_ + offset, static_cast<std::size_t>(got));
    }
    return true;
}

bool TFileStream::ReadKept(std::int64_t offset, std::span<const TPiece> pieces,
                           std::int64_t& got) const {
    std::size_t total = 0;
    for (const TPiece& piece : pieces) {
        total += piece.Count;
    }
    const auto kept = static_cast<std::int64_t>(keptLength_);
    if (kept == 0 || offset < 0 ||
        (!keptWhole_ && (offset > kept || static_cast<std::int64_t>(total) > kept - offset))) {
        return false;
    }
    got = 0;
    for (const TPiece& piece : pieces) {
        const std::int64_t at = offset + got;
        const std::int64_t here =
            std::clamp<std::int64_t>(kept - at, 0, static_cast<std::int64_t>(piece.Count));
        if (piece.Buffer != nullptr && here > 0) {
            std::memcpy(piece.Buffer, kept_ + at, static_cast<std::size_t>(here));
        }
        got += here;
        if (here < static_cast<std::int64_t>(piece.Count)) {
            break;
        }
    }
    return true;
}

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
