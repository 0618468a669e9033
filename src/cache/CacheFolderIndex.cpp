#include "cache/CacheFolderIndex.h"

#include "cache/CacheLayouts.h"
#include "cache/PieceUrl.h"
#include "cache/ProcessCaches.h"
#include "util/zepFolderListing.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace sonavire {
namespace {

// A complete resource is preferred to one the browser is still writing or holds in part.
int Rank(const TCacheEntry& entry) {
    switch (entry.State) {
    case TEntryState::Complete:
        return 2;
    case TEntryState::Partial:
        return 1;
    case TEntryState::Writing:
        return 0;
    }
    return 0;
}

} // namespace

TCacheFolderIndex::TCacheFolderIndex(std::string folder)
    : folder_(IncludeTrailingPathDelimiter(folder)) {}

bool TCacheFolderIndex::Refresh(const THeadDigest& digest) {
    std::string listed = folder_;
    while (listed.size() > 1 && listed.back() == kPathSeparator) {
        listed.pop_back();
    }
    const std::uint64_t look = ++looks_;
    bool changed = false;
    unlisted_.clear();
    const std::size_t room = kFolderIndexesPolicy.Items;
    std::size_t held = 0; // the resources the files hold
    for (const auto& [name, state] : files_) {
        held += state.Entries.size();
    }
    // A file that could not be read for want of a resource keeps what it gave before and is
    // read again at the next look.
    auto shortOf = [&](const std::string& path, TError error, TFileState* known) {
        unlisted_.emplace(path, std::move(error));
        if (known != nullptr) {
            known->Size = -1;
            known->Changed = -1;
            known->Facts.reset();
        }
    };
    // The folder's files as listed, containers first: the body files their resources account
    // for (a blockfile cache's "f_" files) are then known and not read again on their own. The
    // names of a folder's other files are kept from the one listing up to a few thousand; a
    // folder of more is listed again for them rather than held as a long list of names.
    struct TListed {
        std::string Name;
        std::int64_t Changed = -1;
        const TCacheLayout* Holder = nullptr;
    };
    constexpr std::size_t kNamesKept = 4096;
    // A new entry file read for a digest is opened anyway: its change time comes from there
    // (where the listing would cost a call for it).
    const auto fromOpening = [&](const TListed& item) {
        return digest && item.Holder == nullptr && !TFolderListing::kChangeTimeListed &&
               files_.find(item.Name) == files_.end();
    };
    std::vector<TListed> containers;
    std::vector<TListed> others;
    bool othersKept = true; // every other file is in `others`
    TFolderListing listing; // open while the containers are read, as one listing would be
    bool listingOpen = listing.Open(listed);
    if (listingOpen) {
        TFolderEntry entry;
        while (listing.Next(entry)) {
            if (entry.Kind != TEntryKind::File) {
                continue;
            }
            // A container's layout says how many of its first bytes hold its change counters.
            const TCacheLayout* holder = ContainerLayoutOf(entry.Name);
            if (holder == nullptr && (!othersKept || !HasCacheEntryName(entry.Name))) {
                continue;
            }
            if (holder == nullptr && others.size() >= kNamesKept) {
                othersKept = false;
                std::vector<TListed>().swap(others);
                continue;
            }
            TListed item{std::move(entry.Name), -1, holder};
            if (!fromOpening(item) && !listing.ChangeTime(item.Changed)) {
                item.Changed = -1;
            }
            (holder != nullptr ? containers : others).push_back(std::move(item));
        }
        if (!othersKept) {
            listingOpen = listing.Open(listed);
        }
    }
    std::unordered_set<std::string> accounted; // body files (by name) of the containers' resources
    std::unique_ptr<char[]> ahead;             // an entry file's start, for a digest
    bool containersDone = false;
    std::size_t nextContainer = 0;
    std::size_t nextOther = 0;
    // The next file to look at: the containers, then the other files the caches name.
    const auto next = [&](TListed& item) {
        if (nextContainer < containers.size()) {
            item = std::move(containers[nextContainer++]);
            return true;
        }
        if (othersKept) {
            if (nextOther < others.size()) {
                item = std::move(others[nextOther++]);
                return true;
            }
            return false;
        }
        TFolderEntry entry;
        while (listingOpen && listing.Next(entry)) {
            if (entry.Kind != TEntryKind::File || ContainerLayoutOf(entry.Name) != nullptr ||
                !HasCacheEntryName(entry.Name)) {
                continue;
            }
            item.Name = std::move(entry.Name);
            item.Holder = nullptr;
            item.Changed = -1;
            if (!fromOpening(item) && !listing.ChangeTime(item.Changed)) {
                item.Changed = -1;
            }
            return true;
        }
        return false;
    };
    {
        TListed item;
        while (next(item)) {
            const TCacheLayout* holder = item.Holder;
            const bool container = holder != nullptr;
            if (!container && !containersDone) {
                containersDone = true;
                for (const auto& [name, state] : files_) {
                    if (!state.Container) {
                        continue;
                    }
                    for (const TEntryPtr& e : state.Entries) {
                        accounted.insert(ExtractFileName(e->FilePath));
                        for (const std::string& file : e->SpanFiles) {
                            accounted.insert(ExtractFileName(file));
                        }
                    }
                }
            }
            if (!container && accounted.count(item.Name) != 0) {
                // Read through its container's record: kept by that container's entries.
                continue;
            }
            const std::string path = folder_ + item.Name;
            const auto known = files_.find(item.Name);
            if (known != files_.end()) {
                known->second.Seen = look;
            }
            const bool writing =
                known != files_.end() &&
                std::any_of(known->second.Entries.begin(), known->second.Entries.end(),
                            [](const TEntryPtr& e) { return e->State == TEntryState::Writing; });
            TFileState now;
            std::string head; // a container's first bytes
            now.Container = container;
            now.Changed = item.Changed;
            if (!container && known != files_.end() && !writing && now.Changed >= 0 &&
                known->second.Changed == now.Changed) {
                continue; // unchanged since it was read: one look-up, no opening
            }
            if (known != files_.end() || container) {
                // Its size (and a container's first bytes) tell whether it changed.
                TFileStream file;
                if (!file.Open(path)) {
                    if (file.Error().Code == TErrorCode::OutOfResources) {
                        shortOf(path, file.Error(),
                                known != files_.end() ? &known->second : nullptr);
                    }
                    continue; // gone meanwhile: dropped below
                }
                now.Size = file.SizeAtOpen();
                if (container) {
                    head.resize(holder->ContainerHeadBytes);
                    const std::int64_t got = file.ReadAt(0, head.data(), head.size());
                    head.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
                    // A container whose commits go to a file beside it tells them by its stamp.
                    if (std::string stamp; holder->StampShowsCommits &&
                                           holder->ReadStamp != nullptr &&
                                           holder->ReadStamp(path, stamp).IsRead()) {
                        head += stamp;
                    }
                }
                if (known != files_.end() && !writing && !known->second.Failure() &&
                    known->second.Size == now.Size && known->second.Head() == head &&
                    (!container || known->second.Changed == now.Changed)) {
                    continue;
                }
            }
            const std::size_t before = known != files_.end() ? known->second.Entries.size() : 0;
            const std::size_t others = held - before;
            TLayoutRead read;
            if (container) {
                read = ListContainer(path, [&](TCacheEntry&& entry) {
                    if (room != 0 && others + now.Entries.size() >= room) {
                        now.Cut = true;
                        return false;
                    }
                    now.Entries.push_back(std::make_shared<const TCacheEntry>(std::move(entry)));
                    return true;
                });
            } else if (room != 0 && others >= room) {
                now.Cut = true;
            } else {
                // A file not seen before is read once, its size taken as it is read.
                TCacheEntry entry;
                auto file = digest ? std::make_shared<TFileStream>() : nullptr;
                if (file != nullptr && file->Open(path, TFileStream::TShare::DenyNone)) {
                    if (now.Changed < 0) {
                        now.Changed = file->ChangedAtOpen();
                    }
                    // Its start read once for the entry's records and the digest both.
                    if (ahead == nullptr) {
                        ahead = std::make_unique_for_overwrite<char[]>(kHeadDigestBytes);
                    }
                    file->ReadAhead({ahead.get(), kHeadDigestBytes});
                    read = ReadOpenCacheEntry(path, *file, entry, &now.Size);
                    if (entry.IsEntry()) {
                        now.Digest = digest(entry, file);
                    }
                } else {
                    read = ReadCacheEntry(path, entry, &now.Size);
                }
                if (entry.IsEntry()) {
                    now.Entries.push_back(std::make_shared<const TCacheEntry>(std::move(entry)));
                }
            }
            if (read.Error.Code == TErrorCode::OutOfResources) {
                shortOf(path, std::move(read.Error),
                        known != files_.end() ? &known->second : nullptr);
                continue;
            }
            if (container) {
                auto facts = std::make_shared<TFileState::TContainerFacts>();
                facts->Head = std::move(head);
                if (!read.IsRead() && read.Status != TLayoutRead::NotThisLayout) {
                    facts->Failure = std::move(read.Error);
                }
                now.Facts = std::move(facts);
            }
            now.Seen = look;
            held = others + now.Entries.size();
            files_[item.Name] = std::move(now);
            changed = true;
        }
    }
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->second.Seen != look) {
            it = files_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (const auto& [name, state] : files_) {
        if (state.Failure()) {
            unlisted_.emplace(folder_ + name, state.Failure());
        } else if (state.Cut) {
            unlisted_.emplace(folder_ + name,
                              MakeError(TErrorCode::TooLarge, TErrorStep::Read, folder_ + name,
                                        "the folder holds more than " + std::to_string(room) +
                                            " resources: those past them are not read"));
        }
    }
    if (changed) {
        Rebuild();
    }
    return changed;
}

