// An in-memory backend of the form's controls: it keeps their state in plain members, so tests
// drive the handlers and read back what a user would see, without a window.
#pragma once

#include "gui/Controls.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonavire::memory {

class TMemoryListBox final : public gui::TListBox {
public:
    std::size_t Count() const override { return items_.size(); }
    void Append(const std::string& text) override;
    void DeleteDescending(const std::vector<std::size_t>& indexes) override;
    void Clear() override;
    int ItemIndex() const override { return itemIndex_; }
    void SetItemIndex(int index) override;
    bool Selected(std::size_t index) const override { return selected_.at(index); }
    int SelCount() const override;
    void SetDescription(const std::string& item, const std::string& description) override;
    bool LastInView() const override { return items_.size() <= top_ + VisibleRows; }
    void ShowLast() override {
        top_ = items_.size() > VisibleRows ? items_.size() - VisibleRows : 0;
    }

    // The rows the list has room for, and the first one shown.
    std::size_t VisibleRows = 17;
    std::size_t TopIndex() const { return top_; }

    // What a user does: click an entry (it becomes current and the only selected one), or
    // extend the selection with another one.
    void Click(int index);
    void AddToSelection(std::size_t index) { selected_.at(index) = true; }
    void ScrollTo(std::size_t top) { top_ = top; }
    const std::vector<std::string>& Items() const { return items_; }
    // What the entry at `index` shows (Shown).
    std::string ShownAt(std::size_t index) const;

protected:
    std::string ItemAt(std::size_t index) const override { return items_[index]; }

private:
    std::vector<std::string> items_;
    std::vector<bool> selected_;
    std::map<std::string, std::string> descriptions_;
    int itemIndex_ = -1;
    std::size_t top_ = 0;
};

class TMemoryEdit final : public gui::TEdit {
public:
    std::string Text() const override { return text_; }
    void SetText(const std::string& text) override { text_ = text; }

private:
    std::string text_;
};

class TMemoryCheckBox final : public gui::TCheckBox {
public:
    bool Checked() const override { return checked_; }
    void SetChecked(bool checked) override { checked_ = checked; }

private:
    bool checked_ = false;
};

class TMemoryButton final : public gui::TButton {
public:
    std::string Caption() const override { return caption_; }
    void SetCaption(const std::string& caption) override { caption_ = caption; }

private:
    std::string caption_;
};

class TMemoryStatusBar final : public gui::TStatusBar {
public:
    explicit TMemoryStatusBar(std::size_t panels) : panels_(panels) {}
    std::size_t PanelCount() const override { return panels_.size(); }

protected:
    std::string PanelAt(std::size_t panel) const override { return panels_[panel]; }
    void SetPanelAt(std::size_t panel, const std::string& text) override { panels_[panel] = text; }

private:
    std::vector<std::string> panels_;
};

// Records its commands; a file it "cannot play" makes Open throw, as a real player does.
class TMemoryMediaPlayer final : public gui::TMediaPlayer {
public:
    void Close() override;
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    void Open() override;
    bool IsOpen() const override { return open_; }

    std::function<bool(const std::string&)> CanPlay = [](const std::string&) { return true; };
    // Whether a file it opened starts playing (false: Play raises, as for a missing device).
    std::function<bool(const std::string&)> CanStart = [](const std::string&) { return true; };
    std::vector<std::string> Log; // "close", "open <file>", "play", "stop"
    // What a real player does when the sound device goes while it plays.
    void FailWhilePlaying(const std::string& why) { Failed(why); }

protected:
    void PlayOpen() override;
    void StopOpen() override { Log.push_back("stop"); }

private:
    std::string fileName_;
    bool open_ = false;
};

// Answers as the test scripted: confirm with a chosen name, or cancel.
class TMemorySaveDialog final : public gui::TSaveDialog {
public:
    std::string FileName() const override { return fileName_; }
    void SetFileName(const std::string& fileName) override { fileName_ = fileName; }
    bool Execute() override;

    std::string Answer;       // the name the user picks; empty: the user cancels
    std::string ProposedName; // the name the dialog proposed when it last ran
    int Runs = 0;

private:
    std::string fileName_;
};

// Records each menu it shows and answers as `Answer` says (-1: dismissed).
class TMemoryDropDownMenu final : public gui::TDropDownMenu {
public:
    int Choose(const std::vector<gui::TMenuItem>& items) override {
        Shown.push_back(items);
        return Answer ? Answer(items) : -1;
    }

    std::vector<std::vector<gui::TMenuItem>> Shown;
    std::function<int(const std::vector<gui::TMenuItem>&)> Answer;
};

class TMemoryDialogs final : public gui::TDialogs {
public:
    void ShowInfo(const std::string& text) override { Infos.push_back(text); }
    void ShowError(const std::string& text) override { Errors.push_back(text); }
    bool SelectFolder(bool allowCreate, std::string& folder) override;

    std::vector<std::string> Infos;
    std::vector<std::string> Errors;
    std::string FolderAnswer; // empty: the user cancels
    std::string FolderStart;  // where the picker started when it last ran
};

} // namespace sonavire::memory
