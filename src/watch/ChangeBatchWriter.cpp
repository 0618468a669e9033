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

void TChangeQueue::Push(std::uint32_t action, std::u16string name) {
    records_.push_back(TRecord{false, action, std::move(name), false});
}

void TChangeQueue::PushRename(std::u16string oldName, std::u16string newName) {
    records_.push_back(TRecord{false, kActionRenamedOldName, std::move(oldName), true});
    records_.push_back(TRecord{false, kActionRenamedNewName, std::move(newName), false});
}

void TChangeQueue::PushLost() {
    records_.push_back(TRecord{true, 0, {}, false});
}

bool TChangeQueue::TakeBatch(std::span<std::uint8_t> batch, std::size_t& bytes,
                             std::vector<std::uint8_t>& oversized) {
    if (records_.empty()) {
        return false;
    }
    TChangeBatchWriter writer(batch);
    while (!records_.empty()) {
        const TRecord& head = records_.front();
        if (head.Lost) {
            if (writer.Empty()) {
                records_.pop_front();
            }
            break; // a loss is a batch of its own
        }
        const bool pair = head.PairedWithNext && records_.size() > 1;
        std::size_t need = TChangeBatchWriter::RecordSize(head.Name.size());
        if (pair) {
            need += TChangeBatchWriter::RecordSize(records_[1].Name.size());
        }
        if (need > batch.size() - writer.Size()) {
            if (writer.Empty() && need > batch.size()) {
                // Too long for any batch of the reader's: alone, in a batch of its own size.
                oversized.assign(need, 0);
                TChangeBatchWriter own(oversized);
                for (int k = 0; k < (pair ? 2 : 1); ++k) {
                    own.Append(records_.front().Action, records_.front().Name);
                    records_.pop_front();
                }
                bytes = own.Size();
                return true;
            }
            break;
        }
        writer.Append(head.Action, head.Name);
        records_.pop_front();
        if (pair) {
            writer.Append(records_.front().Action, records_.front().Name);
            records_.pop_front();
        }
    }
    bytes = writer.Size();
    return true;
}

} // namespace sonavire
