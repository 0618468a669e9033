// Streams as the caches hold them: a playlist entry's stream described with the other resources
// of its cache folder.
#pragma once

#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "stream/ResourceLookup.h"
#include "stream/StreamAssembler.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire {

// Finds a stream's parts among the resources of one cache folder (its shared index). A URL not
// found there has the index looked at again first (at most once a second), for parts the
// browser has cached since.
class TCacheFolderLookup final : public TResourceLookup {
public:
    explicit TCacheFolderLookup(std::string folder);
    bool Find(const std::string& url, TCacheEntry& entry) override;
    // The pieces of `groupKey`, the index looked at again first (once per lookup).
    std::vector<TCacheEntry> FindPieces(const std::string& groupKey) override;

private:
    std::string folder_;
    std::shared_ptr<const TCacheFolderIndex> index_;
    bool refreshed_ = false;
};

// Whether a cache entry is a playlist or manifest: by its content type, else by `head` (its
// first decoded bytes; empty when not read).
TStreamKind EntryPlaylistKind(const TCacheEntry& entry, std::string_view head);

// The stream of the playlist entry `entry`, its parts looked up with `lookup`. Kind None, with
// `error`, when the entry is no playlist that can be read.
TStreamDescription DescribeEntryStream(const TCacheEntry& entry, TResourceLookup& lookup,
                                       std::string& error);

// The stream of an initialization segment that no playlist names (SegmentStream.h): its media
// segments looked for among the resources of its cache folder under its URL folder, but for
// those a playlist's stream claims. Kind None (with `error`) when the entry is no
// initialization segment.
TStreamDescription DescribeEntrySegments(const TCacheEntry& init, std::string& error);

// Whether the stream joins: its first slot is cached and joins, no segment to be joined is
// encrypted beyond what can be undone here, the join is not refused as too large (TooLarge), and
// its container is one this program joins.
bool StreamJoins(const TStreamDescription& stream);

// The parts of the streams described so far, by cache folder, so that a segment captured on its
// own is known for what it is: part of a track, not a track of its own. Only a stream that joins
// (StreamJoins) claims
// parts: what it joins as media (its joined segments and their initialization segments) as
// Media, every other resource it names (segments past the join or not cached yet, other
// variants', variant playlists, keys) as Named. Describing a playlist again replaces what it
// claimed before. Thread-safe; kept as kStreamMembersPolicy (cache/ProcessCaches.h) says.
enum class TStreamClaim {
    None,  // no stream that joins names it
    Named, // a stream that joins names it, but does not join it (yet)
    Media, // a stream joins it as media
};
void NoteStreamMembers(const std::string& folder, const TStreamDescription& stream);
// The strongest claim on `url` of the streams described in `folder`.
TStreamClaim StreamClaim(const std::string& folder, const std::string& url);
// Whether a playlist's stream (HLS or DASH, not one of segments alone) described in `folder`
// names `url`.
bool PlaylistClaims(const std::string& folder, const std::string& url);
// What a stream that joins claims, by URL, sorted (the Media ones also in `media`).
std::vector<std::string> StreamClaimedUrls(const TStreamDescription& stream,
                                           std::vector<std::string>* media = nullptr);

} // namespace sonavire
