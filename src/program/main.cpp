// Sonavire: start-up and message loop of the window.
#include <QApplication>

#include "front/qt/QtLayout.h"
#include "front/qt/QtMainWindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Sonavire");
    sonavire::qt::InstallFontFallbacks();
    sonavire::qt::TQtMainWindow window(sonavire::FormMainDescription());
    window.show();
    return QApplication::exec();
}
