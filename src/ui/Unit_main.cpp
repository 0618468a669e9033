#include "ui/Unit_main.h"

#include <cstdio>
#include <unordered_set>

#include "inspect/MusicTags.h"
#include "inspect/zepScanext.h"
#include "util/zepFile.h"
#include "util/zepText.h"
#include "util/zepreg.h"
#include "util/zepwindows.h"

namespace sonavire {
namespace {

constexpr const char* kSlogan = "聪明人用软件来替自己工作";

constexpr std::chrono::milliseconds kPruneBudget{20};
constexpr std::size_t kPruneMinimumChecks = 4096;

// A file name made from tag texts stays one plain name inside the chosen folder: path
// separators, characters that are invalid in file names and control characters become "_", and
// leading or trailing dots and spaces go (so "../x" cannot climb out and "AC/DC" is one name).
std::string SafeFileName(const std::string& stem, const std::string& ext) {
    std::string safe;
    for (char c : stem) {
        const auto code = static_cast<unsigned char>(c);
        const bool invalid = code < 32 || code == 0x7F || std::string_view("/\\:*?\"<>|").find(c) !=
                                                              std::string_view::npos;
        safe += invalid ? '_' : c;
    }
    const auto keep = safe.find_first_not_of(". ");
    safe = keep == std::string::npos ? std::string() : safe.substr(keep);
    safe.erase(safe.find_last_not_of(". ") + 1);
    return (safe.empty() ? std::string("_") : safe) + ext;
}

// The artist-title name of a tagged file, or empty when the tag has no title.
std::string TagName(const std::string& artist, const std::string& title, const std::string& ext) {
    return title.empty() ? std::string() : SafeFileName(artist + "-" + title, ext);
}

// The name a tagged ".wma" or ".mp3" file gets from its tag, judged by `ext`; empty when it has
// no usable tag.
std::string NameFromTag(const std::string& path, const std::string& ext) {
    const TMusicTags tags = ReadTagsByExt(path, ext);
    return TagName(tags.Artist, tags.Title, LowerCase(ext));
}

// `target`, or when that name exists or was already given in this batch, the first free
// "name (2).ext", "name (3).ext"...
std::string UniqueTarget(const std::string& target, const std::unordered_set<std::string>& used) {
    const auto taken = [&](const std::string& name) {
        return used.count(UpperCase(name)) != 0 || FileExists(name);
    };
    if (!taken(target)) {
        return target;
    }
    const std::string ext = ExtractFileExt(target);
    const std::string stem = target.substr(0, target.size() - ext.size());
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

// What the window says of a watcher's problem, in its first status panel.
std::string WatchProblemText(const TWatchProblem& problem) {
    switch (problem.Kind) {
    case TWatchProblemKind::FolderGone:
        return "监视的文件夹已不存在：" + problem.Path;
    case TWatchProblemKind::FolderMoved:
        return "监视的文件夹已被移动或改名：" + problem.Path;
    case TWatchProblemKind::WatchLimit:
        return problem.Watching ? "已达到系统可监视文件夹数的上限（fs.inotify.max_user_watches），"
                                  "部分文件夹未被监视"
                                : "已达到系统可监视的上限，无法监视：" + problem.Path;
    case TWatchProblemKind::ChangesLost:
        return "有变化丢失，正在重新扫描";
    case TWatchProblemKind::TooDeep:
        return "部分文件夹层次太深，未被监视：" + problem.Path;
    case TWatchProblemKind::CannotWatch:
        break;
    }
    return "无法监视文件夹：" + problem.Path;
}

} // namespace

void AddFoundFile(TCaptureList& list, const std::string& path, TFindKind kind, bool& /*stop*/) {
    if (kind == fkMatch && !list.IsListed(path)) {
        list.Append(path);
    }
}

TForm_main::TForm_main(const TFormMainControls& controls)
    : c_(controls), mirror_(captured_, controls.ListBox1),
      FileSystemWatcher1(controls.PostToMain, controls.PortFactory) {
    captured_.SetListener(&mirror_);
    // The watcher's stored settings, in the order the form loads them.
    FileSystemWatcher1.SetActived(false);
    FileSystemWatcher1.SetWatchedDir(std::string(kDefaultWatchedDir));
    FileSystemWatcher1.SetWatchSubTree(true);
    FileSystemWatcher1.SetNotifyFilters({nfFileNameChange});
    FileSystemWatcher1.SetOnProblem(
        [this](const TWatchProblem& problem) { FileSystemWatcher1Problem(problem); });
    FileSystemWatcher1.SetOnChange(
        [this](TFileOperation op, const std::string& name1, const std::string& name2) {
            FileSystemWatcher1Change(op, name1, name2);
        });
}

TForm_main::~TForm_main() { captured_.SetListener(nullptr); }

std::function<void()> TForm_main::Handler(std::string_view control, gui::TEvent event) {
    using gui::TEvent;
    struct TBinding {
        std::string_view Control;
        TEvent Event;
        void (TForm_main::*Method)();
    };
    static constexpr TBinding kBindings[] = {
        {"BitBtn1", TEvent::Click, &TForm_main::BitBtn1Click},
        {"BitBtn2", TEvent::Click, &TForm_main::BitBtn2Click},
        {"BitBtn3", TEvent::Click, &TForm_main::BitBtn3Click},
        {"BitBtn4", TEvent::Click, &TForm_main::BitBtn4Click},
        {"BitBtn5", TEvent::Click, &TForm_main::BitBtn5Click},
        {"Button1", TEvent::Click, &TForm_main::Button1Click},
        {"Label3", TEvent::Click, &TForm_main::Label3Click},
        {"Label4", TEvent::Click, &TForm_main::Label4Click},
        {"ListBox1", TEvent::Click, &TForm_main::ListBox1Click},
        {"ListBox1", TEvent::DblClick, &TForm_main::ListBox1DblClick},
    };
    for (const TBinding& b : kBindings) {
        if (b.Control == control && b.Event == event) {
            return [this, method = b.Method] { (this->*method)(); };
        }
    }
    return {};
}

bool TForm_main::ShellOpen(const std::string& target) {
    return c_.ShellOpen ? c_.ShellOpen(target, "") : sonavire::ShellOpen(target, "");
}

void TForm_main::FormCreate() {
    c_.ListBox1.SetItemIndex(-1);
    c_.StatusBar1.SetPanelText(2, kSlogan);
    c_.Edit2.SetText(GetCacheFolder());
}

void TForm_main::BitBtn1Click() {
    if (FileSystemWatcher1.Actived()) {
        FileSystemWatcher1.SetActived(false);
        c_.BitBtn1.SetCaption("开始监视");
    } else {
        FileSystemWatcher1.SetWatchedDir(c_.Edit2.Text());
        FileSystemWatcher1.SetActived(true);
        // A folder that cannot be watched at all has stopped it again (and said why).
        c_.BitBtn1.SetCaption(FileSystemWatcher1.Actived() ? "中止监视" : "开始监视");
    }
}

void TForm_main::FileSystemWatcher1Problem(const TWatchProblem& problem) {
    // Told in the status bar, not in a box: watching goes on meanwhile where it can.
    c_.StatusBar1.SetPanelText(0, WatchProblemText(problem));
    if (!problem.Watching) {
        FileSystemWatcher1.SetActived(false);
        c_.BitBtn1.SetCaption("开始监视");
    }
}

void TForm_main::Label3Click() { ShellOpen(std::string(kJobsPageUrl)); }

void TForm_main::Label4Click() { ShellOpen(std::string(kHomePageUrl)); }

void TForm_main::FileSystemWatcher1Change(TFileOperation fileOperation,
                                          const std::string& fileName1,
                                          const std::string& fileName2) {
    captured_.SetMask(c_.Edit1.Text());
    captured_.SetAllCreated(c_.CheckBox1.Checked());
    captured_.Capture(fileOperation, fileName1, fileName2);
}

void TForm_main::Timer1Timer() {
    // A tick checks the whole list when it can, but keeps the window responsive with a long
    // one: at least kPruneMinimumChecks entries, then as many as fit in kPruneBudget, and the
    // next tick goes on from there.
    captured_.PruneSlice(kPruneBudget, kPruneMinimumChecks);
}

void TForm_main::ListBox1Click() {
    const int index = c_.ListBox1.ItemIndex();
    if (index < 0) {
        return;
    }
    const std::string path = c_.ListBox1.Item(index);
    const TMusicTags tags = ReadTagsByExt(path, ExtractFileExt(path));
    std::int32_t size = 0;
    TDateTime created, modified;
    GetFileFacts(path, created, modified, size);
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1fMB", size / 1048576.0);
    c_.StatusBar1.SetPanelText(0, "歌曲：" + tags.Title);
    c_.StatusBar1.SetPanelText(1, "艺术家：" + tags.Artist);
    c_.StatusBar1.SetPanelText(2, "专辑：" + tags.Album);
    c_.StatusBar1.SetPanelText(3, megabytes);
}

void TForm_main::BitBtn2Click() {
    if (c_.ListBox1.Count() == 0 || c_.ListBox1.ItemIndex() < 0) {
        return;
    }
    const std::string path = c_.ListBox1.Item(c_.ListBox1.ItemIndex());
    if (!FileExists(path)) {
        return;
    }
    try {
        c_.MediaPlayer1.Close();
        c_.MediaPlayer1.SetFileName(path);
        c_.MediaPlayer1.Open();
        c_.MediaPlayer1.Play();
    } catch (...) {
        // The player cannot play it: hand it to the program the desktop associates with it.
        ShellOpen(path);
    }
}

void TForm_main::ListBox1DblClick() { BitBtn2Click(); }

void TForm_main::BitBtn5Click() { c_.MediaPlayer1.Stop(); }

void TForm_main::BitBtn3Click() {
    if (c_.ListBox1.SelCount() <= 1) {
        CopyOne();
    } else {
        CopySelected();
    }
}

void TForm_main::CopyOne() {
    const std::string path = c_.ListBox1.Item(c_.ListBox1.ItemIndex());
    const std::string tagName = NameFromTag(path, ExtractFileExt(path));
    c_.SaveDialog1.SetFileName(tagName.empty() ? ExtractFileName(path) : tagName);
    if (c_.SaveDialog1.Execute() && CopyFileTo(path, c_.SaveDialog1.FileName(), false)) {
        c_.Dialogs.ShowInfo("复制完成");
    }
}

void TForm_main::CopySelected() {
    std::string folder;
    c_.Dialogs.SelectFolder(false, folder);
    int count = 0;
    if (!folder.empty()) {
        folder = IncludeTrailingPathDelimiter(folder);
        const std::string mask = LowerCase(c_.Edit1.Text());
        std::unordered_set<std::string> used; // names given in this batch, letter case folded
        for (std::size_t i = 0; i < c_.ListBox1.Count(); ++i) {
            if (!c_.ListBox1.Selected(i)) {
                continue;
            }
            const std::string entry = c_.ListBox1.Item(static_cast<long long>(i));
            std::string target = folder + ExtractFileName(entry);
            std::string ext = ExtractFileExt(entry);
            if (!ExtensionInMask(target, mask)) {
                // No music extension: name it by what its first bytes say it is.
                ext = ScanExt(entry);
                target += ext;
            }
            const std::string tagName = NameFromTag(entry, ext);
            if (!tagName.empty()) {
                target = folder + tagName;
            }
            // Never overwrite: a name already taken gets a number.
            target = UniqueTarget(target, used);
            if (CopyFileTo(entry, target, true)) {
                used.insert(UpperCase(target));
                ++count;
            }
        }
    }
    c_.Dialogs.ShowInfo("成功复制" + std::to_string(count) + "个文件");
}

void TForm_main::BitBtn4Click() {
    for (std::size_t i = c_.ListBox1.Count(); i-- > 0;) {
        const std::string entry = c_.ListBox1.Item(static_cast<long long>(i));
        if (ExtensionInMask(entry, LowerCase(c_.Edit1.Text()))) {
            continue;
        }
        const std::string sniff = ScanExt(entry);
        if (!sniff.empty()) {
            RenameFile(entry, entry + sniff); // never replaces; a failure changes nothing
        }
    }
}

void TForm_main::Button1Click() {
    captured_.Clear();
    const std::string folder = GetCacheFolder();
    FindFiles(folder, c_.Edit1.Text(), [this](const std::string& path, TFindKind kind, bool& stop) {
        AddFoundFile(captured_, path, kind, stop);
    });
}

} // namespace sonavire
