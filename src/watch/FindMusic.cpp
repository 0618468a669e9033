#include "watch/FindMusic.h"

#include <unordered_set>

#include "cache/CacheEntry.h"
#include "util/zepFindFile.h"
#include "watch/CacheJudge.h"

namespace sonavire {

void FindMusic(const std::string& folder, const std::string& mask,
               const std::function<void(std::string path)>& found,
               const std::function<void(const std::string& folder)>& unreadable,
               const std::function<bool()>& stopped) {
    std::unordered_set<std::string> entries; // the cache entries found
    FindFiles(folder, mask, [&](const std::string& path, TFindKind kind, bool& stop) {
        if (stopped()) {
            stop = true; // each level ends at its next entry, so the whole walk unwinds at once
            return;
        }
        if (kind == fkMatch) {
            found(path);
        } else if (kind == fkFile) {
            // A file holding many resources (an SQL cache's database) lists each music resource
            // by its locator.
            const bool container = ListContainedResources(path, [&](TCacheEntry&& entry) {
                TEntryJudgement judgement = JudgeEntry(entry);
                if (judgement.Verdict == TEntryVerdict::Music &&
                    entries.insert(judgement.ListPath).second) {
                    found(std::move(judgement.ListPath));
                }
                return !stopped();
            });
            if (container) {
                return;
            }
            // A browser's cache entry holding music, whatever the mask (entries have no
            // extension).
            TEntryJudgement judgement = JudgeCacheFile(path);
            if (judgement.Verdict == TEntryVerdict::Music &&
                entries.insert(judgement.ListPath).second) {
                found(std::move(judgement.ListPath));
            }
        } else if (kind == fkUnreadable) {
            unreadable(path);
        }
    });
}

} // namespace sonavire
