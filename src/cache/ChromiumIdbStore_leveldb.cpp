#include "cache/ChromiumIdbStore.h"
#include "cache/ProcessCaches.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <leveldb/comparator.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <list>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace sonavire {
namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) {
#ifdef _WIN32
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
#else
    return fs::path(utf8);
#endif
}

std::string TextOf(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#else
    return path.string();
#endif
}

// The browser orders its keys by IndexedDB's own rules and names that order "idb_cmp1"; LevelDB
// opens a database only under the comparator it was written with. The copy is only read here:
// every table is walked in its stored order and the newest version of each key is told by its
// sequence number (TakeTable), so no lookup depends on the order. The comparator orders what
// the log replay writes (bytewise, consistently) and shortens no key.
class TIdbComparator : public leveldb::Comparator {
public:
    int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
        return a.compare(b);
    }
    const char* Name() const override { return "idb_cmp1"; }
    void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
};

const TIdbComparator& Comparator() {
    static const TIdbComparator comparator;
    return comparator;
}

// A private folder, removed with what it holds when the object goes.
class TScratchFolder {
public:
    bool Make(std::string& why) {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) {
            why = "no temporary folder: " + ec.message();
            return false;
        }
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const fs::path candidate = base / ("sonavire-idb-" + std::to_string(random()) + "-" +
                                               std::to_string(counter.fetch_add(1)));
            if (fs::create_directory(candidate, ec)) {
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
                path_ = candidate;
                return true;
            }
            if (ec && ec != std::errc::file_exists) {
                why = "cannot make a temporary folder: " + ec.message();
                return false;
            }
        }
        why = "cannot make a temporary folder";
        return false;
    }
    ~TScratchFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct TVersion {
    std::uint64_t Sequence = 0;
    bool Deleted = false;
    std::string Value;
};

// Takes every entry of one table file into `newest`, keeping each key's newest version.
bool TakeTable(const std::string& file, std::unordered_map<std::string, TVersion>& newest,
               std::int64_t& bytes, TIdbStoreRead& result) {
    leveldb::Env* env = leveldb::Env::Default();
    std::uint64_t size = 0;
    leveldb::RandomAccessFile* raw = nullptr;
    leveldb::Status status = env->GetFileSize(file, &size);
    if (status.ok()) {
        status = env->NewRandomAccessFile(file, &raw);
    }
    if (!status.ok()) {
        result = {TIdbStoreStatus::Failed, status.ToString(), nullptr};
        return false;
    }
    const std::unique_ptr<leveldb::RandomAccessFile> source(raw);
    leveldb::Options options;
    options.comparator = &Comparator();
    options.paranoid_checks = true;
    leveldb::Table* opened = nullptr;
    status = leveldb::Table::Open(options, source.get(), size, &opened);
    if (!status.ok()) {
        result = {TIdbStoreStatus::Damaged, status.ToString(), nullptr};
        return false;
    }
    const std::unique_ptr<leveldb::Table> table(opened);
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    read.fill_cache = false;
    const std::unique_ptr<leveldb::Iterator> it(table->NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const leveldb::Slice key = it->key();
        if (key.size() < 8) {
            result = {TIdbStoreStatus::Damaged, "a key without its sequence number in " + file,
                      nullptr};
            return false;
        }
        std::uint64_t tag = 0;
        for (int i = 0; i < 8; ++i) {
            tag |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[key.size() - 8 + i]))
                   << (8 * i);
        }
        const std::uint64_t sequence = tag >> 8;
        const unsigned type = static_cast<unsigned>(tag & 0xff);
        if (type > 1) {
            result = {TIdbStoreStatus::Damaged, "an entry of unknown type in " + file, nullptr};
            return false;
        }
        std::string userKey(key.data(), key.size() - 8);
        auto [at, fresh] = newest.try_emplace(std::move(userKey));
        if (!fresh && at->second.Sequence >= sequence) {
            continue;
        }
        bytes += static_cast<std::int64_t>(it->value().size()) -
                 static_cast<std::int64_t>(at->second.Value.size());
        if (bytes > kMaxIdbStoreBytes) {
            result = {TIdbStoreStatus::Failed,
                      "the store holds more than " + std::to_string(kMaxIdbStoreBytes) +
                          " bytes of values",
                      nullptr};
            return false;
        }
        at->second.Sequence = sequence;
        at->second.Deleted = type == 0;
        at->second.Value = type == 0 ? std::string() : it->value().ToString();
    }
    if (!it->status().ok()) {
        result = {TIdbStoreStatus::Damaged, it->status().ToString(), nullptr};
        return false;
    }
    return true;
}

