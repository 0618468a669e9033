// The main window's handlers through the in-memory backend, on real temporary files.
#include "AsfBuilder.h"
#include "CacheEntryBuilder.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#if SONAVIRE_MEDIA_BUILD
#include "SqlCacheBuilder.h"
#endif
#include "StreamMediaBuilder.h"
#include "TestSupport.h"
#include "cache/CacheEntry.h"
#include "cache/ProcessCaches.h"
#include "front/memory/MemoryControls.h"
#include "ui/Unit_main.h"
#include "util/zepFile.h"
#include "watch/MainQueue.h"

#ifdef _WIN32
#include "Win32TestSupport.h"
#endif

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

const std::string kAudio(400, '\xFF'); // stands for MPEG frames

std::string Mp3WithId3v2(const std::string& trailer) {
    return "ID3\x03\x00" + kAudio + trailer;
}

#ifdef _WIN32
// Points the cache-folder lookup at a folder of the test's for as long as it lives: the
// "Shell Folders" key of a scratch HKEY_CURRENT_USER records it.
class TCacheFolder {
public:
    explicit TCacheFolder(const std::string& folder) {
        win32test::TScratchUserKey::SetCacheFolder(folder);
    }
    // No cache folder at all.
    TCacheFolder() = default;

private:
    win32test::TScratchUserKey registry_;
};
#else
// Points the cache-folder lookup at a folder of the test's for as long as it lives.
class TCacheFolder {
public:
    explicit TCacheFolder(const std::string& folder) {
        Save("XDG_CACHE_HOME", xdg_);
        Save("HOME", home_);
        setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
    // No cache folder at all.
    TCacheFolder() {
        Save("XDG_CACHE_HOME", xdg_);
        Save("HOME", home_);
        unsetenv("XDG_CACHE_HOME");
        unsetenv("HOME");
    }
    ~TCacheFolder() {
        Restore("XDG_CACHE_HOME", xdg_);
        Restore("HOME", home_);
    }

private:
    static void Save(const char* name, std::optional<std::string>& slot) {
        const char* value = std::getenv(name);
        slot = value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void Restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> xdg_, home_;
};
#endif

class FormTest : public ::testing::Test {
protected:
    FormTest() {
        const gui::TFormDesc& desc = FormMainDescription();
        edit1.SetText(std::string(desc.Find("Edit1")->Text));
        edit2.SetText(std::string(desc.Find("Edit2")->Text));
        bitBtn1.SetCaption(std::string(desc.Find("BitBtn1")->Text));
        MakeForm({});
    }

    // A new form over the same controls, its watcher on ports from `portFactory`.
    void MakeForm(TChangePortFactory portFactory) {
        form.reset();
        form = std::make_unique<TForm_main>(TFormMainControls{
            list, edit1, edit2, checkBox1, bitBtn1, statusBar1, player, saveDialog, dialogs,
            cacheMenu, [this](std::function<void()> call) { queue.Post(std::move(call)); },
            [this](const std::string& target, const std::string& params) {
                opened.push_back(target + (params.empty() ? "" : " " + params));
                return desktopOpens;
            },
            std::move(portFactory), [this] { return caches; },
            [this](const std::string& path, const std::string& lowerMask) {
                {
                    const std::lock_guard<std::mutex> lock(factsReadsLock);
                    ++factsReads[path];
                }
                return ReadMusicFacts(path, lowerMask);
            }});
    }
    // How many times the facts of `path` were read (on the facts reader's thread).
    int FactsReads(const std::string& path) {
        const std::lock_guard<std::mutex> lock(factsReadsLock);
        return factsReads[path];
    }

    // What the backend does for a control event: run its handler, errors to the error box.
    void Fire(std::string_view control, gui::TEvent event = gui::TEvent::Click) {
        const auto handler = form->Handler(control, event);
        ASSERT_TRUE(handler) << control;
        gui::RunHandler(dialogs, handler);
    }
    std::string File(const std::string& name, const std::string& content = "x") {
        const std::string path = dir / name;
        test::WriteFile(path, content);
        return path;
    }
    void List(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            form->CapturedFiles().Append(p);
        }
    }
    // What a click on the list does: the current entry's details, read beside the window and
    // waited for here.
    void ShowDetails() {
        Fire("ListBox1");
        ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    }
    // 搜索音乐, waited for to its end.
    void Search() {
        Fire("Button1");
        ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    }
    bool WaitForCount(std::size_t count) {
        return queue.RunUntil([&] { return list.Count() == count; }, 10s);
    }
    std::vector<std::string> Panels() const {
        return {statusBar1.PanelText(0), statusBar1.PanelText(1), statusBar1.PanelText(2),
                statusBar1.PanelText(3)};
    }

    TTempDir dir;
    TMainQueue queue;
    memory::TMemoryListBox list;
    memory::TMemoryEdit edit1, edit2;
    memory::TMemoryCheckBox checkBox1;
    memory::TMemoryButton bitBtn1;
    memory::TMemoryStatusBar statusBar1{
        FormMainDescription().Find("StatusBar1")->PanelWidths.size()};
    memory::TMemoryMediaPlayer player;
    memory::TMemorySaveDialog saveDialog;
    memory::TMemoryDialogs dialogs;
    memory::TMemoryDropDownMenu cacheMenu;
    std::vector<TBrowserCache> caches; // what the form finds as the browsers' caches
    std::vector<std::string> opened;
    bool desktopOpens = true; // whether the desktop has a program for what it is given
    std::mutex factsReadsLock;
    std::map<std::string, int> factsReads;
    std::unique_ptr<TForm_main> form;
};

TEST_F(FormTest, StartUpFillsTheFolderBoxAndShowsTheSlogan) {
    {
        TCacheFolder cache(dir.Path());
        form->FormCreate();
        EXPECT_EQ(edit2.Text(), dir.Path());
    }
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(statusBar1.PanelText(2), "聪明人用软件来替自己工作");
    TCacheFolder none;
    form->FormCreate();
    EXPECT_EQ(edit2.Text(), ""); // not the design text "c:\"
}

#ifndef _WIN32
// A run that was killed leaves the copy it played from in the temporary folder: the next run
// removes such copies once they are an hour old, and leaves a younger one (another window may
// be playing it).
TEST_F(FormTest, StartingRemovesPlayCopiesThatAKilledRunLeft) {
    TTempDir temporary;
    const std::string stale = temporary / ".sonavire-0123456789abcdef.opus";
    const std::string young = temporary / ".sonavire-fedcba9876543210.mp3";
    const std::string other = temporary / "notes.opus";
    for (const std::string& file : {stale, young, other}) {
        test::WriteFile(file, "music");
    }
    for (const std::string& file : {stale, other}) {
        std::filesystem::last_write_time(
            std::filesystem::path(std::u8string(file.begin(), file.end())),
            std::filesystem::file_time_type::clock::now() - 2h);
    }
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    MakeForm({});
    if (saved != nullptr) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_FALSE(FileExists(stale));
    EXPECT_TRUE(FileExists(young));
    EXPECT_TRUE(FileExists(other));
}
#endif

TEST_F(FormTest, MonitoringCapturesNewMusicOnceAndPrunesWhatIsGone) {
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    EXPECT_EQ(bitBtn1.Caption(), "中止监视");
    EXPECT_TRUE(form->FileSystemWatcher1.Actived());

    test::MakeFolder(dir / "sub");
    const std::string song = File("sub/song.MP3");
    File("sub/page.html");
    ASSERT_TRUE(WaitForCount(1));
    EXPECT_EQ(list.Items(), std::vector<std::string>{song});
    // Reported again (changed, renamed to itself in another case): still one entry.
    form->FileSystemWatcher1Change(opModified, song, "");
    form->FileSystemWatcher1Change(opAdded, dir / "sub/SONG.mp3", "");
    EXPECT_EQ(list.Count(), 1u);

    // Renaming a partial download to a music name captures the new name.
    const std::string partial = File("sub/dl.part");
    std::filesystem::rename(partial, dir / "sub/dl.mp3");
    ASSERT_TRUE(WaitForCount(2));
    EXPECT_EQ(list.Items()[1], dir / "sub/dl.mp3");

    test::RemoveFile(song);
    Fire("BitBtn1");
    EXPECT_EQ(bitBtn1.Caption(), "开始监视");
    EXPECT_FALSE(form->FileSystemWatcher1.Actived());
    form->Timer1Timer();
    EXPECT_EQ(list.Items(), std::vector<std::string>{dir / "sub/dl.mp3"});
}

#ifdef __linux__
// The inotify port tells a deleted folder from a moved one; the Windows port tells only that it
// can no longer read the folder.
TEST_F(FormTest, TheWatchedFolderGoingAwayIsShownAndMonitoringStops) {
    if (test::RunningUnderWine()) {
        GTEST_SKIP() << "Wine's ReadDirectoryChangesW does not end a read whose folder was "
                        "deleted or moved: the watch goes quiet without telling";
    }
    const struct {
        bool Deleted;
        const char* Said;
    } kCases[] = {{true, "监视的文件夹已不存在："}, {false, "监视的文件夹已被移动或改名："}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Said);
        const std::string watched = dir / (c.Deleted ? "deleted" : "moved");
        test::MakeFolder(watched);
        edit2.SetText(watched);
        Fire("BitBtn1");
        ASSERT_EQ(bitBtn1.Caption(), "中止监视");
        if (c.Deleted) {
            test::RemoveTree(watched);
        } else {
            std::filesystem::rename(watched, watched + "-elsewhere");
        }
        ASSERT_TRUE(queue.RunUntil([&] { return bitBtn1.Caption() == "开始监视"; }, 10s));
        EXPECT_FALSE(form->FileSystemWatcher1.Actived());
        EXPECT_EQ(statusBar1.PanelText(kMessagePanel), c.Said + watched + kPathSeparator);
        EXPECT_TRUE(dialogs.Infos.empty());
        EXPECT_TRUE(dialogs.Errors.empty());
        // The button starts watching again, as ever.
        test::MakeFolder(watched);
        Fire("BitBtn1");
        EXPECT_EQ(bitBtn1.Caption(), "中止监视");
        Fire("BitBtn1");
    }
}
#endif

