// The real Qt window, end to end, on the offscreen platform: start monitoring, catch a file,
// click it, read the status bar.
#include "TestSupport.h"
#include "front/qt/QtControls.h"
#include "front/qt/QtLayout.h"
#include "front/qt/QtMainWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace sonavire {
namespace {

using test::TTempDir;

template <typename T> T* Find(QWidget& window, const char* name) {
    T* widget = window.findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

bool ProcessEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

TEST(QtWindow, CatchesAFileAndShowsItsDetails) {
    TTempDir dir;
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    QLabel* panel[4] = {
        Find<QLabel>(window, "StatusBar1.Panel0"), Find<QLabel>(window, "StatusBar1.Panel1"),
        Find<QLabel>(window, "StatusBar1.Panel2"), Find<QLabel>(window, "StatusBar1.Panel3")};
    EXPECT_EQ(panel[2]->text(), "聪明人用软件来替自己工作");

    Find<QLineEdit>(window, "Edit2")->setText(QString::fromStdString(dir.Path()));
    auto* start = Find<QPushButton>(window, "BitBtn1");
    EXPECT_EQ(start->toolTip(), "开始监视是否有音乐下载");
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(start->text(), "中止监视");

    test::MakeFolder(dir / "cache");
    test::WriteFile(dir / "cache/song.mp3",
                    std::string(300, '\xFF') + test::Id3v1Trailer("Title", "Artist", "Album"));
    auto* list = Find<QListView>(window, "ListBox1");
    ASSERT_TRUE(ProcessEventsUntil([&] { return list->model()->rowCount() == 1; }));
    const QModelIndex first = list->model()->index(0, 0);
    EXPECT_EQ(first.data().toString().toStdString(), dir / "cache/song.mp3");

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(first).center());
    // The details are read beside the window, which says so meanwhile.
    EXPECT_TRUE(panel[0]->text() == "正在读取…" || panel[0]->text() == "歌曲：Title");
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.Form().FactsWaiting() == 0; }));
    EXPECT_EQ(panel[0]->text(), "歌曲：Title");
    EXPECT_EQ(panel[1]->text(), "艺术家：Artist");
    EXPECT_EQ(panel[2]->text(), "专辑：Album");
    EXPECT_EQ(panel[3]->text(), "0.0MB");

    // What assistive technology reads: the list's entry and the status bar panels.
    QAccessibleInterface* listAccess = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(listAccess, nullptr);
    bool entryFound = false;
    for (int i = 0; i < listAccess->childCount(); ++i) {
        entryFound |=
            listAccess->child(i)->text(QAccessible::Name).toStdString() == dir / "cache/song.mp3";
    }
    EXPECT_TRUE(entryFound);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(panel[0])->text(QAccessible::Name),
              "歌曲：Title");

    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(start->text(), "开始监视");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(start)->text(QAccessible::Name), "开始监视");
}

TEST(QtWindow, SearchFillsTheListThroughTheEventLoop) {
    TTempDir dir;
    test::MakeFolder(dir / "cache/deep");
    for (const char* name : {"cache/a.mp3", "cache/deep/b.wma", "cache/c.txt"}) {
        test::WriteFile(dir / name, "x");
    }
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir / "cache"));
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    auto* panel = Find<QLabel>(window, "StatusBar1.Panel4");
    QTest::mouseClick(Find<QPushButton>(window, "Button1"), Qt::LeftButton);
    EXPECT_EQ(panel->text(), "正在搜索音乐……");
    auto* list = Find<QListView>(window, "ListBox1");
    EXPECT_TRUE(ProcessEventsUntil([&] { return !window.Form().Searching(); }));
    QCoreApplication::processEvents(); // the view hears of the last rows
    EXPECT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(panel->text(), "搜索完成，找到2个文件");
    if (saved.isNull()) {
        qunsetenv("XDG_CACHE_HOME");
    } else {
        qputenv("XDG_CACHE_HOME", saved);
    }
}

