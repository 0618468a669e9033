#include "stream/CacheStreams.h"

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/ProcessCaches.h"
#include "media/MediaSegments.h"
#include "stream/SegmentStream.h"
#include "stream/StreamParts.h"
#include "stream/StreamSlots.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

std::vector<TCacheEntry> TCacheFolderLookup::FindPieces(const std::string& groupKey) {
    std::vector<TCacheEntry> pieces;
    try {
        if (!refreshed_) {
            // Pieces arrive one after another: the group as the folder holds it now.
            refreshed_ = true;
            index_ = SharedCacheFolderIndex(folder_, true);
        } else if (index_ == nullptr) {
            index_ = SharedCacheFolderIndex(folder_, false);
        }
        for (const TCacheFolderIndex::TEntryPtr& entry : index_->Pieces(groupKey)) {
            pieces.push_back(*entry);
        }
    } catch (...) {
        pieces.clear();
    }
    return pieces;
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
    return stream.IsStream() && stream.Joinable > 0 && !stream.Encrypted && !stream.TooLarge &&
           stream.KnownFormat();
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

// The claims of the streams described in one folder: what each stream (by its playlist's URL)
// claimed, and how many streams claim each URL, how many of them as media.
struct TFolderClaims {
    std::unordered_map<std::string, std::vector<std::pair<std::string, bool>>> ByStream;
    struct TCount {
        std::uint32_t Named = 0;
        std::uint32_t Media = 0;
        std::uint32_t Segments = 0; // of the Named ones, by streams of segments alone
    };
    std::unordered_map<std::string, TCount> ByUrl;
    std::unordered_set<std::string> SegmentStreams; // of ByStream, those of segments alone

    // Takes back what `stream` claimed.
    void Drop(const std::string& stream) {
        const auto it = ByStream.find(stream);
        if (it == ByStream.end()) {
            return;
        }
        const bool segments = SegmentStreams.erase(stream) > 0;
        for (const auto& [url, media] : it->second) {
            const auto count = ByUrl.find(url);
            if (count == ByUrl.end()) {
                continue;
            }
            --count->second.Named;
            count->second.Media -= media ? 1 : 0;
            count->second.Segments -= segments ? 1 : 0;
            if (count->second.Named == 0) {
                ByUrl.erase(count);
            }
        }
        ByStream.erase(it);
    }
};

// The claims of the streams described in each folder, kept as kStreamMembersPolicy says.
TFolderCache<TFolderClaims>& StreamClaims() {
    static TFolderCache<TFolderClaims> claims(kStreamMembersPolicy);
    return claims;
}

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
        const auto note = [&](TFolderClaims& claimed) {
            claimed.Drop(stream.Url);
            if (claims.empty()) {
                return; // the stream does not join (any more): it claims nothing
            }
            const bool segments = stream.Kind == TStreamKind::Segments;
            for (const auto& [url, asMedia] : claims) {
                TFolderClaims::TCount& count = claimed.ByUrl[url];
                ++count.Named;
                count.Media += asMedia ? 1 : 0;
                count.Segments += segments ? 1 : 0;
            }
            if (segments) {
                claimed.SegmentStreams.insert(stream.Url);
            }
            claimed.ByStream[stream.Url] = std::move(claims);
        };
        if (claims.empty()) {
            // Nothing to keep: only what the stream claimed before is taken back.
            StreamClaims().IfKept(folder, [&](auto& slot) { note(slot.Value); });
        } else {
            StreamClaims().With(folder, [&](auto& slot) { note(slot.Value); });
        }
    } catch (...) {
    }
}

TStreamClaim StreamClaim(const std::string& folder, const std::string& url) {
    TStreamClaim claim = TStreamClaim::None;
    try {
        StreamClaims().IfKept(folder, [&](const auto& slot) {
            const auto count = slot.Value.ByUrl.find(url);
            if (count != slot.Value.ByUrl.end()) {
                claim = count->second.Media > 0 ? TStreamClaim::Media : TStreamClaim::Named;
            }
        });
    } catch (...) {
    }
    return claim;
}

bool PlaylistClaims(const std::string& folder, const std::string& url) {
    bool claimed = false;
    try {
        StreamClaims().IfKept(folder, [&](const auto& slot) {
            const auto count = slot.Value.ByUrl.find(url);
            claimed =
                count != slot.Value.ByUrl.end() && count->second.Named > count->second.Segments;
        });
    } catch (...) {
    }
    return claimed;
}

namespace {

// A resource's first `limit` bytes, its content coding undone, and whether it is all cached.
bool ReadSegmentResource(const TCacheEntry& entry, std::size_t limit, TSegmentResource& out) {
    out.Url = entry.Url;
    out.Head.clear();
    out.Present = entry.State == TEntryState::Complete &&
                  (!HasCoding(entry) || CanDecode(entry.ContentEncoding));
    TBodyReader body;
    return body.Open(entry) && ReadBodyHead(body, entry.ContentEncoding, limit, out.Head);
}

} // namespace

TStreamDescription DescribeEntrySegments(const TCacheEntry& init, std::string& error) {
    TStreamDescription out;
    out.Url = init.Url;
    try {
        TSegmentResource own;
        if (!ReadSegmentResource(init, kMaxInitBytes, own) ||
            SegmentInitContainer(own.Head) == TStreamContainer::Unknown) {
            error = "not an initialization segment";
            return out;
        }
        const std::string folder = ExtractFilePath(init.FilePath);
        const std::string_view urlFolder = UrlFolder(init.Url);
        const std::shared_ptr<const TCacheFolderIndex> index = SharedCacheFolderIndex(folder, true);
        std::vector<TSegmentResource> resources, inits;
        std::unordered_set<std::string> seen{init.Url};
        std::size_t kept = 0; // bytes of heads
        for (const auto& [locator, entry] : index->Resources()) {
            if (entry == nullptr || UrlFolder(entry->Url) != urlFolder ||
                !seen.insert(entry->Url).second || PlaylistClaims(folder, entry->Url)) {
                continue;
            }
            if (resources.size() >= kMaxFolderSegments || kept > kSegmentHeadsBytes) {
                break; // LoadSegments tells the stream is cut
            }
            TSegmentResource resource;
            if (!ReadSegmentResource(*entry, kSegmentHeadBytes, resource)) {
                continue;
            }
            if (IsMediaSegmentHead(resource.Head)) {
                if (const std::size_t fragment = Fmp4FragmentHeadSize(resource.Head)) {
                    resource.Head.resize(fragment);
                    resource.Head.shrink_to_fit();
                }
                kept += resource.Head.size() + resource.Url.size();
                resources.push_back(std::move(resource));
            } else if (SegmentInitContainer(resource.Head) != TStreamContainer::Unknown) {
                inits.push_back(std::move(resource));
            }
        }
        const bool cut = resources.size() >= kMaxFolderSegments || kept > kSegmentHeadsBytes;
        // In URL order, so that the same cache gives the same description.
        std::sort(
            resources.begin(), resources.end(),
            [](const TSegmentResource& a, const TSegmentResource& b) { return a.Url < b.Url; });
        if (!LoadSegments(own, inits, resources, out, error)) {
            TStreamDescription none;
            none.Url = init.Url;
            return none;
        }
        if (cut) {
            // Described as far as the bounds: more of the folder was not looked at.
            out.Cut = true;
            out.State = TStreamState::Partial;
            AddStreamNote(out.Note, "the folder holds more segments than are looked at");
        }
    } catch (...) {
        error = "out of memory describing the segments";
        TStreamDescription none;
        none.Url = init.Url;
        return none;
    }
    return out;
}

} // namespace sonavire