TIdbStoreRead ReadStoreNow(const std::string& folder) {
    std::error_code ec;
    const fs::path source = PathOf(folder);
    if (!fs::is_regular_file(source / "CURRENT", ec)) {
        return {TIdbStoreStatus::NotStore, "no LevelDB database in " + folder, nullptr};
    }
    TScratchFolder scratch;
    std::string why;
    if (!scratch.Make(why)) {
        return {TIdbStoreStatus::Failed, why, nullptr};
    }
    // The files as they are now, copied (the lock left behind: it is the browser's; the text
    // logs are not needed). Never linked: LevelDB may create a file under a number the browser
    // has taken for a file its manifest does not name yet, and would cut that file short.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = TextOf(it->path().filename());
        if (name == "LOCK" || name == "LOG" || name == "LOG.old" || !it->is_regular_file(ec)) {
            continue;
        }
        std::error_code copyError;
        fs::copy_file(it->path(), scratch.Path() / it->path().filename(), copyError);
        if (copyError && fs::exists(it->path(), ec)) {
            return {TIdbStoreStatus::Failed, "cannot copy " + name + ": " + copyError.message(),
                    nullptr};
        }
    }
    if (ec) {
        return {TIdbStoreStatus::Failed, "cannot list " + folder + ": " + ec.message(), nullptr};
    }
    const std::string copy = TextOf(scratch.Path());
    {
        // Opening replays the log into a table of the copy and drops files no longer in use.
        leveldb::Options options;
        options.comparator = &Comparator();
        options.create_if_missing = false;
        options.paranoid_checks = false;
        options.max_open_files = 64;
        // What the replay writes is read back at once and then removed: not compressed.
        options.compression = leveldb::kNoCompression;
        options.write_buffer_size = 64 << 20;
        leveldb::DB* opened = nullptr;
        const leveldb::Status status = leveldb::DB::Open(options, copy, &opened);
        if (!status.ok()) {
            return {status.IsCorruption() || status.IsInvalidArgument() ? TIdbStoreStatus::Damaged
                    : status.IsNotFound()                               ? TIdbStoreStatus::NotStore
                                                                        : TIdbStoreStatus::Failed,
                    status.ToString(), nullptr};
        }
        delete opened;
    }
    std::unordered_map<std::string, TVersion> newest;
    std::int64_t bytes = 0;
    std::vector<std::string> children;
    leveldb::Env::Default()->GetChildren(copy, &children);
    std::sort(children.begin(), children.end());
    TIdbStoreRead result;
    for (const std::string& name : children) {
        const bool table = name.size() > 4 && (name.ends_with(".ldb") || name.ends_with(".sst"));
        if (table && !TakeTable(copy + "/" + name, newest, bytes, result)) {
            return result;
        }
    }
    auto contents = std::make_shared<TIdbStoreContents>();
    std::vector<const std::pair<const std::string, TVersion>*> live;
    live.reserve(newest.size());
    for (const auto& pair : newest) {
        if (!pair.second.Deleted) {
            live.push_back(&pair);
        }
    }
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* pair : live) {
        TakeIdbPair(pair->first, pair->second.Value, *contents);
    }
    return {TIdbStoreStatus::Read, {}, std::move(contents)};
}

struct TKept {
    std::string Folder;
    std::string Stamp;
    TIdbStoreRead Read;
    std::chrono::steady_clock::time_point Checked; // when the stamp was last compared
};

// How long a store kept is given again without a look at its folder: the blob files of one
// store, judged one after the other, need one look between them. (A blob file whose record is
// not in the store kept is judged again later, when its record has been looked for anew.)
constexpr std::chrono::milliseconds kTrustKept{500};

constexpr std::size_t kKeptStores = 4;

std::mutex& KeptLock() {
    static std::mutex lock;
    return lock;
}

std::list<TKept>& Kept() {
    static std::list<TKept> kept; // the most recently used first
    return kept;
}

} // namespace

std::string IdbStoreStamp(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> parts;
    for (fs::directory_iterator it(PathOf(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        const auto size = it->file_size(fileError);
        const auto time = it->last_write_time(fileError);
        if (fileError) {
            continue;
        }
        parts.push_back(TextOf(it->path().filename()) + ":" + std::to_string(size) + ":" +
                        std::to_string(time.time_since_epoch().count()));
    }
    if (ec) {
        return {};
    }
    std::sort(parts.begin(), parts.end());
    std::string stamp;
    for (const std::string& part : parts) {
        stamp += part + "/";
    }
    return stamp;
}

TIdbStoreRead ReadIdbStore(const std::string& folder) {
    try {
        // ForgetProcessCaches drops the stores kept too.
        static const bool registered = [] {
            detail::RegisterProcessCache([](void*) { ForgetIdbStores(); }, &Kept());
            return true;
        }();
        (void)registered;
        const auto now = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(KeptLock());
            auto& kept = Kept();
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->Folder == folder && now - it->Checked < kTrustKept) {
                    kept.splice(kept.begin(), kept, it);
                    return it->Read;
                }
            }
        }
        const std::string stamp = IdbStoreStamp(folder);
        {
            const std::lock_guard<std::mutex> lock(KeptLock());
            auto& kept = Kept();
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                if (it->Folder == folder) {
                    if (!stamp.empty() && it->Stamp == stamp) {
                        it->Checked = now;
                        kept.splice(kept.begin(), kept, it);
                        return it->Read;
                    }
                    kept.erase(it);
                    break;
                }
            }
        }
        TIdbStoreRead read = ReadStoreNow(folder);
        // A store that changed while it was copied is read again at the next look.
        if (read.Status == TIdbStoreStatus::Read && !stamp.empty() &&
            IdbStoreStamp(folder) == stamp) {
            const std::lock_guard<std::mutex> lock(KeptLock());
            auto& kept = Kept();
            kept.push_front({folder, stamp, read, now});
            if (kept.size() > kKeptStores) {
                kept.pop_back();
            }
        }
        return read;
    } catch (const std::bad_alloc&) {
        return {TIdbStoreStatus::Failed, "no memory left to read the store", nullptr};
    } catch (const std::exception& e) {
        return {TIdbStoreStatus::Failed, e.what(), nullptr};
    }
}

void ForgetIdbStores() {
    const std::lock_guard<std::mutex> lock(KeptLock());
    Kept().clear();
}

} // namespace sonavire
