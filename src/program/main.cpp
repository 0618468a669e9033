// Sonavire: start-up and message loop of the window.
#include <QApplication>

#include "gui/qt/QtForm.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Sonavire");
    sonavire::gui::qt::InstallFontFallbacks();
    sonavire::gui::qt::TQtMainWindow window(sonavire::FormMainDescription());
    window.show();
    return QApplication::exec();
}
