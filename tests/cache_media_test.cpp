// Bodies stored with a content coding, tags read from bodies, and the real entries Chromium and
// Firefox wrote (tests/data/browser, made by tests/browser/make-entries).
#include <gtest/gtest.h>

#include "CacheEntryBuilder.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/HttpHeaders.h"
#include "cache/UrlFileName.h"
#include "inspect/AudioFormat.h"
#include "inspect/BodyTags.h"

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>

namespace sonavire {
namespace {

using test::TTempDir;

// Bytes that compress, but not to nothing.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bytes[i] = static_cast<char>((x >> 16) % 16 + 'a');
    }
    return bytes;
}

// Feeds `size` bytes of `fill` (in blocks, never all in memory) through a streaming encoder.
using TChunkEncoder = std::function<void(const char* data, std::size_t size, bool last, std::string& out)>;

std::string EncodeRepeated(const TChunkEncoder& encode, std::size_t size, char fill) {
    const std::string block(1 << 20, fill);
    std::string out;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(block.size(), size - done);
        done += n;
        encode(block.data(), n, done == size, out);
    }
    return out;
}

TChunkEncoder ZlibEncoder(int windowBits) {
    auto stream = std::make_shared<z_stream>();
    deflateInit2(stream.get(), 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    return [stream](const char* data, std::size_t size, bool last, std::string& out) {
        stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream->avail_in = static_cast<uInt>(size);
        unsigned char buffer[1 << 16];
        int rc;
        do {
            stream->next_out = buffer;
            stream->avail_out = sizeof buffer;
            rc = deflate(stream.get(), last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream->avail_out);
        } while (stream->avail_out == 0 || (last && rc != Z_STREAM_END));
        if (last) {
            deflateEnd(stream.get());
        }
    };
}

TChunkEncoder BrotliEncoder() {
    auto state = std::shared_ptr<BrotliEncoderState>(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 5);
    return [state](const char* data, std::size_t size, bool last, std::string& out) {
        std::size_t availIn = size;
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(data);
        const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        while (availIn > 0 || BrotliEncoderHasMoreOutput(state.get()) ||
               (last && !BrotliEncoderIsFinished(state.get()))) {
            std::size_t availOut = 0;
            BrotliEncoderCompressStream(state.get(), op, &availIn, &nextIn, &availOut, nullptr, nullptr);
            std::size_t produced = 0;
            const std::uint8_t* bytes = BrotliEncoderTakeOutput(state.get(), &produced);
            out.append(reinterpret_cast<const char*>(bytes), produced);
        }
    };
}

TChunkEncoder ZstdEncoder() {
    auto context = std::shared_ptr<ZSTD_CCtx>(ZSTD_createCCtx(), ZSTD_freeCCtx);
    return [context](const char* data, std::size_t size, bool last, std::string& out) {
        ZSTD_inBuffer in{data, size, 0};
        std::string buffer(ZSTD_CStreamOutSize(), '\0');
        std::size_t remaining;
        do {
            ZSTD_outBuffer outBuffer{buffer.data(), buffer.size(), 0};
            remaining = ZSTD_compressStream2(context.get(), &outBuffer, &in,
                                             last ? ZSTD_e_end : ZSTD_e_continue);
            out.append(buffer.data(), outBuffer.pos);
        } while (in.pos < in.size || (last && remaining != 0));
    };
}

std::string Encode(std::string_view coding, std::string_view bytes) {
    TChunkEncoder encoder = coding == "gzip"         ? ZlibEncoder(15 + 16)
                            : coding == "deflate"    ? ZlibEncoder(15)
                            : coding == "raw-deflate" ? ZlibEncoder(-15)
                            : coding == "br"          ? BrotliEncoder()
                                                      : ZstdEncoder();
    std::string out;
    encoder(bytes.data(), bytes.size(), true, out);
    return out;
}

// A Chromium entry holding `body` stored under `coding`, read back.
TCacheEntry CodedEntry(const TTempDir& dir, std::string_view coding, std::string_view coded) {
    const std::string file = dir / "0123456789abcdef_0";
    test::WriteFile(file, test::ChromiumStreamFile(
                              test::ChromiumKey("https://x.example/a.wav"), coded,
                              test::ChromiumResponseInfo("HTTP/1.1 200 OK",
                                                         {{"Content-Encoding", std::string(coding)}})));
    return ReadCacheEntry(file);
}

TCopyResult CopyToString(const TCacheEntry& entry, std::string& out, const TDecodeLimits& limits = {}) {
    TBodyReader reader;
    if (!reader.Open(entry)) {
        return {};
    }
    TStringSink sink(out);
    return CopyBody(reader, entry.ContentEncoding, sink, limits);
}

const std::string kPlain = Pattern(700 * 1024);

TEST(BodyCopy, UndoesTheContentCoding) {
    TTempDir dir;
    struct TCase {
        const char* Header;
        std::string Coded;
    } const cases[] = {
        {"gzip", Encode("gzip", kPlain)},
        {"X-GZIP", Encode("gzip", kPlain)},
        {"deflate", Encode("deflate", kPlain)},
        {"deflate", Encode("raw-deflate", kPlain)}, // servers send it without the zlib wrapper too
        {"br", Encode("br", kPlain)},
        {"zstd", Encode("zstd", kPlain)},
        {"gzip, br", Encode("br", Encode("gzip", kPlain))},
        {"identity", kPlain},
        {"", kPlain},
        // gzip members one after another make one body.
        {"gzip", Encode("gzip", kPlain.substr(0, 1000)) + Encode("gzip", kPlain.substr(1000))},
    };
    for (const TCase& c : cases) {
        const TCacheEntry entry = CodedEntry(dir, c.Header, c.Coded);
        EXPECT_TRUE(CanDecode(entry.ContentEncoding)) << c.Header;
        std::string out;
        const TCopyResult result = CopyToString(entry, out);
        EXPECT_EQ(result.Status, TCopyStatus::Complete) << c.Header << ": " << result.ErrorText;
        EXPECT_EQ(result.BytesRead, static_cast<std::int64_t>(c.Coded.size())) << c.Header;
        EXPECT_EQ(result.BytesWritten, static_cast<std::int64_t>(kPlain.size())) << c.Header;
        EXPECT_TRUE(out == kPlain) << c.Header;

        // The head for sniffing comes decoded too, without decoding the rest.
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(entry));
        std::string head;
        ASSERT_TRUE(ReadBodyHead(reader, entry.ContentEncoding, 1000, head)) << c.Header;
        EXPECT_EQ(head, kPlain.substr(0, 1000)) << c.Header;
    }
}

