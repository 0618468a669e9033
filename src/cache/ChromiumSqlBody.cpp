// The bodies of an SQL cache's resources, read from their blobs.
#include "cache/ChromiumSql.h"
#include "cache/ChromiumSqlShard.h"

#include <algorithm>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

namespace sonavire {

using namespace sql;

namespace {

class TSqlBody final : public TBodySource {
public:
    TSqlBody(std::shared_ptr<TShardConnection> connection, std::string shard, std::int64_t resId,
             std::vector<TBodySpan> spans, std::int64_t size)
        : connection_(std::move(connection)), shard_(std::move(shard)), resId_(resId),
          spans_(std::move(spans)), size_(size) {}

    std::int64_t Size() const override { return size_; }

    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            return -1;
        }
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (connection_ == nullptr && !Reconnect()) {
                return -1;
            }
            int rc = SQLITE_OK;
            const std::int64_t got = ReadSpans(offset, buffer, count, rc);
            if (connection_->CheckUnchanged() == TStep::Done) {
                if (rc == SQLITE_OK) {
                    return got;
                }
                error_ = "cannot read the body from the database: " +
                         (rc == TShardConnection::kBlobLengthChanged
                              ? std::string("a blob is not as long as its row says")
                              : connection_->ErrorText());
                if ((rc & 0xFF) == SQLITE_CORRUPT) {
                    // Read from one state of the database: it is damaged. Its own check says
                    // where.
                    if (const std::string finding = connection_->QuickCheck();
                        !finding.empty() && connection_->CheckUnchanged() == TStep::Done) {
                        error_ += " (" + finding + ")";
                    }
                }
                return -1;
            }
            // Read while the database changed: those bytes are not to be trusted. Read again
            // on a new connection (a listing sharing the old one finds out by itself).
            DropPooledConnection(shard_, connection_.get());
            connection_.reset();
            if (JournalInProgress(shard_)) {
                std::this_thread::sleep_for(kJournalWait * (attempt + 1));
            }
        }
        error_ = "the browser kept changing the database";
        return -1;
    }

    // A blob whose bytes differ from the sum the browser stored for them: the bytes were read
    // from one state of the database (every read is checked against the file as it was opened), so
    // the database is damaged. Its own check tells where, when its structure is what is wrong
    // (a blob's chain of pages leading into another's, or round in a loop).
    TError ExplainDamage(const TError& found) override {
        std::string why = "a blob of resource " + std::to_string(resId_) +
                          " differs from the sum the browser stored for it";
        if (connection_ != nullptr || Reconnect()) {
            const std::string finding = connection_->QuickCheck();
            if (connection_->CheckUnchanged() == TStep::Changed) {
                why += " (the browser changed the database while it was checked)";
            } else if (finding.empty()) {
                why += " (the database's pages are sound: the bytes themselves are damaged)";
            } else {
                why += ": the database is damaged: " + finding;
            }
        } else {
            why += " (" + found.Why() + ")";
        }
        return ReaderError(TErrorCode::Damaged, why);
    }

private:
    std::int64_t ReadSpans(std::int64_t offset, void* buffer, std::size_t count, int& rc) {
        auto* out = static_cast<unsigned char*>(buffer);
        std::int64_t done = 0;
        auto it = SpanFrom(spans_, offset);
        while (count > 0 && it != spans_.end()) {
            const std::int64_t into = offset - it->ResourceOffset;
            if (into >= it->Length) {
                ++it;
                continue;
            }
            const auto want = static_cast<int>(std::min<std::int64_t>(
                static_cast<std::int64_t>(std::min<std::size_t>(count, INT_MAX)),
                it->Length - into));
            rc = connection_->ReadBlob(it->FileOffset, it->Length, into, out, want);
            if (rc != SQLITE_OK) {
                return -1;
            }
            done += want;
            out += want;
            offset += want;
            count -= static_cast<std::size_t>(want);
        }
        return done;
    }

    // Opens the shard again and reads the resource anew; its bytes must still be where they
    // were (blobs are written once: the same rows hold the same bytes).
    bool Reconnect() {
        TCacheEntry fresh;
        const TSqlReadResult read = ReadChromiumSqlResource(shard_, resId_, fresh);
        if (read.Status != TSqlReadStatus::Read) {
            error_ = read.Status == TSqlReadStatus::NotFound
                         ? "the resource has left the cache"
                         : "cannot read the database again: " + read.ErrorText;
            return false;
        }
        std::int64_t end = 0;
        std::size_t i = 0;
        for (; i < spans_.size() && i < fresh.Body.size() && end < size_; ++i) {
            if (!(spans_[i] == fresh.Body[i])) {
                break;
            }
            end += spans_[i].Length;
        }
        if (end < size_) {
            error_ = "the resource's body changed in the cache";
            return false;
        }
        TStampRead failure;
        connection_ = SharedConnection(shard_, failure);
        if (connection_ == nullptr) {
            error_ = failure.ErrorText;
            return false;
        }
        return true;
    }

    std::shared_ptr<TShardConnection> connection_;
    std::string shard_;
    std::int64_t resId_;
    std::vector<TBodySpan> spans_; // the run from offset 0
    std::int64_t size_;
};

} // namespace

std::unique_ptr<TBodySource> OpenChromiumSqlBody(const TCacheEntry& entry, std::string& error,
                                                 TSqlReadStatus* status) {
    std::string container, id;
    std::int64_t resId = 0;
    if (entry.Layout != TEntryLayout::ChromiumSql || !SplitLocator(entry.Locator, container, id) ||
        !ParseChromiumSqlId(id, resId) || container != entry.FilePath) {
        error = "not a resource of an SQL cache";
        return nullptr;
    }
    // The run from offset 0 without a hole, as for every body.
    std::vector<TBodySpan> spans;
    std::int64_t end = 0;
    for (const TBodySpan& span : entry.Body) {
        if (span.ResourceOffset != end || span.Length <= 0 || span.Length > INT_MAX) {
            break;
        }
        spans.push_back(span);
        end += span.Length;
    }
    std::shared_ptr<TShardConnection> connection;
    if (const auto listing = ListingConnections().find(entry.FilePath);
        listing != ListingConnections().end()) {
        connection = listing->second.lock();
    }
    if (connection == nullptr) {
        TStampRead failure;
        connection = SharedConnection(entry.FilePath, failure);
        // A transaction in progress only delays the first read, which opens the shard again.
        if (connection == nullptr && failure.Status != TSqlReadStatus::Changing) {
            error = failure.ErrorText;
            if (status != nullptr) {
                *status = failure.Status;
            }
            return nullptr;
        }
    }
    return std::make_unique<TSqlBody>(std::move(connection), entry.FilePath, resId,
                                      std::move(spans), end);
}

TContainerReadScope::TContainerReadScope(TReadScopeKind kind) : kind_(kind) {
    ++ReuseScopes();
    if (kind_ == TReadScopeKind::OneCopy) {
        ++CopyScopes();
    }
    EnterSharedBodyFiles();
}

TContainerReadScope::~TContainerReadScope() {
    LeaveSharedBodyFiles();
    if (kind_ == TReadScopeKind::OneCopy && --CopyScopes() == 0) {
        EndFileOnlyChecks();
    }
    if (--ReuseScopes() == 0) {
        ClearPooledConnections();
    }
}

} // namespace sonavire
