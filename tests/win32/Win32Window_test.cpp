// The Win32 window in this process: built from the form table, worked through its own
// controls with the messages a user's actions send, read back the same way.
#include "util/zepWin32.h" // windows.h first

#include "TestSupport.h"
#include "Win32TestSupport.h"
#include "front/win32/Win32CallQueue.h"
#include "front/win32/Win32Controls.h"
#include "front/win32/Win32MainWindow.h"

#include <commctrl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <oleacc.h>
#include <set>
#include <thread>
#include <vector>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using gui::TControlKind;
using test::TTempDir;
using win32::TWin32MainWindow;

using win32test::ClassOf;
using win32test::TextOf;

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        win32test::TScratchUserKey::SetCacheFolder(dir.Path());
        window = std::make_unique<TWin32MainWindow>(
            FormMainDescription(), [this](const std::string& target, const std::string&) {
                opened.push_back(target);
                return true;
            });
        window->Show(SW_SHOWNORMAL);
    }
    ~WindowTest() override {
        window.reset();
        CoUninitialize();
    }
    HWND Control(const char* name) const { return window->Control(name); }
    int Scale(int value) const { return window->Windows().Scale(value); }
    // A user's click on the list's entry `index`.
    void ClickEntry(int index) {
        HWND list = Control("ListBox1");
        RECT item{};
        SendMessageW(list, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item));
        const LPARAM at = MAKELPARAM(item.left + 4, (item.top + item.bottom) / 2);
        SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(list, WM_LBUTTONUP, 0, at);
    }
    std::string PanelText(int panel) const {
        wchar_t text[256] = {};
        SendMessageW(Control("StatusBar1"), SB_GETTEXTW, panel, reinterpret_cast<LPARAM>(text));
        return NarrowText(text);
    }

    TTempDir dir;
    win32test::TScratchUserKey registry;
    std::vector<std::string> opened;
    std::unique_ptr<TWin32MainWindow> window;
};

