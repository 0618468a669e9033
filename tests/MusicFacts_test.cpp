// What the program makes of real browser cache entries: their facts, names, bodies taken out,
// and the capture rule's judgement, on the entries Chromium and Firefox wrote (tests/data/browser).
#include "CacheEntryBuilder.h"
#include "GzipBytes.h"
#include "SqlCacheBuilder.h"
#include "StreamMediaBuilder.h"
#include "TestSupport.h"
#include "cache/BodyReader.h"
#include "cache/ProcessCaches.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "stream/StreamAssembler.h"
#include "util/zepFile.h"
#include "util/zepText.h"
#include "watch/CaptureList.h"
#include "watch/FindMusic.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace sonavire {
namespace {

using test::Gzip;
using test::TTempDir;
using namespace std::string_literals;

const std::string kBrowser = test::DataFile("browser");

nlohmann::json Manifest() {
    return nlohmann::json::parse(test::ReadFile(kBrowser + "/manifest.json"));
}

std::string Served(const nlohmann::json& entry) {
    return test::ReadFile(kBrowser + "/served/" + entry["served"].get<std::string>());
}

// Copies a fixture folder (e.g. "chromium-ranged/Cache_Data") to `to`, names kept.
void CopyFixtureFolder(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    std::filesystem::copy(kBrowser + "/" + from, to);
}

TEST(MusicFacts, EveryCompleteRealEntryGivesItsTrackBackWithItsTagsAndName) {
    TTempDir out;
    int checked = 0;
    const nlohmann::json manifest = Manifest();
    for (const nlohmann::json& e : manifest["entries"]) {
        if (!e.value("complete", true) || e["layout"] == "chromium-sql") {
            continue; // SQL caches (compressed databases): cache_sql_test.cpp
        }
        const std::string path = kBrowser + "/" + e["path"].get<std::string>();
        SCOPED_TRACE(path);
        const TMusicFacts facts = ReadMusicFacts(path, LowerCase(kDefaultMask));
        ASSERT_TRUE(facts.IsMusicEntry());
        EXPECT_TRUE(facts.Complete());
        EXPECT_EQ(facts.Size, e["size"].get<std::int64_t>());
        const std::string ext(FormatExtension(facts.Format));
        if (e["tags"].value("title", nlohmann::json()).is_string()) {
            EXPECT_EQ(facts.Tags.Title, e["tags"]["title"]);
            EXPECT_EQ(facts.Tags.Artist, e["tags"]["artist"]);
            EXPECT_EQ(facts.Tags.Album, e["tags"]["album"]);
            EXPECT_EQ(EntryFileName(facts), e["tags"]["artist"].get<std::string>() + "-" +
                                                e["tags"]["title"].get<std::string>() + ext);
        } else {
            // Untagged, served as /stream?id=3: the URL's name stands in, the format's
            // extension added.
            EXPECT_EQ(facts.Tags.Title, "stream");
            EXPECT_EQ(EntryFileName(facts), "stream" + ext);
        }
        const TEntryJudgement judgement = JudgeCacheFile(path);
        EXPECT_EQ(judgement.Verdict, TEntryVerdict::Music);
        EXPECT_EQ(judgement.ListPath, path);

        // Chromium stores a CRC-32 of each body (each range of a sparse one): the copy is
        // checked against them.
        EXPECT_EQ(facts.Entry.Checks.empty(), facts.Entry.Layout == TEntryLayout::Firefox);
        const std::string target = out / ("body" + std::to_string(checked++) + ext);
        const TExtractResult result = ExtractBody(facts, target, true);
        EXPECT_EQ(result.Status, TExtractStatus::Whole) << result.Error.Text();
        EXPECT_TRUE(test::ReadFile(target) == Served(e));
        // Never over an existing name, and nothing left behind when refused.
        EXPECT_EQ(ExtractBody(facts, target, true).Status, TExtractStatus::Failed);
    }
    EXPECT_EQ(checked, 28);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 28);
}

TEST(MusicFacts, ABlockfileBodyThatNoRecordNamesYetIsWaitedForAMomentThenTakenByItsBytes) {
    TTempDir dir;
    const std::string track = test::ReadFile(kBrowser + "/served/id3v24.mp3");
    test::TBlockfileBuilder cache;
    cache.Add(test::ChromiumKey("https://music.example/first.mp3"),
              test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}),
              track + std::string(20000, '\0'));
    cache.Write(dir.Path());
    // Just written, no record names it: its record (URL, the resource it is a piece of) is
    // waited for.
    const std::string unnamed = dir / "f_000002";
    test::WriteFile(unnamed, track);
    EXPECT_EQ(JudgeCacheFile(unnamed).Verdict, TEntryVerdict::NotYet);
    // One whose record is there is judged at once, young as it is.
    const TEntryJudgement named = JudgeCacheFile(dir / "f_000001");
    EXPECT_EQ(named.Verdict, TEntryVerdict::Music);
    EXPECT_EQ(named.Url, "https://music.example/first.mp3");
    // Still without a record a while after it was written: taken by its first bytes.
    std::filesystem::last_write_time(
        std::filesystem::path(std::u8string(unnamed.begin(), unnamed.end())),
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    const TEntryJudgement sniffed = JudgeCacheFile(unnamed);
    EXPECT_EQ(sniffed.Verdict, TEntryVerdict::Music);
    EXPECT_EQ(sniffed.ListPath, unnamed);
}