TEST_F(FormTest, AFolderThatCannotBeWatchedIsShownAndMonitoringDoesNotStart) {
    edit2.SetText(dir / "missing");
    Fire("BitBtn1");
    EXPECT_EQ(bitBtn1.Caption(), "开始监视");
    EXPECT_FALSE(form->FileSystemWatcher1.Actived());
    // Why, in the window's words: the folder is missing, or it is a file.
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel),
              "无法监视文件夹：" + dir / "missing" + "（文件夹不存在）");
    EXPECT_TRUE(dialogs.Errors.empty());
    edit2.SetText(File("file.mp3"));
    Fire("BitBtn1");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel),
              "无法监视文件夹：" + dir / "file.mp3" + "（不是文件夹）");
    // The message goes when a later watch starts.
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    EXPECT_EQ(bitBtn1.Caption(), "中止监视");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "");
}

// A change port that tells the given problem on its first wait and then only waits.
class TProblemPort final : public TChangePort {
public:
    explicit TProblemPort(TWatchProblem problem) : problem_(std::move(problem)) {}
    TOpenResult Open(const std::string&) override { return TOpenResult::Ok; }
    bool Bind(std::uintptr_t) override { return true; }
    bool Read(std::span<std::uint8_t>, bool, std::uint32_t) override { return true; }
    TCompletion Wait() override {
        if (!told_) {
            told_ = true;
            ReportProblem(problem_);
        }
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return closed_ || wakeups_ > 0; });
        wakeups_ -= wakeups_ > 0 ? 1 : 0;
        return {};
    }
    void PostWakeup() override {
        std::lock_guard lock(mutex_);
        ++wakeups_;
        woken_.notify_all();
    }
    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        woken_.notify_all();
    }

private:
    TWatchProblem problem_;
    bool told_ = false;
    std::mutex mutex_;
    std::condition_variable woken_;
    int wakeups_ = 0;
    bool closed_ = false;
};

TEST_F(FormTest, WatcherProblemsThatLeaveWatchingOnAreShownInTheStatusBar) {
    using enum TWatchProblemKind;
    const struct {
        TWatchProblemKind Kind;
        const char* Said;
    } kCases[] = {
        {WatchLimit,
         "已达到系统可监视文件夹数的上限（fs.inotify.max_user_watches），部分文件夹未被监视"},
        {ChangesLost, "有变化丢失"},
        {Rescanning, "有变化丢失，正在重新扫描"},
        {TooDeep, "部分文件夹层次太深，未被监视：/w/deep"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Said);
        const TWatchProblem problem{c.Kind, "in English", "/w/deep", true};
        MakeForm([problem] { return std::make_shared<TProblemPort>(problem); });
        statusBar1.SetPanelText(kMessagePanel, "");
        edit2.SetText(dir.Path());
        Fire("BitBtn1");
        ASSERT_TRUE(
            queue.RunUntil([&] { return !statusBar1.PanelText(kMessagePanel).empty(); }, 10s));
        EXPECT_EQ(statusBar1.PanelText(kMessagePanel), c.Said);
        EXPECT_EQ(bitBtn1.Caption(), "中止监视"); // watching goes on where it can
        EXPECT_TRUE(form->FileSystemWatcher1.Actived());
        EXPECT_TRUE(dialogs.Infos.empty());
        Fire("BitBtn1");
    }
}

TEST_F(FormTest, TheMaskAndTheAllFilesFlagAreReadAtEachEvent) {
    const std::string noExt = File("f_000123");
    const std::string ogg = File("a.ogg");
    form->FileSystemWatcher1Change(opAdded, noExt, "");
    EXPECT_EQ(list.Count(), 0u);
    checkBox1.SetChecked(true);
    form->FileSystemWatcher1Change(opAdded, noExt, "");
    edit1.SetText("*.OGG");
    form->FileSystemWatcher1Change(opAdded, ogg, "");
    EXPECT_EQ(list.Items(), (std::vector<std::string>{noExt, ogg}));
}

TEST_F(FormTest, DetailsPaneShowsTagsAndSize) {
    struct TCase {
        const char* Name;
        std::string Content;
        std::vector<std::string> Panels;
    } const cases[] = {
        {"tagged.mp3",
         kAudio + test::Id3v1Trailer("Title", "Artist", "Album"),
         {"歌曲：Title", "艺术家：Artist", "专辑：Album", "0.0MB"}},
        {"untagged.mp3", kAudio, {"歌曲：未知", "艺术家：未知", "专辑：未知", "0.0MB"}},
        {"tone.wav",
         test::ReadFile(test::DataFile("tone.wav")),
         {"歌曲：", "艺术家：", "专辑：", "0.0MB"}},
        {"song.WMA",
         test::ReadFile(test::DataFile("tagged.wma")),
         {"歌曲：Test Title", "艺术家：Test Artist", "专辑：Test Album", "0.0MB"}},
        {"big.wav",
         std::string(3 * 1048576 + 524288, '\0'),
         {"歌曲：", "艺术家：", "专辑：", "3.5MB"}},
    };
    for (const TCase& c : cases) {
        List({File(c.Name, c.Content)});
        list.Click(static_cast<int>(list.Count() - 1));
        ShowDetails();
        EXPECT_EQ(Panels(), c.Panels) << c.Name;
    }
    // A file deleted after it was listed: its size reads 0.0MB, the tag texts stay empty.
    List({dir / "gone.mp3"});
    statusBar1.SetPanelText(3, "9.9MB");
    list.Click(static_cast<int>(list.Count() - 1));
    ShowDetails();
    EXPECT_EQ(statusBar1.PanelText(3), "0.0MB");
    // Sizes of 2 GiB and more show whole (a sparse file: no disk space taken).
    test::MakeSparseFile(dir / "huge.wav", std::int64_t{3} << 30);
    List({dir / "huge.wav"});
    list.Click(static_cast<int>(list.Count() - 1));
    ShowDetails();
    EXPECT_EQ(statusBar1.PanelText(3), "3072.0MB");
    // Without a current entry nothing changes.
    list.Click(-1);
    statusBar1.SetPanelText(0, "kept");
    ShowDetails();
    EXPECT_EQ(statusBar1.PanelText(0), "kept");
}

TEST_F(FormTest, PlayingFallsBackToTheAssociatedProgram) {
    const std::string good = File("good.mp3");
    const std::string bad = File("bad.wma");
    List({good, bad, dir / "deleted.mp3"});
    player.CanPlay = [&](const std::string& f) { return f == good; };

    list.Click(0);
    Fire("BitBtn2");
    EXPECT_EQ(player.Log, (std::vector<std::string>{"close", "open " + good, "play"}));
    EXPECT_TRUE(opened.empty());

    list.Click(1);
    Fire("ListBox1", gui::TEvent::DblClick); // a double-click plays exactly as the button does
    EXPECT_EQ(opened, std::vector<std::string>{bad});
    EXPECT_TRUE(dialogs.Errors.empty());
    // The message panel says the player could not, and why.
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel),
              "无法播放：bad.wma（cannot open " + bad + "），已交给关联的程序");

    player.Log.clear();
    list.Click(2); // its file is gone: nothing happens
    Fire("BitBtn2");
    list.Click(-1);
    Fire("BitBtn2");
    EXPECT_TRUE(player.Log.empty());
    EXPECT_EQ(opened.size(), 1u);
}

// Playing that fails where no program takes the file either, or once it plays (the sound
// server gone), says so in the message panel; a track that plays clears what was said.
TEST_F(FormTest, PlaybackThatFailsSaysSo) {
    const std::string song = File("song.mp3");
    const std::string notes = File("notes.wma");
    List({song, notes});
    player.CanPlay = [&](const std::string& f) { return f == song; };
    desktopOpens = false;
    list.Click(1);
    Fire("BitBtn2");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel),
              "无法播放：notes.wma（cannot open " + notes + "）");
    list.Click(0);
    Fire("BitBtn2");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "");
    player.FailWhilePlaying("no sound server");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "无法播放：song.mp3（no sound server）");
    EXPECT_TRUE(dialogs.Errors.empty());
    // A track that plays leaves what another part of the window said.
    statusBar1.SetPanelText(kMessagePanel, "有变化丢失");
    Fire("BitBtn2");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "有变化丢失");
}

TEST_F(FormTest, StoppingWithNothingOpenReportsTheMediaError) {
    Fire("BitBtn5");
    EXPECT_EQ(dialogs.Errors, std::vector<std::string>{"没有打开的 MCI 设备"});
    const std::string good = File("good.mp3");
    List({good});
    list.Click(0);
    Fire("BitBtn2");
    EXPECT_TRUE(player.IsOpen());
    Fire("BitBtn5");
    EXPECT_EQ(player.Log.back(), "stop");
    EXPECT_EQ(dialogs.Errors.size(), 1u);
}

TEST_F(FormTest, SingleCopyProposesAnArtistTitleName) {
    TTempDir out;
    struct TCase {
        const char* Name;
        std::string Content;
        const char* Proposed;
    } const cases[] = {
        {"a.mp3", kAudio + test::Id3v1Trailer("T", "A", "B"), "A-T.mp3"},
        {"b.mp3", kAudio, "未知-未知.mp3"},
        {"c.wma", "not an asf header", "c.wma"},
        {"d.WMA", test::ReadFile(test::DataFile("tagged.wma")), "Test Artist-Test Title.wma"},
        {"e.wav", kAudio, "e.wav"},
        // Made safe by the naming rules (tests/CopyNames_test.cpp has them all).
        {"f.mp3", kAudio + test::Id3v1Trailer("../../x", "AC/DC", ""), "AC_DC-.._.._x.mp3"},
        // Without a music extension: read as its first bytes show.
        {"g.dat", Mp3WithId3v2(test::Id3v1Trailer("T", "A", "")), "A-T.mp3"},
    };
    for (const TCase& c : cases) {
        form->CapturedFiles().Clear();
        List({File(c.Name, c.Content)});
        list.Click(0);
        saveDialog.Answer = out / c.Proposed;
        dialogs.Infos.clear();
        Fire("BitBtn3");
        EXPECT_EQ(saveDialog.ProposedName, c.Proposed) << c.Name;
        EXPECT_EQ(test::ReadFile(out / c.Proposed), c.Content);
        EXPECT_EQ(dialogs.Infos, std::vector<std::string>{"复制完成"});
    }
}

