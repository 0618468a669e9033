// Bodies stored with a content coding, tags read from bodies, and the real entries Chromium and
// Firefox wrote (tests/data/browser, made by tests/browser/make-entries).
#include "CacheEntryBuilder.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/Crc32.h"
#include "cache/HttpHeaders.h"
#include "cache/UrlFileName.h"
#include "inspect/AudioFormat.h"
#include "inspect/BodyTags.h"
#include "inspect/MusicFacts.h"
#include "inspect/TagBounds.h"

#include <algorithm>
#include <brotli/encode.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <zstd.h>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace sonavire {
namespace {

using test::LetterNoise;
using test::TTempDir;
using namespace std::string_literals;

// Feeds `size` bytes of `fill` (in blocks, never all in memory) through a streaming encoder.
using TChunkEncoder =
    std::function<void(const char* data, std::size_t size, bool last, std::string& out)>;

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
            BrotliEncoderCompressStream(state.get(), op, &availIn, &nextIn, &availOut, nullptr,
                                        nullptr);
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
    TChunkEncoder encoder = coding == "gzip"          ? ZlibEncoder(15 + 16)
                            : coding == "deflate"     ? ZlibEncoder(15)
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
                              test::ChromiumResponseInfo(
                                  "HTTP/1.1 200 OK", {{"Content-Encoding", std::string(coding)}})));
    return ReadCacheEntry(file);
}

TCopyResult CopyToString(const TCacheEntry& entry, std::string& out,
                         const TDecodeLimits& limits = {}) {
    TBodyReader reader;
    if (!reader.Open(entry)) {
        return {};
    }
    TStringSink sink(out);
    return CopyBody(reader, entry.ContentEncoding, sink, limits);
}

std::string Served(std::string_view name) {
    return test::ReadFile(test::DataFile("browser/served/" + std::string(name)));
}

const std::string kPlain = LetterNoise(700 * 1024);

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
        EXPECT_EQ(result.Status, TCopyStatus::Complete) << c.Header << ": " << result.Error.Text();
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
        {"gzip-cut", "gzip", gzip.substr(0, gzip.size() / 2), TCopyStatus::Truncated,
         "ends before"},
        {"br-cut", "br", br.substr(0, br.size() / 2), TCopyStatus::Truncated, "ends before"},
        {"zstd-cut", "zstd", zstd.substr(0, zstd.size() / 2), TCopyStatus::Truncated,
         "ends before"},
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
        EXPECT_NE(result.Error.Text().find(c.Error), std::string::npos)
            << c.Name << ": " << result.Error.Text();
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
        EXPECT_NE(result.Error.Text().find("exceeds " + std::to_string(limit) + " bytes"),
                  std::string::npos)
            << coding << ": " << result.Error.Text();
        EXPECT_LE(sink.Total, limit) << coding;
        EXPECT_EQ(sink.Total, result.BytesWritten) << coding;

        // The absolute cap holds whatever the ratio allows.
        TCountingSink capped;
        const TCopyResult cut =
            CopyBody(reader, coding, capped, {.MaxOutput = 3 << 20, .MaxRatio = 1 << 30});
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

// ---- Hostile bodies -------------------------------------------------------------------------

// Runs `probe` bounded: in a child process given `seconds` (generous: the probes take well under
// a second) where the system has them, else directly.
std::string Bounded(const std::function<std::string()>& probe, unsigned seconds = 60) {
#ifndef _WIN32
    return test::RunBounded(probe, seconds);
#else
    (void)seconds;
    return probe();
#endif
}

std::string Outcome(const TCopyResult& result) {
    static const char* const kNames[] = {"complete", "stopped",   "truncated",
                                         "failed",   "too large", "damaged"};
    return kNames[static_cast<int>(result.Status)];
}

// A zstd frame (128 KiB window, no checksum) of `blocks` blocks, each 128 KiB of `fill`: four
// bytes a block, written by hand.
std::string ZstdRleFrame(char fill, std::size_t blocks) {
    std::string frame = "\x28\xB5\x2F\xFD\x00\x38"s;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t header = (131072u << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
        frame += {static_cast<char>(header), static_cast<char>(header >> 8),
                  static_cast<char>(header >> 16), fill};
    }
    return frame;
}

