// The resources of an SQL cache's shard: its rows read as entries, one query for a listing, each
// batch handed out only once the database is known not to have changed under it.
#include "cache/ChromiumSql.h"

#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSqlShard.h"
#include "cache/HttpHeaders.h"
#include "util/zepStream.h"

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <sqlite3.h>
#include <thread>
#include <utility>
#include <vector>

namespace sonavire {

using namespace sql;

namespace {

// ---- Resources --------------------------------------------------------------------------------

struct TBlobRow {
    std::int64_t BlobId = 0, Start = 0, End = 0, Length = 0;
    std::int64_t CheckSum = 0;
    bool HasCheckSum = false; // a 32-bit value, as the browser stores its sums
};

// One resource as its rows give it, before it is made an entry.
struct TResourceRows {
    std::int64_t ResId = 0;
    std::string Key;
    bool HasKey = false;
    bool HasHead = false;
    std::string Head;
    std::int64_t BodyEnd = -1;
    std::int64_t KeyHash = 0; // cache_key_hash: what each blob's sum runs on over
    bool HasKeyHash = false;
    std::vector<TBlobRow> Blobs;
    std::int64_t BlobBytes = 0; // the bytes the blobs taken say they hold
    bool Cut = false;           // blobs left out: more than their bytes allow (SpanAffordable)
    bool Damaged = false;       // a value of the wrong type
};

// The browser sums a blob as the CRC-32 of its bytes run on over the resource's key hash (4 bytes,
// big-endian). The CRC-32 of the bytes alone, which the copy checks, is that sum with the last 4
// steps undone: each step of the CRC is one to one, and the top byte of a table value tells
// which value the step took (the 256 top bytes differ).
std::uint32_t BytesCrcOfBlobSum(std::uint32_t sum, std::uint32_t keyHash) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> values{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            values[i] = c;
        }
        return values;
    }();
    static const auto byTopByte = [] {
        std::array<std::uint8_t, 256> index{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            index[table[i] >> 24] = static_cast<std::uint8_t>(i);
        }
        return index;
    }();
    std::uint32_t c = ~sum;                       // the register after the last byte
    for (int shift = 0; shift < 32; shift += 8) { // the hash's bytes, last one first
        const std::uint32_t byte = (keyHash >> shift) & 0xFF;
        const std::uint32_t at = byTopByte[c >> 24];
        c = ((c ^ table[at]) << 8) | ((at ^ byte) & 0xFF);
    }
    return ~c;
}

bool IntegerColumn(sqlite3_stmt* statement, int column, std::int64_t& value) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) {
        return false;
    }
    value = sqlite3_column_int64(statement, column);
    return true;
}

