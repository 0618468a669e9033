// Streamed music (HLS and DASH) as one track: a playlist and its cached segments are described
// (which segments there are, which the cache holds, whether they can be joined) and then joined
// into one file of the format they hold, nothing re-encoded.
//
//  - fragmented MP4: the initialization segment, then the media segments -> .m4a (.webm for
//    WebM DASH);
//  - packed audio (HLS .aac / .mp3 segments): each segment's leading ID3 tag dropped, the
//    frames joined -> .aac / .mp3;
//  - MPEG-TS: the audio elementary stream of the first audio PID of the PMT (ADTS AAC or MP3)
//    out of its PES packets -> .aac / .mp3;
//  - HLS AES-128 segments are decrypted with the key from the cache; other methods, a missing
//    key and DASH content protection make the stream "encrypted": not joined.
//
// A master playlist (or a DASH adaptation set) is one track: each time slot is taken from the
// variant holding it, the highest bandwidth first, as long as its codec can follow the slot
// before. The variants of a master playlist are its audio renditions of their own when it has
// any (those of the default rendition's language and name), else its audio-only variants, else
// all its variants (the audio is then taken out of their transport streams). Of several DASH
// audio adaptation sets (languages), the one the cache holds most of is taken; periods follow
// one another, each starting as after a discontinuity. Nothing here throws; all work is bounded by
// the playlist caps and the segments' sizes.
#pragma once

#include "cache/BodyCopy.h"
#include "stream/HlsPlaylist.h"
#include "stream/ResourceLookup.h"
#include "stream/StreamContainers.h"
#include "stream/StreamMedia.h"
#include "util/zepError.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// Segments: an initialization segment and media segments no playlist names, joined by their
// own times (SegmentStream.h). Pieces: a resource fetched in byte ranges named by its URLs
// (PieceStream.h), its pieces joined as they are.
enum class TStreamKind { None, Hls, Dash, Segments, Pieces };
enum class TStreamState {
    Complete, // every slot is cached and joins: the whole track
    Partial,  // a slot is missing or cannot follow the one before: joined up to there
    Live,     // a live playlist (no EXT-X-ENDLIST, or a dynamic MPD): more may come
};

// "hls", "dash", "segments", "pieces"; empty for None.
std::string_view StreamKindName(TStreamKind kind);
// "complete", "partial", "live".
std::string_view StreamStateName(TStreamState state);

// The largest playlist, key and initialization segment read.
inline constexpr std::size_t kMaxInitBytes = 4 * 1024 * 1024;
// A joined stream takes each part once, and at most this many times the bytes the cache holds
// of its parts (each resource counted once, as far as its parts reach into it): a playlist
// that names its cached bytes again and again is not joined (TooLarge).
inline constexpr std::int64_t kMaxJoinRatio = 2;

// One resource (or byte range of one) the stream is made of.
struct TStreamPart {
    std::string Url;
    TByteRange Range;     // Whole(): the whole resource
    bool Present = false; // the cache holds it all (the range, or the whole complete body)
};

struct TStreamSegment : TStreamPart {
    double Start = 0; // seconds from the stream's start
    double Duration = 0;
    int Track = 0;              // index into Tracks: the variant / representation it comes from
    int Init = -1;              // index into Inits, or -1 (no initialization segment)
    bool Discontinuity = false; // may not join the segment before (HLS discontinuity, a new period)
    // HLS AES-128: decrypted with the key at KeyUrl and Iv. Locked: encrypted in a way that
    // cannot be undone here (another method, a key that is not cached, DRM).
    bool Aes128 = false;
    std::string KeyUrl;
    std::array<unsigned char, 16> Iv{};
    bool Locked = false;
};

struct TStreamTrack {
    std::string PlaylistUrl; // the variant's media playlist (HLS), else the manifest's URL
    std::int64_t Bandwidth = 0;
    std::string Codecs;
};

