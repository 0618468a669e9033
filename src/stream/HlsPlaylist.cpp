#include "stream/HlsPlaylist.h"

#include "cache/HttpHeaders.h"
#include "stream/StreamUrl.h"
#include "util/zepText.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace sonavire {
namespace {

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view SkipBom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    return text;
}

// A decimal-floating-point value ("10", "9.97"); false for anything else or a negative or
// non-finite number.
bool ParseSeconds(std::string_view text, double& value) {
    text = TrimBlanks(text);
    if (text.empty() || text.size() > 64) {
        return false;
    }
    // std::from_chars for double is there in GCC 11+ and in clang's libstdc++ use.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::isfinite(value) && value >= 0 && value < 1e9;
}

// "<n>[@<o>]"; `hasOffset` says whether "@o" was given.
bool ParseByteRange(std::string_view text, std::int64_t& length, std::int64_t& offset,
                    bool& hasOffset) {
    const std::size_t at = text.find('@');
    length = ParseDecimal(text.substr(0, at));
    hasOffset = at != std::string_view::npos;
    offset = hasOffset ? ParseDecimal(text.substr(at + 1)) : 0;
    return length >= 0 && offset >= 0 && offset <= INT64_MAX - length;
}

// "0x" and up to 32 hex digits, right-aligned into 16 bytes.
bool ParseIv(std::string_view text, std::array<unsigned char, 16>& iv) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    text.remove_prefix(2);
    if (text.size() > 32) {
        return false;
    }
    iv.fill(0);
    std::size_t nibble = 0;
    for (auto it = text.rbegin(); it != text.rend(); ++it, ++nibble) {
        const int digit = HexDigitValue(*it);
        if (digit < 0) {
            return false;
        }
        iv[15 - nibble / 2] |= static_cast<unsigned char>(nibble % 2 == 0 ? digit : digit << 4);
    }
    return true;
}

void Warn(THlsPlaylist& playlist, std::string_view what) {
    if (playlist.Warning.size() < 1000) {
        if (!playlist.Warning.empty()) {
            playlist.Warning += "; ";
        }
        playlist.Warning += what;
    }
}

} // namespace

bool IsHlsPlaylist(std::string_view contentType, std::string_view head) {
    const std::string type = MediaType(contentType);
    if (type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl" ||
        type == "audio/mpegurl" || type == "audio/x-mpegurl") {
        return true;
    }
    return SkipBom(head).starts_with("#EXTM3U");
}

std::string HlsAttribute(std::string_view list, std::string_view name, bool* found) {
    if (found != nullptr) {
        *found = false;
    }
    std::size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',')) {
            ++pos;
        }
        const std::size_t equals = list.find('=', pos);
        if (equals == std::string_view::npos) {
            break;
        }
        const std::string_view key = TrimBlanks(list.substr(pos, equals - pos));
        std::size_t valueStart = equals + 1;
        std::size_t valueEnd;
        std::string_view value;
        if (valueStart < list.size() && list[valueStart] == '"') {
            const std::size_t close = list.find('"', valueStart + 1);
            valueEnd = close == std::string_view::npos ? list.size() : close + 1;
            value = list.substr(valueStart + 1,
                                (close == std::string_view::npos ? list.size() : close) -
                                    valueStart - 1);
            const std::size_t comma = list.find(',', valueEnd);
            valueEnd = comma == std::string_view::npos ? list.size() : comma;
        } else {
            const std::size_t comma = list.find(',', valueStart);
            valueEnd = comma == std::string_view::npos ? list.size() : comma;
            value = TrimBlanks(list.substr(valueStart, valueEnd - valueStart));
        }
        if (key.size() == name.size() && key == name) {
            if (found != nullptr) {
                *found = true;
            }
            return std::string(value);
        }
        pos = valueEnd + 1;
    }
    return {};
}

