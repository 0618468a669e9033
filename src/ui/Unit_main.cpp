#include "ui/Unit_main.h"

#include "inspect/CopyNames.h"
#include "inspect/Extraction.h"
#include "inspect/MusicFacts.h"
#include "inspect/MusicTags.h"
#include "ui/Messages.h"
#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepText.h"
#include "util/zepreg.h"
#include "util/zepwindows.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace sonavire {
namespace {

constexpr const char* kSlogan = "聪明人用软件来替自己工作";

constexpr std::chrono::milliseconds kPruneBudget{20};

constexpr std::size_t kPruneMinimumChecks = 4096;

// The folder of the temporary copies that tracks are played from: the system's temporary folder.
std::string PlayCopyFolder() {
    std::error_code ec;
    const std::u8string folder = std::filesystem::temp_directory_path(ec).u8string();
    return IncludeTrailingPathDelimiter(std::string(folder.begin(), folder.end()));
}

// Said in the details while a clicked entry's facts are read.
constexpr const char* kReading = "正在读取…";

// The host an address names: "https://site.example:8443/a.mp3" gives "site.example:8443";
// empty for an address without one.
std::string HostOf(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = address.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The cache of `caches` whose folder holds `path` (a file or a locator inside one), the
// innermost where one lies inside another (a Windows profile's HTTP cache inside the folder
// offered as its page storage); nullptr for none.
const TBrowserCache* CacheHolding(const std::vector<TBrowserCache>& caches,
                                  const std::string& path) {
    const TBrowserCache* holder = nullptr;
    for (const TBrowserCache& cache : caches) {
        const std::size_t length = cache.Path.size();
        if (length == 0 || path.size() <= length || (path[length] != '/' && path[length] != '\\')) {
            continue;
        }
        const std::string_view start(path.data(), length);
#ifdef _WIN32
        const bool same = SameText(start, cache.Path); // the system's names ignore case
#else
        const bool same = start == cache.Path;
#endif
        if (same && (holder == nullptr || holder->Path.size() < length)) {
            holder = &cache;
        }
    }
    return holder;
}

// What a cache entry's line shows before its path, its file name saying nothing of the song:
// "artist - title (m4a)", so when the browser is still writing it or the cache holds only part
// of it, then where it came from: the site it was fetched for (the top-level site the key
// carries, else the host of its URL) and the browser's cache (its name without the word
// 缓存): "Artist - Title (m4a)（不完整） · site.example · Chrome（默认）".
std::string EntryDescription(const TMusicFacts& facts, const TBrowserCache* cache) {
    std::string text =
        facts.Tags.Artist.empty() ? facts.Tags.Title : facts.Tags.Artist + " - " + facts.Tags.Title;
    text += " (" + std::string(FormatName(facts.Format)) + ")";
    if (!facts.IsStream() && facts.Entry.State == TEntryState::Writing) {
        text += "（下载中）";
    } else if (!facts.Complete()) {
        text += "（不完整）";
    }
    const std::string site = HostOf(facts.Entry.Site.empty() ? facts.Entry.Url : facts.Entry.Site);
    if (!site.empty()) {
        text += " \xC2\xB7 " + site; // a middle dot
    }
    if (cache != nullptr) {
        constexpr std::string_view kCacheWord = "缓存";
        std::string_view name = cache->Name;
        if (name.ends_with(kCacheWord)) {
            name.remove_suffix(kCacheWord.size());
        }
        text += " \xC2\xB7 " + std::string(name);
    }
    return text;
}

// What the window says when 搜索音乐 has ended.
std::string SearchDoneText(std::size_t listed, const TSearchSummary& summary) {
    std::string text = "搜索完成，找到" + std::to_string(listed) + "个文件";
    if (!summary.Unreadable.empty()) {
        text += "；" + std::to_string(summary.Unreadable.size()) + "个文件夹无法读取：";
        text += summary.Unreadable.front();
    }
    return text;
}

// The folder the box names: a leading "~" stands for the user's home folder where the system
// has one (Linux), as a shell would read it.
std::string FolderOfBox(const std::string& text) {
    if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) {
        return text;
    }
    const std::string home = CurrentUserFolders().Home;
    if (home.empty()) {
        return text;
    }
    return (home.back() == '/' ? home.substr(0, home.size() - 1) : home) + text.substr(1);
}

} // namespace