TEST(QtWindow, TheCachesDropDownFillsTheFolderBox) {
    TTempDir home;
    const std::string chrome = home / ".cache/google-chrome/Default/Cache/Cache_Data";
    test::MakeFolder(chrome);
    const QByteArray savedHome = qgetenv("HOME"), savedXdg = qgetenv("XDG_CACHE_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    qunsetenv("XDG_CACHE_HOME");
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    auto* button = Find<QPushButton>(window, "Button2");
    EXPECT_EQ(button->toolTip(), "选择浏览器的缓存文件夹");
    auto* edit2 = Find<QLineEdit>(window, "Edit2");
    // The menu opens below the button; its lines are read and the first chosen, as a user would.
    QStringList lines;
    QPoint where;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        where = menu->pos();
        for (QAction* action : menu->actions()) {
            lines << action->text();
        }
        menu->setActiveAction(menu->actions().first());
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(lines, (QStringList{QString::fromStdString("Chrome（默认）缓存\t" + chrome),
                                  QString::fromStdString("默认缓存文件夹\t" + home / ".cache"),
                                  "选择文件夹…", "", "在找到的所有缓存中搜索音乐",
                                  "在此文件夹中搜索音乐", "", "自动保存到…"}));
    EXPECT_EQ(where.y(), button->mapToGlobal(QPoint(0, button->height())).y());
    EXPECT_EQ(edit2->text().toStdString(), chrome);
    qputenv("HOME", savedHome);
    if (savedXdg.isNull()) {
        qunsetenv("XDG_CACHE_HOME");
    } else {
        qputenv("XDG_CACHE_HOME", savedXdg);
    }
}

// A line that is on (自动保存到… while saving) shows a check mark; the others none.
TEST(QtWindow, ADropDownLineThatIsOnIsChecked) {
    QPushButton button;
    button.show();
    qt::TQtDropDownMenu menu(&button);
    std::vector<bool> checked;
    QTimer::singleShot(0, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(popup, nullptr);
        for (QAction* action : popup->actions()) {
            checked.push_back(action->isChecked());
        }
        QTest::keyClick(popup, Qt::Key_Escape);
    });
    EXPECT_EQ(menu.Choose({{"选择文件夹…"}, {}, {"自动保存到…\t/music/", true, true}}), -1);
    EXPECT_EQ(checked, (std::vector<bool>{false, false, true}));
}

TEST(QtWindow, LayoutFollowsTheDescriptionAndTheWindowSize) {
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    auto* list = Find<QListView>(window, "ListBox1");
    auto* bar = Find<QWidget>(window, "StatusBar1");
    EXPECT_EQ(list->geometry(), QRect(1, 1, 686, 283));
    EXPECT_EQ(bar->geometry(), QRect(1, 284, 686, 22));
    EXPECT_EQ(Find<QWidget>(window, "BitBtn3")->geometry(), QRect(555, 86, 87, 38));

    window.resize(800, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(list->width(), 800 - 2);
    EXPECT_EQ(bar->y() + bar->height(), 600 - 139 - 1);
    EXPECT_EQ(Find<QWidget>(window, "CoolBar1")->width(), 800);
    EXPECT_EQ(Find<QWidget>(window, "Panel2")->width(), 800 - 9 - 8);
    // Every button shows its tooltip; the link labels look like links.
    for (const char* name : {"BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "BitBtn5", "Button1"}) {
        EXPECT_FALSE(Find<QPushButton>(window, name)->toolTip().isEmpty()) << name;
    }
    for (const char* name : {"BitBtn2", "Button1"}) {
        QPushButton* button = Find<QPushButton>(window, name);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name),
                  button->text());
    }
    // The edits are named by the labels beside them.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Find<QWidget>(window, "Edit1"))
                  ->text(QAccessible::Name),
              "监视音乐");
    auto* link = Find<QLabel>(window, "Label4");
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    // Assistive technology sees a window (a frame), not a filler.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
}

