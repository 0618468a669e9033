// IndexedDB values and keys on hostile bytes: the walk of a serialized value (after its envelope,
// snappy-decoded where it says so), a record key's text and a store's key/value pair. Every
// binary the walk finds must lie inside the value it walked; nothing may read past its input.
#include "FuzzSupport.h"
#include "cache/ChromiumIdbValue.h"
#include "cache/Snappy.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace sonavire;

namespace {

void Walk(std::string_view value) {
    const TIdbValueWalk walk = WalkIdbValue(value);
    SONAVIRE_FUZZ_CHECK(walk.Complete == walk.Why.empty());
    for (const TIdbBinary& part : walk.Parts) {
        if (part.InValue()) {
            SONAVIRE_FUZZ_CHECK(part.Offset <= value.size() &&
                                part.Length <= value.size() - part.Offset);
        }
    }
    const TIdbBinary* largest = LargestInlineBinary(walk);
    SONAVIRE_FUZZ_CHECK(largest == nullptr || largest->InValue());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Walk(bytes);
    const TIdbEnvelope envelope = ReadIdbEnvelope(bytes);
    SONAVIRE_FUZZ_CHECK(envelope.Start <= bytes.size());
    if (envelope.Kind == TIdbEnvelope::Snappy) {
        std::string value, why;
        // A small bound: a hostile length is refused before any output is made.
        if (SnappyUncompress(bytes.substr(envelope.Start), value, 1 << 20, why)) {
            SONAVIRE_FUZZ_CHECK(value.size() <= (1u << 20));
            Walk(value);
        } else {
            SONAVIRE_FUZZ_CHECK(!why.empty());
        }
    }
    IdbKeyText(bytes);
    // The input split in two at its first byte's count: a key and its value.
    if (size > 0) {
        const std::size_t split = std::min<std::size_t>(data[0], size - 1);
        TIdbStoreContents contents;
        TakeIdbPair(bytes.substr(1, split), bytes.substr(1 + split), contents);
        for (const TIdbRecord& record : contents.Records) {
            SONAVIRE_FUZZ_CHECK(record.Value.size() <= size &&
                                record.ValueAt <= record.Value.size());
        }
    }
    return 0;
}