// Starts a resource from a row of the listing statement.
void TakeResource(sqlite3_stmt* statement, TResourceRows& rows) {
    rows = {};
    rows.ResId = sqlite3_column_int64(statement, 0);
    if (const auto* key = sqlite3_column_text(statement, 1); key != nullptr) {
        const int bytes = sqlite3_column_bytes(statement, 1);
        if (bytes >= 0 && static_cast<std::size_t>(bytes) <= kMaxEntryKey) {
            rows.Key.assign(reinterpret_cast<const char*>(key), static_cast<std::size_t>(bytes));
            rows.HasKey = true;
        }
    }
    rows.HasHead = sqlite3_column_type(statement, 2) != SQLITE_NULL;
    if (const void* head = sqlite3_column_blob(statement, 3); head != nullptr) {
        rows.Head.assign(static_cast<const char*>(head),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
    }
    if (!IntegerColumn(statement, 4, rows.BodyEnd)) {
        rows.Damaged = true;
    }
    // Without a key hash the blobs' sums cannot be checked (they are left unchecked).
    rows.HasKeyHash = IntegerColumn(statement, 10, rows.KeyHash);
}

// Adds the blob of a row of the listing statement, when it has one.
void TakeBlob(sqlite3_stmt* statement, TResourceRows& rows) {
    if (sqlite3_column_type(statement, 5) == SQLITE_NULL) {
        return; // no blob at all (LEFT JOIN)
    }
    TBlobRow blob;
    if (!IntegerColumn(statement, 5, blob.BlobId) || !IntegerColumn(statement, 6, blob.Start) ||
        !IntegerColumn(statement, 7, blob.End) || !IntegerColumn(statement, 8, blob.Length)) {
        rows.Damaged = true;
        return;
    }
    // In order of their start: the blobs past what the list may cost are not kept.
    if (rows.Cut || !SpanAffordable(rows.Blobs.size(), rows.BlobBytes, blob.Length)) {
        rows.Cut = true;
        return;
    }
    rows.BlobBytes += std::max<std::int64_t>(blob.Length, 0);
    blob.HasCheckSum = IntegerColumn(statement, 9, blob.CheckSum) && blob.CheckSum >= INT32_MIN &&
                       blob.CheckSum <= INT32_MAX;
    rows.Blobs.push_back(blob);
}

// The entry of a resource: its facts from the head, its body from the blobs. Blobs are taken in
// order of their start up to the first one that is not sound (empty, inconsistent with its own
// length, overlapping the one before, running past body_end, or more bytes in all than the file
// holds): the body then counts as partial, as it does with holes or short of body_end or of the
// stated total. False when the rows are not a resource (damaged, no key).
bool MakeEntry(const std::string& shard, std::int64_t fileSize, TResourceRows&& rows,
               TCacheEntry& entry) {
    if (rows.Damaged || !rows.HasKey || rows.ResId <= 0) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumSql;
    result.Url = UrlFromChromiumKey(rows.Key);
    result.Site = SiteFromChromiumKey(rows.Key);
    result.FilePath = shard;
    result.Locator = MakeLocator(shard, std::to_string(rows.ResId));
    THttpResponse response;
    if (!rows.Head.empty() && ParseChromiumResponseInfo(rows.Head, response)) {
        TakeResponseFacts(response, result);
    }
    std::sort(rows.Blobs.begin(), rows.Blobs.end(),
              [](const TBlobRow& a, const TBlobRow& b) { return a.Start < b.Start; });
    // Each blob's sum is checked by whoever reads the whole blob (the copy): a blob whose
    // pages lead into another's (a damaged database) then fails its sum instead of giving
    // another resource's bytes.
    const auto keyHash = static_cast<std::uint32_t>(rows.KeyHash);
    bool cut = rows.Cut;
    std::int64_t end = 0, stored = 0;
    for (const TBlobRow& blob : rows.Blobs) {
        if (blob.Start < end || blob.End <= blob.Start || blob.Length != blob.End - blob.Start ||
            blob.Length > INT_MAX || (rows.BodyEnd >= 0 && blob.End > rows.BodyEnd) ||
            blob.Length > fileSize - stored) {
            cut = true;
            break;
        }
        result.Body.push_back({blob.BlobId, blob.Length, blob.Start, 0});
        if (blob.HasCheckSum && rows.HasKeyHash) {
            result.Checks.push_back(
                {blob.Start, blob.Length,
                 BytesCrcOfBlobSum(static_cast<std::uint32_t>(blob.CheckSum), keyHash)});
        }
        end = blob.End;
        stored += blob.Length;
    }
    const std::int64_t held = result.ContiguousSize();
    if (!rows.HasHead) {
        result.State = TEntryState::Writing; // the head is written when the body is finished
    } else if (cut || held != result.StoredSize() || held < rows.BodyEnd ||
               (result.TotalSize >= 0 && held < result.TotalSize)) {
        result.State = TEntryState::Partial;
    }
    entry = std::move(result);
    return true;
}

// Reads resources with ids in (after, upTo] through `connection`, handing them to `each` in
// batches, each batch only once the database is known not to have changed while it was read.
// `lastHanded` follows the last resource handed out.
TStep ReadResources(TShardConnection& connection, std::int64_t after, std::int64_t upTo,
                    const std::function<bool(TCacheEntry&& entry)>& each, std::int64_t& lastHanded,
                    bool& stopped, TStampRead& failure) {
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = connection.Resources(after, upTo, rc);
    if (statement == nullptr) {
        // Preparing reads the schema: a damaged page there may equally be a torn read.
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        failure = ErrorResult(rc, connection);
        return TStep::Failed;
    }
    std::vector<std::pair<std::int64_t, TCacheEntry>> batch; // res_id, entry
    TResourceRows rows;
    bool haveRows = false;
    // Hands the batch over once the database is known unchanged.
    auto handBatch = [&]() -> TStep {
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        for (auto& [resId, entry] : batch) {
            lastHanded = resId;
            if (!each(std::move(entry))) {
                stopped = true;
                break;
            }
        }
        batch.clear();
        return TStep::Done;
    };
    auto finishResource = [&] {
        const std::int64_t resId = rows.ResId;
        TCacheEntry entry;
        if (MakeEntry(connection.Path(), connection.FileSize(), std::move(rows), entry)) {
            batch.emplace_back(resId, std::move(entry));
        }
        haveRows = false;
    };
    for (;;) {
        rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) {
            break;
        }
        if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) {
            // Not a row id (a table of another making): no locator could name it again.
            continue;
        }
        const std::int64_t resId = sqlite3_column_int64(statement, 0);
        if (resId <= after || resId > upTo || (haveRows && resId < rows.ResId)) {
            // Only a damaged table hands out a row outside the range asked for, or out of
            // order (a search through a broken page): it would be another resource.
            connection.EndResources();
            if (connection.CheckUnchanged() == TStep::Changed) {
                return TStep::Changed;
            }
            failure = {TSqlReadStatus::Damaged,
                       "the resources table is damaged: a search gave id " + std::to_string(resId) +
                           " out of its order"};
            return TStep::Failed;
        }
        if (!haveRows || resId != rows.ResId) {
            if (haveRows) {
                finishResource();
                if (batch.size() >= kBatch) {
                    // The statement stays where it is while the batch is judged.
                    if (handBatch() == TStep::Changed) {
                        connection.EndResources();
                        return TStep::Changed;
                    }
                    if (stopped) {
                        connection.EndResources();
                        return TStep::Done;
                    }
                }
            }
            TakeResource(statement, rows);
            haveRows = true;
        }
        TakeBlob(statement, rows);
    }
    connection.EndResources();
    if (rc != SQLITE_DONE) {
        if (connection.CheckUnchanged() == TStep::Changed) {
            return TStep::Changed;
        }
        failure = ErrorResult(rc, connection);
        return TStep::Failed;
    }
    if (haveRows) {
        finishResource();
    }
    return handBatch();
}

