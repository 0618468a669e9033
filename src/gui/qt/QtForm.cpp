#include "gui/qt/QtForm.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QAudioOutput>
#include <QCheckBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace sonavire::gui::qt {
namespace {

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// How long opening a file in the media player may take before it counts as refused.
constexpr int kMediaOpenTimeoutMs = 5000;

// The status bar panels' sunken look, and the cool bar's band grip.
constexpr int kBandGripWidth = 9;
constexpr int kBandRightMargin = 8;

// ---------------------------------------------------------------------------------------------
// Containers that lay their children out the way the description says: docked to the top or
// bottom edge, filling the rest, or where they were put.

class TContainer : public QFrame {
public:
    explicit TContainer(QWidget* parent) : QFrame(parent) {}
    void Dock(QWidget* child, TAlign align) { docked_.emplace_back(child, align); }
    // A band child follows the container's width, keeping its left edge and a right margin.
    void SetBand(QWidget* band) { band_ = band; }

    void Arrange() {
        QRect room = contentsRect();
        for (const auto& [child, align] : docked_) {
            if (align == TAlign::Top) {
                child->setGeometry(room.left(), room.top(), room.width(), child->height());
                room.setTop(room.top() + child->height());
            } else if (align == TAlign::Bottom) {
                child->setGeometry(room.left(), room.bottom() + 1 - child->height(), room.width(),
                                   child->height());
                room.setBottom(room.bottom() - child->height());
            }
        }
        for (const auto& [child, align] : docked_) {
            if (align == TAlign::Client) {
                child->setGeometry(room);
            }
        }
        if (band_ != nullptr) {
            band_->resize(std::max(0, width() - band_->x() - kBandRightMargin), band_->height());
        }
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        Arrange();
    }
    void paintEvent(QPaintEvent* event) override {
        QFrame::paintEvent(event);
        if (band_ != nullptr) {
            // The band's grip: two etched lines left of the band.
            QPainter painter(this);
            const QPalette& pal = palette();
            for (int x : {3, 6}) {
                painter.setPen(pal.color(QPalette::Light));
                painter.drawLine(x - 1, 2, x - 1, height() - 4);
                painter.setPen(pal.color(QPalette::Dark));
                painter.drawLine(x, 2, x, height() - 4);
            }
        }
    }

private:
    std::vector<std::pair<QWidget*, TAlign>> docked_;
    QWidget* band_ = nullptr;
};

// The status bar: panels of set widths side by side; the last one reaches to the right edge so
// that a longer size text is not cut.
class TStatusFrame : public QFrame {
public:
    using QFrame::QFrame;
    void AddPanel(QLabel* panel) { panels_.push_back(panel); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        if (!panels_.empty()) {
            QLabel* last = panels_.back();
            last->resize(std::max(last->width(), width() - last->x()), last->height());
        }
    }

private:
    std::vector<QLabel*> panels_;
};

// Calls `action` when the watched widget is clicked with the left button.
class TClickFilter : public QObject {
public:
    TClickFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            action_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

// ---------------------------------------------------------------------------------------------
// Control adapters.

// The list's entries as the program holds them (bytes; shown as UTF-8). Entries appended in a
// burst are announced to the view together, once control returns to the event loop, instead of
// one row at a time; every other change first announces what is pending.
class TPathListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(announced_);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || static_cast<std::size_t>(index.row()) >= announced_) {
            return {};
        }
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
            return Q(items_[static_cast<std::size_t>(index.row())]);
        }
        return {};
    }

    const std::vector<std::string>& Items() const { return items_; }
    void Append(const std::string& text) {
        items_.push_back(text);
        if (!flushQueued_) {
            flushQueued_ = true;
            QMetaObject::invokeMethod(this, [this] { Announce(); }, Qt::QueuedConnection);
        }
    }
    // Tells the view of the rows appended since it last heard.
    void Announce() {
        flushQueued_ = false;
        if (announced_ < items_.size()) {
            beginInsertRows({}, static_cast<int>(announced_), static_cast<int>(items_.size() - 1));
            announced_ = items_.size();
            endInsertRows();
        }
    }
    void DeleteDescending(const std::vector<std::size_t>& indexes) {
        Announce();
        // Runs of neighbouring rows go in one removal each.
        for (std::size_t i = 0; i < indexes.size();) {
            std::size_t j = i;
            while (j + 1 < indexes.size() && indexes[j + 1] + 1 == indexes[j]) {
                ++j;
            }
            const auto first = static_cast<int>(indexes[j]);
            const auto last = static_cast<int>(indexes[i]);
            beginRemoveRows({}, first, last);
            items_.erase(items_.begin() + first, items_.begin() + last + 1);
            announced_ = items_.size();
            endRemoveRows();
            i = j + 1;
        }
    }
    void Clear() {
        beginResetModel();
        items_.clear();
        announced_ = 0;
        endResetModel();
    }

