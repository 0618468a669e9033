#include "inspect/FolderCopy.h"

#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "util/zepFile.h"
#include "util/zepText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace sonavire {
namespace {

std::filesystem::path FsPath(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// True when the regular files `a` and `b` hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FsPath(a), ec) ||
        !std::filesystem::is_regular_file(FsPath(b), ec)) {
        return false;
    }
    const auto size = std::filesystem::file_size(FsPath(a), ec);
    if (ec || size != std::filesystem::file_size(FsPath(b), ec) || ec) {
        return false;
    }
    std::ifstream fa(FsPath(a), std::ios::binary);
    std::ifstream fb(FsPath(b), std::ios::binary);
    std::vector<char> ba(65536), bb(65536);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
            return false;
        }
    }
    return fa.eof() && fb.eof();
}

} // namespace

std::string UniqueTarget(const std::string& target, const std::unordered_set<std::string>& used,
                         std::vector<std::string>& taken) {
    return FreeName(target, [&](const std::string& name) {
        const bool isTaken = used.count(UpperCase(name)) != 0 || NameTaken(name);
        if (isTaken) {
            taken.push_back(name);
        }
        return isTaken;
    });
}

std::string DropIfAlreadyThere(const std::string& copy, const std::vector<std::string>& taken) {
    for (const std::string& name : taken) {
        if (SameBytes(copy, name)) {
            std::error_code ignored;
            std::filesystem::remove(FsPath(copy), ignored);
            return name;
        }
    }
    return {};
}

bool LiesIn(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() &&
           SamePath(std::string_view(path).substr(0, folder.size()), folder);
}

TFolderCopy CopyIntoFolder(const std::string& path, const std::string& folder,
                           const std::string& lowerMask, bool wholeTracksOnly,
                           std::unordered_set<std::string>& used) {
    TFolderCopy copy;
    std::vector<std::string> taken;
    TMusicFacts body;
    if (ReadEntryFacts(path, body)) {
        // A browser's cache entry: its body, named by its tags or its URL.
        if (wholeTracksOnly && !body.IsMusicEntry()) {
            copy.Status = TFolderCopyStatus::NotATrack;
            copy.Error = MakeError(TErrorCode::NotMusic, TErrorStep::None, {});
            return copy;
        }
        if (wholeTracksOnly && !body.Complete()) {
            copy.Status = TFolderCopyStatus::NotWhole;
            return copy;
        }
        copy.Target = UniqueTarget(folder + EntryFileName(body), used, taken);
        const TExtractResult result = ExtractBody(body, copy.Target, true);
        if (result.Status == TExtractStatus::Failed) {
            copy.Error = result.Error;
            copy.Target.clear();
            return copy;
        }
        copy.Status = result.Status == TExtractStatus::Partial ? TFolderCopyStatus::Partial
                                                               : TFolderCopyStatus::Whole;
    } else {
        // A plain file, as it is.
        if (wholeTracksOnly && !ExtensionInMask(path, lowerMask)) {
            copy.Status = TFolderCopyStatus::NotATrack;
            copy.Error = MakeError(TErrorCode::NotMusic, TErrorStep::None, {});
            return copy;
        }
        copy.Target = UniqueTarget(folder + PlainCopyName(path, lowerMask), used, taken);
        if (!CopyFileTo(path, copy.Target, true, copy.Error)) {
            copy.Target.clear();
            return copy;
        }
        copy.Status = TFolderCopyStatus::Whole;
    }
    if (std::string there = DropIfAlreadyThere(copy.Target, taken); !there.empty()) {
        copy.Status = TFolderCopyStatus::AlreadyThere;
        copy.Target = std::move(there);
        return copy;
    }
    used.insert(UpperCase(copy.Target));
    return copy;
}

} // namespace sonavire
