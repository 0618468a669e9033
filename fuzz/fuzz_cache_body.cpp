// A body from arbitrary bytes: content decoding under its size cap (every stage of a nested
// coding), the format sniffer and TagLib reading tags through the bounded view of the body
// stream. The first byte picks the content coding, the second the format handed to the tag
// reader (or the sniffed one); the rest is the body.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "inspect/AudioFormat.h"
#include "inspect/BodyTags.h"
#include "inspect/TagBounds.h"
#include "util/zepText.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    if (size < 2) {
        return 0;
    }
    static constexpr const char* kCodings[] = {"",     "gzip",     "deflate",       "br",
                                               "zstd", "gzip, br", "gzip, zstd, br"};
    const char* coding = kCodings[data[0] % 7];
    const unsigned formatPick = data[1] % 12;
    const std::string& file = fuzz::WriteInputFile(data + 2, size - 2);
    TBodyReader body;
    SONAVIRE_FUZZ_CHECK(body.OpenFile(file));
    SONAVIRE_FUZZ_CHECK(body.Size() == static_cast<std::int64_t>(size - 2));

    const TDecodeLimits limits{.MaxOutput = 1 << 20, .MaxRatio = 100, .RatioAllowance = 256 << 10};
    fuzz::TCountingSink sink;
    const TCopyResult copy = CopyBody(body, coding, sink, limits);
    SONAVIRE_FUZZ_CHECK(copy.BytesWritten == sink.Total);
    SONAVIRE_FUZZ_CHECK(copy.BytesWritten <= limits.MaxOutput);
    SONAVIRE_FUZZ_CHECK(copy.BytesWritten <=
                            copy.BytesRead * limits.MaxRatio + limits.RatioAllowance ||
                        *coding == '\0');
    if (*coding == '\0') {
        SONAVIRE_FUZZ_CHECK(copy.Status == TCopyStatus::Complete &&
                            copy.BytesWritten == body.Size());
    }
    SONAVIRE_FUZZ_CHECK((copy.Status == TCopyStatus::Complete) == !copy.Error);

    std::string head;
    ReadBodyHead(body, coding, kSniffHeadSize, head);
    SONAVIRE_FUZZ_CHECK(head.size() <= kSniffHeadSize);
    const TAudioFormat sniffed = SniffAudioFormat(head);
    const TAudioFormat format = formatPick <= 9 ? static_cast<TAudioFormat>(formatPick) : sniffed;
    const TTagView view = PlanTagRead(body, format);
    SONAVIRE_FUZZ_CHECK(view.Head >= 0 && view.Tail >= 0 && view.Length() <= body.Size());
    TMusicTags tags;
    if (ReadBodyTags(body, format, tags)) {
        SONAVIRE_FUZZ_CHECK(view.Readable);
        SONAVIRE_FUZZ_CHECK(IsValidUtf8(tags.Title) && IsValidUtf8(tags.Artist) &&
                            IsValidUtf8(tags.Album));
    } else {
        SONAVIRE_FUZZ_CHECK(tags.Empty());
    }
    return 0;
}
