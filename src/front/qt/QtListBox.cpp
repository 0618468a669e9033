#include "front/qt/QtListBox.h"

#include "front/qt/QtText.h"

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QEvent>
#include <QListView>
#include <QScrollBar>
#include <unordered_map>

namespace sonavire::qt {
namespace {

// Counts a change the list makes itself for as long as the object lives.
class TChangingScope {
public:
    explicit TChangingScope(int& depth) : depth_(depth) { ++depth_; }
    ~TChangingScope() { --depth_; }
    TChangingScope(const TChangingScope&) = delete;
    TChangingScope& operator=(const TChangingScope&) = delete;

private:
    int& depth_;
};

// Taking the keyboard focus, a list view with no current entry makes its first one current by
// itself: while it handles the focus, the list counts as changing itself (no click without a
// click).
class TFocusFilter final : public QObject {
public:
    TFocusFilter(QObject* parent, int& changing) : QObject(parent), changing_(changing) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn || passing_) {
            return false;
        }
        const TChangingScope scope(changing_);
        passing_ = true;
        QCoreApplication::sendEvent(watched, event);
        passing_ = false;
        return true;
    }

private:
    int& changing_;
    bool passing_ = false;
};

} // namespace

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
            const std::string& item = items_[static_cast<std::size_t>(index.row())];
            const auto description = descriptions_.find(item);
            return Q(gui::TListBox::Shown(
                item, description == descriptions_.end() ? std::string() : description->second));
        }
        return {};
    }

    void SetDescription(const std::string& item, const std::string& description) {
        if (description.empty()) {
            descriptions_.erase(item);
        } else {
            descriptions_[item] = description;
        }
        // The view redraws the rows it shows; the others take it when they come into view.
        if (announced_ > 0) {
            emit dataChanged(index(0), index(static_cast<int>(announced_) - 1), {Qt::DisplayRole});
        }
    }

    const std::vector<std::string>& Items() const { return items_; }
    void Append(const std::string& text) {
        items_.push_back(text);
        if (!flushQueued_) {
            flushQueued_ = true;
            QMetaObject::invokeMethod(
                this, [this] { Announce(); }, Qt::QueuedConnection);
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
            for (int row = first; row <= last; ++row) {
                descriptions_.erase(items_[static_cast<std::size_t>(row)]);
            }
            items_.erase(items_.begin() + first, items_.begin() + last + 1);
            announced_ = items_.size();
            endRemoveRows();
            i = j + 1;
        }
    }
    void Clear() {
        beginResetModel();
        items_.clear();
        descriptions_.clear();
        announced_ = 0;
        endResetModel();
    }

private:
    std::vector<std::string> items_;
    std::unordered_map<std::string, std::string> descriptions_; // by entry text
    std::size_t announced_ = 0;                                 // rows the view knows of
    bool flushQueued_ = false;
};

TQtListBox::TQtListBox(QListView* view) : view_(view), model_(new TPathListModel(view)) {
    view_->setModel(model_);
    view_->installEventFilter(new TFocusFilter(view_, changing_));
}

std::size_t TQtListBox::Count() const {
    return model_->Items().size();
}

void TQtListBox::Append(const std::string& text) {
    model_->Append(text);
}

void TQtListBox::DeleteDescending(const std::vector<std::size_t>& indexes) {
    const TChangingScope scope(changing_);
    model_->DeleteDescending(indexes);
}

void TQtListBox::Clear() {
    const TChangingScope scope(changing_);
    model_->Clear();
}

int TQtListBox::ItemIndex() const {
    const QModelIndex current = view_->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void TQtListBox::SetItemIndex(int index) {
    const TChangingScope scope(changing_);
    model_->Announce();
    if (index < 0 || static_cast<std::size_t>(index) >= Count()) {
        view_->selectionModel()->clearCurrentIndex();
    } else {
        view_->setCurrentIndex(model_->index(index));
    }
}

bool TQtListBox::Selected(std::size_t index) const {
    // A row the view has not heard of yet cannot have been selected.
    return view_->selectionModel()->isRowSelected(static_cast<int>(index), {});
}

int TQtListBox::SelCount() const {
    int count = 0;
    for (const QItemSelectionRange& range : view_->selectionModel()->selection()) {
        count += range.height();
    }
    return count;
}

void TQtListBox::SetDescription(const std::string& item, const std::string& description) {
    model_->SetDescription(item, description);
}

bool TQtListBox::LastInView() const {
    const QScrollBar* bar = view_->verticalScrollBar();
    return showLastQueued_ || bar->value() >= bar->maximum();
}

void TQtListBox::ShowLast() {
    if (showLastQueued_) {
        return;
    }
    showLastQueued_ = true;
    // After the burst of rows being appended now has been announced to the view.
    QMetaObject::invokeMethod(
        view_,
        [this] {
            showLastQueued_ = false;
            model_->Announce();
            view_->scrollToBottom();
        },
        Qt::QueuedConnection);
}

std::string TQtListBox::ItemAt(std::size_t index) const {
    return model_->Items()[index];
}

} // namespace sonavire::qt
