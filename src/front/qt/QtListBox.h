// The list box over a QListView: the entries live in a model of ours that announces rows
// appended in a burst to the view together.
#pragma once

#include "gui/Controls.h"

#include <string>
#include <vector>

class QListView;

namespace sonavire::qt {

class TPathListModel;

class TQtListBox final : public gui::TListBox {
public:
    explicit TQtListBox(QListView* view);
    std::size_t Count() const override;
    void Append(const std::string& text) override;
    void DeleteDescending(const std::vector<std::size_t>& indexes) override;
    void Clear() override;
    int ItemIndex() const override;
    void SetItemIndex(int index) override;
    bool Selected(std::size_t index) const override;
    int SelCount() const override;
    void SetDescription(const std::string& item, const std::string& description) override;
    // The view is scrolled to its end (or has nothing to scroll), or will be once the rows
    // appended meanwhile are shown.
    bool LastInView() const override;
    // Scrolls to the end once the rows appended meanwhile reach the view.
    void ShowLast() override;

    // True while the list itself changes its rows or current entry (not the user): a current
    // entry that moves then is no click.
    bool Changing() const { return changing_ > 0; }

protected:
    std::string ItemAt(std::size_t index) const override;

private:
    QListView* view_;
    TPathListModel* model_; // owned by the view
    int changing_ = 0;
    bool showLastQueued_ = false;
};

} // namespace sonavire::qt
