// Writes change records into a batch buffer in the layout DispatchChanges reads: what a change
// port that does not get the records from the system (the inotify one) fills its batches with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "watch/ChangeRecords.h"

namespace sonavire {

// Each record is 4-byte aligned and linked to the one before it.
class TChangeBatchWriter {
public:
    explicit TChangeBatchWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    // The bytes one record with a name of `nameUnits` UTF-16 units takes, padding included.
    static std::size_t RecordSize(std::size_t nameUnits);
    // Appends a record; false (and nothing written) when it does not fit.
    bool Append(std::uint32_t action, std::u16string_view name);
    // Bytes used so far.
    std::size_t Size() const { return used_; }
    bool Empty() const { return used_ == 0; }

private:
    std::span<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::size_t last_ = 0; // offset of the last record written
};

} // namespace sonavire
