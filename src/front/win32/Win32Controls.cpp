#include "front/win32/Win32Controls.h"

#include "util/zepWin32.h" // windows.h first

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>
#include <stdexcept>

namespace sonavire::win32 {
namespace {

std::string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return NarrowText(text);
}

void SetWindowTextUtf8(HWND window, const std::string& text) {
    SetWindowTextW(window, WideText(text).c_str());
}

// Longest file name the save dialog may return (the extended path limit).
constexpr std::size_t kFileNameRoom = 32768;

} // namespace

void TWin32ListBox::Append(const std::string& text) {
    items_.push_back(text);
    SendMessageW(box_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideText(text).c_str()));
}

void TWin32ListBox::DeleteDescending(const std::vector<std::size_t>& indexes) {
    // Drawn once at the end, not once per entry.
    SendMessageW(box_, WM_SETREDRAW, FALSE, 0);
    for (std::size_t index : indexes) {
        if (index < items_.size()) {
            SendMessageW(box_, LB_DELETESTRING, index, 0);
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    SendMessageW(box_, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(box_, nullptr, TRUE);
}

void TWin32ListBox::Clear() {
    items_.clear();
    current_ = false;
    SendMessageW(box_, LB_RESETCONTENT, 0, 0);
}

std::size_t TWin32ListBox::VisibleRows() const {
    RECT client{};
    GetClientRect(box_, &client);
    const LRESULT height = SendMessageW(box_, LB_GETITEMHEIGHT, 0, 0);
    if (height <= 0) {
        return 1;
    }
    const long rows = (client.bottom - client.top) / static_cast<long>(height);
    return rows > 0 ? static_cast<std::size_t>(rows) : 1;
}

bool TWin32ListBox::LastInView() const {
    const LRESULT top = SendMessageW(box_, LB_GETTOPINDEX, 0, 0);
    return top < 0 || items_.size() <= static_cast<std::size_t>(top) + VisibleRows();
}

void TWin32ListBox::ShowLast() {
    const std::size_t rows = VisibleRows();
    if (items_.size() > rows) {
        SendMessageW(box_, LB_SETTOPINDEX, items_.size() - rows, 0);
    }
}

void TWin32ListBox::SetDescription(const std::string& item, const std::string& description) {
    // The entry, looked for from where the last description went, around the whole list.
    const std::size_t count = items_.size();
    std::size_t index = count;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = (describeCursor_ + k) % count;
        if (items_[at] == item) {
            index = at;
            break;
        }
    }
    if (index == count) {
        return;
    }
    describeCursor_ = index;
    // The shown text is replaced where it is; its selection, the focus and the scroll stay.
    const auto at = static_cast<WPARAM>(index);
    const bool selected = SendMessageW(box_, LB_GETSEL, at, 0) > 0;
    const LRESULT caret = SendMessageW(box_, LB_GETCARETINDEX, 0, 0);
    const LRESULT top = SendMessageW(box_, LB_GETTOPINDEX, 0, 0);
    SendMessageW(box_, WM_SETREDRAW, FALSE, 0);
    SendMessageW(box_, LB_DELETESTRING, at, 0);
    SendMessageW(box_, LB_INSERTSTRING, at,
                 reinterpret_cast<LPARAM>(WideText(Shown(item, description)).c_str()));
    if (selected) {
        SendMessageW(box_, LB_SETSEL, TRUE, static_cast<LPARAM>(index));
    }
    SendMessageW(box_, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    SendMessageW(box_, WM_SETREDRAW, TRUE, 0);
    // Last: selecting an entry moves the focus to it on some systems (Wine).
    SendMessageW(box_, LB_SETCARETINDEX, static_cast<WPARAM>(caret), FALSE);
    InvalidateRect(box_, nullptr, TRUE);
}

int TWin32ListBox::ItemIndex() const {
    if (items_.empty() || !current_) {
        return -1;
    }
    const auto caret = static_cast<int>(SendMessageW(box_, LB_GETCARETINDEX, 0, 0));
    return caret >= 0 && static_cast<std::size_t>(caret) < items_.size() ? caret : -1;
}

void TWin32ListBox::SetItemIndex(int index) {
    SendMessageW(box_, LB_SETSEL, FALSE, -1);
    current_ = index >= 0 && static_cast<std::size_t>(index) < items_.size();
    if (current_) {
        SendMessageW(box_, LB_SETSEL, TRUE, index);
        SendMessageW(box_, LB_SETCARETINDEX, index, FALSE);
    }
}

bool TWin32ListBox::Selected(std::size_t index) const {
    return index < items_.size() && SendMessageW(box_, LB_GETSEL, index, 0) > 0;
}

int TWin32ListBox::SelCount() const {
    const auto count = static_cast<int>(SendMessageW(box_, LB_GETSELCOUNT, 0, 0));
    return count < 0 ? 0 : count;
}

std::string TWin32Edit::Text() const {
    return WindowText(edit_);
}

void TWin32Edit::SetText(const std::string& text) {
    SetWindowTextUtf8(edit_, text);
}

bool TWin32CheckBox::Checked() const {
    return SendMessageW(box_, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TWin32CheckBox::SetChecked(bool checked) {
    SendMessageW(box_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

std::string TWin32Button::Caption() const {
    return WindowText(button_);
}

void TWin32Button::SetCaption(const std::string& caption) {
    SetWindowTextUtf8(button_, caption);
}

void TWin32StatusBar::SetPanelAt(std::size_t at, const std::string& text) {
    texts_[at] = text;
    const std::wstring wide = WideText(text);
    SendMessageW(bar_, SB_SETTEXTW, at, reinterpret_cast<LPARAM>(wide.c_str()));
    SendMessageW(bar_, SB_SETTIPTEXTW, at, reinterpret_cast<LPARAM>(wide.c_str()));
}

TWin32SaveDialog::TWin32SaveDialog(HWND owner, std::string_view filterName) : owner_(owner) {
    filter_ = WideText(filterName);
    filter_.push_back(L'\0');
    filter_ += L"*.*";
    filter_.push_back(L'\0');
    filter_.push_back(L'\0');
}

bool TWin32SaveDialog::Execute() {
    std::wstring name(kFileNameRoom, L'\0');
    const std::wstring proposed = WideText(fileName_);
    proposed.copy(name.data(), std::min(proposed.size(), kFileNameRoom - 1));
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner_;
    ofn.lpstrFilter = filter_.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = static_cast<DWORD>(name.size());
    // The process's working folder is left where it was; a chosen name that exists is replaced
    // only when the user says so in the dialog's question.
    ofn.Flags =
        OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameW(&ofn)) {
        return false;
    }
    fileName_ = NarrowText(name.c_str());
    return true;
}

HWND TWin32Dialogs::Owner() const {
    const HWND active = GetActiveWindow();
    return active != nullptr ? active : owner_;
}

int TWin32DropDownMenu::Choose(const std::vector<gui::TMenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        throw std::runtime_error("cannot make a menu: " + LastErrorText());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const gui::TMenuItem& item = items[i];
        if (item.Text.empty()) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            // Command identifiers start at 1: TrackPopupMenuEx returns 0 for no choice.
            AppendMenuW(menu,
                        MF_STRING | (item.Enabled ? 0U : MF_GRAYED) |
                            (item.Checked ? MF_CHECKED : 0U),
                        i + 1, WideText(item.Text).c_str());
        }
    }
    RECT button{};
    GetWindowRect(button_, &button);
    TPMPARAMS keepClear{sizeof keepClear, button}; // opens above rather than over the button
    const int command = static_cast<int>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_LEFTALIGN | TPM_TOPALIGN | TPM_VERTICAL,
        button.left, button.bottom, owner_, &keepClear));
    DestroyMenu(menu);
    return command - 1;
}

void TWin32Dialogs::ShowInfo(const std::string& text) {
    MessageBoxW(Owner(), WideText(text).c_str(), kInfoTitle, MB_OK | MB_ICONINFORMATION);
}

void TWin32Dialogs::ShowError(const std::string& text) {
    MessageBoxW(Owner(), WideText(text).c_str(), errorTitle_.c_str(), MB_OK | MB_ICONERROR);
}

namespace {

// Selects the start folder once the browser is shown.
int CALLBACK BrowseStart(HWND dialog, UINT message, LPARAM, LPARAM start) {
    if (message == BFFM_INITIALIZED && start != 0) {
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, start);
    }
    return 0;
}

} // namespace

bool TWin32Dialogs::SelectFolder(bool allowCreate, std::string& folder) {
    const std::wstring start = WideText(folder);
    BROWSEINFOW info{};
    info.hwndOwner = Owner();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE |
                   (allowCreate ? 0u : static_cast<UINT>(BIF_NONEWFOLDERBUTTON));
    info.lpfn = BrowseStart;
    info.lParam = start.empty() ? 0 : reinterpret_cast<LPARAM>(start.c_str());
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    if (chosen == nullptr) {
        return false;
    }
    wchar_t path[MAX_PATH] = {};
    const bool ok = SHGetPathFromIDListW(chosen, path) != FALSE;
    CoTaskMemFree(chosen);
    if (!ok) {
        return false;
    }
    folder = NarrowText(path);
    return true;
}

} // namespace sonavire::win32
