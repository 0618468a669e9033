// The batch writer and the queue of records a change port packs into its reader's batches: on
// plain buffers, decoded by the one decoder, with no port and no system notification.
#include "ChangeEvent.h"
#include "watch/ChangeBatchWriter.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sonavire {
namespace {

using TEvent = test::TChangeEvent;
using TBatch = std::array<std::uint8_t, kChangeBatchSize>;

std::vector<TEvent> Decode(std::span<const std::uint8_t> batch) {
    std::vector<TEvent> events;
    DispatchChanges(batch, "/w/", true,
                    [&](TFileOperation op, const std::string& a, const std::string& b) {
                        events.push_back({op, a, b});
                    });
    return events;
}

// One batch as a reader gets it: what TakeBatch wrote (into a fresh zeroed buffer, or the
// oversized batch), whether it was the oversized one, and its size.
struct TTaken {
    std::vector<std::uint8_t> Bytes;
    bool Oversized = false;
    std::size_t Size = 0;
};

std::vector<TTaken> TakeAll(TChangeQueue& queue) {
    std::vector<TTaken> batches;
    for (;;) {
        TBatch batch{};
        std::vector<std::uint8_t> oversized;
        std::size_t size = 0;
        if (!queue.TakeBatch(batch, size, oversized)) {
            return batches;
        }
        TTaken taken{oversized.empty() ? std::vector<std::uint8_t>(batch.begin(), batch.end())
                                       : oversized,
                     !oversized.empty(), size};
        batches.push_back(std::move(taken));
    }
}

std::u16string Name(char16_t fill, std::size_t units, int serial) {
    std::u16string name(units, fill);
    for (char c : std::to_string(serial)) {
        name.push_back(static_cast<char16_t>(c));
    }
    return name;
}

TEST(TChangeBatchWriter, RefusesARecordThatDoesNotFit) {
    TBatch batch{};
    TChangeBatchWriter writer(batch);
    const std::u16string name(100, u'n'); // 12 + 200 = 212 bytes a record
    int written = 0;
    while (writer.Append(kActionAdded, name)) {
        ++written;
    }
    EXPECT_EQ(written, static_cast<int>(kChangeBatchSize / 212));
    EXPECT_LE(writer.Size(), kChangeBatchSize);
    EXPECT_EQ(Decode(batch).size(), static_cast<std::size_t>(written));
}

TEST(TChangeQueue, FillsEachBatchInOrderAndCarriesTheRestOver) {
    TChangeQueue queue;
    EXPECT_TRUE(TakeAll(queue).empty()); // nothing waits
    std::vector<TEvent> expected;
    for (int i = 0; i < 50; ++i) { // 18 records of 216 bytes a batch
        queue.Push(kActionAdded, Name(u'n', 100, i));
        expected.push_back({opAdded, "/w/" + std::string(100, 'n') + std::to_string(i), ""});
    }
    const std::vector<TTaken> batches = TakeAll(queue);
    ASSERT_EQ(batches.size(), 3u);
    std::vector<TEvent> events;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        EXPECT_FALSE(batches[k].Oversized);
        if (k + 1 < batches.size()) {
            EXPECT_GT(batches[k].Size, kChangeBatchSize - 216); // no room for one more
        }
        for (const TEvent& e : Decode(batches[k].Bytes)) {
            events.push_back(e);
        }
    }
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(queue.Empty());
}

TEST(TChangeQueue, ALossIsABatchOfItsOwnAndARenameIsNeverSplit) {
    TChangeQueue queue;
    queue.PushLost(); // at the head: the first batch says so at once
    queue.Push(kActionAdded, u"a");
    queue.PushLost();
    EXPECT_TRUE(queue.EndsWithLoss());
    // Nearly a whole batch, then a rename whose new name would not fit behind it.
    const std::size_t filler = (kChangeBatchSize - 12 - 100) / 2;
    queue.Push(kActionAdded, std::u16string(filler, u'f'));
    queue.PushRename(u"old", std::u16string(40, u'x'));
    queue.Push(kActionRemoved, u"b");
    EXPECT_FALSE(queue.EndsWithLoss());

    const std::vector<TTaken> batches = TakeAll(queue);
    ASSERT_EQ(batches.size(), 5u);
    const auto allZero = [](const TTaken& b) {
        return b.Size == 0 &&
               std::all_of(b.Bytes.begin(), b.Bytes.end(), [](std::uint8_t x) { return x == 0; });
    };
    EXPECT_TRUE(allZero(batches[0]));
    EXPECT_EQ(Decode(batches[1].Bytes), (std::vector<TEvent>{{opAdded, "/w/a", ""}}));
    EXPECT_TRUE(allZero(batches[2]));
    EXPECT_EQ(Decode(batches[3].Bytes).size(), 1u); // the filler alone: the pair did not fit
    EXPECT_EQ(Decode(batches[4].Bytes),
              (std::vector<TEvent>{{opRenamed, "/w/old", "/w/" + std::string(40, 'x')},
                                   {opRemoved, "/w/b", ""}}));
}

TEST(TChangeQueue, ARecordTooLongForABatchComesAloneInABatchOfItsSize) {
    const std::u16string deep(3000, u'd'); // 6,012 bytes of record
    TChangeQueue queue;
    queue.Push(kActionAdded, u"before");
    queue.Push(kActionAdded, deep);
    queue.PushRename(deep, u"short"); // a pair too long together goes whole, too
    queue.Push(kActionAdded, u"after");

    const std::vector<TTaken> batches = TakeAll(queue);
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_FALSE(batches[0].Oversized);
    EXPECT_EQ(Decode(batches[0].Bytes), (std::vector<TEvent>{{opAdded, "/w/before", ""}}));
    const std::string deepPath = "/w/" + std::string(3000, 'd');
    ASSERT_TRUE(batches[1].Oversized);
    EXPECT_EQ(batches[1].Size, TChangeBatchWriter::RecordSize(3000));
    EXPECT_EQ(batches[1].Bytes.size(), batches[1].Size);
    EXPECT_EQ(Decode(batches[1].Bytes), (std::vector<TEvent>{{opAdded, deepPath, ""}}));
    ASSERT_TRUE(batches[2].Oversized);
    EXPECT_EQ(Decode(batches[2].Bytes), (std::vector<TEvent>{{opRenamed, deepPath, "/w/short"}}));
    EXPECT_EQ(Decode(batches[3].Bytes), (std::vector<TEvent>{{opAdded, "/w/after", ""}}));
}

} // namespace
} // namespace sonavire
