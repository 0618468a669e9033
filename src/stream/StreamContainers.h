// The containers stream segments come in, as one table: a row per container says everything the
// stream room and the music facts ask of it (its name, the joined file's extension, the URL
// suffixes that guess it, its bid on a segment's first bytes, whether it has an initialization
// segment and where that comes from, how its segments' bytes are joined, which key decides
// whether two segments join, and where its tags are). Everything that must choose a container
// asks the table; nothing else names one. A new container is a new row in StreamContainers.cpp
// with its own functions (and a new framing in StreamJoiner only when none of those here fits).
#pragma once

#include "media/Codecs.h"
#include "stream/StreamMedia.h"

#include <span>
#include <string_view>

namespace sonavire {

enum class TStreamContainer { Unknown, Fmp4, WebM, PackedAudio, MpegTs };

// How a segment's bytes become the joined file's.
enum class TStreamFraming {
    AsIs,            // as they are, after the initialization segment (fMP4, WebM)
    AudioFrames,     // the ID3 tags at each segment's start dropped, then whole ADTS/MP3 frames
    TransportStream, // the first audio stream's PES payload out of MPEG-TS packets, whole frames
};

struct TStreamContainerRow {
    TStreamContainer Id = TStreamContainer::Unknown;
    std::string_view Name = {}; // for reports: "fmp4", "webm", "packed-audio", "mpeg-ts"
    // The joined file's format (Mp4), which may depend on the codec (Aac or Mp3 frames); None
    // when unknown.
    TAudioFormat (*Format)(TAudioCodec audio) = nullptr;
    // Suffixes of a segment's URL path (its query dropped) that guess this container when no
    // segment is cached to be sniffed.
    std::span<const std::string_view> UrlSuffixes = {};
    // How surely a segment's first bytes (up to a few hundred kilobytes) are this container:
    // 0 not at all; the highest bid wins, the earlier row on a tie. Null: never sniffed.
    int (*Sniff)(std::string_view head) = nullptr;
    // The joined file starts with the first segment's initialization segment, as it is, and
    // two segments of different initialization segments join when those declare one InitKey.
    bool InitSegment = false;
    // The container of segments that have an initialization segment (an HLS EXT-X-MAP, a DASH
    // representation) when their MIME type does not name another.
    bool InitDefault = false;
    // The MIME type of DASH representations in this container; empty when DASH does not use it.
    std::string_view DashMimeType = {};
    TStreamFraming Framing = TStreamFraming::AsIs;
    // The audio key an initialization segment declares; null without an initialization segment
    // (the key then comes from the segment's first frames).
    TAudioKey (*InitKey)(std::string_view init) = nullptr;
    // The tag reader of the stream's tag part (TStreamDescription::TagPart): Mp4 for the MP4
    // metadata of an initialization segment, Mp3 for the ID3 tag in front of the first segment;
    // None when no tags are read.
    TAudioFormat Tags = TAudioFormat::None;
};

// Every row, the Unknown row first.
std::span<const TStreamContainerRow> StreamContainers();
// The row of `container` (the Unknown row for a value without one).
const TStreamContainerRow& ContainerRow(TStreamContainer container);

// The row's Name ("fmp4", "webm", "packed-audio", "mpeg-ts"...); "unknown" for Unknown.
std::string_view StreamContainerName(TStreamContainer container);
// The container a segment's first bytes show: the highest bid; Unknown when none bids.
TStreamContainer SniffContainer(std::string_view head);
// A guess from a segment's URL alone (its suffix, the query dropped); Unknown when none fits.
TStreamContainer ContainerFromUrl(std::string_view url);
// The container of segments with an initialization segment whose MIME types are `mimeTypes`:
// the row all of them name, else the InitDefault row.
TStreamContainer InitSegmentContainer(std::span<const std::string_view> mimeTypes = {});

} // namespace sonavire
