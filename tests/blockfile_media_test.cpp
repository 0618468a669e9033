// The blockfile caches the real browser wrote (tests/data/browser/chromium-blockfile.tar.gz,
// made by tests/browser/make-entries): every track read back byte for byte with its URL, format
// and tags, each resource listed once, the half-written ones for what they are.
#include "SqlCacheBuilder.h"
#include "TarGz.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "cache/ChromiumBlockfile.h"
#include "cache/HttpHeaders.h"
#include "inspect/AudioFormat.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"
#include "watch/CacheJudge.h"
#include "watch/FindMusic.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace sonavire {
namespace {

using test::TTempDir;

struct TFixture {
    TTempDir Root;
    nlohmann::json Manifest;
    TFixture() {
        const std::string data = test::DataFile("browser");
        Manifest = nlohmann::json::parse(test::ReadFile(data + "/manifest.json"))["blockfile"];
        test::UnpackTarGz(data + "/" + Manifest["archive"].get<std::string>(), Root.Path());
    }
    std::string Path(const nlohmann::json& relative) const {
        return Root / relative.get<std::string>();
    }
};

std::string Copied(const TCacheEntry& entry) {
    TBodyReader reader;
    std::string out;
    TStringSink sink(out);
    if (!reader.Open(entry) ||
        CopyBody(reader, entry.ContentEncoding, sink).Status != TCopyStatus::Complete) {
        return "<cannot copy>";
    }
    return out;
}

TEST(RealBlockfile, EveryTrackReadsBackAsItWasServed) {
    const TFixture fixture;
    const nlohmann::json& entries = fixture.Manifest["entries"];
    ASSERT_GE(entries.size(), 18U);
    std::map<std::string, int> states;
    for (const nlohmann::json& e : entries) {
        const std::string path = fixture.Path(e["path"]);
        SCOPED_TRACE(path);
        const std::string served =
            test::ReadFile(fixture.Root / ("served/" + e["served"].get<std::string>()));
        ASSERT_EQ(static_cast<std::int64_t>(served.size()), e["size"].get<std::int64_t>());
        TMusicFacts facts;
        ASSERT_TRUE(ReadEntryFacts(path, facts));
        const TCacheEntry& entry = facts.Entry;
        EXPECT_EQ(LayoutName(entry.Layout), "chromium-blockfile");
        EXPECT_EQ(entry.Url, e["url"].get<std::string>());
        EXPECT_EQ(entry.Locator, path);
        const std::string state = e["state"].get<std::string>();
        ++states[state];
        const std::string body = Copied(entry);
        if (state == "writing") {
            // What the browser had written when it was killed: the start of the track, as far
            // as the files run (an external file may be ahead of its record).
            EXPECT_EQ(entry.State, TEntryState::Writing);
            EXPECT_GE(static_cast<std::int64_t>(body.size()), e["held"].get<std::int64_t>());
            EXPECT_TRUE(served.compare(0, body.size(), body) == 0);
            // Listed as being downloaded once it holds music; waited for while it holds nothing.
            EXPECT_EQ(JudgeEntry(entry).Verdict,
                      entry.ContiguousSize() == 0 ? TEntryVerdict::NotYet : TEntryVerdict::Writing);
            continue;
        }
        // Where the body lies, as the generator found it.
        std::vector<TBodySpan> spans;
        std::vector<std::string> files = {entry.FilePath};
        files.insert(files.end(), entry.SpanFiles.begin(), entry.SpanFiles.end());
        for (const auto& s : e["spans"]) {
            const auto file = std::find(files.begin(), files.end(), fixture.Path(s[0]));
            ASSERT_NE(file, files.end()) << s[0];
            spans.push_back({s[1].get<std::int64_t>(), s[3].get<std::int64_t>(),
                             s[2].get<std::int64_t>(),
                             static_cast<std::uint32_t>(file - files.begin())});
        }
        EXPECT_EQ(entry.Body, spans);
        EXPECT_EQ(std::to_string(e["status"].get<int>()),
                  entry.StatusLine.substr(entry.StatusLine.find(' ') + 1, 3));
        EXPECT_EQ(MediaType(entry.ContentType), e["content_type"].get<std::string>());
        EXPECT_EQ(entry.TotalSize, e["size"].get<std::int64_t>());
        if (state == "partial") {
            EXPECT_EQ(entry.State, TEntryState::Partial);
            EXPECT_EQ(static_cast<std::int64_t>(body.size()), e["held"].get<std::int64_t>());
            EXPECT_TRUE(served.compare(0, body.size(), body) == 0);
            continue;
        }
        EXPECT_EQ(entry.State, TEntryState::Complete);
        EXPECT_TRUE(body == served);
        // Format and tags from the body; the URL's name stands in for a missing title.
        const std::string name = e["served"].get<std::string>();
        EXPECT_EQ(FormatExtension(facts.Format), name == "stream" ? ".mp3" : ExtractFileExt(name));
        const nlohmann::json& tags = e["tags"];
        EXPECT_EQ(facts.Tags.Title, tags.value("title", "stream"));
        EXPECT_EQ(facts.Tags.Artist, tags.value("artist", ""));
        EXPECT_EQ(facts.Tags.Album, tags.value("album", ""));
    }
    EXPECT_EQ(states,
              (std::map<std::string, int>{{"complete", 16}, {"partial", 1}, {"writing", 3}}));
}

TEST(RealBlockfile, EachResourceIsListedOnceAndItsFilesLeadToIt) {
    const TFixture fixture;
    std::map<std::string, std::set<std::string>> expected; // folder -> music locators
    std::map<std::string, std::set<std::string>> all;      // folder -> every manifest locator
    for (const nlohmann::json& e : fixture.Manifest["entries"]) {
        const std::string path = fixture.Path(e["path"]);
        const std::string folder = ExtractFilePath(fixture.Path(e["record"]));
        all[folder].insert(path);
        if (e["state"] != "writing") {
            expected[folder].insert(path);
        }
    }
    ASSERT_EQ(all.size(), 4U);
    for (const auto& [folder, files] : all) {
        // A structured binding is not captured by the lambdas below (clang before C++20's rule).
        const std::set<std::string>& locators = files;
        SCOPED_TRACE(folder);
        std::set<std::string> listed, music;
        ASSERT_TRUE(ListContainedResources(folder + "index", [&](TCacheEntry&& entry) {
            EXPECT_TRUE(listed.insert(entry.Locator).second) << entry.Locator << " twice";
            if (JudgeEntry(entry).Verdict == TEntryVerdict::Music) {
                music.insert(entry.Locator);
            }
            return true;
        }));
        for (const std::string& locator : locators) {
            EXPECT_EQ(listed.count(locator), 1U) << locator;
        }
        EXPECT_EQ(music, expected[folder]);
        // Every external file is a track's body or a child of one: it names that resource.
        FindFiles(folder, "*.*", [&](const std::string& path, TFindKind, bool&) {
            if (IsBlockfileBodyName(ExtractFileName(path))) {
                EXPECT_EQ(locators.count(ReadCacheEntry(path).Locator), 1U) << path;
            }
        });
    }
}

} // namespace
} // namespace sonavire
