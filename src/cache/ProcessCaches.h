// What the process keeps of what it read from cache folders, in one place: each cache's policy
// (how many folders it keeps, how long a value is taken without a look at the disk, what makes
// it stale) in one table, and the one folder-keyed store they are all kept in, with its lock,
// its most-recently-used order and its bound.
#pragma once

#include "util/zepText.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace sonavire {

struct TCachePolicy {
    std::string_view Name;
    // The folders (for connections: the files) kept: the least recently used one goes when
    // another comes.
    std::size_t Folders = 0;
    // How long a folder's value is taken as it is, without a look at the disk.
    std::chrono::milliseconds Fresh{0};
    // The most items one folder's value holds (0: no bound).
    std::size_t Items = 0;
};

// Every cache's policy. What makes a value stale is said beside it; all of them are dropped
// together by ForgetProcessCaches.
//
// The record maps of blockfile caches (index and block files parsed), made anew when the
// index's header (its change counters) differs, looked at no more than five times a second.
inline constexpr TCachePolicy kBlockfileMapsPolicy{"blockfile record maps", 4,
                                                   std::chrono::milliseconds(200)};
// The resources of cache folders by URL (CacheFolderIndex), for playlists and their parts:
// refreshed from the folder, when asked to be, at most once a second; entries judged meanwhile
// are added as they come. A folder's index holds at most 100,000 resources (some 70 MB): a
// folder holding more (a damaged or hostile cache; a browser's own keeps far fewer) has the
// rest left unread, and says so.
inline constexpr TCachePolicy kFolderIndexesPolicy{"folder indexes", 16, std::chrono::seconds(1),
                                                   100'000};
// The URLs of the streams' parts described in a folder (CacheStreams), so that a segment seen
// on its own is known as a part: what each stream that joins claims, replaced when the stream is
// described again, kept while the folder is.
inline constexpr TCachePolicy kStreamMembersPolicy{"stream members", 16,
                                                   std::chrono::milliseconds(0)};
// A stream's parts are looked up in its folder's index (TCacheFolderLookup keeps no store of its
// own): a URL that is not there has the index refreshed, once a lookup, as the index's policy
// allows.
// The connections of SQL cache shards that bodies share while a TContainerReadScope lives on a
// thread (ChromiumSqlShard): a few shards' on each thread, the least recently used one closed
// when another is opened, all closed when the last scope ends; none is kept across scopes. Each
// holds a file descriptor and SQLite's page cache, so a folder of thousands of shards is judged
// within a few of them.
inline constexpr TCachePolicy kSqlConnectionsPolicy{"SQL shard connections", 8,
                                                    std::chrono::milliseconds(0)};

// The index.txt of CacheStorage origin folders (ChromiumCacheStorage): the origin and the names
// of its caches, read again when a second has passed since the last reading.
inline constexpr TCachePolicy kCacheStorageIndexesPolicy{"CacheStorage indexes", 16,
                                                         std::chrono::seconds(1)};

// Drops what every cache below keeps (for tests that rewrite a cache folder in place, and for a
// caller that wants the disk looked at again).
void ForgetProcessCaches();

namespace detail {
// Keeps the clear functions of the caches for ForgetProcessCaches, from a cache's making to its
// end.
void RegisterProcessCache(void (*clear)(void* cache), void* cache);
void UnregisterProcessCache(void* cache);
} // namespace detail

// One value a folder, for at most `policy.Folders` folders, the most recently used first; every
// call holds the store's lock while it runs. `TValue` is default-constructed for a new folder.
// Folder names compare as the platform's paths do (letter case on Windows, a trailing separator
// or not).
template <typename TValue> class TFolderCache {
public:
    using TClock = std::chrono::steady_clock;
    struct TSlot {
        TValue Value{};
        TClock::time_point Stamped{}; // when the value was last made or checked (epoch: never)
        // Whether the value was made or checked within the policy's Fresh time.
        bool FreshAt(TClock::time_point now, const TCachePolicy& policy) const {
            return Stamped != TClock::time_point{} && now - Stamped < policy.Fresh;
        }
    };

    explicit TFolderCache(const TCachePolicy& policy) : policy_(policy) {
        detail::RegisterProcessCache(&ClearIt, this);
    }
    ~TFolderCache() { detail::UnregisterProcessCache(this); }
    TFolderCache(const TFolderCache&) = delete;
    TFolderCache& operator=(const TFolderCache&) = delete;

    const TCachePolicy& Policy() const { return policy_; }

    // Runs `use(slot)` on the folder's slot, made (empty) when the folder is not kept, and makes
    // it the most recent. Returns what `use` returns.
    template <typename TUse> decltype(auto) With(const std::string& folder, TUse&& use) {
        const std::lock_guard<std::mutex> hold(lock_);
        return use(SlotOf(folder));
    }

    // Runs `use(slot)` when the folder is kept (without making it the most recent); false when
    // it is not.
    template <typename TUse> bool IfKept(const std::string& folder, TUse&& use) {
        const std::lock_guard<std::mutex> hold(lock_);
        const std::string key = IncludeTrailingPathDelimiter(folder);
        for (auto& [known, slot] : slots_) {
            if (SamePath(known, key)) {
                use(slot);
                return true;
            }
        }
        return false;
    }

    void Clear() {
        const std::lock_guard<std::mutex> hold(lock_);
        slots_.clear();
    }

private:
    static void ClearIt(void* cache) { static_cast<TFolderCache*>(cache)->Clear(); }

    TSlot& SlotOf(const std::string& folder) {
        const std::string key = IncludeTrailingPathDelimiter(folder);
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (SamePath(it->first, key)) {
                slots_.splice(slots_.begin(), slots_, it);
                return slots_.front().second;
            }
        }
        slots_.emplace_front(key, TSlot{});
        if (slots_.size() > policy_.Folders) {
            slots_.pop_back();
        }
        return slots_.front().second;
    }

    const TCachePolicy policy_;
    std::mutex lock_;
    std::list<std::pair<std::string, TSlot>> slots_;
};

} // namespace sonavire