void TCacheFolderIndex::Add(const TCacheEntry& entry) {
    if (!entry.IsEntry()) {
        return;
    }
    const std::string name = ExtractFileName(entry.FilePath);
    TFileState& state = files_[name];
    state.Seen = looks_;
    std::erase_if(state.Entries, [&](const TEntryPtr& e) { return e->Locator == entry.Locator; });
    state.Entries.push_back(std::make_shared<const TCacheEntry>(entry));
    state.Size = -1; // read again at the next refresh
    state.Digest = 0;
    Rebuild();
}

void TCacheFolderIndex::Rebuild() {
    resources_.clear();
    byUrl_.clear();
    byPieceKey_.clear();
    for (const auto& [name, state] : files_) {
        for (const TEntryPtr& entry : state.Entries) {
            // A ranged Chromium entry is read from both of its files, as the same resource.
            const auto known = resources_.find(entry->Locator);
            if (known == resources_.end()) {
                resources_.emplace(entry->Locator, entry);
            } else if (Rank(*entry) > Rank(*known->second)) {
                // Keyed by the locator of the entry kept.
                resources_.erase(known);
                resources_.emplace(entry->Locator, entry);
            }
        }
    }
    for (const auto& [locator, entry] : resources_) {
        if (entry->Url.empty()) {
            continue;
        }
        auto [it, added] = byUrl_.try_emplace(entry->Url, entry);
        if (!added && Rank(*entry) > Rank(*it->second)) {
            it->second = entry;
        }
    }
    for (const auto& [url, entry] : byUrl_) {
        TPieceUrl piece = ParsePieceUrl(url);
        if (piece.IsPiece) {
            TPieceGroup& group = byPieceKey_[std::move(piece.GroupKey)];
            group.Entries.push_back(entry);
            group.HasFirst = group.HasFirst || piece.First == 0;
        }
    }
}

