#include "stream/CacheStreams.h"

#include "util/zepText.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace sonavire {

TCacheFolderLookup::TCacheFolderLookup(std::string folder) : folder_(std::move(folder)) {}

bool TCacheFolderLookup::Find(const std::string& url, TCacheEntry& entry) {
    if (index_ == nullptr) {
        index_ = SharedCacheFolderIndex(folder_, false);
    }
    if (index_->Find(url, entry)) {
        return true;
    }
    if (!refreshed_) {
        // Cached since the index was made, perhaps: one look again for this lookup.
        refreshed_ = true;
        index_ = SharedCacheFolderIndex(folder_, true);
        return index_->Find(url, entry);
    }
    return false;
}

TStreamKind EntryPlaylistKind(const TCacheEntry& entry, std::string_view head) {
    return PlaylistKind(entry.ContentType, head);
}

TStreamDescription DescribeEntryStream(const TCacheEntry& entry, TResourceLookup& lookup,
                                       std::string& error) {
    TPlaylistResource playlist;
    playlist.Url = entry.Url;
    playlist.ContentType = entry.ContentType;
    if (!ReadPlaylistBody(entry, playlist.Body, error)) {
        return {};
    }
    return DescribeStream(playlist, lookup, error);
}

bool StreamJoins(const TStreamDescription& stream) {
    return stream.IsStream() && stream.Joinable > 0 && !stream.Encrypted &&
           stream.Container != TStreamContainer::Unknown;
}

std::vector<std::string> StreamClaimedUrls(const TStreamDescription& stream,
                                           std::vector<std::string>* media) {
    std::vector<std::string> named;
    if (media != nullptr) {
        media->clear();
    }
    if (!StreamJoins(stream)) {
        return named;
    }
    std::vector<std::string> joined;
    for (std::size_t i = 0; i < stream.Joinable && i < stream.Segments.size(); ++i) {
        const TStreamSegment& segment = stream.Segments[i];
        joined.push_back(segment.Url);
        if (segment.Init >= 0 && static_cast<std::size_t>(segment.Init) < stream.Inits.size()) {
            joined.push_back(stream.Inits[static_cast<std::size_t>(segment.Init)].Url);
        }
    }
    named = stream.MemberUrls;
    named.insert(named.end(), joined.begin(), joined.end());
    for (std::vector<std::string>* urls : {&named, &joined}) {
        // A playlist is never a part of itself.
        std::erase(*urls, stream.Url);
        std::sort(urls->begin(), urls->end());
        urls->erase(std::unique(urls->begin(), urls->end()), urls->end());
    }
    if (media != nullptr) {
        *media = std::move(joined);
    }
    return named;
}

namespace {

// The folders whose streams were described most recently, the newest first.
constexpr std::size_t kClaimFolders = 16;

// The claims of the streams of one folder: what each stream (by its playlist's URL) claimed, and
// how many streams claim each URL, and how many of them as media.
struct TFolderClaims {
    std::string Folder;
    std::unordered_map<std::string, std::vector<std::pair<std::string, bool>>> ByStream;
    struct TCount {
        std::uint32_t Named = 0;
        std::uint32_t Media = 0;
    };
    std::unordered_map<std::string, TCount> ByUrl;

    void Drop(const std::string& stream) {
        const auto it = ByStream.find(stream);
        if (it == ByStream.end()) {
            return;
        }
        for (const auto& [url, media] : it->second) {
            const auto count = ByUrl.find(url);
            if (count == ByUrl.end()) {
                continue;
            }
            --count->second.Named;
            count->second.Media -= media ? 1 : 0;
            if (count->second.Named == 0) {
                ByUrl.erase(count);
            }
        }
        ByStream.erase(it);
    }
};

std::mutex gClaimsLock;
std::list<TFolderClaims> gClaims;

} // namespace

void NoteStreamMembers(const std::string& folder, const TStreamDescription& stream) {
    try {
        std::vector<std::string> media;
        const std::vector<std::string> named = StreamClaimedUrls(stream, &media);
        std::vector<std::pair<std::string, bool>> claims;
        claims.reserve(named.size());
        for (const std::string& url : named) {
            claims.emplace_back(url, std::binary_search(media.begin(), media.end(), url));
        }
        const std::lock_guard<std::mutex> lock(gClaimsLock);
        const std::string key = IncludeTrailingPathDelimiter(folder);
        auto it = std::find_if(gClaims.begin(), gClaims.end(),
                               [&](const TFolderClaims& f) { return SamePath(f.Folder, key); });
        if (it == gClaims.end()) {
            if (claims.empty()) {
                return;
            }
            gClaims.emplace_front();
            gClaims.front().Folder = key;
            if (gClaims.size() > kClaimFolders) {
                gClaims.pop_back();
            }
        } else {
            gClaims.splice(gClaims.begin(), gClaims, it);
        }
        TFolderClaims& claimed = gClaims.front();
        claimed.Drop(stream.Url);
        if (claims.empty()) {
            return; // the stream does not join (any more): it claims nothing
        }
        for (const auto& [url, asMedia] : claims) {
            TFolderClaims::TCount& count = claimed.ByUrl[url];
            ++count.Named;
            count.Media += asMedia ? 1 : 0;
        }
        claimed.ByStream[stream.Url] = std::move(claims);
    } catch (...) {
    }
}

TStreamClaim StreamClaim(const std::string& folder, const std::string& url) {
    try {
        const std::lock_guard<std::mutex> lock(gClaimsLock);
        const std::string key = IncludeTrailingPathDelimiter(folder);
        for (const TFolderClaims& claimed : gClaims) {
            if (SamePath(claimed.Folder, key)) {
                const auto count = claimed.ByUrl.find(url);
                return count == claimed.ByUrl.end() ? TStreamClaim::None
                       : count->second.Media > 0    ? TStreamClaim::Media
                                                    : TStreamClaim::Named;
            }
        }
    } catch (...) {
    }
    return TStreamClaim::None;
}

} // namespace sonavire
