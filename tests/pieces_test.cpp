// Resources fetched in pieces that name their range in the URL: how a URL names a piece, how the
// pieces of one resource are ordered and joined, and what every feature makes of them in a cache
// folder (the facts, the copy, the capture list).
#include "CacheEntryBuilder.h"
#include "SqlCacheBuilder.h"
#include "TarGz.h"
#include "TestSupport.h"
#include "cache/PieceUrl.h"
#include "cache/ProcessCaches.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "stream/PieceStream.h"
#include "util/zepText.h"
#include "watch/CacheJudge.h"
#include "watch/CaptureList.h"
#include "watch/FindMusic.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace sonavire {
namespace {

using test::TTempDir;

// The length a URL states and the piece it names are checked separately. A URL with clen=5000 and
// no range has the length 5000 and is still no piece.
TEST(PieceUrl, NamesTheRangeAndTheResourceItIsAPieceOf) {
    const std::string v = "https://r1.example/videoplayback";
    struct TCase {
        std::string Url;
        std::string Key; // empty: no piece
        // Last is inclusive: range=0-32767 names 32768 bytes. A Total of -1 means that the URL
        // states no length, or one that cannot be read, such as clen=x.
        std::int64_t First = 0, Last = 0, Total = -1;
    };
    // The expected key is the URL with its range taken out and the rest left in order, so the
    // pieces of one resource share a key: "?a=1&range=5-9&b=2" gives "?a=1&b=2". When the range
    // was the sole parameter the "?" goes too; in a path, both the "range" part and the numbers
    // after it go. "arrange=0-9" shows that a parameter name must match as a whole.
    const TCase cases[] = {
        {v + "/t.m4s?itag=140&clen=115681&range=0-32767", v + "/t.m4s?itag=140&clen=115681", 0,
         32767, 115681},
        {v + "?range=32768-65535&itag=251", v + "?itag=251", 32768, 65535},
        {v + "?a=1&range=5-9&b=2", v + "?a=1&b=2", 5, 9},
        {v + "?range=bytes=10-19", v, 10, 19},
        {v + "?bytes=0-99&x=1", v + "?x=1", 0, 99},
        {v + "/id/7/range/4096-8191/seg.webm", v + "/id/7/seg.webm", 4096, 8191},
        {v + "/id/7/range/0-4095?k=1", v + "/id/7?k=1", 0, 4095},
        {v + "?range=7-7&clen=x", v + "?clen=x", 7, 7}, // a length that cannot be read: none
        // Not pieces: no range, one that cannot be read, or two.
        {v + "/t.m4s?itag=140", ""},
        {v + "/t.m4s?itag=140&clen=5000", "", 0, 0, 5000}, // a length without a range
        {v + "?range=9-3", ""},
        {v + "?range=0-", ""},
        {v + "?range=-500", ""},
        {v + "?range=a-b", ""},
        {v + "?range=0-99999999999999999999", ""},
        {v + "?range=0-1125899906842625", ""}, // past the largest offset believed
        {v + "?range=0-9&range=10-19", ""},
        {v + "/range/0-9/x?range=10-19", ""},
        {v + "?arrange=0-9", ""},
        {v + "/range/abc/t.m4s", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(UrlStatedLength(c.Url), c.Total);
        const TPieceUrl piece = ParsePieceUrl(c.Url);
        EXPECT_EQ(piece.IsPiece, !c.Key.empty());
        if (!c.Key.empty()) {
            EXPECT_EQ(piece.GroupKey, c.Key);
            EXPECT_EQ(piece.First, c.First);
            EXPECT_EQ(piece.Last, c.Last);
            EXPECT_EQ(piece.Total, c.Total);
        }
    }
}

// A piece of the resource "r" by its range, the body bytes cached (-1: not all there). (The
// texts are appended piece by piece: GCC 12 at -O3 wrongly warns (-Wrestrict) about the copies
// inside the operator+ it inlines.)
TPieceCandidate Piece(std::int64_t first, std::int64_t last, std::int64_t bytes,
                      std::string_view query = "clen=300", std::int64_t stated = -1) {
    // The range comes last in the query, so taking it out leaves `query` as it was, and pieces
    // with the same `query` share a group key. `last` is inclusive: a full body has last - first +
    // 1 bytes, as in Piece(100, 199, 100). `stated` is a total given by the response instead of
    // the URL, -1 for none.
    std::string url = "https://r.example/a.m4s?";
    url.append(query).append("&range=").append(std::to_string(first));
    url.append("-").append(std::to_string(last));
    return {std::move(url), bytes, stated};
}

// The slots of a description: "0-99" a piece joined from its start, "100-149<50+50" one whose
// bytes past the first 50 are joined, "-" a slot the cache lacks.
std::string Slots(const TStreamDescription& stream) {
    std::string out;
    for (const TStreamSegment& slot : stream.Segments) {
        out.append(out.empty() ? "" : " ");
        if (!slot.Present) {
            out.append("-");
            continue;
        }
        // The range is read back from the slot's URL, so the text shows which cached piece fills
        // the slot. A piece that ends early at the resource's end keeps its full name: "200-399"
        // stands even where 100 bytes are joined.
        const TPieceUrl name = ParsePieceUrl(slot.Url);
        out.append(std::to_string(name.First)).append("-").append(std::to_string(name.Last));
        // A non-zero offset marks a piece that overlaps what is already joined. After 0-149, the
        // piece 100-299 repeats bytes 100 to 149, so its first 50 are skipped and the other 150
        // joined: "100-299<50+150".
        if (slot.Range.Offset != 0) {
            out.append("<").append(std::to_string(slot.Range.Offset));
            out.append("+").append(std::to_string(slot.Range.Length));
        }
    }
    return out;
}

TEST(PieceGrouping, OrdersJoinsAndChecksThePiecesOfOneResource) {
    struct TCase {
        const char* Name;
        std::vector<TPieceCandidate> Pieces; // the first is the one described
        std::string Slots;
        // Slots that can be joined from byte 0 up to the first missing one. "0-99 - 200-299" gives
        // 1 although two pieces are there, and "- 100-299" gives 0.
        std::size_t Joinable;
        bool Complete;
    };
    // A body counts if its length fits its range: 60 or 160 bytes for 100-199 leave the slot
    // missing. The end of the resource is the exception: with clen=300, 100 bytes are all that
    // 200-399 can hold. A piece that brings no new byte, such as 100-199 inside 0-299, gets no
    // slot. When no total is known, a missing slot follows byte 199, because nothing proves that
    // byte to be the last.
    const TCase cases[] = {
        {"in order",
         {Piece(0, 99, 100), Piece(100, 199, 100), Piece(200, 299, 100)},
         "0-99 100-199 200-299",
         3,
         true},
        {"found in any order",
         {Piece(0, 99, 100), Piece(200, 299, 100), Piece(100, 199, 100)},
         "0-99 100-199 200-299",
         3,
         true},
        {"a gap", {Piece(0, 99, 100), Piece(200, 299, 100)}, "0-99 - 200-299", 1, false},
        {"the tail missing", {Piece(0, 99, 100), Piece(100, 199, 100)}, "0-99 100-199 -", 2, false},
        {"overlapping pieces",
         {Piece(0, 149, 150), Piece(100, 299, 200)},
         "0-149 100-299<50+150",
         2,
         true},
        {"a piece inside another", {Piece(0, 299, 300), Piece(100, 199, 100)}, "0-299", 1, true},
        {"the same range twice",
         {Piece(0, 149, 150), Piece(0, 149, 150, "clen=300&x"), Piece(150, 299, 150)},
         "0-149 150-299",
         2,
         true},
        {"the last range past the stated end",
         {Piece(0, 199, 200), Piece(200, 399, 100)},
         "0-199 200-399",
         2,
         true},
        {"a piece past the end", {Piece(0, 299, 300), Piece(300, 399, 100)}, "0-299", 1, true},
        {"a body shorter than its range",
         {Piece(0, 99, 100), Piece(100, 199, 60), Piece(200, 299, 100)},
         "0-99 - 200-299",
         1,
         false},
        {"a body longer than its range",
         {Piece(0, 99, 100), Piece(100, 199, 160), Piece(200, 299, 100)},
         "0-99 - 200-299",
         1,
         false},
        {"a piece still being written",
         {Piece(0, 99, 100), Piece(100, 299, -1)},
         "0-99 -",
         1,
         false},
        {"the first piece missing", {Piece(100, 299, 200)}, "- 100-299", 0, false},
        {"no stated length",
         {Piece(0, 99, 100, "k"), Piece(100, 199, 100, "k")},
         "0-99 100-199 -",
         2,
         false},
        {"a length a response states",
         {Piece(0, 99, 100, "k"), Piece(100, 199, 100, "k", 200)},
         "0-99 100-199",
         2,
         true},
        {"pieces of other resources left out",
         {Piece(0, 99, 100), Piece(100, 299, 200, "clen=301"),
          Piece(100, 299, 200, "clen=300&i=2")},
         "0-99 -",
         1,
         false},
        {"a stated length past what a URL may state",
         {Piece(0, 99, 100, "clen=2251799813685248")},
         "0-99 -",
         1,
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string lead = c.Pieces.front().Url;
        const TStreamDescription stream = GroupPieces(lead, c.Pieces);
        EXPECT_EQ(stream.Kind, TStreamKind::Pieces);
        EXPECT_EQ(stream.Url, lead);
        EXPECT_EQ(Slots(stream), c.Slots);
        EXPECT_EQ(stream.Joinable, c.Joinable);
        EXPECT_EQ(stream.State == TStreamState::Complete, c.Complete);
        // SegmentsPresent counts the slots on both sides of a gap, unlike Joinable: for "0-99 -
        // 200-299" it is 2 where Joinable is 1.
        EXPECT_EQ(stream.SegmentsPresent, static_cast<std::size_t>(std::count_if(
                                              stream.Segments.begin(), stream.Segments.end(),
                                              [](const TStreamSegment& s) { return s.Present; })));
    }
    // A lead URL without a range yields no stream, even when a valid piece is among the
    // candidates.
    EXPECT_FALSE(GroupPieces("https://r.example/a.m4s", {Piece(0, 99, 100)}).IsStream());
}

TEST(PieceGrouping, AHostilePageNamingMorePiecesThanTheBoundIsDescribedAsFarAsTheBound) {
    std::vector<TPieceCandidate> pieces;
    // Ten pieces more than the bound. All are cached and together they reach clen, so Cut and
    // Partial below come from the bound alone.
    const std::int64_t count = static_cast<std::int64_t>(kMaxPieces) + 10;
    // Built from the last byte to the first, so grouping has to sort before it cuts: keeping the
    // first kMaxPieces candidates as they come would lose the piece at byte 0. The counter must be
    // signed for i >= 0 to end the loop.
    for (std::int64_t i = count - 1; i >= 0; --i) {
        pieces.push_back(Piece(i, i, 1, "clen=" + std::to_string(count)));
    }
    // The last one pushed is the piece 0-0. Its URL is copied here because the next line moves the
    // vector away.
    const std::string lead = pieces.back().Url;
    const TStreamDescription stream = GroupPieces(lead, std::move(pieces));
    EXPECT_TRUE(stream.Cut);
    EXPECT_EQ(stream.State, TStreamState::Partial);
    EXPECT_EQ(stream.Joinable, kMaxPieces);
    EXPECT_EQ(stream.Segments.size(), kMaxPieces + 1); // the tail past the bound is missing
}

// A cache folder of Chromium simple entries, each a piece of `body` served at `url` with its
// range in the URL.
class TPiecesCache {
public:
    // pieceSize must be above zero, or the loop below would not end for a non-empty body. A body
    // of 5000 bytes cut by 2048 gives the starts 0, 2048 and 4096; an empty body gives none.
    TPiecesCache(const std::string& folder, std::string body, std::int64_t pieceSize)
        : folder_(IncludeTrailingPathDelimiter(folder)), body_(std::move(body)) {
        // Reads the member `body_`, because the parameter `body` has already been moved from.
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(body_.size()); at += pieceSize) {
            starts_.push_back(at);
        }
        pieceSize_ = pieceSize;
    }
    std::string Url(std::size_t i) const {
        // Each range has the full piece size, so the last one may run past the end: for 5000 bytes
        // cut by 2048 it is 4096-6143 beside clen=5000. The join has to accept that last body
        // although it is shorter than its range.
        return "https://rr3.example/videoplayback/t.m4s?itag=140&clen=" +
               std::to_string(body_.size()) + "&range=" + std::to_string(starts_[i]) + "-" +
               std::to_string(starts_[i] + pieceSize_ - 1);
    }
    std::string Path(std::size_t i) const {
        char name[20];
        // Sixteen hex digits and the terminating null need 17 of the 20 bytes. Piece 0 becomes
        // 0000000000000a00_0, the name form of Chromium's simple cache; the number is a counter
        // and is not derived from the URL.
        std::snprintf(name, sizeof name, "%016zx", 0xa00 + i);
        return folder_ + name + "_0";
    }
    void Write(std::size_t i) const {
        // substr stops at the end of the body, so the last piece gets just the bytes that are
        // left.
        test::WriteFile(Path(i),
                        test::ChromiumEntryFile(
                            Url(i), "audio/mp4",
                            std::string_view(body_).substr(static_cast<std::size_t>(starts_[i]),
                                                           static_cast<std::size_t>(pieceSize_))));
    }
    void WriteAll() const {
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            Write(i);
        }
    }
    std::size_t Count() const { return starts_.size(); }
    const std::string& Body() const { return body_; }

private:
    std::string folder_;
    std::string body_;
    std::vector<std::int64_t> starts_;
    std::int64_t pieceSize_ = 0;
};

const std::string& RealM4a() {
    // Read on first use and kept until the process ends, so the returned reference stays valid
    // from test to test.
    static const std::string body = test::ReadFile(test::DataFile("browser/served/aac.m4a"));
    return body;
}

TEST(PiecesInTheCache, PiecesJoinIntoTheWholeTrackByteForByteAndAloneArePartial) {
    // Tests of one run share a process, so what earlier ones left in its caches is dropped before
    // a new folder is read.
    ForgetProcessCaches();
    TTempDir dir;
    TTempDir out;
    // More than 6144 bytes make at least four pieces, so removing the third one below leaves a gap
    // with data behind it and not just a missing tail.
    ASSERT_GT(RealM4a().size(), 3 * 2048u);
    TPiecesCache cache(dir.Path(), RealM4a(), 2048);
    cache.WriteAll();

    TMusicFacts facts;
    ASSERT_TRUE(ReadEntryFacts(cache.Path(0), facts));
    EXPECT_EQ(facts.Stream.Kind, TStreamKind::Pieces);
    EXPECT_EQ(facts.Format, TAudioFormat::Mp4);
    EXPECT_TRUE(facts.Complete());
    EXPECT_EQ(facts.Size, static_cast<std::int64_t>(RealM4a().size()));
    EXPECT_EQ(facts.Stream.Segments.size(), cache.Count());
    const std::string whole = out / "whole.m4a";
    const TExtractResult extracted = ExtractBody(facts, whole, true);
    EXPECT_EQ(extracted.Status, TExtractStatus::Whole) << extracted.Error.Text();
    EXPECT_EQ(test::ReadFile(whole), RealM4a());

    // A later piece alone is never the song.
    TMusicFacts later;
    // Reading succeeds, but the join belongs to the piece at byte 0, so this one yields no stream
    // even with all the others cached beside it.
    ASSERT_TRUE(ReadEntryFacts(cache.Path(1), later));
    EXPECT_FALSE(later.IsStream());
    EXPECT_FALSE(later.Complete());

    // A piece gone from the middle: the join runs to it and says so.
    std::filesystem::remove(cache.Path(2));
    // The folder was already read with the piece in it, so the remembered state has to go before
    // it is read again.
    ForgetProcessCaches();
    ASSERT_TRUE(ReadEntryFacts(cache.Path(0), facts));
    EXPECT_FALSE(facts.Complete());
    // Pieces 0 and 1 fill bytes 0 to 4095. Those behind the gap are still cached but do not count
    // towards the size.
    EXPECT_EQ(facts.Size, 2 * 2048);
    const std::string cut = out / "cut.m4a";
    EXPECT_EQ(ExtractBody(facts, cut, true).Status, TExtractStatus::Partial);
    EXPECT_EQ(test::ReadFile(cut), RealM4a().substr(0, 2 * 2048));
}

TEST(PiecesInTheCache, PiecesAnsweredWithAContentRangeTakeTheirTotalFromIt) {
    ForgetProcessCaches();
    TTempDir dir;
    const std::string& track = RealM4a();
    const std::size_t half = track.size() / 2;
    // Writes one piece as a 206 answer and returns its path. The URL carries a range but no clen,
    // so the Content-Range header is the one source of the total.
    const auto write = [&](const std::string& name, std::size_t first, std::size_t length) {
        // Ranges include their last byte, hence the -1: 1000 bytes from 0 are 0-999.
        const std::string range = std::to_string(first) + "-" + std::to_string(first + length - 1);
        test::WriteFile(
            dir / name,
            test::ChromiumStreamFile(
                test::ChromiumKey("https://cdn.example/a/track.mp4?range=" + range),
                track.substr(first, length),
                test::ChromiumResponseInfo(
                    "HTTP/1.1 206 Partial Content",
                    {{"Content-Type", "audio/mp4"},
                     {"Content-Range", "bytes " + range + "/" + std::to_string(track.size())}})));
        return dir / name;
    };
    const std::string first = write("00000000000000b0_0", 0, half);
    TMusicFacts facts;
    ASSERT_TRUE(ReadEntryFacts(first, facts));
    EXPECT_FALSE(facts.Complete()) << "the stated total is not reached";
    // The length is the size minus half, not half again, so an odd size loses no byte.
    write("00000000000000b1_0", half, track.size() - half);
    ForgetProcessCaches();
    ASSERT_TRUE(ReadEntryFacts(first, facts));
    EXPECT_TRUE(facts.Complete());
    EXPECT_EQ(facts.Size, static_cast<std::int64_t>(track.size()));
}

TEST(PiecesInTheCache, ALonePieceIsNotCompleteAndExtractsAsPartial) {
    ForgetProcessCaches();
    TTempDir dir;
    TTempDir out;
    TPiecesCache cache(dir.Path(), RealM4a(), 2048);
    cache.Write(0);
    TMusicFacts facts;
    ASSERT_TRUE(ReadEntryFacts(cache.Path(0), facts));
    EXPECT_FALSE(facts.Complete());
    EXPECT_EQ(facts.Size, 2048);
    const std::string target = out / "piece.m4a";
    const TExtractResult extracted = ExtractBody(facts, target, true);
    EXPECT_EQ(extracted.Status, TExtractStatus::Partial);
    EXPECT_EQ(test::ReadFile(target), RealM4a().substr(0, 2048));
    // A lone first piece is still judged to be music; that the rest is missing shows in Whole.
    const TEntryJudgement judged = JudgeCacheFile(cache.Path(0));
    EXPECT_EQ(judged.Verdict, TEntryVerdict::Music);
    EXPECT_FALSE(judged.Whole);

    // A first piece cut short of its range: its bytes so far.
    const std::string cut = dir / "00000000000000d1_0";
    // The range names 4096 bytes and the body has 1000, which would leave a slot missing in a
    // group. For the entry asked about, the bytes at hand are extracted all the same. The host rr4
    // gives it another group key than the piece already in the folder.
    test::WriteFile(cut, test::ChromiumEntryFile(
                             "https://rr4.example/videoplayback/t.m4s?clen=9999&range=0-4095",
                             "audio/mp4", RealM4a().substr(0, 1000)));
    ASSERT_TRUE(ReadEntryFacts(cut, facts));
    EXPECT_FALSE(facts.Complete());
    EXPECT_EQ(ExtractBody(facts, out / "cut.m4a", true).Status, TExtractStatus::Partial);
    EXPECT_EQ(test::ReadFile(out / "cut.m4a"), RealM4a().substr(0, 1000));

    // A URL naming no range but the whole length, with a body short of it.
    const std::string stated = dir / "00000000000000d0_0";
    // This URL is exactly the group key of the piece written first, but it names no range and so
    // is no piece. Completeness is judged by clen instead: 4096 bytes are cached against the full
    // size stated.
    test::WriteFile(
        stated, test::ChromiumEntryFile("https://rr3.example/videoplayback/t.m4s?itag=140&clen=" +
                                            std::to_string(RealM4a().size()),
                                        "audio/mp4", RealM4a().substr(0, 4096)));
    ASSERT_TRUE(ReadEntryFacts(stated, facts));
    EXPECT_FALSE(facts.Complete());
    EXPECT_EQ(ExtractBody(facts, out / "stated.m4a", true).Status, TExtractStatus::Partial);
}

TEST(PiecesInTheCache, AGroupIsListedOnceByItsFirstPieceWhicheverArrivesFirst) {
    // The pieces arrive in rising order, then in falling order, where those that cannot stand for
    // the group come before the one that does.
    for (const bool firstFirst : {true, false}) {
        SCOPED_TRACE(firstFirst ? "the first piece first" : "the first piece last");
        ForgetProcessCaches();
        TTempDir dir;
        TPiecesCache cache(dir.Path(), RealM4a(), 2048);
        TCaptureList list;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < cache.Count(); ++i) {
            order.push_back(firstFirst ? i : cache.Count() - 1 - i);
        }
        for (const std::size_t i : order) {
            cache.Write(i);
            list.Capture(opAdded, cache.Path(i), "");
        }
        list.Recheck();
        EXPECT_EQ(list.Items(), std::vector<std::string>{cache.Path(0)});
        EXPECT_TRUE(JudgeCacheFile(cache.Path(0)).Whole);
        EXPECT_EQ(JudgeCacheFile(cache.Path(1)).Verdict, TEntryVerdict::Part);

        std::set<std::string> found;
        FindMusic(
            dir.Path(), std::string(kDefaultMask), [&](std::string path) { found.insert(path); },
            [](const std::string&) {}, [] { return false; });
        EXPECT_EQ(found, std::set<std::string>{cache.Path(0)});
    }
}