// A zstd frame holding `bytes` as they are (one raw block).
std::string ZstdRawFrame(std::string_view bytes) {
    const std::uint32_t header = (static_cast<std::uint32_t>(bytes.size()) << 3) | 1u;
    return "\x28\xB5\x2F\xFD\x00\x38"s +
           std::string{static_cast<char>(header), static_cast<char>(header >> 8),
                       static_cast<char>(header >> 16)} +
           std::string(bytes);
}

// `head` then `count` copies of `unit`, through one brotli stream (never all in memory).
std::string BrotliOf(std::string_view head, std::string_view unit, std::size_t count) {
    const TChunkEncoder encode = BrotliEncoder();
    std::string out;
    encode(head.data(), head.size(), count == 0, out);
    for (std::size_t i = 0; i < count; ++i) {
        encode(unit.data(), unit.size(), i + 1 == count, out);
    }
    return out;
}

TEST(BodyCopy, NestedCodingsAreBoundedAtEveryStage) {
    TTempDir dir;
    const std::string music = LetterNoise(60 * 1024);
    // A frame of 1 GiB of zeros in 32 KiB; 1024 of them: 1 TiB.
    const std::string gibOfZeros = ZstdRleFrame('\0', 8192);
    const std::string gibOfA = ZstdRleFrame('a', 8192);
    struct TCase {
        const char* Name;
        const char* Coding;
        std::string Body;
        std::string Outcome;
    } const cases[] = {
        // 1 TiB of zstd frames of zeros behind the inner (gzip) stream: not decoded, the music
        // is whole where its own stream ends.
        {"zeros-behind-the-inner-stream", "gzip, zstd, br",
         BrotliOf(Encode("zstd", Encode("gzip", music)), gibOfZeros, 1024), "complete"},
        // An inner stage that takes everything and gives nothing (a gzip header's comment that
        // never ends): the stage before it is counted.
        {"a-comment-that-never-ends", "gzip, zstd, br",
         BrotliOf(ZstdRawFrame("\x1F\x8B\x08\x10\0\0\0\0\0\x03"s), gibOfA, 1024), "too large"},
        // zstd frames the decoder skips: what brotli gives is counted.
        {"skippable-frames", "zstd, br",
         BrotliOf("", "\x50\x2A\x4D\x18\x00\x00\x10\x00"s + std::string(1 << 20, '\0'), 64),
         "too large"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCacheEntry entry = CodedEntry(dir, c.Coding, c.Body);
        ASSERT_LT(c.Body.size(), 64u * 1024); // a small entry
        const std::string outcome = Bounded([&] {
            std::string out;
            const TCopyResult result = CopyToString(entry, out);
            return Outcome(result) + (out == music ? ", the music" : "") +
                   (result.Status == TCopyStatus::TooLarge &&
                            result.Error.Text().find("exceeds") != std::string::npos
                        ? ", said so"
                        : "");
        });
        EXPECT_EQ(outcome, c.Outcome == "complete" ? "complete, the music" : "too large, said so");
    }
}

// A file standing for one of `size` bytes: `head` at its start, `tail` at its end, zeros
// between that take no disk space.
void SparseFile(const std::string& path, std::int64_t size, std::string_view head,
                std::string_view tail = {}) {
    test::MakeSparseFile(path, size, head);
    if (!tail.empty()) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(size - static_cast<std::int64_t>(tail.size()));
        file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(file.good()) << path;
    }
}

// A Chromium stream file for `url` whose body is `size` bytes, `head` first and `tail` last,
// zeros between that take no disk space.
std::string SparseEntry(const TTempDir& dir, std::string_view url, std::string_view type,
                        std::int64_t size, std::string_view head, std::string_view tail = {}) {
    const std::string file = dir / "00000000000000ab_0";
    const std::string key = test::ChromiumKey(url);
    const std::string records =
        test::ChromiumStreamFile(
            key, "",
            test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", std::string(type)}}),
            {.BodyCrc = false})
            .substr(24 + key.size());
    const std::string front = test::ChromiumStreamFile(key, head, "", {.Ended = false});
    SparseFile(file,
               static_cast<std::int64_t>(front.size()) - static_cast<std::int64_t>(head.size()) +
                   size + static_cast<std::int64_t>(records.size()),
               front, std::string(tail) + records);
    return file;
}

// An MPEG-1 layer III frame (128 kbit/s, 44.1 kHz) of silence.
std::string Mp3Frame() {
    std::string frame = "\xFF\xFB\x90\x64"s;
    frame.resize(417, '\0');
    return frame;
}

