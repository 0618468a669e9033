// The program's one vocabulary of audio: the formats a file, a cache body or a joined stream
// holds (each with its report name, its file extension and the media types that name it), and
// the codecs inside them that a stream's segments must agree on.
#pragma once

#include <string_view>

namespace sonavire {

// What a file holds as music: the container and, where the container alone does not say it,
// the codec ("ogg-vorbis", "ogg-opus").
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

// The codec of an audio stream, as a container's track or a segment's frames declare it: what
// segments must agree on to be joined. Other: a codec the program does not name.
enum class TAudioCodec { Unknown, Aac, Mp3, Opus, Vorbis, Flac, Other };

// A short name for reports: "aac", "mp3", "opus", "vorbis", "flac", "other"; "unknown" for
// Unknown.
std::string_view CodecName(TAudioCodec codec);

// The format of a file of the codec's bare frames: Aac (ADTS frames) and Mp3; None for codecs
// that need a container.
TAudioFormat FramesFormat(TAudioCodec codec);

} // namespace sonavire
