#include "program/cli/Platform.h"
#include "watch/MainQueue.h"

#include <chrono>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace sonavire::cli {
namespace {

// How long the main thread may take to wind down after SIGINT or SIGTERM before the process
// ends without it.
constexpr std::chrono::milliseconds kStopGrace{500};

} // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void PrepareConsole() {}

const char* NoCacheFolderReason() {
    return "HOME and XDG_CACHE_HOME are unset";
}

// SIGINT and SIGTERM are blocked in every thread (the workers inherit the mask) and taken by
// one thread that asks the main queue to quit, and ends the process if the main thread does not
// wind down in time.
void QuitOnSignals(TMainQueue& queue, TStopState& state) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &queue, &state] {
        int received = 0;
        sigwait(&signals, &received);
        queue.Quit();
        std::unique_lock lock(state.Mutex);
        if (!state.Done.wait_for(lock, kStopGrace, [&state] { return state.Finished; })) {
            ::_exit(0);
        }
    }).detach();
}

} // namespace sonavire::cli