TEST(BodyCopy, DamagedCutAndUnknownCodings) {
    TTempDir dir;
    const std::string gzip = Encode("gzip", kPlain);
    const std::string br = Encode("br", kPlain);
    const std::string zstd = Encode("zstd", kPlain);
    std::string damaged = gzip;
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    struct TCase {
        const char* Name;
        const char* Header;
        std::string Coded;
        TCopyStatus Status;
        const char* Error;
    } const cases[] = {
        {"gzip-cut", "gzip", gzip.substr(0, gzip.size() / 2), TCopyStatus::Truncated, "ends before"},
        {"br-cut", "br", br.substr(0, br.size() / 2), TCopyStatus::Truncated, "ends before"},
        {"zstd-cut", "zstd", zstd.substr(0, zstd.size() / 2), TCopyStatus::Truncated, "ends before"},
        {"gzip-damaged", "gzip", damaged, TCopyStatus::Failed, "damaged gzip"},
        {"gzip-not-gzip", "gzip", kPlain.substr(0, 5000), TCopyStatus::Failed, "damaged gzip"},
        {"br-not-br", "br", std::string(5000, '\xFF'), TCopyStatus::Failed, "damaged brotli"},
        {"zstd-not-zstd", "zstd", kPlain.substr(0, 5000), TCopyStatus::Failed, "damaged zstd"},
        {"unknown", "compress", kPlain, TCopyStatus::Failed, "unknown Content-Encoding: compress"},
        {"too-many", "gzip, gzip, gzip, gzip, gzip", gzip, TCopyStatus::Failed, "too many"},
    };
    for (const TCase& c : cases) {
        const TCacheEntry entry = CodedEntry(dir, c.Header, c.Coded);
        std::string out;
        const TCopyResult result = CopyToString(entry, out);
        EXPECT_EQ(result.Status, c.Status) << c.Name;
        EXPECT_NE(result.ErrorText.find(c.Error), std::string::npos) << c.Name << ": " << result.ErrorText;
        // What a cut body gives is the start of the real one (damaged data can decode to
        // wrong bytes before its check sum tells).
        if (c.Status == TCopyStatus::Truncated) {
            EXPECT_GT(out.size(), 0u) << c.Name;
            EXPECT_TRUE(kPlain.starts_with(out)) << c.Name;
        }
        EXPECT_EQ(result.BytesWritten, static_cast<std::int64_t>(out.size())) << c.Name;
    }
    EXPECT_FALSE(CanDecode("compress"));
    EXPECT_FALSE(CanDecode("gzip, compress"));
}

