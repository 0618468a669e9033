// stream_assemble CACHE-FOLDER PLAYLIST-URL OUT-FILE: describes the stream whose playlist a
// cache folder holds under PLAYLIST-URL, joins it into OUT-FILE and prints one JSON line of what
// it found. Exit status 0 when the stream joined completely, 1 otherwise, 2 on bad usage. Used
// by browser/check_streams.py to hand the joined files of the real caches to ffmpeg.
#include "StreamLookup.h"
#include "stream/StreamAssembler.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace {

class TFileSink final : public sonavire::TByteSink {
public:
    explicit TFileSink(std::ofstream& out) : out_(out) {}
    bool Write(const void* data, std::size_t size) override {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return static_cast<bool>(out_);
    }

private:
    std::ofstream& out_;
};

} // namespace

int main(int argc, char** argv) {
    using namespace sonavire;
    if (argc != 4) {
        std::cerr << "usage: stream_assemble CACHE-FOLDER PLAYLIST-URL OUT-FILE\n";
        return 2;
    }
    test::TFolderLookup lookup(argv[1]);
    TCacheEntry entry;
    std::string body, error;
    if (!lookup.Find(argv[2], entry) || !ReadPlaylistBody(entry, body, error)) {
        std::cerr << "stream_assemble: no readable playlist " << argv[2] << " " << error << "\n";
        return 1;
    }
    const TStreamDescription stream =
        DescribeStream({argv[2], entry.ContentType, body}, lookup, error);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    TFileSink sink(out);
    const TAssembleResult result = AssembleStream(stream, lookup, sink);
    out.close();
    static const char* kStatus[] = {"complete", "partial", "encrypted", "stopped", "failed"};
    const nlohmann::json report = {
        {"url", stream.Url},
        {"kind", std::string(StreamKindName(stream.Kind))},
        {"container", std::string(StreamContainerName(stream.Container))},
        {"audio", std::string(sonavire::CodecName(stream.Audio))},
        {"state", std::string(StreamStateName(stream.State))},
        {"encrypted", stream.Encrypted},
        {"segments", stream.Segments.size()},
        {"segments_present", stream.SegmentsPresent},
        {"joinable", stream.Joinable},
        {"extension", stream.Extension()},
        {"status", kStatus[static_cast<int>(result.Status)]},
        {"bytes", result.BytesWritten},
        {"assembled_size", AssembledSize(stream, lookup)},
        {"error", error.empty() ? result.Error.Text() : error},
        {"note", stream.Note},
    };
    std::cout << report.dump() << "\n";
    return result.Status == TAssembleStatus::Complete ? 0 : 1;
}
