// How the stream room finds the parts of a stream: by URL, in whatever cache holds them.
#pragma once

#include "cache/CacheEntry.h"

#include <string>
#include <vector>

namespace sonavire {

class TResourceLookup {
public:
    virtual ~TResourceLookup() = default;
    // The cache entry stored under `url` (an absolute URL without a fragment, as a browser
    // requests it). False when the cache holds no entry for it. The entry's body is read with
    // TBodyReader; its State tells whether it is all there. Must not throw.
    virtual bool Find(const std::string& url, TCacheEntry& entry) = 0;
    // The cached entries whose URLs name a piece of the resource `groupKey` (cache/PieceUrl.h),
    // each URL once, in no particular order. A lookup that cannot list by group finds none.
    // Must not throw.
    virtual std::vector<TCacheEntry> FindPieces(const std::string& groupKey) {
        (void)groupKey;
        return {};
    }
};

} // namespace sonavire
