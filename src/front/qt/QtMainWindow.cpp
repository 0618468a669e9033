#include "front/qt/QtMainWindow.h"

#include "front/qt/QtControls.h"
#include "front/qt/QtLayout.h"
#include "front/qt/QtListBox.h"
#include "front/qt/QtMediaPlayer.h"
#include "front/qt/QtText.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <functional>
#include <vector>

namespace sonavire::qt {
namespace {

// The main window is a window to assistive technology (a frame), not the plain client area a
// top-level QWidget is taken for.
QAccessibleInterface* MainWindowAccessible(const QString& /*className*/, QObject* object) {
    if (auto* window = dynamic_cast<TQtMainWindow*>(object)) {
        return new QAccessibleWidget(window, QAccessible::Window);
    }
    return nullptr;
}

} // namespace

struct TQtMainWindow::TAdapters {
    TQtListBox ListBox1;
    TQtEdit Edit1, Edit2;
    TQtCheckBox CheckBox1;
    TQtButton BitBtn1;
    TQtStatusBar StatusBar1;
    TQtMediaPlayer MediaPlayer1;
    TQtSaveDialog SaveDialog1;
    TQtDialogs Dialogs;
    TQtDropDownMenu Button2Menu;
};

TQtMainWindow::TQtMainWindow(const gui::TFormDesc& desc, TShellOpenMethod shellOpen) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(MainWindowAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    setObjectName("Form_main");
    setWindowTitle(Q(desc.Caption));
    setFont(MakeFont(desc.Font, font()));
    move(desc.Left, desc.Top);
    client_ = new TContainer(this, desc, "");
    client_->setObjectName("ClientArea");
    resize(desc.ClientWidth, desc.ClientHeight);
    widgets_ = BuildControls(desc, *client_);

    const auto widget = [this](const char* name) { return Control(name); };
    adapters_.reset(new TAdapters{
        TQtListBox(static_cast<QListView*>(widget("ListBox1"))),
        TQtEdit(static_cast<QLineEdit*>(widget("Edit1"))),
        TQtEdit(static_cast<QLineEdit*>(widget("Edit2"))),
        TQtCheckBox(static_cast<QCheckBox*>(widget("CheckBox1"))),
        TQtButton(static_cast<QPushButton*>(widget("BitBtn1"))),
        TQtStatusBar(static_cast<TStatusFrame*>(widget("StatusBar1"))->Panels()),
        {},
        TQtSaveDialog(this, desc.SaveFilterName),
        TQtDialogs(this, Q(desc.Caption)),
        TQtDropDownMenu(widget("Button2")),
    });
    TAdapters& a = *adapters_;
    form_ = std::make_unique<TForm_main>(TFormMainControls{
        a.ListBox1,
        a.Edit1,
        a.Edit2,
        a.CheckBox1,
        a.BitBtn1,
        a.StatusBar1,
        a.MediaPlayer1,
        a.SaveDialog1,
        a.Dialogs,
        a.Button2Menu,
        // The worker's hand-over: queued to this thread's event loop, never blocking.
        [](std::function<void()> call) {
            QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
        },
        std::move(shellOpen),
        {}});
    Connect(desc);
    gui::RunHandler(a.Dialogs, [this] { form_->FormCreate(); });
}

TQtMainWindow::~TQtMainWindow() {
    // The form (and its watcher) goes before the adapters and widgets it works through.
    form_.reset();
    adapters_.reset();
}

QWidget* TQtMainWindow::Control(const std::string& name) const {
    const auto it = widgets_.find(name);
    return it == widgets_.end() ? nullptr : it->second;
}

void TQtMainWindow::Connect(const gui::TFormDesc& desc) {
    gui::TDialogs& dialogs = adapters_->Dialogs;
    // Each event runs its handler inside the default error box's boundary.
    const auto bind = [&dialogs](std::function<void()> handler) {
        return [handler = std::move(handler), &dialogs] {
            if (handler) {
                gui::RunHandler(dialogs, handler);
            }
        };
    };
    for (const gui::TControlDesc& c : desc.Controls) {
        QWidget* w = Control(std::string(c.Name));
        std::function<void()> onClick = form_->Handler(c.Name, gui::TEvent::Click);
        if (w == nullptr || !onClick) {
            continue;
        }
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            QObject::connect(button, &QPushButton::clicked, this, bind(std::move(onClick)));
        } else if (qobject_cast<QLabel*>(w) != nullptr) {
            w->installEventFilter(new TClickFilter(w, bind(std::move(onClick))));
        } else if (auto* view = qobject_cast<QListView*>(w)) {
            const auto click = bind(std::move(onClick));
            QObject::connect(view, &QListView::clicked, this, click);
            // A selection moved with the keyboard counts as a click too; one the list moves
            // itself (its current entry deleted by the prune) does not.
            const TQtListBox& list = adapters_->ListBox1;
            QObject::connect(
                view->selectionModel(), &QItemSelectionModel::currentChanged, this, [click, &list] {
                    if (QApplication::mouseButtons() == Qt::NoButton && !list.Changing()) {
                        click();
                    }
                });
            QObject::connect(view, &QListView::doubleClicked, this,
                             bind(form_->Handler(c.Name, gui::TEvent::DblClick)));
        }
    }
    timer_ = new QTimer(this);
    timer_->setInterval(desc.TimerInterval);
    QObject::connect(timer_, &QTimer::timeout, this, [this, &dialogs] {
        gui::RunHandler(dialogs, [this] { form_->Timer1Timer(); });
    });
    timer_->start();
}

void TQtMainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    client_->setGeometry(rect());
}

} // namespace sonavire::qt
