#include "inspect/MusicFacts.h"

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "cache/UrlFileName.h"
#include "inspect/BodyTags.h"
#include "util/zepFile.h"
#include "util/zepText.h"

namespace sonavire {

TAudioFormat EntryBodyFormat(const TCacheEntry& entry, TBodyReader& body) {
    std::string head;
    if (!body.Open(entry) || !ReadBodyHead(body, entry.ContentEncoding, kSniffHeadSize, head)) {
        return TAudioFormat::None; // no bytes to show what the type says
    }
    return DetectAudioFormat(entry.ContentType, head);
}

bool ReadEntryFacts(const std::string& path, TMusicFacts& facts) {
    facts = {};
    facts.Entry = ReadCacheEntry(path);
    if (!facts.IsEntry()) {
        return false;
    }
    facts.Size = facts.Entry.ContiguousSize();
    TBodyReader body;
    facts.Format = EntryBodyFormat(facts.Entry, body);
    // Tags are read in place, so only from a body stored without a content coding.
    if (facts.Format != TAudioFormat::None && ContentCodings(facts.Entry.ContentEncoding).empty() &&
        body.IsOpen()) {
        ReadBodyTags(body, facts.Format, facts.Tags);
    }
    if (facts.Tags.Title.empty()) {
        const std::string name = FileNameFromUrl(facts.Entry.Url);
        facts.Tags.Title = name.substr(0, name.size() - ExtractFileExt(name).size());
    }
    return true;
}

TMusicFacts ReadMusicFacts(const std::string& path, const std::string& lowerMask) {
    TMusicFacts facts;
    if (ReadEntryFacts(path, facts)) {
        return facts;
    }
    facts.Entry.FilePath = path;
    facts.Tags = ReadPlainTags(path, lowerMask);
    TDateTime created, modified;
    GetFileFacts(path, created, modified, facts.Size); // the whole 64-bit size; 0 when missing
    return facts;
}

} // namespace sonavire
