// Writes the seeds of the stream fuzz targets: the playlists, manifests and segments of the real
// Chromium caches in tests/data/browser/chromium-streams (and the MSE player's segments in
// chromium-segments), and streams built in code.
// Usage: fuzz_stream_seeds TARGET CORPUS-FOLDER DATA-FOLDER
#include "StreamMediaBuilder.h"
#include "cache/CacheEntry.h"
#include "stream/SegmentStream.h"
#include "stream/StreamAssembler.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace {

void Write(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv) {
    using namespace sonavire;
    if (argc != 4) {
        std::cerr << "usage: fuzz_stream_seeds TARGET CORPUS DATA\n";
        return 2;
    }
    const std::string target = argv[1], corpus = argv[2], data = argv[3];
    const std::string cache = data + "/browser/chromium-streams/Cache_Data";
    int n = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(cache, error)) {
        const TCacheEntry entry = ReadCacheEntry(item.path().string());
        std::string body, why;
        if (!entry.IsEntry() || !ReadPlaylistBody(entry, body, why)) {
            continue;
        }
        const TStreamKind kind = PlaylistKind(entry.ContentType, body);
        const bool ts = entry.Url.size() > 3 && entry.Url.substr(entry.Url.size() - 3) == ".ts";
        if ((target == "fuzz_stream_hls" && kind == TStreamKind::Hls) ||
            (target == "fuzz_stream_mpd" && kind == TStreamKind::Dash)) {
            Write(corpus, "seed-cache-" + std::to_string(n++), body);
        } else if (target == "fuzz_stream_ts" && kind == TStreamKind::None &&
                   (ts || body.size() < 1200)) {
            Write(corpus, "seed-cache-" + std::to_string(n++), std::string(1, '\x1A') + body);
        }
    }
    if (target == "fuzz_stream_ts") {
        Write(corpus, "seed-ts-aac",
              "\x1A" + test::TransportStream(test::AdtsFrames(20), 0x0F, 600));
        Write(corpus, "seed-ts-mp3",
              std::string(1, '\0') +
                  test::TransportStream(test::Mp3Frame(1) + test::Mp3Frame(2), 0x03));
        Write(corpus, "seed-packed", "\x05" + test::Id3Timestamp(126000) + test::AdtsFrames(6));
        Write(corpus, "seed-init",
              "\x40" + test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2)));
    }
    if (target == "fuzz_stream_hls") {
        Write(corpus, "seed-master",
              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2\"\nv.m3u8\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"v.m3u8\"\n");
        Write(corpus, "seed-media",
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
              "#EXTINF:2,\ns0.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\n0.aac\n"
              "#EXT-X-DISCONTINUITY\n#EXTINF:2,\n1.aac\n#EXT-X-ENDLIST\n");
        Write(corpus, "seed-ranges",
              "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@0\"\n"
              "#EXTINF:2,\n#EXT-X-BYTERANGE:16@0\n1.m4s\n#EXTINF:2,\n"
              "#EXT-X-BYTERANGE:4\n1.m4s\n#EXT-X-ENDLIST\n");
    }
    if (target == "fuzz_stream_mpd") {
        Write(corpus, "seed-list",
              R"(<MPD mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="audio/mp4">
<SegmentList duration="2"><Initialization sourceURL="init.mp4"/><SegmentURL media="1.m4s"/>
<SegmentURL media="1.m4s" mediaRange="0-7"/></SegmentList><Representation id="a"/></AdaptationSet></Period></MPD>)");
    }
    if (target == "fuzz_stream_segments") {
        // Each stream of the MSE player's cache: its init, then its segments (all cached),
        // joined by the target's separator, in the order the browser's files come in.
        std::map<std::string, std::pair<std::string, std::string>> streams; // folder -> init, rest
        const std::string segments = data + "/browser/chromium-segments/simple/Cache_Data";
        for (const auto& item : std::filesystem::directory_iterator(segments, error)) {
            const TCacheEntry entry = ReadCacheEntry(item.path().string());
            std::string body, why;
            if (!entry.IsEntry() || !ReadPlaylistBody(entry, body, why)) {
                continue;
            }
            auto& [init, rest] = streams[std::string(UrlFolder(entry.Url))];
            if (SegmentInitContainer(body) != TStreamContainer::Unknown) {
                init = body;
            } else {
                rest += "SEG|\x01" + body;
            }
        }
        for (const auto& [folder, stream] : streams) {
            Write(corpus, "seed-segments-" + std::to_string(n++), stream.first + stream.second);
        }
    }
    std::cout << "wrote " << n << " seeds from the cache\n";
    return 0;
}