std::vector<TCacheFolderIndex::TEntryPtr>
TCacheFolderIndex::Pieces(const std::string& groupKey) const {
    const auto it = byPieceKey_.find(groupKey);
    return it == byPieceKey_.end() ? std::vector<TEntryPtr>() : it->second.Entries;
}

bool TCacheFolderIndex::HasFirstPiece(const std::string& groupKey) const {
    const auto it = byPieceKey_.find(groupKey);
    return it != byPieceKey_.end() && it->second.HasFirst;
}

std::uint32_t TCacheFolderIndex::HeadDigest(const TCacheEntry& entry) const {
    if (entry.FilePath.size() <= folder_.size() ||
        entry.FilePath.compare(0, folder_.size(), folder_) != 0) {
        return 0;
    }
    // Kept by the entry's file, when that file gave this very entry.
    const auto it = files_.find(entry.FilePath.substr(folder_.size()));
    return it != files_.end() && it->second.Entries.size() == 1 &&
                   it->second.Entries.front().get() == &entry
               ? it->second.Digest
               : 0;
}

bool TCacheFolderIndex::Find(const std::string& url, TCacheEntry& entry) const {
    const auto it = byUrl_.find(url);
    if (it == byUrl_.end()) {
        return false;
    }
    entry = *it->second;
    return true;
}