// Counts what it is given and keeps none of it.
class TCountingSink final : public TByteSink {
public:
    bool Write(const void*, std::size_t size) override {
        Total += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Total = 0;
};

TEST(BodyCopy, CompressionBombsStopAtTheLimit) {
    TTempDir dir;
    constexpr std::size_t kBomb = 256u << 20; // 256 MiB of zeros in a few hundred KiB or less
    const std::pair<const char*, TChunkEncoder> encoders[] = {
        {"gzip", ZlibEncoder(15 + 16)}, {"br", BrotliEncoder()}, {"zstd", ZstdEncoder()}};
    for (const auto& [coding, encoder] : encoders) {
        const std::string coded = EncodeRepeated(encoder, kBomb, '\0');
        const TCacheEntry entry = CodedEntry(dir, coding, coded);
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(entry));
        TCountingSink sink;
        const TCopyResult result = CopyBody(reader, coding, sink);
        const std::int64_t limit = static_cast<std::int64_t>(coded.size()) * 100 + (1 << 20);
        EXPECT_EQ(result.Status, TCopyStatus::TooLarge) << coding;
        EXPECT_NE(result.ErrorText.find("exceeds " + std::to_string(limit) + " bytes"), std::string::npos)
            << coding << ": " << result.ErrorText;
        EXPECT_LE(sink.Total, limit) << coding;
        EXPECT_EQ(sink.Total, result.BytesWritten) << coding;

        // The absolute cap holds whatever the ratio allows.
        TCountingSink capped;
        const TCopyResult cut = CopyBody(reader, coding, capped, {.MaxOutput = 3 << 20, .MaxRatio = 1 << 30});
        EXPECT_EQ(cut.Status, TCopyStatus::TooLarge) << coding;
        EXPECT_LE(capped.Total, 3 << 20) << coding;
        EXPECT_GT(capped.Total, 2 << 20) << coding;
    }
}

TEST(BodyCopy, TheSinkCanStopTheCopy) {
    TTempDir dir;
    const TCacheEntry entry = CodedEntry(dir, "gzip", Encode("gzip", kPlain));
    TBodyReader reader;
    ASSERT_TRUE(reader.Open(entry));
    std::string out;
    TStringSink sink(out, 10);
    const TCopyResult result = CopyBody(reader, "gzip", sink);
    EXPECT_EQ(result.Status, TCopyStatus::Stopped);
    EXPECT_EQ(out, kPlain.substr(0, 10));
}

// ---- Tags -----------------------------------------------------------------------------------

std::string Served(std::string_view name) {
    return test::ReadFile(test::DataFile("browser/served/" + std::string(name)));
}

TMusicTags TagsOf(const TCacheEntry& entry) {
    TBodyReader reader;
    TMusicTags tags;
    std::string head;
    if (reader.Open(entry) && ReadBodyHead(reader, entry.ContentEncoding, kSniffHeadSize, head)) {
        ReadBodyTags(reader, DetectAudioFormat(entry.ContentType, head), tags);
    }
    return tags;
}

TEST(BodyTags, ReadInPlaceAcrossRanges) {
    TTempDir dir;
    // Every tagged track, cut into ranges stored out of order: TagLib reads across them.
    const std::pair<const char*, const char*> tracks[] = {
        {"id3v24.mp3", "Morning Tone"}, {"chinese.mp3", "测试歌曲"}, {"aac.m4a", "Square Dance"},
        {"tone.opus", "Opus Hum"},      {"tone.flac", "Flac Chime"}, {"tone.wav", "Wave Beep"},
    };
    for (const auto& [name, title] : tracks) {
        const std::string bytes = Served(name);
        std::vector<test::TSparseRange> ranges;
        for (std::size_t at = 0; at < bytes.size(); at += 1000) {
            ranges.insert(ranges.begin(), {at, bytes.substr(at, 1000)});
        }
        const std::string key = test::ChromiumKey(std::string("https://x.example/") + name);
        test::WriteFile(dir / "00000000000000aa_s", test::ChromiumSparseFile(key, ranges));
        const TCacheEntry entry = ReadCacheEntry(dir / "00000000000000aa_s");
        ASSERT_EQ(entry.ContiguousSize(), static_cast<std::int64_t>(bytes.size())) << name;
        EXPECT_EQ(TagsOf(entry).Title, title) << name;
    }
}

