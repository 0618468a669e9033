// The main window: its handlers, written once against the controls of gui/, and its form
// description.
#pragma once

#include "gui/Controls.h"
#include "gui/FormDescription.h"
#include "inspect/MusicFacts.h"
#include "util/BrowserCaches.h"
#include "watch/CacheSearch.h"
#include "watch/CaptureList.h"
#include "watch/ContainerWatch.h"
#include "watch/FactsReader.h"
#include "watch/FileSystemWatcher.h"
#include "watch/SaveThread.h"

#include <functional>
#include <string>
#include <string_view>

namespace sonavire {

// The status bar's panel for what the watcher and the search have to say (the first four show a
// file's details).
inline constexpr int kMessagePanel = 4;

// The two pages the link labels open.
inline constexpr std::string_view kJobsPageUrl = "https://www.sonavire.net/ku_type.asp?Ku_ID=6";
inline constexpr std::string_view kHomePageUrl = "https://www.sonavire.net/";

// The window's stored description: every control, its place and its texts.
const gui::TFormDesc& FormMainDescription();

// Opens a document or web address with the desktop's associated program.
using TShellOpenMethod = std::function<bool(const std::string& target, const std::string& params)>;

// What the form works through; a backend builds the controls from FormMainDescription().
struct TFormMainControls {
    gui::TListBox& ListBox1;
    gui::TEdit& Edit1;
    gui::TEdit& Edit2;
    gui::TCheckBox& CheckBox1;
    gui::TButton& BitBtn1;
    gui::TStatusBar& StatusBar1;
    gui::TMediaPlayer& MediaPlayer1;
    gui::TSaveDialog& SaveDialog1;
    gui::TDialogs& Dialogs;
    gui::TDropDownMenu& Button2Menu; // drops down below Button2, beside Edit2
    TPostToMainThread PostToMain;   // queues a call to the main thread's event loop, never blocking
    TShellOpenMethod ShellOpen;     // empty: the system's ShellOpen
    TChangePortFactory PortFactory; // empty: the platform's change port
    // The browsers' caches Button2 offers; empty: FindBrowserCaches().
    std::function<std::vector<TBrowserCache>()> FindCaches = {};
    // How the facts of a listed file are read (beside the window); empty: ReadMusicFacts.
    TFactsReader::TReadMethod ReadFacts = {};
};

class TForm_main {
public:
    explicit TForm_main(const TFormMainControls& controls);
    ~TForm_main();
    TForm_main(const TForm_main&) = delete;
    TForm_main& operator=(const TForm_main&) = delete;

    // The handler a control event runs (empty when the control has none for that event).
    std::function<void()> Handler(std::string_view control, gui::TEvent event);

    void FormCreate();
    void BitBtn1Click();
    void Label3Click();
    void Label4Click();
    void FileSystemWatcher1Change(TFileOperation fileOperation, const std::string& fileName1,
                                  const std::string& fileName2);
    // The watcher met a problem: shown in the status bar; when nothing can be watched any more
    // (the folder is missing or went away) watching stops and BitBtn1 offers to start again.
    void FileSystemWatcher1Problem(const TWatchProblem& problem);
    void Timer1Timer();
    void ListBox1Click();
    void BitBtn2Click();
    void ListBox1DblClick();
    void BitBtn5Click();
    void BitBtn3Click();
    void BitBtn4Click();
    void Button1Click();
    // The drop-down beside Edit2: the caches of the browsers found, each putting its folder in
    // Edit2 as typing would; the default cache folder (the one FormCreate puts there); the
    // folder picker (选择文件夹…); a search for music in every cache found, and one in the
    // folder Edit2 names; and auto-save (自动保存到…, checked while on).
    void Button2Click();
    // 自动保存到… chosen: while off, asks for a folder (the folder picker) and, once one is
    // chosen, saves each track the list holds into it as soon as it is whole, in the batch
    // copy's way (off again at every start: no setting is kept); while on, turns it off.
    void AutoSaveClick();

    // Puts `folder` in Edit2 and searches it for music, as 在此文件夹中搜索音乐 does (the window
    // started with a folder to search).
    void SearchFolder(const std::string& folder);

