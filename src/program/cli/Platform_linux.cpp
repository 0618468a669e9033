#include <pthread.h>
#include <signal.h>

#include <thread>

#include "program/cli/Platform.h"
#include "watch/MainQueue.h"

namespace sonavire::cli {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void PrepareConsole() {}

const char* NoCacheFolderReason() { return "HOME and XDG_CACHE_HOME are unset"; }

// SIGINT and SIGTERM end the run: they are blocked in every thread (the workers inherit the
// mask) and taken by one thread that asks the main queue to quit.
void QuitOnSignals(TMainQueue& queue) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &queue] {
        int received = 0;
        sigwait(&signals, &received);
        queue.Quit();
    }).detach();
}

} // namespace sonavire::cli