struct TStreamDescription {
    std::string Url; // the playlist's (master playlist's, manifest's) URL
    TStreamKind Kind = TStreamKind::None;
    TStreamContainer Container = TStreamContainer::Unknown;
    TAudioCodec Audio = TAudioCodec::Unknown; // as far as known without joining
    TStreamState State = TStreamState::Partial;
    bool Encrypted = false; // some segment to be joined is Locked: the stream is not joined
    // The playlists went past the stream's bounds (segments, playlists read, bytes of URLs):
    // described as far as the bounds, and partial.
    bool Cut = false;
    // Joining would write the same bytes again and again (a part joined twice, or more than
    // kMaxJoinRatio times the bytes the cache holds of the parts): the stream is not joined
    // (TooLarge), as a body that decodes past its limit is not copied.
    bool TooLarge = false;
    std::vector<TStreamTrack> Tracks;
    std::vector<TStreamPart> Inits;
    std::vector<TStreamSegment> Segments; // one per time slot, in order
    std::size_t SegmentsPresent = 0;      // slots the cache holds in some track
    std::size_t Joinable = 0;             // leading slots that are cached and join
    double Duration = 0;                  // of all slots, seconds
    std::vector<std::string> MemberUrls;  // every URL the stream is made of (variant playlists,
                                          // inits, segments, keys), sorted, each once
    std::string Note;                     // what was cut or passed over, for reports
    // Kind Pieces: the format of the resource, as its first piece shows it (any audio format:
    // the pieces are joined as they are, whatever their container).
    TAudioFormat PiecesFormat = TAudioFormat::None;

    bool IsStream() const { return Kind != TStreamKind::None; }
    // How the segments' bytes are joined: the container's framing; as they are for pieces.
    TStreamFraming Framing() const;
    // Whether the segments hold a format this program joins.
    bool KnownFormat() const;
    // The format of the joined file: Mp4, WebM, or the codec's frames (Aac, Mp3); None when
    // unknown.
    TAudioFormat Format() const;
    // The extension of the joined file, its format's: ".m4a", ".webm", ".aac", ".mp3"; empty
    // when unknown.
    std::string Extension() const;
    // The part whose bytes hold the track's tags (MP4 / WebM metadata in the initialization
    // segment; else the first segment, whose ID3 tag may carry more than a time stamp); null
    // when there is none.
    const TStreamPart* TagPart() const;
};

// A playlist or manifest: its URL, Content-Type and body (Content-Encoding undone).
struct TPlaylistResource {
    std::string Url;
    std::string ContentType;
    std::string Body;
};

// The stream kind a resource is, by its Content-Type or its first bytes (IsHlsPlaylist,
// IsDashManifest); None for anything else.
TStreamKind PlaylistKind(std::string_view contentType, std::string_view head);

// Reads a cache entry's body as playlist text: its content coding undone, at most
// kMaxPlaylistBytes. False (`error`) when it cannot be read, is not all there or is larger.
bool ReadPlaylistBody(const TCacheEntry& entry, std::string& body, std::string& error);

// Describes the stream of a playlist: its segments in order, which the cache holds (through
// `lookup`), how far they join, and whether they are encrypted. Variant playlists of a master
// playlist and keys are looked up too, within the bounds of one description (THlsBudget, the
// playlists read: Cut); segment heads are read where a slot switches between variants and, for
// segments of audio frames (packed audio, MPEG-TS), at each slot, to compare codecs, and to
// learn the container and codec. A stream whose join would pass kMaxJoinRatio is TooLarge.
// Returns a description whose Kind is None, with `error`, when the resource is not a playlist
// it can read.
TStreamDescription DescribeStream(const TPlaylistResource& playlist, TResourceLookup& lookup,
                                  std::string& error);

enum class TAssembleStatus {
    Complete,  // every slot was joined
    Partial,   // joined up to a missing slot, a codec change or a damaged segment: Error
    Encrypted, // not joined: some segment cannot be decrypted here (Error: Encrypted)
    Stopped,   // the sink refused more bytes
    Failed,    // nothing joinable: Error
};

struct TAssembleResult {
    TAssembleStatus Status = TAssembleStatus::Failed;
    std::int64_t BytesWritten = 0;
    std::size_t SegmentsJoined = 0;
    TAudioCodec Audio = TAudioCodec::Unknown;
    std::int64_t SkippedBytes = 0; // bytes of segments that were no frame or a damaged packet
    TError Error;                  // in the joiner's words (a ReaderError)
};

// Joins the stream's joinable slots into `sink`, in order, each segment read once. The bytes of
// a packed-audio or MPEG-TS stream are whole audio frames only. A stream past kMaxJoinRatio
// (TooLarge, or found so by the bytes read) fails with a TooLarge error; what the sink has
// taken by then is to be discarded. Never throws.
TAssembleResult AssembleStream(const TStreamDescription& stream, TResourceLookup& lookup,
                               TByteSink& sink);

// The size AssembleStream would write, without writing: the sum of the parts for fMP4 and WebM
// without coding or encryption, else an assembly into a counting sink. -1 when nothing joins
// (or the stream is too large to join).
std::int64_t AssembledSize(const TStreamDescription& stream, TResourceLookup& lookup);

} // namespace sonavire
