// Taking music out: a cache entry's body written to a file of its own (its ranges joined, its
// content coding undone), or a plain file copied.
#pragma once

#include <cstdint>
#include <string>

#include "inspect/MusicFacts.h"

namespace sonavire {

enum class TExtractStatus {
    Whole,   // the entry's whole body was written
    Partial, // the body runs short of what the entry states: written as far as it runs
    Failed,  // nothing written: ErrorText says why
};
struct TExtractResult {
    TExtractStatus Status = TExtractStatus::Failed;
    std::int64_t Bytes = 0; // bytes written
    std::string ErrorText;
};

// Writes the body of `facts`' entry (its ranges joined, its content coding undone) to `target`:
// with `failIfExists` an existing name of any kind is left alone and the write fails; a write
// that fails leaves no file. A plain file is copied as it is. Never throws.
TExtractResult ExtractBody(const TMusicFacts& facts, const std::string& target,
                           bool failIfExists);

} // namespace sonavire
