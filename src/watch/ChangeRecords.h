// Change records: the change kinds and change event that cross from the watcher into the window,
// and the decoding of one batch of change records into those events. Both change ports (the
// Windows one and the inotify one) deliver their changes in this one record layout, so this one
// decoder serves both.
#pragma once

#include "util/zepText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sonavire {

enum TFileOperation { opAdded, opRemoved, opModified, opRenamed };

// FileName1 is the full path of the affected file (for a rename, the old path); FileName2 is
// empty except for a rename, where it holds the new path.
using TFileDealMethod = std::function<void(
    TFileOperation fileOperation, const std::string& fileName1, const std::string& fileName2)>;

// Change-record actions, as the operating system numbers them.
enum TChangeAction : std::uint32_t {
    kActionAdded = 1,
    kActionRemoved = 2,
    kActionModified = 3,
    kActionRenamedOldName = 4,
    kActionRenamedNewName = 5,
};

// The size of one batch of change records.
inline constexpr std::size_t kChangeBatchSize = 4096;
// A record's fixed part: NextEntryOffset, Action, FileNameLength (each a little-endian u32).
inline constexpr std::size_t kChangeRecordHeaderSize = 12;

// Calls `record(action, name)` for each record of one batch of FILE_NOTIFY_INFORMATION records
// (little-endian: NextEntryOffset, Action, FileNameLength in bytes, then the UTF-16 name), in
// order, `name` being a std::u16string_view valid during the call. A damaged batch (a record or
// name that runs past the buffer or into the next record) gives the records that were whole
// before the damage and stops there.
template <class TRecordMethod>
void ForEachChangeRecord(std::span<const std::uint8_t> batch, TRecordMethod&& record) {
    const auto u32 = [&batch](std::size_t at) {
        return static_cast<std::uint32_t>(batch[at]) |
               (static_cast<std::uint32_t>(batch[at + 1]) << 8) |
               (static_cast<std::uint32_t>(batch[at + 2]) << 16) |
               (static_cast<std::uint32_t>(batch[at + 3]) << 24);
    };
    std::u16string name;
    for (std::size_t offset = 0;;) {
        if (batch.size() - offset < kChangeRecordHeaderSize) {
            return;
        }
        const std::uint32_t next = u32(offset);
        const std::uint32_t action = u32(offset + 4);
        const std::uint32_t nameLength = u32(offset + 8);
        const std::size_t room = batch.size() - offset - kChangeRecordHeaderSize;
        if (nameLength > room || (next != 0 && next < kChangeRecordHeaderSize + nameLength)) {
            return; // the name runs past the buffer or into the next record
        }
        const std::uint8_t* text = batch.data() + offset + kChangeRecordHeaderSize;
        name.resize(nameLength / 2);
        for (std::size_t k = 0; k < name.size(); ++k) {
            name[k] = static_cast<char16_t>(text[2 * k] | (text[2 * k + 1] << 8));
        }
        record(action, std::u16string_view(name));
        if (next == 0 || next > batch.size() - offset) {
            return;
        }
        offset += next;
    }
}

// `directory` (ending in a separator) followed by the name, trimmed when `trim` (the platform's
// rule: on Windows, not on Linux, where a name may begin or end with a space); empty for an empty
// name.
std::string MakeFullPath(std::string_view directory, std::string_view name,
                         bool trim = kTrimRecordNames);

// Decodes one batch of FILE_NOTIFY_INFORMATION records (little-endian: NextEntryOffset, Action,
// FileNameLength in bytes, then the UTF-16 name relative to `directory`) and raises `callback`
// for each change, in record order, when `active` is true and `callback` is assigned. A rename
// is raised once, from its old-name record and the new-name record that follows it.
// A damaged batch (a record or name that runs past the buffer or into the next record) raises
// the records that were whole before the damage and stops there.
void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory, bool active,
                     const TFileDealMethod& callback);

} // namespace sonavire
