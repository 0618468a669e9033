#include "ChangeEvent.h"
#include "watch/ChangeBatchWriter.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace sonavire {
namespace {

using TEvent = test::TChangeEvent;

using TBatch = std::array<std::uint8_t, kChangeBatchSize>;

struct TDecoded {
    std::vector<TEvent> Events;
    TFileDealMethod Callback() {
        return [this](TFileOperation op, const std::string& a, const std::string& b) {
            Events.push_back({op, a, b});
        };
    }
};

TBatch MakeBatch(std::initializer_list<std::pair<std::uint32_t, std::u16string>> records) {
    TBatch batch{};
    TChangeBatchWriter writer(batch);
    for (const auto& [action, name] : records) {
        EXPECT_TRUE(writer.Append(action, name));
    }
    return batch;
}

std::vector<TEvent> Decode(std::span<const std::uint8_t> batch, bool active = true) {
    TDecoded d;
    DispatchChanges(batch, "/w/", active, d.Callback());
    return d.Events;
}

void PutU32(TBatch& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) {
        b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

TEST(DispatchChanges, DecodesEachActionWithFullPaths) {
    const TBatch batch = MakeBatch({{kActionAdded, u"sub/deep/a.mp3"},
                                    {kActionRemoved, u"b.wma"},
                                    {kActionModified, u"歌曲.wav"},
                                    {kActionRenamedOldName, u"c.tmp"},
                                    {kActionRenamedNewName, u"c.mp3"},
                                    {9, u"ignored"},
                                    {kActionAdded, u"name with spaces   "}});
    EXPECT_EQ(
        Decode(batch),
        (std::vector<TEvent>{
            {opAdded, "/w/sub/deep/a.mp3", ""},
            {opRemoved, "/w/b.wma", ""},
            {opModified, "/w/歌曲.wav", ""},
            {opRenamed, "/w/c.tmp", "/w/c.mp3"},
            {opAdded, kTrimRecordNames ? "/w/name with spaces" : "/w/name with spaces   ", ""},
        }));
}

TEST(DispatchChanges, NewNameWithoutItsOldNameRaisesNothing) {
    EXPECT_TRUE(Decode(MakeBatch({{kActionRenamedNewName, u"orphan"}})).empty());
    EXPECT_EQ(Decode(MakeBatch({{kActionAdded, u"a"}, {kActionRenamedNewName, u"b"}})),
              (std::vector<TEvent>{{opAdded, "/w/a", ""}}));
    // The rename stays pending once raised: a further new name raises again with the same old
    // name, until another kind of record comes.
    EXPECT_EQ(Decode(MakeBatch({{kActionRenamedOldName, u"a.tmp"},
                                {kActionRenamedNewName, u"a.mp3"},
                                {kActionRenamedNewName, u"b.mp3"},
                                {kActionModified, u"c"},
                                {kActionRenamedNewName, u"d.mp3"}})),
              (std::vector<TEvent>{{opRenamed, "/w/a.tmp", "/w/a.mp3"},
                                   {opRenamed, "/w/a.tmp", "/w/b.mp3"},
                                   {opModified, "/w/c", ""}}));
}

TEST(DispatchChanges, RaisesNothingWhenInactiveWithoutCallbackOrOnOverflow) {
    const TBatch batch = MakeBatch({{kActionAdded, u"a.mp3"}});
    EXPECT_TRUE(Decode(batch, false).empty());
    DispatchChanges(batch, "/w/", true, nullptr); // must not crash
    const TBatch overflow{};
    EXPECT_TRUE(Decode(overflow).empty());
}

TEST(DispatchChanges, NamesAreTrimmedOnlyWhereThePlatformTrimsThem) {
    // Windows trims names; on Linux a name may begin or end with spaces or control characters
    // and is used as the system gave it.
    EXPECT_EQ(MakeFullPath("/w/", " \ta.mp3\r\n", true), "/w/a.mp3");
    EXPECT_EQ(MakeFullPath("/w/", " \t", true), "");
    EXPECT_EQ(MakeFullPath("/w/", " \ta.mp3\r\n", false), "/w/ \ta.mp3\r\n");
    EXPECT_EQ(MakeFullPath("/w/", " dir/ lead.mp3", false), "/w/ dir/ lead.mp3");
    EXPECT_EQ(MakeFullPath("/w/", "", false), "");
    // The decoder follows the platform's rule; an empty name gives an empty path on both.
    const std::string spaced = kTrimRecordNames ? "" : "/w/  ";
    const std::string lead = kTrimRecordNames ? "/w/lead.mp3" : "/w/ lead.mp3";
    EXPECT_EQ(Decode(MakeBatch(
                  {{kActionAdded, u""}, {kActionAdded, u"  "}, {kActionAdded, u" lead.mp3"}})),
              (std::vector<TEvent>{{opAdded, "", ""}, {opAdded, spaced, ""}, {opAdded, lead, ""}}));
}

TEST(DispatchChanges, ANameThatFillsItsRecordExactlyIsTakenWhole) {
    // "abcd" is 8 bytes: header 12 + 8 = 20, already 4-byte aligned, so the next record starts
    // right after the name.
    const TBatch batch = MakeBatch({{kActionAdded, u"abcd"}, {kActionAdded, u"efgh"}});
    EXPECT_EQ(batch[20], 0); // NextEntryOffset of the second record (low byte: last record)
    EXPECT_EQ(Decode(batch),
              (std::vector<TEvent>{{opAdded, "/w/abcd", ""}, {opAdded, "/w/efgh", ""}}));
}

TEST(DispatchChanges, ADamagedBatchRaisesWhatWasWholeBeforeTheDamageAndStops) {
    const TBatch good = MakeBatch({{kActionAdded, u"one"}, {kActionAdded, u"two"}});
    const std::size_t second = TChangeBatchWriter::RecordSize(3);
    struct TCase {
        const char* What;
        std::size_t At;
        std::uint32_t Value;
        std::size_t Raised;
    } const cases[] = {
        {"name length past the buffer", second + 8, 0xFFFFFFF0u, 1},
        {"name length into the next record", 8, 64, 0},
        {"next offset past the buffer", 0, 0x7FFFFFFFu, 1},
        {"next offset inside the header", 0, 4, 0},
        {"next offset to the very end", 0, kChangeBatchSize, 1},
        {"next offset leaving no room for a header", 0, kChangeBatchSize - 8, 1},
    };
    for (const TCase& c : cases) {
        TBatch batch = good;
        PutU32(batch, c.At, c.Value);
        EXPECT_EQ(Decode(batch).size(), c.Raised) << c.What;
    }
    // Offsets only move forward, so even a chain of the smallest records ends in the buffer.
    TBatch chain{};
    for (std::size_t at = 0; at + 12 <= chain.size(); at += 12) {
        PutU32(chain, at, 12);
        PutU32(chain, at + 4, kActionAdded);
    }
    EXPECT_EQ(Decode(chain).size(), kChangeBatchSize / 12);
    // A batch shorter than one record header raises nothing.
    EXPECT_TRUE(Decode(std::span<const std::uint8_t>(good.data(), 11)).empty());
}

} // namespace
} // namespace sonavire
