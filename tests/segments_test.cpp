// Segments that no playlist names: an initialization segment (fMP4, WebM) and the media segments
// of its URL folder joined by their own times, on segments built in code and on the real
// Chromium caches of an MSE player (data/browser/chromium-segments, made by
// browser/make_segments.py) in the simple, blockfile and SQL backends.
#include "StreamMediaBuilder.h"
#include "TarGz.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "media/MediaSegments.h"
#include "stream/CacheStreams.h"
#include "stream/SegmentStream.h"
#include "util/zepText.h"
#include "watch/CacheJudge.h"
#include "watch/CaptureList.h"
#include "watch/FindMusic.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace sonavire {
namespace {

using test::TTempDir;

// ---------------------------------------------------------------------------------------------
// Segments built in code

// `value` big-endian in `bytes` bytes (those above the eighth zero).
std::string Be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        // Shifting a 64-bit value by 64 bits or more is undefined, hence the zeros written without
        // a shift; Be(0, 12) relies on them. Be(1000, 4) gives 00 00 03 E8. A value too large for
        // `bytes` loses its top bytes.
        out.push_back(i >= 8 ? '\0' : static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

std::string Box(std::string_view type, std::string_view payload) {
    // The size counts its own four bytes and the four of the type, so a 4-byte payload gives 12.
    // `type` must have four characters, and the whole box must fit a 32-bit size.
    return Be(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}

// An fMP4 init of one sound track: `duration` (seconds, 0: none) stated in mehd.
std::string Init(int trackId, int timescale, double duration = 0) {
    // The builder's init is taken apart and its moov put together again, so that mvhd and mvex
    // hold values chosen here. This relies on the order ftyp, then a moov that starts with mvhd,
    // then the track.
    const std::string plain = test::Mp4Init(trackId, timescale, 1, 44100, "\x12\x08");
    // Reads the low byte of the 32-bit size, which is enough while ftyp is shorter than 256 bytes.
    const std::size_t ftyp = std::uint8_t(plain[3]);
    const std::string trak = plain.substr(ftyp + 8 + 108); // after moov's header and mvhd
    // 12 + 4 + 4 + 80 bytes of payload and 8 of header make 108, the same size as the mvhd that
    // was cut out. The movie time scale is 1000 and its duration stays 0.
    const std::string mvhd = Box("mvhd", Be(0, 12) + Be(1000, 4) + Be(0, 4) + std::string(80, 0));
    std::string mvex;
    if (duration > 0) {
        // mehd counts in the movie time scale of 1000, not in the track's `timescale`: 3.0 seconds
        // are written as 3000. Leaving the box out is how an init states no duration.
        mvex += Box("mehd", Be(0, 4) + Be(static_cast<std::uint64_t>(duration * 1000), 4));
    }
    mvex += Box("trex", Be(0, 4) + Be(trackId, 4) + Be(1, 4) + Be(1024, 4) + Be(0, 8));
    return plain.substr(0, ftyp) + Box("moov", mvhd + trak + Box("mvex", mvex));
}

struct TFragment {
    int Sequence = 1;
    std::uint64_t Time = 0; // tfdt
    int Samples = 10;       // of 1024 ticks each
    int Track = 1;
    int SidxScale = 0; // a "sidx" stating this time scale in front; 0: none
};

std::string Fragment(const TFragment& f) {
    // The flag 0x000100 says that a sample entry holds a duration and nothing else, so the loop
    // writes 4 bytes a sample. Ten samples of 1024 add up to the 10240 ticks a reader should find.
    std::string trun = Be(0x000100, 4) + Be(f.Samples, 4);
    for (int i = 0; i < f.Samples; ++i) {
        trun += Be(1024, 4);
    }
    // The leading 01 of tfdt is its version, which makes the time a 64-bit value; hence Be(f.Time,
    // 8).
    const std::string traf = Box("tfhd", Be(0x020000, 4) + Be(f.Track, 4)) +
                             Box("tfdt", Be(0x01000000, 4) + Be(f.Time, 8)) + Box("trun", trun);
    std::string out = Box("styp", "msdh" + Be(0, 4) + "msdhmsix");
    if (f.SidxScale > 0) {
        // The twelve zero bytes hold the earliest time, the first offset and a reference count of
        // zero. The box serves to state a time scale that can differ from the init's.
        out += Box("sidx", Be(0, 4) + Be(f.Track, 4) + Be(f.SidxScale, 4) + Be(0, 12));
    }
    return out + Box("moof", Box("mfhd", Be(0, 4) + Be(f.Sequence, 4)) + Box("traf", traf)) +
           Box("mdat", std::string(static_cast<std::size_t>(f.Samples) * 4, 'a'));
}

// EBML: an element with an 8-byte size.
std::string Ebml(std::uint64_t id, std::string_view data) {
    std::string out;
    // Leading zero bytes of the id are left out, since an EBML id carries its own length in its
    // first byte: 0xA3 takes one byte and 0x1F43B675 four.
    for (int i = 3; i >= 0; --i) {
        if ((id >> (8 * i)) != 0) {
            out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
        }
    }
    // The 01 is the length marker of an 8-byte EBML size and leaves seven bytes for the number. An
    // element of 3 bytes has the size 01 00 00 00 00 00 00 03.
    return out + "\x01" + Be(data.size(), 7) + std::string(data);
}

std::string WebmHeader(bool withCluster = false) {
    const std::string track =
        Ebml(0xAE, Ebml(0xD7, "\x01") + Ebml(0x83, "\x02") + Ebml(0x86, "A_OPUS"));
    // The time scale of 1000000 is in nanoseconds, so the timecodes of the clusters count
    // milliseconds.
    std::string segment =
        Ebml(0x1549A966, Ebml(0x2AD7B1, Be(1000000, 3))) + Ebml(0x1654AE6B, track);
    if (withCluster) {
        segment += Ebml(0x1F43B675, Ebml(0xE7, Be(0, 2)));
    }
    return Ebml(0x1A45DFA3, Ebml(0x4282, "webm")) + Ebml(0x18538067, segment);
}

// A cluster at `timecode` (ms) of `blocks` 20 ms blocks of `track`.
std::string Cluster(std::uint64_t timecode, int blocks, int track = 1) {
    std::string data = Ebml(0xE7, Be(timecode, 4));
    for (int i = 0; i < blocks; ++i) {
        // 0x80 | track is a one-byte EBML number, good for tracks 1 to 126. The block's time is
        // relative to its cluster in a signed 16-bit field, so at 20 ms a block `blocks` must not
        // exceed 1639. With 100 blocks the last starts at 1980 ms and the cluster covers 2000 ms.
        data += Ebml(0xA3, std::string(1, static_cast<char>(0x80 | track)) + Be(i * 20, 2) +
                               "\x80" + "opus");
    }
    return Ebml(0x1F43B675, data);
}

TStreamDescription Describe(const TSegmentResource& init, std::vector<TSegmentResource> resources,
                            std::vector<TSegmentResource> inits = {}) {
    TStreamDescription out;
    std::string error;
    // Loading has to succeed even for a stream with gaps: what is missing shows in State and
    // Joinable, not as an error.
    EXPECT_TRUE(LoadSegments(init, inits, resources, out, error)) << error;
    return out;
}

std::vector<std::string> Urls(const TStreamDescription& stream) {
    std::vector<std::string> urls;
    for (const TStreamSegment& s : stream.Segments) {
        urls.push_back(s.Url.substr(s.Url.rfind('/') + 1));
    }
    return urls;
}

const std::string kFolder = "https://cdn.example/a/";

TSegmentResource Resource(const std::string& name, std::string head, bool present = true) {
    return {kFolder + name, std::move(head), present};
}

// 10 samples of 1024 ticks at 10240 Hz: one second a fragment.
TSegmentResource Second(const std::string& name, int n, bool present = true) {
    // `n` counts from 0: n = 2 starts at tick 20480, two seconds in, and ends at 30720, where n =
    // 3 begins. Consecutive numbers thus touch without gap or overlap.
    return Resource(name, Fragment({.Sequence = n + 1, .Time = 10240u * n}), present);
}

TEST(SegmentStream, FragmentsAreOrderedByTheirTimesAndJoinUpToTheFirstGap) {
    struct TCase {
        const char* Name;
        double Stated; // the init's duration, 0: none
        std::vector<TSegmentResource> Cached;
        // The segments taken, sorted by time. Those behind a gap are listed too, so this can be
        // longer than Joinable.
        std::vector<std::string> Order;
        std::size_t Joinable;
        TStreamState State;
    };
    // Starts at tick 30720, right where c.m4s ends, and lasts 4096 ticks instead of 10240. Being
    // shorter than the others marks it as the end when the init states no duration. Its number 9
    // after a 3 shows that sequence numbers may jump ahead.
    const std::string odd = Fragment({.Sequence = 9, .Time = 10240 * 3, .Samples = 4});
    // A stated 3.0 is reached when the fragments run to tick 30720. A gap, an overlap, a sequence
    // number that falls or a body not all cached stops the join before that fragment. Fragment "2"
    // alone is joinable, but the stream stays Partial because it starts one second in. In the last
    // row the foreign track, the sidx with 44100, the second init and the text are dropped, and
    // the fragment left reaches the stated 1.0.
    const TCase cases[] = {
        {"named out of order, a short last one",
         0,
         {Second("c.m4s", 2), Resource("d.m4s", odd), Second("a.m4s", 0), Second("b.m4s", 1)},
         {"a.m4s", "b.m4s", "c.m4s", "d.m4s"},
         4,
         TStreamState::Complete},
        {"every fragment as long: more may come",
         0,
         {Second("1", 0), Second("2", 1)},
         {"1", "2"},
         2,
         TStreamState::Partial},
        {"the stated duration reached",
         3.0,
         {Second("1", 0), Second("2", 1), Second("3", 2)},
         {"1", "2", "3"},
         3,
         TStreamState::Complete},
        {"the stated duration not reached",
         4.0,
         {Second("1", 0), Second("2", 1)},
         {"1", "2"},
         2,
         TStreamState::Partial},
        {"a gap", 3.0, {Second("1", 0), Second("3", 2)}, {"1", "3"}, 1, TStreamState::Partial},
        {"the first missing", 2.0, {Second("2", 1)}, {"2"}, 1, TStreamState::Partial},
        {"one not all cached",
         3.0,
         {Second("1", 0), Second("2", 1, false), Second("3", 2)},
         {"1", "2", "3"},
         1,
         TStreamState::Partial},
        {"the same time twice: one taken",
         2.0,
         {Second("1", 0), Second("2", 1), Second("2-again", 1)},
         {"1", "2"},
         2,
         TStreamState::Complete},
        {"overlapping",
         3.0,
         {Second("1", 0), Resource("x", Fragment({.Sequence = 2, .Time = 5000})), Second("3", 2)},
         {"1", "x", "3"},
         1,
         TStreamState::Partial},
        {"a sequence number that goes back",
         2.0,
         {Resource("1", Fragment({.Sequence = 5, .Time = 0})),
          Resource("2", Fragment({.Sequence = 4, .Time = 10240}))},
         {"1", "2"},
         1,
         TStreamState::Partial},
        {"another track, another time scale, no fragment: not taken",
         1.0,
         {Second("1", 0), Resource("t2", Fragment({.Time = 10240, .Track = 2})),
          Resource("scale", Fragment({.Time = 10240, .SidxScale = 44100})),
          Resource("init2.mp4", Init(1, 10240)), Resource("text", "not media at all")},
         {"1"},
         1,
         TStreamState::Complete},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TStreamDescription stream =
            Describe(Resource("init.mp4", Init(1, 10240, c.Stated)), c.Cached);
        EXPECT_EQ(stream.Kind, TStreamKind::Segments);
        EXPECT_EQ(stream.Container, TStreamContainer::Fmp4);
        EXPECT_EQ(Urls(stream), c.Order);
        EXPECT_EQ(stream.Joinable, c.Joinable);
        EXPECT_EQ(stream.State, c.State) << stream.Note;
        ASSERT_EQ(stream.Inits.size(), 1u);
        EXPECT_EQ(stream.Inits[0].Url, kFolder + "init.mp4");
    }
}

TEST(SegmentStream, ClustersAreOrderedByTheirTimecodes) {
    const TSegmentResource header = Resource("header.webm", WebmHeader());
    // 2 s clusters of 100 blocks, the last a short one of a single block.
    const std::vector<TSegmentResource> whole = {Resource("3.webm", Cluster(4000, 1)),
                                                 Resource("1.webm", Cluster(0, 100)),
                                                 Resource("2.webm", Cluster(2000, 100))};
    // The header states no duration. The end is recognized by the last cluster, at 4000 ms, being
    // 20 ms long where the others have 2000.
    TStreamDescription stream = Describe(header, whole);
    EXPECT_EQ(stream.Container, TStreamContainer::WebM);
    EXPECT_EQ(Urls(stream), (std::vector<std::string>{"1.webm", "2.webm", "3.webm"}));
    EXPECT_EQ(stream.Joinable, 3u);
    EXPECT_EQ(stream.State, TStreamState::Complete) << stream.Note;
    EXPECT_NEAR(stream.Segments[1].Start, 2.0, 1e-9);

    // A cluster missing between them; a cluster of another track is none of this stream's.
    stream = Describe(header, {whole[0], whole[1], Resource("other", Cluster(2000, 100, 2))});
    EXPECT_EQ(Urls(stream), (std::vector<std::string>{"1.webm", "3.webm"}));
    EXPECT_EQ(stream.Joinable, 1u);
    EXPECT_EQ(stream.State, TStreamState::Partial);

    // A whole WebM file (clusters after its tracks) is a track of its own, no header.
    EXPECT_EQ(SegmentInitContainer(WebmHeader(true)), TStreamContainer::Unknown);
    EXPECT_EQ(SegmentInitContainer(WebmHeader()), TStreamContainer::WebM);
    EXPECT_TRUE(IsMediaSegmentHead(Cluster(0, 2)));
    EXPECT_FALSE(IsMediaSegmentHead(WebmHeader()));
}

TEST(SegmentStream, OfTwoInitsInAFolderEachTakesTheSegmentsNamedLikeIt) {
    // Both inits have the same content and both sets of fragments the same times, so nothing but
    // the names, "init-0" beside "chunk-0-", can tell whose segments are whose.
    const TSegmentResource a = Resource("init-0.mp4", Init(1, 10240));
    const TSegmentResource b = Resource("init-1.mp4", Init(1, 10240));
    std::vector<TSegmentResource> segments;
    for (int n = 0; n < 3; ++n) {
        segments.push_back(Second("chunk-0-" + std::to_string(n + 1) + ".m4s", n));
        segments.push_back(Second("chunk-1-" + std::to_string(n + 1) + ".m4s", n));
    }
    EXPECT_EQ(Urls(Describe(a, segments, {a, b})),
              (std::vector<std::string>{"chunk-0-1.m4s", "chunk-0-2.m4s", "chunk-0-3.m4s"}));
    EXPECT_EQ(Urls(Describe(b, segments, {a, b})),
              (std::vector<std::string>{"chunk-1-1.m4s", "chunk-1-2.m4s", "chunk-1-3.m4s"}));
}

TEST(SegmentStream, HostileBoxesAndCountsAreReadNoFurtherThanTheirBytes) {
    // A whole fragmented file (its media after the moov) and a moov cut short are no init.
    EXPECT_EQ(SegmentInitContainer(Init(1, 10240) + Fragment({})), TStreamContainer::Unknown);
    const std::string init = Init(1, 10240);
    EXPECT_EQ(SegmentInitContainer(init.substr(0, init.size() - 1)), TStreamContainer::Unknown);
    EXPECT_EQ(SegmentInitContainer(init), TStreamContainer::Fmp4);

    TFmp4FragmentInfo info;
    std::string fragment = Fragment({.Time = 77});
    ASSERT_TRUE(ReadFmp4Fragment(fragment, 1, 0, info));
    EXPECT_EQ(info.BaseTime, 77u);
    EXPECT_EQ(info.Duration, 10u * 1024);
    // A trun whose sample count runs past its bytes: the time is read, the duration is not.
    const std::size_t count = fragment.find("trun") + 8;
    fragment.replace(count, 4, Be(0x7FFFFFFF, 4));
    ASSERT_TRUE(ReadFmp4Fragment(fragment, 1, 0, info));
    EXPECT_EQ(info.Duration, 0u);
    // A moof whose size runs past the bytes is no fragment.
    std::string big = Fragment({});
    // The size field stands right before the type, hence the -4.
    big.replace(big.find("moof") - 4, 4, Be(0xFFFFFFF0, 4));
    EXPECT_FALSE(IsMediaSegmentHead(big));
    EXPECT_FALSE(ReadFmp4Fragment(big, 1, 0, info));
    // A cluster whose size runs past the bytes: read as far as they go, its end unknown.
    TWebmClusterInfo cluster;
    // The cut takes 3 bytes from the last block's payload. The timecode is the cluster's first
    // element and still lies within the bytes.
    const std::string cut = Cluster(40, 5);
    ASSERT_TRUE(ReadWebmCluster(cut.substr(0, cut.size() - 3), cluster));
    EXPECT_EQ(cluster.Timecode, 40u);
    EXPECT_FALSE(cluster.Whole);
}

TEST(SegmentStream, AHundredThousandTinySegmentsAreBoundedAndCut) {
    std::vector<TSegmentResource> tiny;
    tiny.reserve(kMaxFolderSegments + 1);
    // The loop includes kMaxFolderSegments itself, which makes one segment more than the bound.
    // Each lasts 1024 ticks and starts where the one before it ended, so no gap ends the join
    // early.
    for (std::size_t n = 0; n <= kMaxFolderSegments; ++n) {
        tiny.push_back(Resource(
            std::to_string(n),
            Fragment({.Sequence = static_cast<int>(n) + 1, .Time = 1024u * n, .Samples = 1})));
    }
    const TStreamDescription stream = Describe(Resource("init.mp4", Init(1, 10240)), tiny);
    EXPECT_TRUE(stream.Cut);
    EXPECT_LE(stream.Segments.size(), kMaxFolderSegments);
    EXPECT_EQ(stream.State, TStreamState::Partial);
}

// ---------------------------------------------------------------------------------------------
// The real caches

std::string Fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed and
        // would change the high bits of the hash. The product wraps modulo 2^64, as FNV-1a needs.
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

const std::string kSegments = test::DataFile("browser/chromium-segments");

nlohmann::json SegmentsManifest() {
    return nlohmann::json::parse(test::ReadFile(kSegments + "/segments.json"));
}

// A copy of the cache folder `from` as `name` in `dir` (its path with a trailing separator).
std::string CopyCache(const TTempDir& dir, const std::string& from, const std::string& name) {
    const std::string folder = dir / name;
    std::filesystem::create_directories(folder);
    // Without the recursive option the files directly in `from` are copied and its subfolders are
    // not. A file that already exists in the target makes the copy throw, so `name` should be new
    // in `dir`.
    std::filesystem::copy(from, folder);
    return IncludeTrailingPathDelimiter(folder);
}

// The three caches, unpacked (or copied) into a folder of their own: backend -> Cache_Data.
std::map<std::string, std::string> RealCaches(const TTempDir& dir) {
    std::map<std::string, std::string> caches;
    // The simple cache is kept as a plain folder, the other two as archives that must hold a top
    // folder named after their backend. Working on copies lets a test delete files without
    // touching the test data.
    caches["simple"] = CopyCache(dir, kSegments + "/simple/Cache_Data", "simple/Cache_Data");
    for (const std::string& backend : {std::string("blockfile"), std::string("sql")}) {
        test::UnpackTarGz(kSegments + "/" + backend + ".tar.gz", dir.Path());
        caches[backend] = IncludeTrailingPathDelimiter(dir / (backend + "/Cache_Data"));
    }
    return caches;
}

// Every resource of a cache folder, by URL.
std::map<std::string, TCacheEntry> Resources(const std::string& folder) {
    TCacheFolderIndex index(folder);
    // Refresh reads the folder into the index, so it has to come before Resources.
    index.Refresh();
    std::map<std::string, TCacheEntry> out;
    for (const auto& [locator, entry] : index.Resources()) {
        // The entry is copied, because the index ends with this function while the map lives on.
        // Should two entries have the same URL, the later one replaces the earlier.
        out[entry->Url] = *entry;
    }
    return out;
}

TEST(RealSegments, EachInitIsOneTrackJoinedFromItsSegmentsInEveryBackend) {
    const nlohmann::json manifest = SegmentsManifest();
    // The fixture itself: the fMP4 join holds every audio packet of the source; ffmpeg's WebM
    // muxer leaves out the source's last packet, the join holds all the others.
    for (const nlohmann::json& s : manifest["streams"]) {
        auto source = s["source"]["packets"].get<std::vector<std::string>>();
        if (s["container"] == "webm") {
            source.pop_back();
        }
        EXPECT_EQ(s["joined"]["packets"].get<std::vector<std::string>>(), source) << s["name"];
    }
    TTempDir dir;
    for (const auto& [backend, folder] : RealCaches(dir)) {
        SCOPED_TRACE(backend);
        const std::map<std::string, TCacheEntry> resources = Resources(folder);
        std::set<std::string> inits;
        for (const nlohmann::json& s : manifest["streams"]) {
            SCOPED_TRACE(s["name"].get<std::string>());
            const auto init = resources.find(s["init"].get<std::string>());
            ASSERT_NE(init, resources.end());
            // The locators of the inits become the expected result of the search after this loop;
            // a segment listed as a track of its own would make the two sets differ.
            inits.insert(init->second.Locator);
            TMusicFacts facts;
            ASSERT_TRUE(ReadEntryFacts(init->second.Locator, facts));
            ASSERT_TRUE(facts.IsStream());
            EXPECT_EQ(StreamKindName(facts.Stream.Kind), "segments");
            EXPECT_EQ(StreamContainerName(facts.Stream.Container), s["container"]);
            EXPECT_TRUE(facts.Complete()) << facts.Stream.Note;
            std::vector<std::string> order;
            for (const TStreamSegment& segment : facts.Stream.Segments) {
                order.push_back(segment.Url);
            }
            EXPECT_EQ(order, s["segments"].get<std::vector<std::string>>());
            EXPECT_EQ(facts.Size, s["joined"]["size"].get<std::int64_t>());
            // The target lies beside the cache folders and not inside one, so an extracted track
            // cannot turn up in the search of `folder`.
            const std::string target = dir / (backend + "-" + s["name"].get<std::string>());
            const TExtractResult result = ExtractBody(facts, target, true);
            ASSERT_EQ(result.Status, TExtractStatus::Whole) << result.Error.Text();
            EXPECT_EQ(Fnv1a64(test::ReadFile(target)), s["joined"]["fnv1a64"].get<std::string>());
            // The init is the stream's music; its segments are never tracks of their own.
            const TEntryJudgement judgement = JudgeEntry(init->second);
            EXPECT_EQ(judgement.Verdict, TEntryVerdict::Music);
            EXPECT_TRUE(judgement.Whole);
            for (const nlohmann::json& url : s["segments"]) {
                // at() throws for a URL the cache lacks, so an absent segment fails the test
                // instead of being passed over.
                EXPECT_EQ(JudgeEntry(resources.at(url.get<std::string>())).Verdict,
                          TEntryVerdict::Part)
                    << url;
            }
        }
        // A search lists each stream once, by its init.
        std::set<std::string> found;
        FindMusic(
            folder, std::string(kDefaultMask), [&](std::string path) { found.insert(path); },
            [](const std::string&) {}, [] { return false; });
        EXPECT_EQ(found, inits);
    }
}

TEST(RealSegments, AMissingSegmentMakesTheJoinPartialUpToIt) {
    const nlohmann::json manifest = SegmentsManifest();
    TTempDir dir;
    const std::string folder = CopyCache(dir, kSegments + "/simple/Cache_Data", "Cache_Data");
    const nlohmann::json& s = manifest["streams"][0];
    std::map<std::string, TCacheEntry> resources = Resources(folder);
    const std::string second = s["segments"][1].get<std::string>();
    // The simple backend keeps each resource in files of its own, so deleting this file takes away
    // one segment and nothing else. In the blockfile and SQL backends resources share files.
    std::filesystem::remove(resources.at(second).FilePath);
    resources = Resources(folder);

    TMusicFacts facts;
    ASSERT_TRUE(ReadEntryFacts(resources.at(s["init"].get<std::string>()).Locator, facts));
    ASSERT_TRUE(facts.IsStream());
    EXPECT_FALSE(facts.Complete());
    // The removed segment leaves no empty slot, unlike a missing piece of a ranged resource: the
    // list holds the segments still cached, and the gap shows in Joinable.
    EXPECT_EQ(facts.Stream.Segments.size(), 3u);
    EXPECT_EQ(facts.Stream.Joinable, 1u);
    const TExtractResult result = ExtractBody(facts, dir / "out.m4a", true);
    EXPECT_EQ(result.Status, TExtractStatus::Partial);
    // The init and the first segment, as served.
    std::string expected;
    for (const std::string& url :
         {s["init"].get<std::string>(), s["segments"][0].get<std::string>()}) {
        // Each round makes a new sink, but all write to `expected`, so the bodies of the init and
        // the first segment end up one after the other.
        TStringSink sink(expected);
        TBodyReader reader;
        ASSERT_TRUE(reader.Open(resources.at(url)));
        ASSERT_EQ(CopyBody(reader, "", sink).Status, TCopyStatus::Complete);
    }
    EXPECT_EQ(test::ReadFile(dir / "out.m4a"), expected);
}

// Notes what a list appends (what `watch` prints) and what it finishes.
class TAppended final : public TCaptureListener {
public:
    explicit TAppended(const TCaptureList& list) : list_(list) {}
    // The index is turned into a path during the call, so what is noted does not depend on later
    // changes to the list. The list must outlive this object, which holds a reference to it.
    void ItemAppended(std::size_t index) override { Paths.push_back(list_.Item(index)); }
    void ItemFinished(std::size_t index) override { Finished.push_back(list_.Item(index)); }
    std::vector<std::string> Paths;
    std::vector<std::string> Finished;

private:
    const TCaptureList& list_;
};

TEST(RealSegments, WatchListsTheInitOnceAsItsSegmentsArriveAndFinishesItWhenWhole) {
    const nlohmann::json manifest = SegmentsManifest();
    const nlohmann::json& s = manifest["streams"][1]; // WebM
    // The fixture is read in place; its files are then copied one by one into an empty folder, as
    // if a browser were writing them.
    const std::map<std::string, TCacheEntry> fixture = Resources(kSegments + "/simple/Cache_Data");
    TTempDir dir;
    const std::string folder = IncludeTrailingPathDelimiter(dir / "Cache_Data");
    std::filesystem::create_directories(folder);
    TCaptureList list;
    TAppended appended(list);
    list.SetListener(&appended);
    auto now = TCaptureList::TClock::now();
    // The lambda refers to the local `now`, so adding to that variable moves the list's time on
    // without any waiting.
    list.SetClock([&] { return now; });
    // Copies one cached file under its own name, reports it as added and passes on what Capture
    // returns.
    const auto arrive = [&](const std::string& url) {
        const std::string name = ExtractFileName(fixture.at(url).FilePath);
        std::filesystem::copy_file(fixture.at(url).FilePath, folder + name);
        return list.Capture(opAdded, folder + name, "");
    };
    const std::string init = s["init"].get<std::string>();
    const std::string initPath = folder + ExtractFileName(fixture.at(init).FilePath);
    EXPECT_EQ(arrive(init), 0); // no segment yet: waited for
    const auto segments = s["segments"].get<std::vector<std::string>>();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        arrive(segments[i]);
        list.Recheck();
        if (i == 0) {
            // Held back a moment, as a playlist finished a little later might join it.
            EXPECT_TRUE(appended.Paths.empty());
            // Moving the clock by exactly the hold time is enough. It is done once, because later
            // segments extend an item that is already listed.
            now += kPartHold;
            list.Recheck();
        }
        // Compared in each round, so an init appended again when another segment arrives would
        // fail here.
        EXPECT_EQ(appended.Paths, std::vector<std::string>{initPath});
        // Unfinished (（不完整）) until the last segment is there.
        EXPECT_EQ(appended.Finished.size(), i + 1 == segments.size() ? 1u : 0u);
    }
}

TEST(RealSegments, SegmentsACachedManifestNamesStayItsStream) {
    // The DASH fMP4 stream of the real stream cache: its init, judged before its manifest, is
    // listed as a stream of its own until the manifest's stream takes it.
    const nlohmann::json streams =
        nlohmann::json::parse(test::ReadFile(test::DataFile("browser/streams.json")));
    TTempDir dir;
    const std::string folder = CopyCache(
        dir, test::DataFile("browser/" + streams["cache"].get<std::string>()), "Cache_Data");
    const std::map<std::string, TCacheEntry> resources = Resources(folder);
    for (const nlohmann::json& s : streams["streams"]) {
        if (s["name"] != "dash-fmp4") {
            continue;
        }
        // Points into `resources`, whose entries stay in place, so it remains valid after the
        // loop. If several URLs contained "init", the last would be taken.
        const TCacheEntry* init = nullptr;
        for (const nlohmann::json& e : s["entries"]) {
            const TCacheEntry& entry = resources.at(e["url"].get<std::string>());
            if (e["url"].get<std::string>().find("init") != std::string::npos) {
                init = &entry;
            }
        }
        ASSERT_NE(init, nullptr);
        // The order matters: the init is judged here before the manifest, so that it first counts
        // as a stream of its own.
        const TEntryJudgement before = JudgeEntry(*init);
        ASSERT_EQ(before.Verdict, TEntryVerdict::Music);
        EXPECT_FALSE(IsPartOfStream(before));
        // Judging the manifest has a lasting effect: the two checks below change their answer
        // because of it.
        EXPECT_EQ(JudgeEntry(resources.at(s["url"].get<std::string>())).Verdict,
                  TEntryVerdict::Music);
        // `before` itself has not changed, yet the answer is now true: IsPartOfStream goes by what
        // is known at the time of the call, not by what was known when the judgement was made.
        EXPECT_TRUE(IsPartOfStream(before));
        EXPECT_EQ(JudgeEntry(*init).Verdict, TEntryVerdict::Part);
        return;
    }
    // Reached when the loop finds no stream of that name, so the test cannot pass without having
    // checked anything.
    FAIL() << "no dash-fmp4 stream in streams.json";
}

} // namespace
} // namespace sonavire
