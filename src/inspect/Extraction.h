// Taking music out: a cache entry's body written to a file of its own (its ranges joined, its
// content coding undone), or a plain file copied.
#pragma once

#include "inspect/MusicFacts.h"
#include "util/zepError.h"

#include <cstdint>
#include <string>

namespace sonavire {

enum class TExtractStatus {
    Whole,   // the entry's whole body was written
    Partial, // the body runs short of what the entry states: written as far as it runs
    Failed,  // nothing written: Error says why
};
struct TExtractResult {
    TExtractStatus Status = TExtractStatus::Failed;
    std::int64_t Bytes = 0; // bytes written
    // Why nothing was written, for callers that say so in words of their own: by its code
    // NotMusic (the entry's body holds no music: no bytes, or bytes of no audio format),
    // TooLarge (undoing its content coding goes past the decoded size limit), Damaged (the bytes
    // read differ from the CRC-32 the entry stores for them: the browser changed the entry while
    // it was copied, or it is damaged), Encrypted (a stream that cannot be decrypted here); else
    // the target that cannot be created or written, or the reader's words on what cannot be read.
    TError Error;
};

// Writes the body of `facts`' entry (its ranges joined, its content coding undone) to `target`:
// with `failIfExists` an existing name of any kind is left alone and the write fails; a write
// that fails leaves no file. An entry whose facts say it holds no music, or whose copy would
// hold no bytes, is not written (NotMusic). A plain file is copied as it is. Never throws.
TExtractResult ExtractBody(const TMusicFacts& facts, const std::string& target, bool failIfExists);

} // namespace sonavire
