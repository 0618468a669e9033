#include "cache/CacheEntry.h"
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/FolderCopy.h"
#include "inspect/MusicFacts.h"
#include "inspect/MusicTags.h"
#include "program/cli/Commands.h"
#include "program/cli/ReadablePath.h"
#include "util/zepFile.h"
#include "util/zepText.h"

#include <ostream>

namespace sonavire::cli {
namespace {

// A plain file is music when its extension is one the default mask takes, or its first bytes
// show an audio format.
bool IsPlainMusic(const std::string& path) {
    TAudioFormat format = TAudioFormat::None;
    if (ExtensionInMask(path, LowerCase(kDefaultMask))) {
        return true;
    }
    SniffedExt(path, &format);
    return format != TAudioFormat::None;
}

} // namespace

TExtracted ExtractOne(const std::string& path, const std::string& into, bool skipIdentical,
                      std::ostream& err) {
    TExtracted done;
    // What is read of a resource kept in a file of many (its path checked, its facts, its
    // body) is read through one connection to that file.
    const TContainerReadScope oneCopy(TReadScopeKind::OneCopy);
    // A resource inside a file ("container#id") is read as the file is.
    std::int64_t size = 0;
    if (TError why; !ReadablePath(path, size, why)) {
        err << "sonavire-cli: cannot read " << path << ": " << why.Why() << '\n';
        return done;
    }
    // A plain file's tags are read for its name only (PlainCopyName). A path that is no
    // file may still name a resource inside one ("container#id").
    TMusicFacts facts;
    if (!ReadEntryFacts(path, facts)) {
        facts.Entry.FilePath = path;
    }
    std::string name;
    if (facts.IsMusicEntry()) {
        name = EntryFileName(facts);
    } else if (!facts.IsEntry() && IsPlainMusic(path)) {
        name = PlainCopyName(path, LowerCase(kDefaultMask));
    } else {
        err << "sonavire-cli: not music: " << path << '\n';
        return done;
    }
    // Never over anything: a name already taken (by a file, a folder or a link) gets a
    // number, and the write itself refuses a name taken meanwhile.
    std::vector<std::string> taken;
    const std::string target = UniqueTarget(into + name, {}, taken);
    const TExtractResult result = ExtractBody(facts, target, true);
    if (result.Status == TExtractStatus::Failed) {
        switch (result.Error.Code) {
        case TErrorCode::NotMusic:
            err << "sonavire-cli: not music: " << path << '\n';
            break;
        case TErrorCode::TooLarge:
            err << "sonavire-cli: too large: " << path << ": " << result.Error.Text() << '\n';
            break;
        case TErrorCode::Damaged:
            err << "sonavire-cli: damaged copy, not written: " << path << ": "
                << result.Error.Text() << '\n';
            break;
        default:
            err << "sonavire-cli: cannot extract " << path << ": " << result.Error.Text() << '\n';
            break;
        }
        return done;
    }
    done.Written = true;
    if (skipIdentical) {
        if (std::string there = DropIfAlreadyThere(target, taken); !there.empty()) {
            done.AlreadyThere = true;
            done.Target = std::move(there);
            return done;
        }
    }
    done.Target = target;
    if (result.Status == TExtractStatus::Partial) {
        err << "sonavire-cli: partial: " << path << ": only the first " << result.Bytes
            << " bytes of the music were in the cache\n";
    }
    return done;
}

int Extract(const std::vector<std::string>& files, const std::string& folder, std::ostream& out,
            std::ostream& err) {
    const std::string into = folder.empty() ? std::string() : IncludeTrailingPathDelimiter(folder);
    int status = kExitOk;
    for (const std::string& path : files) {
        const TExtracted done = ExtractOne(path, into, false, err);
        if (!done.Written) {
            status = kExitUnreadable;
            continue;
        }
        if (!WritePath(out, done.Target, TPathFormat::Lines)) {
            return status;
        }
    }
    return status;
}

} // namespace sonavire::cli