TEST(BodyTags, LegacyTextAndFormatsWithoutTags) {
    TTempDir dir;
    // An MP3 body with only an ID3v1 trailer in the Chinese legacy code page ("测试" in GBK).
    const std::string bare = test::ReadFile(test::DataFile("bare.mp3"));
    test::WriteFile(dir / "v1.mp3", bare + test::Id3v1Trailer("\xB2\xE2\xCA\xD4", "Singer  ", "Album"));
    TBodyReader reader;
    ASSERT_TRUE(reader.OpenFile(dir / "v1.mp3"));
    TMusicTags tags;
    ASSERT_TRUE(ReadBodyTags(reader, TAudioFormat::Mp3, tags));
    EXPECT_EQ(tags.Title, "测试");
    EXPECT_EQ(tags.Artist, "Singer");
    EXPECT_EQ(tags.Album, "Album");

    // WMA through TagLib's ASF reader.
    ASSERT_TRUE(reader.OpenFile(test::DataFile("tagged.wma")));
    ASSERT_TRUE(ReadBodyTags(reader, TAudioFormat::Wma, tags));
    EXPECT_EQ(tags.Title, "Test Title");
    EXPECT_EQ(tags.Album, "Test Album");
    EXPECT_TRUE(AsfHeaderFits(reader));
    // Found by fuzzing: an extended content description stating 65535 records in a few bytes,
    // which TagLib parses record by record past the end of the data. Not handed to it.
    ASSERT_TRUE(reader.OpenFile(test::DataFile("fuzz/asf-runaway-count.wma")));
    EXPECT_FALSE(AsfHeaderFits(reader));
    EXPECT_FALSE(ReadBodyTags(reader, TAudioFormat::Wma, tags));

    // No tag at all: read, and empty, so callers fall back to the URL's name.
    ASSERT_TRUE(reader.OpenFile(test::DataFile("browser/served/stream")));
    ASSERT_TRUE(ReadBodyTags(reader, TAudioFormat::Mp3, tags));
    EXPECT_TRUE(tags.Empty());
    // No reader for WebM; a body that is not what the format says is not parsed.
    EXPECT_FALSE(ReadBodyTags(reader, TAudioFormat::WebM, tags));
    EXPECT_FALSE(ReadBodyTags(reader, TAudioFormat::Flac, tags));
    EXPECT_FALSE(ReadBodyTags(reader, TAudioFormat::None, tags));
    reader.Close();
    EXPECT_FALSE(ReadBodyTags(reader, TAudioFormat::Mp3, tags));
}