TEST_F(FormTest, SingleCopyReplacesTheChosenFileStaysQuietOnCancelAndSaysWhyItFailed) {
    TTempDir out;
    const std::string source = File("a.wav", "new content");
    const std::string target = out / "a.wav";
    test::WriteFile(target, "old content");
    List({source});
    list.Click(0);
    saveDialog.Answer = target;
    Fire("BitBtn3");
    EXPECT_EQ(test::ReadFile(target), "new content");

    dialogs.Infos.clear();
    saveDialog.Answer = "";
    Fire("BitBtn3");
    EXPECT_TRUE(dialogs.Infos.empty());
    EXPECT_TRUE(dialogs.Errors.empty());
    // A copy that fails says so in the error box: which file, and the system's reason.
    const std::string nowhere = out / "no/such/folder/a.wav";
    saveDialog.Answer = nowhere;
    Fire("BitBtn3");
    EXPECT_TRUE(dialogs.Infos.empty());
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    // In Chinese, with the system's own words in brackets.
    const std::string said = "无法创建：" + nowhere + "（";
    EXPECT_EQ(dialogs.Errors[0].substr(0, said.size()), said) << dialogs.Errors[0];
    EXPECT_GT(dialogs.Errors[0].size(), said.size() + 4) << dialogs.Errors[0];
}

TEST_F(FormTest, SingleCopyWithoutACurrentEntryReportsTheIndexError) {
    List({File("a.mp3")});
    list.Click(-1);
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Errors, std::vector<std::string>{"列表索引越界 (-1)"});
    EXPECT_EQ(saveDialog.Runs, 0);
}

TEST_F(FormTest, BatchCopyNamesEachFileAndNeverOverwrites) {
    TTempDir out;
    const std::string tagged = Mp3WithId3v2(test::Id3v1Trailer("T", "A", ""));
    const std::vector<std::string> entries = {
        File("f_0001", tagged),           // no extension, ID3v2 at the start: A-T.mp3
        File("tone.wav", "RIFF....WAVE"), // keeps its name
        File("x1.mp3", kAudio),           // no trailer: 未知-未知.mp3
        File("x2.mp3", kAudio + "2"),     // the same name again (other bytes): numbered
        File("evil.mp3", kAudio + test::Id3v1Trailer("../../escape", "..", "")),
        File("unselected.mp3", kAudio),
        File("f_0002", "MZ executable"), // sniffed as .exe, copied under that name
    };
    List(entries);
    test::WriteFile(out / "tone.wav", "already there");
    list.Click(0);
    for (std::size_t i : {1u, 2u, 3u, 4u, 6u}) {
        list.AddToSelection(i);
    }
    dialogs.FolderAnswer = out.Path();
    Fire("BitBtn3");

    EXPECT_EQ(dialogs.FolderStart, ""); // the picker starts from no folder
    EXPECT_EQ(dialogs.Infos, std::vector<std::string>{"成功复制6个文件"});
    EXPECT_EQ(test::ReadFile(out / "A-T.mp3"), tagged);
    EXPECT_EQ(test::ReadFile(out / "tone.wav"), "already there");
    EXPECT_EQ(test::ReadFile(out / "tone (2).wav"), "RIFF....WAVE");
    EXPECT_EQ(test::ReadFile(out / "未知-未知.mp3"), kAudio);
    EXPECT_EQ(test::ReadFile(out / "未知-未知 (2).mp3"), kAudio + "2");
    // "..-../../escape": separators made safe, and on Linux a leading dot would hide the copy.
    EXPECT_TRUE(
        FileExists(out / (kLeadingDotHides ? "_..-.._.._escape.mp3" : "..-.._.._escape.mp3")));
    EXPECT_TRUE(FileExists(out / "f_0002.exe"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 7u); // six copies and the file that was there; nothing outside the folder
    EXPECT_FALSE(FileExists(dir / "escape.mp3"));
}

#ifndef _WIN32 // pipes and device files as names in a folder are a POSIX matter
TEST_F(FormTest, OnlyRegularFilesAndLinksToThemAreCapturedAndKeptListed) {
    test::MakeSpecialFiles(dir.Path(), ".mp3");
    checkBox1.SetChecked(true); // every created file: still not pipes, sockets or devices
    for (const char* name : {"fifo.mp3", "socket.mp3", "zero.mp3", "dangling.mp3", "link.mp3"}) {
        form->FileSystemWatcher1Change(opAdded, dir / name, "");
    }
    EXPECT_EQ(list.Items(), std::vector<std::string>{dir / "link.mp3"});
    // Its name comes to hold a pipe: gone from the list at the next tick.
    test::RemoveFile(dir / "link.mp3");
    ASSERT_EQ(mkfifo((dir / "link.mp3").c_str(), 0600), 0);
    form->Timer1Timer();
    EXPECT_EQ(list.Count(), 0u);
}

TEST_F(FormTest, PipesAndLinksToDevicesNeitherBlockNorStream) {
    TTempDir out;
    const std::string fifo = dir / "fifo.mp3";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string random = dir / "random";
    std::filesystem::create_symlink("/dev/urandom", random);
    const std::string zero = dir / "zero.wma";
    std::filesystem::create_symlink("/dev/zero", zero);
    List({fifo, random, zero});
    // In a child process with a time and file-size limit: a handler that blocks or copies a
    // device for ever fails the comparison instead of hanging the run or filling the disk.
    const std::string seen = test::RunBounded([&] {
        std::string text;
        for (int i = 0; i < 3; ++i) {
            list.Click(i);
            ShowDetails();
            text += statusBar1.PanelText(0) + statusBar1.PanelText(3) + "|";
            saveDialog.Answer = out / ("single" + std::to_string(i));
            Fire("BitBtn3");
        }
        for (std::size_t i = 0; i < 3; ++i) {
            list.AddToSelection(i);
        }
        dialogs.FolderAnswer = out.Path();
        Fire("BitBtn3");
        Fire("BitBtn4");
        for (const std::string& info : dialogs.Infos) {
            text += info;
        }
        return text + "|" + std::to_string(dialogs.Errors.size()) + " errors";
    });
    // Each copy fails at once and says so: the single ones in the error box, the batch by name.
    const std::string status =
        "歌曲：0.0MB|歌曲：0.0MB|歌曲：0.0MB|成功复制0个文件\n未能复制3个文件：";
    EXPECT_EQ(seen.substr(0, status.size()), status) << seen;
    for (const std::string& name : {fifo, random, zero}) {
        EXPECT_NE(seen.find("\n" + name + "：无法读取：" + name + "（不是普通文件）"),
                  std::string::npos)
            << seen;
    }
    EXPECT_EQ(seen.substr(seen.size() - 9), "|3 errors") << seen;
    EXPECT_TRUE(std::filesystem::is_empty(out.Path()));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_symlink(random));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(random + ".mp3")));
}
#endif

TEST_F(FormTest, BatchCopyFitsLongNamesNumbersAnyTakenNameAndNamesWhatItCouldNotCopy) {
    TTempDir out;
    // Tags of 250 characters each: a name of 1,505 bytes, cut at a character to fit 255.
    const std::u16string title(250, u'歌');
    const std::u16string artist(250, u'艺');
    const std::string longTags = test::TAsf().Audio().Content(title, artist).Bytes();
    const std::string takenByFolder = kAudio + test::Id3v1Trailer("T", "A", "");
    const std::string takenByLink = kAudio + test::Id3v1Trailer("T", "B", "");
    const std::string gone = File("gone.mp3");
    // A name of 255 bytes that gains the extension its content shows.
    const std::string longName = File(std::string(255, 'n'), "MZ executable");
    // The second long one holds other bytes, so that it is copied beside the first.
    List({File("long1.wma", longTags), File("long2.wma", longTags + "2"),
          File("a.mp3", takenByFolder), File("b.mp3", takenByLink), gone, longName});
    test::MakeFolder(out / "A-T.mp3");
#ifndef _WIN32 // links need a privilege on Windows
    std::filesystem::create_symlink(out / "nowhere", std::filesystem::path(out / "B-T.mp3"));
#endif
    std::filesystem::remove(std::filesystem::path(gone));
    list.Click(0);
    for (std::size_t i = 1; i < 6; ++i) {
        list.AddToSelection(i);
    }
    dialogs.FolderAnswer = out.Path();
    Fire("BitBtn3");

    ASSERT_EQ(dialogs.Infos.size(), 1u);
    const std::string said = dialogs.Infos[0];
    const std::string summary =
        "成功复制5个文件\n未能复制1个文件：\n" + gone + "：无法读取：" + gone;
    EXPECT_EQ(said.substr(0, summary.size()), summary) << said;
    EXPECT_GT(said.size(), summary.size()) << "the reason is missing";
    EXPECT_EQ(test::ReadFile(out / "A-T (2).mp3"), takenByFolder);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(out / "A-T.mp3")));
#ifndef _WIN32
    EXPECT_EQ(test::ReadFile(out / "B-T (2).mp3"), takenByLink);
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::path(out / "B-T.mp3")));
#endif
    EXPECT_EQ(test::ReadFile(out / (std::string(251, 'n') + ".exe")), "MZ executable");
    std::vector<std::string> longNames;
    for (const auto& e : std::filesystem::directory_iterator(out.Path())) {
        const std::u8string name = e.path().filename().u8string();
        if (name.size() > 20 && name.front() != u8'n') {
            longNames.emplace_back(name.begin(), name.end());
        }
    }
    std::sort(longNames.begin(), longNames.end());
    ASSERT_EQ(longNames.size(), 2u);
    // 83 whole characters of the artist (249 bytes) and ".wma"; numbered, one character less.
    std::string artist83;
    for (int i = 0; i < 83; ++i) {
        artist83 += "艺";
    }
    const std::string artist82 = artist83.substr(0, artist83.size() - 3);
    EXPECT_EQ(longNames, (std::vector<std::string>{artist82 + " (2).wma", artist83 + ".wma"}));
    EXPECT_EQ(test::ReadFile(out / longNames[0]), longTags + "2");
    EXPECT_EQ(test::ReadFile(out / longNames[1]), longTags);
}

// A file the folder holds already, byte for byte (under its name or a numbered one), is not
// copied again: it counts as copied, and the message says so. A namesake of other bytes is
// still copied beside them.
TEST_F(FormTest, BatchCopySkipsWhatTheFolderHoldsAlready) {
    TTempDir out;
    const std::string song = kAudio + test::Id3v1Trailer("晴天", "周杰伦", "");
    const std::string other = kAudio + "other" + test::Id3v1Trailer("晴天", "周杰伦", "");
    const std::string third = kAudio + "third" + test::Id3v1Trailer("晴天", "周杰伦", "");
    test::WriteFile(out / "周杰伦-晴天.mp3", other);
    test::WriteFile(out / "周杰伦-晴天 (2).mp3", song);
    List({File("a.mp3", song), File("b.mp3", song), File("c.mp3", third)});
    list.Click(0);
    list.AddToSelection(1);
    list.AddToSelection(2);
    dialogs.FolderAnswer = out.Path();
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos, std::vector<std::string>{
                                 "成功复制3个文件（其中2个在文件夹中已有相同的文件，未再复制）"});
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out.Path())) {
        const std::u8string name = e.path().filename().u8string();
        names.emplace(name.begin(), name.end());
    }
    EXPECT_EQ(names, (std::set<std::string>{"周杰伦-晴天.mp3", "周杰伦-晴天 (2).mp3",
                                            "周杰伦-晴天 (3).mp3"}));
    EXPECT_EQ(test::ReadFile(out / "周杰伦-晴天 (3).mp3"), third);
}

