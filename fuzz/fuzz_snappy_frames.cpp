// Firefox's page storage formats on damaged and hostile bytes: the input as a snappy-framed body
// (indexed, then read whole and in pieces: never more bytes than the index gave, a failure
// being -1 with a reason), as one raw snappy block (a record's value), as a structured clone
// (a buffer found lies inside it) and as an IndexedDB key.
#include "FuzzSupport.h"
#include "cache/FirefoxPageStorage.h"
#include "cache/SnappyFrames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace sonavire;

void Frames(std::string_view input) {
    TSnappyFrames frames;
    const auto status = frames.Index(
        [input](std::int64_t offset, void* buffer, std::size_t count) -> std::int64_t {
            if (offset < 0 || offset > static_cast<std::int64_t>(input.size())) {
                return -1;
            }
            const std::size_t take =
                std::min(count, input.size() - static_cast<std::size_t>(offset));
            std::memcpy(buffer, input.data() + offset, take);
            return static_cast<std::int64_t>(take);
        },
        static_cast<std::int64_t>(input.size()));
    if (status != TSnappyFrames::Ok) {
        SONAVIRE_FUZZ_CHECK(frames.Size() == 0 && !frames.ErrorText().empty());
        return;
    }
    // Every chunk gives at most 64 KiB from at least 5 bytes of the file.
    SONAVIRE_FUZZ_CHECK(frames.Size() <= static_cast<std::int64_t>(input.size()) / 5 * 65536);
    std::string out(static_cast<std::size_t>(frames.Size()), '\0');
    const std::int64_t whole = frames.ReadAt(0, out.data(), out.size());
    SONAVIRE_FUZZ_CHECK(whole == frames.Size() || (whole == -1 && !frames.ErrorText().empty()));
    char piece[777];
    for (std::int64_t at = 0; whole >= 0 && at < frames.Size(); at += 5000) {
        const std::int64_t got = frames.ReadAt(at, piece, sizeof piece);
        SONAVIRE_FUZZ_CHECK(got >= 0 && got <= static_cast<std::int64_t>(sizeof piece));
        SONAVIRE_FUZZ_CHECK(std::memcmp(piece, out.data() + at, static_cast<std::size_t>(got)) ==
                            0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Frames(input);

    std::string value, error;
    if (SnappyUncompress(input, value, std::size_t{1} << 20, error)) {
        SONAVIRE_FUZZ_CHECK(value.size() <= (std::size_t{1} << 20));
    } else {
        SONAVIRE_FUZZ_CHECK(!error.empty());
    }

    for (std::string_view clone : {input, std::string_view(value)}) {
        TCloneFacts facts;
        if (WalkStructuredClone(clone, facts)) {
            SONAVIRE_FUZZ_CHECK(facts.BufferOffset <= clone.size() &&
                                facts.BufferLength <= clone.size() - facts.BufferOffset);
        }
    }
    std::string key;
    DecodeFirefoxIdbKey(input, key);
    return 0;
}
