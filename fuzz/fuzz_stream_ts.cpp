// Segment media from arbitrary bytes: the MPEG-TS demuxer feeding the audio frame filter, in
// pieces whose size the first byte picks; the same bytes as packed audio; and the fMP4 and
// WebM initialization parsers. Every frame passed on must be a whole, valid frame.
#include "FuzzSupport.h"
#include "stream/StreamMedia.h"

#include <algorithm>
#include <cstdint>

namespace {

struct TCheckedOutput {
    std::int64_t Bytes = 0;
    bool Emit(const unsigned char* data, std::size_t size) {
        std::size_t length = 0;
        sonavire::TAudioKey key;
        SONAVIRE_FUZZ_CHECK(sonavire::ParseAdtsHeader(data, size, length, key) ||
                            sonavire::ParseMp3Header(data, size, length, key));
        SONAVIRE_FUZZ_CHECK(length == size);
        Bytes += static_cast<std::int64_t>(size);
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = std::size_t{1} + data[0] * 7u;
    ++data;
    --size;

    TCheckedOutput fromTs;
    TAudioFrameFilter tsFrames(TAudioCodec::Unknown, [&](const unsigned char* d, std::size_t n) {
        return fromTs.Emit(d, n);
    });
    std::int64_t esBytes = 0;
    TTsDemuxer demuxer(
        [&](const unsigned char* d, std::size_t n) {
            esBytes += static_cast<std::int64_t>(n);
            return tsFrames.Write(d, n);
        },
        [&] { tsFrames.Break(); });
    for (std::size_t at = 0; at < size; at += piece) {
        if (at > 0 && at % (piece * 5) == 0) {
            demuxer.Restart();
        }
        if (!demuxer.Write(data + at, std::min(piece, size - at))) {
            break;
        }
    }
    tsFrames.Finish();
    SONAVIRE_FUZZ_CHECK(esBytes <= static_cast<std::int64_t>(size));
    SONAVIRE_FUZZ_CHECK(fromTs.Bytes <= esBytes);
    SONAVIRE_FUZZ_CHECK(demuxer.Packets() <= static_cast<std::int64_t>(size / 188 + 1));

    TCheckedOutput packed;
    TAudioFrameFilter frames(TAudioCodec::Unknown, [&](const unsigned char* d, std::size_t n) {
        return packed.Emit(d, n);
    });
    for (std::size_t at = 0; at < size; at += piece) {
        if (!frames.Write(data + at, std::min(piece, size - at))) {
            break;
        }
    }
    frames.Finish();
    SONAVIRE_FUZZ_CHECK(packed.Bytes + frames.Skipped() <= static_cast<std::int64_t>(size));

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TAudioKey mp4 = Mp4InitKey(bytes);
    const TAudioKey webm = WebmInitKey(bytes);
    SONAVIRE_FUZZ_CHECK(mp4.Detail.size() <= size + 200 && webm.Detail.size() <= size + 200);
    (void)Id3v2TagSize(data, size);
    return 0;
}
