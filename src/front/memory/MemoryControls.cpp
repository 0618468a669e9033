#include "front/memory/MemoryControls.h"

#include <algorithm>

namespace sonavire::memory {

void TMemoryListBox::Append(const std::string& text) {
    items_.push_back(text);
    selected_.push_back(false);
}

void TMemoryListBox::DeleteDescending(const std::vector<std::size_t>& indexes) {
    for (std::size_t index : indexes) {
        descriptions_.erase(items_.at(index));
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
        selected_.erase(selected_.begin() + static_cast<std::ptrdiff_t>(index));
        if (itemIndex_ == static_cast<int>(index)) {
            itemIndex_ = -1;
        } else if (itemIndex_ > static_cast<int>(index)) {
            --itemIndex_;
        }
    }
}

void TMemoryListBox::Clear() {
    items_.clear();
    descriptions_.clear();
    selected_.clear();
    itemIndex_ = -1;
    top_ = 0;
}

void TMemoryListBox::SetItemIndex(int index) {
    itemIndex_ = (index >= 0 && static_cast<std::size_t>(index) < items_.size()) ? index : -1;
}

int TMemoryListBox::SelCount() const {
    return static_cast<int>(std::count(selected_.begin(), selected_.end(), true));
}

void TMemoryListBox::SetDescription(const std::string& item, const std::string& description) {
    if (description.empty()) {
        descriptions_.erase(item);
    } else {
        descriptions_[item] = description;
    }
}

std::string TMemoryListBox::ShownAt(std::size_t index) const {
    const auto it = descriptions_.find(items_.at(index));
    return Shown(items_[index], it == descriptions_.end() ? std::string() : it->second);
}

void TMemoryListBox::Click(int index) {
    std::fill(selected_.begin(), selected_.end(), false);
    SetItemIndex(index);
    if (itemIndex_ >= 0) {
        selected_[static_cast<std::size_t>(itemIndex_)] = true;
    }
}

void TMemoryMediaPlayer::Close() {
    Log.push_back("close");
    open_ = false;
}

void TMemoryMediaPlayer::Open() {
    Log.push_back("open " + fileName_);
    if (!CanPlay(fileName_)) {
        throw std::runtime_error("cannot open " + fileName_);
    }
    open_ = true;
}

void TMemoryMediaPlayer::PlayOpen() {
    Log.push_back("play");
    if (!CanStart(fileName_)) {
        throw std::runtime_error("cannot start " + fileName_);
    }
}

bool TMemorySaveDialog::Execute() {
    ++Runs;
    ProposedName = fileName_;
    if (Answer.empty()) {
        return false;
    }
    fileName_ = Answer;
    return true;
}

bool TMemoryDialogs::SelectFolder(bool /*allowCreate*/, std::string& folder) {
    FolderStart = folder;
    if (FolderAnswer.empty()) {
        return false;
    }
    folder = FolderAnswer;
    return true;
}

} // namespace sonavire::memory