TEST(MusicFacts, UnfinishedDownloadsAreWaitedForOrTakenAsFarAsTheyRun) {
    // The browser was killed half way through a whole response: no end record yet. Its bytes so
    // far are music: listed as being downloaded, and looked at again until it is finished.
    const std::string writing = kBrowser + "/chromium-writing/Cache_Data/b4cd654579c7a9a1_0";
    const TEntryJudgement judgement = JudgeCacheFile(writing);
    EXPECT_EQ(judgement.Verdict, TEntryVerdict::Writing);
    EXPECT_EQ(judgement.ListPath, writing);
    // A ranged download stopped half way: what is there is music, but not all of it.
    const std::string partial = kBrowser + "/chromium-partial/Cache_Data/aebb5adcf5a267cf_s";
    const TMusicFacts facts = ReadMusicFacts(partial, LowerCase(kDefaultMask));
    ASSERT_TRUE(facts.IsMusicEntry());
    EXPECT_FALSE(facts.Complete());
    TTempDir out;
    const TExtractResult result = ExtractBody(facts, out / "long.mp3", true);
    EXPECT_EQ(result.Status, TExtractStatus::Partial);
    const std::string served = test::ReadFile(kBrowser + "/served/long.mp3");
    const std::string written = test::ReadFile(out / "long.mp3");
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), served.size());
    EXPECT_TRUE(served.compare(0, written.size(), written) == 0);
    // Plain files and other names are not the judge's.
    EXPECT_EQ(JudgeCacheFile(kBrowser + "/served/id3v24.mp3").Verdict, TEntryVerdict::Other);
}

TEST(MusicFacts, ABrowserKilledWhileWritingLeavesMusicThatEndsWhereItsDataEnds) {
    // Its zero tail (312 bytes, where the records would go) is neither body nor music.
    const std::string writing = kBrowser + "/chromium-writing/Cache_Data/b4cd654579c7a9a1_0";
    const nlohmann::json manifest = Manifest();
    const auto entry =
        std::find_if(manifest["entries"].begin(), manifest["entries"].end(), [](const auto& e) {
            return e["path"] == "chromium-writing/Cache_Data/b4cd654579c7a9a1_0";
        });
    ASSERT_NE(entry, manifest["entries"].end());
    const std::int64_t held = (*entry)["held"].get<std::int64_t>();
    const TMusicFacts facts = ReadMusicFacts(writing, LowerCase(kDefaultMask));
    ASSERT_TRUE(facts.IsMusicEntry());
    EXPECT_EQ(facts.Entry.State, TEntryState::Writing);
    EXPECT_EQ(facts.Size, held);
    TTempDir out;
    const TExtractResult result = ExtractBody(facts, out / "long.mp3", true);
    EXPECT_EQ(result.Status, TExtractStatus::Partial);
    EXPECT_EQ(result.Bytes, held);
    EXPECT_TRUE(test::ReadFile(out / "long.mp3") ==
                Served(*entry).substr(0, static_cast<std::size_t>(held)));
}