TEST(QtWindow, RowsHaveTheirItemHeightAndTheDetailsFollowTheCurrentRow) {
    TTempDir dir;
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    TForm_main& form = window.Form();
    for (const char* title : {"A", "B", "C"}) {
        const std::string path = dir / (std::string(title) + ".mp3");
        test::WriteFile(path, std::string(300, '\xFF') + test::Id3v1Trailer(title, "", ""));
        form.CapturedFiles().Append(path);
    }
    QCoreApplication::processEvents(); // the list shows the new entries
    auto* list = Find<QListView>(window, "ListBox1");
    auto* panel = Find<QLabel>(window, "StatusBar1.Panel0");
    const auto row = [&](int r) { return list->model()->index(r, 0); };
    // Rows keep the form's item height whatever the font's line spacing makes of them.
    QFont tall = list->font();
    tall.setPixelSize(30);
    list->setFont(tall);
    list->doItemsLayout();
    EXPECT_EQ(list->visualRect(row(0)).height(), 16);

    // Taking the keyboard focus makes no entry current by itself: no click, no details.
    panel->setText("kept");
    list->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->text(), "kept");
    EXPECT_EQ(window.Form().FactsWaiting(), 0u);

    const auto details = [&] {
        EXPECT_TRUE(ProcessEventsUntil([&] { return form.FactsWaiting() == 0; }));
        return panel->text();
    };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row(1)).center());
    EXPECT_EQ(details(), "歌曲：B");
    // The clicked file goes and the prune takes its entry: the view hands "current" to a
    // neighbour, and the details follow it rather than keep a track no longer listed.
    test::RemoveFile(dir / "B.mp3");
    form.Timer1Timer();
    QCoreApplication::processEvents();
    ASSERT_EQ(list->model()->rowCount(), 2);
    const int now = list->currentIndex().row();
    ASSERT_GE(now, 0);
    EXPECT_EQ(details(), now == 0 ? "歌曲：A" : "歌曲：C");
    // Moving with the keyboard still counts as a click.
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(details(), "歌曲：C");
}

// At the window's size a cache entry's row shows its song first, whole, where a plain file's
// shows its path; the row is as wide as its whole line, so that scrolling right reads it all.
TEST(QtWindow, AnEntrysRowStartsWithItsSongAtTheWindowsSize) {
    if (!SONAVIRE_MEDIA_BUILD) {
        GTEST_SKIP() << "built without TagLib: cache bodies have no tags to show";
    }
    TTempDir dir;
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    TForm_main& form = window.Form();
    const std::string plain = dir / "a.mp3";
    test::WriteFile(plain, std::string(300, '\xFF'));
    const std::string entry =
        test::DataFile("browser") + "/chromium-ranged/Cache_Data/e740c029387f8e37_s";
    form.CapturedFiles().Append(plain);
    form.CapturedFiles().Append(entry);
    ASSERT_TRUE(ProcessEventsUntil([&] { return form.FactsWaiting() == 0; }));
    QCoreApplication::processEvents();
    auto* list = Find<QListView>(window, "ListBox1");
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(list->model()->index(0, 0).data().toString().toStdString(), plain);
    const QModelIndex row = list->model()->index(1, 0);
    const QString line = row.data().toString();
    const QString song = "M4A Player - Square Dance (m4a)";
    EXPECT_TRUE(line.startsWith(song)) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QString::fromStdString(entry))) << line.toStdString();
    // The song is seen whole in the row as the window shows it.
    const QRect shown = list->visualRect(row).intersected(list->viewport()->rect());
    EXPECT_GT(shown.width(), list->fontMetrics().horizontalAdvance(song));
    // The row holds its whole line, and the list scrolls as far as it runs.
    EXPECT_GE(list->visualRect(row).width(), list->fontMetrics().horizontalAdvance(line));
    EXPECT_GE(list->horizontalScrollBar()->maximum() + list->viewport()->width(),
              list->fontMetrics().horizontalAdvance(line));
}

// At the window's size the message panel holds a search's message whole; one too long for it
// is the panel's tooltip whole.
TEST(QtWindow, TheMessagePanelIsReadableAtTheWindowsSize) {
    TTempDir dir;
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    QCoreApplication::processEvents();
    auto* panel = Find<QLabel>(window, "StatusBar1.Panel4");
    const QString found = "搜索完成，找到16个文件";
    EXPECT_GE(panel->contentsRect().width(), panel->fontMetrics().horizontalAdvance(found));
    EXPECT_EQ(panel->geometry().right(), Find<QWidget>(window, "StatusBar1")->width() - 1);
    const std::string missing = dir / "a folder with a long name that is not there";
    Find<QLineEdit>(window, "Edit2")->setText(QString::fromStdString(missing));
    QTest::mouseClick(Find<QPushButton>(window, "BitBtn1"), Qt::LeftButton);
    const QString said = QString::fromStdString("无法监视文件夹：" + missing + "（文件夹不存在）");
    EXPECT_EQ(panel->text(), said);
    EXPECT_EQ(panel->toolTip(), said);
}