TEST(BodyTags, AsfHeadersThatDoNotFitAreRefused) {
    TTempDir dir;
    const std::string wma = test::ReadFile(test::DataFile("tagged.wma"));
    const std::size_t extended = wma.find("\x40\xA4\xD0\xD2\x07\xE3\xD2\x11");
    ASSERT_NE(extended, std::string::npos);
    auto patched = [&](std::size_t at, std::string_view bytes) {
        std::string copy = wma;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    using namespace std::string_literals;
    const std::pair<const char*, std::string> cases[] = {
        {"records-past-object", patched(extended + 24, "\xFF\xFF")},
        {"object-past-header", patched(extended + 16, "\xFF\xFF\x00\x00\x00\x00\x00\x00"s)},
        {"object-too-small", patched(extended + 16, "\x10\x00\x00\x00\x00\x00\x00\x00"s)},
        {"header-past-body", patched(16, "\xFF\xFF\xFF\x00\x00\x00\x00\x00"s)},
        {"cut", wma.substr(0, 100)},
        {"not-asf", std::string(200, 'x')},
    };
    for (const auto& [name, bytes] : cases) {
        test::WriteFile(dir / "f.wma", bytes);
        TBodyReader reader;
        ASSERT_TRUE(reader.OpenFile(dir / "f.wma"));
        EXPECT_FALSE(AsfHeaderFits(reader)) << name;
    }
}

// ---- Real entries ---------------------------------------------------------------------------

TEST(RealEntries, EveryManifestEntryReadsAsTheBrowserWroteIt) {
    const std::string root = test::DataFile("browser");
    const nlohmann::json manifest = nlohmann::json::parse(test::ReadFile(root + "/manifest.json"));
    ASSERT_GE(manifest["entries"].size(), 4u);
    std::set<std::string> layouts;
    for (const nlohmann::json& e : manifest["entries"]) {
        if (e["layout"] == "chromium-sql") {
            continue; // resources of compressed databases: cache_sql_test.cpp
        }
        const std::string path = root + "/" + e["path"].get<std::string>();
        SCOPED_TRACE(path);
        const TCacheEntry entry = ReadCacheEntry(path);
        layouts.insert(std::string(LayoutName(entry.Layout)));
        EXPECT_EQ(LayoutName(entry.Layout), e["layout"].get<std::string>());
        EXPECT_EQ(entry.Url, e["url"].get<std::string>());
        if (!e["complete"].get<bool>()) {
            // A download stopped half way: never taken for whole. One the browser stopped cleanly
            // holds the start of what was served; one it was killed writing (state "writing")
            // may hold the space it had set aside as well, so it is only waited for.
            EXPECT_NE(entry.State, TEntryState::Complete);
            if (e["state"] == "writing") {
                EXPECT_EQ(entry.State, TEntryState::Writing);
                continue;
            }
            std::string body;
            CopyToString(entry, body);
            EXPECT_LT(body.size(), Served(e["served"].get<std::string>()).size());
            EXPECT_TRUE(Served(e["served"].get<std::string>()).compare(0, body.size(), body) == 0);
            continue;
        }
        EXPECT_EQ(MediaType(entry.ContentType), e["content_type"].get<std::string>());
        EXPECT_EQ(std::to_string(e["status"].get<int>()), entry.StatusLine.substr(entry.StatusLine.find(' ') + 1, 3));
        EXPECT_EQ(entry.State == TEntryState::Complete, e["complete"].get<bool>());
        EXPECT_EQ(entry.TotalSize, e["size"].get<std::int64_t>());

        // Where the body lies, as the script that made the entries found it.
        std::vector<TBodySpan> spans;
        if (e.contains("ranges")) {
            for (const auto& r : e["ranges"]) {
                spans.push_back({r[0].get<std::int64_t>(), r[2].get<std::int64_t>(), r[1].get<std::int64_t>()});
            }
            EXPECT_EQ(entry.Companion, root + "/" + e["headers_path"].get<std::string>());
            // The stream file beside it leads to the same body.
            const TCacheEntry viaHeaders = ReadCacheEntry(entry.Companion);
            EXPECT_EQ(viaHeaders.FilePath, path);
            EXPECT_EQ(viaHeaders.Body, entry.Body);
        } else {
            spans.push_back({e["body"]["offset"].get<std::int64_t>(), e["body"]["length"].get<std::int64_t>(), 0});
        }
        EXPECT_EQ(entry.Body, spans);

        // The body is the served file, byte for byte.
        std::string body;
        const TCopyResult copy = CopyToString(entry, body);
        EXPECT_EQ(copy.Status, TCopyStatus::Complete) << copy.ErrorText;
        EXPECT_TRUE(body == Served(e["served"].get<std::string>()));

        // Format and tags from the body; the URL's name stands in for a missing title.
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(entry));
        std::string head;
        ASSERT_TRUE(ReadBodyHead(reader, entry.ContentEncoding, kSniffHeadSize, head));
        const TAudioFormat format = DetectAudioFormat(entry.ContentType, head);
        const std::string served = e["served"].get<std::string>();
        const auto track = std::find_if(manifest["tracks"].begin(), manifest["tracks"].end(), [&](const auto& t) {
            const std::string file = t["file"].template get<std::string>();
            return file.starts_with("served/") && file.substr(7) == served;
        });
        ASSERT_NE(track, manifest["tracks"].end());
        EXPECT_EQ(FormatExtension(format).substr(1), (*track)["format"].get<std::string>());
        TMusicTags tags;
        EXPECT_TRUE(ReadBodyTags(reader, format, tags));
        const nlohmann::json& expected = e["tags"];
        EXPECT_EQ(tags.Title, expected.value("title", ""));
        EXPECT_EQ(tags.Artist, expected.value("artist", ""));
        EXPECT_EQ(tags.Album, expected.value("album", ""));
        if (tags.Title.empty()) {
            EXPECT_EQ(FileNameFromUrl(entry.Url), "stream");
        }
    }
    EXPECT_EQ(layouts, (std::set<std::string>{"chromium-simple", "chromium-sparse", "firefox"}));
}

} // namespace
} // namespace sonavire