// Runs a read of `shard` (ids in (after, upTo]) until it is done without the database changing
// under it, opening the shard again after each change, at most kAttempts times in a row without
// progress.
TSqlReadResult RunRead(const std::string& shard, std::int64_t after, std::int64_t upTo,
                       const std::function<bool(TCacheEntry&& entry)>& each) {
    TSqlReadResult result;
    std::int64_t lastHanded = after;
    int fruitless = 0;
    for (;;) {
        TStampRead failure;
        // Within a reading scope, the connection its bodies share (one per shard).
        std::shared_ptr<TShardConnection> connection = SharedConnection(shard, failure);
        TStep step = TStep::Failed;
        bool stopped = false;
        const std::int64_t before = lastHanded;
        if (connection != nullptr) {
            std::weak_ptr<TShardConnection>& listing = ListingConnections()[shard];
            std::weak_ptr<TShardConnection> outer = listing;
            listing = connection;
            step = ReadResources(*connection, lastHanded, upTo, each, lastHanded, stopped, failure);
            if (outer.expired()) {
                ListingConnections().erase(shard);
            } else {
                ListingConnections()[shard] = outer;
            }
        } else if (failure.Status == TSqlReadStatus::Changing) {
            step = TStep::Changed;
        }
        result.LastResId = lastHanded > after ? lastHanded : 0;
        if (step != TStep::Done && connection != nullptr) {
            DropPooledConnection(shard, connection.get()); // changed under it, or failing
        }
        if (step == TStep::Done) {
            result.Status = TSqlReadStatus::Read;
            return result;
        }
        if (step == TStep::Failed) {
            result.Status = failure.Status;
            result.ErrorText = failure.ErrorText;
            return result;
        }
        fruitless = lastHanded > before ? 0 : fruitless + 1;
        if (fruitless >= kAttempts) {
            result.Status = TSqlReadStatus::Changing;
            result.ErrorText =
                JournalInProgress(shard)
                    ? "its journal holds a transaction not yet ended: the browser is writing the "
                      "shard, or was stopped while writing it (it undoes that change when it "
                      "next opens the cache)"
                    : "the browser kept changing the database";
            return result;
        }
        // A commit in progress ends within milliseconds; a finished one needs no wait.
        if (JournalInProgress(shard)) {
            std::this_thread::sleep_for(kJournalWait * fruitless);
        }
    }
}

} // namespace

TSqlReadStatus ReadChromiumSqlStamp(const std::string& shard, TSqlShardStamp& stamp,
                                    std::string* errorText) {
    TFileStream file;
    TStampRead read;
    if (!file.Open(shard, TFileStream::TShare::DenyNone)) {
        read = {file.HeldByAnother()                              ? TSqlReadStatus::Held
                : file.Error().Code == TErrorCode::OutOfResources ? TSqlReadStatus::Exhausted
                                                                  : TSqlReadStatus::NotShard,
                file.ErrorText()};
    } else {
        read = ReadCounter(file, stamp.ChangeCounter, true);
        stamp.Writes = file.WritesAtOpen();
        stamp.Writing = JournalInProgress(shard);
    }
    if (errorText != nullptr) {
        *errorText = read.ErrorText;
    }
    return read.Status;
}

TSqlReadResult ListChromiumSqlShard(const std::string& shard,
                                    const std::function<bool(TCacheEntry&& entry)>& each,
                                    std::int64_t afterResId) {
    return RunRead(shard, std::max<std::int64_t>(afterResId, 0), INT64_MAX, each);
}

TSqlReadResult ReadChromiumSqlResource(const std::string& shard, std::int64_t resId,
                                       TCacheEntry& entry) {
    if (resId <= 0) {
        return {TSqlReadStatus::NotFound, "no such resource", 0};
    }
    bool found = false;
    TSqlReadResult result = RunRead(shard, resId - 1, resId, [&](TCacheEntry&& read) {
        entry = std::move(read);
        found = true;
        return false;
    });
    result.LastResId = 0;
    if (result.Status == TSqlReadStatus::Read && !found) {
        result = {TSqlReadStatus::NotFound, "no live resource " + std::to_string(resId), 0};
    }
    return result;
}

} // namespace sonavire