bool ParseHlsPlaylist(std::string_view text, std::string_view url, THlsPlaylist& playlist,
                      std::string& error, THlsBudget* budget) {
    playlist = {};
    error.clear();
    THlsBudget ownBudget;
    THlsBudget& left = budget != nullptr ? *budget : ownBudget;
    // Takes `bytes` of kept text from the budget; false (the playlist cut) when it is spent.
    bool spent = false;
    const auto take = [&](std::size_t bytes) {
        if (spent || bytes > left.UrlBytes) {
            spent = true;
            playlist.Cut = true;
            return false;
        }
        left.UrlBytes -= bytes;
        return true;
    };
    if (text.size() > kMaxPlaylistBytes) {
        error = "the playlist is larger than " + std::to_string(kMaxPlaylistBytes) + " bytes";
        return false;
    }
    text = SkipBom(text);
    if (!text.starts_with("#EXTM3U")) {
        error = "not an HLS playlist: no #EXTM3U line";
        return false;
    }

    // What the tags before a URI line say about it.
    double duration = 0;
    bool haveInf = false;
    bool discontinuity = false;
    bool gap = false;
    bool haveRange = false;
    std::int64_t rangeLength = 0, rangeOffset = 0;
    bool rangeHasOffset = false;
    bool haveStreamInf = false;
    THlsVariant variant;
    THlsKey key;
    int map = -1;
    double start = 0;
    // The end of the previous sub-range, for a BYTERANGE without an offset.
    std::string lastRangeUrl;
    std::int64_t lastRangeEnd = -1;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = TrimBlanks(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) {
            continue;
        }
        if (line.front() == '#') {
            if (!line.starts_with("#EXT")) {
                continue; // a comment
            }
            const std::size_t colon = line.find(':');
            const std::string_view tag = line.substr(0, colon);
            const std::string_view value =
                colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
            if (tag == "#EXTINF") {
                haveInf = ParseSeconds(value.substr(0, value.find(',')), duration);
                if (!haveInf) {
                    Warn(playlist, "a damaged EXTINF was read as 0 s");
                    duration = 0;
                    haveInf = true;
                }
            } else if (tag == "#EXT-X-BYTERANGE") {
                haveRange = ParseByteRange(value, rangeLength, rangeOffset, rangeHasOffset);
                if (!haveRange) {
                    Warn(playlist, "a damaged EXT-X-BYTERANGE was passed over");
                }
            } else if (tag == "#EXT-X-DISCONTINUITY") {
                discontinuity = true;
            } else if (tag == "#EXT-X-GAP") {
                gap = true;
            } else if (tag == "#EXT-X-ENDLIST") {
                playlist.EndList = true;
            } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
                const std::int64_t sequence = ParseDecimal(value);
                if (sequence >= 0 && playlist.Segments.empty()) {
                    playlist.MediaSequence = sequence;
                }
            } else if (tag == "#EXT-X-TARGETDURATION") {
                if (!ParseSeconds(value, playlist.TargetDuration)) {
                    playlist.TargetDuration = 0;
                }
            } else if (tag == "#EXT-X-PLAYLIST-TYPE") {
                playlist.PlaylistType = std::string(TrimBlanks(value));
                if (playlist.PlaylistType.size() > 16) {
                    playlist.PlaylistType.clear();
                }
            } else if (tag == "#EXT-X-KEY") {
                key = {};
                key.MethodText = HlsAttribute(value, "METHOD");
                if (key.MethodText == "NONE") {
                    key.Method = THlsKeyMethod::None;
                } else {
                    key.Method = key.MethodText == "AES-128"      ? THlsKeyMethod::Aes128
                                 : key.MethodText == "SAMPLE-AES" ? THlsKeyMethod::SampleAes
                                                                  : THlsKeyMethod::Other;
                    bool found = false;
                    const std::string uri = HlsAttribute(value, "URI", &found);
                    if (found) {
                        key.Url = ResolveUrl(url, uri);
                    }
                    const std::string iv = HlsAttribute(value, "IV", &found);
                    if (found) {
                        key.HasIv = ParseIv(iv, key.Iv);
                        if (!key.HasIv) {
                            Warn(playlist, "a damaged IV: the key's segments cannot be read");
                            key.Method = THlsKeyMethod::Other;
                        }
                    }
                    const std::string format = HlsAttribute(value, "KEYFORMAT", &found);
                    key.IdentityFormat = !found || format == "identity";
                }
            } else if (tag == "#EXT-X-MAP") {
                THlsMap newMap;
                bool found = false;
                const std::string uri = HlsAttribute(value, "URI", &found);
                newMap.Url = found ? ResolveUrl(url, uri) : std::string();
                const std::string range = HlsAttribute(value, "BYTERANGE", &found);
                if (found) {
                    std::int64_t length = 0, offset = 0;
                    bool hasOffset = false;
                    if (ParseByteRange(range, length, offset, hasOffset)) {
                        newMap.Range = {offset, length};
                    } else {
                        Warn(playlist, "a damaged EXT-X-MAP BYTERANGE was passed over");
                    }
                }
                if (newMap.Url.empty()) {
                    Warn(playlist, "an EXT-X-MAP without a URI was passed over");
                } else if (!playlist.Maps.empty() && playlist.Maps.back() == newMap) {
                    map = static_cast<int>(playlist.Maps.size()) - 1;
                } else if (playlist.Maps.size() < kMaxPlaylistSegments && take(newMap.Url.size())) {
                    playlist.Maps.push_back(newMap);
                    map = static_cast<int>(playlist.Maps.size()) - 1;
                }
            } else if (tag == "#EXT-X-STREAM-INF") {
                playlist.Master = true;
                haveStreamInf = true;
                variant = {};
                variant.Bandwidth = ParseDecimal(HlsAttribute(value, "BANDWIDTH"));
                if (variant.Bandwidth < 0) {
                    variant.Bandwidth = 0;
                }
                variant.Codecs = HlsAttribute(value, "CODECS");
                variant.AudioGroup = HlsAttribute(value, "AUDIO");
            } else if (tag == "#EXT-X-MEDIA") {
                playlist.Master = true;
                THlsRendition rendition;
                rendition.Type = HlsAttribute(value, "TYPE");
                rendition.GroupId = HlsAttribute(value, "GROUP-ID");
                rendition.Name = HlsAttribute(value, "NAME");
                rendition.Language = HlsAttribute(value, "LANGUAGE");
                rendition.Default = HlsAttribute(value, "DEFAULT") == "YES";
                bool found = false;
                const std::string uri = HlsAttribute(value, "URI", &found);
                if (found) {
                    rendition.Url = ResolveUrl(url, uri);
                }
                if (playlist.Renditions.size() < kMaxPlaylistVariants &&
                    take(rendition.Url.size() + rendition.Type.size() + rendition.GroupId.size() +
                         rendition.Name.size() + rendition.Language.size())) {
                    playlist.Renditions.push_back(std::move(rendition));
                } else {
                    playlist.Cut = true;
                }
            }
            continue;
        }

        // A URI line: a variant's playlist after EXT-X-STREAM-INF, else a media segment.
        const std::string resolved = ResolveUrl(url, line);
        if (resolved.empty()) {
            error = "a URI line gives no absolute URL: " + std::string(line.substr(0, 200));
            return false;
        }
        if (haveStreamInf) {
            haveStreamInf = false;
            if (playlist.Variants.size() >= kMaxPlaylistVariants ||
                !take(resolved.size() + variant.Codecs.size() + variant.AudioGroup.size())) {
                playlist.Cut = true;
                continue;
            }
            variant.Url = resolved;
            playlist.Variants.push_back(std::move(variant));
            variant = {};
            continue;
        }
        // Each segment keeps its URL and a copy of its key's.
        if (playlist.Segments.size() >= kMaxPlaylistSegments || left.Segments == 0 ||
            !take(resolved.size() + key.Url.size() + key.MethodText.size())) {
            playlist.Cut = true;
            // Cut, not live: whether the playlist ends is told by the rest of its text.
            playlist.EndList = text.find("#EXT-X-ENDLIST", pos) != std::string_view::npos;
            break;
        }
        --left.Segments;
        THlsSegment segment;
        segment.Url = resolved;
        segment.Duration = haveInf ? duration : 0;
        if (!haveInf) {
            Warn(playlist, "a segment without EXTINF");
        }
        segment.Start = start;
        start += segment.Duration;
        segment.Sequence =
            playlist.MediaSequence + static_cast<std::int64_t>(playlist.Segments.size());
        segment.Discontinuity = discontinuity;
        segment.Gap = gap;
        segment.Map = map;
        segment.Key = key;
        if (haveRange) {
            std::int64_t offset = rangeOffset;
            if (!rangeHasOffset) {
                if (lastRangeUrl == resolved && lastRangeEnd >= 0) {
                    offset = lastRangeEnd;
                } else {
                    Warn(playlist, "an EXT-X-BYTERANGE without an offset follows no sub-range of "
                                   "the same resource: taken from offset 0");
                    offset = 0;
                }
            }
            segment.Range = {offset, rangeLength};
            lastRangeUrl = resolved;
            lastRangeEnd = offset + rangeLength;
        } else {
            lastRangeUrl.clear();
            lastRangeEnd = -1;
        }
        playlist.Segments.push_back(std::move(segment));
        haveInf = false;
        discontinuity = false;
        gap = false;
        haveRange = false;
    }
    if (playlist.Cut && (spent || (!playlist.Master && left.Segments == 0 &&
                                   playlist.Segments.size() < kMaxPlaylistSegments))) {
        Warn(playlist, "the stream's bound (" + std::to_string(kMaxPlaylistSegments) +
                           " segments, " + std::to_string(kMaxStreamUrlBytes) +
                           " bytes of URLs) was reached: the rest was left out");
    } else if (playlist.Cut) {
        Warn(playlist, playlist.Master
                           ? "more variants than " + std::to_string(kMaxPlaylistVariants) +
                                 ": the rest were left out"
                           : "more segments than " + std::to_string(kMaxPlaylistSegments) +
                                 ": the rest were left out");
    }
    if (playlist.Master) {
        playlist.Segments.clear();
        playlist.Maps.clear();
    }
    return true;
}

} // namespace sonavire