private:
    std::vector<std::string> items_;
    std::size_t announced_ = 0; // rows the view knows of
    bool flushQueued_ = false;
};

class TQtListBox final : public TListBox {
public:
    explicit TQtListBox(QListView* view) : view_(view), model_(new TPathListModel(view)) {
        view_->setModel(model_);
    }
    std::size_t Count() const override { return model_->Items().size(); }
    void Append(const std::string& text) override { model_->Append(text); }
    void DeleteDescending(const std::vector<std::size_t>& indexes) override {
        model_->DeleteDescending(indexes);
    }
    void Clear() override { model_->Clear(); }
    int ItemIndex() const override {
        const QModelIndex current = view_->currentIndex();
        return current.isValid() ? current.row() : -1;
    }
    void SetItemIndex(int index) override {
        model_->Announce();
        if (index < 0 || static_cast<std::size_t>(index) >= Count()) {
            view_->selectionModel()->clearCurrentIndex();
        } else {
            view_->setCurrentIndex(model_->index(index));
        }
    }
    bool Selected(std::size_t index) const override {
        // A row the view has not heard of yet cannot have been selected.
        return view_->selectionModel()->isRowSelected(static_cast<int>(index), {});
    }
    int SelCount() const override {
        int count = 0;
        for (const QItemSelectionRange& range : view_->selectionModel()->selection()) {
            count += range.height();
        }
        return count;
    }

protected:
    std::string ItemAt(std::size_t index) const override { return model_->Items()[index]; }

private:
    QListView* view_;
    TPathListModel* model_;
};

class TQtEdit final : public TEdit {
public:
    explicit TQtEdit(QLineEdit* edit) : edit_(edit) {}
    std::string Text() const override { return S(edit_->text()); }
    void SetText(const std::string& text) override { edit_->setText(Q(text)); }

private:
    QLineEdit* edit_;
};

class TQtCheckBox final : public TCheckBox {
public:
    explicit TQtCheckBox(QCheckBox* box) : box_(box) {}
    bool Checked() const override { return box_->isChecked(); }
    void SetChecked(bool checked) override { box_->setChecked(checked); }

private:
    QCheckBox* box_;
};

class TQtButton final : public TButton {
public:
    explicit TQtButton(QPushButton* button) : button_(button) {}
    std::string Caption() const override { return S(button_->text()); }
    void SetCaption(const std::string& caption) override {
        button_->setText(Q(caption));
        button_->setAccessibleName(Q(caption));
    }

private:
    QPushButton* button_;
};

class TQtStatusBar final : public TStatusBar {
public:
    explicit TQtStatusBar(std::vector<QLabel*> panels) : panels_(std::move(panels)) {}
    std::string PanelText(int panel) const override { return S(At(panel)->text()); }
    void SetPanelText(int panel, const std::string& text) override {
        QLabel* label = At(panel);
        label->setText(Q(text));
        label->setAccessibleName(Q(text));
        label->setToolTip(Q(text)); // the whole text, when the panel is too narrow for it
    }

private:
    QLabel* At(int panel) const {
        if (panel < 0 || static_cast<std::size_t>(panel) >= panels_.size()) {
            throw std::out_of_range(ListIndexError(panel));
        }
        return panels_[static_cast<std::size_t>(panel)];
    }
    std::vector<QLabel*> panels_;
};

