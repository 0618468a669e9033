// An origin's IndexedDB store ("<origin>.indexeddb.leveldb", a LevelDB database) read through
// LevelDB itself. The browser holds the database's lock and may write it at any moment, so the
// folder's files are copied into a private temporary folder, which LevelDB opens (replaying its
// log there) and which is removed afterwards: the browser's own files are only ever read.
//
// Built with LevelDB (SONAVIRE_HAVE_LEVELDB); without it every store is reported as one this
// build cannot read (ChromiumIdbStore_none.cpp).
#pragma once

#include "cache/ChromiumIdbValue.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sonavire {

enum class TIdbStoreStatus {
    Read,
    NotStore,    // no LevelDB database there (no CURRENT file naming a manifest)
    Unsupported, // the build reads no LevelDB
    Damaged,     // LevelDB found the database damaged
    Failed,      // an I/O error, no room for the copy, a store too large
};

struct TIdbStoreRead {
    TIdbStoreStatus Status = TIdbStoreStatus::Failed;
    std::string Why;
    std::shared_ptr<const TIdbStoreContents> Contents; // when Read
};

// The store's total value bytes read at most; a larger one is refused (Failed).
inline constexpr std::int64_t kMaxIdbStoreBytes = std::int64_t{1} << 30;

// Reads the store in `folder` (the ".indexeddb.leveldb" folder, no trailing separator). The
// last few stores read are kept and given again while the folder's files keep their names,
// sizes and times. Never throws.
TIdbStoreRead ReadIdbStore(const std::string& folder);

// A stamp of the folder's files (names, sizes, times): equal while nothing in it changed;
// empty when the folder cannot be listed.
std::string IdbStoreStamp(const std::string& folder);

// Drops the stores kept.
void ForgetIdbStores();

} // namespace sonavire
