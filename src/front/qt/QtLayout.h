// Layout helpers of the Qt backend: containers that place their children the way a form
// description says (docked to an edge, filling the rest, or where they were put), the status
// bar's frame, a click filter for labels, and the form's fonts.
#pragma once

#include "gui/FormDescription.h"

#include <QFont>
#include <QFrame>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;

namespace sonavire::qt {

// A frame that places its children as the form description lays them out (gui::LayoutChildren:
// docked to its top or bottom edge, filling what the docked ones leave, or where they were put)
// whenever its size changes. One child may be a cool-bar band: it follows the frame's width,
// keeping its left edge and a right margin, with the band's grip painted left of it.
class TContainer : public QFrame {
public:
    // `name`: the control this frame is in the description (empty: the form's client area).
    TContainer(QWidget* parent, const gui::TFormDesc& form, std::string_view name)
        : QFrame(parent), form_(form), name_(name) {}
    void AddChild(const gui::TControlDesc& control, QWidget* child) {
        children_.emplace_back(&control, child);
    }
    void SetBand(QWidget* band) { band_ = band; }
    void Arrange();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    const gui::TFormDesc& form_;
    std::string_view name_;
    std::vector<std::pair<const gui::TControlDesc*, QWidget*>> children_;
    QWidget* band_ = nullptr;
};

// The status bar: panels of set widths side by side; the last one reaches to the right edge so
// that a longer size text is not cut.
class TStatusFrame : public QFrame {
public:
    using QFrame::QFrame;
    void AddPanel(QLabel* panel) { panels_.push_back(panel); }
    const std::vector<QLabel*>& Panels() const { return panels_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<QLabel*> panels_;
};

// Calls `action` when the watched widget is clicked with the left button.
class TClickFilter : public QObject {
public:
    TClickFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> action_;
};

// `inherited` changed where the description says: face, pixel height, underline.
QFont MakeFont(const gui::TFontDesc& desc, const QFont& inherited);

// Makes the Windows font names the form asks for ("宋体") resolve to an installed face with the
// same role, so Chinese texts render.
void InstallFontFallbacks();

// Loads Qt's own Chinese translations (the standard dialogs' "取消", "文件名"...), whatever the
// locale, as the window is Chinese. False when they are not installed (Debian's
// qt6-translations-l10n holds them); the dialogs then stay English.
bool InstallChineseTranslations();

} // namespace sonavire::qt
