#include "inspect/MusicFile.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/ChromiumBlockfile.h"
#include "cache/UrlFileName.h"
#include "inspect/BodyTags.h"
#include "inspect/MusicTags.h"
#include "inspect/zepScanext.h"
#include "util/zepFile.h"
#include "util/zepFindFile.h"
#include "util/zepNewFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

// The body's format, from its content type and first (decoded) bytes; `body` is the entry's
// body opened, or closed when it cannot be.
TAudioFormat BodyFormat(const TCacheEntry& entry, TBodyReader& body) {
    std::string head;
    if (!body.Open(entry) || !ReadBodyHead(body, entry.ContentEncoding, kSniffHeadSize, head)) {
        return FormatFromContentType(entry.ContentType);
    }
    return DetectAudioFormat(entry.ContentType, head);
}

// Writes what a copy takes in to a new file.
class TNewFileSink final : public TByteSink {
public:
    explicit TNewFileSink(TNewFile& file) : file_(file) {}
    bool Write(const void* data, std::size_t size) override { return file_.Write(data, size); }

private:
    TNewFile& file_;
};

} // namespace

bool ReadEntryFacts(const std::string& path, TMusicFacts& facts) {
    facts = {};
    facts.Entry = ReadCacheEntry(path);
    if (!facts.IsEntry()) {
        return false;
    }
    facts.Size = facts.Entry.ContiguousSize();
    TBodyReader body;
    facts.Format = BodyFormat(facts.Entry, body);
    // Tags are read in place, so only from a body stored without a content coding.
    TBodyTags tags;
    if (facts.Format != TAudioFormat::None && ContentCodings(facts.Entry.ContentEncoding).empty() &&
        body.IsOpen() && ReadBodyTags(body, facts.Format, tags)) {
        facts.Title = tags.Title;
        facts.Artist = tags.Artist;
        facts.Album = tags.Album;
    }
    if (facts.Title.empty()) {
        const std::string name = FileNameFromUrl(facts.Entry.Url);
        facts.Title = name.substr(0, name.size() - ExtractFileExt(name).size());
    }
    return true;
}

TMusicFacts ReadMusicFacts(const std::string& path) {
    TMusicFacts facts;
    if (ReadEntryFacts(path, facts)) {
        return facts;
    }
    facts.Entry.FilePath = path;
    const TMusicTags tags = ReadTagsByExt(path, ExtractFileExt(path));
    facts.Title = tags.Title;
    facts.Artist = tags.Artist;
    facts.Album = tags.Album;
    TDateTime created, modified;
    GetFileFacts(path, created, modified, facts.Size); // the whole 64-bit size; 0 when missing
    return facts;
}

namespace {

// The longest file name most file systems take: 255 bytes on Linux's, 255 UTF-16 units on
// Windows' (a name in UTF-8 never has fewer bytes than UTF-16 units).
constexpr std::size_t kMaxNameBytes = 255;

// `stem` + `suffix`, the stem's last name shortened as far as the name must be to fit.
std::string FitName(const std::string& stem, const std::string& suffix) {
    const std::size_t nameStart = stem.size() - ExtractFileName(stem).size();
    const std::size_t nameBytes = stem.size() - nameStart + suffix.size();
    if (nameBytes <= kMaxNameBytes || suffix.size() >= kMaxNameBytes) {
        return stem + suffix;
    }
    const std::string_view name =
        CutUtf8(std::string_view(stem).substr(nameStart), kMaxNameBytes - suffix.size());
    return stem.substr(0, nameStart) + std::string(name) + suffix;
}

} // namespace

std::string SafeFileName(const std::string& stem, const std::string& ext) {
    std::string safe;
    for (char c : stem) {
        safe += IsUnsafeNameChar(static_cast<unsigned char>(c)) ? '_' : c;
    }
    // Long tags make a long name: cut at a character to what a file system takes.
    safe = TrimDotsAndSpaces(CutUtf8(TrimDotsAndSpaces(safe),
                                     kMaxNameBytes - std::min(ext.size(), kMaxNameBytes - 1)));
    // A device name gets a leading "_" (on every system: the copy may go to a disk that
    // Windows reads).
    std::string name = (safe.empty() ? std::string("_") : safe) + ext;
    return IsDeviceName(name) ? "_" + name : name;
}

std::string TagFileName(const std::string& artist, const std::string& title,
                        const std::string& ext) {
    return title.empty() ? std::string() : SafeFileName(artist + "-" + title, ext);
}