// Where the system says how much memory a reading took: what FactsOf adds for one that stayed
// small (nothing where memory is not measured).
#ifdef __linux__
constexpr const char* kSmall = ", small";
#else
constexpr const char* kSmall = "";
#endif

// What reading an entry's facts gives, and (where the system says) how much memory it took on
// top of what the process held.
std::string FactsOf(const std::string& path) {
#ifdef __linux__
    long before = 0;
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages >> before;
    before = before * (::sysconf(_SC_PAGESIZE) / 1024);
#endif
    TMusicFacts facts;
    ReadEntryFacts(path, facts);
    std::string answer = std::string(FormatName(facts.Format)) + " \"" + facts.Tags.Title + "\"";
#ifdef __linux__
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long tookMiB = (usage.ru_maxrss - before) / 1024;
    answer += tookMiB < 200 ? std::string(kSmall) : ", took " + std::to_string(tookMiB) + " MiB";
#endif
    return answer;
}

TEST(BodyTags, AHugeBodyIsReadOnlyWhereItsTagsAre) {
    TTempDir dir;
    constexpr std::int64_t k4GiB = std::int64_t{4} << 30;
    const std::string trailer = test::Id3v1Trailer("Trailer Title", "Someone", "Somewhere");
    // 4 GiB of zeros labelled audio/mpeg: no music at all, told from the first bytes.
    const std::string zeros =
        SparseEntry(dir, "https://x.example/zeros.mp3", "audio/mpeg", k4GiB, "", trailer);
    EXPECT_EQ(Bounded([&] { return FactsOf(zeros); }), std::string(" \"zeros\"") + kSmall);
    // The tag reader on it as MP3 all the same: its scan for a frame stops within the first
    // bytes, and the trailer at the end is still read.
    EXPECT_EQ(Bounded([&] {
                  TBodyReader reader;
                  TMusicTags tags;
                  return reader.Open(ReadCacheEntry(zeros)) &&
                                 ReadBodyTags(reader, TAudioFormat::Mp3, tags)
                             ? tags.Title
                             : std::string("not read");
              }),
              "Trailer Title");
    // Frames first, then 4 GiB: the facts come from the first bytes and the trailer.
    const std::string frames = SparseEntry(dir, "https://x.example/frames.mp3", "audio/mpeg", k4GiB,
                                           Mp3Frame() + Mp3Frame() + Mp3Frame(), trailer);
    EXPECT_EQ(Bounded([&] { return FactsOf(frames); }),
              std::string("mp3 \"Trailer Title\"") + kSmall);
}