namespace {

// The folders' indexes, kept as kFolderIndexesPolicy says. Each is handed out as a snapshot that
// never changes: changed in place only while no one else holds it, else copied first.
// Never destroyed: freeing a large folder's index entry by entry as the process ends would cost
// a search of it a tenth of its time, for memory the system takes back anyway.
TFolderCache<std::shared_ptr<TCacheFolderIndex>>& SharedIndexes() {
    static auto* indexes =
        new TFolderCache<std::shared_ptr<TCacheFolderIndex>>(kFolderIndexesPolicy);
    return *indexes;
}

} // namespace

std::shared_ptr<const TCacheFolderIndex>
SharedCacheFolderIndex(const std::string& folder, bool refresh, const THeadDigest& digest) {
    const std::string key = IncludeTrailingPathDelimiter(folder);
    try {
        return SharedIndexes().With(key, [&](auto& slot) {
            std::shared_ptr<TCacheFolderIndex>& index = slot.Value;
            const auto now = std::chrono::steady_clock::now();
            if (index == nullptr) {
                index = std::make_shared<TCacheFolderIndex>(key);
                index->Refresh(digest);
                slot.Stamped = now;
            } else if (refresh && !slot.FreshAt(now, kFolderIndexesPolicy)) {
                if (index.use_count() == 1) {
                    index->Refresh(digest);
                } else {
                    auto fresh = std::make_shared<TCacheFolderIndex>(*index);
                    fresh->Refresh(digest);
                    index = std::move(fresh);
                }
                slot.Stamped = now;
            }
            return std::shared_ptr<const TCacheFolderIndex>(index);
        });
    } catch (...) {
        return std::make_shared<TCacheFolderIndex>(key);
    }
}

void AddToSharedCacheFolderIndex(const TCacheEntry& entry) {
    if (!entry.IsEntry() || entry.FilePath.empty()) {
        return;
    }
    try {
        SharedIndexes().IfKept(ExtractFilePath(entry.FilePath), [&](auto& slot) {
            std::shared_ptr<TCacheFolderIndex>& index = slot.Value;
            if (index == nullptr) {
                return;
            }
            // Known as it is already: nothing to copy.
            const auto known = index->Resources().find(entry.Locator);
            if (known != index->Resources().end() && known->second->State == entry.State &&
                known->second->ContiguousSize() == entry.ContiguousSize()) {
                return;
            }
            if (index.use_count() == 1) {
                index->Add(entry);
            } else {
                auto fresh = std::make_shared<TCacheFolderIndex>(*index);
                fresh->Add(entry);
                index = std::move(fresh);
            }
        });
    } catch (...) {
    }
}

} // namespace sonavire