// Plays through Qt Multimedia (GStreamer). Opening waits, for a bounded time, until the file is
// loaded or refused, so that a file the player cannot play fails at once and can be handed to
// the desktop instead. The player and its audio output are made when first needed, so a window
// that never plays does not connect to the sound server.
class TQtMediaPlayer final : public TMediaPlayer {
public:
    void Close() override {
        if (open_) {
            player_->stop();
            player_->setSource(QUrl());
            open_ = false;
        }
    }
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    void Open() override {
        Close();
        if (!player_) {
            player_ = std::make_unique<QMediaPlayer>();
            output_ = std::make_unique<QAudioOutput>();
            player_->setAudioOutput(output_.get());
        }
        QMediaPlayer& player = *player_;
        player.setSource(QUrl::fromLocalFile(QFile::decodeName(fileName_.c_str())));
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, &loop,
                         [&loop](QMediaPlayer::MediaStatus status) {
                             if (status != QMediaPlayer::LoadingMedia) {
                                 loop.quit();
                             }
                         });
        QObject::connect(&player, &QMediaPlayer::errorOccurred, &loop, &QEventLoop::quit);
        if (player.mediaStatus() == QMediaPlayer::LoadingMedia) {
            timeout.start(kMediaOpenTimeoutMs);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        const auto status = player.mediaStatus();
        if (player.error() != QMediaPlayer::NoError ||
            (status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia &&
             status != QMediaPlayer::BufferingMedia)) {
            const std::string reason = S(player.errorString());
            player.setSource(QUrl());
            throw std::runtime_error("cannot play " + fileName_ +
                                     (reason.empty() ? "" : ": " + reason));
        }
        open_ = true;
    }
    void Play() override {
        if (!open_) {
            throw std::runtime_error(kMediaNotOpen);
        }
        player_->play();
    }
    void Stop() override {
        if (!open_) {
            throw std::runtime_error(kMediaNotOpen);
        }
        player_->stop();
    }

private:
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> output_;
    std::string fileName_;
    bool open_ = false;
};

class TQtSaveDialog final : public TSaveDialog {
public:
    TQtSaveDialog(QWidget* owner, std::string_view filterName)
        : owner_(owner), filter_(Q(filterName) + " (*)") {}
    std::string FileName() const override { return fileName_; }
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    bool Execute() override {
        const QString chosen =
            QFileDialog::getSaveFileName(owner_, QString(), QFile::decodeName(fileName_.c_str()),
                                         filter_);
        if (chosen.isEmpty()) {
            return false;
        }
        fileName_ = QFile::encodeName(chosen).toStdString();
        return true;
    }

private:
    QWidget* owner_;
    QString filter_;
    std::string fileName_;
};

class TQtDialogs final : public TDialogs {
public:
    TQtDialogs(QWidget* owner, QString title) : owner_(owner), title_(std::move(title)) {}
    void ShowInfo(const std::string& text) override {
        QMessageBox box(QMessageBox::Information, "提示", Q(text), QMessageBox::Ok, Owner());
        box.exec();
    }
    void ShowError(const std::string& text) override {
        QMessageBox box(QMessageBox::Critical, title_, Q(text), QMessageBox::Ok, Owner());
        box.exec();
    }
    bool SelectFolder(bool allowCreate, std::string& folder) override {
        QFileDialog::Options options = QFileDialog::ShowDirsOnly;
        if (!allowCreate) {
            options |= QFileDialog::ReadOnly;
        }
        const QString chosen = QFileDialog::getExistingDirectory(
            Owner(), QString(), QFile::decodeName(folder.c_str()), options);
        if (chosen.isEmpty()) {
            return false;
        }
        folder = QFile::encodeName(chosen).toStdString();
        return true;
    }

private:
    QWidget* Owner() const {
        QWidget* active = QApplication::activeWindow();
        return active != nullptr ? active : owner_;
    }
    QWidget* owner_;
    QString title_;
};

QFont MakeFont(const TFontDesc& desc, const QFont& inherited) {
    QFont font = inherited;
    if (!desc.Name.empty()) {
        font.setFamily(Q(desc.Name));
    }
    if (desc.PixelHeight > 0) {
        font.setPixelSize(desc.PixelHeight);
    }
    font.setUnderline(desc.Underline);
    return font;
}

} // namespace

// ---------------------------------------------------------------------------------------------