TForm_main::TForm_main(const TFormMainControls& controls)
    : c_(controls), mirror_(captured_, controls.ListBox1, *this), search_(controls.PostToMain),
      facts_(controls.PostToMain, controls.ReadFacts), containers_(controls.PostToMain),
      autoSaver_(captured_, mirror_, *this), saves_(controls.PostToMain),
      FileSystemWatcher1(controls.PostToMain, controls.PortFactory) {
    captured_.SetListener(&autoSaver_);
    // The watcher's stored settings, in the order the form loads them.
    FileSystemWatcher1.SetActived(false);
    FileSystemWatcher1.SetWatchedDir(std::string(kDefaultWatchedDir));
    FileSystemWatcher1.SetWatchSubTree(true);
    // Names, and files written: a cache entry the browser finishes is judged again at once.
    FileSystemWatcher1.SetNotifyFilters({nfFileNameChange, nfSizeChange, nfWriteChange});
    FileSystemWatcher1.SetOnProblem(
        [this](const TWatchProblem& problem) { FileSystemWatcher1Problem(problem); });
    FileSystemWatcher1.SetOnChange(
        [this](TFileOperation op, const std::string& name1, const std::string& name2) {
            FileSystemWatcher1Change(op, name1, name2);
        });
    c_.MediaPlayer1.SetOnFailed([this](const std::string& why) {
        playSaid_ = PlayFailureText(playing_, why, false);
        Say(playSaid_);
    });
    // Play copies that a run ended without its clean-up left behind (killed, or the power gone).
    RemoveStaleTemporaries(PlayCopyFolder());
}

TForm_main::~TForm_main() {
    captured_.SetListener(nullptr);
    c_.MediaPlayer1.SetOnFailed({}); // the player may outlive the form
    DropPlayCopy();
}

std::string TForm_main::BodyToPlay(const TMusicFacts& entry) {
    DropPlayCopy();
    // The one temporary-name rule, with the format's extension the player goes by.
    const std::string target =
        TemporaryNameBeside(PlayCopyFolder() + "play") + std::string(FormatExtension(entry.Format));
    const TExtractResult result = ExtractBody(entry, target, true);
    if (result.Status == TExtractStatus::Failed) {
        throw std::runtime_error(FailureText(result.Error));
    }
    playCopy_ = target;
    return target;
}

void TForm_main::DropPlayCopy() {
    if (!playCopy_.empty()) {
        std::error_code ignored;
        const std::u8string name(playCopy_.begin(), playCopy_.end());
        std::filesystem::remove(std::filesystem::path(name), ignored);
        playCopy_.clear();
    }
}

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
        {"Button2", TEvent::Click, &TForm_main::Button2Click},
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

void TForm_main::Describe(const std::string& path, bool anew) {
    if (!MayBeCacheEntry(path)) {
        return; // a plain file shows as it is
    }
    facts_.Read(
        path, LowerCase(c_.Edit1.Text()), false,
        [this](const std::string& read, const TMusicFacts& facts) {
            if (facts.IsMusicEntry()) {
                if (!cachesKnown_) {
                    caches_ = FoundCaches();
                    cachesKnown_ = true;
                }
                c_.ListBox1.SetDescription(read,
                                           EntryDescription(facts, CacheHolding(caches_, read)));
            }
        },
        anew);
}

void TForm_main::Say(const std::string& text) {
    c_.StatusBar1.SetPanelText(kMessagePanel, text);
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
        WatchContainers(false);
        c_.BitBtn1.SetCaption("开始监视");
    } else {
        // What an earlier watch had to say is over; a folder that cannot be watched says so
        // anew.
        Say("");
        cachesKnown_ = false; // looked for again when a line needs them
        FileSystemWatcher1.SetWatchedDir(FolderOfBox(c_.Edit2.Text()));
        FileSystemWatcher1.SetActived(true);
        // A folder that cannot be watched at all has stopped it again (and said why).
        WatchContainers(FileSystemWatcher1.Actived());
        c_.BitBtn1.SetCaption(FileSystemWatcher1.Actived() ? "中止监视" : "开始监视");
    }
}

void TForm_main::WatchContainers(bool on) {
    if (!on) {
        containers_.Stop();
        return;
    }
    containers_.Start(
        FileSystemWatcher1.WatchedDir(),
        [this](const std::vector<TEntryJudgement>& found) {
            for (const TEntryJudgement& judgement : found) {
                captured_.CaptureJudged(judgement);
            }
        },
        [this](const std::string& path, bool held, const std::string& /*why*/) {
            c_.StatusBar1.SetPanelText(kMessagePanel,
                                       held ? "浏览器正独占缓存数据库，释放后再读取：" + path
                                            : "缓存数据库已可读取：" + path);
        });
}

void TForm_main::FileSystemWatcher1Problem(const TWatchProblem& problem) {
    // Told in the status bar, not in a box: watching goes on meanwhile where it can.
    Say(WatchProblemText(problem));
    if (!problem.Watching) {
        FileSystemWatcher1.SetActived(false);
        WatchContainers(false);
        c_.BitBtn1.SetCaption("开始监视");
    }
}

