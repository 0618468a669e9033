// The window's copies: 另存为 of one entry (a save dialog, which asks before it replaces a file),
// the batch copy of the selected entries into a folder (never replacing, numbering taken names,
// skipping what the folder holds already), and auto-save, which copies each track caught into a
// folder the same way as soon as it is whole.
#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/FolderCopy.h"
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
        for (std::size_t i = 0; i < c_.ListBox1.Count(); ++i) {
            if (!c_.ListBox1.Selected(i)) {
                continue;
            }
            const std::string entry = c_.ListBox1.Item(static_cast<long long>(i));
            // Never overwrite: a name already taken gets a number.
            const TFolderCopy copy = CopyIntoFolder(entry, folder, mask, false, used);
            switch (copy.Status) {
            case TFolderCopyStatus::Failed:
            case TFolderCopyStatus::NotWhole: // (only when asked for whole tracks only)
            case TFolderCopyStatus::NotATrack:
                failures.push_back(entry + "：" + FailureText(copy.Error));
                break;
            case TFolderCopyStatus::AlreadyThere:
                ++alreadyThere;
                ++count;
                break;
            case TFolderCopyStatus::Partial:
                ++partial;
                ++count;
                break;
            case TFolderCopyStatus::Whole:
                ++count;
                break;
            }
        }
    }
    c_.Dialogs.ShowInfo(BatchCopyText(count, partial, alreadyThere, failures));
}

void TForm_main::AutoSaveClick() {
    if (!autoSaveFolder_.empty()) {
        // What waits to be copied is not; a copy under way still ends and is told.
        autoSaveFolder_.clear();
        saves_.Cancel();
        Say("已停止自动保存");
        return;
    }
    std::string folder = autoSaveLast_;
    if (!c_.Dialogs.SelectFolder(true, folder) || folder.empty()) {
        return;
    }
    autoSaveFolder_ = autoSaveLast_ = IncludeTrailingPathDelimiter(folder);
    Say("自动保存到：" + folder);
}

void TForm_main::AutoSave(const std::string& path) {
    // A copy made into a watched folder is caught in turn: it is saved already.
    if (autoSaveFolder_.empty() || LiesIn(path, autoSaveFolder_)) {
        return;
    }
    // A large body (a long stream to join, a coding to undo) takes a while: the copy is made
    // beside the window, which goes on answering.
    saves_.Save(path, autoSaveFolder_, LowerCase(c_.Edit1.Text()),
                [this](const std::string& entry, const TFolderCopy& copy) {
                    if (const std::string text = AutoSaveText(entry, copy); !text.empty()) {
                        Say(text);
                    }
                });
}

void TForm_main::TAutoSaver::ItemAppended(std::size_t index) {
    next_.ItemAppended(index);
    // One listed before it is whole is saved once it is (ItemFinished).
    if (index < list_.Count() && !list_.IsUnfinished(list_.Item(index))) {
        form_.AutoSave(list_.Item(index));
    }
}

void TForm_main::TAutoSaver::ItemFinished(std::size_t index) {
    next_.ItemFinished(index);
    if (index < list_.Count()) {
        form_.AutoSave(list_.Item(index));
    }
}

} // namespace sonavire