void InstallFontFallbacks() {
    const QStringList chinese = {"SimSun",         "NSimSun",          "AR PL UMing CN",
                                 "AR PL UMing TW", "Noto Serif CJK SC", "Noto Sans CJK SC",
                                 "WenQuanYi Zen Hei"};
    QFont::insertSubstitutions("宋体", chinese);
    QFont::insertSubstitutions("SimSun", chinese);
}

struct TQtMainWindow::TAdapters {
    TQtListBox ListBox1;
    TQtEdit Edit1, Edit2;
    TQtCheckBox CheckBox1;
    TQtButton BitBtn1;
    TQtStatusBar StatusBar1;
    TQtMediaPlayer MediaPlayer1;
    TQtSaveDialog SaveDialog1;
    TQtDialogs Dialogs;
};

TQtMainWindow::TQtMainWindow(const TFormDesc& desc, TShellOpenMethod shellOpen) {
    Build(desc);
    const auto widget = [this](const char* name) { return Control(name); };
    std::vector<QLabel*> panels;
    for (QLabel* label : widget("StatusBar1")->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        panels.push_back(label);
    }
    adapters_.reset(new TAdapters{
        TQtListBox(static_cast<QListView*>(widget("ListBox1"))),
        TQtEdit(static_cast<QLineEdit*>(widget("Edit1"))),
        TQtEdit(static_cast<QLineEdit*>(widget("Edit2"))),
        TQtCheckBox(static_cast<QCheckBox*>(widget("CheckBox1"))),
        TQtButton(static_cast<QPushButton*>(widget("BitBtn1"))),
        TQtStatusBar(std::move(panels)),
        {},
        TQtSaveDialog(this, desc.SaveFilterName),
        TQtDialogs(this, Q(desc.Caption)),
    });
    TAdapters& a = *adapters_;
    form_ = std::make_unique<TForm_main>(TFormMainControls{
        a.ListBox1, a.Edit1, a.Edit2, a.CheckBox1, a.BitBtn1, a.StatusBar1, a.MediaPlayer1,
        a.SaveDialog1, a.Dialogs,
        // The worker's hand-over: queued to this thread's event loop, never blocking.
        [](std::function<void()> call) {
            QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
        },
        std::move(shellOpen), {}});
    Connect(desc);
    RunHandler(a.Dialogs, [this] { form_->FormCreate(); });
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

void TQtMainWindow::Build(const TFormDesc& desc) {
    setObjectName("Form_main");
    setWindowTitle(Q(desc.Caption));
    setFont(MakeFont(desc.Font, font()));
    move(desc.Left, desc.Top);
    client_ = new TContainer(this);
    client_->setObjectName("ClientArea");
    resize(desc.ClientWidth, desc.ClientHeight);

    std::map<std::string_view, std::vector<std::pair<int, QWidget*>>> tabOrders;
    for (const TControlDesc& c : desc.Controls) {
        QWidget* parent = c.Parent.empty() ? client_ : Control(std::string(c.Parent));
        QWidget* w = nullptr;
        switch (c.Kind) {
        case TControlKind::CoolBar:
        case TControlKind::Panel: {
            auto* panel = new TContainer(parent);
            panel->setFrameStyle(c.Bevel == TBevel::Lowered ? QFrame::Panel | QFrame::Sunken
                                                            : QFrame::NoFrame);
            panel->setLineWidth(1);
            w = panel;
            break;
        }
        case TControlKind::Label: {
            auto* label = new QLabel(Q(c.Text), parent);
            if (c.Cursor == TCursor::HandPoint) {
                label->setCursor(Qt::PointingHandCursor);
            }
            w = label;
            break;
        }
        case TControlKind::Edit:
            w = new QLineEdit(Q(c.Text), parent);
            break;
        case TControlKind::CheckBox: {
            auto* box = new QCheckBox(Q(c.Text), parent);
            box->setChecked(c.Checked);
            w = box;
            break;
        }
        case TControlKind::BitBtn:
        case TControlKind::Button:
            w = new QPushButton(Q(c.Text), parent);
            break;
        case TControlKind::ListBox: {
            auto* view = new QListView(parent);
            view->setUniformItemSizes(true);
            view->setSelectionMode(c.MultiSelect ? QAbstractItemView::ExtendedSelection
                                                 : QAbstractItemView::SingleSelection);
            view->setEditTriggers(QAbstractItemView::NoEditTriggers);
            w = view;
            break;
        }
        case TControlKind::StatusBar: {
            auto* bar = new TStatusFrame(parent);
            int x = 0;
            for (std::size_t i = 0; i < c.PanelWidths.size(); ++i) {
                auto* panel = new QLabel(bar);
                panel->setObjectName(QString("%1.Panel%2").arg(Q(c.Name)).arg(i));
                panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                panel->setGeometry(x, 2, c.PanelWidths[i] - 2, c.Height - 2);
                panel->setAccessibleDescription(QString("%1 %2").arg(Q(c.Name)).arg(i));
                bar->AddPanel(panel);
                x += c.PanelWidths[i];
            }
            w = bar;
            break;
        }
        case TControlKind::MediaPlayer:
            continue; // plays through TQtMediaPlayer; nothing to show
        }
        w->setObjectName(Q(c.Name));
        w->setGeometry(c.Left, c.Top, c.Width, c.Height);
        w->setFont(MakeFont(c.Font, parent->font()));
        if (c.Font.Color != kDefaultColor) {
            QPalette pal = w->palette();
            pal.setColor(QPalette::WindowText, QColor::fromRgb(c.Font.Color));
            w->setPalette(pal);
        }
        if (desc.ShowHint && !c.Hint.empty()) {
            w->setToolTip(Q(c.Hint));
            w->setAccessibleDescription(Q(c.Hint));
        }
        if (c.Kind != TControlKind::Edit) { // an edit is named by the label beside it
            w->setAccessibleName(c.Text.empty() ? Q(c.Name) : Q(c.Text));
        }
        w->setVisible(c.Visible);
        if (c.TabOrder >= 0) {
            tabOrders[c.Parent].emplace_back(c.TabOrder, w);
        } else if (c.Kind != TControlKind::Panel && c.Kind != TControlKind::CoolBar &&
                   c.Kind != TControlKind::Label && c.Kind != TControlKind::StatusBar) {
            tabOrders[c.Parent].emplace_back(1000, w);
        }
        // Every parent is a container of ours (the form's client area, a cool bar or a panel).
        if (c.Align != TAlign::None) {
            static_cast<TContainer*>(parent)->Dock(w, c.Align);
        }
        if (!c.Parent.empty() && desc.Find(c.Parent)->Kind == TControlKind::CoolBar) {
            static_cast<TContainer*>(parent)->SetBand(w);
        }
        widgets_.emplace(std::string(c.Name), w);
    }
    // Labels name the edits beside them, for keyboard users and assistive technology.
    static_cast<QLabel*>(Control("Label1"))->setBuddy(Control("Edit1"));
    static_cast<QLabel*>(Control("Label2"))->setBuddy(Control("Edit2"));

    for (auto& [parent, order] : tabOrders) {
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < order.size(); ++i) {
            QWidget::setTabOrder(order[i - 1].second, order[i].second);
        }
    }
}

