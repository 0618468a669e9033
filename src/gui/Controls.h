// The controls the main form works through, free of any toolkit. Each backend in front/ (Qt
// Widgets, and an in-memory one for tests) implements them over its own widgets.
// Texts are UTF-8. Operations that fail the way the user should hear about throw
// std::runtime_error with the message to show; the backend catches at the event boundary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sonavire::gui {

// The message of a list index that is out of range, e.g. for -1: "列表索引越界 (-1)".
std::string ListIndexError(long long index);

class TListBox {
public:
    virtual ~TListBox() = default;
    virtual std::size_t Count() const = 0;
    // The entry at `index`; throws std::out_of_range with ListIndexError(index) when there is
    // none.
    std::string Item(long long index) const;
    virtual void Append(const std::string& text) = 0;
    // Deletes the entries at the given indexes, which come from the last to the first.
    virtual void DeleteDescending(const std::vector<std::size_t>& indexes) = 0;
    virtual void Clear() = 0;
    // The current entry, -1 for none.
    virtual int ItemIndex() const = 0;
    virtual void SetItemIndex(int index) = 0;
    virtual bool Selected(std::size_t index) const = 0;
    virtual int SelCount() const = 0;
    // Shows `description` in front of each entry whose text is `item`, for the user's eyes only:
    // the entry's text (Item) stays `item`. An empty description shows the entry as it is.
    virtual void SetDescription(const std::string& item, const std::string& description) = 0;
    // Whether the last entry is in view (so is an empty list, or one that fits): a list that
    // grows at its end while the user reads elsewhere is left where the user scrolled it.
    virtual bool LastInView() const = 0;
    // Scrolls the list so that its last entry is in view (a backend may do so once the entries
    // appended meanwhile are shown).
    virtual void ShowLast() = 0;

    // What an entry shows: its description, then its text after a dash (what a described entry
    // holds is seen first, in a row too narrow for its whole line), each bidirectional control
    // in them shown as its code ("<U+202E>") rather than obeyed, so that a name shows its
    // letters in their own order ("song\u202e3pm.exe" would show as "songexe.mp3").
    static std::string Shown(const std::string& item, const std::string& description);

protected:
    virtual std::string ItemAt(std::size_t index) const = 0;
};

class TEdit {
public:
    virtual ~TEdit() = default;
    virtual std::string Text() const = 0;
    virtual void SetText(const std::string& text) = 0;
};

class TCheckBox {
public:
    virtual ~TCheckBox() = default;
    virtual bool Checked() const = 0;
    virtual void SetChecked(bool checked) = 0;
};

class TButton {
public:
    virtual ~TButton() = default;
    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& caption) = 0;
};

class TStatusBar {
public:
    virtual ~TStatusBar() = default;
    // A panel's text; a panel the bar does not have throws std::out_of_range with
    // ListIndexError(panel), as a list does for an entry it does not have.
    std::string PanelText(int panel) const;
    void SetPanelText(int panel, const std::string& text);
    virtual std::size_t PanelCount() const = 0;

protected:
    // `panel` is below PanelCount().
    virtual std::string PanelAt(std::size_t panel) const = 0;
    virtual void SetPanelAt(std::size_t panel, const std::string& text) = 0;

private:
    std::size_t Checked(int panel) const;
};

// The message of a media command with nothing open.
inline constexpr const char* kMediaNotOpen = "没有打开的 MCI 设备";

// Plays one file at a time. Open, Play and Stop throw std::runtime_error when they fail (Play
// and Stop with nothing open: kMediaNotOpen); Close with nothing open does nothing.
class TMediaPlayer {
public:
    // Told, on the main thread, why a file that Play started could not go on playing (no sound
    // device, a stream the decoder refuses half-way), in the player's words.
    using TFailureMethod = std::function<void(const std::string& why)>;

    virtual ~TMediaPlayer() = default;
    // Where a failure met after Play returned is told; a player whose failures all show in
    // Open and Play never calls it.
    void SetOnFailed(TFailureMethod onFailed) { onFailed_ = std::move(onFailed); }
    virtual void Close() = 0;
    virtual void SetFileName(const std::string& fileName) = 0;
    virtual void Open() = 0;
    void Play();
    void Stop();
    virtual bool IsOpen() const = 0;

protected:
    // A device is open.
    virtual void PlayOpen() = 0;
    virtual void StopOpen() = 0;
    // A backend tells a failure met while playing.
    void Failed(const std::string& why) const {
        if (onFailed_) {
            onFailed_(why);
        }
    }

private:
    TFailureMethod onFailed_;
};

// Asks for the name of a file to write, proposing FileName(); true when the user confirmed,
// with the chosen name in FileName().
class TSaveDialog {
public:
    virtual ~TSaveDialog() = default;
    virtual std::string FileName() const = 0;
    virtual void SetFileName(const std::string& fileName) = 0;
    virtual bool Execute() = 0;
};

// One line of a menu: a choice, or a separator when Text is empty. A line that is not Enabled
// is shown greyed and cannot be chosen; a Checked one shows a check mark (a setting that is
// on). A tab in Text starts a second column (e.g. a path).
struct TMenuItem {
    std::string Text;
    bool Enabled = true;
    bool Checked = false;
};

// A menu that drops down below one button of the form.
class TDropDownMenu {
public:
    virtual ~TDropDownMenu() = default;
    // Shows `items` below the button and waits until the user chooses one or dismisses the
    // menu: the index of the line chosen, -1 when none was.
    virtual int Choose(const std::vector<TMenuItem>& items) = 0;
};

// Message boxes and the folder picker of the backend.
class TDialogs {
public:
    virtual ~TDialogs() = default;
    // A modal box titled "提示" with an information icon and one OK button.
    virtual void ShowInfo(const std::string& text) = 0;
    // The default error box: shows the message of an exception that escaped a handler.
    virtual void ShowError(const std::string& text) = 0;
    // Lets the user choose a folder, starting at `folder`; on OK stores it there and returns
    // true, on cancel leaves it unchanged and returns false.
    virtual bool SelectFolder(bool allowCreate, std::string& folder) = 0;
};

// Runs `handler`, and shows the message of any exception it throws in the default error box;
// the program carries on. Every backend calls handlers through this.
void RunHandler(TDialogs& dialogs, const std::function<void()>& handler);

} // namespace sonavire::gui