TEST_F(WindowTest, BuildsEveryControlFromTheFormTable) {
    const gui::TFormDesc& desc = FormMainDescription();
    EXPECT_EQ(TextOf(window->Handle()), desc.Caption);
    EXPECT_EQ(ClassOf(window->Handle()), win32::kFormClass);
    RECT client{};
    GetClientRect(window->Handle(), &client);
    EXPECT_EQ(client.right, Scale(desc.ClientWidth));
    EXPECT_EQ(client.bottom, Scale(desc.ClientHeight));
    for (const gui::TControlDesc& c : desc.Controls) {
        SCOPED_TRACE(std::string(c.Name));
        const HWND w = Control(std::string(c.Name).c_str());
        if (c.Kind == TControlKind::MediaPlayer) {
            EXPECT_EQ(w, nullptr); // nothing to show
            continue;
        }
        ASSERT_NE(w, nullptr);
        const std::wstring expectedClass = c.Kind == TControlKind::CoolBar   ? L"ReBarWindow32"
                                           : c.Kind == TControlKind::Panel   ? L"TPanel"
                                           : c.Kind == TControlKind::Label   ? L"Static"
                                           : c.Kind == TControlKind::Edit    ? L"Edit"
                                           : c.Kind == TControlKind::ListBox ? L"ListBox"
                                           : c.Kind == TControlKind::StatusBar
                                               ? L"msctls_statusbar32"
                                               : L"Button";
        EXPECT_TRUE(lstrcmpiW(ClassOf(w).c_str(), expectedClass.c_str()) == 0);
        EXPECT_TRUE(IsWindowVisible(w));
        if (c.Kind == TControlKind::Label || c.Kind == TControlKind::BitBtn ||
            c.Kind == TControlKind::Button || c.Kind == TControlKind::CheckBox ||
            c.Name == "Edit1") {
            EXPECT_EQ(TextOf(w), c.Text);
        }
        // Where the table puts it (labels may grow to fit their text).
        const bool band = c.Parent == "CoolBar1";
        if (c.Align == gui::TAlign::None && !band) {
            RECT r{};
            GetWindowRect(w, &r);
            MapWindowPoints(nullptr, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
            EXPECT_EQ(r.left, Scale(c.Left));
            EXPECT_EQ(r.top, Scale(c.Top));
            if (c.Kind == TControlKind::Label) {
                EXPECT_GE(r.right - r.left, Scale(c.Width));
            } else {
                EXPECT_EQ(r.right - r.left, Scale(c.Width));
                EXPECT_EQ(r.bottom - r.top, Scale(c.Height));
            }
        }
        if (c.Kind == TControlKind::Panel) {
            continue; // draws no text
        }
        // The form's font "宋体", or the control's own.
        LOGFONTW font{};
        const auto handle = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
        ASSERT_NE(handle, nullptr);
        GetObjectW(handle, sizeof font, &font);
        EXPECT_EQ(NarrowText(font.lfFaceName), "宋体");
        const int pixels = c.Font.PixelHeight > 0 ? c.Font.PixelHeight : desc.Font.PixelHeight;
        EXPECT_EQ(font.lfHeight, -Scale(pixels));
        EXPECT_EQ(font.lfUnderline != 0, c.Font.Underline);
    }
    // Edit2 holds the cache folder from the registry, not its design text.
    EXPECT_EQ(TextOf(Control("Edit2")), dir.Path());
}

TEST_F(WindowTest, ListStatusBarBandAndTooltipsAreSetUpAsDescribed) {
    const HWND list = Control("ListBox1");
    EXPECT_NE(GetWindowLongPtrW(list, GWL_STYLE) & LBS_EXTENDEDSEL, 0);
    EXPECT_EQ(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0), Scale(16));

    int edges[8] = {};
    ASSERT_EQ(SendMessageW(Control("StatusBar1"), SB_GETPARTS, 8, reinterpret_cast<LPARAM>(edges)),
              5);
    EXPECT_EQ(edges[0], Scale(130));
    EXPECT_EQ(edges[1], Scale(250));
    EXPECT_EQ(edges[2], Scale(446));
    EXPECT_EQ(edges[3], Scale(502));
    EXPECT_EQ(edges[4], -1); // the message panel reaches to the end
    EXPECT_EQ(PanelText(2), "聪明人用软件来替自己工作");

    EXPECT_EQ(SendMessageW(Control("CoolBar1"), RB_GETBANDCOUNT, 0, 0), 1);
    REBARBANDINFOW band{};
    band.cbSize = REBARBANDINFOW_V6_SIZE;
    band.fMask = RBBIM_CHILD | RBBIM_CHILDSIZE;
    SendMessageW(Control("CoolBar1"), RB_GETBANDINFOW, 0, reinterpret_cast<LPARAM>(&band));
    EXPECT_EQ(band.hwndChild, Control("Panel2"));
    EXPECT_EQ(band.cyMinChild, static_cast<UINT>(Scale(134)));

    // Each button's hint is its tooltip.
    const HWND tips = window->Windows().ToolTips();
    ASSERT_NE(tips, nullptr);
    std::set<std::string> hints;
    for (const gui::TControlDesc& c : FormMainDescription().Controls) {
        if (c.Hint.empty()) {
            continue;
        }
        const HWND w = Control(std::string(c.Name).c_str());
        wchar_t text[256] = {};
        TTTOOLINFOW tool{};
        tool.cbSize = TTTOOLINFOW_V2_SIZE;
        tool.hwnd = GetParent(w);
        tool.uId = reinterpret_cast<UINT_PTR>(w);
        tool.lpszText = text;
        SendMessageW(tips, TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&tool));
        EXPECT_EQ(NarrowText(text), c.Hint) << c.Name;
        hints.insert(std::string(c.Hint));
    }
    EXPECT_EQ(SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0), 7);
    EXPECT_EQ(hints.size(), 7u);
}