TEST_F(FormTest, CancellingTheFolderPickerCopiesNothing) {
    List({File("a.mp3"), File("b.mp3")});
    list.Click(0);
    list.AddToSelection(1);
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos, std::vector<std::string>{"成功复制0个文件"});
}

TEST_F(FormTest, RestoringExtensionsRenamesByContentAndNeverReplaces) {
    const std::string id3 = File("f_1", "ID3\x03 tag");
    const std::string exe = File("f_2", "MZ");
    const std::string mp3 = File("song.mp3", "ID3 but already named");
    const std::string unknown = File("data.bin", "nothing known");
    const std::string blocked = File("f_3", "ID3 blocked");
    File("f_3.mp3", "a file already has the name");
    List({id3, exe, mp3, unknown, blocked});
    Fire("BitBtn4");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "已更名2个文件");
    EXPECT_TRUE(FileExists(id3 + ".mp3"));
    EXPECT_FALSE(FileExists(id3));
    EXPECT_TRUE(FileExists(exe + ".exe"));
    EXPECT_TRUE(FileExists(mp3));
    EXPECT_FALSE(FileExists(mp3 + ".mp3"));
    EXPECT_TRUE(FileExists(unknown));
    EXPECT_EQ(test::ReadFile(blocked), "ID3 blocked");
    EXPECT_EQ(test::ReadFile(blocked + ".mp3"), "a file already has the name");
    // The entries themselves are left for the timer to prune.
    EXPECT_EQ(list.Count(), 5u);
    form->Timer1Timer();
    EXPECT_EQ(list.Items(), (std::vector<std::string>{mp3, unknown, blocked}));
}

TEST_F(FormTest, FilesWithoutAMusicExtensionAreShownCopiedAndRenamedByWhatTheyHold) {
    const auto served = [](const char* name) {
        return test::ReadFile(test::DataFile(std::string("browser/served/") + name));
    };
    const std::string flac = File("blob_1", served("tone.flac"));
    const std::string m4a = File("blob_2", served("aac.m4a"));
    const std::string opus = File("blob_3", served("tone.opus"));
    const std::string mp3 = File("blob_4", served("chinese.mp3")); // ID3v2 tags, no trailer
    const std::string frames = File("blob_5", test::ReadFile(test::DataFile("bare.mp3")));
    List({flac, m4a, opus, mp3, frames});
    if (SONAVIRE_MEDIA_BUILD) {
        // Their tags, read with the format's own reader, in the details and the batch copy.
        list.Click(3);
        ShowDetails();
        EXPECT_EQ(Panels(), (std::vector<std::string>{"歌曲：测试歌曲", "艺术家：歌手甲",
                                                      "专辑：专辑乙", "0.0MB"}));
        TTempDir out;
        list.Click(0);
        for (std::size_t i : {1u, 2u, 3u, 4u}) {
            list.AddToSelection(i);
        }
        dialogs.FolderAnswer = out.Path();
        Fire("BitBtn3");
        EXPECT_EQ(dialogs.Infos, std::vector<std::string>{"成功复制5个文件"});
        for (const char* name :
             {"Lossless-Flac Chime.flac", "M4A Player-Square Dance.m4a", "Ogg Singer-Opus Hum.opus",
              "歌手甲-测试歌曲.mp3", "未知-未知.mp3"}) {
            EXPECT_TRUE(FileExists(out / name)) << name;
        }
    }
    // 自动更名 gives each the extension of its format.
    Fire("BitBtn4");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "已更名5个文件");
    for (const std::string& renamed :
         {flac + ".flac", m4a + ".m4a", opus + ".opus", mp3 + ".mp3", frames + ".mp3"}) {
        EXPECT_TRUE(FileExists(renamed)) << renamed;
    }
}

TEST_F(FormTest, SearchRefillsTheListFromTheCacheFolder) {
    test::MakeFolder(dir / "cache/x");
    const std::string a = File("cache/x/a.mp3");
    const std::string b = File("cache/b.WMA");
    const std::string c = File("cache/c.txt");
    List({File("old.mp3")});
    TCacheFolder cache(dir / "cache");
    Search();
    std::vector<std::string> items = list.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{b, a}));
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到2个文件");

    edit1.SetText("*.*");
    Search();
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_TRUE(form->CapturedFiles().IsListed(c));
}

TEST_F(FormTest, SearchRunsBesideTheWindowAndHandsOverInBatches) {
    constexpr std::size_t kFiles = 2500;
    test::MakeFolder(dir / "cache");
    for (std::size_t i = 0; i < kFiles; ++i) {
        File("cache/" + std::to_string(i) + ".mp3");
    }
    TCacheFolder cache(dir / "cache");
    // Nothing reaches the list but through the window's own queue, and no more than a batch
    // at a time, so that the window goes on answering between batches.
    Fire("Button1");
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "正在搜索音乐……");
    ASSERT_TRUE(queue.RunUntil([&] { return list.Count() > 0; }, 10s));
    EXPECT_LE(list.Count(), 1000u);
    // Searching again at once replaces the first search: each file is listed once, and the end
    // is told once.
    Fire("Button1");
    EXPECT_EQ(list.Count(), 0u);
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    queue.RunPending();
    EXPECT_EQ(list.Count(), kFiles);
    EXPECT_EQ(std::set<std::string>(list.Items().begin(), list.Items().end()).size(), kFiles);
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到2500个文件");
    // A form closed while it searches hands nothing to the controls it had.
    Fire("Button1");
    form.reset();
    queue.RunPending();
    EXPECT_EQ(list.Count(), 0u);
}

TEST_F(FormTest, TheDropDownBesideTheFolderBoxOffersTheBrowsersCachesAndSearchesThemAll) {
    test::MakeFolder(dir / "chrome");
    test::MakeFolder(dir / "firefox");
    test::MakeFolder(dir / "default");
    File("chrome/a.mp3");
    File("firefox/b.wma");
    File("default/c.mp3");
    caches = {{"Chrome", "Default", "Chrome（默认）缓存", dir / "chrome"},
              {"Firefox", "x.default-release", "Firefox（default-release）缓存", dir / "firefox"}};
    TCacheFolder cache(dir / "default");
    form->FormCreate();
    const auto text = [](const std::vector<gui::TMenuItem>& items) {
        std::vector<std::string> lines;
        for (const gui::TMenuItem& item : items) {
            lines.push_back((item.Enabled ? "" : "(greyed) ") + item.Text);
        }
        return lines;
    };
    const auto choose = [&](int line) {
        cacheMenu.Answer = [line](const std::vector<gui::TMenuItem>&) { return line; };
        Fire("Button2");
    };

    // Each cache by browser and profile with its folder, the default folder, then the search.
    choose(-1); // dismissed: nothing changes
    ASSERT_EQ(cacheMenu.Shown.size(), 1u);
    EXPECT_EQ(text(cacheMenu.Shown[0]),
              (std::vector<std::string>{"Chrome（默认）缓存\t" + dir / "chrome",
                                        "Firefox（default-release）缓存\t" + dir / "firefox",
                                        "默认缓存文件夹\t" + dir / "default", "选择文件夹…", "",
                                        "在找到的所有缓存中搜索音乐", "在此文件夹中搜索音乐", "",
                                        "自动保存到…"}));
    EXPECT_EQ(edit2.Text(), dir / "default");
    // A cache chosen is in the folder box as if typed, and watching starts there.
    choose(1);
    EXPECT_EQ(edit2.Text(), dir / "firefox");
    Fire("BitBtn1");
    ASSERT_EQ(bitBtn1.Caption(), "中止监视");
    const std::string fresh = File("firefox/new.mp3");
    ASSERT_TRUE(WaitForCount(1));
    EXPECT_EQ(list.Items()[0], fresh);
    Fire("BitBtn1");
    choose(2);
    EXPECT_EQ(edit2.Text(), dir / "default");
    // The search of every cache found lists the music of both, and not the default folder's.
    choose(5);
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "正在搜索音乐……");
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    queue.RunPending();
    EXPECT_EQ(std::set<std::string>(list.Items().begin(), list.Items().end()),
              (std::set<std::string>{dir / "chrome/a.mp3", dir / "firefox/b.wma", fresh}));
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到3个文件");

    // No browser found: that is said, and neither it nor the search can be chosen.
    caches.clear();
    choose(0);
    EXPECT_EQ(text(cacheMenu.Shown.back()),
              (std::vector<std::string>{"(greyed) 未找到浏览器的缓存",
                                        "默认缓存文件夹\t" + dir / "default", "选择文件夹…", "",
                                        "(greyed) 在找到的所有缓存中搜索音乐",
                                        "在此文件夹中搜索音乐", "", "自动保存到…"}));
    choose(4);
    EXPECT_EQ(edit2.Text(), dir / "default");
    EXPECT_EQ(list.Count(), 3u);
}

TEST_F(FormTest, SearchListsNamesThatDifferInLetterCaseByThePlatformsRule) {
    test::MakeFolder(dir / "cache");
    File("cache/song.mp3");
    File("cache/SONG.MP3"); // another file on Linux, the same one on Windows
    TCacheFolder cache(dir / "cache");
    Search();
    EXPECT_EQ(list.Count(), kPathsIgnoreCase ? 1u : 2u);
}

// The window started with a folder to search (sonavire --search FOLDER): the folder box names
// it and the list holds its music, as 在此文件夹中搜索音乐 gives.
TEST_F(FormTest, StartingWithAFolderSearchesIt) {
    const std::string song = File("song.mp3");
    File("notes.txt");
    form->SearchFolder(dir.Path());
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    EXPECT_EQ(edit2.Text(), dir.Path());
    EXPECT_EQ(list.Items(), (std::vector<std::string>{song}));
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到1个文件");
}

