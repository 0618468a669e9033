// Writes change records into batches in the layout DispatchChanges reads: the record writer, and
// the queue of records a change port keeps for its reader, packed into the reader's batches.
#pragma once

#include "watch/ChangeRecords.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The change records a port holds until its reader reads them, in the order they came, and the
// packing of them into the reader's batches. Used on the waiting thread only.
class TChangeQueue {
public:
    // Past this many records (about 30 MB of names) a port counts further changes as lost, as
    // when the system's own queue overflows.
    static constexpr std::size_t kMaxRecords = 262144;

    // One record; `name` is relative to the watched folder.
    void Push(std::uint32_t action, std::u16string name);
    // A rename within the tree: its old and new name, which always come in one batch.
    void PushRename(std::u16string oldName, std::u16string newName);
    // Changes were lost here: the reader gets an all-zero batch of its own at this point.
    void PushLost();

    bool Empty() const { return records_.empty(); }
    std::size_t Size() const { return records_.size(); }
    // The last record queued says that changes were lost.
    bool EndsWithLoss() const { return !records_.empty() && records_.back().Lost; }
    void Clear() { records_.clear(); }

    // Takes the next batch out of the queue: as many records from its head as fit in `batch`,
    // written there in order (the rest of `batch` untouched, so a zeroed buffer stays zeroed
    // behind them). A rename's two records are never split; a loss marker comes alone (nothing
    // written: its batch is all zeros); a record, or rename pair, too long for a batch of
    // `batch`'s size comes alone in `oversized`, made to its size, and `batch` is left as it is.
    // Returns the bytes written (into `oversized` when that was filled, else into `batch`);
    // false when nothing waits.
    bool TakeBatch(std::span<std::uint8_t> batch, std::size_t& bytes,
                   std::vector<std::uint8_t>& oversized);

private:
    struct TRecord {
        bool Lost = false; // stands for an all-zero batch
        std::uint32_t Action = 0;
        std::u16string Name;
        bool PairedWithNext = false; // an old name: its new name must go in the same batch
    };
    std::deque<TRecord> records_;
};

} // namespace sonavire
