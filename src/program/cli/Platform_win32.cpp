#include "util/zepWin32.h" // windows.h first

#include <shellapi.h>

#include "program/cli/Platform.h"
#include "watch/MainQueue.h"

namespace sonavire::cli {
namespace {

TMainQueue* quitQueue = nullptr;

// Runs on a thread of the system's: Ctrl+C, Ctrl+Break, the console closing, logging off or
// shutting down ask the main queue to quit; the main thread then stops the watcher and returns.
BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
    if (quitQueue != nullptr) {
        quitQueue->Quit();
        return TRUE;
    }
    return FALSE;
}

} // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(NarrowText(wide[i]));
    }
    LocalFree(wide);
    return args;
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
}

const char* NoCacheFolderReason() { return "the registry names no cache folder"; }

void QuitOnSignals(TMainQueue& queue, TStopState& /*state*/) {
    quitQueue = &queue;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace sonavire::cli