TEST_F(FormTest, SearchWithoutACacheFolderLeavesTheListEmpty) {
    List({File("old.mp3")});
    TCacheFolder none;
    Search();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_TRUE(dialogs.Errors.empty());
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "找不到浏览器的缓存文件夹");
}

// A message leaves the details alone; a list replaced by a search takes the details of the
// track that was current with it.
TEST_F(FormTest, MessagesHaveAPanelOfTheirOwnAndLeaveTheDetailsAlone) {
    test::WriteFile(dir / "a.mp3", kAudio + test::Id3v1Trailer("T", "A", "B"));
    List({dir / "a.mp3"});
    list.Click(0);
    ShowDetails();
    Fire("BitBtn4");
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "已更名0个文件");
    EXPECT_EQ(statusBar1.PanelText(0), "歌曲：T");
    TCacheFolder cache(dir.Path());
    Search();
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到1个文件");
    EXPECT_EQ(Panels(), (std::vector<std::string>{"", "", "", ""}));
}

// Browser cache entries as the browsers wrote them (tests/data/browser): a whole Chromium one,
// a ranged one (its headers in "_0", its body in "_s") and a partial one.
const std::string kEntries = test::DataFile("browser");
const std::string kWholeMp3 = kEntries + "/chromium-whole/Cache_Data/fdf78aedebc521bc_0";
const std::string kRangedM4a = kEntries + "/chromium-ranged/Cache_Data/e740c029387f8e37_s";
const std::string kPartialMp3 = kEntries + "/chromium-partial/Cache_Data/aebb5adcf5a267cf_s";

TEST_F(FormTest, CacheEntriesShowPlayAndCopyTheirMusic) {
    if (!SONAVIRE_MEDIA_BUILD) {
        GTEST_SKIP() << "built without TagLib: cache bodies have no tags to show or name by";
    }
    const std::string plain = File("plain.mp3", kAudio);
    List({kWholeMp3, kRangedM4a, kPartialMp3, plain});
    // Each entry's line says what its body is, once read; a plain file's line is its path.
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    EXPECT_EQ(list.Items()[1], kRangedM4a);
    EXPECT_EQ(list.ShownAt(1),
              "M4A Player - Square Dance (m4a) \xC2\xB7 127.0.0.1 \xE2\x80\x94 " + kRangedM4a);
    EXPECT_EQ(list.ShownAt(2), "Slow Server - Long Song (mp3)（不完整） \xC2\xB7 127.0.0.1 "
                               "\xE2\x80\x94 " +
                                   kPartialMp3);
    EXPECT_EQ(list.ShownAt(3), plain);
    list.Click(1);
    ShowDetails();
    EXPECT_EQ(Panels(), (std::vector<std::string>{"歌曲：Square Dance", "艺术家：M4A Player",
                                                  "专辑：Mp4 Album", "0.0MB"}));
    // The player gets the body, in a file of its own with the format's extension.
    Fire("BitBtn2");
    ASSERT_EQ(player.Log.size(), 3u);
    const std::string played = player.Log[1].substr(5);
    EXPECT_EQ(ExtractFileExt(played), ".m4a");
    EXPECT_TRUE(test::ReadFile(played) == test::ReadFile(kEntries + "/served/aac.m4a"));

    // 另存为 proposes the artist-title name and writes the body.
    saveDialog.Answer = dir / "chosen.m4a";
    Fire("BitBtn3");
    EXPECT_EQ(saveDialog.ProposedName, "M4A Player-Square Dance.m4a");
    EXPECT_TRUE(test::ReadFile(dir / "chosen.m4a") == test::ReadFile(kEntries + "/served/aac.m4a"));
    EXPECT_EQ(dialogs.Infos.back(), "复制完成");
    // A partial body is written as far as it runs, and said to be partial.
    list.Click(2);
    saveDialog.Answer = dir / "long.mp3";
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "复制完成（缓存中的音乐不完整，只复制了已下载的部分）");
    EXPECT_LT(test::ReadFile(dir / "long.mp3").size(),
              test::ReadFile(kEntries + "/served/long.mp3").size());

    // The batch copy names each body by its tags and counts what is partial.
    test::MakeFolder(dir / "out");
    dialogs.FolderAnswer = dir / "out";
    list.Click(0);
    list.AddToSelection(1);
    list.AddToSelection(2);
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "成功复制3个文件（其中1个不完整）");
    EXPECT_TRUE(test::ReadFile(dir / "out/Test Band-Morning Tone.mp3") ==
                test::ReadFile(kEntries + "/served/id3v24.mp3"));
    EXPECT_TRUE(FileExists(dir / "out/M4A Player-Square Dance.m4a"));
    EXPECT_TRUE(FileExists(dir / "out/Slow Server-Long Song.mp3"));
}

// Segments an MSE player fetched without a playlist (tests/data/browser/chromium-segments): the
// init's line is the stream's, partial while a segment is missing; play, 另存为 and the batch
// copy write the init and the segments joined.
TEST_F(FormTest, SegmentsWithoutAPlaylistShowPlayAndCopyAsOneTrack) {
    const auto fnv = [](const std::string& bytes) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (const char c : bytes) {
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        return h;
    };
    // The fMP4 stream's join as segments.json gives it.
    constexpr std::uint64_t kJoined = 0x0caa3a95ceb99c02ULL;
    constexpr std::size_t kJoinedSize = 51012;
    const std::string init = "cbb21b38bf2899c9_0", second = "08a7b095fa11e00a_0";
    // Two copies of the cache: whole, and without the stream's second segment.
    for (const char* copy : {"whole", "gap"}) {
        std::filesystem::create_directories(dir / copy);
        std::filesystem::copy(kEntries + "/chromium-segments/simple/Cache_Data", dir / copy);
    }
    std::filesystem::remove(dir / ("gap/" + second));
    List({dir / ("whole/" + init), dir / ("gap/" + init)});
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    EXPECT_EQ(list.ShownAt(0),
              "init (m4a) \xC2\xB7 127.0.0.1 \xE2\x80\x94 " + dir / ("whole/" + init));
    EXPECT_EQ(list.ShownAt(1),
              "init (m4a)（不完整） \xC2\xB7 127.0.0.1 \xE2\x80\x94 " + dir / ("gap/" + init));
    list.Click(0);
    Fire("BitBtn2");
    ASSERT_EQ(player.Log.size(), 3u);
    const std::string played = player.Log[1].substr(5);
    EXPECT_EQ(ExtractFileExt(played), ".m4a");
    EXPECT_EQ(fnv(test::ReadFile(played)), kJoined);

    saveDialog.Answer = dir / "chosen.m4a";
    Fire("BitBtn3");
    EXPECT_EQ(saveDialog.ProposedName, "init.m4a");
    EXPECT_EQ(fnv(test::ReadFile(dir / "chosen.m4a")), kJoined);
    EXPECT_EQ(dialogs.Infos.back(), "复制完成");
    list.Click(1);
    saveDialog.Answer = dir / "gap.m4a";
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "复制完成（缓存中的音乐不完整，只复制了已下载的部分）");
    const std::size_t partial = test::ReadFile(dir / "gap.m4a").size();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, kJoinedSize / 2);

    test::MakeFolder(dir / "out");
    dialogs.FolderAnswer = dir / "out";
    list.Click(0);
    list.AddToSelection(1);
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "成功复制2个文件（其中1个不完整）");
    EXPECT_EQ(fnv(test::ReadFile(dir / "out/init.m4a")), kJoined);
}

#if SONAVIRE_MEDIA_BUILD
// An entry's file name says nothing of the song: its line shows first what it holds, then where
// it came from (the site it was fetched for, the browser's cache that holds it), then its path;
// a plain file's line is its path.
TEST_F(FormTest, EntryLinesShowTheSongAndWhereItCameFromBeforeTheirPath) {
    const std::string track = test::ReadFile(kEntries + "/served/id3v24.mp3");
    const std::string head = test::ChromiumResponseInfo(
        "HTTP/1.1 200 OK",
        {{"Content-Type", "audio/mpeg"}, {"Content-Length", std::to_string(track.size())}});
    test::MakeFolder(dir / "edge/Cache_Data");
    test::WriteSqlIndex(dir / "edge/Cache_Data");
    const std::string shard = dir / "edge/Cache_Data/sqldb0";
    test::WriteSqlShard(shard, {{"1/0/_dk_https://music.example https://music.example "
                                 "https://cdn.example/t/9",
                                 head,
                                 {{0, track}}}});
    const std::string locator = MakeLocator(shard, "1");
    // A key without the site: the host of the URL stands for it; in no known cache.
    const std::string bare = File(
        "00000000000000b1_0", test::ChromiumStreamFile("https://cdn.example/b.mp3", track, head));
    const std::string firefox =
        kEntries + "/firefox-whole/cache2/entries/063C29584CE4E727B9BDF670ABA7EC4C1B4FE1C7";
    const std::string plain = File("plain.mp3", Mp3WithId3v2(""));
    caches = {
        {"Chromium", "Default", "Chromium（默认）缓存", kEntries + "/chromium-ranged/Cache_Data"},
        {"Firefox", "x.default-release", "Firefox（default-release）缓存",
         kEntries + "/firefox-whole/cache2"},
        {"Edge", "Profile 1", "Edge（Profile 1）缓存", dir / "edge/Cache_Data"},
    };
    List({kRangedM4a, firefox, locator, bare, plain});
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    const std::string dot = " \xC2\xB7 ", dash = " \xE2\x80\x94 ";
    const std::vector<std::string> lines = {
        "M4A Player - Square Dance (m4a)" + dot + "127.0.0.1" + dot + "Chromium（默认）" + dash +
            kRangedM4a,
        "M4A Player - Square Dance (m4a)" + dot + "127.0.0.1" + dot + "Firefox（default-release）" +
            dash + firefox,
        "Test Band - Morning Tone (mp3)" + dot + "music.example" + dot + "Edge（Profile 1）" +
            dash + locator,
        "Test Band - Morning Tone (mp3)" + dot + "cdn.example" + dash + bare,
        plain,
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(list.ShownAt(i), lines[i]) << i;
    }
    // What the line shows is for the eyes only: the entries are still their paths.
    EXPECT_EQ(list.Items(), (std::vector<std::string>{kRangedM4a, firefox, locator, bare, plain}));
}
#endif

