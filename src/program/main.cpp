// Sonavire: start-up and message loop of the window.
#include "front/qt/QtLayout.h"
#include "front/qt/QtMainWindow.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int gQuitSocket[2] = {-1, -1};

void OnQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(gQuitSocket[0], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the window as closing it does (through the event loop), so that
// what it leaves behind while running (the temporary copy of the track being played) goes too.
void QuitOnSignals() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gQuitSocket) != 0) {
        return; // the signals then end the process as they always do
    }
    auto* notifier = new QSocketNotifier(gQuitSocket[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    // --version and --help are answered before Qt starts, so they need no display.
    std::string searched; // --search FOLDER
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--search" && i + 1 < argc) {
            searched = argv[i + 1];
        }
        if (arg == "--version") {
            std::cout << "sonavire " SONAVIRE_VERSION "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << "Usage: sonavire [OPTIONS]\n"
                         "Opens the window that catches music files a web browser keeps in its\n"
                         "cache folder. Other options are passed to Qt (for example -platform).\n\n"
                         "Options:\n"
                         "  -h, --help        Print this help message and exit\n"
                         "  --version         Print the version and exit\n"
                         "  --search FOLDER   Start with FOLDER in the folder box, searching it\n"
                         "                    for music\n";
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(SONAVIRE_VERSION);
    QApplication::setDesktopFileName(SONAVIRE_APP_ID);
    QApplication::setApplicationName("Sonavire");
    sonavire::qt::InstallFontFallbacks();
    sonavire::qt::InstallChineseTranslations();
    QuitOnSignals();
    sonavire::qt::TQtMainWindow window(sonavire::FormMainDescription());
    window.show();
    if (!searched.empty()) {
        window.Form().SearchFolder(searched);
    }
    return QApplication::exec();
}
