// A build without SQLite reads no SQL caches: every shard is reported as such.
#include "cache/ChromiumSql.h"

namespace sonavire {
namespace {

constexpr const char* kNoSqlite = "this build reads no SQL caches (it has no SQLite)";

} // namespace

TSqlReadStatus ReadChromiumSqlStamp(const std::string&, TSqlShardStamp&, std::string* errorText) {
    if (errorText != nullptr) {
        *errorText = kNoSqlite;
    }
    return TSqlReadStatus::Unsupported;
}

TSqlReadResult ListChromiumSqlShard(const std::string&,
                                    const std::function<bool(TCacheEntry&& entry)>&, std::int64_t) {
    return {TSqlReadStatus::Unsupported, kNoSqlite, 0};
}

TSqlReadResult ReadChromiumSqlResource(const std::string&, std::int64_t, TCacheEntry&) {
    return {TSqlReadStatus::Unsupported, kNoSqlite, 0};
}

std::unique_ptr<TBodySource> OpenChromiumSqlBody(const TCacheEntry&, std::string& error,
                                                 TSqlReadStatus* status) {
    error = kNoSqlite;
    if (status != nullptr) {
        *status = TSqlReadStatus::Unsupported;
    }
    return nullptr;
}

TContainerReadScope::TContainerReadScope(TReadScopeKind kind) : kind_(kind) {
    EnterSharedBodyFiles();
}
TContainerReadScope::~TContainerReadScope() {
    LeaveSharedBodyFiles();
}

} // namespace sonavire
