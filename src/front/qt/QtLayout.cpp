#include "front/qt/QtLayout.h"

#include "front/qt/QtText.h"
#include "gui/FormLayout.h"

#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QTranslator>
#include <algorithm>

namespace sonavire::qt {
namespace {

// The gap a cool-bar band keeps to the bar's right edge.
constexpr int kBandRightMargin = 8;

} // namespace

void TContainer::Arrange() {
    const QRect room = contentsRect();
    for (const gui::TPlacement& place : gui::LayoutChildren(
             form_, name_, {room.left(), room.top(), room.width(), room.height()})) {
        for (const auto& [control, child] : children_) {
            if (control == place.Control && child != band_) {
                const gui::TRect& r = place.Rect;
                child->setGeometry(r.Left, r.Top, r.Width, r.Height);
            }
        }
    }
    if (band_ != nullptr) {
        band_->resize(std::max(0, width() - band_->x() - kBandRightMargin), band_->height());
    }
}

void TContainer::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    Arrange();
}

void TContainer::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (band_ != nullptr) {
        // The band's grip: two etched lines left of the band.
        QPainter painter(this);
        const QPalette& pal = palette();
        for (int x : {3, 6}) {
            painter.setPen(pal.color(QPalette::Light));
            painter.drawLine(x - 1, 2, x - 1, height() - 4);
            painter.setPen(pal.color(QPalette::Dark));
            painter.drawLine(x, 2, x, height() - 4);
        }
    }
}

void TStatusFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (!panels_.empty()) {
        QLabel* last = panels_.back();
        last->resize(std::max(last->width(), width() - last->x()), last->height());
    }
}

bool TClickFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        action_();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QFont MakeFont(const gui::TFontDesc& desc, const QFont& inherited) {
    QFont font = inherited;
    if (!desc.Name.empty()) {
        font.setFamily(Q(desc.Name));
    }
    if (desc.PixelHeight > 0) {
        font.setPixelSize(desc.PixelHeight);
    }
    font.setUnderline(desc.Underline);
    return font;
}

void InstallFontFallbacks() {
    const QStringList chinese = {"SimSun",           "NSimSun",           "AR PL UMing CN",
                                 "AR PL UMing TW",   "Noto Serif CJK SC", "Noto Sans CJK SC",
                                 "WenQuanYi Zen Hei"};
    QFont::insertSubstitutions("宋体", chinese);
    QFont::insertSubstitutions("SimSun", chinese);
}

bool InstallChineseTranslations() {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    bool loaded = false;
    for (const char* catalogue : {"qtbase_zh_CN", "qtmultimedia_zh_CN"}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(catalogue, folder) &&
            QCoreApplication::installTranslator(translator)) {
            loaded = true;
        } else {
            delete translator;
        }
    }
    return loaded;
}

} // namespace sonavire::qt