TEST_F(WindowTest, TabOrderFollowsTheTableWithEachLabelRightBeforeItsEdit) {
    std::vector<std::string> order;
    HWND at = Control("BitBtn2");
    for (int i = 0; i < 12 && at != nullptr; ++i) {
        const gui::TControlDesc* c = window->Windows().Find(at);
        order.push_back(c != nullptr ? std::string(c->Name) : "?");
        at = GetNextDlgTabItem(window->Handle(), at, FALSE);
        if (at == Control("BitBtn2")) {
            break;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"BitBtn2", "BitBtn3", "BitBtn1", "Edit1", "Edit2",
                                               "CheckBox1", "BitBtn4", "BitBtn5", "Button1",
                                               "Button2", "ListBox1"}));
    EXPECT_EQ(GetWindow(Control("Edit1"), GW_HWNDPREV), Control("Label1"));
    EXPECT_EQ(GetWindow(Control("Edit2"), GW_HWNDPREV), Control("Label2"));
}

// What a screen reader asks for: the accessible name of a control's window.
std::string AccessibleName(HWND control) {
    IAccessible* accessible = nullptr;
    // The interface's id from its declaration: mingw-w64's oleacc library gives IID_IAccessible
    // as an import that does not resolve when linked statically.
    const HRESULT found =
        AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                   reinterpret_cast<void**>(&accessible));
    if (FAILED(found)) {
        return "(no accessible object: " + std::to_string(found) + ")";
    }
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    const HRESULT got = accessible->get_accName(self, &name);
    accessible->Release();
    if (FAILED(got) || name == nullptr) {
        return "(no name)";
    }
    std::string text = NarrowText(name);
    SysFreeString(name);
    return text;
}

TEST_F(WindowTest, ScreenReadersNameButtonsByCaptionAndEditsByTheirLabels) {
    EXPECT_EQ(AccessibleName(Control("BitBtn1")), "开始监视");
    EXPECT_EQ(AccessibleName(Control("Button1")), "搜索音乐");
    EXPECT_EQ(AccessibleName(Control("CheckBox1")), "监视所有创建文件");
    EXPECT_EQ(AccessibleName(Control("Edit1")), "监视音乐");
    EXPECT_EQ(AccessibleName(Control("Edit2")), "监视磁盘");
}