TEST(MusicFacts, EntriesWithoutBytesOfMusicAreNotMusic) {
    TTempDir cache;
    test::MakeFolder(cache / "Cache_Data");
    test::MakeFolder(cache / "cache2/entries");
    const auto key = [](std::string_view name) {
        return test::ChromiumKey("https://x.example/" + std::string(name));
    };
    const auto stream0 = [](std::string_view type, const test::THeaderFields& more = {}) {
        test::THeaderFields fields = {{"Content-Type", std::string(type)}};
        fields.insert(fields.end(), more.begin(), more.end());
        return test::ChromiumResponseInfo("HTTP/1.1 200 OK", fields);
    };
    const auto chromium = [&](const std::string& name, const std::string& bytes) {
        test::WriteFile(cache / ("Cache_Data/" + name), bytes);
        return cache / ("Cache_Data/" + name);
    };
    const auto firefox = [&](const std::string& bytes) {
        const std::string path = cache / "cache2/entries/0123456789ABCDEF0123456789ABCDEF01234567";
        test::WriteFile(path, bytes);
        return path;
    };
    std::string garbage(5000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    const std::string head =
        test::FirefoxResponseHead("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    struct TCase {
        const char* Name;
        std::function<std::string()> Make; // makes the entry, gives its path
    } const cases[] = {
        // No bytes at all.
        {"ranged-headers-whose-body-file-is-gone",
         [&] {
             return chromium(
                 "19d3ba243e7923bd_0",
                 test::ReadFile(kBrowser + "/chromium-ranged/Cache_Data/19d3ba243e7923bd_0"));
         }},
        {"empty-body-typed-audio",
         [&] {
             return chromium("00000000000000a1_0",
                             test::ChromiumStreamFile(key("a.mp3"), "", stream0("audio/mpeg")));
         }},
        {"ranges-not-from-the-start",
         [&] {
             chromium("00000000000000a2_0",
                      test::ChromiumStreamFile(
                          key("b.mp3"), "",
                          stream0("audio/mpeg", {{"Content-Range", "bytes 0-99/5000"}})));
             return chromium("00000000000000a2_s",
                             test::ChromiumSparseFile(key("b.mp3"), {{1000, garbage}}));
         }},
        {"being-written-only-its-zero-tail",
         [&] {
             return chromium("00000000000000a3_0",
                             test::ChromiumStreamFile(key("c.mp3"), "", "", {.Ended = false}) +
                                 std::string(312, '\0'));
         }},
        {"gzip-of-nothing",
         [&] {
             return chromium(
                 "00000000000000a4_0",
                 test::ChromiumStreamFile(key("d.mp3"), Gzip(""),
                                          stream0("audio/mpeg", {{"Content-Encoding", "gzip"}})));
         }},
        {"firefox-empty-body",
         [&] {
             return firefox(
                 test::FirefoxEntryFile(":https://x.example/e.mp3", "", {{"response-head", head}}));
         }},
        {"firefox-file-made-not-written", [&] { return firefox(""); }},
        {"sql-row-without-blobs",
         [&] {
             test::WriteSqlShard(cache / "Cache_Data/sqldb0",
                                 {{key("f.mp3"), stream0("audio/mpeg"), {}}});
             return cache / "Cache_Data/sqldb0#1";
         }},
        // Bytes the type calls audio that are none.
        {"html-typed-mpeg",
         [&] {
             return chromium("00000000000000a5_0",
                             test::ChromiumStreamFile(
                                 key("g.mp3"), "<!DOCTYPE html><html><body>Not found</body></html>",
                                 stream0("audio/mpeg")));
         }},
        {"zeros-typed-mpeg",
         [&] {
             return chromium("00000000000000a6_0",
                             test::ChromiumStreamFile(key("h.mp3"), std::string(100 * 1024, '\0'),
                                                      stream0("audio/mpeg")));
         }},
        {"garbage-typed-wma",
         [&] {
             return chromium(
                 "00000000000000a7_0",
                 test::ChromiumStreamFile(key("i.wma"), garbage, stream0("audio/x-ms-wma")));
         }},
    };
    TTempDir out;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = c.Make();
        const TMusicFacts facts = ReadMusicFacts(path, LowerCase(kDefaultMask));
        EXPECT_TRUE(facts.IsEntry());
        EXPECT_FALSE(facts.IsMusicEntry());
        // Not listed (a ranged entry's headers are waited for: their body file may come).
        EXPECT_NE(JudgeEntry(facts.Entry).Verdict, TEntryVerdict::Music);
        // Not written out.
        const std::string target = out / (std::string(c.Name) + ".mp3");
        const TExtractResult result = ExtractBody(facts, target, true);
        EXPECT_EQ(result.Status, TExtractStatus::Failed);
        EXPECT_EQ(result.Error.Code, TErrorCode::NotMusic);
        EXPECT_FALSE(FileExists(target));
    }
}

TEST(MusicFacts, ACopyThatDiffersFromItsStoredCrc32IsNotLeftBehind) {
    TTempDir cache;
    const std::string path = cache / "00000000000000b1_0";
    test::WriteFile(
        path, test::ChromiumStreamFile(
                  test::ChromiumKey("https://x.example/a.mp3"),
                  test::ReadFile(kBrowser + "/served/id3v24.mp3"),
                  test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}),
                  {.CrcFlip = 4}));
    const TMusicFacts facts = ReadMusicFacts(path, LowerCase(kDefaultMask));
    ASSERT_TRUE(facts.IsMusicEntry());
    TTempDir out;
    const TExtractResult result = ExtractBody(facts, out / "a.mp3", true);
    EXPECT_EQ(result.Status, TExtractStatus::Failed);
    EXPECT_EQ(result.Error.Code, TErrorCode::Damaged);
    EXPECT_FALSE(FileExists(out / "a.mp3"));
}

TEST(CaptureListEntries, MusicEntriesAreCapturedOnceWhateverTheMask) {
    TTempDir cache;
    CopyFixtureFolder("chromium-ranged/Cache_Data", cache / "ranged");
    CopyFixtureFolder("firefox-whole/cache2/entries", cache / "cache2/entries");
    TCaptureList list;
    // Both files of a ranged entry are reported; the one holding the body is listed, once.
    const std::string sparse = cache / "ranged/19d3ba243e7923bd_s";
    const std::string headers = cache / "ranged/19d3ba243e7923bd_0";
    EXPECT_EQ(list.Capture(opAdded, headers, ""), 1);
    EXPECT_EQ(list.Capture(opAdded, sparse, ""), 0);
    const std::string firefox = cache / "cache2/entries/CB8A87BEF4D6FED567449A2B4B509D72C408DAB6";
    EXPECT_EQ(list.Capture(opRenamed, cache / "cache2/entries/tmp", firefox), 1);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{sparse, firefox}));
    // With "every created file", an entry is still listed as its music, not as a raw file.
    list.SetAllCreated(true);
    EXPECT_EQ(list.Capture(opAdded, cache / "ranged/2f5391d98f383589_0", ""), 1);
    EXPECT_EQ(list.Items().back(), cache / "ranged/2f5391d98f383589_s");
}

