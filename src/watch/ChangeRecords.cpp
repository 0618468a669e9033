#include "watch/ChangeRecords.h"

#include "util/zepText.h"

namespace sonavire {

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

void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory, bool active,
                     const TFileDealMethod& callback) {
    // The pending operation; a new-name record raises while it is a rename, with the old name
    // it came with (a further new name raises again).
    TFileOperation pending = opAdded;
    std::string fileName1;
    const auto raise = [&](const std::string& fileName2) {
        if (callback && active) {
            callback(pending, fileName1, fileName2);
        }
    };
    ForEachChangeRecord(batch, [&](std::uint32_t action, std::u16string_view name) {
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
    });
}

} // namespace sonavire
