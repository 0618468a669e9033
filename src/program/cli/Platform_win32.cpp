#include "util/zepWin32.h" // windows.h first

#include "program/cli/Platform.h"
#include "watch/MainQueue.h"

#include <chrono>
#include <shellapi.h>

namespace sonavire::cli {
namespace {

// How long the main thread may take to wind down after Ctrl+C before the process ends without
// it.
constexpr std::chrono::milliseconds kStopGrace{500};

TMainQueue* quitQueue = nullptr;
TStopState* stopState = nullptr;

// Runs on a thread of the system's: Ctrl+C, Ctrl+Break, the console closing, logging off or
// shutting down ask the main queue to quit; the main thread then stops the watcher and returns.
// If it cannot get there in time (stuck writing to a pipe nobody reads), the process ends
// without it, with status 0.
BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
    if (quitQueue == nullptr) {
        return FALSE;
    }
    quitQueue->Quit();
    std::unique_lock lock(stopState->Mutex);
    if (!stopState->Done.wait_for(lock, kStopGrace, [] { return stopState->Finished; })) {
        ExitProcess(0);
    }
    return TRUE;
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

const char* NoCacheFolderReason() {
    return "the registry names no cache folder";
}

void QuitOnSignals(TMainQueue& queue, TStopState& state) {
    stopState = &state;
    quitQueue = &queue;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace sonavire::cli
