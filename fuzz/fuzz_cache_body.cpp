// A body from arbitrary bytes: content decoding under its size cap (every stage of a nested
// coding), the format sniffer and TagLib reading tags through the bounded view of the body
// stream. The first byte picks the content coding, the second the format handed to the tag
// reader (or the sniffed one); the rest is the body. A coded body is also read at any offset
// through its decoded bytes, as its tags are read, with small holdings so that reads are
// decoded again.
#include "CacheChecks.h"
#include "FuzzSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/DecodedBody.h"
#include "inspect/AudioFormat.h"
#include "inspect/BodyTags.h"
#include "inspect/TagBounds.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstdint>
#include <string>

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

    if (*coding != '\0' && body.Size() > 0) {
        TCacheEntry entry;
        entry.FilePath = file;
        entry.ContentEncoding = coding;
        entry.Body.push_back({0, body.Size(), 0, 0});
        TBodyReader decoded;
        const TDecodedHolding small{512, 512, 2048, 16};
        if (OpenDecodedBody(entry, decoded, limits, small)) {
            SONAVIRE_FUZZ_CHECK(copy.Status == TCopyStatus::Complete ||
                                copy.Status == TCopyStatus::Truncated);
            SONAVIRE_FUZZ_CHECK(decoded.Size() == copy.BytesWritten);
            // Its first bytes, read back to front so that reads fall outside the holdings, are
            // the head (or fail, once it has been decoded again as often as it may be).
            const std::size_t known =
                std::min(head.size(), static_cast<std::size_t>(decoded.Size()));
            for (std::size_t at = known; at > 0;) {
                const std::size_t from = at > 700 ? at - 700 : 0;
                std::string piece(at - from, '\0');
                const std::int64_t got =
                    decoded.ReadAt(static_cast<std::int64_t>(from), piece.data(), piece.size());
                SONAVIRE_FUZZ_CHECK(got == -1 || (got == static_cast<std::int64_t>(piece.size()) &&
                                                  piece == head.substr(from, piece.size())));
                at = from;
            }
            TMusicTags coded;
            if (ReadBodyTags(decoded, format, coded)) {
                SONAVIRE_FUZZ_CHECK(IsValidUtf8(coded.Title) && IsValidUtf8(coded.Artist) &&
                                    IsValidUtf8(coded.Album));
            }
        } else {
            SONAVIRE_FUZZ_CHECK(copy.Status != TCopyStatus::Complete);
        }
    }
    return 0;
}
