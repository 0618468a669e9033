// The main window's stored description.
#include "ui/Unit_main.h"

namespace sonavire {
namespace {

using namespace gui;

// The four panels of the details (title, artist, album, size), then one for what the watcher and
// the search have to say, which reaches to the bar's end.
constexpr int kStatusPanels[] = {200, 200, 200, 50, 36};

constexpr TFontDesc kLinkFont3{"宋体", 19, kPurple, true};
constexpr TFontDesc kLinkFont4{"宋体", 16, kBlue, true};

// Tab order inside Panel2: BitBtn2, BitBtn3, BitBtn1, Edit1, Edit2, CheckBox1, MediaPlayer1,
// BitBtn4, BitBtn5, Button1, then Button2, the small drop-down button in the gap after Edit2.
constexpr TControlDesc kControls[] = {
    {.Name = "CoolBar1", .Kind = TControlKind::CoolBar, .Parent = "",
     .Left = 0, .Top = 0, .Width = 688, .Height = 139, .Align = TAlign::Top},
    {.Name = "Panel2", .Kind = TControlKind::Panel, .Parent = "CoolBar1",
     .Left = 9, .Top = 0, .Width = 671, .Height = 134},
    {.Name = "Label3", .Kind = TControlKind::Label, .Parent = "Panel2",
     .Left = 22, .Top = 9, .Width = 114, .Height = 19, .Text = "了解兼职信息",
     .Font = kLinkFont3, .Cursor = TCursor::HandPoint},
    {.Name = "Label4", .Kind = TControlKind::Label, .Parent = "Panel2",
     .Left = 413, .Top = 8, .Width = 144, .Height = 16, .Text = "下载更多的免费软件",
     .Font = kLinkFont4, .Cursor = TCursor::HandPoint},
    {.Name = "Label1", .Kind = TControlKind::Label, .Parent = "Panel2",
     .Left = 9, .Top = 51, .Width = 64, .Height = 16, .Text = "监视音乐",
     .FocusControl = "Edit1"},
    {.Name = "Edit1", .Kind = TControlKind::Edit, .Parent = "Panel2",
     .Left = 94, .Top = 47, .Width = 159, .Height = 24, .Text = "*.wav;*.mp3;*.wma",
     .TabOrder = 3},
    {.Name = "Label2", .Kind = TControlKind::Label, .Parent = "Panel2",
     .Left = 271, .Top = 51, .Width = 64, .Height = 16, .Text = "监视磁盘",
     .FocusControl = "Edit2"},
    {.Name = "Edit2", .Kind = TControlKind::Edit, .Parent = "Panel2",
     .Left = 345, .Top = 47, .Width = 108, .Height = 24, .Text = "c:\\", .TabOrder = 4},
    {.Name = "Button2", .Kind = TControlKind::Button, .Parent = "Panel2",
     .Left = 454, .Top = 47, .Width = 17, .Height = 24, .Text = "\xE2\x96\xBC", // ▼
     .Hint = "选择浏览器的缓存文件夹", .TabOrder = 10},
    {.Name = "CheckBox1", .Kind = TControlKind::CheckBox, .Parent = "Panel2",
     .Left = 473, .Top = 46, .Width = 173, .Height = 32, .Text = "监视所有创建文件",
     .TabOrder = 5},
    {.Name = "BitBtn1", .Kind = TControlKind::BitBtn, .Parent = "Panel2",
     .Left = 6, .Top = 86, .Width = 87, .Height = 38, .Text = "开始监视",
     .Hint = "开始监视是否有音乐下载", .TabOrder = 2},
    {.Name = "BitBtn2", .Kind = TControlKind::BitBtn, .Parent = "Panel2",
     .Left = 115, .Top = 86, .Width = 87, .Height = 38, .Text = "播放音乐",
     .Hint = "播放你选择的音乐", .TabOrder = 0},
    {.Name = "BitBtn5", .Kind = TControlKind::BitBtn, .Parent = "Panel2",
     .Left = 225, .Top = 86, .Width = 87, .Height = 38, .Text = "停止播放",
     .Hint = "停止播放", .TabOrder = 8},
    {.Name = "Button1", .Kind = TControlKind::Button, .Parent = "Panel2",
     .Left = 335, .Top = 86, .Width = 87, .Height = 38, .Text = "搜索音乐",
     .Hint = "搜索以前存放的临时音乐", .TabOrder = 9},
    {.Name = "BitBtn4", .Kind = TControlKind::BitBtn, .Parent = "Panel2",
     .Left = 445, .Top = 86, .Width = 87, .Height = 38, .Text = "自动更名",
     .Hint = "如果音乐扩展名被隐藏，可以改回来", .TabOrder = 7},
    {.Name = "BitBtn3", .Kind = TControlKind::BitBtn, .Parent = "Panel2",
     .Left = 555, .Top = 86, .Width = 87, .Height = 38, .Text = "另存为",
     .Hint = "把音乐另存为", .TabOrder = 1},
    {.Name = "MediaPlayer1", .Kind = TControlKind::MediaPlayer, .Parent = "Panel2",
     .Left = 410, .Top = 130, .Width = 253, .Height = 20, .TabOrder = 6, .Visible = false},
    {.Name = "Panel1", .Kind = TControlKind::Panel, .Parent = "",
     .Left = 0, .Top = 139, .Width = 688, .Height = 307, .Align = TAlign::Client,
     .Bevel = TBevel::Lowered},
    {.Name = "StatusBar1", .Kind = TControlKind::StatusBar, .Parent = "Panel1",
     .Left = 1, .Top = 284, .Width = 686, .Height = 22, .Align = TAlign::Bottom,
     .PanelWidths = kStatusPanels},
    {.Name = "ListBox1", .Kind = TControlKind::ListBox, .Parent = "Panel1",
     .Left = 1, .Top = 1, .Width = 686, .Height = 283, .Align = TAlign::Client,
     .ItemHeight = 16, .MultiSelect = true},
};

constexpr TFormDesc kForm{
    .Caption = "Sonavire",
    .Left = 192, .Top = 114, .Width = 696, .Height = 480,
    .ClientWidth = 688, .ClientHeight = 446,
    .Font = {"宋体", 16, kDefaultColor, false},
    .ShowHint = true,
    .TimerInterval = 1000,
    .SaveFilterName = "音乐",
    .Controls = kControls,
};

} // namespace

const gui::TFormDesc& FormMainDescription() { return kForm; }

} // namespace sonavire