TEST_F(WindowTest, LinkLabelsAreColouredShowAHandAndOpenTheirPages) {
    struct TCase {
        const char* Label;
        COLORREF Color;
        const char* Page; // nullptr: not a link
    } const cases[] = {
        {"Label3", RGB(0x80, 0x00, 0x80), kJobsPageUrl.data()},
        {"Label4", RGB(0x00, 0x00, 0xFF), kHomePageUrl.data()},
        {"Label1", CLR_INVALID, nullptr},
    };
    const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const HWND label = Control(c.Label);
        const HDC dc = GetDC(label);
        SetTextColor(dc, CLR_INVALID);
        SendMessageW(GetParent(label), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(label));
        const COLORREF drawn = GetTextColor(dc);
        ReleaseDC(label, dc);
        SetCursor(nullptr);
        SendMessageW(GetParent(label), WM_SETCURSOR, reinterpret_cast<WPARAM>(label),
                     MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        opened.clear();
        SendMessageW(label, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        SendMessageW(label, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        if (c.Page != nullptr) {
            EXPECT_EQ(drawn, c.Color);
            EXPECT_EQ(GetCursor(), hand);
            EXPECT_EQ(opened, std::vector<std::string>{c.Page});
        } else {
            EXPECT_NE(GetCursor(), hand);
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(WindowTest, StartCapturesANewFileIntoTheListAndAClickShowsItsDetails) {
    const HWND start = Control("BitBtn1");
    SetWindowTextW(Control("Edit2"), WideText(dir.Path()).c_str());
    SendMessageW(start, BM_CLICK, 0, 0);
    EXPECT_EQ(TextOf(start), "中止监视");
    EXPECT_TRUE(window->Form().FileSystemWatcher1.Actived());

    const std::string song = dir / "捕获 Ω.mp3";
    test::WriteFile(dir / "page.html", "x");
    test::WriteFile(song, std::string(500, '\xFF') + test::Id3v1Trailer("标题", "艺人", "专辑"));
    const HWND list = Control("ListBox1");
    ASSERT_TRUE(win32test::PumpUntil([&] { return SendMessageW(list, LB_GETCOUNT, 0, 0) >= 1; }));
    wchar_t text[MAX_PATH] = {};
    SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(NarrowText(text), song);

    ClickEntry(0);
    // The details are read beside the window, which says so meanwhile.
    ASSERT_TRUE(win32test::PumpUntil([&] { return PanelText(0) != "正在读取…"; }));
    EXPECT_EQ(PanelText(0), "歌曲：标题");
    EXPECT_EQ(PanelText(1), "艺术家：艺人");
    EXPECT_EQ(PanelText(2), "专辑：专辑");
    EXPECT_EQ(PanelText(3), "0.0MB");

    SendMessageW(start, BM_CLICK, 0, 0);
    EXPECT_EQ(TextOf(start), "开始监视");
    EXPECT_FALSE(window->Form().FileSystemWatcher1.Actived());
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 1); // the html page was not captured
}

// A message too long for its panel is the panel's tooltip whole; while watching, the newest
// row stays in view unless the user scrolled away.
TEST_F(WindowTest, TheMessageIsThePanelsTooltipAndTheNewestRowStaysInView) {
    const HWND bar = Control("StatusBar1");
    const std::string missing = dir / "a folder with a long name that is not there";
    SetWindowTextW(Control("Edit2"), WideText(missing).c_str());
    const HWND start = Control("BitBtn1");
    SendMessageW(start, BM_CLICK, 0, 0);
    EXPECT_EQ(TextOf(start), "开始监视");
    const std::string said = "无法监视文件夹：" + missing + "（文件夹不存在）";
    EXPECT_EQ(PanelText(kMessagePanel), said);
    wchar_t tip[512] = {};
    SendMessageW(bar, SB_GETTIPTEXTW, MAKEWPARAM(kMessagePanel, std::size(tip)),
                 reinterpret_cast<LPARAM>(tip));
    EXPECT_EQ(NarrowText(tip), said);

    SetWindowTextW(Control("Edit2"), WideText(dir.Path()).c_str());
    SendMessageW(start, BM_CLICK, 0, 0);
    ASSERT_EQ(TextOf(start), "中止监视");
    EXPECT_EQ(PanelText(kMessagePanel), ""); // the earlier watch's message is over
    const HWND list = Control("ListBox1");
    const auto lastShown = [&] {
        RECT client{}, item{};
        GetClientRect(list, &client);
        const auto last = SendMessageW(list, LB_GETCOUNT, 0, 0) - 1;
        SendMessageW(list, LB_GETITEMRECT, last, reinterpret_cast<LPARAM>(&item));
        return item.top >= client.top && item.bottom <= client.bottom;
    };
    TForm_main& form = window->Form();
    for (int i = 0; i < 60; ++i) {
        form.CapturedFiles().Append(dir / ("song" + std::to_string(i) + ".mp3"));
    }
    EXPECT_TRUE(lastShown());
    SendMessageW(list, LB_SETTOPINDEX, 0, 0); // the user reads the first rows
    form.CapturedFiles().Append(dir / "later.mp3");
    EXPECT_FALSE(lastShown());
    EXPECT_EQ(SendMessageW(list, LB_GETTOPINDEX, 0, 0), 0);
    SendMessageW(start, BM_CLICK, 0, 0);
}

// The menu that drops down while a button's click runs: its lines as shown ("(greyed) " before
// one that cannot be chosen, "(checked) " before one with a check mark), and the keys pressed in
// it then.
struct TMenuVisit {
    std::vector<std::string> Lines;
    std::vector<WPARAM> Keys;
};
TMenuVisit* menuVisit = nullptr;

void CALLBACK VisitMenu(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND popup = FindWindowW(L"#32768", nullptr);
    if (popup == nullptr) {
        return; // not open yet
    }
    KillTimer(nullptr, timer);
    const auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[512] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, std::size(text), MF_BYPOSITION);
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        const bool separator = (state & MF_SEPARATOR) != 0; // greyed by nature
        std::string line = !separator && (state & MF_GRAYED) != 0 ? "(greyed) " : "";
        line += (state & MF_CHECKED) != 0 ? "(checked) " : "";
        menuVisit->Lines.push_back(line + NarrowText(text));
    }
    for (WPARAM key : menuVisit->Keys) {
        PostMessageW(popup, WM_KEYDOWN, key, 0);
    }
}

TEST_F(WindowTest, TheCachesDropDownFillsTheFolderBoxAndWatchingStartsThere) {
    // A user whose %LOCALAPPDATA% holds a Chrome and a Firefox profile.
    const std::string local = dir / "local";
    const std::string chrome = local + "\\Google\\Chrome\\User Data\\Default\\Cache\\Cache_Data";
    const std::string firefox = local + "\\Mozilla\\Firefox\\Profiles\\Ab3.default-release\\cache2";
    ASSERT_TRUE(win32test::MakeFolders(chrome));
    ASSERT_TRUE(win32test::MakeFolders(firefox));
    const DWORD saved = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    std::wstring savedValue(saved, L'\0');
    GetEnvironmentVariableW(L"LOCALAPPDATA", savedValue.data(), saved);
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", WideText(local).c_str()));

    // The first line chosen with the keyboard, as a user would.
    TMenuVisit visit{{}, {VK_DOWN, VK_RETURN}};
    menuVisit = &visit;
    SetTimer(nullptr, 0, 50, &VisitMenu);
    SendMessageW(Control("Button2"), BM_CLICK, 0, 0);
    menuVisit = nullptr;
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved > 0 ? savedValue.c_str() : nullptr);
    EXPECT_EQ(visit.Lines, (std::vector<std::string>{"Chrome（默认）缓存\t" + chrome,
                                                     "Firefox（default-release）缓存\t" + firefox,
                                                     "默认缓存文件夹\t" + dir.Path(), "选择文件夹…",
                                                     "", "在找到的所有缓存中搜索音乐",
                                                     "在此文件夹中搜索音乐", "", "自动保存到…"}));
    EXPECT_EQ(TextOf(Control("Edit2")), chrome);

    // Watching starts there: a browser's entry written into it is captured.
    const HWND start = Control("BitBtn1");
    SendMessageW(start, BM_CLICK, 0, 0);
    ASSERT_EQ(TextOf(start), "中止监视");
    const std::string fixture = test::DataFile("browser/chromium-whole/Cache_Data");
    for (const auto& file : std::filesystem::directory_iterator(
             std::filesystem::path(std::u8string(fixture.begin(), fixture.end())))) {
        const std::u8string name = file.path().filename().u8string();
        if (name.ends_with(u8"_0")) {
            test::WriteFile(chrome + "\\" + std::string(name.begin(), name.end()),
                            test::ReadFile(fixture + "/" + std::string(name.begin(), name.end())));
        }
    }
    const HWND list = Control("ListBox1");
    ASSERT_TRUE(win32test::PumpUntil([&] { return SendMessageW(list, LB_GETCOUNT, 0, 0) >= 1; }));
    std::wstring text(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, 0, 0)), L'\0');
    SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text.data()));
    // The entry's path, after what it holds once that is read.
    const std::string line = NarrowText(text.c_str());
    const std::size_t at = line.find(chrome + "\\");
    EXPECT_TRUE(at == 0 ||
                (at != std::string::npos && line.substr(0, at).ends_with(" \xE2\x80\x94 ")))
        << line;
    SendMessageW(start, BM_CLICK, 0, 0);
}

