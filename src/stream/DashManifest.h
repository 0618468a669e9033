// DASH manifests (.mpd): the audio representations of each period and the segments each is
// made of, their URLs resolved and their byte ranges made explicit. Templates, lists and
// single-file representations are all expanded to one list of segments; the count is capped.
#pragma once

#include "stream/HlsPlaylist.h" // TByteRange, kMaxPlaylistSegments

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// Whether a resource is a DASH manifest: media type application/dash+xml, or a text whose
// first element is <MPD> (after an XML declaration, comments and blanks).
bool IsDashManifest(std::string_view contentType, std::string_view head);

struct TDashSegment {
    std::string Url;
    TByteRange Range;    // Whole(): the whole resource
    double Start = 0;    // seconds from the period's start
    double Duration = 0; // seconds; 0 when not known (a single-file representation)
};

struct TDashRepresentation {
    std::string Id;
    std::int64_t Bandwidth = 0;
    std::string MimeType;        // "audio/mp4", "audio/webm"
    std::string Codecs;          // "mp4a.40.2", "opus"
    std::int64_t SampleRate = 0; // audioSamplingRate, 0 when not given
    bool HasInit = false;
    TDashSegment Init; // the initialization segment, when HasInit
    std::vector<TDashSegment> Segments;
    bool Protected = false; // ContentProtection: the media are encrypted (DRM)
};

struct TDashAdaptationSet {
    std::string Language;
    std::vector<TDashRepresentation> Representations;
};

struct TDashPeriod {
    double Start = 0;
    double Duration = 0;                       // 0 when not known
    std::vector<TDashAdaptationSet> AudioSets; // audio adaptation sets only
};

struct TDashManifest {
    bool Dynamic = false; // type="dynamic": a live presentation that may still grow
    double Duration = 0;  // mediaPresentationDuration in seconds, 0 when not given
    std::vector<TDashPeriod> Periods;
    bool Cut = false;    // more segments than kMaxPlaylistSegments, or URLs of more than
                         // kMaxStreamUrlBytes: the rest was left out
    std::string Warning; // what was passed over, for reports
};

// Parses the manifest `text` fetched from `url` (with ReadXml: no entities but the predefined
// ones, no DTD, bounded). Audio adaptation sets are those whose contentType is "audio" or
// whose mimeType (or their representations') starts with "audio/". Returns false with `error`
// when the text is not an MPD; a representation whose segments cannot be worked out is left
// out and named in Warning. Never throws.
bool ParseDashManifest(std::string_view text, std::string_view url, TDashManifest& manifest,
                       std::string& error);

// An ISO 8601 duration as DASH writes it ("PT1H2M3.5S", "P1DT2S") in seconds; -1 when damaged.
double ParseIsoDuration(std::string_view text);

// A segment template filled in: $RepresentationID$, $Number$, $Time$, $Bandwidth$ (each with an
// optional %0<width>d), $$ for "$". Returns false on an unknown or damaged identifier.
bool FillDashTemplate(std::string_view pattern, std::string_view representationId,
                      std::int64_t number, std::int64_t time, std::int64_t bandwidth,
                      std::string& out);

} // namespace sonavire
