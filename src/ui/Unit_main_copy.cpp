// The window's copies: 另存为 of one entry (a save dialog, which asks before it replaces a file)
// and the batch copy of the selected entries into a folder (never replacing, numbering taken
// names, skipping what the folder holds already).
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "ui/Messages.h"
#include "ui/Unit_main.h"
#include "util/zepFile.h"
#include "util/zepText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

namespace sonavire {
namespace {

// Said when a copy of a cache entry holds only the part of the music the browser had.
constexpr const char* kPartialCopied = "复制完成（缓存中的音乐不完整，只复制了已下载的部分）";

// `target`, or when that name is taken (by a file, a folder or a link, even one that leads
// nowhere) or was already given in this batch, the first free "name (2).ext", "name (3).ext"...;
// the names passed over on the way are added to `taken`.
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

// When one of `taken` (the names a batch copy's target passed over) holds the bytes just
// written to `copy`, the copy goes again: the folder has that file already.
bool DropIfAlreadyThere(const std::string& copy, const std::vector<std::string>& taken) {
    for (const std::string& name : taken) {
        if (SameBytes(copy, name)) {
            std::error_code ignored;
            std::filesystem::remove(FsPath(copy), ignored);
            return true;
        }
    }
    return false;
}

// The most files a batch copy's message names one by one; more are counted.
constexpr std::size_t kFailuresNamed = 10;

// What a batch copy says at its end: how many files it copied, how many of those were partial
// and how many the folder held already (counted as copied), and which it could not copy, and
// why.
std::string BatchCopyText(int copied, int partial, int alreadyThere,
                          const std::vector<std::string>& failures) {
    std::string text = "成功复制" + std::to_string(copied) + "个文件";
    if (partial > 0) {
        text += "（其中" + std::to_string(partial) + "个不完整）";
    }
    if (alreadyThere > 0) {
        text += "（其中" + std::to_string(alreadyThere) + "个在文件夹中已有相同的文件，未再复制）";
    }
    if (!failures.empty()) {
        text += "\n未能复制" + std::to_string(failures.size()) + "个文件：";
        for (std::size_t i = 0; i < failures.size() && i < kFailuresNamed; ++i) {
            text += "\n" + failures[i];
        }
        if (failures.size() > kFailuresNamed) {
            text += "\n……";
        }
    }
    return text;
}

} // namespace

void TForm_main::BitBtn3Click() {
    if (c_.ListBox1.SelCount() <= 1) {
        CopyOne();
    } else {
        CopySelected();
    }
}

void TForm_main::CopyOne() {
    const std::string path = c_.ListBox1.Item(c_.ListBox1.ItemIndex());
    TMusicFacts entry;
    if (ReadEntryFacts(path, entry)) {
        if (!entry.IsMusicEntry()) {
            // Its body has gone, or never held music: nothing to ask a name for.
            throw std::runtime_error(
                FailureText(MakeError(TErrorCode::NotMusic, TErrorStep::None, {})));
        }
        c_.SaveDialog1.SetFileName(EntryFileName(entry));
        if (c_.SaveDialog1.Execute()) {
            const TExtractResult result = ExtractBody(entry, c_.SaveDialog1.FileName(), false);
            if (result.Status == TExtractStatus::Failed) {
                throw std::runtime_error(FailureText(result.Error));
            }
            c_.Dialogs.ShowInfo(result.Status == TExtractStatus::Whole ? "复制完成"
                                                                       : kPartialCopied);
        }
        return;
    }
    const std::string tagName = TagDerivedName(path, LowerCase(c_.Edit1.Text()));
    c_.SaveDialog1.SetFileName(tagName.empty() ? OwnCopyName(ExtractFileName(path)) : tagName);
    if (c_.SaveDialog1.Execute()) {
        TError why;
        if (!CopyFileTo(path, c_.SaveDialog1.FileName(), false, why)) {
            throw std::runtime_error(FailureText(why)); // the error box says why
        }
        c_.Dialogs.ShowInfo("复制完成");
    }
}

void TForm_main::CopySelected() {
    std::string folder;
    c_.Dialogs.SelectFolder(false, folder);
    int count = 0;
    int partial = 0;                   // cache entries whose body was not all there
    int alreadyThere = 0;              // copies the folder held already, byte for byte
    std::vector<std::string> failures; // "file: why" of each file not copied
    if (!folder.empty()) {
        folder = IncludeTrailingPathDelimiter(folder);
        const std::string mask = LowerCase(c_.Edit1.Text());
        std::unordered_set<std::string> used; // names given in this batch, letter case folded
        // A copy written, and kept unless a name it passed over holds the same bytes.
        const auto written = [&](const std::string& target, const std::vector<std::string>& taken) {
            ++count;
            if (DropIfAlreadyThere(target, taken)) {
                ++alreadyThere;
                return false;
            }
            used.insert(UpperCase(target));
            return true;
        };
        for (std::size_t i = 0; i < c_.ListBox1.Count(); ++i) {
            if (!c_.ListBox1.Selected(i)) {
                continue;
            }
            const std::string entry = c_.ListBox1.Item(static_cast<long long>(i));
            std::vector<std::string> taken;
            TMusicFacts body;
            if (ReadEntryFacts(entry, body)) {
                // A browser's cache entry: its body, named by its tags or its URL.
                const std::string target = UniqueTarget(folder + EntryFileName(body), used, taken);
                const TExtractResult result = ExtractBody(body, target, true);
                if (result.Status == TExtractStatus::Failed) {
                    failures.push_back(entry + "：" + FailureText(result.Error));
                } else if (written(target, taken)) {
                    partial += result.Status == TExtractStatus::Partial ? 1 : 0;
                }
                continue;
            }
            // Never overwrite: a name already taken gets a number.
            const std::string target =
                UniqueTarget(folder + PlainCopyName(entry, mask), used, taken);
            TError why;
            if (CopyFileTo(entry, target, true, why)) {
                written(target, taken);
            } else {
                failures.push_back(entry + "：" + FailureText(why));
            }
        }
    }
    c_.Dialogs.ShowInfo(BatchCopyText(count, partial, alreadyThere, failures));
}

} // namespace sonavire
