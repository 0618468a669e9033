#include "watch/FindMusic.h"

#include "cache/CacheEntry.h"
#include "cache/CacheFolderIndex.h"
#include "stream/CacheStreams.h"
#include "util/zepFile.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"
#include "watch/CacheJudge.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonavire {
namespace {

// Whether a resource is a playlist by what its listing tells (its type, or its URL's extension),
// before its body is read.
bool NamedAsPlaylist(const TCacheEntry& entry) {
    if (EntryPlaylistKind(entry, {}) != TStreamKind::None) {
        return true;
    }
    std::string_view path = entry.Url;
    path = path.substr(0, path.find_first_of("?#"));
    const auto endsWith = [&](std::string_view ext) {
        return path.size() >= ext.size() && SameText(path.substr(path.size() - ext.size()), ext);
    };
    return endsWith(".m3u8") || endsWith(".m3u") || endsWith(".mpd");
}

// The music of one cache folder, each resource once (by the path or locator that lists it), a
// stream by its playlist, and none of a stream's parts on its own, whatever order the folder
// lists them in. Lines go out as resources are judged: the playlists the listing names as such
// are judged first, so that a whole track (which only a stream joining it as its media makes a
// part) is listed the moment it is judged; what a stream may still claim (segment-like music,
// the streams themselves, whose playlists may be variants of another) waits until every
// resource of the folder is judged.
void FindCacheFolderMusic(
    const std::string& folder, std::unordered_set<std::string>& listed,
    const std::function<void(std::string path)>& found, const std::function<bool()>& stopped,
    const std::function<void(const std::string& path, const TError& why)>& unlisted) {
    // Each entry file read once: what judging needs of its body's first bytes is taken from the
    // read that gives the index its records.
    const std::shared_ptr<const TCacheFolderIndex> index =
        SharedCacheFolderIndex(folder, true, DigestEntryHead);
    if (unlisted) {
        for (const auto& [path, why] : index->Unlisted()) {
            unlisted(path, why);
        }
    }
    // The bodies of a few shards at a time read through one connection each.
    const TContainerReadScope sameReadings;
    std::unordered_set<std::string> locators; // the music named by locators, not files
    const auto list = [&](TEntryJudgement& judgement) {
        if (IsPartOfStream(judgement) || !listed.insert(judgement.ListPath).second) {
            return;
        }
        // A locator is listed only while it names the resource: a file of that very name (a
        // pipe, say) is what the name means, and the resource cannot be read by it.
        if (locators.count(judgement.ListPath) != 0 && NameTaken(judgement.ListPath)) {
            if (unlisted) {
                unlisted(judgement.ListPath,
                         MakeError(TErrorCode::Exists, TErrorStep::Read, judgement.ListPath,
                                   "a file of that name stands for it, not the resource it "
                                   "locates"));
            }
            return;
        }
        found(std::move(judgement.ListPath));
    };
    std::vector<TEntryJudgement> held; // music a stream described later may still claim
    const auto judge = [&](std::string_view locator, const TCacheEntry& entry, bool playlists) {
        TEntryJudgement judgement = JudgeEntry(entry, index->HeadDigest(entry));
        if (judgement.Error) {
            // Not judged for want of descriptors or memory: named, not listed.
            if (unlisted) {
                unlisted(std::string(locator), judgement.Error);
            }
        } else if (judgement.Verdict == TEntryVerdict::Music) {
            if (judgement.ListPath == locator && locator != entry.FilePath) {
                locators.insert(std::string(locator));
            }
            if (judgement.OwnTrack && !playlists) {
                list(judgement);
            } else {
                held.push_back(std::move(judgement));
            }
        }
    };
    std::vector<std::pair<std::string_view, const TCacheEntry*>> rest;
    rest.reserve(index->Resources().size());
    for (const auto& [locator, entry] : index->Resources()) {
        if (!NamedAsPlaylist(*entry)) {
            rest.emplace_back(locator, entry.get());
            continue;
        }
        if (stopped()) {
            return;
        }
        judge(locator, *entry, true);
    }
    for (const auto& [locator, entry] : rest) {
        if (stopped()) {
            return;
        }
        judge(locator, *entry, false);
    }
    // Every playlist of the folder has been described by now: its parts are known (also a
    // variant playlist judged before its master playlist).
    for (TEntryJudgement& judgement : held) {
        if (stopped()) {
            return;
        }
        list(judgement);
    }
}

} // namespace

void FindMusic(const std::string& folder, const std::string& mask,
               const std::function<void(std::string path)>& found,
               const std::function<void(const std::string& folder)>& unreadable,
               const std::function<bool()>& stopped,
               const std::function<void(const std::string& path, const TError& why)>& unlisted) {
    std::unordered_set<std::string> listed;       // the cache resources found
    std::unordered_set<std::string> cacheFolders; // the folders whose entries were judged
    FindFiles(folder, mask, [&](const std::string& path, TFindKind kind, bool& stop) {
        if (stopped()) {
            stop = true; // each level ends at its next entry, so the whole walk unwinds at once
            return;
        }
        if (kind == fkMatch) {
            found(path);
        } else if (kind == fkFile) {
            // Browser cache entries holding music, whatever the mask (entries have no
            // extension): the first one of a folder has the whole folder judged.
            if ((HasCacheEntryName(path) || MayHoldResources(path)) &&
                cacheFolders.insert(ExtractFilePath(path)).second) {
                FindCacheFolderMusic(ExtractFilePath(path), listed, found, stopped, unlisted);
            }
        } else if (kind == fkUnreadable) {
            unreadable(path);
        }
    });
}

} // namespace sonavire
