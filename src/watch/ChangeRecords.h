// Change records: the change kinds and change event that cross from the watcher into the window,
// and the decoding of one batch of change records into those events. Both change ports (the
// Windows one and the inotify one) deliver their changes in this one record layout, so this one
// decoder serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/zepText.h"

namespace sonavire {

enum TFileOperation { opAdded, opRemoved, opModified, opRenamed };

// FileName1 is the full path of the affected file (for a rename, the old path); FileName2 is
// empty except for a rename, where it holds the new path.
using TFileDealMethod = std::function<void(TFileOperation fileOperation,
                                           const std::string& fileName1,
                                           const std::string& fileName2)>;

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
void DispatchChanges(std::span<const std::uint8_t> batch, std::string_view directory,
                     bool active, const TFileDealMethod& callback);

} // namespace sonavire