    // The captured-file list that ListBox1 shows.
    TCaptureList& CapturedFiles() { return captured_; }
    // 搜索音乐 is still finding files (its results reach the list as they are found).
    bool Searching() const { return search_.Running(); }
    // Facts asked for (details, descriptions) that have not reached the window yet.
    std::size_t FactsWaiting() const { return facts_.Waiting(); }
    // The folder tracks are saved into as they are caught; empty: auto-save is off.
    const std::string& AutoSaveFolder() const { return autoSaveFolder_; }
    // Auto-saves asked for that have not told the window their end yet.
    std::size_t SavesWaiting() const { return saves_.Waiting(); }

private:
    // Keeps ListBox1 in step with the captured-file list; an appended entry is described once
    // its facts are read, and again once the browser has finished one it was still writing.
    class TListMirror final : public TCaptureListener {
    public:
        TListMirror(const TCaptureList& list, gui::TListBox& box, TForm_main& form)
            : list_(list), box_(box), form_(form) {}
        void ItemAppended(std::size_t index) override {
            // While watching, the newest entry is kept in view, unless the user scrolled away
            // from the end of the list.
            const bool follow = form_.FileSystemWatcher1.Actived() && box_.LastInView();
            box_.Append(list_.Item(index));
            if (follow) {
                box_.ShowLast();
            }
            form_.Describe(list_.Item(index));
        }
        void ItemsDeleted(const std::vector<std::size_t>& descending) override {
            box_.DeleteDescending(descending);
            form_.DetailsFollowCurrent();
        }
        void Cleared() override {
            box_.Clear();
            form_.DetailsFollowCurrent();
        }
        void ItemFinished(std::size_t index) override {
            form_.Describe(list_.Item(index), true); // its parts may have come in place
        }

    private:
        const TCaptureList& list_;
        gui::TListBox& box_;
        TForm_main& form_;
    };

    // Tells `next` (the list's mirror) of every change to the list first, then saves what has
    // become a whole track while auto-save is on: an entry appended whole (plain files are),
    // or one listed before it was whole once it is.
    class TAutoSaver final : public TCaptureListener {
    public:
        TAutoSaver(const TCaptureList& list, TCaptureListener& next, TForm_main& form)
            : list_(list), next_(next), form_(form) {}
        void ItemAppended(std::size_t index) override;
        void ItemsDeleted(const std::vector<std::size_t>& descending) override {
            next_.ItemsDeleted(descending);
        }
        void Cleared() override { next_.Cleared(); }
        void ItemFinished(std::size_t index) override;

    private:
        const TCaptureList& list_;
        TCaptureListener& next_;
        TForm_main& form_;
    };

    // Saves the whole track `path` into the auto-save folder beside the window, and says what
    // became of it.
    void AutoSave(const std::string& path);
    bool ShellOpen(const std::string& target);
    // Puts `text` in the message panel (empty: clears it).
    void Say(const std::string& text);
    // Shows the details of `path` once read, saying 正在读取… meanwhile.
    void ReadDetails(const std::string& path);
    // The details panels follow the current entry once it changes or goes without a click (the
    // list was pruned or emptied): they show the new current entry's details, or none.
    void DetailsFollowCurrent();
    // Shows in a cache entry's line what its body holds and where it came from, once its facts
    // are read (`anew`: read again, not as they were kept).
    void Describe(const std::string& path, bool anew = false);
    // The browsers' caches (those the form was given to find, else FindBrowserCaches()).
    std::vector<TBrowserCache> FoundCaches() const;
    void ShowDetails(const TMusicFacts& facts);
    void CopyOne();
    void CopySelected();
    // A copy of a cache entry's body in the temporary folder, for the player; the one made
    // before goes.
    std::string BodyToPlay(const TMusicFacts& entry);
    void DropPlayCopy();
    // 搜索音乐 over `folders`, one after the other: the list is emptied first.
    void SearchMusic(std::vector<std::string> folders);
    // Starts or stops looking at the files below the watched folder that hold many downloads.
    void WatchContainers(bool on);

    TFormMainControls c_;
    TCaptureList captured_;
    TListMirror mirror_;
    std::string playCopy_;         // the body copy the player was last given
    std::string playing_;          // the file name of the entry last played, for what is said
    std::string playSaid_;         // what the message panel was told of a track that failed
    std::string detailsOf_;        // the entry the details panels show or are reading; empty: none
    TCacheSearch search_;          // 搜索音乐, on a thread of its own
    std::size_t searchListed_ = 0; // entries the search under way has added to the list
    TFactsReader facts_; // the details and the entries' descriptions, on a thread of its own
    TContainerWatch containers_; // files holding many downloads, while watching
    // The browsers' caches the lines name, looked for when a line first needs them after a
    // search or a watch started.
    std::vector<TBrowserCache> caches_;
    bool cachesKnown_ = false;
    TAutoSaver autoSaver_;       // the list's listener: the mirror, then auto-save
    std::string autoSaveFolder_; // where caught tracks are saved; empty: off
    std::string autoSaveLast_;   // the folder auto-save last had, where the picker starts
    TSaveThread saves_;          // auto-save's copies, on a thread of their own

public:
    // Last, so that it stops first: no event reaches a half-destroyed form.
    TFileSystemWatcher FileSystemWatcher1;
};

} // namespace sonavire
