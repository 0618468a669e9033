#include "cache/CacheLayouts.h"

#include "cache/ChromiumBlockfile.h"
#include "cache/ChromiumCacheStorage.h"
#include "cache/ChromiumIdb.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/ChromiumSql.h"
#include "cache/FirefoxCache2.h"
#include "cache/FirefoxPageStorage.h"
#include "util/zepText.h"

#include <algorithm>
#include <iterator>

namespace sonavire {
namespace {

// The layouts, one line each (the order breaks equal bids).
const TCacheLayout* const kLayouts[] = {
    &ChromiumSimpleLayout(),   &ChromiumSparseLayout(), &ChromiumBlockfileLayout(),
    &FirefoxLayout(),          &ChromiumSqlLayout(),    &ChromiumCacheStorageLayout(),
    &FirefoxDomCacheLayout(),  // Firefox's page storage: the DOM cache
    &FirefoxIndexedDbLayout(), // and IndexedDB
    &ChromiumIdbBlobLayout(),  // Chromium's IndexedDB: blob files
    &ChromiumIdbLayout(),      // and values kept in the store
};

} // namespace

std::string_view LayoutReadStatusName(TLayoutRead::TStatus status) {
    switch (status) {
    case TLayoutRead::Read:
        return "read";
    case TLayoutRead::NotThisLayout:
        return "not-this-layout";
    case TLayoutRead::Damaged:
        return "damaged";
    case TLayoutRead::Unreadable:
        return "unreadable";
    case TLayoutRead::Writing:
        return "writing";
    }
    return {};
}

std::string_view TEntryFile::Name() const {
    const std::size_t at = path_.find_last_of(kPathDelimiters);
    return at == std::string::npos ? std::string_view(path_)
                                   : std::string_view(path_).substr(at + 1);
}

std::string_view TEntryFile::Head() {
    if (!headRead_) {
        headRead_ = true;
        const auto want = static_cast<std::size_t>(
            std::clamp<std::int64_t>(size_, 0, static_cast<std::int64_t>(kHeadBytes)));
        const std::int64_t got = want > 0 ? stream_.ReadAt(0, head_, want) : 0;
        headFailed_ = got < 0;
        headLength_ = static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
    }
    return {head_, headLength_};
}

bool TEntryFile::HeadUnreadable() {
    Head();
    return headFailed_;
}

std::span<const TCacheLayout* const> CacheLayouts() {
    return kLayouts;
}

const TCacheLayout* FindCacheLayout(TEntryLayout id) {
    for (const TCacheLayout* layout : kLayouts) {
        if (layout->Id == id) {
            return layout;
        }
    }
    return nullptr;
}

const TCacheLayout* ContainerLayoutOf(std::string_view path) {
    const std::string name = ExtractFileName(path);
    for (const TCacheLayout* layout : kLayouts) {
        if (layout->MayHoldResources != nullptr && layout->MayHoldResources(name)) {
            return layout;
        }
    }
    return nullptr;
}

std::vector<TLayoutBid> BidsFor(TEntryFile& file) {
    std::vector<TLayoutBid> bids;
    for (const TCacheLayout* layout : kLayouts) {
        const int bid =
            layout->Bid != nullptr && layout->ReadFile != nullptr ? layout->Bid(file) : kBidNone;
        if (bid > kBidNone) {
            bids.push_back({bid, layout});
        }
    }
    std::stable_sort(bids.begin(), bids.end(),
                     [](const TLayoutBid& a, const TLayoutBid& b) { return a.Bid > b.Bid; });
    return bids;
}

static_assert(std::size(kLayouts) <= TBidOrder::kMaxLayouts, "the bid order has a slot per row");

TBidOrder::TBidOrder(TEntryFile& file) : file_(file) {
    for (const TCacheLayout* layout : kLayouts) {
        if (layout->Bid != nullptr && layout->ReadFile != nullptr) {
            slots_[count_++] = {layout};
        }
    }
}

const TCacheLayout* TBidOrder::Next() {
    for (;;) {
        // The best bid known of the layouts not taken yet, and the layout not asked yet that
        // could bid highest (equal ones in table order, as equal bids go).
        TSlot* best = nullptr;
        TSlot* ask = nullptr;
        for (std::size_t i = 0; i < count_; ++i) {
            TSlot& slot = slots_[i];
            if (slot.Taken) {
                continue;
            }
            if (slot.Bid > kBidNone && (best == nullptr || slot.Bid > best->Bid)) {
                best = &slot;
            }
            if (slot.Bid < 0 && (ask == nullptr || slot.Layout->MaxBid > ask->Layout->MaxBid)) {
                ask = &slot;
            }
        }
        // The best bid known wins when no layout left to ask could beat it, nor tie it from
        // an earlier row.
        const bool bestWins =
            ask == nullptr ||
            (best != nullptr &&
             (ask->Layout->MaxBid < best->Bid || (ask->Layout->MaxBid == best->Bid && ask > best)));
        if (bestWins) {
            if (best == nullptr) {
                return nullptr;
            }
            best->Taken = true;
            return best->Layout;
        }
        ask->Bid = ask->Layout->Bid(file_);
    }
}

} // namespace sonavire