// While watching, rows appended keep the newest in view, unless the user scrolled away.
TEST(QtWindow, TheNewestRowStaysInViewWhileWatching) {
    TTempDir dir;
    qt::TQtMainWindow window(FormMainDescription());
    window.show();
    TForm_main& form = window.Form();
    auto* list = Find<QListView>(window, "ListBox1");
    Find<QLineEdit>(window, "Edit2")->setText(QString::fromStdString(dir.Path()));
    QTest::mouseClick(Find<QPushButton>(window, "BitBtn1"), Qt::LeftButton);
    const auto lastShown = [&] {
        QCoreApplication::processEvents();
        const QModelIndex last = list->model()->index(list->model()->rowCount() - 1, 0);
        return list->viewport()->rect().contains(list->visualRect(last));
    };
    for (int i = 0; i < 60; ++i) {
        form.CapturedFiles().Append(dir / ("song" + std::to_string(i) + ".mp3"));
    }
    EXPECT_TRUE(lastShown());
    form.CapturedFiles().Append(dir / "one more.mp3");
    EXPECT_TRUE(lastShown());
    list->verticalScrollBar()->setValue(0); // the user reads the first rows
    form.CapturedFiles().Append(dir / "later.mp3");
    EXPECT_FALSE(lastShown());
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    QTest::mouseClick(Find<QPushButton>(window, "BitBtn1"), Qt::LeftButton);
}

TEST(QtWindow, PlaysWhatThePlayerCanOpenAndHandsTheRestToTheDesktop) {
    TTempDir dir;
    std::vector<std::string> opened;
    qt::TQtMainWindow window(FormMainDescription(),
                             [&](const std::string& target, const std::string&) {
                                 opened.push_back(target);
                                 return true;
                             });
    const std::string wav = dir / "tone.wav";
    const std::string fake = dir / "notes.mp3";
    test::WriteFile(wav, test::ReadFile(test::DataFile("tone.wav")));
    test::WriteFile(fake, "plain text, not audio");
    TForm_main& form = window.Form();
    form.CapturedFiles().Append(wav);
    form.CapturedFiles().Append(fake);
    QCoreApplication::processEvents(); // the list shows the new entries
    auto* list = Find<QListView>(window, "ListBox1");

    list->setCurrentIndex(list->model()->index(0, 0));
    ASSERT_EQ(list->currentIndex().row(), 0);
    QTest::mouseClick(Find<QPushButton>(window, "BitBtn2"), Qt::LeftButton);
    EXPECT_TRUE(opened.empty()); // the player took it

    list->setCurrentIndex(list->model()->index(1, 0));
    ASSERT_EQ(list->currentIndex().row(), 1);
    QTest::mouseClick(Find<QPushButton>(window, "BitBtn2"), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<std::string>{fake});
}

// Saving under the name of a file that exists asks first: "No" keeps the file and the dialog
// open, "Yes" takes the name.
TEST(QtWindow, TheSaveDialogAsksBeforeReplacingAFile) {
    TTempDir dir;
    const std::string existing = dir / "晴天-周杰伦.mp3";
    test::WriteFile(existing, "kept");
    for (const bool replace : {false, true}) {
        qt::TQtSaveDialog dialog(nullptr, "音乐文件");
        dialog.SetFileName(existing);
        QString question;
        bool cancelled = false;
        // The file dialog is accepted with the proposed name; the question that follows is
        // answered; a dialog still open after a "No" is cancelled.
        QTimer::singleShot(0, [&] {
            auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(files, nullptr);
            QTimer::singleShot(0, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                question = box->text();
                box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            });
            static_cast<QDialog*>(files)->accept(); // as the Save button does
            if (files->isVisible()) {
                cancelled = true;
                files->reject();
            }
        });
        const bool chosen = dialog.Execute();
        EXPECT_FALSE(question.isEmpty()) << replace;
        EXPECT_EQ(chosen, replace);
        EXPECT_EQ(cancelled, !replace);
        if (replace) {
            EXPECT_EQ(dialog.FileName(), existing);
        }
        EXPECT_EQ(test::ReadFile(existing), "kept"); // the dialog itself never writes
    }
}

// The standard dialogs speak Chinese whatever the locale: Qt's own translations are loaded.
TEST(QtWindow, StandardDialogsAreChinese) {
    ASSERT_TRUE(qt::InstallChineseTranslations());
    QFileDialog dialog(nullptr);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
}

} // namespace
} // namespace sonavire

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    sonavire::qt::InstallFontFallbacks();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