#if SONAVIRE_MEDIA_BUILD
// A page's stored track (CacheStorage) is named by the page storage that holds it; where a
// profile's HTTP cache lies inside the folder offered as its page storage (Windows), its
// entries are named by the HTTP cache, and a search of everything found lists each once.
TEST_F(FormTest, PageStorageNamesItsEntriesAndASearchOfAllTakesANestedCacheOnce) {
    std::string stored;
    for (const auto& item :
         std::filesystem::recursive_directory_iterator(kEntries + "/chromium-cachestorage")) {
        if (ReadCacheEntry(item.path().string()).Url.ends_with("/music/id3v24.mp3")) {
            stored = item.path().string();
        }
    }
    ASSERT_FALSE(stored.empty());
    caches = {
        {"Chrome", "Default", "Chrome（默认）网页存储", kEntries, TCacheKind::PageStorage},
        {"Chrome", "Default", "Chrome（默认）缓存", kEntries + "/chromium-whole/Cache_Data"},
    };
    List({stored, kWholeMp3});
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    const std::string dot = " \xC2\xB7 ", dash = " \xE2\x80\x94 ";
    // An origin keeps its port.
    EXPECT_EQ(list.ShownAt(0), "Test Band - Morning Tone (mp3)" + dot + "127.0.0.1:47840" + dot +
                                   "Chrome（默认）网页存储" + dash + stored);
    EXPECT_EQ(list.ShownAt(1), "Test Band - Morning Tone (mp3)" + dot + "127.0.0.1" + dot +
                                   "Chrome（默认）" + dash + kWholeMp3);

    test::MakeFolder(dir / "profile/Cache/Cache_Data");
    test::MakeFolder(dir / "profile/IndexedDB");
    File("profile/Cache/Cache_Data/a.mp3");
    File("profile/IndexedDB/b.mp3");
    caches = {
        {"Edge", "Default", "Edge（默认）缓存", dir / "profile/Cache/Cache_Data"},
        {"Edge", "Default", "Edge（默认）网页存储", dir / "profile", TCacheKind::PageStorage},
    };
    cacheMenu.Answer = [](const std::vector<gui::TMenuItem>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].Text == "在找到的所有缓存中搜索音乐") {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    Fire("Button2");
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    queue.RunPending();
    EXPECT_EQ(std::set<std::string>(list.Items().begin(), list.Items().end()),
              (std::set<std::string>{dir / "profile/Cache/Cache_Data/a.mp3",
                                     dir / "profile/IndexedDB/b.mp3"}));
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到2个文件");
}
#endif

// A track the browser is still writing is listed as soon as its bytes so far are music, its line
// saying （下载中）; when the browser finishes the entry and closes its file, it is judged again at
// once (no tick of the timer comes here) and its line is the whole track's.
TEST_F(FormTest, ATrackTheBrowserIsStillWritingIsListedAsDownloadingUntilItIsWhole) {
    auto now = std::chrono::steady_clock::now();
    form->CapturedFiles().SetClock([&] { return now; });
    const std::string track = test::ReadFile(kEntries + "/served/id3v24.mp3");
    const std::string key = test::ChromiumKey("https://m.example/morning.mp3");
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    ASSERT_EQ(bitBtn1.Caption(), "中止监视");
    const std::string name = "00000000000000e1_0";
    const std::string entry =
        File(name, test::ChromiumStreamFile(key, track.substr(0, track.size() / 2), "",
                                            {.Ended = false}));
    ASSERT_TRUE(WaitForCount(1));
    EXPECT_EQ(list.Items()[0], entry);
    const auto shown = [&](const std::string& description) {
        return list.ShownAt(0) == description + " \xC2\xB7 127.0.0.1 \xE2\x80\x94 " + entry;
    };
    ASSERT_TRUE(
        queue.RunUntil([&] { return shown("Test Band - Morning Tone (mp3)（下载中）"); }, 10s))
        << list.ShownAt(0);

    now += 10s;
    File(name, test::ChromiumStreamFile(key, track,
                                        test::ChromiumResponseInfo(
                                            "HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}})));
    ASSERT_TRUE(queue.RunUntil([&] { return shown("Test Band - Morning Tone (mp3)"); }, 10s))
        << list.ShownAt(0);
    EXPECT_EQ(list.Count(), 1u);
    Fire("BitBtn1");
}

// Auto-save, off at start: once a folder is picked, each track caught is saved there as the
// batch copy names it as soon as it is whole (a track the browser is still writing once it has
// finished it), the same bytes are not saved twice, a failure says why, and once it is off
// nothing more is saved.
TEST_F(FormTest, AutoSaveSavesEachCaughtTrackOnceItIsWholeUntilTurnedOff) {
    auto now = std::chrono::steady_clock::now();
    form->CapturedFiles().SetClock([&] { return now; });
    TTempDir out;
    const auto saved = [&] {
        std::map<std::string, std::string> files; // name: bytes
        for (const auto& e : std::filesystem::directory_iterator(out.Path())) {
            const std::u8string name = e.path().filename().u8string();
            const std::string text(name.begin(), name.end());
            // (On Windows a copy being written is a hidden ".sonavire-…" file beside its target,
            // and it takes its name a moment before its writer lets go of it: a file that cannot
            // be opened yet is not there yet.)
            if (!text.starts_with(".")) {
                try {
                    files[text] = test::ReadFile(out / text);
                } catch (const std::runtime_error&) {
                }
            }
        }
        return files;
    };
    const auto autoSaveLine = [](const std::vector<gui::TMenuItem>& items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].Text.starts_with("自动保存到…")) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    cacheMenu.Answer = autoSaveLine;
    const auto settled = [&] {
        return queue.RunUntil([&] { return form->SavesWaiting() == 0; }, 10s);
    };
    const auto said = [&] { return statusBar1.PanelText(kMessagePanel); };

    Fire("Button2"); // the picker cancelled: still off
    EXPECT_FALSE(cacheMenu.Shown.back()[autoSaveLine(cacheMenu.Shown.back())].Checked);
    EXPECT_EQ(form->AutoSaveFolder(), "");
    dialogs.FolderAnswer = out.Path();
    Fire("Button2");
    EXPECT_EQ(form->AutoSaveFolder(), IncludeTrailingPathDelimiter(out.Path()));
    Fire("Button2");
    const gui::TMenuItem line = cacheMenu.Shown.back()[autoSaveLine(cacheMenu.Shown.back())];
    EXPECT_TRUE(line.Checked);
    EXPECT_EQ(line.Text, "自动保存到…\t" + IncludeTrailingPathDelimiter(out.Path()));
    ASSERT_EQ(form->AutoSaveFolder(), "") << "chosen again while on, it turns off";
    EXPECT_EQ(said(), "已停止自动保存");
    Fire("Button2");
    ASSERT_EQ(form->AutoSaveFolder(), IncludeTrailingPathDelimiter(out.Path()));

    test::MakeFolder(dir / "watch");
    edit2.SetText(dir / "watch");
    Fire("BitBtn1");
    ASSERT_EQ(bitBtn1.Caption(), "中止监视");
    const std::string song = kAudio + test::Id3v1Trailer("晴天", "周杰伦", "");
    File("watch/a.mp3", song);
    ASSERT_TRUE(WaitForCount(1));
    ASSERT_TRUE(settled());
    EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"周杰伦-晴天.mp3", song}}));
    EXPECT_EQ(said(), "已自动保存：周杰伦-晴天.mp3");
    // The same bytes again: not saved twice.
    File("watch/b.mp3", song);
    ASSERT_TRUE(WaitForCount(2));
    ASSERT_TRUE(settled());
    EXPECT_EQ(saved().size(), 1u);
    EXPECT_EQ(said(), "文件夹中已有相同的文件，未再保存：周杰伦-晴天.mp3");

    // A track the browser is still writing is saved once it is whole, not before.
    const std::string track = test::ReadFile(kEntries + "/served/id3v24.mp3");
    const std::string key = test::ChromiumKey("https://m.example/morning.mp3");
    const std::string name = "watch/00000000000000e1_0";
    File(name,
         test::ChromiumStreamFile(key, track.substr(0, track.size() / 2), "", {.Ended = false}));
    ASSERT_TRUE(WaitForCount(3));
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    ASSERT_TRUE(settled());
    EXPECT_EQ(saved().size(), 1u);
    EXPECT_EQ(said(), "文件夹中已有相同的文件，未再保存：周杰伦-晴天.mp3") << "not tried yet";
    now += 10s;
    File(name, test::ChromiumStreamFile(key, track,
                                        test::ChromiumResponseInfo(
                                            "HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}})));
    ASSERT_TRUE(queue.RunUntil([&] { return saved().size() == 2; }, 10s));
    ASSERT_TRUE(settled());
    std::map<std::string, std::string> files = saved();
    files.erase("周杰伦-晴天.mp3");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->second == track);
    EXPECT_EQ(ExtractFileExt(files.begin()->first), ".mp3");
    EXPECT_EQ(said(), "已自动保存：" + files.begin()->first);

    // The folder gone: said, with the reason.
    const std::string other = kAudio + "other" + test::Id3v1Trailer("阴天", "莫文蔚", "");
    for (const auto& [file, bytes] : saved()) {
        test::RemoveFile(out / file);
    }
    std::filesystem::remove(
        std::filesystem::path(std::u8string(out.Path().begin(), out.Path().end())));
    File("watch/c.mp3", other);
    ASSERT_TRUE(WaitForCount(4));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(said().starts_with("无法自动保存：c.mp3：无法创建：")) << said();

    // Off: nothing more is saved.
    test::MakeFolder(out.Path());
    Fire("Button2");
    EXPECT_EQ(form->AutoSaveFolder(), "");
    File("watch/d.mp3", other);
    ASSERT_TRUE(WaitForCount(5));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(saved().empty());
    Fire("BitBtn1");
}

// A folder to save into that lies in the watched tree: each copy is caught in turn, and is not
// saved again.
TEST_F(FormTest, AutoSaveIntoTheWatchedTreeSavesEachTrackOnce) {
    test::MakeFolder(dir / "saved");
    dialogs.FolderAnswer = dir / "saved";
    cacheMenu.Answer = [](const std::vector<gui::TMenuItem>& items) {
        return static_cast<int>(items.size()) - 1; // 自动保存到…
    };
    Fire("Button2");
    ASSERT_EQ(form->AutoSaveFolder(), IncludeTrailingPathDelimiter(dir / "saved"));
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    const std::string song = kAudio + test::Id3v1Trailer("晴天", "周杰伦", "");
    File("a.mp3", song);
    ASSERT_TRUE(WaitForCount(2)); // the track, and its copy
    ASSERT_TRUE(queue.RunUntil([&] { return form->SavesWaiting() == 0; }, 10s));
    queue.RunUntil([] { return false; }, 300ms); // anything more would be caught meanwhile
    EXPECT_EQ(list.Items(),
              (std::vector<std::string>{dir / "a.mp3", dir / "saved/周杰伦-晴天.mp3"}));
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "已自动保存：周杰伦-晴天.mp3");
    EXPECT_EQ(form->SavesWaiting(), 0u);
    Fire("BitBtn1");
}

