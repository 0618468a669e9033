#include "stream/CacheStreams.h"

#include "cache/ProcessCaches.h"
#include "util/zepText.h"

#include <unordered_set>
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

namespace {

// The URLs of the parts of the streams described in each folder, kept as kStreamMembersPolicy
// says.
TFolderCache<std::unordered_set<std::string>>& StreamMembers() {
    static TFolderCache<std::unordered_set<std::string>> members(kStreamMembersPolicy);
    return members;
}

} // namespace

void NoteStreamMembers(const std::string& folder, const TStreamDescription& stream) {
    try {
        StreamMembers().With(folder, [&](auto& slot) {
            slot.Value.insert(stream.MemberUrls.begin(), stream.MemberUrls.end());
        });
    } catch (...) {
    }
}

bool IsStreamMember(const std::string& folder, const std::string& url) {
    bool member = false;
    try {
        StreamMembers().IfKept(folder,
                               [&](const auto& slot) { member = slot.Value.count(url) != 0; });
    } catch (...) {
    }
    return member;
}

} // namespace sonavire
