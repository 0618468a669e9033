// Sonavire: start-up and message loop of the window.
#include <QApplication>
#include <iostream>
#include <string_view>

#include "front/qt/QtLayout.h"
#include "front/qt/QtMainWindow.h"

int main(int argc, char** argv) {
    // --version and --help are answered before Qt starts, so they need no display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::cout << "sonavire " SONAVIRE_VERSION "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << "Usage: sonavire [OPTIONS]\n"
                         "Opens the window that catches music files a web browser keeps in its\n"
                         "cache folder. Other options are passed to Qt (for example -platform).\n\n"
                         "Options:\n"
                         "  -h, --help     Print this help message and exit\n"
                         "  --version      Print the version and exit\n";
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(SONAVIRE_VERSION);
    QApplication::setDesktopFileName(SONAVIRE_APP_ID);
    QApplication::setApplicationName("Sonavire");
    sonavire::qt::InstallFontFallbacks();
    sonavire::qt::InstallChineseTranslations();
    sonavire::qt::TQtMainWindow window(sonavire::FormMainDescription());
    window.show();
    return QApplication::exec();
}
