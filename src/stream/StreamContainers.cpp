/*
 * Keeps the table of stream containers and answers each question about them by walking it. A
 * segment's container is found in one of three ways: from its first bytes, where every row with a
 * sniffer bids and the highest bid wins; from its URL's suffix; or, when it has an initialization
 * segment, from the MIME types. The resulting id leads back to its row through ContainerRow, and
 * the row's function pointers and flags tell callers how to join and name the result. The table is
 * constant, so the lookups share no changing state and may be called in any order.
 */
#include "stream/StreamContainers.h"

#include "media/MediaHeaders.h"

#include <algorithm>
#include <array>

namespace sonavire {
namespace {

const unsigned char* Bytes(std::string_view head) {
    return reinterpret_cast<const unsigned char*>(head.data());
}

// ---------------------------------------------------------------------------------------------
// fragmented MP4: a box header whose type starts an init or a media segment

TAudioFormat Fmp4Format(TAudioCodec) {
    return TAudioFormat::Mp4;
}

// The bids are only meaningful against each other: 90 stands above a WebM signature (80) and a
// lone frame header (50), and below two transport stream sync bytes (100). A changed number has to
// be weighed against the other sniffers.
int SniffFmp4(std::string_view head) {
    for (const std::string_view type : {"ftyp", "styp", "moof", "sidx"}) {
        if (StartsWithMp4Box(head, type)) {
            return 90;
        }
    }
    return 0;
}

constexpr std::array<std::string_view, 3> kFmp4Suffixes = {".m4s", ".mp4", ".m4a"};

// ---------------------------------------------------------------------------------------------
// WebM: the EBML header's id

TAudioFormat WebmFormat(TAudioCodec) {
    return TAudioFormat::WebM;
}

int SniffWebm(std::string_view head) {
    return HasEbmlSignature(head) ? 80 : 0;
}

constexpr std::array<std::string_view, 1> kWebmSuffixes = {".webm"};

// ---------------------------------------------------------------------------------------------
// Packed audio: ADTS or MP3 frames, maybe behind ID3 tags (the HLS time stamp)

int SniffPackedAudio(std::string_view head) {
    std::size_t at = 0;
    // The size counts the whole tag, so it is also the offset of the first byte behind it: a
    // 73-byte tag puts the frame check at 73. A tag longer than the head is clamped to the head's
    // end, where no frame can be checked and the bid stays at 10.
    const std::int64_t tag = Id3v2TagSize(Bytes(head), head.size());
    if (tag > 0) {
        at = static_cast<std::size_t>(
            std::min<std::int64_t>(tag, static_cast<std::int64_t>(head.size())));
    }
    std::size_t length = 0;
    TAudioKey key;
    // Only one tag is stepped over. A second tag behind it is no frame header, so such a head bids
    // 10 as well.
    if (at < head.size() && (ParseAdtsHeader(Bytes(head) + at, head.size() - at, length, key) ||
                             ParseMp3Header(Bytes(head) + at, head.size() - at, length, key))) {
        return 50; // a frame header where the tags end
    }
    return tag > 0 ? 10 : 0; // a tag alone, below a bare transport stream sync byte
}

constexpr std::array<std::string_view, 2> kPackedAudioSuffixes = {".aac", ".mp3"};

// ---------------------------------------------------------------------------------------------
// MPEG-TS: the sync byte of two packets; the first one alone is the weakest sign

int SniffMpegTs(std::string_view head) {
    const unsigned char* p = Bytes(head);
    // The second packet's sync byte is at index 188, so 189 bytes are needed before it may be
    // read; the size test has to come first.
    if (head.size() >= 189 && p[0] == 0x47 && p[188] == 0x47) {
        return 100;
    }
    return head.size() >= 1 && p[0] == 0x47 ? 20 : 0;
}

constexpr std::array<std::string_view, 1> kMpegTsSuffixes = {".ts"};

// ---------------------------------------------------------------------------------------------

TAudioFormat NoFormat(TAudioCodec) {
    return TAudioFormat::None;
}

// Order matters here: the Unknown row must stay first, since kRows[0] is the answer when nothing
// fits, and on equal bids the earlier row wins. Fields a row leaves out keep the defaults of the
// header, so the WebM row has Tags None and the Unknown row has no sniffer.
const TStreamContainerRow kRows[] = {
    {.Id = TStreamContainer::Unknown, .Name = "unknown", .Format = NoFormat},
    {.Id = TStreamContainer::Fmp4,
     .Name = "fmp4",
     .Format = Fmp4Format,
     .UrlSuffixes = kFmp4Suffixes,
     .Sniff = SniffFmp4,
     .InitSegment = true,
     .InitDefault = true,
     .DashMimeType = "audio/mp4",
     .Framing = TStreamFraming::AsIs,
     .InitKey = Mp4InitKey,
     .Tags = TAudioFormat::Mp4},
    {.Id = TStreamContainer::WebM,
     .Name = "webm",
     .Format = WebmFormat,
     .UrlSuffixes = kWebmSuffixes,
     .Sniff = SniffWebm,
     .InitSegment = true,
     .DashMimeType = "audio/webm",
     .Framing = TStreamFraming::AsIs,
     .InitKey = WebmInitKey},
    {.Id = TStreamContainer::PackedAudio,
     .Name = "packed-audio",
     .Format = FramesFormat,
     .UrlSuffixes = kPackedAudioSuffixes,
     .Sniff = SniffPackedAudio,
     .Framing = TStreamFraming::AudioFrames,
     .Tags = TAudioFormat::Mp3},
    {.Id = TStreamContainer::MpegTs,
     .Name = "mpeg-ts",
     .Format = FramesFormat,
     .UrlSuffixes = kMpegTsSuffixes,
     .Sniff = SniffMpegTs,
     .Framing = TStreamFraming::TransportStream},
};

} // namespace

std::span<const TStreamContainerRow> StreamContainers() {
    return kRows;
}

const TStreamContainerRow& ContainerRow(TStreamContainer container) {
    for (const TStreamContainerRow& row : kRows) {
        if (row.Id == container) {
            return row;
        }
    }
    return kRows[0];
}

std::string_view StreamContainerName(TStreamContainer container) {
    return ContainerRow(container).Name;
}

TStreamContainer SniffContainer(std::string_view head) {
    TStreamContainer best = TStreamContainer::Unknown;
    int bestBid = 0;
    for (const TStreamContainerRow& row : kRows) {
        const int bid = row.Sniff != nullptr ? row.Sniff(head) : 0;
        // Strictly greater: a bid of 0 never replaces Unknown, and a later row cannot take a tie
        // from an earlier one.
        if (bid > bestBid) {
            best = row.Id;
            bestBid = bid;
        }
    }
    return best;
}

TStreamContainer ContainerFromUrl(std::string_view url) {
    // Without a '?' find gives npos and the whole URL is kept. With one, "seg7.ts?name=a.mp4" is
    // cut to "seg7.ts" and gives MpegTs, not Fmp4.
    url = url.substr(0, url.find('?'));
    for (const TStreamContainerRow& row : kRows) {
        for (const std::string_view suffix : row.UrlSuffixes) {
            if (url.ends_with(suffix)) {
                return row.Id;
            }
        }
    }
    return TStreamContainer::Unknown;
}

TStreamContainer InitSegmentContainer(std::span<const std::string_view> mimeTypes) {
    const TStreamContainerRow* fallback = &kRows[0];
    for (const TStreamContainerRow& row : kRows) {
        if (row.InitDefault) {
            fallback = &row;
            break;
        }
    }
    // This has to come before the loop below: all_of is true for an empty range, so without it the
    // first row with a MIME type would win by its position, not by InitDefault.
    if (mimeTypes.empty()) {
        return fallback->Id;
    }
    for (const TStreamContainerRow& row : kRows) {
        // All types must agree on one row. Two "audio/webm" give WebM; "audio/mp4" with
        // "audio/webm" matches no row and gives the InitDefault row.
        if (row.InitSegment && !row.DashMimeType.empty() &&
            std::all_of(mimeTypes.begin(), mimeTypes.end(),
                        [&](std::string_view type) { return type == row.DashMimeType; })) {
            return row.Id;
        }
    }
    return fallback->Id;
}

} // namespace sonavire
