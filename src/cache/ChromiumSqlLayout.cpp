// The SQL cache's row of the layout table, in every build: without SQLite its readers say that
// the build reads no SQL caches (ChromiumSql_none.cpp), and the row reads nothing.
#include "cache/CacheLayouts.h"
#include "cache/ChromiumSql.h"
#include "util/zepFile.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

TLayoutRead FromSql(const TSqlReadResult& read, const std::string& subject) {
    TErrorCode code = TErrorCode::Other;
    TLayoutRead::TStatus status = TLayoutRead::Unreadable;
    std::string why = read.ErrorText;
    switch (read.Status) {
    case TSqlReadStatus::Read:
        return LayoutReadDone();
    case TSqlReadStatus::NotShard:
        status = TLayoutRead::NotThisLayout;
        why = "not a shard of an SQL cache: " + why;
        break;
    case TSqlReadStatus::Unsupported:
        status = TLayoutRead::NotThisLayout;
        code = TErrorCode::Unsupported;
        break;
    case TSqlReadStatus::NotFound:
        code = TErrorCode::NotFound;
        break;
    case TSqlReadStatus::Damaged:
        status = TLayoutRead::Damaged;
        code = TErrorCode::Damaged;
        why = "the shard is damaged: " + why;
        break;
    case TSqlReadStatus::Held:
        code = TErrorCode::Held;
        break;
    case TSqlReadStatus::Changing:
        status = TLayoutRead::Writing;
        break;
    case TSqlReadStatus::Failed:
        code = TErrorCode::Io;
        break;
    case TSqlReadStatus::Exhausted:
        code = TErrorCode::OutOfResources;
        break;
    }
    return LayoutReadFailure(status, code, subject, std::move(why));
}

bool IsShardName(std::string_view name) {
    return IsChromiumSqlShardName(name);
}

TLayoutRead ListShard(const std::string& path, const TEachEntry& each) {
    return FromSql(ListChromiumSqlShard(path, each), path);
}

TLayoutRead ReadShardStamp(const std::string& path, std::string& stamp) {
    TSqlShardStamp shard;
    TSqlReadResult read;
    read.Status = ReadChromiumSqlStamp(path, shard, &read.ErrorText);
    if (read.Status == TSqlReadStatus::Read) {
        stamp = std::to_string(shard.ChangeCounter) + "/" + std::to_string(shard.Writes.Size) +
                "/" + std::to_string(shard.Writes.Written) + (shard.Writing ? "+" : "");
    }
    return FromSql(read, path);
}

TLayoutRead ReadRow(const std::string& container, const std::string& id, TCacheEntry& entry) {
    if (!IsChromiumSqlShardName(ExtractFileName(container))) {
        return {};
    }
    const std::string locator = MakeLocator(container, id);
    std::int64_t resId = 0;
    if (!ParseChromiumSqlId(id, resId)) {
        // Of a shard's form but for its id: a locator no listing gives.
        return LayoutReadFailure(TLayoutRead::NotThisLayout, TErrorCode::NotFound, locator,
                                 "\"" + id +
                                     "\" is no resource id (one is written in decimal digits "
                                     "without sign or leading zero, from 1 to 2^63 - 1)");
    }
    TCacheEntry read;
    TLayoutRead result = FromSql(ReadChromiumSqlResource(container, resId, read), locator);
    if (result.IsRead()) {
        entry = std::move(read);
    } else if (result.Status == TLayoutRead::NotThisLayout && !FileExists(container)) {
        // No shard: the locator names nothing, as a missing file does.
        return {};
    }
    return result;
}

TLayoutRead OpenRows(const TCacheEntry& entry, std::unique_ptr<TBodySource>& body) {
    std::string error;
    TSqlReadStatus status = TSqlReadStatus::Failed;
    body = OpenChromiumSqlBody(entry, error, &status);
    if (body == nullptr) {
        return LayoutReadFailure(TLayoutRead::Unreadable,
                                 status == TSqlReadStatus::Exhausted ? TErrorCode::OutOfResources
                                                                     : TErrorCode::Io,
                                 entry.Locator, error);
    }
    return LayoutReadDone();
}

} // namespace

const TCacheLayout& ChromiumSqlLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumSql,
        .Name = "chromium-sql",
        .MayHoldResources = IsShardName,
        // SQLite's file change counter is at byte 24 of the header (a writer in exclusive
        // locking mode commits without moving it: the file's size and change time tell).
        .ContainerHeadBytes = 128,
        .ListContained = ListShard,
        .ReadStamp = ReadShardStamp,
        .ReadLocated = ReadRow,
        .OpenBody = OpenRows,
    };
    return layout;
}

} // namespace sonavire