void TQtMainWindow::Connect(const TFormDesc& desc) {
    TDialogs& dialogs = adapters_->Dialogs;
    // Each event runs its handler inside the default error box's boundary.
    const auto bind = [&dialogs](std::function<void()> handler) {
        return [handler = std::move(handler), &dialogs] {
            if (handler) {
                RunHandler(dialogs, handler);
            }
        };
    };
    for (const TControlDesc& c : desc.Controls) {
        QWidget* w = Control(std::string(c.Name));
        std::function<void()> onClick = form_->Handler(c.Name, TEvent::Click);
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
            // A selection moved with the keyboard counts as a click too.
            QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
                             [click] {
                                 if (QApplication::mouseButtons() == Qt::NoButton) {
                                     click();
                                 }
                             });
            QObject::connect(view, &QListView::doubleClicked, this,
                             bind(form_->Handler(c.Name, TEvent::DblClick)));
        }
    }
    timer_ = new QTimer(this);
    timer_->setInterval(desc.TimerInterval);
    QObject::connect(timer_, &QTimer::timeout, this, [this, &dialogs] {
        RunHandler(dialogs, [this] { form_->Timer1Timer(); });
    });
    timer_->start();
}

void TQtMainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    client_->setGeometry(rect());
}

} // namespace sonavire::gui::qt
