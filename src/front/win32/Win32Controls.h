// The form's controls over Win32 windows: list box, edit, check box, button, status bar, the
// save dialog, and the message boxes and folder picker.
#pragma once

#include <windows.h>

#include "gui/Controls.h"

#include <string>
#include <string_view>
#include <vector>

namespace sonavire::win32 {

// An extended-selection list box. The entries are kept as given (UTF-8) beside the control,
// which shows their UTF-16 form.
class TWin32ListBox final : public gui::TListBox {
public:
    explicit TWin32ListBox(HWND box) : box_(box) {}
    std::size_t Count() const override { return items_.size(); }
    void Append(const std::string& text) override;
    void DeleteDescending(const std::vector<std::size_t>& indexes) override;
    void Clear() override;
    // The entry with the focus rectangle, selected or not (a list of several selections has a
    // current entry apart from them); -1 before the user or SetItemIndex made one current, and
    // after SetItemIndex(-1) or Clear.
    int ItemIndex() const override;
    // Makes `index` the one selected entry with the focus; -1 selects nothing.
    void SetItemIndex(int index) override;
    bool Selected(std::size_t index) const override;
    int SelCount() const override;
    // The user moved the selection or the focus (a click or a key the list took).
    void NoteUserSelection() { current_ = true; }
    void SetDescription(const std::string& item, const std::string& description) override;
    // The last entry lies within the rows the box's client area holds from its top entry.
    bool LastInView() const override;
    void ShowLast() override;

protected:
    std::string ItemAt(std::size_t index) const override { return items_[index]; }

private:
    // The whole rows the box's client area holds.
    std::size_t VisibleRows() const;

    HWND box_;
    std::vector<std::string> items_;
    bool current_ = false; // an entry has been made current
    // Where the last description went: the next one (descriptions come in the order entries
    // were appended) is looked for from there.
    std::size_t describeCursor_ = 0;
};

class TWin32Edit final : public gui::TEdit {
public:
    explicit TWin32Edit(HWND edit) : edit_(edit) {}
    std::string Text() const override;
    void SetText(const std::string& text) override;

private:
    HWND edit_;
};

class TWin32CheckBox final : public gui::TCheckBox {
public:
    explicit TWin32CheckBox(HWND box) : box_(box) {}
    bool Checked() const override;
    void SetChecked(bool checked) override;

private:
    HWND box_;
};

// A push button; its caption is also the name screen readers give it.
class TWin32Button final : public gui::TButton {
public:
    explicit TWin32Button(HWND button) : button_(button) {}
    std::string Caption() const override;
    void SetCaption(const std::string& caption) override;

private:
    HWND button_;
};

// The status bar's panels; a panel's whole text is also its tooltip, for when it is cut.
class TWin32StatusBar final : public gui::TStatusBar {
public:
    TWin32StatusBar(HWND bar, std::size_t panels) : bar_(bar), texts_(panels) {}
    std::size_t PanelCount() const override { return texts_.size(); }

protected:
    std::string PanelAt(std::size_t panel) const override { return texts_[panel]; }
    void SetPanelAt(std::size_t panel, const std::string& text) override;

private:
    HWND bar_;
    std::vector<std::string> texts_;
};

// The system's save dialog with one filter entry that matches every file.
class TWin32SaveDialog final : public gui::TSaveDialog {
public:
    TWin32SaveDialog(HWND owner, std::string_view filterName);
    std::string FileName() const override { return fileName_; }
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    bool Execute() override;

private:
    HWND owner_;
    std::wstring filter_; // "name\0*.*\0\0"
    std::string fileName_;
};

// A pop-up menu dropped below its button (TrackPopupMenuEx, which returns the line chosen); a
// tab in a line's text right-aligns what follows it, as menus show shortcuts.
class TWin32DropDownMenu final : public gui::TDropDownMenu {
public:
    TWin32DropDownMenu(HWND button, HWND owner) : button_(button), owner_(owner) {}
    int Choose(const std::vector<gui::TMenuItem>& items) override;

private:
    HWND button_;
    HWND owner_;
};

class TWin32Dialogs final : public gui::TDialogs {
public:
    TWin32Dialogs(HWND owner, std::wstring errorTitle)
        : owner_(owner), errorTitle_(std::move(errorTitle)) {}
    void ShowInfo(const std::string& text) override;
    void ShowError(const std::string& text) override;
    // The shell's folder browser, starting at `folder`.
    bool SelectFolder(bool allowCreate, std::string& folder) override;

private:
    // The active window of this thread (a dialog may be open), else the main window.
    HWND Owner() const;
    HWND owner_;
    std::wstring errorTitle_;
};

// The title of ShowInfo's box.
inline constexpr const wchar_t* kInfoTitle = L"提示";

} // namespace sonavire::win32
