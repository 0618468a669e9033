// A body stored with a content coding, read at any offset as its decoded bytes: for readers that
// walk a body's structures where they lie (the tag reader), which a coded body cannot give in
// place. Nothing is written anywhere: the decoded bytes are held in memory as far as a read
// needs them, and the decoding runs again from the start for a read outside what is held.
#pragma once

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"

namespace sonavire {

// How a decoded body holds its bytes: its first HeadBytes and its last TailBytes from the first
// decoding; any other read decodes again, holding WindowBytes (or the read's size, when larger)
// from the read's offset on. At most MaxRedecodes such decodings, then reads fail, so that a
// body laid out to be read all over cannot cost more than a few decodings of itself.
struct TDecodedHolding {
    std::int64_t HeadBytes = 1 << 20;
    std::int64_t TailBytes = 128 * 1024;
    std::int64_t WindowBytes = 4 << 20;
    int MaxRedecodes = 8;
};

// Opens `body` on the entry's body with its Content-Encoding undone (as CopyBody undoes it,
// within `limits`): its size is the decoded size, found by decoding it once. An entry stored
// without a coding is opened in place (TBodyReader::Open). False when the body cannot be opened,
// its coding cannot be undone, it decodes past the limits or differs from a CRC-32 the entry stores
// for it. A body the cache holds only part of is the bytes it decodes to as far as it runs. Never
// throws.
bool OpenDecodedBody(const TCacheEntry& entry, TBodyReader& body, const TDecodeLimits& limits = {},
                     const TDecodedHolding& holding = {});

} // namespace sonavire