// A line that is on (自动保存到… while saving) shows a check mark; the others none.
TEST_F(WindowTest, ADropDownLineThatIsOnIsChecked) {
    win32::TWin32DropDownMenu menu(Control("Button2"), window->Handle());
    TMenuVisit visit{{}, {VK_ESCAPE}};
    menuVisit = &visit;
    SetTimer(nullptr, 0, 50, &VisitMenu);
    EXPECT_EQ(menu.Choose({{"选择文件夹…"}, {}, {"自动保存到…\tC:\\music\\", true, true}}), -1);
    menuVisit = nullptr;
    EXPECT_EQ(visit.Lines,
              (std::vector<std::string>{"选择文件夹…", "", "(checked) 自动保存到…\tC:\\music\\"}));
}

TEST_F(WindowTest, AnErrorOfAHandlerShowsTheDefaultErrorBoxAndTheWindowCarriesOn) {
    win32test::TDialogAnswerer answerer(IDOK);
    SendMessageW(Control("BitBtn5"), BM_CLICK, 0, 0); // stop with nothing open
    const win32test::TSeenDialog seen = answerer.Result();
    ASSERT_TRUE(seen.Found);
    EXPECT_EQ(seen.Title, "Sonavire");
    EXPECT_EQ(seen.Text, "没有打开的 MCI 设备");
    EXPECT_TRUE(seen.HasIcon);
    EXPECT_TRUE(IsWindow(window->Handle()));
}

