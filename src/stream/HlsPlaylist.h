// HLS playlists (.m3u8): media playlists (the segments of one rendition, in order) and master
// playlists (the variants and audio renditions a player chooses between). Parsing is
// bounded: the text and the number of segments and variants are capped, and what is cut is said.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// The largest playlist text read, and the most segments / variants taken from one playlist.
inline constexpr std::size_t kMaxPlaylistBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPlaylistSegments = 100000;
inline constexpr std::size_t kMaxPlaylistVariants = 1000;

// What the playlists of one stream description may hold together (a master playlist and every
// media playlist it reads): segments (as many as one DASH manifest may give), and bytes of the
// URLs kept (each segment's own and its key's, initialization segments', variants',
// renditions'), which bounds the memory of one description however long its URLs are.
inline constexpr std::size_t kMaxStreamUrlBytes = 32 * 1024 * 1024;
struct THlsBudget {
    std::size_t Segments = kMaxPlaylistSegments;
    std::size_t UrlBytes = kMaxStreamUrlBytes;
};

// Whether a resource is an HLS playlist: its media type is one of the playlist types
// (application/vnd.apple.mpegurl, application/x-mpegurl, audio/mpegurl, audio/x-mpegurl; any
// letter case, parameters ignored), or its text starts with "#EXTM3U" (after a byte order mark
// and blanks).
bool IsHlsPlaylist(std::string_view contentType, std::string_view head);

// A byte range of a resource; Length -1: the whole resource.
struct TByteRange {
    std::int64_t Offset = 0;
    std::int64_t Length = -1;

    bool Whole() const { return Length < 0; }
    friend bool operator==(const TByteRange&, const TByteRange&) = default;
};

enum class THlsKeyMethod { None, Aes128, SampleAes, Other };

struct THlsKey {
    THlsKeyMethod Method = THlsKeyMethod::None;
    std::string MethodText; // as written ("AES-128", "SAMPLE-AES-CTR"...)
    std::string Url;        // resolved
    bool HasIv = false;
    std::array<unsigned char, 16> Iv{};
    bool IdentityFormat = true; // KEYFORMAT absent or "identity": the key file is the raw key
};

struct THlsSegment {
    std::string Url;            // resolved against the playlist's URL
    TByteRange Range;           // EXT-X-BYTERANGE, offsets made explicit
    double Duration = 0;        // EXTINF seconds
    double Start = 0;           // sum of the durations before it
    std::int64_t Sequence = 0;  // media sequence number
    bool Discontinuity = false; // EXT-X-DISCONTINUITY before it
    bool Gap = false;           // EXT-X-GAP: the server has no such segment
    int Map = -1;               // index into Maps of its EXT-X-MAP, or -1
    THlsKey Key;                // the EXT-X-KEY in force
};

struct THlsMap {
    std::string Url;
    TByteRange Range;
    friend bool operator==(const THlsMap&, const THlsMap&) = default;
};

struct THlsVariant {
    std::string Url;
    std::int64_t Bandwidth = 0;
    std::string Codecs;     // as written, "mp4a.40.2,avc1.4d401e"
    std::string AudioGroup; // AUDIO="..."
};

struct THlsRendition { // EXT-X-MEDIA
    std::string Type;  // "AUDIO", "VIDEO", "SUBTITLES", "CLOSED-CAPTIONS"
    std::string GroupId, Name, Language;
    std::string Url; // resolved; empty when the rendition is carried in the variant
    bool Default = false;
};

struct THlsPlaylist {
    bool Master = false;
    // Media playlist.
    std::vector<THlsSegment> Segments;
    std::vector<THlsMap> Maps;
    std::int64_t MediaSequence = 0;
    std::string PlaylistType; // "VOD", "EVENT" or empty
    bool EndList = false;     // EXT-X-ENDLIST: no segment will be added
    double TargetDuration = 0;
    // Master playlist.
    std::vector<THlsVariant> Variants;
    std::vector<THlsRendition> Renditions;

    bool Cut = false;    // more segments or variants than the limits or the budget allow: the
                         // rest was left out
    std::string Warning; // what was left out or passed over, for reports
};

// Parses `text` (the body of the playlist at `url`). Returns false with `error` saying why when
// the text is not a playlist (no "#EXTM3U" first line), is over kMaxPlaylistBytes, or a
// segment or variant line has no absolute URL. Unknown tags are passed over; a damaged value
// of a known tag is passed over and named in Warning. What is kept is taken from `budget`
// (a budget of its own when none is given): once it is spent the rest is left out (Cut).
// Never throws.
bool ParseHlsPlaylist(std::string_view text, std::string_view url, THlsPlaylist& playlist,
                      std::string& error, THlsBudget* budget = nullptr);

// The value of an attribute list (`METHOD=AES-128,URI="k",IV=0x...`) by name, quotes removed;
// empty when absent. `found` says whether it was there.
std::string HlsAttribute(std::string_view list, std::string_view name, bool* found = nullptr);

} // namespace sonavire