TEST(CaptureListEntries, AnEntryStillBeingWrittenIsListedAsDownloadingUntilItCompletes) {
    TTempDir cache;
    test::MakeFolder(cache / "Cache_Data");
    const std::string entry = cache / "Cache_Data/fdf78aedebc521bc_0";
    test::WriteFile(entry, ""); // the browser has created the file, nothing more
    TCaptureList list;
    struct TFinished : TCaptureListener {
        std::vector<std::size_t> Indexes;
        void ItemFinished(std::size_t index) override { Indexes.push_back(index); }
    } view;
    list.SetListener(&view);
    EXPECT_EQ(list.Capture(opAdded, entry, ""), 0);
    EXPECT_EQ(list.WaitingCount(), 1u);
    // Music so far: listed at once, as being downloaded, and still waited for.
    test::WriteFile(entry,
                    test::ReadFile(kBrowser + "/chromium-writing/Cache_Data/b4cd654579c7a9a1_0"));
    EXPECT_EQ(list.Recheck(), 1);
    EXPECT_EQ(list.Items(), std::vector<std::string>{entry});
    EXPECT_TRUE(list.IsDownloading(entry));
    EXPECT_EQ(list.WaitingCount(), 1u);
    // Finished: the same entry, no longer downloading.
    test::WriteFile(entry,
                    test::ReadFile(kBrowser + "/chromium-whole/Cache_Data/fdf78aedebc521bc_0"));
    EXPECT_EQ(list.Recheck(), 0);
    EXPECT_EQ(list.Items(), std::vector<std::string>{entry});
    EXPECT_FALSE(list.IsDownloading(entry));
    EXPECT_EQ(view.Indexes, std::vector<std::size_t>{0});
    EXPECT_EQ(list.WaitingCount(), 0u);
    // A file that never becomes an entry is given up after the patience runs out.
    const std::string stuck = cache / "Cache_Data/0123456789abcdef_0";
    test::WriteFile(stuck, "");
    list.Capture(opAdded, stuck, "");
    EXPECT_EQ(list.WaitingCount(), 1u);
    list.Recheck(std::chrono::seconds(0));
    EXPECT_EQ(list.WaitingCount(), 0u);
}

} // namespace
} // namespace sonavire

