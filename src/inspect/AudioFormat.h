// Today's audio formats: which one a body holds, judged from its content type and first bytes.
// The seed's ScanExt keeps its own narrower rules for its callers.
#pragma once

#include <cstddef>
#include <string_view>

namespace sonavire {

enum class TAudioFormat { None, Mp3, Aac, Mp4, OggVorbis, OggOpus, Flac, WebM, Wav, Wma };

// The extension a file of this format gets: ".mp3", ".aac", ".m4a", ".ogg", ".opus", ".flac",
// ".webm", ".wav", ".wma"; empty for None.
std::string_view FormatExtension(TAudioFormat format);
// A short name for reports: "mp3", "aac", "m4a", "ogg-vorbis", "ogg-opus", "flac", "webm", "wav",
// "wma"; empty for None.
std::string_view FormatName(TAudioFormat format);

// The format an audio/* media type names (parameters and letter case ignored; "audio/ogg" is
// Vorbis unless its codecs parameter says opus). None for other types.
TAudioFormat FormatFromContentType(std::string_view contentType);

// The format the first bytes show: an ID3v2 tag or MPEG audio frames (layer III), ADTS frames,
// an MP4 "ftyp" box, an Ogg stream whose first page holds a Vorbis or Opus header, FLAC, EBML
// (WebM, Matroska), RIFF WAVE, or an ASF header. Frame syncs are taken only with a valid header,
// and a second frame where the first one says it starts, when that lies within `head`. After an
// ID3v2 tag the bytes that follow decide when `head` reaches them (FLAC or ADTS), else MP3.
TAudioFormat SniffAudioFormat(std::string_view head);

// The body's format: an audio/* content type naming a format decides (for audio/ogg the head
// tells Vorbis from Opus); otherwise the first bytes.
TAudioFormat DetectAudioFormat(std::string_view contentType, std::string_view head);

// How many first bytes SniffAudioFormat needs to see past a small ID3v2 tag.
inline constexpr std::size_t kSniffHeadSize = 64 * 1024;

} // namespace sonavire