// The pieces real browsers cached (tests/data/browser/pieces, made by
// tests/browser/make_pieces.py): in every layout, each track is listed once, by its first piece,
// joins byte for byte into the file served, and is whole; its pieces but the first are parts.
TEST(PiecesInTheCache, RealBrowsersPiecesJoinIntoTheServedTrackInEveryLayout) {
    const std::string data = test::DataFile("browser/pieces");
    const nlohmann::json manifest = nlohmann::json::parse(test::ReadFile(data + "/pieces.json"));
    TTempDir root;
    TTempDir out;
    test::UnpackTarGz(data + "/pieces.tar.gz", root.Path());
    // A fixed count, so a manifest that lost its caches cannot pass with loops that run zero
    // times.
    ASSERT_EQ(manifest["caches"].size(), 4u);
    for (const nlohmann::json& cache : manifest["caches"]) {
        SCOPED_TRACE(cache["folder"].get<std::string>());
        ForgetProcessCaches();
        const std::string folder = root / cache["folder"].get<std::string>();
        // A vector keeps duplicates, so a track reported twice raises the count and fails the
        // check below.
        std::vector<std::string> found;
        FindMusic(
            folder, std::string(kDefaultMask), [&](std::string path) { found.push_back(path); },
            [](const std::string&) {}, [] { return false; });
        ASSERT_EQ(found.size(), manifest["tracks"].size());
        for (const nlohmann::json& track : manifest["tracks"]) {
            SCOPED_TRACE(track["name"].get<std::string>());
            // The "0-" after the prefix matches a range that starts at byte 0, but not one that
            // starts at 4096.
            const std::string first = track["url_prefix"].get<std::string>() + "0-";
            const auto listed = std::find_if(found.begin(), found.end(), [&](const auto& path) {
                return ReadCacheEntry(path).Url.starts_with(first);
            });
            ASSERT_NE(listed, found.end());
            TMusicFacts facts;
            ASSERT_TRUE(ReadEntryFacts(*listed, facts));
            EXPECT_EQ(LayoutName(facts.Entry.Layout), cache["layout"].get<std::string>());
            EXPECT_EQ(FormatName(facts.Format), track["format"].get<std::string>());
            EXPECT_TRUE(facts.Complete());
            EXPECT_EQ(facts.Size, track["size"].get<std::int64_t>());
            EXPECT_EQ(facts.Stream.Segments.size(), track["pieces"].get<std::size_t>());
            if (facts.Format == TAudioFormat::Mp4) {
                EXPECT_EQ(facts.Tags.Title, track["title"].get<std::string>());
                EXPECT_EQ(facts.Tags.Artist, track["artist"].get<std::string>());
            }
            // All caches extract into one folder, so the layout is part of the file name. The
            // pointer from data() is appended as a C string, so the layout name must end in a
            // null.
            const std::string target =
                out / (std::to_string(found.size()) + LayoutName(facts.Entry.Layout).data() +
                       track["name"].get<std::string>());
            const TExtractResult extracted = ExtractBody(facts, target, true);
            EXPECT_EQ(extracted.Status, TExtractStatus::Whole) << extracted.Error.Text();
            // Compared inside EXPECT_TRUE, so a mismatch does not print two whole audio files into
            // the log.
            EXPECT_TRUE(test::ReadFile(target) ==
                        test::ReadFile(data + "/" + track["served"].get<std::string>()));
        }
    }
}

} // namespace
} // namespace sonavire
