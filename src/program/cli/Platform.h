// What sonavire-cli needs of the system it runs on: its arguments as UTF-8, a console that
// shows UTF-8, the reason no cache folder is known, and ending on Ctrl+C. One source per OS.
#pragma once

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

// Ctrl+C and the system's request to end make `queue` quit.
void QuitOnSignals(TMainQueue& queue);

} // namespace sonavire::cli
