// The Qt 6 Widgets backend: builds a real window from a form description and implements the
// controls of gui/ over Qt widgets.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "ui/Unit_main.h"

class QFrame;
class QTimer;

namespace sonavire::gui::qt {

// Makes the Windows font names the form asks for ("宋体") resolve to an installed face with the
// same role, so Chinese texts render.
void InstallFontFallbacks();

// The main window: its widgets, their adapters, and the form that handles their events.
class TQtMainWindow final : public QWidget {
public:
    // `shellOpen` replaces the desktop's opener (tests); empty: the system's.
    explicit TQtMainWindow(const TFormDesc& desc, TShellOpenMethod shellOpen = {});
    ~TQtMainWindow() override;

    TForm_main& Form() { return *form_; }
    // A widget of the description by its control name (e.g. "BitBtn1"), or nullptr.
    QWidget* Control(const std::string& name) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TAdapters;
    void Build(const TFormDesc& desc);
    void Connect(const TFormDesc& desc);

    QFrame* client_ = nullptr; // the area the controls are laid out in
    std::map<std::string, QWidget*, std::less<>> widgets_;
    std::unique_ptr<TAdapters> adapters_;
    std::unique_ptr<TForm_main> form_;
    QTimer* timer_ = nullptr;
};

} // namespace sonavire::gui::qt
