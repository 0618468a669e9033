// The main window on Qt 6 Widgets: the widgets built from the form description, the control
// adapters over them, and the form that handles their events.
#pragma once

#include "front/qt/QtFormBuilder.h"
#include "ui/Unit_main.h"

#include <QWidget>
#include <memory>
#include <string>

class QTimer;

namespace sonavire::qt {

class TContainer;

class TQtMainWindow final : public QWidget {
public:
    // `shellOpen` replaces the desktop's opener (tests); empty: the system's.
    explicit TQtMainWindow(const gui::TFormDesc& desc, TShellOpenMethod shellOpen = {});
    ~TQtMainWindow() override;

    TForm_main& Form() { return *form_; }
    // A widget of the description by its control name (e.g. "BitBtn1"), or nullptr.
    QWidget* Control(const std::string& name) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TAdapters;
    void Connect(const gui::TFormDesc& desc);

    TContainer* client_ = nullptr; // the area the controls are laid out in
    TWidgetMap widgets_;
    std::unique_ptr<TAdapters> adapters_;
    std::unique_ptr<TForm_main> form_;
    QTimer* timer_ = nullptr;
};

} // namespace sonavire::qt