TEST_F(WindowTest, ClosingWhileAHandOverWaitsNeitherBlocksNorRunsIt) {
    SetWindowTextW(Control("Edit2"), WideText(dir.Path()).c_str());
    SendMessageW(Control("BitBtn1"), BM_CLICK, 0, 0);
    test::WriteFile(dir / "late.mp3", "x");
    // The worker hands the batch over and waits; the window goes before it runs.
    std::this_thread::sleep_for(300ms);
    const std::weak_ptr<TShellChangeThread> worker = window->Form().FileSystemWatcher1.Worker();
    ASSERT_FALSE(worker.expired());
    window.reset();
    // The worker ends by itself, and nothing queued for the window runs afterwards.
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        win32test::PumpUntil([] { return false; }, 20ms);
        ended = worker.expired();
    }
    EXPECT_TRUE(ended);
}

TEST(CallQueue, RunsPostedCallsOnTheWindowsThreadAndDropsThemOnceItIsGone) {
    const HWND sink =
        CreateWindowExW(0, L"Static", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(sink, nullptr);
    auto queue = std::make_shared<win32::TWin32CallQueue>(sink);
    // The static control ignores the run message; the test runs the queue when it sees it.
    const DWORD uiThread = GetCurrentThreadId();
    std::vector<DWORD> ranOn;
    const auto token = std::make_shared<int>(0);
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            queue->Post([&, token] { ranOn.push_back(GetCurrentThreadId()); });
        }
    });
    poster.join();
    EXPECT_TRUE(ranOn.empty()); // posting never runs a call
    MSG msg{};
    while (PeekMessageW(&msg, sink, 0, 0, PM_REMOVE)) {
        if (msg.message == win32::TWin32CallQueue::kRunMessage) {
            queue->RunPending([](const std::function<void()>& call) { call(); });
        }
    }
    EXPECT_EQ(ranOn, (std::vector<DWORD>{uiThread, uiThread, uiThread}));

    bool ran = false;
    queue->Post([&ran, token] { ran = true; });
    queue->Close();
    queue->Post([&ran, token] { ran = true; });
    DestroyWindow(sink);
    queue->RunPending([](const std::function<void()>& call) { call(); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1); // the dropped calls are gone, not kept
}

