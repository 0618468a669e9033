#include "watch/CacheJudge.h"

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "inspect/MusicFacts.h"

namespace sonavire {

TEntryJudgement JudgeCacheFile(const std::string& path) {
    TEntryJudgement judgement;
    if (!HasCacheEntryName(path)) {
        return judgement;
    }
    std::int64_t fileSize = -1;
    const TCacheEntry entry = ReadCacheEntry(path, &fileSize);
    if (!entry.IsEntry()) {
        // A browser creates an entry's file before it writes anything into it.
        if (fileSize == 0 && IsEntryFileToBeFilled(path)) {
            judgement.Verdict = TEntryVerdict::NotYet;
        }
        return judgement;
    }
    return JudgeEntry(entry);
}

TEntryJudgement JudgeEntry(const TCacheEntry& entry) {
    TEntryJudgement judgement;
    if (entry.State == TEntryState::Writing) {
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    if (entry.ContiguousSize() == 0) {
        // No first bytes to judge by yet (a ranged Chromium entry's headers come before the
        // file that holds its body): its type alone would list the wrong file.
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    TBodyReader body;
    if (EntryBodyFormat(entry, body) != TAudioFormat::None) {
        judgement.Verdict = TEntryVerdict::Music;
        judgement.ListPath = entry.Locator;
    }
    return judgement;
}

} // namespace sonavire