// An MP4 box: its size (or `stated`), its type, its payload.
std::string Box(std::string_view type, std::string_view payload, std::int64_t stated = -1) {
    const auto size = static_cast<std::uint32_t>(
        stated >= 0 ? stated : static_cast<std::int64_t>(8 + payload.size()));
    std::string box{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
    return box + std::string(type) + std::string(payload);
}

std::string Le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

TEST(BodyTags, TagStructuresOverTheLimitAreNotHandedToTheReader) {
    TTempDir dir;
    constexpr std::int64_t kGiB = std::int64_t{1} << 30;
    // An M4A whose "ilst" atom claims 1 GiB (and the atoms around it as much and more): the
    // entry holds some 12 KB.
    const std::string title = Box("\xA9nam", Box("data", "\0\0\0\x01\0\0\0\0Atom Title"s));
    const std::string hdlr = Box("hdlr", "\0\0\0\0\0\0\0\0mdirappl"s + std::string(9, '\0'));
    const std::int64_t ilst = kGiB;
    const std::int64_t meta = 12 + static_cast<std::int64_t>(hdlr.size()) + ilst;
    const std::string before = Box("ftyp", "M4A \0\0\0\0M4A isom"s) + Box("moov", "", 16 + meta) +
                               Box("udta", "", 8 + meta) + Box("meta", "\0\0\0\0"s, meta) + hdlr;
    const std::string atoms =
        SparseEntry(dir, "https://x.example/atom.m4a", "audio/mp4",
                    static_cast<std::int64_t>(before.size()) + ilst,
                    before + Box("ilst", "", ilst) + title + std::string(12 * 1024, 'm'));
    EXPECT_EQ(Bounded([&] { return FactsOf(atoms); }), std::string("m4a \"atom\"") + kSmall);
    // A WAV file whose LIST chunk claims 1 GiB.
    const std::string fmt =
        "fmt "s + Le32(16) + "\x01\x00\x01\x00\x40\x1F\x00\x00\x80\x3E\x00\x00\x02\x00\x10\x00"s;
    const std::string list =
        "LIST"s + Le32(static_cast<std::uint32_t>(kGiB)) + "INFOINAM" + Le32(11) + "List Title\0"s;
    const std::string wav =
        "RIFF"s + Le32(static_cast<std::uint32_t>(4 + fmt.size() + 8 + kGiB)) + "WAVE" + fmt + list;
    const std::string chunks =
        SparseEntry(dir, "https://x.example/chunk.wav", "audio/wav",
                    static_cast<std::int64_t>(12 + fmt.size() + 8) + kGiB, wav);
    EXPECT_EQ(Bounded([&] { return FactsOf(chunks); }), std::string("wav \"chunk\"") + kSmall);
}

// An ID3v2.4 tag holding one text frame with `flags` (second byte) and `payload`.
std::string Id3v24(std::string_view payload, char flags = 0) {
    const auto synch = [](std::size_t v) {
        return std::string{static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
                           static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
    };
    const std::string frame = "TIT2" + synch(payload.size()) + '\0' + flags + std::string(payload);
    return "ID3\x04\x00\x00"s + synch(frame.size()) + frame;
}

TEST(TagBounds, EachFormatsTagStructuresAreHeldToTheLimits) {
    TTempDir dir;
    const std::string mp3 = Served("id3v24.mp3");
    const std::string flac = Served("tone.flac");
    const std::string wma = test::ReadFile(test::DataFile("tagged.wma"));
    std::string nested;
    for (int depth = 0; depth < 40; ++depth) {
        nested = Box("moov", nested);
    }
    std::string manyChunks = "RIFF\0\0\0\0WAVE"s;
    for (int i = 0; i < 5000; ++i) {
        manyChunks += "JUNK"s + Le32(0);
    }
    std::string moreObjects = wma;
    moreObjects[24] = static_cast<char>(moreObjects[24] + 1); // one object more than it holds
    // zlib data that inflates 1000-fold: a compressed frame TagLib would inflate whole.
    const std::string bomb = "\0\0\0\0"s + Encode("deflate", std::string(64 << 10, 'z'));
    struct TCase {
        const char* Name;
        TAudioFormat Format;
        std::string Bytes;
        bool Readable;
    } const cases[] = {
        {"mp3", TAudioFormat::Mp3, mp3, true},
        {"id3v2-too-large", TAudioFormat::Mp3, "ID3\x04\x00\x00\x0A\x00\x00\x00"s + mp3, false},
        {"id3v2-compressed-small", TAudioFormat::Mp3,
         Id3v24("\0\0\0\x0C"s + Encode("deflate", "\x03Small Title"), '\x09'), true},
        // TagLib inflates from the frame to the end of the tag, however much that makes.
        {"id3v2-compressed-too-much", TAudioFormat::Mp3,
         Id3v24(bomb + std::string(20000, 'x'), '\x09'), false},
        {"id3v2-followers", TAudioFormat::Mp3,
         [] {
             std::string tags;
             for (int i = 0; i < 40; ++i) {
                 tags += "ID3\x04\x00\x00\x00\x00\x00\x00"s;
             }
             return tags;
         }(),
         false},
        {"mp3-tag-behind-junk", TAudioFormat::Mp3, "junk"s + "ID3\x04\x00\x00\x0A\x00\x00\x00"s,
         false},
        {"m4a", TAudioFormat::Mp4, Served("aac.m4a"), true},
        {"mp4-nested-too-deep", TAudioFormat::Mp4, nested, false},
        {"flac", TAudioFormat::Flac, flac, true},
        {"flac-marker-far", TAudioFormat::Flac, std::string(100000, '\0') + flac, false},
        {"wav", TAudioFormat::Wav, Served("tone.wav"), true},
        {"wav-too-many-chunks", TAudioFormat::Wav, manyChunks, false},
        {"opus", TAudioFormat::OggOpus, Served("tone.opus"), true},
        {"ogg-not-at-the-start", TAudioFormat::OggVorbis, "x" + Served("tone.opus"), false},
        {"wma", TAudioFormat::Wma, wma, true},
        {"wma-more-objects-stated", TAudioFormat::Wma, moreObjects, false},
        {"aac", TAudioFormat::Aac, mp3, false},
    };
    for (const TCase& c : cases) {
        const std::string path = dir / (std::string(c.Name) + ".body");
        test::WriteFile(path, c.Bytes);
        TBodyReader reader;
        ASSERT_TRUE(reader.OpenFile(path));
        EXPECT_EQ(PlanTagRead(reader, c.Format).Readable, c.Readable) << c.Name;
        TMusicTags tags;
        if (!c.Readable) {
            EXPECT_FALSE(ReadBodyTags(reader, c.Format, tags)) << c.Name;
        }
    }
    // FLAC metadata blocks of 10 MiB each, two of them: past the limit together.
    const std::string blocks = dir / "blocks.flac";
    const std::string first = "fLaC\x00\x00\x00\x22"s + std::string(34, '\0') + "\x01\xA0\x00\x00"s;
    SparseFile(blocks, static_cast<std::int64_t>(first.size()) + 2 * (0xA00000 + 4), first);
    {
        std::fstream file(blocks, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::int64_t>(first.size()) + 0xA00000);
        file.write("\x81\xA0\x00\x00", 4);
    }
    TBodyReader flacReader;
    ASSERT_TRUE(flacReader.OpenFile(blocks));
    EXPECT_FALSE(PlanTagRead(flacReader, TAudioFormat::Flac).Readable);
    // The compressed frame that is small enough is read.
    TBodyReader reader;
    ASSERT_TRUE(reader.OpenFile(dir / "id3v2-compressed-small.body"));
    TMusicTags tags;
    EXPECT_TRUE(ReadBodyTags(reader, TAudioFormat::Mp3, tags));
    EXPECT_EQ(tags.Title, "Small Title");
    // An MPEG body past the scan's reach is shown its start and its end.
    const std::string big = dir / "big.mp3";
    SparseFile(big, 100 << 20, mp3, test::Id3v1Trailer("End", "", ""));
    ASSERT_TRUE(reader.OpenFile(big));
    const TTagView view = PlanTagRead(reader, TAudioFormat::Mp3);
    EXPECT_TRUE(view.Readable);
    EXPECT_LT(view.Length(), 2 << 20);
    ASSERT_TRUE(ReadBodyTags(reader, TAudioFormat::Mp3, tags));
    EXPECT_EQ(tags.Title, "Morning Tone"); // ID3v2 first, from the start
}

// ---- Stored CRC-32s -------------------------------------------------------------------------

TEST(BodyCopy, TheCrc32MatchesZlibsWhateverTheLengthAndAlignment) {
    std::string bytes = LetterNoise(70000);
    for (std::size_t length :
         {0u, 1u, 15u, 16u, 63u, 64u, 65u, 255u, 256u, 257u, 1000u, 4096u, 65537u, 69990u}) {
        for (std::size_t offset : {0u, 1u, 7u}) {
            const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
            const auto expected =
                static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
            EXPECT_EQ(UpdateCrc32(0, data, length), expected) << length << " at " << offset;
            // In two pieces, as a copy's blocks feed it.
            const std::size_t half = length / 3;
            EXPECT_EQ(UpdateCrc32(UpdateCrc32(0, data, half), data + half, length - half), expected)
                << length << " at " << offset;
        }
    }
}

// Rewrites bytes of a file at its first write, as a browser overwriting the entry meanwhile.
class TOverwritingSink final : public TByteSink {
public:
    TOverwritingSink(std::string path, std::int64_t at) : path_(std::move(path)), at_(at) {}
    bool Write(const void*, std::size_t size) override {
        if (Total == 0) {
            std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(at_);
            file.write("changed", 7);
        }
        Total += static_cast<std::int64_t>(size);
        return true;
    }
    std::int64_t Total = 0;

private:
    std::string path_;
    std::int64_t at_;
};

TEST(BodyCopy, ACopyThatDiffersFromTheStoredCrc32IsDamaged) {
    TTempDir dir;
    const std::string body = LetterNoise(700 * 1024);
    const std::string key = test::ChromiumKey("https://x.example/a.mp3");
    const std::string stream0 =
        test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    const std::string file = dir / "0123456789abcdef_0";
    const auto copy = [&](const std::string& path) {
        std::string out;
        return CopyToString(ReadCacheEntry(path), out);
    };
    // As stored: whole.
    test::WriteFile(file, test::ChromiumStreamFile(key, body, stream0));
    EXPECT_EQ(copy(file).Status, TCopyStatus::Complete);
    // A CRC-32 the body does not match.
    test::WriteFile(file, test::ChromiumStreamFile(key, body, stream0, {.CrcFlip = 1}));
    const TCopyResult wrong = copy(file);
    EXPECT_EQ(wrong.Status, TCopyStatus::Damaged);
    EXPECT_NE(wrong.Error.Text().find("CRC-32"), std::string::npos) << wrong.Error.Text();
    // Overwritten while it is copied: the copy mixes old and new bytes.
    test::WriteFile(file, test::ChromiumStreamFile(key, body, stream0));
    const TCacheEntry entry = ReadCacheEntry(file);
    TBodyReader reader;
    ASSERT_TRUE(reader.Open(entry));
    TOverwritingSink sink(file, entry.Body[0].FileOffset + 600 * 1024);
    EXPECT_EQ(CopyBody(reader, "", sink).Status, TCopyStatus::Damaged);
    // A sparse file's second range.
    const std::string sparse = dir / "0123456789abcdef_s";
    std::vector<test::TSparseRange> ranges = {{0, body.substr(0, 1000)},
                                              {1000, body.substr(1000, 2000)}};
    test::WriteFile(sparse, test::ChromiumSparseFile(key, ranges));
    EXPECT_EQ(copy(sparse).Status, TCopyStatus::Complete);
    ranges[1].CrcFlip = 0x80000000u;
    test::WriteFile(sparse, test::ChromiumSparseFile(key, ranges));
    const TCopyResult range = copy(sparse);
    EXPECT_EQ(range.Status, TCopyStatus::Damaged);
    EXPECT_NE(range.Error.Text().find("1000 to 3000"), std::string::npos) << range.Error.Text();
    // A head for sniffing reads no further than it needs: its bytes are not all checked.
    TBodyReader head;
    ASSERT_TRUE(head.Open(ReadCacheEntry(sparse)));
    std::string first;
    EXPECT_TRUE(ReadBodyHead(head, "", 500, first));
    EXPECT_EQ(first, body.substr(0, 500));
}

// ---- Tags -----------------------------------------------------------------------------------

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
    test::WriteFile(dir / "v1.mp3",
                    bare + test::Id3v1Trailer("\xB2\xE2\xCA\xD4", "Singer  ", "Album"));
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
        EXPECT_EQ(std::to_string(e["status"].get<int>()),
                  entry.StatusLine.substr(entry.StatusLine.find(' ') + 1, 3));
        EXPECT_EQ(entry.State == TEntryState::Complete, e["complete"].get<bool>());
        EXPECT_EQ(entry.TotalSize, e["size"].get<std::int64_t>());

        // Where the body lies, as the script that made the entries found it.
        std::vector<TBodySpan> spans;
        if (e.contains("ranges")) {
            for (const auto& r : e["ranges"]) {
                spans.push_back(
                    {r[0].get<std::int64_t>(), r[2].get<std::int64_t>(), r[1].get<std::int64_t>()});
            }
            EXPECT_EQ(entry.Companion, root + "/" + e["headers_path"].get<std::string>());
            // The stream file beside it leads to the same body.
            const TCacheEntry viaHeaders = ReadCacheEntry(entry.Companion);
            EXPECT_EQ(viaHeaders.FilePath, path);
            EXPECT_EQ(viaHeaders.Body, entry.Body);
        } else {
            spans.push_back({e["body"]["offset"].get<std::int64_t>(),
                             e["body"]["length"].get<std::int64_t>(), 0});
        }
        EXPECT_EQ(entry.Body, spans);

        // The body is the served file, byte for byte.
        std::string body;
        const TCopyResult copy = CopyToString(entry, body);
        EXPECT_EQ(copy.Status, TCopyStatus::Complete) << copy.Error.Text();
        EXPECT_TRUE(body == Served(e["served"].get<std::string>()));

        // Format and tags from the body; the URL's name stands in for a missing title.
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(entry));
        std::string head;
        ASSERT_TRUE(ReadBodyHead(reader, entry.ContentEncoding, kSniffHeadSize, head));
        const TAudioFormat format = DetectAudioFormat(entry.ContentType, head);
        const std::string served = e["served"].get<std::string>();
        const auto track =
            std::find_if(manifest["tracks"].begin(), manifest["tracks"].end(), [&](const auto& t) {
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