#if SONAVIRE_MEDIA_BUILD
TEST_F(FormTest, DownloadsKeptInAnSqlCacheAreCapturedWhenTheBrowserFinishesThem) {
    // An SQL cache as the browser keeps it: what it held before watching began is not news.
    const std::string track = test::ReadFile(kEntries + "/served/id3v24.mp3");
    const std::string head = test::ChromiumResponseInfo(
        "HTTP/1.1 200 OK",
        {{"Content-Type", "audio/mpeg"}, {"Content-Length", std::to_string(track.size())}});
    const auto resource = [&](const std::string& name, std::optional<std::string> withHead) {
        return test::TSqlResource{
            test::ChromiumKey("https://m.example/" + name), withHead, {{0, track}}, -1, 0};
    };
    test::MakeFolder(dir / "Cache_Data");
    test::WriteSqlIndex(dir / "Cache_Data");
    const std::string shard = dir / "Cache_Data/sqldb0";
    test::WriteSqlShard(shard, {resource("old.mp3", head), resource("writing.mp3", std::nullopt)});
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    ASSERT_EQ(bitBtn1.Caption(), "中止监视");
    queue.RunUntil([] { return false; }, 1500ms); // the cache is looked over meanwhile
    EXPECT_EQ(list.Count(), 0u);

    // A new download, and the one the browser was writing once it has its head: each listed
    // once, by its locator, and described once its facts are read.
    test::TSqlShardWriter writer(shard);
    writer.Add(resource("new.mp3", head));
    ASSERT_TRUE(WaitForCount(1));
    EXPECT_EQ(list.Items()[0], MakeLocator(shard, "3"));
    std::string hex;
    for (unsigned char c : head) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    writer.Exec("UPDATE resources SET head = x'" + hex + "' WHERE res_id = 2");
    ASSERT_TRUE(queue.RunUntil([&] { return list.Count() == 2; }, 15s));
    EXPECT_EQ(list.Items()[1], MakeLocator(shard, "2"));
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    EXPECT_EQ(list.ShownAt(0), "Test Band - Morning Tone (mp3) \xC2\xB7 127.0.0.1 \xE2\x80\x94 " +
                                   MakeLocator(shard, "3"));
    // The timer's prune keeps them: the database is there.
    form->Timer1Timer();
    EXPECT_EQ(list.Count(), 2u);
    queue.RunUntil([] { return false; }, 1500ms);
    EXPECT_EQ(list.Count(), 2u) << "nothing is listed twice";
    Fire("BitBtn1");
}
#endif

TEST_F(FormTest, APlaylistThatDoesNotJoinATrackLeavesItInTheList) {
    // Two playlists name a cached MP3, as their key and as their segment after a missing first
    // one; a third joins it as its media. The first two join nothing: the MP3 is listed by
    // 搜索音乐 and by watching, until the third is found, which lists it as its stream.
    const std::string base = "https://x.example/music/";
    const auto entry = [&](const std::string& url, const std::string& type,
                           const std::string& body) {
        return test::ChromiumEntryFile(base + url, type, body);
    };
    const std::string hls = "application/vnd.apple.mpegurl";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"00000000000000a1_0",
         entry("key.m3u8", hls,
               "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"song.mp3\"\n#EXTINF:10,\nseg1.aac\n"
               "#EXT-X-ENDLIST\n")},
        {"00000000000000a2_0",
         entry("gap.m3u8", hls,
               "#EXTM3U\n#EXTINF:10,\nseg1.aac\n#EXTINF:10,\nsong.mp3\n#EXT-X-ENDLIST\n")},
        {"00000000000000b0_0",
         entry("song.mp3", "audio/mpeg", test::ReadFile(test::DataFile("tagged.mp3")))}};
    test::MakeFolder(dir / "cache/Cache_Data");
    for (const auto& [name, bytes] : files) {
        test::WriteFile(dir / ("cache/Cache_Data/" + name), bytes);
    }
    {
        TCacheFolder cache(dir / "cache");
        Search();
    }
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Items()[0], dir / "cache/Cache_Data/00000000000000b0_0");

    // Watching: the same files come one by one.
    test::MakeFolder(dir / "watched");
    for (const auto& [name, bytes] : files) {
        form->FileSystemWatcher1Change(opAdded, File("watched/" + name, bytes), "");
    }
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items()[1], dir / "watched/00000000000000b0_0");
    // A playlist that joins it as its media: the MP3 is the stream's, listed by its playlist
    // (the folder's index made anew, as a second later).
    ForgetProcessCaches();
    form->FileSystemWatcher1Change(
        opAdded,
        File("watched/00000000000000a3_0",
             entry("joins.m3u8", hls, "#EXTM3U\n#EXTINF:10,\nsong.mp3\n#EXT-X-ENDLIST\n")),
        "");
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items()[1], dir / "watched/00000000000000a3_0");
}

TEST_F(FormTest, PiecesNamedByTheirUrlsAreOneLinePartialUntilWholeAndAreCopiedJoined) {
    if (!SONAVIRE_MEDIA_BUILD) {
        GTEST_SKIP() << "built without TagLib: cache bodies have no tags to show or name by";
    }
    // A player fetches the track in pieces whose URLs name their ranges; they arrive one by one
    // while the folder is watched.
    const std::string track = test::ReadFile(kEntries + "/served/aac.m4a");
    const std::size_t size = 2048;
    std::vector<std::string> paths;
    test::MakeFolder(dir / "watched");
    const auto arrive = [&](std::size_t i) {
        const std::size_t first = i * size;
        const std::string url = "https://rr2.example/videoplayback/t.m4s?itag=140&clen=" +
                                std::to_string(track.size()) + "&range=" + std::to_string(first) +
                                "-" + std::to_string(first + size - 1);
        paths.push_back(File("watched/00000000000000c" + std::to_string(i) + "_0",
                             test::ChromiumEntryFile(url, "video/mp4", track.substr(first, size))));
        form->FileSystemWatcher1Change(opAdded, paths.back(), "");
    };
    const std::size_t count = (track.size() + size - 1) / size;
    ASSERT_GE(count, 3u);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        arrive(i);
    }
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Items()[0], paths[0]);
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    EXPECT_EQ(list.ShownAt(0), "M4A Player - Square Dance (m4a)（不完整） \xC2\xB7 127.0.0.1 "
                               "\xE2\x80\x94 " +
                                   paths[0]);
    // A copy meanwhile is the pieces so far, and said to be partial.
    list.Click(0);
    saveDialog.Answer = dir / "so-far.m4a";
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "复制完成（缓存中的音乐不完整，只复制了已下载的部分）");
    EXPECT_TRUE(test::ReadFile(dir / "so-far.m4a") == track.substr(0, (count - 1) * size));
    // The last piece: the line becomes the whole track's once it is looked at again.
    arrive(count - 1);
    ForgetProcessCaches();
    EXPECT_EQ(list.Count(), 1u);
    ASSERT_TRUE(queue.RunUntil(
        [&] {
            form->Timer1Timer();
            return form->FactsWaiting() == 0 &&
                   list.ShownAt(0).find("（不完整）") == std::string::npos;
        },
        10s));
    EXPECT_EQ(list.ShownAt(0), "M4A Player - Square Dance (m4a) \xC2\xB7 127.0.0.1 "
                               "\xE2\x80\x94 " +
                                   paths[0]);
    // Play and 另存为 take the pieces joined.
    list.Click(0);
    Fire("BitBtn2");
    ASSERT_FALSE(player.Log.empty());
    EXPECT_TRUE(test::ReadFile(player.Log[1].substr(5)) == track);
    saveDialog.Answer = dir / "chosen.m4a";
    Fire("BitBtn3");
    EXPECT_EQ(saveDialog.ProposedName, "M4A Player-Square Dance.m4a");
    EXPECT_TRUE(test::ReadFile(dir / "chosen.m4a") == track);
    EXPECT_EQ(dialogs.Infos.back(), "复制完成");
}

TEST_F(FormTest, TheListShowsBidirectionalControlsInNamesAsTheirCodes) {
    // A right-to-left override shows what follows it right to left: the line shows
    // the path with each control as its code, and the entry stays the file's real path.
    const std::string path = File("rtl-\xE2\x80\xAE"
                                  "3pm.exe\xE2\x81\xA6.mp3\xD8\x9C");
    List({path});
    EXPECT_EQ(list.Item(0), path);
    EXPECT_EQ(list.ShownAt(0), dir / "rtl-<U+202E>3pm.exe<U+2066>.mp3<U+061C>");
    EXPECT_EQ(gui::TListBox::Shown("a", "b\xE2\x80\x8F"), "b<U+200F> \xE2\x80\x94 a");
}

TEST_F(FormTest, AStreamsFactsAreReadOnceWhileItsEntryStaysAsItIs) {
    // A packed-audio stream of three cached segments: its playlist is described when listed and
    // not again on each click, until its entry changes.
    const std::string base = "https://x.example/radio/";
    const auto playlist = [&](int segments) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
        for (int i = 1; i <= segments; ++i) {
            text += "#EXTINF:10,\nseg" + std::to_string(i) + ".aac\n";
        }
        return File("00000000000000e0_0",
                    test::ChromiumEntryFile(base + "live.m3u8", "application/vnd.apple.mpegurl",
                                            text + "#EXT-X-ENDLIST\n"));
    };
    for (int i = 1; i <= 4; ++i) {
        File("00000000000000e" + std::to_string(i) + "_0",
             test::ChromiumEntryFile(base + "seg" + std::to_string(i) + ".aac", "audio/aac",
                                     test::AdtsFrames(20, i * 20)));
    }
    const std::string stream = playlist(3);
    List({stream});
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    EXPECT_EQ(FactsReads(stream), 1) << "described when listed";
    for (int click = 0; click < 3; ++click) {
        list.Click(0);
        ShowDetails();
        EXPECT_EQ(Panels()[0], "歌曲：live");
    }
    EXPECT_EQ(FactsReads(stream), 1) << "each click shows what was read";
    // The playlist grows by a segment: read again, and shown so.
    playlist(4);
    list.Click(0);
    ShowDetails();
    EXPECT_EQ(FactsReads(stream), 2);
    list.Click(0);
    ShowDetails();
    EXPECT_EQ(FactsReads(stream), 2);
}

