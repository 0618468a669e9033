#include "watch/ChangeBatchWriter.h"

namespace sonavire {
namespace {

void WriteU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

} // namespace

std::size_t TChangeBatchWriter::RecordSize(std::size_t nameUnits) {
    return (kChangeRecordHeaderSize + nameUnits * 2 + 3) & ~std::size_t{3};
}

bool TChangeBatchWriter::Append(std::uint32_t action, std::u16string_view name) {
    const std::size_t size = RecordSize(name.size());
    if (size > buffer_.size() - used_) {
        return false;
    }
    if (used_ != 0) {
        WriteU32(buffer_, last_, static_cast<std::uint32_t>(used_ - last_));
    }
    WriteU32(buffer_, used_, 0);
    WriteU32(buffer_, used_ + 4, action);
    WriteU32(buffer_, used_ + 8, static_cast<std::uint32_t>(name.size() * 2));
    std::size_t at = used_ + kChangeRecordHeaderSize;
    for (char16_t unit : name) {
        buffer_[at++] = static_cast<std::uint8_t>(unit);
        buffer_[at++] = static_cast<std::uint8_t>(unit >> 8);
    }
    while (at < used_ + size) {
        buffer_[at++] = 0;
    }
    last_ = used_;
    used_ += size;
    return true;
}

} // namespace sonavire
