#include "watch/CacheJudge.h"

#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "inspect/MusicFacts.h"
#include "stream/CacheStreams.h"
#include "util/zepText.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace sonavire {
namespace {

// How long a body file that no record names yet is waited for, after it was last written, before
// it is taken by its first bytes: its record tells its URL and whether it is a piece of a ranged
// download (listed once, by its parent).
constexpr std::chrono::seconds kRecordGrace{10};

// Whether the file was written less than `age` ago (false when that cannot be told).
bool WrittenWithin(const std::string& path, std::chrono::seconds age) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(
        std::filesystem::path(std::u8string(path.begin(), path.end())), error);
    return !error && std::filesystem::file_time_type::clock::now() - written < age;
}

} // namespace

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
    if (AwaitsItsRecord(entry) && WrittenWithin(path, kRecordGrace)) {
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    return JudgeEntry(entry);
}

TEntryJudgement JudgeEntry(const TCacheEntry& entry) {
    TEntryJudgement judgement;
    judgement.Url = entry.Url;
    if (entry.ContiguousSize() == 0) {
        // No first bytes to judge by yet (a ranged Chromium entry's headers come before the
        // file that holds its body): its type alone would list the wrong file.
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    const std::string folder = ExtractFilePath(entry.FilePath);
    TBodyReader body;
    std::string head;
    if (EntryBodyFormat(entry, body, &head) != TAudioFormat::None) {
        // Music, unless it is a part of a stream already known (a segment is no track).
        const bool part = !entry.Url.empty() && IsStreamMember(folder, entry.Url);
        judgement.Verdict = part                                  ? TEntryVerdict::Part
                            : entry.State == TEntryState::Writing ? TEntryVerdict::Writing
                                                                  : TEntryVerdict::Music;
        judgement.ListPath = part ? std::string() : entry.Locator;
        return judgement;
    }
    if (entry.State == TEntryState::Writing) {
        // Not music so far (or no bytes to tell yet): a playlist, say, is described once whole.
        judgement.Verdict = TEntryVerdict::NotYet;
        return judgement;
    }
    if (EntryPlaylistKind(entry, head) != TStreamKind::None) {
        body.Close();
        if (!entry.Url.empty() && IsStreamMember(folder, entry.Url)) {
            judgement.Verdict = TEntryVerdict::Part; // a variant of a master playlist
            return judgement;
        }
        AddToSharedCacheFolderIndex(entry);
        TCacheFolderLookup lookup(folder);
        std::string error;
        const TStreamDescription stream = DescribeEntryStream(entry, lookup, error);
        if (!stream.IsStream()) {
            return judgement;
        }
        NoteStreamMembers(folder, stream);
        // Listed once its first segment is there; until then it is waited for.
        judgement.Verdict = !stream.Segments.empty() && stream.Segments.front().Present
                                ? TEntryVerdict::Music
                                : TEntryVerdict::NotYet;
        judgement.ListPath = entry.Locator;
        judgement.PartUrls = stream.MemberUrls;
        judgement.Whole =
            stream.State == TStreamState::Complete && stream.Joinable == stream.Segments.size();
    }
    return judgement;
}

bool IsPartOfStream(const TEntryJudgement& judgement) {
    return !judgement.Url.empty() && !judgement.ListPath.empty() &&
           IsStreamMember(ExtractFilePath(judgement.ListPath), judgement.Url);
}

} // namespace sonavire