TEST_F(FormTest, CopiesOfEntriesWithoutMusicOrDamagedOnTheWaySaySoAndLeaveNothing) {
    if (!SONAVIRE_MEDIA_BUILD) {
        GTEST_SKIP() << "built without zlib: stored CRC-32s are not checked";
    }
    const auto entry = [&](const std::string& name, const std::string& body,
                           std::uint32_t crcFlip) {
        return File(name, test::ChromiumStreamFile(
                              test::ChromiumKey("https://x.example/" + name + ".mp3"), body,
                              test::ChromiumResponseInfo("HTTP/1.1 200 OK",
                                                         {{"Content-Type", "audio/mpeg"}}),
                              {.CrcFlip = crcFlip}));
    };
    // A body that has gone since it was listed, and one the browser changed while it was copied.
    const std::string gone = entry("00000000000000d1_0", "", 0);
    const std::string changed =
        entry("00000000000000d2_0", test::ReadFile(kEntries + "/served/id3v24.mp3"), 1);
    List({gone, changed});
    TTempDir out;
    list.Click(0);
    saveDialog.Answer = out / "gone.mp3";
    Fire("BitBtn3");
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_EQ(dialogs.Errors[0], "不是音乐：缓存中没有它的音乐数据，未复制");
    list.Click(1);
    saveDialog.Answer = out / "changed.mp3";
    Fire("BitBtn3");
    ASSERT_EQ(dialogs.Errors.size(), 2u);
    EXPECT_EQ(dialogs.Errors[1], "复制出的数据已损坏（复制时浏览器改写了缓存），未复制");
    // The batch copy names each with why.
    dialogs.FolderAnswer = out.Path();
    list.Click(0);
    list.AddToSelection(1);
    Fire("BitBtn3");
    EXPECT_EQ(dialogs.Infos.back(), "成功复制0个文件\n未能复制2个文件：\n" + gone +
                                        "：不是音乐：缓存中没有它的音乐数据，未复制\n" + changed +
                                        "：复制出的数据已损坏（复制时浏览器改写了缓存），未复制");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 0);
}

#ifndef _WIN32
// The play copy of a stream is bounded as a copy is: a playlist naming one cached segment again
// and again is not joined into the temporary folder.
TEST_F(FormTest, AStreamThatRepeatsItsSegmentIsNotPlayedFromAnInflatedCopy) {
    const auto entry = [&](const std::string& name, const std::string& url, const std::string& body,
                           const std::string& type) {
        return File(name,
                    test::ChromiumStreamFile(
                        test::ChromiumKey(url), body,
                        test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", type}})));
    };
    entry("00000000000000e1_0", "https://x.example/s/p.aac", test::AdtsFrames(40, 0), "audio/aac");
    std::string list1 = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 1000; ++i) {
        list1 += "#EXTINF:2,\np.aac\n";
    }
    const std::string playlist = entry("00000000000000e2_0", "https://x.example/s/p.m3u8",
                                       list1 + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
    List({playlist});
    TTempDir temporary;
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    list.Click(0);
    Fire("BitBtn2");
    if (saved != nullptr) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_EQ(dialogs.Errors.size(), 1u);
    EXPECT_EQ(dialogs.Errors[0], "解压后的数据太大，未复制");
    EXPECT_EQ(player.Log, (std::vector<std::string>{"close"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temporary.Path()), {}), 0);
}
#endif

TEST_F(FormTest, CacheEntriesAreNeverRenamedAndTheSearchFindsThemOnce) {
    test::MakeFolder(dir / "cache");
    std::filesystem::copy(kEntries + "/chromium-ranged", dir / "cache/chromium",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(kEntries + "/firefox-whole", dir / "cache/mozilla",
                          std::filesystem::copy_options::recursive);
    {
        TCacheFolder cache(dir / "cache");
        Search();
    }
    // Seven ranged entries (each listed by its "_s" only) and seven Firefox ones.
    EXPECT_EQ(list.Count(), 14u);
    std::set<std::string> listed(list.Items().begin(), list.Items().end());
    EXPECT_EQ(listed.size(), 14u);
    EXPECT_TRUE(listed.count(dir / "cache/chromium/Cache_Data/e740c029387f8e37_s"));
    // 自动更名 leaves every entry as the browser wrote it.
    Fire("BitBtn4");
    for (const std::string& path : listed) {
        EXPECT_TRUE(FileExists(path)) << path;
    }
}

// While watching, a new entry is kept in view, unless the user scrolled away from the end.
TEST_F(FormTest, TheNewestEntryStaysInViewWhileWatching) {
    list.VisibleRows = 3;
    for (int i = 0; i < 5; ++i) {
        List({dir / ("old" + std::to_string(i) + ".mp3")});
    }
    EXPECT_EQ(list.TopIndex(), 0u); // not watching: a search's list starts at its top
    edit2.SetText(dir.Path());
    Fire("BitBtn1");
    list.ShowLast();
    const std::string fresh = File("fresh.mp3");
    form->FileSystemWatcher1Change(opAdded, fresh, "");
    ASSERT_EQ(list.Count(), 6u);
    EXPECT_EQ(list.TopIndex(), 3u);
    EXPECT_TRUE(list.LastInView());
    list.ScrollTo(1); // the user reads elsewhere
    form->FileSystemWatcher1Change(opAdded, File("later.mp3"), "");
    EXPECT_EQ(list.TopIndex(), 1u);
    Fire("BitBtn1");
}

// The clicked file goes and the prune takes its entry before its facts arrive: the details end
// cleared, not at 正在读取….
TEST_F(FormTest, DetailsOfAnEntryPrunedWhileReadingEndCleared) {
    const std::string song = File("song.mp3", kAudio + test::Id3v1Trailer("T", "A", "B"));
    List({song, File("other.mp3")});
    list.Click(0);
    Fire("ListBox1");
    EXPECT_EQ(statusBar1.PanelText(0), "正在读取…");
    test::RemoveFile(song);
    // On Windows a file removed while the facts reader has it open stays until it is closed:
    // the prune ticks on until it is gone (the facts, handed over meanwhile, wait in the queue).
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         list.Count() != 1 && std::chrono::steady_clock::now() < until;) {
        form->Timer1Timer();
        if (list.Count() != 1) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_EQ(list.Count(), 1u);
    ASSERT_TRUE(queue.RunUntil([&] { return form->FactsWaiting() == 0; }, 10s));
    queue.RunPending();
    EXPECT_EQ(Panels(), (std::vector<std::string>{"", "", "", ""}));
    // Another click reads the details again.
    list.Click(0);
    ShowDetails();
    EXPECT_EQ(statusBar1.PanelText(0), "歌曲：未知");
}

// The folder box: the folder picker puts its choice there, the box's folder can be searched
// (搜索音乐 still searches the cache folder), and on Linux "~" is the home folder.
TEST_F(FormTest, TheFolderBoxCanBePickedSearchedAndStartsAtHome) {
    test::MakeFolder(dir / "drop");
    test::MakeFolder(dir / "cache");
    const std::string dropped = File("drop/a.mp3");
    File("cache/b.mp3");
    TCacheFolder cache(dir / "cache");
    const auto choose = [&](const std::string& line) {
        cacheMenu.Answer = [line](const std::vector<gui::TMenuItem>& items) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].Text == line) {
                    return static_cast<int>(i);
                }
            }
            return -1;
        };
        Fire("Button2");
    };
    edit2.SetText(dir / "cache");
    dialogs.FolderAnswer = dir / "drop";
    choose("选择文件夹…");
    EXPECT_EQ(dialogs.FolderStart, dir / "cache"); // the picker starts at the box's folder
    EXPECT_EQ(edit2.Text(), dir / "drop");
    dialogs.FolderAnswer = ""; // cancelled: the box stays
    choose("选择文件夹…");
    EXPECT_EQ(edit2.Text(), dir / "drop");
    choose("在此文件夹中搜索音乐");
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    queue.RunPending();
    EXPECT_EQ(list.Items(), std::vector<std::string>{dropped});
    EXPECT_EQ(statusBar1.PanelText(kMessagePanel), "搜索完成，找到1个文件");
    Search();
    EXPECT_EQ(list.Items(), std::vector<std::string>{dir / "cache/b.mp3"});
#ifndef _WIN32
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
    edit2.SetText("~/drop");
    Fire("BitBtn1");
    EXPECT_EQ(bitBtn1.Caption(), "中止监视");
    EXPECT_EQ(form->FileSystemWatcher1.WatchedDir(), dir / "drop");
    Fire("BitBtn1");
    edit2.SetText("~");
    choose("在此文件夹中搜索音乐");
    ASSERT_TRUE(queue.RunUntil([&] { return !form->Searching(); }, 10s));
    queue.RunPending();
    EXPECT_EQ(list.Count(), 2u);
    if (home != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
#endif
}

TEST_F(FormTest, LinkLabelsOpenTheirPages) {
    Fire("Label3");
    Fire("Label4");
    EXPECT_EQ(opened,
              (std::vector<std::string>{std::string(kJobsPageUrl), std::string(kHomePageUrl)}));
    EXPECT_NE(kJobsPageUrl.find("/ku_type.asp?Ku_ID=6"), std::string_view::npos);
}

TEST(FormDescription, HoldsEveryControlTheHandlersUse) {
    const gui::TFormDesc& desc = FormMainDescription();
    EXPECT_EQ(desc.Caption, "Sonavire");
    for (const char* name : {"ListBox1", "Edit1", "Edit2", "CheckBox1", "BitBtn1", "BitBtn2",
                             "BitBtn3", "BitBtn4", "BitBtn5", "Button1", "Button2", "StatusBar1",
                             "MediaPlayer1", "Label3", "Label4", "Panel1", "Panel2", "CoolBar1"}) {
        EXPECT_NE(desc.Find(name), nullptr) << name;
    }
    // Every button has a tooltip.
    int buttons = 0;
    for (const gui::TControlDesc& c : desc.Controls) {
        if (c.Kind == gui::TControlKind::BitBtn || c.Kind == gui::TControlKind::Button) {
            ++buttons;
            EXPECT_FALSE(c.Hint.empty()) << c.Name;
        }
    }
    EXPECT_EQ(buttons, 7);
}

} // namespace
} // namespace sonavire
