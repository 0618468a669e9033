#include "front/qt/QtControls.h"

#include "front/qt/QtText.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <stdexcept>

namespace sonavire::qt {

std::string TQtEdit::Text() const {
    return S(edit_->text());
}

void TQtEdit::SetText(const std::string& text) {
    edit_->setText(Q(text));
}

bool TQtCheckBox::Checked() const {
    return box_->isChecked();
}

void TQtCheckBox::SetChecked(bool checked) {
    box_->setChecked(checked);
}

std::string TQtButton::Caption() const {
    return S(button_->text());
}

void TQtButton::SetCaption(const std::string& caption) {
    button_->setText(Q(caption));
    button_->setAccessibleName(Q(caption));
}

std::string TQtStatusBar::PanelAt(std::size_t panel) const {
    return S(panels_[panel]->text());
}

void TQtStatusBar::SetPanelAt(std::size_t panel, const std::string& text) {
    QLabel* label = panels_[panel];
    label->setText(Q(text));
    label->setAccessibleName(Q(text));
    label->setToolTip(Q(text)); // the whole text, when the panel is too narrow for it
}

TQtSaveDialog::TQtSaveDialog(QWidget* owner, std::string_view filterName)
    : owner_(owner), filter_(Q(filterName) + " (*)") {}

bool TQtSaveDialog::Execute() {
    // A chosen name that exists is replaced only when the user says so in the dialog's question.
    const QString chosen = QFileDialog::getSaveFileName(
        owner_, QString(), QFile::decodeName(fileName_.c_str()), filter_);
    if (chosen.isEmpty()) {
        return false;
    }
    fileName_ = QFile::encodeName(chosen).toStdString();
    return true;
}

int TQtDropDownMenu::Choose(const std::vector<gui::TMenuItem>& items) {
    QMenu menu(button_);
    std::vector<QAction*> actions;
    for (const gui::TMenuItem& item : items) {
        QAction* action = item.Text.empty() ? menu.addSeparator() : menu.addAction(Q(item.Text));
        action->setEnabled(item.Enabled);
        if (item.Checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        actions.push_back(action);
    }
    QAction* chosen = menu.exec(button_->mapToGlobal(QPoint(0, button_->height())));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (chosen != nullptr && actions[i] == chosen) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TQtDialogs::ShowInfo(const std::string& text) {
    QMessageBox box(QMessageBox::Information, "提示", Q(text), QMessageBox::Ok, Owner());
    box.exec();
}

void TQtDialogs::ShowError(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, title_, Q(text), QMessageBox::Ok, Owner());
    box.exec();
}

bool TQtDialogs::SelectFolder(bool allowCreate, std::string& folder) {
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

QWidget* TQtDialogs::Owner() const {
    QWidget* active = QApplication::activeWindow();
    return active != nullptr ? active : owner_;
}

} // namespace sonavire::qt