TEST(ListBox, TheFocusedEntryIsCurrentEvenWhenNotSelected) {
    const HWND box =
        CreateWindowExW(0, L"LISTBOX", L"", LBS_EXTENDEDSEL | LBS_NOTIFY | WS_POPUP, 0, 0, 200, 200,
                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(box, nullptr);
    win32::TWin32ListBox list(box);
    for (const char* item : {"a", "b", "c"}) {
        list.Append(item);
    }
    EXPECT_EQ(list.ItemIndex(), -1) << "nothing made current yet";
    list.SetItemIndex(1);
    EXPECT_EQ(list.ItemIndex(), 1);
    // The user takes the focused entry out of the selection (a Ctrl-click): still current.
    SendMessageW(box, LB_SETSEL, FALSE, 1);
    EXPECT_EQ(list.SelCount(), 0);
    EXPECT_EQ(list.ItemIndex(), 1);
    EXPECT_EQ(list.Item(list.ItemIndex()), "b");
    list.SetItemIndex(-1);
    EXPECT_EQ(list.ItemIndex(), -1);
    SendMessageW(box, LB_SETCARETINDEX, 2, FALSE);
    list.NoteUserSelection();
    EXPECT_EQ(list.ItemIndex(), 2);
    // A description changes what an entry shows, not its text, its selection or the focus.
    SendMessageW(box, LB_SETSEL, TRUE, 1);
    const int current = list.ItemIndex(); // selecting moves the focus too on some systems
    list.SetDescription("b", "Artist - Title (m4a)");
    wchar_t shown[64] = {};
    SendMessageW(box, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(shown));
    EXPECT_EQ(NarrowText(shown), gui::TListBox::Shown("b", "Artist - Title (m4a)"));
    EXPECT_EQ(list.Item(1), "b");
    EXPECT_TRUE(list.Selected(1));
    EXPECT_EQ(list.ItemIndex(), current);
    EXPECT_EQ(SendMessageW(box, LB_GETCOUNT, 0, 0), 3);
    list.Clear();
    EXPECT_EQ(list.ItemIndex(), -1);
    DestroyWindow(box);
}

TEST(Dialogs, ShowInfoIsAnInformationBoxTitledTip) {
    win32::TWin32Dialogs dialogs(nullptr, L"Sonavire");
    win32test::TDialogAnswerer answerer(IDOK);
    dialogs.ShowInfo("复制完成");
    const win32test::TSeenDialog seen = answerer.Result();
    ASSERT_TRUE(seen.Found);
    EXPECT_EQ(seen.Title, "提示");
    EXPECT_EQ(seen.Text, "复制完成");
    EXPECT_TRUE(seen.HasIcon);
}

TEST(Dialogs, CancelledPickersLeaveTheirAnswersAlone) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    win32::TWin32Dialogs dialogs(nullptr, L"Sonavire");
    std::string folder = "C:\\windows";
    {
        win32test::TDialogAnswerer answerer(IDCANCEL);
        EXPECT_FALSE(dialogs.SelectFolder(false, folder));
        EXPECT_TRUE(answerer.Result().Found);
    }
    EXPECT_EQ(folder, "C:\\windows");

    win32::TWin32SaveDialog save(nullptr, "音乐");
    save.SetFileName("艺人-标题.mp3");
    {
        win32test::TDialogAnswerer answerer(IDCANCEL);
        EXPECT_FALSE(save.Execute());
        EXPECT_TRUE(answerer.Result().Found);
    }
    EXPECT_EQ(save.FileName(), "艺人-标题.mp3");
    CoUninitialize();
}

// The visible dialog boxes of this process, the topmost first.
std::vector<HWND> OwnDialogs() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
                ClassOf(window) == L"#32770") {
                reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Saving under the name of a file that exists asks first, and "Yes" takes the name. The save
// dialog is accepted with the proposed name; a second dialog box is the question, answered
// "Yes". Without a question within the wait the save dialog is cancelled, so nothing hangs.
TEST(Dialogs, TheSaveDialogAsksBeforeReplacingAFile) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TTempDir dir;
    const std::string existing = dir / "艺人-标题.mp3";
    test::WriteFile(existing, "kept");
    win32::TWin32SaveDialog save(nullptr, "音乐");
    save.SetFileName(existing);
    std::string question;
    std::thread answering([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        HWND files = nullptr;
        while (files == nullptr && std::chrono::steady_clock::now() < until) {
            const std::vector<HWND> dialogs = OwnDialogs();
            files = dialogs.empty() ? nullptr : dialogs.front();
            std::this_thread::sleep_for(50ms);
        }
        if (files == nullptr) {
            return;
        }
        PostMessageW(files, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        const auto asked = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < asked && IsWindow(files)) {
            for (HWND dialog : OwnDialogs()) {
                if (dialog != files) {
                    EnumChildWindows(
                        dialog,
                        [](HWND child, LPARAM data) -> BOOL {
                            auto& text = *reinterpret_cast<std::string*>(data);
                            if (ClassOf(child) == L"Static" && TextOf(child).size() > text.size()) {
                                text = TextOf(child);
                            }
                            return TRUE;
                        },
                        reinterpret_cast<LPARAM>(&question));
                    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
                    return;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        if (IsWindow(files)) {
            PostMessageW(files, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
    });
    const bool chosen = save.Execute();
    answering.join();
    EXPECT_FALSE(question.empty()); // a question was asked
    EXPECT_TRUE(chosen);
    EXPECT_EQ(save.FileName(), existing);
    EXPECT_EQ(test::ReadFile(existing), "kept"); // the dialog itself never writes
    CoUninitialize();
}

} // namespace
} // namespace sonavire
