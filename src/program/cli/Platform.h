// What sonavire-cli needs of the system it runs on: its arguments as UTF-8, a console that
// shows UTF-8, the reason no cache folder is known, and ending on Ctrl+C. One source per OS.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace sonavire {
class TMainQueue;
}

namespace sonavire::cli {

// The program's arguments in UTF-8 (on Windows read from the UTF-16 command line, so names
// outside the legacy code page arrive whole).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes a console show the UTF-8 the program writes (Windows); nothing elsewhere.
void PrepareConsole();

// Why no cache folder is known, for the message that asks for a folder.
const char* NoCacheFolderReason();

// Whether the main thread has wound down after a stop was asked for.
struct TStopState {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
};

// Ctrl+C and the system's request to end make `queue` quit. The main thread may be unable to get
// there (stuck writing to a full pipe that nobody reads): then, after a short grace, the process
// ends without it (status 0), so that a stop is always prompt. The main thread sets `state`
// finished when it has wound down.
void QuitOnSignals(TMainQueue& queue, TStopState& state);

} // namespace sonavire::cli