namespace sonavire {
namespace {

// FNV-1a, 64 bits: the joined streams' check sums in streams.json.
std::string Fnv1a64(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

TEST(MusicFacts, EveryRealStreamIsOneTrackJoinedFromItsCachedSegments) {
    const std::string streams = test::DataFile("browser");
    const nlohmann::json manifest =
        nlohmann::json::parse(test::ReadFile(streams + "/streams.json"));
    // The folder as the search names its files (with the system's separator).
    const std::string cache =
        IncludeTrailingPathDelimiter(streams + "/" + manifest["cache"].get<std::string>());
    TTempDir out;
    std::set<std::string> playlists;
    for (const nlohmann::json& s : manifest["streams"]) {
        SCOPED_TRACE(s["name"].get<std::string>());
        std::string playlist;
        for (const nlohmann::json& entry : s["entries"]) {
            if (entry["url"] == s["url"]) {
                playlist = cache + entry["files"][0].get<std::string>();
            }
        }
        const TMusicFacts facts = ReadMusicFacts(playlist, LowerCase(kDefaultMask));
        ASSERT_TRUE(facts.IsStream());
        EXPECT_TRUE(facts.IsMusicEntry());
        EXPECT_TRUE(facts.Complete());
        EXPECT_EQ(StreamKindName(facts.Stream.Kind), s["kind"].get<std::string>());
        EXPECT_EQ(facts.Size, s["joined"]["size"].get<std::int64_t>());
        const std::string target =
            out / (s["name"].get<std::string>() + "-" + EntryFileName(facts));
        const TExtractResult result = ExtractBody(facts, target, true);
        ASSERT_EQ(result.Status, TExtractStatus::Whole) << result.Error.Text();
        EXPECT_EQ(Fnv1a64(test::ReadFile(target)), s["joined"]["fnv1a64"].get<std::string>());
        // The playlist is the stream's music; its segments, once it is known, are parts.
        const TEntryJudgement judgement = JudgeCacheFile(playlist);
        EXPECT_EQ(judgement.Verdict, TEntryVerdict::Music);
        playlists.insert(judgement.ListPath);
        for (const nlohmann::json& segment : s["entries"]) {
            if (segment["url"] == s["url"]) {
                continue;
            }
            // No part is a track of its own (the ones that would pass for music are parts).
            const TEntryVerdict verdict =
                JudgeCacheFile(cache + segment["files"][0].get<std::string>()).Verdict;
            EXPECT_TRUE(verdict == TEntryVerdict::Part || verdict == TEntryVerdict::Other)
                << segment["url"];
        }
    }
    // A search lists each stream once, by its playlist, and none of the parts.
    std::set<std::string> found;
    FindMusic(
        cache, std::string(kDefaultMask), [&](std::string path) { found.insert(path); },
        [](const std::string&) {}, [] { return false; });
    EXPECT_EQ(found, playlists);
}

// A copy of the real stream cache, whose streams nothing has described yet.
std::string FreshStreamCache(const TTempDir& dir) {
    const std::string folder = dir / "Cache_Data";
    CopyFixtureFolder("chromium-streams/Cache_Data", folder);
    return IncludeTrailingPathDelimiter(folder);
}

TEST(MusicFacts, ASearchListsAMasterPlaylistOnceAndNotTheVariantJudgedBeforeIt) {
    TTempDir dir;
    const std::string cache = FreshStreamCache(dir);
    // The master playlist's files named to come after its variants': the low variant (which
    // holds the first slot, and so is a stream as far as it alone tells) is judged first.
    const std::string master = "89781cc4c42652c5", last = "ffffffffffffffff";
    for (const char* end : {"_0", "_s"}) {
        std::filesystem::rename(cache + master + end, cache + last + end);
    }
    const nlohmann::json manifest =
        nlohmann::json::parse(test::ReadFile(kBrowser + "/streams.json"));
    std::multiset<std::string> playlists;
    for (const nlohmann::json& s : manifest["streams"]) {
        for (const nlohmann::json& entry : s["entries"]) {
            if (entry["url"] == s["url"]) {
                const std::string name = entry["files"][0].get<std::string>();
                playlists.insert(cache + (name == master + "_s" ? last + "_s" : name));
            }
        }
    }
    std::multiset<std::string> found;
    FindMusic(
        cache, std::string(kDefaultMask), [&](std::string path) { found.insert(path); },
        [](const std::string&) {}, [] { return false; });
    EXPECT_EQ(found, playlists);
}

// Notes what a list appends, in order (what `watch` prints), and what it finishes.
class TAppended final : public TCaptureListener {
public:
    explicit TAppended(const TCaptureList& list) : list_(list) {}
    void ItemAppended(std::size_t index) override { Paths.push_back(list_.Item(index)); }
    void ItemFinished(std::size_t index) override { Finished.push_back(list_.Item(index)); }
    std::vector<std::string> Paths;
    std::vector<std::string> Finished;

private:
    const TCaptureList& list_;
};

TEST(CaptureListEntries, AStreamIsListedByItsPlaylistWhicheverOfItsFilesIsJudgedFirst) {
    // The packed-audio stream of the real cache: a segment whose files come before its
    // playlist's by name, and a body that is music of its own (ADTS).
    const std::string playlist = "424c51cbd580aa03"; // hls-packed-aac/index.m3u8
    const std::string segment = "20fdcb879a28170b";  // hls-packed-aac/seg1.aac
    for (const bool segmentWaits : {true, false}) {
        SCOPED_TRACE(segmentWaits ? "both wait to be judged again" : "the segment comes whole");
        TTempDir dir;
        const std::string cache = FreshStreamCache(dir);
        // The browser has made their files and not yet written them.
        std::map<std::string, std::string> written;
        for (const std::string& name :
             {playlist + "_0", playlist + "_s", segment + "_0", segment + "_s"}) {
            written[name] = test::ReadFile(cache + name);
            test::WriteFile(cache + name, "");
        }
        TCaptureList list;
        TAppended appended(list);
        list.SetListener(&appended);
        EXPECT_EQ(list.Capture(opAdded, cache + playlist + "_0", ""), 0);
        if (segmentWaits) {
            EXPECT_EQ(list.Capture(opAdded, cache + segment + "_0", ""), 0);
        }
        for (const auto& [name, bytes] : written) {
            test::WriteFile(cache + name, bytes);
        }
        // Judged again in name order, or the segment reported whole while its playlist waits:
        // either way the playlist is listed, its segment not.
        EXPECT_EQ(segmentWaits ? list.Recheck() : list.Capture(opAdded, cache + segment + "_s", ""),
                  1);
        EXPECT_EQ(appended.Paths, std::vector<std::string>{cache + playlist + "_s"});
        EXPECT_EQ(list.WaitingCount(), 0u);
    }
}

TEST(CaptureListEntries, ASegmentFinishedBeforeItsPlaylistIsHeldBackUntilThePlaylistClaimsIt) {
    // The browser finishes a packed-audio segment while its playlist's entry is still being
    // written: a watch must not list the segment as a track, since a line printed stays. It is
    // held back for kPartHold; a segment no playlist claims is listed after it.
    const std::string playlist = "424c51cbd580aa03"; // hls-packed-aac/index.m3u8
    const std::string segment = "20fdcb879a28170b";  // hls-packed-aac/seg1.aac
    for (const bool playlistComes : {true, false}) {
        SCOPED_TRACE(playlistComes ? "the playlist is finished within the hold" : "no playlist");
        TTempDir dir;
        const std::string cache = FreshStreamCache(dir);
        std::map<std::string, std::string> held;
        for (const std::string& name : {playlist + "_0", playlist + "_s"}) {
            held[name] = test::ReadFile(cache + name);
            test::WriteFile(cache + name, "");
        }
        TCaptureList list;
        TAppended appended(list);
        list.SetListener(&appended);
        auto now = TCaptureList::TClock::now();
        list.SetClock([&] { return now; });
        EXPECT_EQ(list.Capture(opAdded, cache + playlist + "_0", ""), 0);
        EXPECT_EQ(list.Capture(opAdded, cache + segment + "_s", ""), 0);
        EXPECT_TRUE(appended.Paths.empty());
        now += kPartHold / 2;
        if (playlistComes) {
            for (const auto& [name, bytes] : held) {
                test::WriteFile(cache + name, bytes);
            }
        }
        list.Recheck();
        now += kPartHold;
        list.Recheck();
        EXPECT_EQ(appended.Paths, std::vector<std::string>{
                                      cache + (playlistComes ? playlist + "_s" : segment + "_s")});
    }
}

// The cases of a playlist beside the resources it names: "song.mp3" a whole MP3 of its own,
// "seg*.aac" packed-audio segments, "noise.ts" a segment of bytes no reader knows. Only a playlist
// that joins makes what it names parts, and a whole track only when it joins it as media.
struct TClaimCase {
    const char* Name;
    std::string Playlist;
    std::vector<std::string> Cached; // what the cache holds beside the playlist
    std::set<std::string> Listed;    // what a search and a watch list ("list.m3u8": the stream)
};

std::string Hls(const std::vector<std::string>& lines) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (const std::string& line : lines) {
        text += line.starts_with("#") ? line + "\n" : "#EXTINF:10,\n" + line + "\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

// A DASH manifest of two representations, each an initialization segment and one segment: "hi"
// the faster, and "lo" whose initialization segment is `loInit`.
std::string Dash(const std::string& loInit) {
    std::string text = "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                       "mediaPresentationDuration=\"PT10S\"><Period>"
                       "<AdaptationSet mimeType=\"audio/mp4\">";
    for (const auto& [id, bandwidth, init] :
         {std::tuple<std::string, int, std::string>{"hi", 128000, "hi-init.mp4"},
          {"lo", 64000, loInit}}) {
        text += "<Representation id=\"" + id + "\" bandwidth=\"" + std::to_string(bandwidth) +
                "\" codecs=\"mp4a.40.2\"><SegmentList duration=\"10\" timescale=\"1\">"
                "<Initialization sourceURL=\"" +
                init + "\"/><SegmentURL media=\"" + id +
                "-1.m4s\"/></SegmentList></Representation>";
    }
    return text + "</AdaptationSet></Period></MPD>";
}

// An fMP4 initialization segment as streams have them: its "moov" says that the media follows
// in fragments ("mvex").
std::string FragmentedInit(int trackId) {
    std::string init = test::Mp4Init(trackId, 44100, 2, 44100, "\x12\x10");
    const auto u32 = [](std::string_view b, std::size_t at) {
        return (std::uint32_t(std::uint8_t(b[at])) << 24) |
               (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(b[at + 2])) << 8) |
               std::uint32_t(std::uint8_t(b[at + 3]));
    };
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const std::size_t moov = u32(init, 0); // after "ftyp"
    EXPECT_EQ(init.substr(moov + 4, 4), "moov");
    const std::string trex = be32(32) + "trex" + be32(0) +
                             be32(static_cast<std::uint32_t>(trackId)) + be32(1) + be32(0) +
                             be32(0) + be32(0);
    const std::string mvex = be32(8 + static_cast<std::uint32_t>(trex.size())) + "mvex" + trex;
    const std::uint32_t moovSize = u32(init, moov);
    init.insert(moov + moovSize, mvex);
    init.replace(moov, 4, be32(moovSize + static_cast<std::uint32_t>(mvex.size())));
    return init;
}

const std::vector<TClaimCase>& ClaimCases() {
    static const std::vector<TClaimCase> cases = {
        {"a control playlist",
         Hls({"seg1.aac"}),
         {"song.mp3", "seg1.aac"},
         {"list.m3u8", "song.mp3"}},
        {"the track as the key of a playlist whose segment is missing",
         Hls({"#EXT-X-KEY:METHOD=AES-128,URI=\"song.mp3\"", "seg1.aac"}),
         {"song.mp3"},
         {"song.mp3"}},
        {"the track as the key of an encrypted stream",
         Hls({"#EXT-X-KEY:METHOD=AES-128,URI=\"song.mp3\"", "noise.ts"}),
         {"song.mp3", "noise.ts"},
         {"list.m3u8", "song.mp3"}},
        {"the track as a segment after a missing first one",
         Hls({"seg1.aac", "song.mp3"}),
         {"song.mp3"},
         {"song.mp3"}},
        {"the track after a gap in a stream that joins",
         Hls({"seg1.aac", "seg2.aac", "song.mp3"}),
         {"seg1.aac", "song.mp3"},
         {"list.m3u8", "song.mp3"}},
        {"a segment after a gap in a stream that joins",
         Hls({"seg1.aac", "seg2.aac", "seg3.aac"}),
         {"seg1.aac", "seg3.aac"},
         {"list.m3u8"}},
        {"the track joined as the stream's media", Hls({"song.mp3"}), {"song.mp3"}, {"list.m3u8"}},
        {"the track as every segment of a stream too large to join",
         Hls({"song.mp3", "song.mp3", "song.mp3"}),
         {"song.mp3"},
         {"list.m3u8", "song.mp3"}},
        {"an MP3 segment after a gap in a stream that joins",
         Hls({"pkt1.mp3", "pkt2.mp3", "pkt3.mp3"}),
         {"pkt1.mp3", "pkt3.mp3"},
         {"list.m3u8"}},
        {"a whole M4A after a gap in a stream that joins",
         Hls({"seg1.aac", "seg2.aac", "whole.m4a"}),
         {"seg1.aac", "whole.m4a"},
         {"list.m3u8", "whole.m4a"}},
        {"the initialization segment of a representation the join does not use",
         Dash("lo-init.mp4"),
         {"hi-init.mp4", "hi-1.m4s", "lo-init.mp4"},
         {"list.m3u8"}},
        {"a whole M4A as the initialization segment of a representation the join does not use",
         Dash("whole.m4a"),
         {"hi-init.mp4", "hi-1.m4s", "whole.m4a"},
         {"list.m3u8", "whole.m4a"}},
    };
    return cases;
}

// Writes the case's cache into `folder` (Chromium simple entries, each named by the resource's
// place in `names`) and gives each resource's path by its name.
std::map<std::string, std::string> WriteClaimCache(const std::string& folder, const TClaimCase& c) {
    static const std::map<std::string, std::string> names = {
        {"list.m3u8", "00000000000000a0_0"},   {"song.mp3", "00000000000000b0_0"},
        {"seg1.aac", "00000000000000c1_0"},    {"seg2.aac", "00000000000000c2_0"},
        {"seg3.aac", "00000000000000c3_0"},    {"noise.ts", "00000000000000d0_0"},
        {"pkt1.mp3", "00000000000000e1_0"},    {"pkt2.mp3", "00000000000000e2_0"},
        {"pkt3.mp3", "00000000000000e3_0"},    {"whole.m4a", "00000000000000f0_0"},
        {"hi-init.mp4", "0000000000000100_0"}, {"hi-1.m4s", "0000000000000101_0"},
        {"lo-init.mp4", "0000000000000200_0"}};
    const std::string base = "https://x.example/music/";
    std::map<std::string, std::string> paths;
    const auto write = [&](const std::string& name, std::string_view type, std::string_view body) {
        paths[name] = IncludeTrailingPathDelimiter(folder) + names.at(name);
        test::WriteFile(paths[name], test::ChromiumEntryFile(base + name, type, body));
    };
    write("list.m3u8",
          c.Playlist.starts_with("<MPD") ? "application/dash+xml" : "application/vnd.apple.mpegurl",
          c.Playlist);
    for (const std::string& name : c.Cached) {
        if (name == "song.mp3") {
            write(name, "audio/mpeg", test::ReadFile(test::DataFile("tagged.mp3")));
        } else if (name == "whole.m4a") {
            write(name, "audio/mp4", test::ReadFile(kBrowser + "/served/aac.m4a"));
        } else if (name.ends_with("-init.mp4")) {
            write(name, "audio/mp4", FragmentedInit(name[0] == 'h' ? 1 : 2));
        } else if (name == "noise.ts" || name.ends_with(".m4s")) {
            write(name, name.ends_with(".ts") ? "video/mp2t" : "audio/mp4", test::Pattern(4000, 7));
        } else if (name.ends_with(".mp3")) {
            std::string packet = test::Id3Timestamp(90000 * static_cast<std::uint64_t>(name[3]));
            for (int i = 0; i < 10; ++i) {
                packet += test::Mp3Frame(static_cast<unsigned char>(name[3] + i));
            }
            write(name, "audio/mpeg", packet);
        } else {
            write(name, "audio/aac", test::AdtsFrames(30, name[3] * 40));
        }
    }
    return paths;
}

std::set<std::string> Named(const std::map<std::string, std::string>& paths,
                            const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const std::string& name : names) {
        out.insert(paths.at(name));
    }
    return out;
}

TEST(CaptureListEntries, OnlyAPlaylistThatJoinsHidesWhatItNamesAndAWholeTrackOnlyAsItsMedia) {
    for (const TClaimCase& c : ClaimCases()) {
        SCOPED_TRACE(c.Name);
        {
            // A search, every resource of the folder judged at once.
            TTempDir dir;
            const auto paths = WriteClaimCache(dir.Path(), c);
            std::set<std::string> found;
            FindMusic(
                dir.Path(), std::string(kDefaultMask),
                [&](std::string path) { found.insert(path); }, [](const std::string&) {},
                [] { return false; });
            EXPECT_EQ(found, Named(paths, c.Listed));
        }
        for (const bool playlistFirst : {true, false}) {
            // A watch, the files reported one by one: the playlist first, or last.
            SCOPED_TRACE(playlistFirst ? "the playlist first" : "the playlist last");
            TTempDir dir;
            const auto paths = WriteClaimCache(dir.Path(), c);
            TCaptureList list;
            std::vector<std::string> order;
            for (const auto& [name, path] : paths) {
                order.push_back(path);
            }
            if (!playlistFirst) {
                std::reverse(order.begin(), order.end());
            }
            for (const std::string& path : order) {
                list.Capture(opAdded, path, "");
            }
            EXPECT_EQ(std::set<std::string>(list.Items().begin(), list.Items().end()),
                      Named(paths, c.Listed));
        }
    }
}

// A search lists a whole track as soon as it is judged, not once its whole folder is: the
// playlist the listing names as such is described first, so the track it joins as its media is
// still no line of its own. Each resource's judging is preceded by one look at `stopped`.
TEST(CaptureListEntries, ASearchListsAWholeTrackBeforeItsFolderIsJudgedThrough) {
    TTempDir dir;
    const std::string cache = IncludeTrailingPathDelimiter(dir.Path());
    const std::string base = "https://x.example/music/";
    const std::string track = test::ReadFile(test::DataFile("tagged.mp3"));
    test::WriteFile(cache + "00000000000000a0_0",
                    test::ChromiumEntryFile(base + "list.m3u8", "application/vnd.apple.mpegurl",
                                            Hls({"song.mp3"})));
    test::WriteFile(cache + "00000000000000b0_0",
                    test::ChromiumEntryFile(base + "song.mp3", "audio/mpeg", track));
    for (int i = 1; i <= 3; ++i) {
        test::WriteFile(cache + "00000000000000c" + std::to_string(i) + "_0",
                        test::ChromiumEntryFile(base + "track" + std::to_string(i) + ".mp3",
                                                "audio/mpeg", track));
    }
    int looks = 0;
    int looksAtFirstLine = -1;
    std::set<std::string> found;
    FindMusic(
        dir.Path(), std::string(kDefaultMask),
        [&](std::string path) {
            if (looksAtFirstLine < 0) {
                looksAtFirstLine = looks;
            }
            found.insert(ExtractFileName(path));
        },
        [](const std::string&) {}, [&] { return ++looks, false; });
    EXPECT_EQ(found, (std::set<std::string>{"00000000000000a0_0", "00000000000000c1_0",
                                            "00000000000000c2_0", "00000000000000c3_0"}));
    // The walk's look at the first file, then one per resource: five resources in all.
    EXPECT_GT(looksAtFirstLine, 0);
    EXPECT_LT(looksAtFirstLine, 1 + 5);
}

// A stream whose segments are not all cached yet is listed at once, and looked at again until
// they are: its entry is then finished (the window describes it again, without （不完整）).
TEST(CaptureListEntries, AStreamListedBeforeItsLastSegmentIsFinishedOnceItIsCached) {
    TTempDir dir;
    TTempDir away;
    const std::string cache = FreshStreamCache(dir);
    const std::string playlist = cache + "424c51cbd580aa03"; // hls-packed-aac/index.m3u8
    const std::string last = "9db38c2a6cdd50c3";             // hls-packed-aac/seg3.aac
    for (const char* end : {"_0", "_s"}) {
        std::filesystem::rename(cache + last + end, away / (last + end));
    }
    TCaptureList list;
    TAppended appended(list);
    list.SetListener(&appended);
    EXPECT_EQ(list.Capture(opAdded, playlist + "_0", ""), 1);
    EXPECT_EQ(appended.Paths, std::vector<std::string>{playlist + "_s"});
    EXPECT_FALSE(list.IsDownloading(playlist + "_s"));
    EXPECT_EQ(list.WaitingCount(), 1u);
    EXPECT_EQ(list.Recheck(), 0);
    EXPECT_TRUE(appended.Finished.empty());
    for (const char* end : {"_0", "_s"}) {
        std::filesystem::rename(away / (last + end), cache + last + end);
    }
    EXPECT_EQ(list.Capture(opAdded, cache + last + "_s", ""), 0); // a part
    ForgetProcessCaches(); // the folder's index is looked at again (at most once a second)
    EXPECT_EQ(list.Recheck(), 0);
    EXPECT_EQ(appended.Finished, std::vector<std::string>{playlist + "_s"});
    EXPECT_EQ(list.WaitingCount(), 0u);
    EXPECT_EQ(list.Items(), std::vector<std::string>{playlist + "_s"});
}

} // namespace
} // namespace sonavire
