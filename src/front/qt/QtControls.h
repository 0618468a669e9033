// The form's simpler controls over Qt widgets: edit, check box, button, status bar, the save
// dialog and the message and folder dialogs.
#pragma once

#include "gui/Controls.h"

#include <QString>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace sonavire::qt {

class TQtEdit final : public gui::TEdit {
public:
    explicit TQtEdit(QLineEdit* edit) : edit_(edit) {}
    std::string Text() const override;
    void SetText(const std::string& text) override;

private:
    QLineEdit* edit_;
};

class TQtCheckBox final : public gui::TCheckBox {
public:
    explicit TQtCheckBox(QCheckBox* box) : box_(box) {}
    bool Checked() const override;
    void SetChecked(bool checked) override;

private:
    QCheckBox* box_;
};

class TQtButton final : public gui::TButton {
public:
    explicit TQtButton(QPushButton* button) : button_(button) {}
    std::string Caption() const override;
    void SetCaption(const std::string& caption) override;

private:
    QPushButton* button_;
};

class TQtStatusBar final : public gui::TStatusBar {
public:
    explicit TQtStatusBar(std::vector<QLabel*> panels) : panels_(std::move(panels)) {}
    std::size_t PanelCount() const override { return panels_.size(); }

protected:
    std::string PanelAt(std::size_t panel) const override;
    void SetPanelAt(std::size_t panel, const std::string& text) override;

private:
    std::vector<QLabel*> panels_;
};

// The desktop's save dialog with one filter entry that matches every file.
class TQtSaveDialog final : public gui::TSaveDialog {
public:
    TQtSaveDialog(QWidget* owner, std::string_view filterName);
    std::string FileName() const override { return fileName_; }
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    bool Execute() override;

private:
    QWidget* owner_;
    QString filter_;
    std::string fileName_;
};

// A QMenu that drops down below its button; a tab in a line's text starts the column Qt keeps
// for shortcuts, where the line's second column (a path) is shown.
class TQtDropDownMenu final : public gui::TDropDownMenu {
public:
    explicit TQtDropDownMenu(QWidget* button) : button_(button) {}
    int Choose(const std::vector<gui::TMenuItem>& items) override;

private:
    QWidget* button_;
};

class TQtDialogs final : public gui::TDialogs {
public:
    TQtDialogs(QWidget* owner, QString title) : owner_(owner), title_(std::move(title)) {}
    void ShowInfo(const std::string& text) override;
    void ShowError(const std::string& text) override;
    bool SelectFolder(bool allowCreate, std::string& folder) override;

private:
    // The active window (a dialog may be open), else the main window.
    QWidget* Owner() const;
    QWidget* owner_;
    QString title_;
};

} // namespace sonavire::qt