void TForm_main::Label3Click() {
    ShellOpen(std::string(kJobsPageUrl));
}

void TForm_main::Label4Click() {
    ShellOpen(std::string(kHomePageUrl));
}

void TForm_main::FileSystemWatcher1Change(TFileOperation fileOperation,
                                          const std::string& fileName1,
                                          const std::string& fileName2) {
    captured_.SetMask(c_.Edit1.Text());
    captured_.SetAllCreated(c_.CheckBox1.Checked());
    captured_.Capture(fileOperation, fileName1, fileName2);
    // A file holding many downloads, made while watched, is looked at from now on.
    if (fileOperation != opModified) {
        containers_.Add(fileName1);
        containers_.Add(fileName2);
    }
    // Any change beside a container (a blockfile cache's data files, an SQL shard written)
    // brings the quick looks at the containers back.
    containers_.Changed(fileName1);
    containers_.Changed(fileName2);
}

void TForm_main::Timer1Timer() {
    // A tick checks the whole list when it can, but keeps the window responsive with a long
    // one: at least kPruneMinimumChecks entries, then as many as fit in kPruneBudget, and the
    // next tick goes on from there.
    captured_.PruneSlice(kPruneBudget, kPruneMinimumChecks);
    // Cache entries the browser was still writing are listed once they can be judged.
    captured_.Recheck();
}

void TForm_main::ListBox1Click() {
    const int index = c_.ListBox1.ItemIndex();
    if (index < 0) {
        return;
    }
    ReadDetails(c_.ListBox1.Item(index));
}

void TForm_main::ReadDetails(const std::string& path) {
    // A browser's cache entry: what its body holds; a plain file: its tags by its extension.
    // Read beside the window, which says so meanwhile; only the entry still current when they
    // arrive has its facts shown.
    detailsOf_ = path;
    c_.StatusBar1.SetPanelText(0, kReading);
    for (int panel = 1; panel <= 3; ++panel) {
        c_.StatusBar1.SetPanelText(panel, "");
    }
    facts_.Read(path, LowerCase(c_.Edit1.Text()), true,
                [this](const std::string& read, const TMusicFacts& facts) {
                    const int now = c_.ListBox1.ItemIndex();
                    if (read == detailsOf_ && now >= 0 && c_.ListBox1.Item(now) == read) {
                        ShowDetails(facts);
                    }
                });
}

void TForm_main::DetailsFollowCurrent() {
    if (detailsOf_.empty()) {
        return; // the panels show no entry's details
    }
    const int now = c_.ListBox1.ItemIndex();
    const std::string current = now >= 0 ? c_.ListBox1.Item(now) : std::string();
    if (current == detailsOf_) {
        return;
    }
    if (!current.empty()) {
        ReadDetails(current); // a backend that hands "current" to a neighbour
        return;
    }
    detailsOf_.clear();
    for (int panel = 0; panel <= 3; ++panel) {
        c_.StatusBar1.SetPanelText(panel, "");
    }
}

void TForm_main::ShowDetails(const TMusicFacts& facts) {
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1fMB",
                  static_cast<double>(facts.Size) / 1048576.0);
    c_.StatusBar1.SetPanelText(0, "歌曲：" + facts.Tags.Title);
    c_.StatusBar1.SetPanelText(1, "艺术家：" + facts.Tags.Artist);
    c_.StatusBar1.SetPanelText(2, "专辑：" + facts.Tags.Album);
    c_.StatusBar1.SetPanelText(3, megabytes);
}

void TForm_main::BitBtn2Click() {
    if (c_.ListBox1.Count() == 0 || c_.ListBox1.ItemIndex() < 0) {
        return;
    }
    std::string path = c_.ListBox1.Item(c_.ListBox1.ItemIndex());
    if (!FileExists(path)) {
        return;
    }
    playing_ = ExtractFileName(path); // the entry as the list names it, for what is said of it
    c_.MediaPlayer1.Close();
    TMusicFacts entry;
    if (ReadEntryFacts(path, entry)) {
        // A player cannot read a body inside a cache entry: it plays a copy of the body.
        path = BodyToPlay(entry);
    }
    try {
        c_.MediaPlayer1.SetFileName(path);
        c_.MediaPlayer1.Open();
        c_.MediaPlayer1.Play();
    } catch (const std::exception& failure) {
        // The player cannot play it: hand it to the program the desktop associates with it,
        // and say so.
        const bool handedOn = ShellOpen(path);
        playSaid_ = PlayFailureText(playing_, failure.what(), handedOn);
        Say(playSaid_);
        return;
    }
    // What was said of an earlier track that failed is over (and only that).
    if (!playSaid_.empty() && c_.StatusBar1.PanelText(kMessagePanel) == playSaid_) {
        Say("");
    }
    playSaid_.clear();
}

