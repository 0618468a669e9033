#include "front/qt/QtFormBuilder.h"

#include "front/qt/QtLayout.h"
#include "front/qt/QtText.h"
#include "gui/FormLayout.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavire::qt {
namespace {

using gui::TBevel;
using gui::TControlDesc;
using gui::TControlKind;

// Draws a list's rows at the item height the description sets.
class TFixedHeightDelegate final : public QStyledItemDelegate {
public:
    TFixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

private:
    int height_;
};

// The widget of one control; nullptr for a control with nothing to show.
QWidget* MakeWidget(const gui::TFormDesc& desc, const TControlDesc& c, QWidget* parent) {
    switch (c.Kind) {
    case TControlKind::CoolBar:
    case TControlKind::Panel: {
        auto* panel = new TContainer(parent, desc, c.Name);
        panel->setFrameStyle(c.Bevel == TBevel::Lowered ? QFrame::Panel | QFrame::Sunken
                                                        : QFrame::NoFrame);
        panel->setLineWidth(1);
        return panel;
    }
    case TControlKind::Label: {
        auto* label = new QLabel(Q(c.Text), parent);
        if (c.Cursor == gui::TCursor::HandPoint) {
            label->setCursor(Qt::PointingHandCursor);
        }
        return label;
    }
    case TControlKind::Edit:
        return new QLineEdit(Q(c.Text), parent);
    case TControlKind::CheckBox: {
        auto* box = new QCheckBox(Q(c.Text), parent);
        box->setChecked(c.Checked);
        return box;
    }
    case TControlKind::BitBtn:
    case TControlKind::Button:
        return new QPushButton(Q(c.Text), parent);
    case TControlKind::ListBox: {
        auto* view = new QListView(parent);
        if (c.ItemHeight > 0) {
            view->setItemDelegate(new TFixedHeightDelegate(c.ItemHeight, view));
        }
        view->setUniformItemSizes(true);
        view->setSelectionMode(c.MultiSelect ? QAbstractItemView::ExtendedSelection
                                             : QAbstractItemView::SingleSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        return view;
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
        return bar;
    }
    case TControlKind::MediaPlayer:
        return nullptr; // plays through the backend's player; nothing to show
    }
    return nullptr;
}

} // namespace

TWidgetMap BuildControls(const gui::TFormDesc& desc, TContainer& client) {
    TWidgetMap widgets;
    const auto find = [&widgets](std::string_view name) -> QWidget* {
        const auto it = widgets.find(name);
        return it == widgets.end() ? nullptr : it->second;
    };
    for (const TControlDesc& c : desc.Controls) {
        // Every parent is a container of ours: the client area, a cool bar or a panel.
        auto* parent = c.Parent.empty() ? &client : static_cast<TContainer*>(find(c.Parent));
        QWidget* w = MakeWidget(desc, c, parent);
        if (w == nullptr) {
            continue;
        }
        w->setObjectName(Q(c.Name));
        w->setGeometry(c.Left, c.Top, c.Width, c.Height);
        w->setFont(MakeFont(c.Font, parent->font()));
        if (c.Font.Color != gui::kDefaultColor) {
            QPalette pal = w->palette();
            pal.setColor(QPalette::WindowText, QColor::fromRgb(c.Font.Color));
            w->setPalette(pal);
        }
        if (desc.ShowHint && !c.Hint.empty()) {
            w->setToolTip(Q(c.Hint));
            w->setAccessibleDescription(Q(c.Hint));
        }
        if (c.Kind != TControlKind::Edit) { // an edit is named by the label that names it
            w->setAccessibleName(c.Text.empty() ? Q(c.Name) : Q(c.Text));
        }
        w->setVisible(c.Visible);
        parent->AddChild(c, w);
        if (!c.Parent.empty() && desc.Find(c.Parent)->Kind == TControlKind::CoolBar) {
            parent->SetBand(w);
        }
        widgets.emplace(std::string(c.Name), w);
    }
    // Labels name the controls they stand for, for keyboard users and assistive technology.
    for (const TControlDesc& c : desc.Controls) {
        if (c.Kind == TControlKind::Label && !c.FocusControl.empty()) {
            static_cast<QLabel*>(find(c.Name))->setBuddy(find(c.FocusControl));
        }
    }
    // Each container's tab stops in the order the description gives (controls without a widget,
    // such as the media player, are left out).
    for (const TControlDesc& owner : desc.Controls) {
        if (owner.Kind != TControlKind::Panel && owner.Kind != TControlKind::CoolBar) {
            continue;
        }
        QWidget* previous = nullptr;
        for (const TControlDesc* c : gui::TabOrder(desc, owner.Name)) {
            QWidget* w = find(c->Name);
            if (w == nullptr) {
                continue;
            }
            if (previous != nullptr) {
                QWidget::setTabOrder(previous, w);
            }
            previous = w;
        }
    }
    return widgets;
}

} // namespace sonavire::qt
