#include "watch/FileSystemWatcher.h"

#include <optional>

#include "util/zepText.h"

namespace sonavire {
namespace {

constexpr std::size_t kRecordHeaderSize = 12; // NextEntryOffset, Action, FileNameLength

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void WriteU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

} // namespace

std::string MakeFullPath(std::string_view directory, std::string_view name) {
    const std::string trimmed = Trim(name);
    if (trimmed.empty()) {
        return {};
    }
    std::string full;
    full.reserve(directory.size() + trimmed.size());
    full.append(directory).append(trimmed);
    return full;
}

void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory,
                     bool active, const TFileDealMethod& callback) {
    std::optional<TFileOperation> pending;
    std::string fileName1;
    std::u16string name;
    const auto raise = [&](const std::string& fileName2) {
        if (callback && active) {
            callback(*pending, fileName1, fileName2);
        }
    };
    for (std::size_t offset = 0;;) {
        if (batch.size() - offset < kRecordHeaderSize) {
            return;
        }
        const std::uint32_t next = ReadU32(batch, offset);
        const std::uint32_t action = ReadU32(batch, offset + 4);
        const std::uint32_t nameLength = ReadU32(batch, offset + 8);
        const std::size_t room = batch.size() - offset - kRecordHeaderSize;
        if (nameLength > room || (next != 0 && next < kRecordHeaderSize + nameLength)) {
            return; // the name runs past the buffer or into the next record
        }
        const std::uint8_t* text = batch.data() + offset + kRecordHeaderSize;
        name.resize(nameLength / 2);
        for (std::size_t k = 0; k < name.size(); ++k) {
            name[k] = static_cast<char16_t>(text[2 * k] | (text[2 * k + 1] << 8));
        }
        std::string full = MakeFullPath(directory, Utf16ToUtf8(name));
        switch (action) {
        case kActionAdded:
        case kActionRemoved:
        case kActionModified:
            fileName1 = std::move(full);
            pending = static_cast<TFileOperation>(action - 1);
            raise({});
            break;
        case kActionRenamedOldName:
            fileName1 = std::move(full);
            pending = opRenamed;
            break;
        case kActionRenamedNewName:
            if (pending == opRenamed) {
                raise(full);
            }
            break;
        default:
            break;
        }
        if (next == 0 || next > batch.size() - offset) {
            return;
        }
        offset += next;
    }
}

std::size_t TChangeBatchWriter::RecordSize(std::size_t nameUnits) {
    return (kRecordHeaderSize + nameUnits * 2 + 3) & ~std::size_t{3};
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
    std::size_t at = used_ + kRecordHeaderSize;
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