std::string TagDerivedName(const std::string& path, const std::string& ext) {
    const TMusicTags tags = ReadTagsByExt(path, ext);
    return TagFileName(tags.Artist, tags.Title, LowerCase(ext));
}

std::string PlainCopyName(const std::string& path, const std::string& lowerMask) {
    std::string name = ExtractFileName(path);
    std::string ext = ExtractFileExt(path);
    if (!ExtensionInMask(name, lowerMask)) {
        // No music extension: named by what its first bytes say it is.
        ext = ScanExt(path);
        name += ext;
    }
    const std::string tagName = TagDerivedName(path, ext);
    return tagName.empty() ? name : tagName;
}

std::string FreeName(const std::string& target,
                     const std::function<bool(const std::string&)>& taken) {
    // A name too long for the file system (its own, or once numbered) is shortened to fit.
    const std::string ext = ExtractFileExt(target);
    const std::string stem = target.substr(0, target.size() - ext.size());
    std::string first = FitName(stem, ext);
    if (!taken(first)) {
        return first;
    }
    for (int n = 2;; ++n) {
        std::string candidate = FitName(stem, " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::string EntryFileName(const TMusicFacts& facts) {
    const std::string ext(FormatExtension(facts.Format));
    const std::string urlName = FileNameFromUrl(facts.Entry.Url);
    const std::string urlStem = urlName.substr(0, urlName.size() - ExtractFileExt(urlName).size());
    // A title that is only the URL's stand-in names the file as the URL does.
    const bool tagged = !facts.Title.empty() && (facts.Title != urlStem || !facts.Artist.empty());
    if (tagged) {
        return TagFileName(facts.Artist, facts.Title, ext);
    }
    if (!urlName.empty()) {
        return ext.empty() || SameText(ExtractFileExt(urlName), ext) ? urlName : urlStem + ext;
    }
    return "music" + ext;
}

TEntryJudgement JudgeCacheFile(const std::string& path) {
    TEntryJudgement judgement;
    if (!HasCacheEntryName(path)) {
        return judgement;
    }
    std::int64_t fileSize = -1;
    const TCacheEntry entry = ReadCacheEntry(path, &fileSize);
    if (!entry.IsEntry()) {
        // A browser creates an entry's file before it writes anything into it.
        if (fileSize == 0 && !IsBlockfileBodyName(ExtractFileName(path))) {
            judgement.Verdict = TEntryVerdict::NotYet;
        }
        return judgement;
    }
    return JudgeCacheEntry(entry);
}

TEntryJudgement JudgeCacheEntry(const TCacheEntry& entry) {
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
    if (BodyFormat(entry, body) != TAudioFormat::None) {
        judgement.Verdict = TEntryVerdict::Music;
        judgement.ListPath = entry.Locator;
    }
    return judgement;
}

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
        } else if (kind == fkFile && !entries.contains(path)) {
            // A file holding many resources (a blockfile cache's index) lists its music ones.
            if (ListContainedResources(path, [&](TCacheEntry&& entry) {
                    TEntryJudgement judgement = JudgeCacheEntry(entry);
                    if (judgement.Verdict == TEntryVerdict::Music &&
                        entries.insert(judgement.ListPath).second) {
                        found(std::move(judgement.ListPath));
                    }
                    return !stopped();
                })) {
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

TExtractResult ExtractBody(const TMusicFacts& facts, const std::string& target,
                           bool failIfExists) {
    TExtractResult result;
    TBodyReader body;
    const bool opened = facts.IsEntry() ? body.Open(facts.Entry) : body.OpenFile(facts.Entry.FilePath);
    if (!opened) {
        result.ErrorText = body.ErrorText();
        return result;
    }
    TNewFile file;
    if (!file.Create(target, failIfExists)) {
        result.ErrorText = file.ErrorText();
        return result;
    }
    TNewFileSink sink(file);
    const TCopyResult copy = CopyBody(body, facts.Entry.ContentEncoding, sink);
    if (copy.Status == TCopyStatus::Failed || copy.Status == TCopyStatus::Stopped) {
        result.ErrorText = !file.ErrorText().empty() ? file.ErrorText() : copy.ErrorText;
        return result;
    }
    if (!file.Commit()) {
        result.ErrorText = file.ErrorText();
        return result;
    }
    result.Bytes = copy.BytesWritten;
    result.Status = copy.Status == TCopyStatus::Complete && facts.Complete()
                        ? TExtractStatus::Whole
                        : TExtractStatus::Partial;
    return result;
}

} // namespace sonavire
