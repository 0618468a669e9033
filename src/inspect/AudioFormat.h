// Today's audio formats: which one a body holds, judged from its content type and first bytes.
// The formats themselves, their names, extensions and media types, are media/Codecs'. The older
// ScanExt keeps its own narrower rules for its callers; plain files are judged by the rule here
// (MusicTags' SniffedExt), ScanExt answering only where it shows no audio format.
#pragma once

#include "media/Codecs.h"

#include <cstddef>
#include <string_view>

namespace sonavire {

// The format the first bytes show: an ID3v2 tag or MPEG audio frames (layer III), ADTS frames,
// an MP4 "ftyp" box, an Ogg stream whose first page holds a Vorbis or Opus header, FLAC, EBML
// (WebM, Matroska), RIFF WAVE, or an ASF header. Frame syncs are taken only with a valid header,
// and a second frame where the first one says it starts, when that lies within `head`. After an
// ID3v2 tag the bytes that follow decide when `head` reaches them (FLAC or ADTS), else MP3.
TAudioFormat SniffAudioFormat(std::string_view head);

// The body's format: an audio/* content type names the format to look for, and the first bytes
// must show it (SniffAudioFormat's signs; for MP3 also a run of three frames starting within the
// first kFrameSearchReach bytes; for audio/ogg any Ogg audio codec, the head telling Vorbis from
// Opus). Bytes that show another audio format give that format; bytes that show none (an HTML
// page, zeros, an empty body) give None whatever the type says. Without an audio type, the
// first bytes alone decide.
TAudioFormat DetectAudioFormat(std::string_view contentType, std::string_view head);

// How many first bytes SniffAudioFormat needs to see past a small ID3v2 tag.
inline constexpr std::size_t kSniffHeadSize = 64 * 1024;
// How far into the head an MP3 body's first frame may start (past junk or padding).
inline constexpr std::size_t kFrameSearchReach = 16 * 1024;
// The most bytes three layer III frames take (at 320 kbit/s and 32 kHz, padded).
inline constexpr std::size_t kMaxFrameSpan = 3 * 1441;

// Where the first run of three MPEG audio layer III frames starts in `head` (each valid, of one
// version and layer, each where the one before ends, the third's header within `head`), or npos.
std::size_t MpegFrameRunStart(std::string_view head);

} // namespace sonavire
