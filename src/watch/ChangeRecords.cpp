#include "watch/ChangeRecords.h"

#include "util/zepText.h"

namespace sonavire {
namespace {

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

} // namespace

std::string MakeFullPath(std::string_view directory, std::string_view name, bool trim) {
    const std::string trimmed = trim ? Trim(name) : std::string(name);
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
    // The pending operation; a new-name record raises while it is a rename, with the old name
    // it came with (a further new name raises again).
    TFileOperation pending = opAdded;
    std::string fileName1;
    std::u16string name;
    const auto raise = [&](const std::string& fileName2) {
        if (callback && active) {
            callback(pending, fileName1, fileName2);
        }
    };
    for (std::size_t offset = 0;;) {
        if (batch.size() - offset < kChangeRecordHeaderSize) {
            return;
        }
        const std::uint32_t next = ReadU32(batch, offset);
        const std::uint32_t action = ReadU32(batch, offset + 4);
        const std::uint32_t nameLength = ReadU32(batch, offset + 8);
        const std::size_t room = batch.size() - offset - kChangeRecordHeaderSize;
        if (nameLength > room || (next != 0 && next < kChangeRecordHeaderSize + nameLength)) {
            return; // the name runs past the buffer or into the next record
        }
        const std::uint8_t* text = batch.data() + offset + kChangeRecordHeaderSize;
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

} // namespace sonavire