void TForm_main::ListBox1DblClick() {
    BitBtn2Click();
}

void TForm_main::BitBtn5Click() {
    c_.MediaPlayer1.Stop();
}

void TForm_main::BitBtn4Click() {
    int renamed = 0;
    for (std::size_t i = c_.ListBox1.Count(); i-- > 0;) {
        const std::string entry = c_.ListBox1.Item(static_cast<long long>(i));
        if (ExtensionInMask(entry, LowerCase(c_.Edit1.Text()))) {
            continue;
        }
        // A browser's cache entry stays as it is: renamed, it would only damage the cache, and
        // it would not play either.
        if (ReadCacheEntry(entry).IsEntry()) {
            continue;
        }
        const std::string sniff = SniffedExt(entry);
        // Never replaces; a failure changes nothing.
        if (!sniff.empty() && RenameFile(entry, entry + sniff)) {
            ++renamed;
        }
    }
    Say("已更名" + std::to_string(renamed) + "个文件");
}

void TForm_main::Button1Click() {
    const std::string folder = GetCacheFolder();
    if (folder.empty()) {
        captured_.Clear();
        searchListed_ = 0;
        search_.Cancel();
        Say("找不到浏览器的缓存文件夹");
        return;
    }
    SearchMusic({folder});
}

void TForm_main::SearchMusic(std::vector<std::string> folders) {
    captured_.Clear();
    cachesKnown_ = false; // the browsers' caches are looked for again when a line needs them
    searchListed_ = 0;
    // The trees are walked on the search's own thread; what it finds is listed batch by batch,
    // and the list can be used meanwhile.
    Say("正在搜索音乐……");
    search_.Start(
        std::move(folders), c_.Edit1.Text(),
        [this](const std::vector<std::string>& paths) {
            for (const std::string& path : paths) {
                if (!captured_.IsListed(path)) {
                    captured_.Append(path);
                    ++searchListed_;
                }
            }
        },
        [this](const TSearchSummary& summary) { Say(SearchDoneText(searchListed_, summary)); });
}

void TForm_main::SearchFolder(const std::string& folder) {
    c_.Edit2.SetText(folder);
    SearchMusic({FolderOfBox(folder)});
}

std::vector<TBrowserCache> TForm_main::FoundCaches() const {
    return c_.FindCaches ? c_.FindCaches() : FindBrowserCaches();
}

void TForm_main::Button2Click() {
    const std::vector<TBrowserCache> caches = FoundCaches();
    const std::string defaultFolder = GetCacheFolder();
    std::vector<gui::TMenuItem> items;
    for (const TBrowserCache& cache : caches) {
        items.push_back({cache.Name + "\t" + cache.Path});
    }
    if (caches.empty()) {
        items.push_back({"未找到浏览器的缓存", false});
    }
    const std::size_t defaultLine = items.size();
    items.push_back({"默认缓存文件夹\t" + defaultFolder, !defaultFolder.empty()});
    const std::size_t pickLine = items.size();
    items.push_back({"选择文件夹…"});
    items.push_back({});
    const std::size_t searchLine = items.size();
    items.push_back({"在找到的所有缓存中搜索音乐", !caches.empty()});
    const std::size_t searchHereLine = items.size();
    items.push_back({"在此文件夹中搜索音乐", !c_.Edit2.Text().empty()});
    items.push_back({});
    const std::size_t autoSaveLine = items.size();
    // While on, the line is checked and names its folder.
    items.push_back({autoSaveFolder_.empty() ? "自动保存到…" : "自动保存到…\t" + autoSaveFolder_,
                     true, !autoSaveFolder_.empty()});

    const int chosen = c_.Button2Menu.Choose(items);
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= items.size() ||
        !items[static_cast<std::size_t>(chosen)].Enabled) {
        return;
    }
    const auto line = static_cast<std::size_t>(chosen);
    if (line < caches.size()) {
        c_.Edit2.SetText(caches[line].Path);
    } else if (line == defaultLine) {
        c_.Edit2.SetText(defaultFolder);
    } else if (line == pickLine) {
        std::string folder = FolderOfBox(c_.Edit2.Text());
        if (c_.Dialogs.SelectFolder(false, folder)) {
            c_.Edit2.SetText(folder);
        }
    } else if (line == autoSaveLine) {
        AutoSaveClick();
    } else if (line == searchHereLine) {
        SearchMusic({FolderOfBox(c_.Edit2.Text())});
    } else if (line == searchLine) {
        std::vector<std::string> folders;
        for (const TBrowserCache& cache : caches) {
            folders.push_back(cache.Path);
        }
        SearchMusic(std::move(folders));
    }
}

} // namespace sonavire
