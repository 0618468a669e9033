#include "watch/CaptureList.h"

#include "util/zepFile.h"
#include "util/zepText.h"

namespace sonavire {

std::size_t TCaptureList::TFoldedHash::operator()(std::string_view text) const {
    // FNV-1a over the text with ASCII letters folded to capitals.
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 32 : c);
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

bool TCaptureList::TFoldedEqual::operator()(std::string_view a, std::string_view b) const {
    return SameText(a, b);
}

bool TCaptureList::IsListed(std::string_view path) const { return index_.find(path) != index_.end(); }

void TCaptureList::Append(std::string path) {
    ++index_[path];
    items_.push_back(std::move(path));
    if (listener_ != nullptr) {
        listener_->ItemAppended(items_.size() - 1);
    }
}

void TCaptureList::Unindex(const std::string& path) {
    const auto it = index_.find(path);
    if (it != index_.end() && --it->second == 0) {
        index_.erase(it);
    }
}

void TCaptureList::Delete(std::size_t index) {
    Unindex(items_.at(index));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    if (listener_ != nullptr) {
        listener_->ItemsDeleted({index});
    }
}

void TCaptureList::Clear() {
    items_.clear();
    index_.clear();
    if (listener_ != nullptr) {
        listener_->Cleared();
    }
}

bool TCaptureList::TryAppend(const std::string& path) {
    if (IsListed(path) || !FileExists(path)) {
        return false;
    }
    Append(path);
    return true;
}

int TCaptureList::Capture(TFileOperation /*fileOperation*/, const std::string& fileName1,
                          const std::string& fileName2) {
    const std::string mask = LowerCase(mask_);
    int captured = 0;
    if (ExtensionInMask(fileName1, mask) && TryAppend(fileName1)) {
        ++captured;
    }
    if (ExtensionInMask(fileName2, mask) && TryAppend(fileName2)) {
        ++captured;
    }
    if (allCreated_ && captured == 0 && TryAppend(fileName1)) {
        ++captured;
    }
    return captured;
}

std::size_t TCaptureList::Prune() {
    // Decide first, then compact in one pass: deleting one by one would cost O(n) each.
    std::vector<bool> gone(items_.size());
    std::size_t goneCount = 0;
    for (std::size_t i = items_.size(); i-- > 0;) {
        if (!FileExists(items_[i])) {
            gone[i] = true;
            ++goneCount;
        }
    }
    if (goneCount == 0) {
        return 0;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (gone[i]) {
            Unindex(items_[i]);
        } else {
            if (kept != i) {
                items_[kept] = std::move(items_[i]);
            }
            ++kept;
        }
    }
    items_.resize(kept);
    if (listener_ != nullptr) {
        std::vector<std::size_t> descending;
        descending.reserve(goneCount);
        for (std::size_t i = gone.size(); i-- > 0;) {
            if (gone[i]) {
                descending.push_back(i);
            }
        }
        listener_->ItemsDeleted(descending);
    }
    return goneCount;
}

} // namespace sonavire
