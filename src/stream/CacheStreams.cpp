#include "stream/CacheStreams.h"

#include "util/zepText.h"

#include <algorithm>
#include <list>
#include <mutex>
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

// The folders whose streams were described most recently, the newest first.
constexpr std::size_t kMemberFolders = 16;

std::mutex gMembersLock;
std::list<std::pair<std::string, std::unordered_set<std::string>>> gMembers;

} // namespace

void NoteStreamMembers(const std::string& folder, const TStreamDescription& stream) {
    try {
        const std::lock_guard<std::mutex> lock(gMembersLock);
        const std::string key = IncludeTrailingPathDelimiter(folder);
        auto it = std::find_if(gMembers.begin(), gMembers.end(),
                               [&](const auto& f) { return SamePath(f.first, key); });
        if (it == gMembers.end()) {
            gMembers.emplace_front(key, std::unordered_set<std::string>{});
            if (gMembers.size() > kMemberFolders) {
                gMembers.pop_back();
            }
            it = gMembers.begin();
        } else {
            gMembers.splice(gMembers.begin(), gMembers, it);
            it = gMembers.begin();
        }
        it->second.insert(stream.MemberUrls.begin(), stream.MemberUrls.end());
    } catch (...) {
    }
}

bool IsStreamMember(const std::string& folder, const std::string& url) {
    try {
        const std::lock_guard<std::mutex> lock(gMembersLock);
        const std::string key = IncludeTrailingPathDelimiter(folder);
        for (const auto& [known, urls] : gMembers) {
            if (SamePath(known, key)) {
                return urls.count(url) != 0;
            }
        }
    } catch (...) {
    }
    return false;
}

} // namespace sonavire
